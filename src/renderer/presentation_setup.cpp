// The present mode of new swap chains, and the swap chain of the renderer's viewport window on the
// renderer's present queue: the presenter (presenter.h) makes a composition swap chain as the content
// of a composition visual on the window (the window's size followed by a scale transform), or a
// classic swap chain for the window.

#include "renderer/presentation_setup.h"

#include <atomic>
#include <string>

#include "gpu/failure.h"
#include "platform/environment.h"
#include "renderer/renderer.h"

namespace {
namespace presentation_setup_local {

std::atomic<std::int32_t> g_defaultPresentMode{0};

}  // namespace presentation_setup_local
}  // namespace

void setDefaultPresentMode(std::int32_t mode) { presentation_setup_local::g_defaultPresentMode.store(mode); }
std::int32_t defaultPresentMode() { return presentation_setup_local::g_defaultPresentMode.load(); }

std::int32_t presentMode() {
  const std::string value = platform::environmentString("HALVANE_PRESENT_MODE", 32);
  if (value == "composition") return 1;
  if (value == "window") return 0;
  return presentation_setup_local::g_defaultPresentMode.load();
}

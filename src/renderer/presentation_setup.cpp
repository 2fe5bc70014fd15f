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

void Renderer::createSwapChain(void* window) {
  // Until the renderer's own construction makes them, the swap chain brings its queue and fence, on
  // a device of their own when the renderer has none yet.
  if (!presentQueue) {
    ComPtr<ID3D12Device> owner = device;
    if (!owner) {
      throwIfFailed(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(owner.GetAddressOf())), "Device");
    }
    D3D12_COMMAND_QUEUE_DESC queueDesc{};
    queueDesc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
    throwIfFailed(owner->CreateCommandQueue(&queueDesc, IID_PPV_ARGS(presentQueue.GetAddressOf())), "Present queue");
    if (!presentFence) {
      throwIfFailed(owner->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(presentFence.GetAddressOf())),
                    "Present fence");
    }
  }

  presenter_.createSwapChain(window, presentQueue.Get(), outputWidth(), outputHeight());
}

bool Renderer::presentSizeChanged() const { return presenter_.sizeChanged(outputWidth(), outputHeight()); }

void Renderer::resizeSwapChain() { presenter_.resize(outputWidth(), outputHeight()); }

void Renderer::refreshCompositionContent(std::int32_t level) { presenter_.refreshCompositionContent(level); }

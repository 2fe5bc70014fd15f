#include "denoise/idle_denoise.h"

#include <atomic>

namespace idle_denoise {
namespace {

std::atomic<bool> g_slowFade{false};

}  // namespace

// The denoiser library is not present here: the controller never holds memory for it and never
// refines an image, so its state is "off".
void Controller::updateMemory(Renderer&, bool) { memoryHeld_ = false; }

void Controller::update(Renderer&, const LightingSettings&, bool) {}

std::string Controller::statusText() const { return "off"; }

void enableSlowFade(bool on) { g_slowFade.store(on); }
bool slowFadeEnabled() { return g_slowFade.load(); }

}  // namespace idle_denoise

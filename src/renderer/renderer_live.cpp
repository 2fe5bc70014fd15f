// The live scene state as this version has it: a baseline can be captured, no instance is ever hidden (a hide is refused),
// occluder masks stay as the scene build made them and the unused-texture report is never armed.

#include <stdexcept>

#include "renderer/renderer.h"

void Renderer::captureLiveBaseline(const Asset& /*asset*/) { liveScene_ = true; }

void Renderer::setViewerVisibility(const std::vector<std::uint64_t>& ranges, bool hidden) {
  if (!liveScene_) {
    throw std::runtime_error("Object visibility needs a live session (the viewer was started with --offline)");
  }
  // Showing is what every instance already is; a hide that cannot be done is refused, not ignored.
  if (hidden && !ranges.empty()) throw std::runtime_error("Hiding objects is not built in this version.");
}

std::uint32_t Renderer::updateOccluderMasks() { return 0; }

void Renderer::reportUnusedTextures() { visibilityChanged = false; }

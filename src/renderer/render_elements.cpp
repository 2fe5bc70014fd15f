/*
 * Answers the frame's questions about the selected render element by its index in kRenderElements.
 * No state is kept here: callers pass the element state in and get a value or an adjusted copy
 * back.
 */
#include "renderer/render_elements.h"

#include "documents/lighting_settings.h"
#include "documents/render_outputs.h"

std::optional<std::int32_t> renderElementIndex(std::string_view key) {
  for (std::size_t i = 0; i < kRenderElements.size(); ++i) {
    if (kRenderElements[i].shortName == key) return static_cast<std::int32_t>(i);
  }
  return std::nullopt;
}

LightingSettings elementLightingSettings(const RenderElementState& state, const LightingSettings& settings) {
  LightingSettings out = settings;
  // The range test comes before the table access, so a negative or too large index returns the
  // settings unchanged, as index 0 does.
  if (state.selected > 0 && static_cast<std::size_t>(state.selected) < kRenderElements.size() &&
      kRenderElements[static_cast<std::size_t>(state.selected)].data) {
    out.bloomEnabled = 0.0f;
    out.glareEnabled = 0.0f;
    out.chromaticAberration = 0.0f;
    out.sharpenAmount = 0.0f;
  }
  return out;
}

std::uint32_t elementRange(const RenderElementState& state) {
  // The player never selects another element or extra elements, so the value is the selected index.
  return state.selected > 0 ? static_cast<std::uint32_t>(state.selected) : 0u;
}

bool depthRangeReadbackDue(const RenderElementState& state, bool denoiserEnabled) {
  return state.extraMask != 0 && state.selected == 0 && !denoiserEnabled;
}

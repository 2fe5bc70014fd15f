#pragma once

// The renderer's render-element state and the queries the frame makes of it. The element table
// itself is kRenderElements (documents/render_outputs.h); the renderer always shows element 0, Beauty.

#include <cstdint>
#include <optional>
#include <string_view>

struct LightingSettings;

// The index of the element with this key in kRenderElements, none for an unknown key.
std::optional<std::int32_t> renderElementIndex(std::string_view key);

// The renderer's element state: the selected element and the extra-element mask.
struct RenderElementState {
  std::int32_t selected = 0;
  std::uint32_t extraMask = 0;
};

// The settings to render the selected element with: a data element drops bloom, glare, chromatic
// aberration and sharpening.
LightingSettings elementLightingSettings(const RenderElementState& state, const LightingSettings& settings);
// The element value the kernels get: 0 for Beauty without extra elements.
std::uint32_t elementRange(const RenderElementState& state);
// Extra elements are written this frame: a mask with Beauty selected and the viewport denoiser off.
bool depthRangeReadbackDue(const RenderElementState& state, bool denoiserEnabled);

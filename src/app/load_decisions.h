#pragma once

// What the load decides from the loaded scene data and the project before and after the renderer
// is built: glass shadows, the kernel variant of the warm-up, emitter sampling, atmosphere kernels,
// the live baseline and hidden objects.

#include <cstdint>
#include <vector>

struct Asset;
struct ProjectSettings;

namespace player {

// Some glass face casts shadows: a face with bit 28 of its fourth word on a layer whose byte 76
// has bit 0, or a layer after the first whose extension unit (word at byte 96 / 1024, in 16-byte
// units over the layer records followed by the extension records) lies in the extension records,
// has bit 0x20000 in its first word and bit 0x08 in the byte 560 bytes after its start, that byte
// lying inside the extension records too.
bool sceneHasGlassShadows(const Asset& asset);

// The scene feature mask over the joined layer and extension records and the surface settings.
std::uint32_t sceneFeatureMask(const Asset& asset);
// 1 when the mask has no bit of 0x3FFF; 2 when it has none of 0x3BF2; else 0.
std::int32_t kernelVariantOf(std::uint32_t featureMask);

// Some layer after the first has bit 0 of its byte 28 set.
bool sceneHasShadowLayers(const Asset& asset);

// The project's lighting, or that of a scene state carrying its own lighting, has fog or aerial
// perspective.
bool projectNeedsAtmosphere(const ProjectSettings& project);
// Some material override of the project or of a scene state needs live scene edits.
bool projectHasLiveOverrides(const ProjectSettings& project);
// The project lists hidden objects, or some scene state hides objects.
bool projectHidesObjects(const ProjectSettings& project);

// The instance id of every instance (low 24 bits of the word at byte 48), in order.
std::vector<std::uint32_t> instanceKeys(const Asset& asset);

}  // namespace player

#pragma once

// Final-render outputs: the compact texts that describe a render (element list, output options,
// crop region, output path), their parsers, and the table of render elements.
//
// parseRenderElements and parseOutputOptions raise std::invalid_argument for bad text (the
// project reader rewraps those with its own prefix); resolveOutputPath raises std::runtime_error;
// parseRegion never raises and returns a region with a valid flag.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/camera_state.h"
#include "documents/clippers.h"
#include "documents/lighting_settings.h"
#include "documents/material_overrides.h"
#include "documents/object_lists.h"
#include "documents/viewer_lights.h"

// --- Render elements -----------------------------------------------------------------------------

struct RenderElementInfo {
  const char* displayName;
  const char* shortName;
  bool data;  // carries data rather than light: the viewport turns bloom, glare and the like off
};

inline constexpr int kRenderElementCount = 29;  // index 0 is the beauty image
extern const std::array<RenderElementInfo, kRenderElementCount> kRenderElements;

// The listed elements (1 to 28), each once, ascending; "beauty" is accepted and never listed.
std::vector<int> parseRenderElements(std::string_view text);

// --- Output options ------------------------------------------------------------------------------

struct LightSelectGroup {
  std::string name;  // 1 to 32 ASCII letters, digits, '_' or '-'; case kept
  bool sun = false;
  bool environment = false;
  bool emissive = false;
  bool allSceneLights = false;
  bool allViewerLights = false;
  std::vector<std::uint32_t> sceneLights;   // in the order written
  std::vector<std::uint32_t> viewerLights;  // in the order written
};

struct RenderOutputOptions {
  std::int32_t bitDepth = 0;  // 8, 16, 32; 0 when not given
  std::int32_t jpegQuality = 95;
  std::uint8_t exrCompression = 2;  // none 0, zips 1, zip 2
  bool multilayer = false;
  std::uint8_t alphaMode = 0;  // none 0, straight 1, premultiplied 2
  bool noisy = false;
  std::int32_t colorSpace = 0;  // rec709/srgb 0, acescg 1
  std::string multimatte;       // up to three object names separated by commas, as written
  std::int32_t elementFormat = 0;  // auto 0, same 1, exr 2
  std::string namingPattern;       // as written
  std::int32_t framePadding = 4;
  std::uint8_t videoCodec = 0;  // h264 0, hevc 1, prores422 2, prores4444 3, none 4
  bool elementVideo = false;
  std::string lightSelect;  // canonical text of the light-select groups
  std::uint8_t lightSelectMode = 0;  // full 0, direct 1, indirect 2, split 3
  bool denoiseElements = false;
  float aoRadius = 0.0f;        // metres; 0 when not given
  float noiseThreshold = 0.0f;  // 0 is off
  std::int32_t noiseMinSamples = 0;  // 0 when not given
  bool sampleDensity = false;

  bool operator==(const RenderOutputOptions&) const = default;
};

// "key=value;key=value"; keys and keyword values without regard to case.
RenderOutputOptions parseOutputOptions(std::string_view text);

// The steps of parseOutputOptions, usable on their own.
std::int32_t parseOptionInteger(std::string_view value, std::int32_t minimum, std::int32_t maximum,
                                std::string_view name);
bool parseOptionFlag(std::string_view value, std::string_view name);
void validateNamingPattern(std::string_view pattern);
std::vector<LightSelectGroup> parseLightSelect(std::string_view value);
std::string formatLightSelect(const std::vector<LightSelectGroup>& groups);

// --- Region --------------------------------------------------------------------------------------

struct RenderRegion {
  float x0 = 0.0f;
  float y0 = 0.0f;
  float x1 = 1.0f;
  float y1 = 1.0f;
  bool crop = false;
  bool valid = false;
};

// "x0,y0,x1,y1" or "x0,y0,x1,y1,crop": fractions of the image, 0 <= x0 < x1 <= 1 and likewise y.
RenderRegion parseRegion(std::string_view text);

// --- Output paths --------------------------------------------------------------------------------

// True when the name ends in one of the accepted image, video or .json extensions (any case).
bool hasOutputExtension(std::string_view path);

// An absolute, lexically normal output path: an absolute text is used as it stands, a relative
// one is joined to the folder of the project file. Raises "Invalid render queue output path".
std::filesystem::path resolveOutputPath(std::string_view text, const std::filesystem::path& projectFile);

// --- Render jobs ---------------------------------------------------------------------------------

// Per-job changes to the scene; each list is present only when the job names it.
struct JobOverrides {
  std::optional<ObjectKeyList> hiddenObjects;
  std::optional<std::vector<MaterialOverride>> materials;
  std::optional<std::vector<LightOverride>> lights;
  std::optional<TransformSet> transforms;

  friend bool operator==(const JobOverrides&, const JobOverrides&) = default;
};

// One final render.
struct RenderJob {
  std::filesystem::path outputPath;
  std::int32_t samples = 512;
  bool overwrite = false;
  std::optional<CameraState> camera;
  std::optional<LightingSettings> lighting;
  std::int32_t outputWidth = 0;
  std::int32_t outputHeight = 0;
  double timeLimit = 0.0;     // seconds, 0 to 86400
  std::vector<int> elements;  // render-element indices 1..28, ascending
  float upscaleFactor = 0.0f;  // 0, or 1.25 to 4
  RenderOutputOptions outputOptions;
  JobOverrides overrides;
  std::optional<RenderRegion> region;
};

/*
 * Reads the render jobs of a project from JSON into queue entries and refuses a job whose values
 * break the limits. readRenderQueue handles the entries one by one: it checks name, samples and
 * output path itself, then passes the same JSON object to readJobTexts for the compact texts and
 * to readJobOverrides for the scene changes. Both fill the job in place and leave the defaults
 * where a key is absent. The set of output paths is the one thing the jobs share.
 */
#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include "documents/camera_json.h"
#include "documents/clippers_json.h"
#include "documents/json_access.h"
#include "documents/lighting_json.h"
#include "documents/material_json.h"
#include "documents/object_lists_json.h"
#include "documents/render_queue_json.h"
#include "documents/viewer_lights_json.h"
#include "platform/text.h"

namespace {
namespace render_queue_local {

// The floor comparison refuses fractions such as 1.5, and the upper limit lets the caller convert
// to a 32-bit integer without loss.
bool isSampleCount(double samples) {
  return std::isfinite(samples) && samples >= 1.0 && samples <= 1000000.0 && std::floor(samples) == samples;
}

void readJobTexts(const platform::Json& object, RenderJob& job) {
  if (platform::hasKey(object, "elements")) {
    const std::string text = platform::getString(object, "elements");
    try {
      job.elements = parseRenderElements(text);
    } catch (const std::invalid_argument&) {
      // parseRenderElements reports bad text as std::invalid_argument; the detail is dropped here,
      // while the output options below keep theirs.
      refuse("Invalid render job elements");
    }
  }
  if (platform::hasKey(object, "upscaleFactor")) {
    job.upscaleFactor = readRangedNumber(object, "upscaleFactor", 0.0, 0.0, 4.0);
    // The range read above still admits the gap between 0 and 1.25, so 1.0 is refused here.
    if (job.upscaleFactor != 0.0f && job.upscaleFactor < 1.25f) refuse("Invalid render job upscaleFactor");
  }
  if (platform::hasKey(object, "outputOptions")) {
    const std::string text = platform::getString(object, "outputOptions");
    try {
      job.outputOptions = parseOutputOptions(text);
    } catch (const std::invalid_argument& e) {
      refuse(std::string("Invalid render job output options: ") + e.what());
    }
  }
  if (platform::hasKey(object, "region")) {
    const RenderRegion region = parseRegion(platform::getString(object, "region"));
    if (!region.valid) refuse("Invalid render job region");
    job.region = region;
  }
}

}  // namespace render_queue_local
}  // namespace

void readJobOverrides(const platform::Json& object, RenderJob& job) {
  // An array that is present sets the optional even when it is empty, so an empty list stays
  // distinct from no list.
  if (const platform::Json* hidden = platform::findArray(object, "hiddenObjects")) {
    job.overrides.hiddenObjects = readObjectKeyList(*hidden);
  }
  if (const platform::Json* materials = platform::findArray(object, "materials")) {
    job.overrides.materials = readMaterialOverrides(*materials);
  }
  if (const platform::Json* lights = platform::findArray(object, "lights")) {
    job.overrides.lights = readLightOverrides(*lights);
  }
  if (const platform::Json* transforms = platform::findObject(object, "transforms")) {
    job.overrides.transforms = readTransformSet(*transforms);
  }
}

std::vector<RenderQueueEntry> readRenderQueue(const platform::Json& array, const std::filesystem::path& projectFile) {
  // Declared outside the lambda so that it lives through the whole array and each job is compared
  // with the earlier ones.
  std::unordered_set<std::string> outputs;
  return readArrayElements(array, kMaxRenderQueueJobs, "Too many render queue jobs", [&](const platform::Json& object) {
    RenderQueueEntry entry;
    RenderJob& job = entry.job;
    entry.name = platform::getString(object, "name");
    const std::size_t nameUnits = textLength(entry.name);
    if (nameUnits < 1 || nameUnits > kMaxNameLength) refuse("Invalid render job name");
    const double samples = platform::getNumber(object, "samples");
    if (!render_queue_local::isSampleCount(samples)) refuse("Invalid render job sample count");
    job.outputPath = resolveOutputPath(platform::getString(object, "output"), projectFile);
    // The paths are absolute and normalised by now, and folding ignores ASCII case, so "out/a.png"
    // and "out/x/../A.png" count as one output. Disabled jobs claim their output too.
    if (!outputs.insert(platform::asciiFold(job.outputPath.string())).second) refuse("Duplicate render queue output");
    job.samples = static_cast<std::int32_t>(samples);
    job.overwrite = platform::getBool(object, "overwrite", false);
    job.camera = readCameraState(platform::getObject(object, "camera"));
    job.lighting = readLightingSettings(platform::getObject(object, "lighting"));
    readOutputSize(object, job.outputWidth, job.outputHeight);
    if (platform::hasKey(object, "timeLimit")) job.timeLimit = readRangedNumber(object, "timeLimit", 0.0, 0.0, 86400.0);
    render_queue_local::readJobTexts(object, job);
    readJobOverrides(object, job);
    if (platform::hasKey(object, "sequence")) {
      entry.sequencePath = resolveOutputPath(platform::getString(object, "sequence"), projectFile);
    }
    entry.enabled = platform::getBool(object, "enabled", true);
    return entry;
  });
}

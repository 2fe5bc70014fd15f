/*
 * Works out from the settings which post data a frame asks for and packs blocks into one float
 * array addressed in elements of four floats. The append functions return an element index, which
 * is right only while the array's length is a multiple of four, so each pads its end. The two
 * report functions keep separate id sets but share one lock.
 */
#include "renderer/post_data.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include "documents/lighting_settings.h"
#include "platform/log_line.h"

namespace {
namespace post_data_local {

float roundedId(float id) { return std::round(id); }

void reportOnce(std::set<float>& reported, float id, const std::string& line) {
  static std::mutex mutex;
  {
    std::lock_guard lock(mutex);
    // The lock covers only the set. The line is written after its release, so slow output doesn't
    // hold up other threads.
    if (!reported.insert(id).second) return;
  }
  platform::writeErrorLine(line);
}

}  // namespace post_data_local
}  // namespace

PostDataIds postDataIds(const LightingSettings& s, bool stillOutput) {
  PostDataIds ids;
  // A LUT of zero intensity would change nothing, so its id stays 0 and it isn't asked for.
  if (s.lutId >= 0.5f && s.lutIntensity > 0.0f) ids.lut = post_data_local::roundedId(s.lutId);
  if ((s.bloomEnabled >= 0.5f || s.glareEnabled >= 0.5f) && s.lensDirtId >= 0.5f && s.lensDirtIntensity > 0.0f)
    ids.lensDirt = post_data_local::roundedId(s.lensDirtId);
  if (!stillOutput && s.watermarkEnabled >= 0.5f && s.watermarkPreview >= 0.5f && s.watermarkId >= 0.5f)
    ids.watermarkPreview = post_data_local::roundedId(s.watermarkId);
  return ids;
}

std::array<float, 4> postDataGlareKey(const LightingSettings& s) {
  // The clamp below keeps blades at 3 or more, so this key can't equal that of an active glare.
  if (!(s.glareEnabled >= 0.5f && s.glareMode >= 1.5f)) return {-1.0f, -1.0f, -1.0f, -1.0f};
  const float blades = std::round(std::clamp(s.glareBlades, 3.0f, 16.0f));
  const float kind = static_cast<float>(std::lround(std::clamp(s.glareObstacle, 0.0f, 4.0f)));
  // The image id counts only for obstacle kind 4. Zero for the other kinds keeps an unused id from
  // changing the key.
  const float image = kind == 4.0f ? std::round(s.glareObstacleId) : 0.0f;
  return {blades, kind, image, 0.0f};
}

std::uint32_t appendPostBlock(std::vector<float>& data, const std::vector<float>& block) {
  const auto start = static_cast<std::uint32_t>(data.size() / 4);
  data.insert(data.end(), block.begin(), block.end());
  // Rounds the length up to whole elements: 5 floats become 8, the last three zero.
  data.resize((data.size() + 3) / 4 * 4, 0.0f);
  return start;
}

std::uint32_t appendPostImage(std::vector<float>& data, std::uint32_t width, std::uint32_t height,
                              const std::vector<float>& pixels) {
  const auto start = static_cast<std::uint32_t>(data.size() / 4);
  data.insert(data.end(), {static_cast<float>(width), static_cast<float>(height), 0.0f, 0.0f});
  const std::size_t count = std::size_t{width} * height * 4;
  data.insert(data.end(), pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(std::min(count, pixels.size())));
  // Pixel data shorter than the size promises is filled with zeros, and longer data was cut by the
  // min above. A 2 x 1 image takes 4 header floats and 8 pixel floats.
  data.resize(start * std::size_t{4} + 4 + count, 0.0f);
  return start;
}

void reportLutDisabled(float id, const std::string& message) {
  static std::set<float> reported;
  post_data_local::reportOnce(reported, id, "LUT disabled: " + message);
}

void reportPostImageDisabled(float id, const std::string& message) {
  static std::set<float> reported;
  post_data_local::reportOnce(reported, id, "Post image disabled: " + message);
}

bool postParametersDiffer(const std::vector<float>& a, const float* b, std::size_t count) {
  if (a.size() != count) return true;
  for (std::size_t i = 0; i < count; ++i) {
    if (!(a[i] == b[i])) return true;
  }
  return false;
}

// The renderer's environment: the scene's own, a baked daylight sky or a uniform sky colour, remembered
// by sky key and uploaded with the frame.

#include "renderer/sky_environment.h"

#include <algorithm>
#include <chrono>

#include "documents/lighting_settings.h"
#include "platform/clock.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/daylight_sky.h"
#include "renderer/environment_map.h"
#include "renderer/sky_bake.h"
#include "renderer/sky_parameters.h"
#include "renderer/transient_sky_job.h"

namespace {
namespace sky_environment_local {

// The map's and alias table's buffers of one upload.
struct Uploaded {
  ComPtr<ID3D12Resource> map;
  ComPtr<ID3D12Resource> alias;
};

// The record type is a template parameter because the scene's alias table holds plain 32-bit words
// while a baked one holds EnvironmentAliasRecord. The default location is evaluated at the call,
// so both buffers are named after the caller's line, not this helper's.
template <typename Record>
Uploaded upload(const SkyUpload& upload, const std::vector<float>& map, const std::vector<Record>& alias,
                std::source_location location = std::source_location::current()) {
  Uploaded out;
  upload(out.map, map.data(), map.size() * sizeof(float), "environment map", location);
  upload(out.alias, alias.data(), alias.size() * sizeof(Record), "environment importance table", location);
  return out;
}

}  // namespace sky_environment_local
}  // namespace

// The five bound values change together here, so key_ describes the buffers beside it. The buffers
// come by value: a caller that keeps its own reference, such as the cache, passes a copy, and one
// that is done with them moves them in.
void SkyEnvironment::bind(const SkyKey& key, ComPtr<ID3D12Resource> map, ComPtr<ID3D12Resource> alias,
                          std::int32_t importance, bool oneColour) {
  map_ = std::move(map);
  alias_ = std::move(alias);
  importance_ = importance;
  oneColour_ = oneColour;
  key_ = key;
}

// Besides binding, this keeps CPU copies of the texels and alias words, which bake() uploads again
// in mode 0 once the cache has dropped the scene's entry. The old cache is cleared because its
// entries belong to the previous scene.
void SkyEnvironment::adoptScene(ComPtr<ID3D12Resource> map, ComPtr<ID3D12Resource> table,
                                const std::vector<float>& texels, const std::vector<std::uint32_t>& alias,
                                std::int32_t importance) {
  sceneTexels_ = texels;
  sceneAlias_ = alias;
  sceneImportance_ = importance;
  sceneOneColour_ = oneColourMap(texels);
  bind(SkyKey{}, map, table, importance, sceneOneColour_);
  cache_.clear();
  cache_.push_back({key_, std::move(map), std::move(table), importance, sceneOneColour_});
}

bool SkyEnvironment::recall(const SkyKey& key) {
  const auto hit = std::find_if(cache_.begin(), cache_.end(), [&](const CacheEntry& entry) { return entry.key == key; });
  if (hit == cache_.end()) return false;
  // Binding comes before the rotation, which moves other entries into the place hit points at.
  // With entries A B C D and a hit on C, the rotation gives C A B D, so the least recently used
  // stays last.
  bind(key, hit->environment, hit->alias, hit->importance, hit->oneColour);
  std::rotate(cache_.begin(), hit, hit + 1);
  return true;
}

// At most one task runs at a time. While it is busy the call returns at once and the requested key
// is dropped; the first call after it finishes binds that result, even if it is for an older key,
// and then starts a bake for the key asked for now.
bool SkyEnvironment::pollTransientBake(const LightingSettings& settings, std::int32_t mode, const SkyKey& key,
                                       const SkyUpload& upload) {
  bool bound = false;
  if (transientJob_) {
    if (transientJob_->result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    auto [map, alias] = transientJob_->result.get();
    // The key is copied out before the reset, which gives up the job that holds it. The result is
    // bound under this key and not the caller's, as the settings may have moved on since the task
    // began.
    const SkyKey jobKey = transientJob_->key;
    transientJob_.reset();
    sky_environment_local::Uploaded buffers = sky_environment_local::upload(upload, map, alias);
    bind(jobKey, std::move(buffers.map), std::move(buffers.alias), 1, oneColourMap(map));
    bound = true;
  }
  if (key == key_) return bound;
  auto job = std::make_shared<TransientSkyJob>();
  job->key = key;
  // The settings are read here, on the calling thread, and the task captures the finished record
  // by value, so later edits to the settings can't reach a running bake.
  const SkyParameters parameters = makeSkyParameters(settings, mode);
  job->result = std::async(std::launch::async, [parameters] {
    std::vector<float> map = bakeSky(parameters);
    std::vector<EnvironmentAliasRecord> alias = buildCloudAliasTable(map);
    return std::make_pair(std::move(map), std::move(alias));
  });
  transientJob_ = std::move(job);
  return bound;
}

// The cache is not searched here and the insertion doesn't look for an equal key, so recall() has
// to be tried first or one key could take two entries.
void SkyEnvironment::bake(const LightingSettings& settings, std::int32_t mode, const SkyKey& key, bool clouds,
                          bool remember, const SkyUpload& upload) {
  sky_environment_local::Uploaded buffers;
  std::int32_t importance = 1;
  bool oneColour = sceneOneColour_;
  if (mode == 0) {
    buffers = sky_environment_local::upload(upload, sceneTexels_, sceneAlias_);
    importance = sceneImportance_;
  } else {
    const auto start = platform::steadyNow();
    ++bakes_;
    const SkyParameters parameters = makeSkyParameters(settings, mode);
    // Only the cloud bake is handed groundColour_; a cloudless bake leaves the value of the last
    // cloud-lit one in place.
    const std::vector<float> map =
        clouds ? bakeSkyWithClouds(parameters, DaylightSky(parameters), &groundColour_) : bakeSky(parameters);
    const std::vector<EnvironmentAliasRecord> alias = buildCloudAliasTable(map);
    oneColour = oneColourMap(map);
    const auto elapsed = std::chrono::duration<double, std::milli>(platform::steadyNow() - start).count();
    platform::writeLogLine("SKY BAKE mode=" + platform::formatInt(mode) + (clouds ? " clouds=1" : "") +
                           " cpu_ms=" + platform::formatFixed(elapsed, 1));
    buffers = sky_environment_local::upload(upload, map, alias);
  }
  // bind() gets copies of the pointers because the cache entry below may take the originals.
  // Without remember, the local references end with this call and the bound ones keep the buffers
  // alive.
  bind(key, buffers.map, buffers.alias, importance, oneColour);
  if (remember) {
    cache_.insert(cache_.begin(), {key, std::move(buffers.map), std::move(buffers.alias), importance, oneColour});
    // One insertion makes at most one entry too many, so a single pop from the least recently used
    // end restores the limit.
    if (cache_.size() > kCacheSize) cache_.pop_back();
  }
}

void SkyEnvironment::adoptDeviceMap(const SkyKey& key, ComPtr<ID3D12Resource> map) {
  map_ = std::move(map);
  oneColour_ = false;  // baked on the device: its texels are not seen here
  key_ = key;
}

void SkyEnvironment::adoptAlias(ComPtr<ID3D12Resource> alias) {
  alias_ = std::move(alias);
  importance_ = 1;
}

// skyKeyFor writes 0, 1 or 2 into the first value, so -1 can't equal a key made there. The buffers
// stay bound until another environment replaces them.
void SkyEnvironment::forgetKey() { key_[0] = -1.0f; }

void SkyEnvironment::joinFinishedBake() {
  // A future without a shared state must not be waited on, hence the valid() test. Waiting doesn't
  // consume the result, so pollTransientBake can still take it.
  if (!transientJob_ || !transientJob_->result.valid()) return;
  if (transientJob_->result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) transientJob_->result.wait();
}

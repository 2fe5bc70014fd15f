// The renderer's environment: the scene's own, a baked daylight sky or a uniform sky colour, chosen by
// the lighting's sky mode, remembered by sky key, and uploaded with the frame.

#include <algorithm>
#include <chrono>

#include "documents/lighting_settings.h"
#include "platform/clock.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/daylight_sky.h"
#include "renderer/environment_map.h"
#include "renderer/renderer.h"
#include "renderer/sky_bake.h"
#include "renderer/sky_key.h"
#include "renderer/sky_parameters.h"
#include "renderer/transient_sky_job.h"

namespace {

constexpr std::size_t kCacheSize = 6;

}  // namespace

void Renderer::installSceneEnvironment(const std::vector<float>& texels, const std::vector<std::uint32_t>& alias,
                                       std::int32_t importance) {
  ComPtr<ID3D12Resource> map;
  ComPtr<ID3D12Resource> table;
  uploadViaStaging(table, alias.data(), alias.size() * sizeof(std::uint32_t), "environment importance table");
  uploadViaStaging(map, texels.data(), texels.size() * sizeof(float), "environment map");
  adoptSceneEnvironment(std::move(map), std::move(table), texels, alias, importance);
}

void Renderer::adoptSceneEnvironment(ComPtr<ID3D12Resource> map, ComPtr<ID3D12Resource> table,
                                     const std::vector<float>& texels, const std::vector<std::uint32_t>& alias,
                                     std::int32_t importance) {
  sceneEnvironmentTexels = texels;
  sceneEnvironmentAlias = alias;
  sceneEnvironmentImportance = importance;
  sceneEnvironmentOneColour = oneColourMap(texels);
  environmentBuffer = map;
  environmentAliasBuffer = table;
  environmentImportance = importance;
  environmentOneColour = sceneEnvironmentOneColour;
  skyKey = {};
  environmentCache.clear();
  environmentCache.push_back({skyKey, std::move(map), std::move(table), importance, sceneEnvironmentOneColour});
}

void Renderer::updateEnvironmentForSky(const LightingSettings& settings) {
  const std::int32_t mode = skyModeOf(settings);
  const SkyKey key = skyKeyFor(settings, mode);
  const bool clouds = skyCloudsActive(settings);

  // The GPU cloud bake takes the cloudy sky when it can; leaving it hands the sky back to the steps
  // below, which then bake again.
  if (clouds && bakeCloudsGpu(settings, key, key != skyKey)) return;
  if (cloudGpuBakeDone) dropCloudGpuState();

  // A remembered environment is made current without a bake.
  if (key != skyKey) {
    const auto hit = std::find_if(environmentCache.begin(), environmentCache.end(),
                                  [&](const EnvironmentCacheEntry& entry) { return entry.key == key; });
    if (hit != environmentCache.end()) {
      environmentBuffer = hit->environment;
      environmentAliasBuffer = hit->alias;
      environmentImportance = hit->importance;
      environmentOneColour = hit->oneColour;
      std::rotate(environmentCache.begin(), hit, hit + 1);
      skyKey = key;
      backdropComplete = false;
      requestAccumulationRestart();
    }
  }
  if (key == skyKey) {
    updateCloudBackdrop(settings, clouds);
    return;
  }

  // While the lighting moves, the cloudless daylight sky is baked on a task and the previous
  // environment stays in use until the task's result is ready.
  if (request_.transientLighting && mode == 1 && !clouds) {
    if (transientSkyJob) {
      if (transientSkyJob->result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
      auto [map, alias] = transientSkyJob->result.get();
      const SkyKey jobKey = transientSkyJob->key;
      transientSkyJob.reset();
      ComPtr<ID3D12Resource> mapBuffer;
      ComPtr<ID3D12Resource> aliasBuffer;
      uploadViaStaging(mapBuffer, map.data(), map.size() * sizeof(float), "environment map");
      uploadViaStaging(aliasBuffer, alias.data(), alias.size() * sizeof(EnvironmentAliasRecord),
                       "environment importance table");
      environmentBuffer = std::move(mapBuffer);
      environmentAliasBuffer = std::move(aliasBuffer);
      environmentImportance = 1;
      environmentOneColour = oneColourMap(map);
      skyKey = jobKey;
      requestAccumulationRestart();
    }
    if (key == skyKey) return;
    auto job = std::make_shared<TransientSkyJob>();
    job->key = key;
    const SkyParameters parameters = makeSkyParameters(settings, mode);
    job->result = std::async(std::launch::async, [parameters] {
      std::vector<float> map = bakeSky(parameters);
      std::vector<EnvironmentAliasRecord> alias = buildCloudAliasTable(map);
      return std::make_pair(std::move(map), std::move(alias));
    });
    transientSkyJob = std::move(job);
    return;
  }

  ComPtr<ID3D12Resource> mapBuffer;
  ComPtr<ID3D12Resource> aliasBuffer;
  std::int32_t importance = 1;
  bool oneColour = sceneEnvironmentOneColour;
  if (mode == 0) {
    uploadViaStaging(mapBuffer, sceneEnvironmentTexels.data(), sceneEnvironmentTexels.size() * sizeof(float),
                     "environment map");
    uploadViaStaging(aliasBuffer, sceneEnvironmentAlias.data(),
                     sceneEnvironmentAlias.size() * sizeof(std::uint32_t), "environment importance table");
    importance = sceneEnvironmentImportance;
  } else {
    const auto start = platform::steadyNow();
    ++skyBakes;
    const SkyParameters parameters = makeSkyParameters(settings, mode);
    const std::vector<float> map =
        clouds ? bakeSkyWithClouds(parameters, DaylightSky(parameters), &skyGroundColour) : bakeSky(parameters);
    const std::vector<EnvironmentAliasRecord> alias = buildCloudAliasTable(map);
    oneColour = oneColourMap(map);
    const auto elapsed = std::chrono::duration<double, std::milli>(platform::steadyNow() - start).count();
    platform::writeLogLine("SKY BAKE mode=" + platform::formatInt(mode) + (clouds ? " clouds=1" : "") +
                           " cpu_ms=" + platform::formatFixed(elapsed, 1));
    uploadViaStaging(mapBuffer, map.data(), map.size() * sizeof(float), "environment map");
    uploadViaStaging(aliasBuffer, alias.data(), alias.size() * sizeof(EnvironmentAliasRecord),
                     "environment importance table");
  }
  environmentBuffer = mapBuffer;
  environmentAliasBuffer = aliasBuffer;
  environmentImportance = importance;
  environmentOneColour = oneColour;
  skyKey = key;
  if (!request_.transientLighting) {
    environmentCache.insert(environmentCache.begin(),
                            {key, std::move(mapBuffer), std::move(aliasBuffer), importance, oneColour});
    if (environmentCache.size() > kCacheSize) environmentCache.pop_back();
  }
  backdropComplete = false;
  requestAccumulationRestart();
  updateCloudBackdrop(settings, clouds);
}

// The renderer's GPU cloud bake: a full bake on every change of the sky key (noise once, the cloud-lit
// map with its ground, the shadow map, the backdrop in the high-quality mode), the backdrop finished in
// bands over the following frames otherwise, and the map's alias table built on a thread of its own.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <thread>

#include "documents/lighting_settings.h"
#include "platform/clock.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/cloud_alias_job.h"
#include "renderer/cloud_gpu_baker.h"
#include "renderer/renderer.h"
#include "renderer/scene_bounds.h"
#include "renderer/sky_parameters.h"

namespace {

constexpr std::uint32_t kBackdropWidth = 8192;
// 8192 / 4 + 2 gives 2050 rows, the figure that bandRows counts down and that marks the backdrop
// as finished.
constexpr std::uint32_t kBackdropRows = kBackdropWidth / 4 + 2;

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(platform::steadyNow() - start).count();
}

// Rows of the next interactive band when `remaining` rows are left.
std::uint32_t bandRows(std::uint32_t remaining) {
  // From 2050 rows this gives 13 bands of 132 (334 left), 2 of 66 (202 left), 4 of 33 (70 left)
  // and a last one of 70: 20 bands in all. The last step returns what is left, so the sum meets
  // kBackdropRows exactly.
  if (remaining > 334) return 132;
  if (remaining > 202) return 66;
  if (remaining > 70) return 33;
  return remaining;
}

}  // namespace

// Returns false when the baker cannot be initialised, and keeps doing so without another try;
// otherwise true, even if the backdrop is still incomplete. The work is recorded into the open
// command list, so its results can be read back only after a submission.
bool Renderer::bakeCloudsGpu(const LightingSettings& settings, const std::array<float, 24>& key, bool changed) {
  // 1 to 3: the baker, made on the first cloudy frame.
  if (cloudGpuUnavailable) return false;
  if (cloudBaker) {
    // Takes over a finished alias table without blocking, then tries to start a job from the map
    // of an earlier bake. This comes before any new bake is recorded, so such a job still carries
    // the earlier key.
    pollCloudAlias(false);
    if (!cloudAliasJob) startCloudAliasJob();
  } else {
    auto baker = std::make_shared<cloud_gpu::Baker>();
    std::string error;
    if (!baker->init(device.Get(), kernelFolder, error)) {
      platform::writeLogLine("CLOUD GPU unavailable (" + error + "): CPU cloud bake");
      cloudGpuUnavailable = true;
      return false;
    }
    UINT64 frequency = 0;
    if (queue && SUCCEEDED(queue->GetTimestampFrequency(&frequency))) baker->timestampFrequency = frequency;
    // Assigned only after init succeeded, so a non-null cloudBaker is an initialised one.
    cloudBaker = std::move(baker);
  }

  // 4, 5.
  bool full = changed;
  // The first GPU bake, or the first after dropCloudGpuState, must be full even if the key is
  // unchanged. The CPU backdrop is released here because the views are about to move to the
  // baker's resources.
  if (!cloudGpuBakeDone) {
    dropCloudBackdrop();
    full = true;
  }
  const bool high = request_.highQualityFrame;
  cloud_gpu::CloudBakeParameters p;
  p.sky = makeSkyParameters(settings, 1);
  if (sceneBounds.valid()) {
    float diagonal = 0.0f;
    for (int k = 0; k < 3; ++k) {
      p.sceneCentre[k] = 0.5f * (sceneBounds.minimum[k] + sceneBounds.maximum[k]);
      const float side = sceneBounds.maximum[k] - sceneBounds.minimum[k];
      diagonal += side * side;
    }
    // The radius is half the box diagonal, kept within 10 to 5000. A box of 30 by 40 by 0 gives
    // 0.5 * sqrt(2500) = 25, and one of 6 by 8 by 0 gives 5, raised to 10. With invalid bounds the
    // parameter keeps its default.
    p.sceneRadius = std::clamp(0.5f * std::sqrt(diagonal), 10.0f, 5000.0f);
  }
  p.backdropWidth = kBackdropWidth;
  p.quality = high ? 1 : 0;

  // 6. A backdrop baked interactively is baked again at high quality.
  if (!full && high && cloudBackdropQuality < 1) {
    // Going back to row 0 sends this call into the band branch below, which then records all 2050
    // rows at once because the mode is high quality.
    backdropComplete = false;
    cloudBackdropRows = 0;
  }

  // 7, 8.
  const auto start = platform::steadyNow();
  bool recorded = false;
  if (full) {
    p.mapPass = true;
    p.mapReadback = true;
    p.backdropPass = high;
    p.shadowPass = p.sky.cloudShadowsOn;
    p.firstRow = 0;
    p.rowCount = static_cast<std::int32_t>(kBackdropRows);
    cloudBaker->record(commandList.Get(), p, uploadStaging);
    environmentBuffer = cloudBaker->environment;
    environmentOneColour = false;  // baked on the device: its texels are not seen here
    skyKey = key;
    // Must be set before writeCloudDescriptors runs, since that method picks the baker's resources
    // by this flag.
    cloudGpuBakeDone = true;
    cloudGpuShadowOn = p.shadowPass;
    // In the interactive mode the full bake leaves the backdrop at row 0, so the bands begin with
    // the next call.
    cloudBackdropRows = high ? kBackdropRows : 0;
    backdropComplete = high;
    cloudBackdropQuality = p.quality;
    const cloud_gpu::ShadowPlacement& placement = cloudBaker->shadowPlacement;
    cloudShadowPlacement = {placement.originX, placement.originY, placement.inverseExtent, placement.base};
    historyValid = false;
    writeCloudDescriptors();
    cloudGpuKey = key;
    recorded = true;
  } else if (!backdropComplete) {
    p.backdropPass = true;
    p.firstRow = cloudBackdropRows;
    // The quality is noted at row 0 and holds for the whole backdrop. A switch to high quality
    // midway restarts at row 0 above, so bands of two qualities are not mixed.
    if (cloudBackdropRows == 0) cloudBackdropQuality = p.quality;
    // The inner min keeps the unsigned subtraction from wrapping below zero.
    const std::uint32_t remaining = kBackdropRows - std::min(cloudBackdropRows, kBackdropRows);
    const std::uint32_t count = high ? remaining : bandRows(remaining);
    p.rowCount = static_cast<std::int32_t>(count);
    cloudBaker->record(commandList.Get(), p, uploadStaging);
    cloudBackdropRows = std::min(kBackdropRows, cloudBackdropRows + count);
    // The history is invalidated once, with the last band, and not for the bands before it.
    if (cloudBackdropRows == kBackdropRows) {
      backdropComplete = true;
      historyValid = false;
    }
    recorded = true;
  }

  // 9.
  if (recorded) {
    ++skyBakes;
    platform::writeLogLine(std::string("CLOUD GPU BAKE ") + (full ? "full" : "band") +
                           " rows=" + platform::formatUInt(cloudBackdropRows) + "/" + platform::formatUInt(kBackdropRows) +
                           " backdrop=" + (p.backdropPass ? "1" : "0") + " quality=" +
                           platform::formatInt(cloudBackdropQuality) + " shadow=" + (p.shadowPass ? "1" : "0") +
                           " scene_radius=" + platform::formatFixed(p.sceneRadius, 1) +
                           " record_ms=" + platform::formatFixed(millisecondsSince(start), 2));
  }

  // 10. The high-quality mode waits for the bake and its alias table.
  if (high) {
    if (full) {
      // The bake has to run on the device before its map can be read back, hence the submission
      // and a fresh command list before the alias job.
      submitAndWait();
      resetCommandList();
      pollCloudAlias(false);
      if (!cloudAliasJob) startCloudAliasJob();
      pollCloudAlias(true);
      // The job just awaited may have been started for the previous map, in which case
      // pollCloudAlias dropped its table. A second job then reads the new map.
      if (cloudAliasKey != skyKey) {
        startCloudAliasJob();
        pollCloudAlias(true);
      }
    } else if (cloudAliasKey != skyKey) {
      submitAndWait();
      resetCommandList();
      refreshCloudAlias(true);
    }
  }
  return true;
}

void Renderer::dropCloudGpuState() {
  cloudGpuBakeDone = false;
  cloudGpuShadowOn = false;
  backdropComplete = false;
  // The future comes from a promise, so dropping it does not block; the detached thread finishes
  // with its own data.
  cloudAliasJob.reset();
  // The marker differs from the -1 put into skyKey below, so the two keys compare unequal after
  // the drop.
  cloudAliasKey[0] = -2.0f;
  if (cloudBaker) {
    cloudBaker->backdrop.Reset();
    cloudBaker->backdropWidth = 0;
    cloudBaker->writeDescriptors();
  }
  skyKey[0] = -1.0f;
  // Comes last because it reads cloudGpuBakeDone, now false, and so points the views away from the
  // baker.
  writeCloudDescriptors();
}

// Does nothing without a baker or while readbackMap yields no map, so callers must check the
// result through cloudAliasJob or the key.
void Renderer::startCloudAliasJob() {
  if (!cloudBaker) return;
  std::vector<float> map;
  if (!cloudBaker->readbackMap(map)) return;
  const std::array<double, 6> t = cloudBaker->readTimings();
  if (t[5] > 0.0) {
    platform::writeLogLine("CLOUD GPU TIMES map_ms=" + platform::formatFixed(t[1], 2) +
                           " ground_ms=" + platform::formatFixed(t[2], 2) + " backdrop_ms=" + platform::formatFixed(t[3], 2) +
                           " shadow_ms=" + platform::formatFixed(t[4], 2) + " noise_ms=" + platform::formatFixed(t[0], 2) +
                           " total_ms=" + platform::formatFixed(t[5], 2));
  }
  auto job = std::make_shared<CloudAliasJob>();
  // The key of the bake that made the map, which pollCloudAlias later compares with skyKey.
  job->key = cloudGpuKey;
  std::promise<std::vector<EnvironmentAliasRecord>> promise;
  // The future must be taken before the promise is moved into the thread.
  job->result = promise.get_future();
  // The thread owns its copy of the map and the promise; it ends on its own.
  std::thread([map = std::move(map), promise = std::move(promise)]() mutable {
    try {
      promise.set_value(buildCloudAliasTable(map));
    } catch (...) {
      // An exception leaving the thread function would end the process, so it is handed to the
      // future instead.
      promise.set_exception(std::current_exception());
    }
  }).detach();
  cloudAliasJob = std::move(job);
}

void Renderer::pollCloudAlias(bool wait) {
  if (!cloudAliasJob) return;
  if (!wait && cloudAliasJob->result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
  const auto start = platform::steadyNow();
  // Emptying the member before get() lets a new job start even if get() throws or the table turns
  // out to be stale.
  const std::shared_ptr<CloudAliasJob> job = std::move(cloudAliasJob);
  const std::vector<EnvironmentAliasRecord> table = job->result.get();  // a failure of the thread is rethrown here
  if (job->key != skyKey) return;  // a table of an older map
  ComPtr<ID3D12Resource> buffer;
  uploadViaStaging(buffer, table.data(), table.size() * sizeof(EnvironmentAliasRecord), "environment importance table");
  environmentAliasBuffer = std::move(buffer);
  environmentImportance = 1;
  // Set after the upload, this records that the table belongs to the current map.
  cloudAliasKey = job->key;
  platform::writeLogLine("CLOUD GPU ALIAS wait_ms=" + platform::formatFixed(millisecondsSince(start), 2));
}

void Renderer::refreshCloudAlias(bool wait) {
  if (!cloudBaker) return;
  pollCloudAlias(false);
  // With wait set, a job already running is awaited first; if it was for an older map, one more
  // round is made for the current one.
  if (!cloudAliasJob) startCloudAliasJob();
  if (!wait) return;
  pollCloudAlias(true);
  if (cloudAliasKey != skyKey) {
    startCloudAliasJob();
    pollCloudAlias(true);
  }
}

// The renderer's clouds: on the CPU, the backdrop of the sky with clouds baked on a task for the bound
// sky key and uploaded when ready; on the GPU, a full bake on every change of the sky key (noise once,
// the cloud-lit map with its ground, the shadow map, the backdrop in the high-quality mode), the
// backdrop finished in bands over the following frames otherwise, and the map's alias table built on a
// thread of its own; and the two cloud views the kernels read.

#include "renderer/clouds.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <thread>

#include "documents/lighting_settings.h"
#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "gpu/vram_accounting.h"
#include "kernels/bindings.h"
#include "platform/clock.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/cloud_alias_job.h"
#include "renderer/cloud_backdrop.h"
#include "renderer/cloud_backdrop_job.h"
#include "renderer/cloud_gpu_baker.h"
#include "renderer/scene_bounds.h"
#include "renderer/sky_parameters.h"

namespace {
namespace clouds_local {

constexpr std::uint32_t kBackdropSlot = kernels::kCloudBackdropSlot;
constexpr std::uint32_t kShadowSlot = kernels::kCloudShadowSlot;
constexpr std::uint32_t kCpuBackdropWidth = 4096;
// 4096 / 4 + 2 gives 1026 rows here, and the same formula gives 2050 rows for the GPU width of
// 8192. uploadBackdrop gets this height with the packed words, so the two must agree.
constexpr std::uint32_t kCpuBackdropHeight = kCpuBackdropWidth / 4 + 2;
constexpr std::uint32_t kGpuBackdropWidth = 8192;
constexpr std::uint32_t kGpuBackdropRows = kGpuBackdropWidth / 4 + 2;

// The backdrop's shader-resource view: one mip of R32_UINT texels.
const D3D12_SHADER_RESOURCE_VIEW_DESC kBackdropView = [] {
  D3D12_SHADER_RESOURCE_VIEW_DESC view{};
  view.Format = DXGI_FORMAT_R32_UINT;
  view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  view.Texture2D = {0, 1, 0, 0.0f};
  return view;
}();

// The cloud shadow map's shader-resource view: one mip of R16_FLOAT texels.
const D3D12_SHADER_RESOURCE_VIEW_DESC kShadowView = [] {
  // Copies the view defined above, which is already initialised because objects in one source file
  // are initialised in order of definition. Moving this one first would copy an empty description.
  D3D12_SHADER_RESOURCE_VIEW_DESC view = kBackdropView;
  view.Format = DXGI_FORMAT_R16_FLOAT;
  return view;
}();

// Asks with a zero timeout, so it does not block. The future must still hold a result, since
// waiting on an empty one is undefined.
template <typename T>
bool ready(const std::future<T>& result) {
  return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(platform::steadyNow() - start).count();
}

// Rows of the next interactive band when `remaining` rows are left.
std::uint32_t bandRows(std::uint32_t remaining) {
  // Bands shrink as the end nears, except for the last one. From 2050 rows, 13 bands of 132 leave
  // 334, two of 66 leave 202, four of 33 leave 70, and those 70 go in one piece: 20 bands in all.
  if (remaining > 334) return 132;
  if (remaining > 202) return 66;
  if (remaining > 70) return 33;
  return remaining;
}

}  // namespace clouds_local
}  // namespace

// Packs two independent flags into 0..3: 1 for a complete backdrop, 2 for a GPU bake that included
// the shadow pass. The CPU path alone can therefore only give 0 or 1.
std::int32_t Clouds::stateCode() const {
  return (backdropComplete_ ? 1 : 0) + (gpuBakeDone_ && gpuShadowOn_ ? 2 : 0);
}

// --- The CPU backdrop ------------------------------------------------------------------------------

void Clouds::takeBackdropJob(const SkyKey& key, std::future<std::vector<std::uint32_t>> result) {
  auto job = std::make_shared<CloudBackdropJob>();
  job->key = key;
  job->result = std::move(result);
  backdropJob_ = std::move(job);
}

// Drives the CPU bake one step per call: start a task if there is none, replace it if its key is
// out of date, then upload its result. In the interactive mode an unfinished task just ends the
// call and a later call looks again; the high-quality mode blocks until the backdrop is there.
void Clouds::pollBackdrop(const CloudHost& host, const SkyEnvironment& environment, const LightingSettings& settings) {
  // While the flag is set the key is not compared, so a new sky is picked up only after the flag
  // has been cleared.
  if (backdropComplete_) return;
  const auto startJob = [&] {
    const SkyParameters parameters = makeSkyParameters(settings, 1);
    const std::array<float, 3> ground = environment.groundColour();
    // The task captures the parameters and the ground colour by value, so it reads neither the
    // settings nor the environment while it runs. The key is taken in the same call, which ties
    // the result to the sky it was made from.
    takeBackdropJob(environment.key(), std::async(std::launch::async, [parameters, ground] {
                      return packSharedExponent(bakeCloudBackdrop(parameters, clouds_local::kCpuBackdropWidth, ground));
                    }));
  };
  if (!backdropJob_) startJob();
  if (backdropJob_->key != environment.key()) {
    // A stale job runs to its end; its result is dropped.
    if (!clouds_local::ready(backdropJob_->result) && !host.highQuality) return;
    // Reached when the stale task is done or when the high-quality mode must have the current sky
    // now. Only then does the replacement start, so at most one backdrop bake runs at a time.
    backdropJob_->result.wait();
    backdropJob_.reset();
    startJob();
  }
  if (!host.highQuality && !clouds_local::ready(backdropJob_->result)) return;

  const auto start = platform::steadyNow();
  // The job leaves the member before get() is called. If the bake threw, get() rethrows here with
  // backdropJob_ already empty, and the next poll starts a new task instead of touching a spent
  // future.
  const std::shared_ptr<CloudBackdropJob> job = std::move(backdropJob_);
  const std::vector<std::uint32_t> words = job->result.get();
  const double waitMs = clouds_local::millisecondsSince(start);
  uploadBackdrop(host, words, clouds_local::kCpuBackdropWidth, clouds_local::kCpuBackdropHeight);
  backdropComplete_ = true;
  host.dropHistory();
  platform::writeLogLine("CLOUD BACKDROP " + platform::formatUInt(clouds_local::kCpuBackdropWidth) + "x" +
                         platform::formatUInt(clouds_local::kCpuBackdropHeight) + " wait_ms=" + platform::formatFixed(waitMs, 2));
}

void Clouds::update(const CloudHost& host, const SkyEnvironment& environment, const LightingSettings& settings,
                    bool on) {
  if (on) {
    pollBackdrop(host, environment, settings);
    return;
  }
  // With nothing held there is nothing to release, so calls with clouds off end here and leave the
  // descriptor alone.
  if (!backdropJob_ && !backdropTexture_) return;
  // This blocks until a running bake ends. The null view written next replaces the one that
  // referred to the released texture; Direct3D 12 still needs the description to know the type of
  // a null view.
  dropBackdrop();
  host.device->CreateShaderResourceView(nullptr, &clouds_local::kBackdropView, host.viewSlot(clouds_local::kBackdropSlot));
}

// Records the copy of the packed texels into the backdrop texture. The words must hold width x
// height entries, which is not checked, and an existing texture is reused without comparing sizes,
// so each call must pass the same dimensions.
void Clouds::uploadBackdrop(const CloudHost& host, const std::vector<std::uint32_t>& words, std::uint32_t width,
                            std::uint32_t height) {
  const D3D12_RESOURCE_DESC desc = d3d12::texture2DDesc(DXGI_FORMAT_R32_UINT, width, height, 1, 1);
  // Both branches leave the texture in the copy-destination state: a reused one is moved out of
  // its shader-readable state, a new one is created that way. The transition after the copy relies
  // on this.
  if (backdropTexture_) {
    host.transition(backdropTexture_.Get(), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE,
                    D3D12_RESOURCE_STATE_COPY_DEST);
  } else {
    const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
    throwIfFailed(host.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST,
                                                       nullptr, IID_PPV_ARGS(backdropTexture_.ReleaseAndGetAddressOf())),
                  "Cloud backdrop allocation");
    vram_accounting::tagResource(host.device, backdropTexture_.Get(), host.vramOwner);
    gpu::setObjectName(backdropTexture_.Get(), "cloud backdrop");
    host.device->CreateShaderResourceView(backdropTexture_.Get(), &clouds_local::kBackdropView,
                                          host.viewSlot(clouds_local::kBackdropSlot));
  }

  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint{};
  UINT64 total = 0;
  host.device->GetCopyableFootprints(&desc, 0, 1, 0, &footprint, nullptr, nullptr, &total);
  ComPtr<ID3D12Resource> upload;
  host.createBuffer(upload, total, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false,
                    "cloud backdrop upload");
  void* mapped = nullptr;
  throwIfFailed(upload->Map(0, nullptr, &mapped), "Cloud backdrop upload map");
  auto* bytes = static_cast<std::uint8_t*>(mapped);
  // Rows are copied one by one because the upload buffer's row pitch is rounded up to 256 bytes
  // while the words are tightly packed. At a width of 4096 a row is 16384 bytes and the two happen
  // to match; other widths would need the padding.
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(bytes + footprint.Offset + std::uint64_t{y} * footprint.Footprint.RowPitch,
                words.data() + std::size_t{y} * width, std::size_t{width} * 4);
  }
  upload->Unmap(0, nullptr);
  d3d12::copyFootprintsToTexture(host.list, backdropTexture_.Get(), upload.Get(), &footprint, 1);
  host.transition(backdropTexture_.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  // The copy is only recorded so far and reads this buffer when the list executes, so the staging
  // list takes ownership to keep it alive beyond this function.
  host.staging->push_back(std::move(upload));
}

// Points both slots at the GPU textures once a GPU bake is done, otherwise at the CPU backdrop and
// no shadow map. A null resource gives a null view, so the slots stay valid with no texture. Call
// it after gpuBakeDone_ changes, as that flag makes the choice.
void Clouds::writeDescriptors(const CloudHost& host) {
  const bool gpu = gpuBakeDone_ && baker_;
  ID3D12Resource* backdrop = gpu ? baker_->backdrop.Get() : backdropTexture_.Get();
  host.device->CreateShaderResourceView(backdrop, &clouds_local::kBackdropView, host.viewSlot(clouds_local::kBackdropSlot));
  ID3D12Resource* shadow = gpu ? baker_->cloudShadow.Get() : nullptr;
  host.device->CreateShaderResourceView(shadow, &clouds_local::kShadowView, host.viewSlot(clouds_local::kShadowSlot));
}

void Clouds::dropBackdrop() {
  if (backdropJob_) {
    backdropJob_->result.wait();
    backdropJob_.reset();
  }
  backdropTexture_.Reset();
  backdropComplete_ = false;
}

// Waits only on a result that is already there, so it does not block. The job stays in place for
// pollBackdrop to collect.
void Clouds::joinFinishedJob() {
  if (backdropJob_ && backdropJob_->result.valid() && clouds_local::ready(backdropJob_->result)) backdropJob_->result.wait();
}

// --- The GPU bake ----------------------------------------------------------------------------------

bool Clouds::bakeGpu(const CloudHost& host, SkyEnvironment& environment, const LightingSettings& settings,
                     const SkyKey& key, bool changed) {
  // 1 to 3: the baker, made on the first cloudy frame.
  if (gpuUnavailable_) return false;
  // Returning false tells the caller that the GPU path is not available. Alias work comes before
  // any new bake because startAliasJob labels the map it reads back with gpuKey_, which a full
  // bake below overwrites.
  if (baker_) {
    pollAlias(host, environment, false);
    if (!aliasJob_) startAliasJob();
  } else {
    auto baker = std::make_shared<cloud_gpu::Baker>();
    std::string error;
    if (!baker->init(host.device, *host.kernelFolder, error)) {
      platform::writeLogLine("CLOUD GPU unavailable (" + error + "): CPU cloud bake");
      // Remembers the failure, so later calls return at once instead of repeating the
      // initialisation every frame.
      gpuUnavailable_ = true;
      return false;
    }
    UINT64 frequency = 0;
    if (host.queue && SUCCEEDED(host.queue->GetTimestampFrequency(&frequency))) baker->timestampFrequency = frequency;
    baker_ = std::move(baker);
  }

  // 4, 5.
  bool full = changed;
  // The first GPU bake must be full even for an unchanged sky, as there is no map yet. The CPU
  // backdrop is dropped first, which waits for its running task and clears the completion flag.
  if (!gpuBakeDone_) {
    dropBackdrop();
    full = true;
  }
  const bool high = host.highQuality;
  cloud_gpu::CloudBakeParameters p;
  p.sky = makeSkyParameters(settings, 1);
  const SceneBox& bounds = *host.sceneBounds;
  if (bounds.valid()) {
    float diagonal = 0.0f;
    for (int k = 0; k < 3; ++k) {
      p.sceneCentre[k] = 0.5f * (bounds.minimum[k] + bounds.maximum[k]);
      const float side = bounds.maximum[k] - bounds.minimum[k];
      diagonal += side * side;
    }
    // The sum holds squared sides, so half its root is the radius of the sphere around the box.
    // Sides of 30, 40 and 0 m give 25 m; sides of 6, 8 and 0 m give 5 m, raised to 10. Invalid
    // bounds keep the defaults of the parameters.
    p.sceneRadius = std::clamp(0.5f * std::sqrt(diagonal), 10.0f, 5000.0f);
  }
  p.backdropWidth = clouds_local::kGpuBackdropWidth;
  p.quality = high ? 1 : 0;

  // 6. A backdrop baked interactively is baked again at high quality.
  if (!full && high && backdropQuality_ < 1) {
    // Clearing the flag and the row count sends the call into the band branch below, where the
    // high-quality mode takes all 2050 rows at once. The map and its key are left as they are.
    backdropComplete_ = false;
    backdropRows_ = 0;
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
    p.rowCount = static_cast<std::int32_t>(clouds_local::kGpuBackdropRows);
    baker_->record(host.list, p, *host.staging);
    environment.adoptDeviceMap(key, baker_->environment);
    // Must be set before writeDescriptors below, which would otherwise bind the CPU texture and a
    // null shadow map.
    gpuBakeDone_ = true;
    gpuShadowOn_ = p.shadowPass;
    // Interactively the backdrop stays at row 0 and incomplete, so the following calls enter the
    // band branch.
    backdropRows_ = high ? clouds_local::kGpuBackdropRows : 0;
    backdropComplete_ = high;
    backdropQuality_ = p.quality;
    const cloud_gpu::ShadowPlacement& placement = baker_->shadowPlacement;
    shadowPlacement_ = {placement.originX, placement.originY, placement.inverseExtent, placement.base};
    host.dropHistory();
    writeDescriptors(host);
    gpuKey_ = key;
    recorded = true;
  } else if (!backdropComplete_) {
    p.backdropPass = true;
    p.firstRow = backdropRows_;
    // The quality is fixed at the first row. A switch to high quality halfway restarts from row 0
    // above, so one backdrop does not mix rows of two qualities.
    if (backdropRows_ == 0) backdropQuality_ = p.quality;
    // The clamp keeps the unsigned subtraction from wrapping around if the count ever passed the
    // total.
    const std::uint32_t remaining = clouds_local::kGpuBackdropRows - std::min(backdropRows_, clouds_local::kGpuBackdropRows);
    const std::uint32_t count = high ? remaining : clouds_local::bandRows(remaining);
    p.rowCount = static_cast<std::int32_t>(count);
    baker_->record(host.list, p, *host.staging);
    backdropRows_ = std::min(clouds_local::kGpuBackdropRows, backdropRows_ + count);
    if (backdropRows_ == clouds_local::kGpuBackdropRows) {
      backdropComplete_ = true;
      host.dropHistory();
    }
    recorded = true;
  }

  // 9.
  if (recorded) {
    // Counts recordings, not skies: an interactive sky change counts 21 times, once for the full
    // bake and once for each of its 20 bands.
    environment.countBake();
    platform::writeLogLine(std::string("CLOUD GPU BAKE ") + (full ? "full" : "band") +
                           " rows=" + platform::formatUInt(backdropRows_) + "/" +
                           platform::formatUInt(clouds_local::kGpuBackdropRows) + " backdrop=" + (p.backdropPass ? "1" : "0") +
                           " quality=" + platform::formatInt(backdropQuality_) + " shadow=" + (p.shadowPass ? "1" : "0") +
                           " scene_radius=" + platform::formatFixed(p.sceneRadius, 1) +
                           " record_ms=" + platform::formatFixed(clouds_local::millisecondsSince(start), 2));
  }

  // 10. The high-quality mode waits for the bake and its alias table.
  if (high && (full || aliasKey_ != environment.key())) {
    // The list has to be finished first, because the alias table is built from the map that its
    // commands produce. The key test also covers a switch to high quality while the table of an
    // earlier interactive bake is still missing.
    host.finishList();
    refreshAlias(host, environment, true);
  }
  return true;
}

// Returns to the state before the first GPU bake but keeps the baker, so the next bakeGpu skips
// initialisation and does a full bake. Dropping the alias job does not block: its future comes
// from a promise, and the thread finishes unobserved.
void Clouds::dropGpuState(const CloudHost& host, SkyEnvironment& environment) {
  gpuBakeDone_ = false;
  gpuShadowOn_ = false;
  backdropComplete_ = false;
  aliasJob_.reset();
  aliasKey_[0] = -2.0f;
  if (baker_) {
    baker_->backdrop.Reset();
    baker_->backdropWidth = 0;
    baker_->writeDescriptors();
  }
  environment.forgetKey();
  // Runs after gpuBakeDone_ is cleared, so the slots let go of the GPU textures, including the
  // backdrop just released.
  writeDescriptors(host);
}

// --- The alias table of the GPU map ----------------------------------------------------------------

void Clouds::takeAliasJob(const SkyKey& key, std::future<std::vector<EnvironmentAliasRecord>> result) {
  auto job = std::make_shared<CloudAliasJob>();
  job->key = key;
  job->result = std::move(result);
  aliasJob_ = std::move(job);
}

void Clouds::startAliasJob() {
  if (!baker_) return;
  std::vector<float> map;
  // Without a map to read back no job is started, so callers must expect aliasJob_ to be still
  // empty afterwards.
  if (!baker_->readbackMap(map)) return;
  const std::array<double, 6> t = baker_->readTimings();
  if (t[5] > 0.0) {
    platform::writeLogLine("CLOUD GPU TIMES map_ms=" + platform::formatFixed(t[1], 2) +
                           " ground_ms=" + platform::formatFixed(t[2], 2) + " backdrop_ms=" + platform::formatFixed(t[3], 2) +
                           " shadow_ms=" + platform::formatFixed(t[4], 2) + " noise_ms=" + platform::formatFixed(t[0], 2) +
                           " total_ms=" + platform::formatFixed(t[5], 2));
  }
  std::promise<std::vector<EnvironmentAliasRecord>> promise;
  // The future is taken before the promise moves into the thread. The key is that of the last full
  // bake, which lets pollAlias recognise a table that has been overtaken by a newer sky.
  takeAliasJob(gpuKey_, promise.get_future());
  // The thread owns its copy of the map and the promise; it ends on its own.
  std::thread([map = std::move(map), promise = std::move(promise)]() mutable {
    try {
      promise.set_value(buildCloudAliasTable(map));
    } catch (...) {
      // An exception leaving a detached thread would end the process, so it is handed to the
      // future instead.
      promise.set_exception(std::current_exception());
    }
  }).detach();
}

void Clouds::pollAlias(const CloudHost& host, SkyEnvironment& environment, bool wait) {
  if (!aliasJob_) return;
  if (!wait && !clouds_local::ready(aliasJob_->result)) return;
  const auto start = platform::steadyNow();
  // Emptying the member first means that a rethrown failure or an outdated table leaves room for a
  // new job. A dropped table leaves aliasKey_ unchanged, which is how refreshAlias notices that it
  // has to try again.
  const std::shared_ptr<CloudAliasJob> job = std::move(aliasJob_);
  const std::vector<EnvironmentAliasRecord> table = job->result.get();  // a failure of the thread is rethrown here
  if (job->key != environment.key()) return;                            // a table of an older map
  ComPtr<ID3D12Resource> buffer;
  host.upload(buffer, table.data(), table.size() * sizeof(EnvironmentAliasRecord), "environment importance table",
              std::source_location::current());
  environment.adoptAlias(std::move(buffer));
  aliasKey_ = job->key;
  platform::writeLogLine("CLOUD GPU ALIAS wait_ms=" + platform::formatFixed(clouds_local::millisecondsSince(start), 2));
}

void Clouds::refreshAlias(const CloudHost& host, SkyEnvironment& environment, bool wait) {
  if (!baker_) return;
  pollAlias(host, environment, false);
  if (!aliasJob_) startAliasJob();
  if (!wait) return;
  pollAlias(host, environment, true);
  if (aliasKey_ != environment.key()) {
    // The job just waited for may have belonged to an earlier sky. If sky A's table was still
    // being built when B was baked, the wait above discards A's table, and this second round
    // builds B's from the newer map.
    startAliasJob();
    pollAlias(host, environment, true);
  }
}

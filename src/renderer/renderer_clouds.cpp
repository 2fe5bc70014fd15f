// The renderer's cloud layer on the CPU: the backdrop of the sky with clouds, baked on a task for the
// current sky key, uploaded when ready and shown by the kernels where rays leave the scene; and the two
// cloud views the kernels read, from the CPU backdrop or from the GPU cloud bake.

#include <chrono>
#include <cstring>

#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "gpu/vram_accounting.h"
#include "kernels/bindings.h"
#include "platform/clock.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/cloud_backdrop.h"
#include "renderer/cloud_backdrop_job.h"
#include "renderer/cloud_gpu_baker.h"
#include "renderer/renderer.h"
#include "renderer/sky_parameters.h"

namespace {

constexpr std::uint32_t kBackdropSlot = kernels::kCloudBackdropSlot;
constexpr std::uint32_t kShadowSlot = kernels::kCloudShadowSlot;
constexpr std::uint32_t kBackdropWidth = 4096;
// 4096 / 4 + 2 gives 1026 rows, about half the width and height of the GPU bake's backdrop.
constexpr std::uint32_t kBackdropHeight = kBackdropWidth / 4 + 2;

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
  // Copies kBackdropView, so it must stay below it: objects in one source file are initialised in
  // order of definition.
  D3D12_SHADER_RESOURCE_VIEW_DESC view = kBackdropView;
  view.Format = DXGI_FORMAT_R16_FLOAT;
  return view;
}();

bool resultReady(const std::future<std::vector<std::uint32_t>>& result) {
  // A zero timeout asks for the state without blocking. The future must be valid, so callers test
  // the job pointer first.
  return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

std::int32_t Renderer::cloudStateCode() const {
  // Bit 0 is a complete backdrop and bit 1 a GPU bake with cloud shadows. The code is 2 while
  // interactive bands are still filling the backdrop under a finished shadow map, and 3 once both
  // are there.
  return (backdropComplete ? 1 : 0) + (cloudGpuBakeDone && cloudGpuShadowOn ? 2 : 0);
}

// While backdropComplete is set this returns at once, so a new sky key has no effect here until
// the flag is cleared. Otherwise interactive frames return until the task is ready, and
// high-quality frames block for it.
void Renderer::pollCloudBackdrop(const LightingSettings& settings) {
  if (backdropComplete) return;
  const auto startJob = [&] {
    auto job = std::make_shared<CloudBackdropJob>();
    job->key = skyKey;
    // The parameters and the ground colour are copied into the task, which therefore reads no
    // renderer members while frames go on changing them.
    const SkyParameters parameters = makeSkyParameters(settings, 1);
    const std::array<float, 3> ground = skyGroundColour;
    job->result = std::async(std::launch::async, [parameters, ground] {
      return packSharedExponent(bakeCloudBackdrop(parameters, kBackdropWidth, ground));
    });
    cloudBackdropJob = std::move(job);
  };
  if (!cloudBackdropJob) startJob();
  // Only one task is kept at a time. If the key changes during a bake, interactive frames return
  // here until the old task ends, and the frame that finds it ready starts the new one.
  if (cloudBackdropJob->key != skyKey) {
    // A stale job runs to its end; its result is dropped.
    if (!resultReady(cloudBackdropJob->result) && !request_.highQualityFrame) return;
    cloudBackdropJob->result.wait();
    cloudBackdropJob.reset();
    startJob();
  }
  if (!request_.highQualityFrame && !resultReady(cloudBackdropJob->result)) return;

  const auto start = platform::steadyNow();
  // The member is emptied before get(), so if the bake threw, the next poll starts a new job.
  const std::shared_ptr<CloudBackdropJob> job = std::move(cloudBackdropJob);
  const std::vector<std::uint32_t> words = job->result.get();
  // Measured before the upload, so the logged figure is the wait for the task alone.
  const double waitMs = std::chrono::duration<double, std::milli>(platform::steadyNow() - start).count();
  uploadCloudBackdrop(words, kBackdropWidth, kBackdropHeight);
  backdropComplete = true;
  historyValid = false;
  platform::writeLogLine("CLOUD BACKDROP " + platform::formatUInt(kBackdropWidth) + "x" +
                         platform::formatUInt(kBackdropHeight) + " wait_ms=" + platform::formatFixed(waitMs, 2));
}

void Renderer::updateCloudBackdrop(const LightingSettings& settings, bool clouds) {
  if (clouds) {
    pollCloudBackdrop(settings);
    return;
  }
  // With nothing to release, the descriptor is not rewritten on each cloudless frame.
  if (!cloudBackdropJob && !cloudBackdropTexture) return;
  if (cloudBackdropJob) {
    cloudBackdropJob->result.wait();
    cloudBackdropJob.reset();
  }
  cloudBackdropTexture.Reset();
  backdropComplete = false;
  // A null resource with a full description makes a null view, so the slot no longer refers to the
  // released texture.
  device->CreateShaderResourceView(nullptr, &kBackdropView,
                                   uavCpuDescriptor(static_cast<std::uint32_t>(uavHeapBase) + kBackdropSlot));
}

// Records the copy into the open command list. The words must hold width * height texels, and an
// existing texture is reused as it is, so later calls must pass the same size.
void Renderer::uploadCloudBackdrop(const std::vector<std::uint32_t>& words, std::uint32_t width,
                                   std::uint32_t height) {
  const D3D12_RESOURCE_DESC desc = d3d12::texture2DDesc(DXGI_FORMAT_R32_UINT, width, height, 1, 1);
  if (cloudBackdropTexture) {
    // Each upload ends by leaving the texture in the shader-resource state, which is the state
    // assumed here. A new texture is created as a copy destination and needs no transition.
    transitionResource(cloudBackdropTexture.Get(), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE,
                       D3D12_RESOURCE_STATE_COPY_DEST);
  } else {
    const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
    throwIfFailed(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST,
                                                  nullptr, IID_PPV_ARGS(cloudBackdropTexture.ReleaseAndGetAddressOf())),
                  "Cloud backdrop allocation");
    vram_accounting::tagResource(device.Get(), cloudBackdropTexture.Get(), reinterpret_cast<std::uintptr_t>(this));
    gpu::setObjectName(cloudBackdropTexture.Get(), "cloud backdrop");
    device->CreateShaderResourceView(cloudBackdropTexture.Get(), &kBackdropView,
                                     uavCpuDescriptor(static_cast<std::uint32_t>(uavHeapBase) + kBackdropSlot));
  }

  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint{};
  UINT64 total = 0;
  // D3D12 aligns row pitches to 256 bytes. A row of 4096 texels takes 16384 bytes, which is
  // already a multiple, but other widths would be padded, so rows are copied one by one using the
  // reported pitch.
  device->GetCopyableFootprints(&desc, 0, 1, 0, &footprint, nullptr, nullptr, &total);
  ComPtr<ID3D12Resource> upload;
  createBuffer(upload, total, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false, "cloud backdrop upload");
  void* mapped = nullptr;
  throwIfFailed(upload->Map(0, nullptr, &mapped), "Cloud backdrop upload map");
  auto* bytes = static_cast<std::uint8_t*>(mapped);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(bytes + footprint.Offset + std::uint64_t{y} * footprint.Footprint.RowPitch,
                words.data() + std::size_t{y} * width, std::size_t{width} * 4);
  }
  upload->Unmap(0, nullptr);
  d3d12::copyFootprintsToTexture(commandList.Get(), cloudBackdropTexture.Get(), upload.Get(), &footprint, 1);
  transitionResource(cloudBackdropTexture.Get(), D3D12_RESOURCE_STATE_COPY_DEST,
                     D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  // The device reads the upload buffer when the command list runs, not now, so ownership passes to
  // uploadStaging to keep it alive beyond this method.
  uploadStaging.push_back(std::move(upload));
}

// Call this after changing cloudGpuBakeDone or the resources behind the views, as both slots are
// rebuilt from their present state. The shadow map exists only in the GPU bake, so the CPU path
// gets a null shadow view, and a missing backdrop likewise becomes a null view.
void Renderer::writeCloudDescriptors() {
  const bool gpu = cloudGpuBakeDone && cloudBaker;
  const auto base = static_cast<std::uint32_t>(uavHeapBase);
  ID3D12Resource* backdrop = gpu ? cloudBaker->backdrop.Get() : cloudBackdropTexture.Get();
  device->CreateShaderResourceView(backdrop, &kBackdropView, uavCpuDescriptor(base + kBackdropSlot));
  ID3D12Resource* shadow = gpu ? cloudBaker->cloudShadow.Get() : nullptr;
  device->CreateShaderResourceView(shadow, &kShadowView, uavCpuDescriptor(base + kShadowSlot));
}

// Blocks until a running task ends. The descriptor is left untouched, unlike in
// updateCloudBackdrop; bakeCloudsGpu follows this call with a full bake that rewrites both views.
void Renderer::dropCloudBackdrop() {
  if (cloudBackdropJob) {
    cloudBackdropJob->result.wait();
    cloudBackdropJob.reset();
  }
  cloudBackdropTexture.Reset();
  backdropComplete = false;
}

#pragma once

// The clouds of the sky as one part of the renderer: the backdrop shown where rays leave the scene,
// baked on the CPU on a task or on the GPU in bands, the GPU bake's cloud shadow map and the alias
// table of its environment map. The renderer hands in what a call needs of it as a CloudHost and the
// environment the clouds light and bind.
//
// Owns: the CPU backdrop job and texture, the GPU baker and its state (done, shadow on, unavailable,
// rows and quality of its backdrop, the shadow map's placement, the key of the last full bake), the
// alias job and the key its table was built for, and whether the backdrop is complete.
//
// Threads: the UI (render) thread calls every member; the backdrop job runs on a task and the alias
// job on a detached thread, and neither touches anything here until the UI thread takes its result.
//
// Guarantees: the backdrop is complete only for the environment's bound key (any change of it calls
// skyChanged); the kernels' backdrop view (slot kernels::kCloudBackdropSlot) shows the GPU bake's
// backdrop while that bake is done, else the CPU texture or none, and the cloud shadow view
// (kernels::kCloudShadowSlot) the GPU shadow map or none; a job's result for a key no longer bound is
// dropped; once the GPU bake has failed to start it is never tried again. Log lines are the
// renderer's ("CLOUD BACKDROP ...", "CLOUD GPU ...").

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "platform/d3d12/com.h"
#include "platform/d3d12/d3d12.h"
#include "renderer/sky_environment.h"
#include "renderer/sky_key.h"

struct CloudAliasJob;     // renderer/cloud_alias_job.h
struct CloudBackdropJob;  // renderer/cloud_backdrop_job.h
struct EnvironmentAliasRecord;
struct LightingSettings;
struct SceneBox;
namespace cloud_gpu {
class Baker;
}

// What the clouds need of the renderer for one call.
struct CloudHost {
  ID3D12Device* device = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;  // open; the uploads and bakes are recorded into it
  ID3D12CommandQueue* queue = nullptr;
  const std::filesystem::path* kernelFolder = nullptr;
  const SceneBox* sceneBounds = nullptr;
  bool highQuality = false;  // the frame is a high-quality one: jobs and bakes are waited for
  std::uintptr_t vramOwner = 0;                            // the VRAM accounting tag of new textures
  std::vector<ComPtr<ID3D12Resource>>* staging = nullptr;  // upload buffers kept until the submit
  // The CPU handle of a slot of the renderer's kernel table (the table's base added).
  std::function<D3D12_CPU_DESCRIPTOR_HANDLE(std::uint32_t)> viewSlot;
  SkyUpload upload;
  // A committed buffer, tagged for VRAM accounting and named as the renderer's own.
  std::function<void(ComPtr<ID3D12Resource>&, std::uint64_t, D3D12_HEAP_TYPE, D3D12_RESOURCE_STATES, bool,
                     const char*)>
      createBuffer;
  // A transition barrier of the whole resource, recorded into the list.
  std::function<void(ID3D12Resource*, D3D12_RESOURCE_STATES, D3D12_RESOURCE_STATES)> transition;
  std::function<void()> dropHistory;  // the accumulated history no longer matches the sky
  std::function<void()> finishList;   // submits the list, waits for it and opens it again
};

class Clouds {
 public:
  Clouds() = default;
  Clouds(const Clouds&) = delete;
  Clouds& operator=(const Clouds&) = delete;

  // Bit 0: the backdrop is complete; 2 added when the GPU bake is done with its cloud shadow.
  std::int32_t stateCode() const;

  // The sky step with clouds on the GPU: a full bake when the key changed or none is done (binding its
  // map in the environment), else the next band of the backdrop; the high-quality mode waits for the
  // bake and its alias table. False when the GPU bake is unavailable and the CPU path must run.
  bool bakeGpu(const CloudHost& host, SkyEnvironment& environment, const LightingSettings& settings, const SkyKey& key,
               bool changed);
  // Leaves the GPU bake's state when the clouds are off or the CPU path takes over; the environment's
  // key is forgotten so that its map is made again.
  void dropGpuState(const CloudHost& host, SkyEnvironment& environment);
  // The environment's last step: the CPU backdrop polled while clouds are on; with them off a running
  // job is waited for and dropped, the texture released and its view made null.
  void update(const CloudHost& host, const SkyEnvironment& environment, const LightingSettings& settings, bool on);
  // Keeps the CPU backdrop in step with the environment's key: a job is started for it, a stale one
  // runs to its end first, and a finished one is uploaded.
  void pollBackdrop(const CloudHost& host, const SkyEnvironment& environment, const LightingSettings& settings);
  // The CPU backdrop job for the key, its result to come through the future.
  void takeBackdropJob(const SkyKey& key, std::future<std::vector<std::uint32_t>> result);
  // The alias job for the key, its table to come through the future.
  void takeAliasJob(const SkyKey& key, std::future<std::vector<EnvironmentAliasRecord>> result);
  // Takes a finished alias table (waits for it with `wait`) and binds it in the environment while its
  // key is still bound; a failure of its thread is rethrown here.
  void pollAlias(const CloudHost& host, SkyEnvironment& environment, bool wait);
  // The environment's key changed: the backdrop is no longer complete.
  void skyChanged() { backdropComplete_ = false; }
  // Waits for a backdrop job that has finished, which joins its thread; its result stays.
  void joinFinishedJob();

  bool backdropComplete() const { return backdropComplete_; }
  bool gpuBakeDone() const { return gpuBakeDone_; }
  bool gpuShadowOn() const { return gpuShadowOn_; }
  // The GPU baker, made on the first cloudy frame; null before or when unavailable.
  cloud_gpu::Baker* baker() const { return baker_.get(); }
  const std::shared_ptr<CloudBackdropJob>& backdropJob() const { return backdropJob_; }
  const ComPtr<ID3D12Resource>& backdropTexture() const { return backdropTexture_; }
  const std::shared_ptr<CloudAliasJob>& aliasJob() const { return aliasJob_; }
  std::uint32_t backdropRows() const { return backdropRows_; }  // rows of the GPU backdrop finished, 0..2050
  std::int32_t backdropQuality() const { return backdropQuality_; }
  // Origin x, origin y, 1 / extent, cloud base of the cloud shadow map (kernels/cloud_bake.h).
  const std::array<float, 4>& shadowPlacement() const { return shadowPlacement_; }
  const SkyKey& gpuKey() const { return gpuKey_; }      // the sky key of the last full GPU bake
  const SkyKey& aliasKey() const { return aliasKey_; }  // the sky key the alias buffer was built for

 private:
  void uploadBackdrop(const CloudHost& host, const std::vector<std::uint32_t>& words, std::uint32_t width,
                      std::uint32_t height);
  void writeDescriptors(const CloudHost& host);
  void dropBackdrop();
  void startAliasJob();
  void refreshAlias(const CloudHost& host, SkyEnvironment& environment, bool wait);

  bool backdropComplete_ = false;
  std::shared_ptr<CloudBackdropJob> backdropJob_;
  ComPtr<ID3D12Resource> backdropTexture_;
  std::shared_ptr<cloud_gpu::Baker> baker_;
  bool gpuBakeDone_ = false;
  bool gpuShadowOn_ = false;  // the GPU bake's cloud shadow is on
  bool gpuUnavailable_ = false;
  std::uint32_t backdropRows_ = 0;
  std::int32_t backdropQuality_ = 0;
  std::array<float, 4> shadowPlacement_{};
  std::shared_ptr<CloudAliasJob> aliasJob_;
  SkyKey gpuKey_{};
  SkyKey aliasKey_{};
};

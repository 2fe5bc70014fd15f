#pragma once

// The GPU cloud bake: a baker that owns its root signature, the seven cloud kernels, the noise volumes,
// the cloud-lit environment map, the backdrop and the cloud shadow map, and records one bake (or one
// band of the backdrop) into the renderer's command list. What the kernels compute is described in
// kernels/cloud_bake.h.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kernels/cloud_bake.h"
#include "platform/d3d12/com.h"
#include "platform/d3d12/d3d12.h"
#include "renderer/sky_parameters.h"

namespace cloud_gpu {

// What one record is told.
struct CloudBakeParameters {
  SkyParameters sky;                        // made with sky mode 1
  std::array<float, 3> sceneCentre{};
  float sceneRadius = 50.0f;                // half the bounds' diagonal, clamped to 10..5000
  bool mapPass = false;                     // the map and ground passes
  bool mapReadback = false;
  bool backdropPass = false;
  std::uint32_t backdropWidth = 8192;
  std::uint32_t firstRow = 0;
  std::int32_t rowCount = -1;               // -1: all rows
  bool qualityTaps = true;
  std::int32_t quality = 0;                 // 1 in the high-quality mode
  bool shadowPass = false;
  float reserved = 0.0f;
};

// Where the cloud shadow map lies: the world point of its centre on the cloud base plane, 1 / its
// extent in metres, and the cloud base.
struct ShadowPlacement {
  float originX = 0.0f, originY = 0.0f, inverseExtent = 0.0f, base = 0.0f;
};

// The coverage as the kernels read it: the table of the cloud bake (coverage clamped to 0..1; above
// 0.999 rising to 1.35).
float remapCloudCoverage(float coverage);

// The constant block of a record with the per-pass fields of the noise, map and ground copy.
kernels::clouds::CloudBakeConstants makeCloudBakeConstants(const CloudBakeParameters& p);
// The per-pass fields of copy 0, 1 or 2 for a baker whose backdrop is backdropWidth wide.
void setPassFields(kernels::clouds::CloudBakeConstants& c, int copy, const CloudBakeParameters& p,
                   std::uint32_t backdropWidth);

// Throws "Cloud GPU bake: <what> HRESULT=<result as unsigned decimal>" on a failing result.
void throwIfBakeFailed(HRESULT result, const std::string& what);
// A committed buffer (debug name "cloud bake buffer"); throws with "buffer".
ComPtr<ID3D12Resource> createBakeBuffer(ID3D12Device* device, std::uint64_t size, D3D12_HEAP_TYPE heap,
                                        D3D12_RESOURCE_STATES state, bool unorderedAccess);
// A committed texture on the default heap with unordered access, one mip; throws with "texture".
ComPtr<ID3D12Resource> createBakeTexture(ID3D12Device* device, D3D12_RESOURCE_DIMENSION dimension, std::uint32_t width,
                                         std::uint32_t height, std::uint16_t depth, DXGI_FORMAT format,
                                         D3D12_RESOURCE_STATES state, const char* name);

class Baker {
 public:
  Baker() = default;
  Baker(const Baker&) = delete;
  Baker& operator=(const Baker&) = delete;

  // Makes the root signature, loads the seven kernels from the folder and creates the resources;
  // false with the failed step in error.
  bool init(ID3D12Device* device, const std::filesystem::path& kernelFolder, std::string& error);
  // Records one bake; the constant buffer it makes goes to releases, which the caller keeps until the
  // list has run.
  void record(ID3D12GraphicsCommandList* list, const CloudBakeParameters& p,
              std::vector<ComPtr<ID3D12Resource>>& releases);
  // The map of the last record with a readback, once; false when none is pending.
  bool readbackMap(std::vector<float>& floats);
  // Milliseconds of noise, map, ground, backdrop, shadow and in total; zeros unless timings are pending.
  std::array<double, 6> readTimings();
  ComPtr<ID3D12PipelineState> loadPipeline(const std::string& fileName);
  void writeDescriptors();

  // In the order they are made (and released in reverse).
  ID3D12Device* device = nullptr;
  std::filesystem::path folder;
  ComPtr<ID3D12RootSignature> rootSignature;
  std::array<ComPtr<ID3D12PipelineState>, 7> pipelines;
  ComPtr<ID3D12DescriptorHeap> heap;
  ComPtr<ID3D12Resource> noiseBase, noiseDetail, noiseBroad;
  ComPtr<ID3D12Resource> environment;
  ComPtr<ID3D12Resource> backdrop;
  ComPtr<ID3D12Resource> cloudShadow;
  ComPtr<ID3D12Resource> groundSums;
  ComPtr<ID3D12Resource> mapReadback;
  ComPtr<ID3D12Resource> timestampReadback;
  ComPtr<ID3D12QueryHeap> timestampHeap;
  std::uint64_t timestampFrequency = 0;
  std::uint32_t backdropWidth = 0;
  bool noiseReady = false, readbackPending = false, timingsPending = false;
  ShadowPlacement shadowPlacement;
  std::array<float, 3> sceneWindow{};
  std::array<float, 2> windOffset{};
  std::uint32_t descriptorIncrement = 0;
};

// The seven kernel files, in the order the baker loads them.
extern const std::array<const char*, 7> kCloudKernelFiles;

}  // namespace cloud_gpu

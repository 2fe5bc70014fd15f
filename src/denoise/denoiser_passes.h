#pragma once

// The recording of the real-time denoisers' and the upscaler's own passes, apart from the renderer:
// the camera constants their input passes share, DLSS Ray Reconstruction's build (its inputs pass, the
// output it shares with the upscaler, its guide textures and the feature) and its inputs pass and
// evaluation, and the upscale with its display pass. The renderer hands in what these take of it (the
// device, the command list, its descriptor heap, the frame block, its barrier and binding steps) in a
// context record; the state stays with the parts passed in (RayReconstructionDenoiser, Upscaler).
//
// Threads: the frame's thread (the UI thread) only.
//
// Guarantees: nothing here keeps state of its own; a failure throws before the feature or its inputs
// are kept, leaves the guides writable for the trace, and writes no status text (the renderer's
// failure paths do); log lines are the renderer's ("DLSS-RR ready ...").

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "kernels/bindings.h"
#include "platform/d3d12/com.h"
#include "platform/d3d12/d3d12.h"

class RayReconstructionDenoiser;
class Upscaler;
struct NrdResources;

// What recording a frame's denoiser passes takes from the renderer.
struct DenoiserPassContext {
  ID3D12Device* device = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;
  ID3D12DescriptorHeap* heap = nullptr;        // the renderer's shader-visible UAV heap
  std::uint32_t heapBase = 0;                  // the renderer's first slot in it
  const kernels::FrameBlock* frame = nullptr;  // the frame's constants
  std::uint32_t jitterIndex = 0;               // the camera jitter's place in its sequence
  std::array<float, 2> jitter{};               // the camera jitter of the frame, in pixels
  double frameTimeMs = 0.0;                    // the frame time step
  // A UAV barrier on the resource (null: on all).
  std::function<void(ID3D12Resource*)> uavBarrier;
  std::function<void(ID3D12Resource*, D3D12_RESOURCE_STATES, D3D12_RESOURCE_STATES)> transition;
  // The frame's shared bindings (root signature, heap and views) set again on the list.
  std::function<void()> bindShared;
};

// What building DLSS Ray Reconstruction takes from the renderer.
struct DenoiserBuildContext {
  ID3D12Device* device = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;  // the frame's open list, on which the feature is created
  std::filesystem::path kernelFolder;
  // Loads a kernel file of the kernel folder into a pipeline on the renderer's shared root signature.
  std::function<ComPtr<ID3D12PipelineState>(const std::string&)> loadPipeline;
  // The CPU handle of a slot of the renderer's shader-visible UAV heap (its base already added).
  std::function<D3D12_CPU_DESCRIPTOR_HANDLE(std::uint32_t)> viewSlot;
};

namespace denoiser_passes {

// The camera and size constants the upscaler's and Ray Reconstruction's input passes share, from the
// frame block, for a trace of tw x th.
kernels::DenoiserInputConstants denoiserInputConstants(const kernels::FrameBlock& frame, std::uint32_t jitterIndex,
                                                       std::uint32_t tw, std::uint32_t th);

// A committed 2-D texture on the default heap, one mip, unordered access, in that state; throws
// "DLSS texture" with the result.
ComPtr<ID3D12Resource> createDlssTexture(ID3D12Device* device, std::uint32_t width, std::uint32_t height,
                                         DXGI_FORMAT format, const char* name);

// The name of a DLSS quality (0 DLAA .. 4 UltraPerformance).
const char* dlssQualityName(std::uint32_t quality);

// Builds Ray Reconstruction for a quality and render size rw x rh at an output of outW x outH: the
// inputs pass with its heap (once), the display pass and the output texture shared with the upscaler,
// the guides with their views, and the feature with the preset HALVANE_RR_PRESET asks for; the form
// keeps the feature with its sizes, and the line "DLSS-RR ready ..." is logged. Throws what fails.
void buildRayReconstruction(const DenoiserBuildContext& context, RayReconstructionDenoiser& rr, Upscaler& upscaler,
                            std::uint32_t quality, std::uint32_t rw, std::uint32_t rh, std::uint32_t outW,
                            std::uint32_t outH);

// Ray Reconstruction's inputs pass over a trace of tw x th (the guides from the per-pixel records, the
// scene at its root view) and the evaluation into output. historyReset: the evaluation started a new
// history. Throws when the inputs are not ready or the evaluation fails (the guides writable again).
void recordRayReconstruction(const DenoiserPassContext& context, RayReconstructionDenoiser& rr,
                             const NrdResources& records, ID3D12Resource* output, D3D12_GPU_VIRTUAL_ADDRESS scene,
                             std::uint32_t tw, std::uint32_t th, bool& historyReset);

// The upscale of a trace of tw x th to the output of outW x outH after the compose kernel: the input
// pass over the composed records (readable for it, given back writable), the upscaler, and the display
// pass over the output on the shared bindings.
void recordUpscale(const DenoiserPassContext& context, Upscaler& upscaler, ID3D12Resource* records, std::uint32_t tw,
                   std::uint32_t th, std::uint32_t outW, std::uint32_t outH);

}  // namespace denoiser_passes

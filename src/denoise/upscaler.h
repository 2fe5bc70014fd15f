#pragma once

// The renderer's upscaler: brings a reduced trace to the output size. The Renderer holds one through
// this interface and none of its state; makeFsrUpscaler gives the temporal form (the FSR 3 context of
// platform/vendor/fsr3 with its four input textures, the "fsr-inputs" and "fsr-display" kernels and
// its jitter sequence). A frame that no upscaler takes is composed and scaled bilinearly by the
// renderer's compose kernel.
//
// Owns: the upscaler context, its input textures (colour, depth, motion, reactive), the output texture
// and the display pipeline (both shared with DLSS Ray Reconstruction, which evaluates into the same
// output and shows it with the same pass), the input pass's root signature and pipeline, the failed
// and standby flags, the background rebuild, the jitter sequence and the frame's use.
//
// Threads: the UI (render) thread calls every member. The one other thread is the background rebuild
// after a standby release: it only creates a context from the device and a description it was given by
// value, and hands it back through a future that only the UI thread reads; it shares nothing else.
//
// Guarantees: a failure while building sets the failed flag, logs one line and leaves no context
// (failed() stays true for the upscaler's life, so the frame then upscales bilinearly); a standby
// release drops the context and the inputs (each input's view slot is cleared through the caller) and
// keeps the output; log lines are the renderer's ("FSR3 upscaler ready ...", "STANDBY FSR ...").

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "denoise/fsr_upscaler.h"
#include "kernels/bindings.h"
#include "platform/d3d12/com.h"
#include "platform/d3d12/d3d12.h"

// What building the upscaler takes from the renderer.
struct UpscalerSetup {
  ID3D12Device* device = nullptr;
  std::filesystem::path kernelFolder;
  // Loads a kernel file of the kernel folder into a pipeline on the renderer's shared root signature.
  std::function<ComPtr<ID3D12PipelineState>(const std::string&)> loadPipeline;
  // The CPU handle of a slot of the renderer's shader-visible UAV heap (its base already added).
  std::function<D3D12_CPU_DESCRIPTOR_HANDLE(std::uint32_t)> viewSlot;
};

// One frame's upscale, as the renderer records it after the compose kernel.
struct UpscaleFrame {
  ID3D12Resource* records = nullptr;         // the per-pixel records, readable by the input pass
  D3D12_GPU_DESCRIPTOR_HANDLE inputTable{};  // the views of the four inputs, from the first input slot
  kernels::DenoiserInputConstants common;
  std::uint32_t traceWidth = 0, traceHeight = 0;
  float frameTimeMs = 0.0f;
  float tanHalfFov = 0.0f, aspect = 0.0f;  // the frame block's
  bool resetHistory = false;                // the frame block's reset flag
};

class Upscaler {
 public:
  virtual ~Upscaler() = default;

  // --- State ---
  // Has a context for an output of width x height; a context made for another output is dropped.
  virtual bool readyFor(std::uint32_t width, std::uint32_t height) = 0;
  virtual bool failed() const = 0;
  // Released for standby and not rebuilt yet.
  virtual bool inStandby() const = 0;
  // Made for the renderer and neither failed nor released since (stays set while a context of another
  // output size is being replaced).
  virtual bool exists() const = 0;
  // The context, null when there is none.
  virtual const FsrUpscaler* context() const = 0;
  // The context's bytes, 0 without one.
  virtual std::uint64_t memoryBytes() const = 0;
  // The input textures in the order colour, depth, motion, reactive (null when released or not made).
  virtual ID3D12Resource* input(std::size_t index) const = 0;

  // --- The output and its display pass, shared with Ray Reconstruction ---
  virtual ID3D12Resource* output() const = 0;
  virtual void keepOutput(ComPtr<ID3D12Resource> texture) = 0;
  virtual ID3D12PipelineState* displayPipeline() const = 0;
  virtual void keepDisplayPipeline(ComPtr<ID3D12PipelineState> pipeline) = 0;

  // --- Building and releasing ---
  // After a standby release: starts the background rebuild and gives false until it is done. Then
  // (or at once) makes the textures, the kernels, the context (fromStartup when given) and the views;
  // true when the upscaler is ready for width x height.
  virtual bool build(const UpscalerSetup& setup, std::uint32_t width, std::uint32_t height,
                     FsrUpscalerPtr fromStartup) = 0;
  // The standby release of the context, the start-up's context handed in (when any) and the inputs;
  // clearView(slot, format) writes a view without a resource into an input's slot. Does nothing when
  // there is neither context.
  virtual void releaseForStandby(ID3D12Device* device, FsrUpscalerPtr fromStartup,
                                 const std::function<void(std::uint32_t, DXGI_FORMAT)>& clearView) = 0;

  // Joins the background rebuild's thread once it has finished (its context stays for the next build),
  // so that a process which ends at once leaves no finished thread behind. Never waits for work.
  virtual void joinFinishedRebuild() = 0;

  // --- The frame ---
  // The camera jitter of a frame this upscaler takes, in pixels (the camera moves by its negation); the
  // sequence restarts after a frame it did not take, or when restart is set.
  virtual std::array<float, 2> nextJitter(std::int32_t phases, bool restart) = 0;
  // Records the input pass, the upscale into the output and the barriers around them.
  virtual void record(ID3D12GraphicsCommandList* list, const UpscaleFrame& frame) = 0;
  // The end of a frame: whether it was upscaled.
  virtual void noteFrame(bool used) = 0;
  // The last frame was upscaled.
  virtual bool inUse() const = 0;
  // The renderer's denoiser clock (ms) at the last use, for the standby rule.
  virtual void noteUse(double ms) = 0;
  virtual double lastUseMs() const = 0;
};

// The temporal (FSR 3) upscaler, not built yet.
std::unique_ptr<Upscaler> makeFsrUpscaler();

// A committed 2-D texture on the default heap, one mip, unordered access, in that state; throws
// "FSR texture" with the result.
ComPtr<ID3D12Resource> createUpscalerTexture(ID3D12Device* device, DXGI_FORMAT format, std::uint32_t width,
                                             std::uint32_t height, const char* name);

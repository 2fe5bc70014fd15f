#pragma once

// The renderer's post chain: bloom, glare (streaks and FFT), the exposure meter and its smoothing, the
// post data (parameter block, LUT, lens dirt, watermark preview, glare point-spread function), the
// background plate and the composite. The Renderer holds one and none of these fields; its named
// operations (loadPostPipelines, ensurePostResources, ensurePostLut, recordBloomAndGlare,
// recordExposureMeter, ensureBackplate, ...) bring the renderer's side (device, command list, output
// size, still mode) as a PostChainHost and call these members.
//
// Owns: the post kernels and the FFT glare kernels, the post descriptor base, the HDR input, bloom and
// glare buffers with their views, the glare kernel spectrum's key, the post data buffer (kept mapped)
// with its ids, block offsets and caches (LUTs, glare point-spread function), the composite's flags,
// the meter's histogram, readback and band constants, its switch, smoothed offset and band clock, and
// the plate texture with its cache.
//
// Threads: the UI (render) thread calls every member; no locks.
//
// Guarantees: the glare buffer only grows, and growing it invalidates the kernel spectrum; the post
// data buffer is rebuilt only when its ids, glare shape or output size change, and its parameter block
// rewritten only when it differs from the last one written; a buffer replaced while a frame may still
// read it goes to the host's releases; the plate view (post descriptor 12) always shows the current
// plate or none; switching the meter on forgets the last reading, switching it off keeps the offset
// but no longer applies it. Log lines are the renderer's ("GLARE PSF ...", "BACKPLATE ...").

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/d3d12/com.h"
#include "platform/d3d12/d3d12.h"
#include "renderer/exposure_meter.h"

struct LightingSettings;

// What one call of the post chain takes from the renderer.
struct PostChainHost {
  ID3D12Device* device = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;
  std::uint32_t width = 0, height = 0;  // the output size
  bool still = false;                   // a still image or a still sequence is being produced
  bool fftHighResolution = false;       // the FFT glare runs at high resolution
  // A committed buffer, tagged for VRAM accounting and named as the renderer's own.
  std::function<void(ComPtr<ID3D12Resource>&, std::uint64_t, D3D12_HEAP_TYPE, D3D12_RESOURCE_STATES, bool,
                     const char*)>
      createBuffer;
  // The CPU handle of a slot of the shader-visible heap (no base added); empty without a heap.
  std::function<D3D12_CPU_DESCRIPTOR_HANDLE(std::uint32_t)> viewSlot;
  // A compute pipeline from a kernel file of the kernel folder (see Renderer::loadComputePipeline).
  std::function<ComPtr<ID3D12PipelineState>(const std::string&)> loadPipeline;
  std::vector<ComPtr<IUnknown>>* releases = nullptr;        // freed once the frame's GPU work is done
  std::vector<ComPtr<ID3D12Resource>>* staging = nullptr;   // upload buffers kept until the submit
  std::uintptr_t vramOwner = 0;                             // the VRAM accounting tag of new textures
};

// The post kernels, by what they do.
enum class PostKernel {
  bloomDown,
  bloomUp,
  glare,
  composite,
  exposureMeter,
  glareGather,  // the FFT glare kernels, loaded on first need
  glareFft,
  glareMultiply,
  glareKernel,
  glareCoverage,
  count
};

class PostChain {
 public:
  struct PlateCacheEntry {
    float id = 0.0f;
    ComPtr<ID3D12Resource> texture;
    std::uint32_t mipCount = 0;
  };

  // --- Kernels and descriptors ---
  // Loads the four post kernels and the exposure meter; the post descriptors start at descriptorBase.
  void loadPipelines(const PostChainHost& host, std::uint32_t descriptorBase);
  // The post descriptors start at base (as loading the pipelines sets it).
  void placeDescriptors(std::uint32_t base) { descriptorBase_ = base; }
  std::uint32_t descriptorBase() const { return descriptorBase_; }
  ID3D12PipelineState* pipeline(PostKernel kernel) const { return pipelines_[static_cast<std::size_t>(kernel)].Get(); }
  // -1 automatic, 1 high, else normal; nothing in the program changes it.
  std::int32_t fftResolutionMode() const { return fftResolutionMode_; }

  // --- Resources and post data ---
  // Keeps the post data current for the frame's settings (see Renderer::ensurePostLut).
  void ensureData(const PostChainHost& host, const LightingSettings& settings);
  // Creates or grows what the frame's effects need; the post data must be current.
  void ensureResources(const PostChainHost& host, const LightingSettings& settings);
  // The composite's flags of the parameter block written: whether it has grading, LUT, gamma, curve or
  // watermark work, and whether the watermark preview is drawn by it.
  void takeParameterFlags(std::uint32_t flags);
  bool active() const { return active_; }
  bool watermarkInData() const { return watermarkInData_; }
  ID3D12Resource* hdrInput() const { return hdrInput_.Get(); }
  ID3D12Resource* bloomBuffer() const { return bloomBuffer_.Get(); }
  ID3D12Resource* glareBuffer() const { return glareBuffer_.Get(); }
  std::uint64_t glareCapacity() const { return glareCapacity_; }  // 16-byte elements
  ID3D12Resource* dataBuffer() const { return dataBuffer_.Get(); }
  const void* mappedData() const { return dataMapped_; }
  // LUT, lens dirt, watermark preview, glare point-spread function; 0: not in the post data.
  const std::array<std::uint32_t, 4>& blockOffsets() const { return blockOffsets_; }
  std::size_t lutCacheSize() const { return lutCache_.size(); }

  // --- Recording ---
  // Bloom, glare and the composite of the frame into the host's open command list.
  void recordBloomAndGlare(const PostChainHost& host, const LightingSettings& settings);
  void recordFftGlare(const PostChainHost& host, const LightingSettings& settings);
  // The FFT glare's kernel spectrum is in the glare buffer for its current key.
  bool glareKernelValid() const { return glareKernelValid_; }
  // The next FFT glare frame makes the kernel spectrum again.
  void forgetGlareKernel() { glareKernelValid_ = false; }

  // --- Exposure meter ---
  // On: creates the meter's buffers when missing and, when it was off, forgets the last reading.
  void setMeterEnabled(const PostChainHost& host, bool on);
  bool meterEnabled() const { return meterEnabled_; }
  // The histogram (post descriptor 5) and its readback, made once when there is a device.
  void ensureMeter(const PostChainHost& host);
  ID3D12Resource* histogram() const { return histogram_.Get(); }
  // The meter over width x height pixels into the open command list.
  void recordMeter(ID3D12GraphicsCommandList* list, std::uint32_t width, std::uint32_t height);
  // The meter's own frame constants while the frame traces in bands, made on first use.
  ID3D12Resource* meterConstants(const PostChainHost& host);
  // The correction of the histogram read back; NaN without a readback.
  float readHistogram();
  // The time step of a metered frame's reading: the frame's, or while it traces in bands the time
  // since the last banded reading (see meterBandTimeStep).
  double readingTimeStep(bool banded, double frameStepMs);
  void applyReading(float reading, double dtMs, bool resting) { smoothExposure(exposure_, reading, dtMs, resting); }
  const ExposureSmoothing& exposure() const { return exposure_; }
  // The offset applies: the meter is on and has a reading.
  bool exposureApplies() const { return meterEnabled_ && exposure_.hasReading; }

  // --- Background plate ---
  // Keeps the plate texture and its view (post descriptor 12) in step with the frame's plate id.
  void ensurePlate(const PostChainHost& host, const LightingSettings& settings);
  float plateId() const { return plateId_; }
  ID3D12Resource* plateTexture() const { return plateTexture_.Get(); }
  const std::vector<PlateCacheEntry>& plateCache() const { return plateCache_; }  // most recent first

 private:
  std::array<ComPtr<ID3D12PipelineState>, static_cast<std::size_t>(PostKernel::count)> pipelines_;
  std::uint32_t descriptorBase_ = 0;  // first post descriptor in the shader-visible heap
  std::int32_t fftResolutionMode_ = -1;

  ComPtr<ID3D12Resource> hdrInput_;     // output size, RGBA16F, post descriptor 0
  ComPtr<ID3D12Resource> bloomBuffer_;  // post descriptor 1
  ComPtr<ID3D12Resource> glareBuffer_;  // post descriptor 2
  std::uint64_t glareCapacity_ = 0;
  bool glareKernelValid_ = false;
  std::array<float, 17> glareKernelKey_{};

  bool active_ = false;
  bool watermarkInData_ = false;
  ComPtr<ID3D12Resource> dataBuffer_;  // upload heap, kept mapped, post descriptor 11
  void* dataMapped_ = nullptr;
  // LUT id, lens dirt id, watermark preview id, output width and height the post data was built for.
  std::array<float, 5> cachedIds_{-1.0f, -1.0f, -1.0f, -1.0f, -1.0f};
  std::array<std::uint32_t, 4> blockOffsets_{};
  std::uint32_t watermarkPreviewWidth_ = 0;
  std::uint32_t watermarkPreviewHeight_ = 0;
  std::vector<float> cachedParameters_;  // the last parameter block written (empty: none)
  std::map<float, std::vector<float>> lutCache_;  // LUT id to its packed block, at most 8
  std::array<float, 4> glareKey_{-1.0f, -1.0f, -1.0f, -1.0f};
  std::array<float, 4> glarePsfKey_{-1.0f, -1.0f, -1.0f, -1.0f};
  std::vector<float> glarePsfRecord_;

  bool meterEnabled_ = false;
  ExposureSmoothing exposure_;
  ComPtr<ID3D12Resource> histogram_;          // 520 bytes, default heap, unordered access
  ComPtr<ID3D12Resource> histogramReadback_;  // 520 bytes, readback heap
  ComPtr<ID3D12Resource> meterConstants_;     // 768 bytes, upload heap
  std::chrono::steady_clock::time_point lastMeterTime_{};  // the epoch: none

  float plateId_ = 0.0f;
  ComPtr<ID3D12Resource> plateTexture_;
  std::vector<PlateCacheEntry> plateCache_;  // most recently loaded first, at most 3
};

// The post chain's kernels, resources and recording: the HDR input, bloom and glare buffers with their
// views, bloom, the streak and FFT glare and the composite, and the exposure meter.

#include "renderer/post_chain.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "documents/lighting_settings.h"
#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "kernels/glare_fft_layout.h"
#include "platform/clock.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "renderer/post_resources.h"

namespace post_chain {

// Post descriptors, counted from the post descriptor base.
constexpr std::uint32_t kHdrInputSlot = 0;
constexpr std::uint32_t kBloomSlot = 1;
constexpr std::uint32_t kGlareSlot = 2;
constexpr std::uint32_t kHistogramSlot = 5;
constexpr UINT kPassConstantParameter = 23;

// Rounds up so that a partial group still covers the last pixels: 1080 gives 135 groups and 1081
// gives 136.
std::uint32_t groupsOf8(std::uint32_t n) { return (n + 7) / 8; }

// x halved `times` times, never below 1.
std::uint32_t halved(std::uint32_t x, std::uint32_t times) {
  // Each halving rounds up, so an odd size keeps its last pixel: 135 becomes 68, then 34. The max
  // matters for an input of 0, which would otherwise stay 0.
  for (std::uint32_t i = 0; i < times; ++i) x = std::max(1u, (x + 1) / 2);
  return x;
}

using d3d12::transition;
using d3d12::uavBarrier;

// One post pass: a UAV barrier on all resources, the kernel, its pass constant and the dispatch.
struct PassRecorder {
  ID3D12GraphicsCommandList* list;
  void operator()(ID3D12PipelineState* pipeline, std::uint32_t constant, std::uint32_t x, std::uint32_t y) const {
    // A null resource makes the barrier cover all unordered accesses, so this pass sees what the
    // one before it wrote, whichever buffer that went to.
    uavBarrier(list, nullptr);
    list->SetPipelineState(pipeline);
    list->SetComputeRoot32BitConstant(kPassConstantParameter, constant, 0);
    list->Dispatch(x, y, 1);
  }
};

}  // namespace post_chain

// Loads the kernels that need no FFT; ensureResources fetches the FFT ones when a frame first asks
// for them. The base has to be set before ensureResources or ensureMeter creates a view, because
// both count their slots from it.
void PostChain::loadPipelines(const PostChainHost& host, std::uint32_t descriptorBase) {
  descriptorBase_ = descriptorBase;
  auto load = [&](PostKernel kernel, const char* file) {
    pipelines_[static_cast<std::size_t>(kernel)] = host.loadPipeline(file);
  };
  load(PostKernel::bloomDown, "post-bloom-down.dxil");
  load(PostKernel::bloomUp, "post-bloom-up.dxil");
  load(PostKernel::glare, "post-glare.dxil");
  load(PostKernel::composite, "post-composite.dxil");
  load(PostKernel::exposureMeter, "exposure-meter.dxil");
}

void PostChain::ensureResources(const PostChainHost& host, const LightingSettings& settings) {
  using namespace post_chain;
  const std::uint32_t width = host.width, height = host.height;
  // blockOffsets_[3] is nonzero only when ensureData has put a glare point-spread function in the
  // post data. With stale offsets the needs would be worked out for the wrong kind of glare.
  const PostResourceNeeds needs =
      postResourceNeeds(settings, width, height, blockOffsets_[3] != 0, host.fftHighResolution);
  if (!needs.hdrInput) return;

  if (!hdrInput_) {
    const D3D12_RESOURCE_DESC desc = d3d12::texture2DDesc(DXGI_FORMAT_R16G16B16A16_FLOAT, width, height, 1, 1,
                                                          D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
    throwIfFailed(host.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                                       D3D12_RESOURCE_STATE_UNORDERED_ACCESS, nullptr,
                                                       IID_PPV_ARGS(hdrInput_.ReleaseAndGetAddressOf())),
                  "Post-effect HDR input");
    gpu::setObjectName(hdrInput_.Get(), "post-effect HDR input");
    D3D12_UNORDERED_ACCESS_VIEW_DESC view{};
    view.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
    view.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
    view.Texture2D = {0, 0};
    host.device->CreateUnorderedAccessView(hdrInput_.Get(), nullptr, &view,
                                           host.viewSlot(descriptorBase_ + kHdrInputSlot));
  }

  // A structured view needs an unknown format and a stride, here 16 bytes. Its size counts
  // elements, not bytes.
  auto writeStructuredView = [&](ID3D12Resource* buffer, std::uint64_t elements, std::uint32_t slot) {
    D3D12_UNORDERED_ACCESS_VIEW_DESC view{};
    view.Format = DXGI_FORMAT_UNKNOWN;
    view.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
    view.Buffer = {0, static_cast<UINT>(elements), 16, 0, D3D12_BUFFER_UAV_FLAG_NONE};
    host.device->CreateUnorderedAccessView(buffer, nullptr, &view, host.viewSlot(descriptorBase_ + slot));
  };

  if (needs.bloomBuffer && !bloomBuffer_) {
    const std::uint64_t elements = bloomBufferElements(width, height);
    host.createBuffer(bloomBuffer_, elements * 16, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                      true, nullptr);
    writeStructuredView(bloomBuffer_.Get(), elements, kBloomSlot);
  }
  if (!needs.glareBuffer) return;

  if (needs.fftGlare && !pipeline(PostKernel::glareFft)) {
    pipelines_[static_cast<std::size_t>(PostKernel::glareGather)] = host.loadPipeline("post-glare-gather.dxil");
    pipelines_[static_cast<std::size_t>(PostKernel::glareFft)] = host.loadPipeline("post-glare-fft.dxil");
    pipelines_[static_cast<std::size_t>(PostKernel::glareMultiply)] = host.loadPipeline("post-glare-multiply.dxil");
    pipelines_[static_cast<std::size_t>(PostKernel::glareKernel)] = host.loadPipeline("post-glare-kernel.dxil");
    pipelines_[static_cast<std::size_t>(PostKernel::glareCoverage)] = host.loadPipeline("post-glare-coverage.dxil");
  }
  const std::uint64_t capacity = grownGlareCapacity(glareBuffer_ ? glareCapacity_ : 0, needs.glareElements);
  if (glareBuffer_ && capacity == glareCapacity_) return;
  // The host's list takes its reference before Reset drops this one; in the other order the buffer
  // could be freed while the GPU still reads it.
  if (glareBuffer_) host.releases->emplace_back(glareBuffer_.Get());
  glareBuffer_.Reset();
  host.createBuffer(glareBuffer_, capacity * 16, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true,
                    nullptr);
  writeStructuredView(glareBuffer_.Get(), capacity, kGlareSlot);
  glareCapacity_ = capacity;
  glareKernelValid_ = false;
}

void PostChain::recordBloomAndGlare(const PostChainHost& host, const LightingSettings& s) {
  using namespace post_chain;
  const bool bloom = s.bloomEnabled >= 0.5f;
  const bool glare = s.glareEnabled >= 0.5f;
  // Chromatic aberration or sharpening alone goes straight to the composite pass. The negated
  // comparisons count a NaN amount as off.
  if (!bloom && !glare && !(s.chromaticAberration > 0.0f) && !(s.sharpenAmount > 0.0f)) return;
  const PassRecorder pass{host.list};
  const std::uint32_t w = host.width, h = host.height;

  std::uint32_t levels = 1;
  if (bloom) {
    // Outputs wider than 1920 add one level per doubling of width, so the bloom's reach follows
    // the picture: at 3840 a bloomSize of 5 gives 6 levels.
    const double shift = w > 1920 ? std::log2(static_cast<double>(w) / 1920.0) : 0.0;
    levels = static_cast<std::uint32_t>(std::clamp<long>(std::lround(shift + s.bloomSize), 1, 8));
  }
  // Without a point-spread function in the post data, a glareMode of 1.5 or more falls back to
  // streaks, counted by glareStreaks.
  const bool fft = glare && s.glareMode >= 1.5f && blockOffsets_[3] != 0;
  if (bloom || (glare && !fft)) {
    for (std::uint32_t i = 1; i <= levels; ++i) {
      pass(pipeline(PostKernel::bloomDown), i, groupsOf8(halved(w, i)), groupsOf8(halved(h, i)));
    }
    if (bloom) {
      // Walks back up to level 1: 4 levels give up passes 3, 2 and 1, and a single level gives
      // none. Stopping at 1 keeps the unsigned counter from wrapping.
      for (std::uint32_t i = levels - 1; i >= 1; --i) {
        pass(pipeline(PostKernel::bloomUp), i, groupsOf8(halved(w, i)), groupsOf8(halved(h, i)));
      }
    }
  }

  if (glare) {
    if (fft) {
      recordFftGlare(host, s);
    } else {
      // Makes the first FFT frame after a streak frame build the kernel spectrum again rather than
      // rely on what the glare buffer holds by then.
      glareKernelValid_ = false;
      long streaks = 0;
      if (s.glareMode >= 0.5f && s.glareMode < 1.5f) {
        streaks = std::clamp<long>(std::lround(s.glareBlades), 3, 16);
        // An aperture with an odd number of blades shows twice as many spikes: 5 blades give 10
        // streaks, 6 stay 6, and 9 would give 18 but stop at 16.
        if (streaks % 2 == 1) streaks = std::min<long>(streaks * 2, 16);
      } else {
        streaks = std::clamp<long>(std::lround(s.glareStreaks), 1, 16);
      }
      const auto steps = static_cast<std::uint32_t>(std::clamp<long>(std::lround(s.glareLength), 1, 5));
      const std::uint32_t gx = groupsOf8(halved(w, 1)), gy = groupsOf8(halved(h, 1));
      for (std::uint32_t k = 0; k < static_cast<std::uint32_t>(streaks); ++k) {
        for (std::uint32_t j = 0; j < steps; ++j) {
          // The constant packs step count, step and streak into separate bytes; with at most 5
          // steps and 16 streaks none spills into the next. Streak 2 at step 1 of 3 is 0x30102.
          // Steps form the inner loop, so one streak's passes follow each other in order.
          pass(pipeline(PostKernel::glare), (steps << 16) | (j << 8) | k, gx, gy);
        }
      }
    }
  }

  pass(pipeline(PostKernel::composite), 0, groupsOf8(w), groupsOf8(h));
  uavBarrier(host.list, nullptr);
}

// Expects ensureData and ensureResources to have run for the same settings and size: the first
// supplies glareKey_ and the point-spread offset, the second the buffer and the FFT pipelines.
void PostChain::recordFftGlare(const PostChainHost& host, const LightingSettings& s) {
  using namespace post_chain;
  const PassRecorder pass{host.list};
  const GlareFftLayout layout = glareFftLayout(host.width, host.height, host.fftHighResolution);
  // With a longer grid side of 960, a glareSize of 1 gives 0.5 and a glareSize of 2 gives 0.25.
  // The clamp also keeps a glareSize of 0 out of the divisor.
  const float kernelScale = 480.0f / (static_cast<float>(std::max(layout.gridWidth, layout.gridHeight)) *
                                      std::clamp(s.glareSize, 0.25f, 4.0f));
  // A value that changes the kernel passes belongs in this key, or the old spectrum stays in use
  // after it changes. The length has to match glareKernelKey_ in the header.
  const std::array<float, 17> key{static_cast<float>(blockOffsets_[3]),
                                  kernelScale,
                                  s.glareAngle,
                                  std::clamp(s.glareDispersion, 0.0f, 1.0f),
                                  layout.radius,
                                  static_cast<float>(layout.log2FftWidth),
                                  static_cast<float>(layout.log2FftHeight),
                                  glareKey_[0],
                                  glareKey_[1],
                                  glareKey_[2],
                                  glareKey_[3],
                                  static_cast<float>(layout.downsample),
                                  s.glareRayWidth,
                                  s.glareHalo,
                                  s.glareSourceGlow,
                                  s.glareSourceRadius,
                                  s.glareRayLength};
  const std::uint32_t gx = groupsOf8(layout.fftWidth), gy = groupsOf8(layout.fftHeight);
  ID3D12PipelineState* fftPipeline = pipeline(PostKernel::glareFft);

  // One two-dimensional transform: a group per row, then, with bit 0 set, a group per column. Bit
  // 2 marks the kernel's own transform.
  const auto transformPair = [&](std::uint32_t constant, std::uint32_t rows) {
    pass(fftPipeline, constant, rows, 1);
    pass(fftPipeline, constant | 1, layout.fftWidth, 1);
  };
  // Convolution in the frequency domain: gather the input, transform it, multiply it by the kernel
  // spectrum and transform back. The way back has bit 1 set and takes columns before rows. Row
  // passes stop at gridHeight, the rows the image covers, while columns need the full FFT width.
  const auto convolution = [&](std::uint32_t gather) {
    pass(pipeline(PostKernel::glareGather), gather, gx, gy);
    transformPair(0, layout.gridHeight);
    pass(pipeline(PostKernel::glareMultiply), 0, gx, gy);
    pass(fftPipeline, 3, layout.fftWidth, 1);
    pass(fftPipeline, 2, layout.gridHeight, 1);
  };

  // Compared as bytes, so a NaN setting equals itself and doesn't force a rebuild every frame. The
  // kernel's transform has to precede convolution(1), which multiplies by it, and the coverage
  // pass has to come before convolution(0) runs through the same passes.
  if (!glareKernelValid_ || std::memcmp(key.data(), glareKernelKey_.data(), sizeof(key)) != 0) {
    pass(pipeline(PostKernel::glareKernel), 0, gx, gy);
    transformPair(4, layout.fftHeight);
    convolution(1);
    pass(pipeline(PostKernel::glareCoverage), 0, groupsOf8(layout.gridWidth), groupsOf8(layout.gridHeight));
    glareKernelKey_ = key;
    // Set while recording, not when the GPU finishes, so the list has to be executed. A caller
    // that drops it needs forgetGlareKernel.
    glareKernelValid_ = true;
  }
  convolution(0);
}

void PostChain::setMeterEnabled(const PostChainHost& host, bool on) {
  if (!on) {
    meterEnabled_ = false;
    return;
  }
  ensureMeter(host);
  const bool wasOn = meterEnabled_;
  meterEnabled_ = true;
  if (!wasOn) exposure_.hasReading = false;
}

void PostChain::ensureMeter(const PostChainHost& host) {
  // A renderer without a device (no GPU object yet) has nothing to meter with.
  if (histogram_ || !host.device) return;
  host.createBuffer(histogram_, kExposureHistogramBytes, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                    true, nullptr);
  host.createBuffer(histogramReadback_, kExposureHistogramBytes, D3D12_HEAP_TYPE_READBACK,
                    D3D12_RESOURCE_STATE_COPY_DEST, false, nullptr);
  if (!host.viewSlot) return;
  D3D12_UNORDERED_ACCESS_VIEW_DESC view{};
  view.Format = DXGI_FORMAT_UNKNOWN;
  view.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
  view.Buffer = {0, static_cast<UINT>(kExposureHistogramEntries), 4, 0, D3D12_BUFFER_UAV_FLAG_NONE};
  host.device->CreateUnorderedAccessView(histogram_.Get(), nullptr, &view,
                                         host.viewSlot(descriptorBase_ + post_chain::kHistogramSlot));
}

// Needs ensureMeter and loadPipelines to have run. The kernel runs twice, told apart by its
// constant: a single group with 0, then one group per 16 by 16 pixels with 1, which is 120 by 68
// groups at 1920 by 1080.
void PostChain::recordMeter(ID3D12GraphicsCommandList* list, std::uint32_t width, std::uint32_t height) {
  using namespace post_chain;
  ID3D12Resource* histogram = histogram_.Get();
  uavBarrier(list, nullptr);
  list->SetPipelineState(pipeline(PostKernel::exposureMeter));
  list->SetComputeRoot32BitConstant(kPassConstantParameter, 0, 0);
  list->Dispatch(1, 1, 1);
  uavBarrier(list, histogram);
  list->SetComputeRoot32BitConstant(kPassConstantParameter, 1, 0);
  list->Dispatch((width + 15) / 16, (height + 15) / 16, 1);
  uavBarrier(list, histogram);
  transition(list, histogram, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
  list->CopyBufferRegion(histogramReadback_.Get(), 0, histogram, 0, kExposureHistogramBytes);
  // Returns the histogram to the state it was created in, which the next recording starts from.
  transition(list, histogram, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
}

ID3D12Resource* PostChain::meterConstants(const PostChainHost& host) {
  if (!meterConstants_) {
    host.createBuffer(meterConstants_, 768, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false,
                      "exposure meter constants");
  }
  return meterConstants_.Get();
}

// Doesn't wait for the GPU: the caller has to make sure that the list with recordMeter's copy has
// finished before the bytes are read.
float PostChain::readHistogram() {
  if (!histogramReadback_) return std::numeric_limits<float>::quiet_NaN();
  const D3D12_RANGE readRange{0, static_cast<SIZE_T>(kExposureHistogramBytes)};
  void* mapped = nullptr;
  throwIfFailed(histogramReadback_->Map(0, &readRange, &mapped), "Exposure histogram readback");
  ExposureHistogram histogram{};
  std::memcpy(histogram.data(), mapped, kExposureHistogramBytes);
  const D3D12_RANGE written{0, 0};
  histogramReadback_->Unmap(0, &written);
  return exposureFromHistogram(histogram);
}

double PostChain::readingTimeStep(bool banded, double frameStepMs) {
  if (!banded) {
    // Clears the clock, so that the next banded reading counts as a first one instead of spanning
    // the unbanded stretch.
    lastMeterTime_ = {};
    return frameStepMs;
  }
  const std::chrono::steady_clock::time_point now = platform::steadyNow();
  // A first banded reading has no predecessor and is treated as coming 1000 ms after one.
  const double dt = lastMeterTime_ == std::chrono::steady_clock::time_point{}
                        ? meterBandTimeStep(1000.0)
                        : meterBandTimeStep(std::chrono::duration<double, std::milli>(now - lastMeterTime_).count());
  lastMeterTime_ = now;
  return dt;
}

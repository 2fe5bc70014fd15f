// Bloom, glare and the composite of a frame: which post kernels run, in which order, with which pass
// constant (root parameter 23) and how many 8 x 8 groups.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "documents/lighting_settings.h"
#include "kernels/glare_fft_layout.h"
#include "renderer/renderer.h"

namespace {

// Records the compute passes that build bloom and glare and composite them into the frame.
// recordBloomAndGlare turns the settings into pass counts and runs the downsampling chain, the
// upsampling chain, one of two glare methods and the composite, in that order. The passes go
// through PassRecorder, whose barrier lets a pass read what the one before it wrote. The FFT glare
// keeps its prepared kernel between frames, guarded by glareKernelKey and glareKernelValid.
constexpr UINT kPassConstantParameter = 23;

// Rounds up so that a partly filled group at the edge is still dispatched: 1080 gives 135 groups,
// 1081 gives 136.
std::uint32_t groupsOf8(std::uint32_t n) { return (n + 7) / 8; }

// x halved `times` times, never below 1.
std::uint32_t halved(std::uint32_t x, std::uint32_t times) {
  // Odd sizes round up: 1080 goes to 540, 270, 135 and then 68.
  for (std::uint32_t i = 0; i < times; ++i) x = std::max(1u, (x + 1) / 2);
  return x;
}

// One post pass: a UAV barrier on all resources, the kernel, its pass constant and the dispatch.
struct PassRecorder {
  Renderer& r;
  void operator()(ID3D12PipelineState* pipeline, std::uint32_t constant, std::uint32_t x, std::uint32_t y) const {
    r.uavBarrier(nullptr);
    r.commandList->SetPipelineState(pipeline);
    r.commandList->SetComputeRoot32BitConstant(kPassConstantParameter, constant, 0);
    r.commandList->Dispatch(x, y, 1);
  }
};

}  // namespace

void Renderer::recordBloomAndGlare(const LightingSettings& s) {
  const bool bloom = s.bloomEnabled >= 0.5f;
  const bool glare = s.glareEnabled >= 0.5f;
  // Sharpening or chromatic aberration alone still needs the composite, so only a frame with none
  // of the four returns early.
  if (!bloom && !glare && !(s.chromaticAberration > 0.0f) && !(s.sharpenAmount > 0.0f)) return;
  const PassRecorder pass{*this};
  const std::uint32_t w = width(), h = height();

  std::uint32_t levels = 1;
  if (bloom) {
    // Widths above 1920 add their log2 ratio, so 3840 with a bloomSize of 5 gives 6 levels. The
    // count stays within 1 to 8.
    const double shift = w > 1920 ? std::log2(static_cast<double>(w) / 1920.0) : 0.0;
    levels = static_cast<std::uint32_t>(std::clamp<long>(std::lround(shift + s.bloomSize), 1, 8));
  }
  const bool fft = glare && s.glareMode >= 1.5f && postBlockOffsets[3] != 0;
  // Streak glare without bloom still needs the first downsampling; levels is then 1, the half size
  // the streak passes work at.
  if (bloom || (glare && !fft)) {
    for (std::uint32_t i = 1; i <= levels; ++i) {
      pass(bloomDownPipeline.Get(), i, groupsOf8(halved(w, i)), groupsOf8(halved(h, i)));
    }
    if (bloom) {
      // Starts one below the smallest level. With one level i starts at 0 and nothing runs, and
      // the test ends the loop before the unsigned counter can wrap.
      for (std::uint32_t i = levels - 1; i >= 1; --i) {
        pass(bloomUpPipeline.Get(), i, groupsOf8(halved(w, i)), groupsOf8(halved(h, i)));
      }
    }
  }

  if (glare) {
    if (fft) {
      recordFftGlare(s);
    } else {
      // Makes the next FFT glare frame rebuild its kernel.
      glareKernelValid = false;
      long streaks = 0;
      if (s.glareMode >= 0.5f && s.glareMode < 1.5f) {
        streaks = std::clamp<long>(std::lround(s.glareBlades), 3, 16);
        // An odd blade count gives twice as many streaks: 5 becomes 10, while 9 would be 18 and is
        // held at 16. An even count stays.
        if (streaks % 2 == 1) streaks = std::min<long>(streaks * 2, 16);
      } else {
        streaks = std::clamp<long>(std::lround(s.glareStreaks), 1, 16);
      }
      const auto steps = static_cast<std::uint32_t>(std::clamp<long>(std::lround(s.glareLength), 1, 5));
      const std::uint32_t gx = groupsOf8(halved(w, 1)), gy = groupsOf8(halved(h, 1));
      for (std::uint32_t k = 0; k < static_cast<std::uint32_t>(streaks); ++k) {
        // The constant packs step count, step and streak: 3 steps, step 1, streak 2 gives 196608 +
        // 256 + 2 = 196866.
        for (std::uint32_t j = 0; j < steps; ++j) pass(glarePipeline.Get(), (steps << 16) | (j << 8) | k, gx, gy);
      }
    }
  }

  pass(compositePipeline.Get(), 0, groupsOf8(w), groupsOf8(h));
  uavBarrier(nullptr);
}

void Renderer::recordFftGlare(const LightingSettings& s) {
  const PassRecorder pass{*this};
  const GlareFftLayout layout = glareFftLayout(width(), height(), fftGlareHighResolution());
  // A larger glareSize lowers the scale: a longer grid side of 1024 gives 0.46875 at size 1 and
  // half that at size 2.
  const float kernelScale = 480.0f / (static_cast<float>(std::max(layout.gridWidth, layout.gridHeight)) *
                                      std::clamp(s.glareSize, 0.25f, 4.0f));
  // Compared byte by byte with the key of the stored kernel. A new input that shapes the kernel
  // must be added here, or changing it would keep the old one in use.
  const std::array<float, 17> key{static_cast<float>(postBlockOffsets[3]),
                                  kernelScale,
                                  s.glareAngle,
                                  std::clamp(s.glareDispersion, 0.0f, 1.0f),
                                  layout.radius,
                                  static_cast<float>(layout.log2FftWidth),
                                  static_cast<float>(layout.log2FftHeight),
                                  postGlareKey[0],
                                  postGlareKey[1],
                                  postGlareKey[2],
                                  postGlareKey[3],
                                  static_cast<float>(layout.downsample),
                                  s.glareRayWidth,
                                  s.glareHalo,
                                  s.glareSourceGlow,
                                  s.glareSourceRadius,
                                  s.glareRayLength};
  const std::uint32_t gx = groupsOf8(layout.fftWidth), gy = groupsOf8(layout.fftHeight);

  const auto transformPair = [&](std::uint32_t constant, std::uint32_t rows) {
    pass(glareFftPipeline.Get(), constant, rows, 1);
    pass(glareFftPipeline.Get(), constant | 1, layout.fftWidth, 1);
  };
  // Transforms rows, then columns, multiplies by the kernel, and goes back in reverse order,
  // columns (3) before rows (2).
  const auto convolution = [&](std::uint32_t gather) {
    pass(glareGatherPipeline.Get(), gather, gx, gy);
    transformPair(0, layout.gridHeight);
    pass(glareMultiplyPipeline.Get(), 0, gx, gy);
    pass(glareFftPipeline.Get(), 3, layout.fftWidth, 1);
    pass(glareFftPipeline.Get(), 2, layout.gridHeight, 1);
  };

  // The rebuild transforms all fftHeight rows of the kernel, then runs one convolution in gather
  // mode 1 for the coverage pass. The frame's own convolution follows in either case.
  if (!glareKernelValid || std::memcmp(key.data(), glareKernelKey.data(), sizeof(key)) != 0) {
    pass(glareKernelPipeline.Get(), 0, gx, gy);
    transformPair(4, layout.fftHeight);
    convolution(1);
    pass(glareCoveragePipeline.Get(), 0, groupsOf8(layout.gridWidth), groupsOf8(layout.gridHeight));
    glareKernelKey = key;
    glareKernelValid = true;
  }
  convolution(0);
}

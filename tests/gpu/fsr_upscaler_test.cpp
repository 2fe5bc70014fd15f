// FsrUpscaler on the CPU device: sizes, the texts of every refusal, what a dispatch hands the upscaler
// library, and the release of a context whose creation failed part way.

#include <gtest/gtest.h>

#include <cfloat>
#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "denoise/fsr_upscaler.h"
#include "gpu_test_support.h"
#include "platform/log_line.h"
#include "platform/vendor/fsr3/fsr3.h"

namespace fsr_upscaler_test {

namespace {

namespace cpu = platform::cpu_device;

using gpu_test::LogCapture;

// Compares whole lines, so a line that only contains the text does not count.
bool logged(LogCapture& log, const std::string& line) {
  const std::vector<std::string> lines = log.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// An empty return means that nothing was thrown, so a test that expects a text also fails when the
// call goes through. Only exceptions derived from std::exception are caught; another type would
// escape to the test framework.
std::string failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

constexpr std::uint32_t kDisplayW = 64, kDisplayH = 36;

FsrUpscalerDesc frameDesc() { return fsrOutputDesc(kDisplayW, kDisplayH); }

// Deriving from Gpu matters: the base is constructed first, so the device exists when this
// constructor makes its textures. The inputs have the largest render size and the output has the
// display size, so a dispatch with params() sits exactly at the context's limits.
struct Textures : gpu_test::Gpu {
  ComPtr<ID3D12Resource> color, depth, motion, reactive, output;
  Textures() {
    const auto make = [&](DXGI_FORMAT f, std::uint32_t w, std::uint32_t h) {
      return resource(d3d12::texture2DDesc(f, w, h, 1, 1, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS), D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    };
    const std::uint32_t rw = fsrMaxRenderDimension(kDisplayW), rh = fsrMaxRenderDimension(kDisplayH);
    color = make(DXGI_FORMAT_R16G16B16A16_FLOAT, rw, rh);
    depth = make(DXGI_FORMAT_R32_FLOAT, rw, rh);
    motion = make(DXGI_FORMAT_R16G16_FLOAT, rw, rh);
    reactive = make(DXGI_FORMAT_R8_UNORM, rw, rh);
    output = make(DXGI_FORMAT_R16G16B16A16_FLOAT, kDisplayW, kDisplayH);
  }
  // The pointers are borrowed, so the Textures object has to outlive the dispatch and the GPU work
  // recorded by it. Tests change single fields of the returned copy to provoke one refusal at a
  // time.
  FsrUpscaleParams params() const {
    FsrUpscaleParams p;
    p.color = color.Get(), p.depth = depth.Get(), p.motionVectors = motion.Get(), p.reactiveMask = reactive.Get(), p.output = output.Get();
    p.renderWidth = fsrMaxRenderDimension(kDisplayW);
    p.renderHeight = fsrMaxRenderDimension(kDisplayH);
    // A scale equal to the render size turns motion given as a fraction of the image into pixels.
    p.motionVectorScaleX = static_cast<float>(p.renderWidth);
    p.motionVectorScaleY = static_cast<float>(p.renderHeight);
    p.cameraNear = 0.1f;
    // Stands for an infinitely distant far plane; the dispatch test expects it to reach the
    // library as FLT_MAX, not as this number.
    p.cameraFar = 1.0e30f;
    return p;
  }
};

TEST(FsrUpscaler, MaximumRenderSizeIsAboutSevenTenthsRoundedToEight) {
  struct Case {
    std::uint32_t output, render;
  };
  // The factor lies a little above 0.7: seven tenths of 1280 is 896, already a multiple of eight,
  // yet 912 is expected. An output of 1 gives 0, so the function itself enforces no minimum size.
  for (const Case& c : {Case{1920, 1360}, Case{1080, 768}, Case{1280, 912}, Case{720, 512}, Case{64, 48}, Case{1, 0}}) {
    EXPECT_EQ(fsrMaxRenderDimension(c.output), c.render) << c.output;
  }
  EXPECT_EQ(fsrJitterPhaseCount(1360, 1920), 16);
}

TEST(FsrUpscaler, CreationRefusesWithItsTexts) {
  Textures gpu;
  FsrUpscaler up;
  EXPECT_EQ(failureOf([&] { up.create(nullptr, frameDesc()); }), "FSR: null device");
  FsrUpscalerDesc d = frameDesc();
  // One pixel too small is the tightest failing case: the display may not be smaller than the
  // largest render size.
  d.displayWidth = d.maxRenderWidth - 1;
  EXPECT_EQ(failureOf([&] { up.create(gpu.device.Get(), d); }), "FSR: invalid render/display size");
  // Starting again from a valid description leaves the zero height as the only reason for the
  // refusal.
  d = frameDesc();
  d.maxRenderHeight = 0;
  EXPECT_EQ(failureOf([&] { up.create(gpu.device.Get(), d); }), "FSR: invalid render/display size");
  // The refused calls must leave the object as it was before: not created, holding no memory and
  // refusing to dispatch.
  EXPECT_FALSE(up.isCreated());
  EXPECT_EQ(up.memoryBytes(), 0u);
  EXPECT_EQ(failureOf([&] { up.dispatch(gpu.list.Get(), gpu.params()); }), "FSR: dispatch before create");
  EXPECT_EQ(failureOf([] {
              float x = 0, y = 0;
              // Static, so it needs no context. With both the index and the phase count at zero
              // the library refuses, and its code appears in hexadecimal in the text.
              FsrUpscaler::jitterOffset(0, 0, x, y);
            }),
            "ffxFsr3UpscalerGetJitterOffset failed (FfxErrorCode 0x8000000a)");

  gpu_test::Gpu lost;
  cpu::removeDevice(lost.device.Get(), DXGI_ERROR_DEVICE_REMOVED);
  EXPECT_EQ(failureOf([&] { up.create(lost.device.Get(), frameDesc()); }), "FSR: GPU device removed");
}

TEST(FsrUpscaler, DispatchHandsTheLibraryInvertedInfiniteDepthAndAPreExposureOfOne) {
  Textures gpu;
  FsrUpscaler up;
  up.create(gpu.device.Get(), frameDesc());
  ASSERT_TRUE(up.isCreated());
  EXPECT_GT(up.memoryBytes(), 0u);
  FsrUpscaleParams p = gpu.params();
  // Zero is replaced by 1 on the way to the library, as the expectation below shows.
  p.preExposure = 0.0f;
  // Both jitter values are exact in binary, so they can be compared without a tolerance.
  p.jitterX = 0.25f;
  p.jitterY = -0.125f;
  p.reset = true;
  up.dispatch(gpu.list.Get(), p);
  const FfxFsr3UpscalerDispatchDescription d = ffxFsr3UpscalerLastDispatchForTesting();
  // Near and far arrive swapped because depth is inverted: the far plane of 1.0e30 becomes FLT_MAX
  // in cameraNear, and the near plane of 0.1 lands in cameraFar.
  EXPECT_EQ(d.cameraNear, FLT_MAX);
  EXPECT_FLOAT_EQ(d.cameraFar, 0.1f);
  EXPECT_EQ(d.preExposure, 1.0f);
  EXPECT_EQ(d.upscaleSize.width, kDisplayW);
  EXPECT_EQ(d.renderSize.width, fsrMaxRenderDimension(kDisplayW));
  EXPECT_EQ(d.jitterOffset.x, 0.25f);
  EXPECT_TRUE(d.reset);
  EXPECT_EQ(d.flags, 0u);
  EXPECT_EQ(std::wstring(d.color.name), L"FSR_Color");
  EXPECT_EQ(std::wstring(d.reconstructedPrevNearestDepth.name), L"FSR_ReconstructedPrevNearestDepth");
  EXPECT_EQ(d.reconstructedPrevNearestDepth.state, FFX_RESOURCE_STATE_UNORDERED_ACCESS);
  EXPECT_EQ(d.exposure.resource, nullptr);
  // Waits for the recorded upscale to finish, so that the context can later be destroyed without
  // the GPU still using it.
  gpu.submitAndWait();

  p.renderWidth += 1;  // one pixel beyond the maximum
  EXPECT_EQ(failureOf([&] { up.dispatch(gpu.list.Get(), p); }), "FSR: render size outside the context's maximum");
  // Fresh parameters undo the oversized width, which leaves the missing output as the only fault.
  p = gpu.params();
  p.output = nullptr;
  EXPECT_EQ(failureOf([&] { up.dispatch(gpu.list.Get(), p); }), "FSR: missing color/depth/motion/output");

  up.destroy();
  EXPECT_FALSE(up.isCreated());
  EXPECT_EQ(up.memoryBytes(), 0u);
}

TEST(FsrUpscaler, DebugCheckingSendsTheLibraryMessagesToTheErrorStream) {
  Textures gpu;
  LogCapture log;
  FsrUpscalerDesc d = frameDesc();
  d.debugChecking = true;
  FsrUpscaler up;
  up.create(gpu.device.Get(), d);
  FsrUpscaleParams p = gpu.params();
  p.output = gpu.color.Get();  // smaller than the display
  // The output is not null, so the upscaler's own check for missing textures passes and the
  // refusal comes from the library, with its error code.
  EXPECT_EQ(failureOf([&] { up.dispatch(gpu.list.Get(), p); }), "ffxFsr3UpscalerContextDispatch failed (FfxErrorCode 0x80000002)");
  EXPECT_TRUE(logged(log, "[FSR error] a resource is smaller than the sizes of the dispatch"));
}

TEST(FsrUpscaler, CreationFailuresReleaseWhatWasMade) {
  struct Case {
    const char* faults;
    std::string failure;
    bool partial;
  };
  // The two faults stop creation at different places: inside the library's context creation, which
  // leaves a partial context to release, and in the allocation of the shared resources, where
  // neither log line is expected.
  for (const Case& c : {Case{"oom=0", "ffxFsr3UpscalerContextCreate failed (FfxErrorCode 0x8000000d)", true},
                        Case{"oom=4", "FSR: shared resource allocation failed", false}}) {
    Textures gpu;
    LogCapture log;
    // Set only after Textures has made its own resources, so the fault hits the upscaler's
    // allocations and not the test's.
    cpu::setFaults(cpu::parseFaults(c.faults));
    // Declared after gpu and therefore destroyed before it, while the device is still alive.
    FsrUpscalerPtr up(new FsrUpscaler, &deleteFsrUpscaler);
    EXPECT_EQ(failureOf([&] { up->create(gpu.device.Get(), frameDesc()); }), c.failure) << c.faults;
    // Faults are global to the device layer; left set, they could also break the second creation
    // below.
    cpu::setFaults({});
    EXPECT_EQ(logged(log, "FSR create failed (FfxErrorCode 0x8000000d, device ok)"), c.partial) << c.faults;
    EXPECT_EQ(logged(log, "FSR partial context released=1"), c.partial) << c.faults;
    up->destroy();
    EXPECT_FALSE(up->isCreated());
    // A new creation in the same upscaler works.
    up->create(gpu.device.Get(), frameDesc());
    EXPECT_TRUE(up->isCreated()) << c.faults;
  }
}

}  // namespace

}  // namespace fsr_upscaler_test

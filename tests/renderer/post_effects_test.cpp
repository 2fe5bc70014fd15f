// The post effects of the Renderer on the CPU device: the pipeline loader, the resources an effect
// creates, the post data and its parameter block, and the passes a frame records.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "documents/lighting_settings.h"
#include "documents/post_path_lists.h"
#include "gpu/compute_pipeline.h"
#include "gpu/gpu_test_support.h"
#include "platform/d3d12/cpu_device_test.h"
#include "platform/d3d12/descriptor_probe.h"
#include "platform/files.h"
#include "renderer/post_data.h"
#include "renderer/renderer.h"
#include "support/cpu_renderer.h"

namespace post_effects_test {

namespace {

namespace fs = std::filesystem;
using platform::cpu_device::RecordedDispatch;

// A renderer of the given output size with the built kernel files and the shared root signature.
std::unique_ptr<Renderer> postRenderer(std::uint32_t width, std::uint32_t height) {
  // The kernel folder and the root signature are set before loadPostPipelines, which builds the
  // pipelines from both.
  auto r = test_support::makeCpuRenderer(width, height);
  r->kernelSets().setSource(fs::path(HALVANE_BINARY_DIR) / "bin", false, false);
  r->kernelSets().setRootSignature(gpu::sharedRootSignature(r->device.Get(), r->uavHeapBase));
  r->loadPostPipelines();
  return r;
}

// Turns a failed load into its message. A load that succeeds returns "loaded", so a test that
// expects an error fails with a readable difference.
std::string loadError(Renderer& r, const std::string& name) {
  try {
    r.loadComputePipeline(name);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "loaded";
}

TEST(PostPipelines, LoaderReadsTheKernelFolderAndNamesEachFailure) {
  auto r = postRenderer(16, 16);
  EXPECT_EQ(r->postChain.descriptorBase(), 16u);
  for (const PostKernel k : {PostKernel::bloomDown, PostKernel::bloomUp, PostKernel::glare, PostKernel::composite,
                             PostKernel::exposureMeter}) {
    EXPECT_NE(r->postChain.pipeline(k), nullptr);
  }
  // The built pipelines are loaded by now, so pointing the source at this folder affects only the
  // three loads below.
  const fs::path folder = fs::temp_directory_path() / "post-kernels";
  fs::create_directories(folder);
  platform::writeFileAtomically(folder / "empty.dxil", "");
  platform::writeFileAtomically(folder / "bad.dxil", "not a kernel");
  r->kernelSets().setSource(folder, false, false);
  EXPECT_EQ(loadError(*r, "post-missing.dxil"), "Cannot open post-effect shader post-missing.dxil");
  EXPECT_EQ(loadError(*r, "empty.dxil"), "Post-effect shader is empty");
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(loadError(*r, "bad.dxil").rfind("Post-effect pipeline", 0), 0u);
}

// The passes recorded into the open command list.
class RecordedPasses {
 public:
  // The list has to be open before the observer is attached. The observer keeps a pointer to this
  // object, so the object must stay where it is until its destructor runs. Two of them must not
  // overlap on one renderer, as both would reset the same command list.
  explicit RecordedPasses(Renderer& r) : r_(r) {
    r_.resetCommandList();
    r_.commandList->SetComputeRootSignature(r_.kernelSets().rootSignature());  // as the frame's bindings do
    platform::cpu_device::observeDispatches(r_.commandList.Get(),
                                            [this](const RecordedDispatch& d) { passes_.push_back(d); });
  }
  // The observer goes first, so that nothing can call into the vector once it is destroyed.
  // Closing the list lets the next RecordedPasses reset it.
  ~RecordedPasses() {
    platform::cpu_device::observeDispatches(r_.commandList.Get(), {});
    r_.commandList->Close();
  }
  // "kernel constant groupsX x groupsY" per pass.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const RecordedDispatch& d : passes_) {
      // The constant is the first value of root parameter 23. A pass that never set it also reads
      // 0, so a 0 in a line does not prove that a constant was written.
      const std::uint32_t constant = d.rootConstants.size() > 23 && !d.rootConstants[23].empty() ? d.rootConstants[23][0] : 0;
      out.push_back(d.entry + " " + std::to_string(constant) + " " + std::to_string(d.groups[0]) + "x" +
                    std::to_string(d.groups[1]));
    }
    return out;
  }
  void clear() { passes_.clear(); }

 private:
  Renderer& r_;
  std::vector<RecordedDispatch> passes_;
};

// Opens, fills and closes the command list in one call, so tests can call it repeatedly to stand
// for successive frames. State kept in the renderer, such as the glare kernel spectrum, carries
// over from call to call.
std::vector<std::string> bloomAndGlarePasses(Renderer& r, const LightingSettings& s) {
  RecordedPasses passes(r);
  r.recordBloomAndGlare(s);
  return passes.lines();
}

// Made for designated initialisers: a test names only the effects it turns on, in the order
// declared here. The glare mode of 2 has no effect while glare is 0.
struct Effects {
  float bloom = 0, glare = 0, glareMode = 2, aberration = 0, sharpen = 0;
};

LightingSettings settingsOf(const Effects& e) {
  LightingSettings s;
  s.bloomEnabled = e.bloom;
  s.glareEnabled = e.glare;
  s.glareMode = e.glareMode;
  s.chromaticAberration = e.aberration;
  s.sharpenAmount = e.sharpen;
  return s;
}

TEST(PostResources, EachEffectCreatesWhatItNeedsAndTheGlareBufferOnlyGrows) {
  auto r = postRenderer(64, 32);
  // With every effect off no HDR input is made.
  r->ensurePostResources(settingsOf({}));
  EXPECT_EQ(r->postChain.hdrInput(), nullptr);
  EXPECT_NE(r->postChain.dataBuffer(), nullptr);  // the post data exists from the first frame on

  // Sharpening reads a copy of the frame in the HDR input but needs neither the bloom nor the
  // glare buffer.
  r->ensurePostResources(settingsOf({.sharpen = 0.5f}));
  ASSERT_NE(r->postChain.hdrInput(), nullptr);
  const D3D12_RESOURCE_DESC hdr = r->postChain.hdrInput()->GetDesc();
  EXPECT_EQ(hdr.Width, 64u);
  EXPECT_EQ(hdr.Height, 32u);
  EXPECT_EQ(hdr.Format, DXGI_FORMAT_R16G16B16A16_FLOAT);
  EXPECT_EQ(r->postChain.bloomBuffer(), nullptr);
  EXPECT_EQ(r->postChain.glareBuffer(), nullptr);

  // Streak glare with bloom off still needs the bloom buffer; four half-size planes of glare.
  r->ensurePostResources(settingsOf({.glare = 1, .glareMode = 1}));
  ASSERT_NE(r->postChain.bloomBuffer(), nullptr);
  // Width of a buffer is its size in bytes: half as many elements as the output has pixels, 64 x
  // 32 / 2 = 1024, at 16 bytes each. The glare capacity below counts elements instead.
  EXPECT_EQ(r->postChain.bloomBuffer()->GetDesc().Width, 64u * 32u / 2u * 16u);
  EXPECT_EQ(r->postChain.glareCapacity(), 4u * 32u * 16u);
  EXPECT_EQ(r->postChain.pipeline(PostKernel::glareFft), nullptr);
  // Kept only to be compared with the later pointer; the post chain owns the buffer.
  ID3D12Resource* streakBuffer = r->postChain.glareBuffer();

  // The FFT glare (it has a point-spread function now) loads its kernels; its 64 x 32 grid and
  // 128 x 128 FFT need 34816 elements, more than the streaks' 2048, so the buffer grows.
  r->ensurePostResources(settingsOf({.glare = 1, .glareMode = 2}));
  // An offset of 0 means the post data has no such block. Entry 3 is the point-spread function,
  // entry 0 the LUT.
  EXPECT_NE(r->postChain.blockOffsets()[3], 0u);
  EXPECT_NE(r->postChain.pipeline(PostKernel::glareFft), nullptr);
  EXPECT_EQ(r->postChain.glareCapacity(), 64u * 32u + 2u * 128u * 128u);
  EXPECT_NE(r->postChain.glareBuffer(), streakBuffer);
  // ensurePostResources makes the buffer and the pipelines, but the spectrum exists only after a
  // frame's passes are recorded.
  bloomAndGlarePasses(*r, settingsOf({.glare = 1, .glareMode = 2}));  // makes the kernel spectrum
  EXPECT_TRUE(r->postChain.glareKernelValid());

  // Back to streaks: the larger buffer stays and the kernel spectrum stays valid.
  ID3D12Resource* fftBuffer = r->postChain.glareBuffer();
  // Only the resources are ensured here. Recording a streak frame would lead to a new kernel, as
  // FftGlareBuildsItsKernelOnlyWhenItsKeyChanges shows.
  r->ensurePostResources(settingsOf({.glare = 1, .glareMode = 1}));
  EXPECT_EQ(r->postChain.glareBuffer(), fftBuffer);
  EXPECT_TRUE(r->postChain.glareKernelValid());
}

// The path registries live outside the renderer, so they are emptied on both sides of each test;
// otherwise the paths of one test would still be registered in the next.
class PostData : public ::testing::Test {
 protected:
  void SetUp() override { clearPathRegistriesForTesting(); }
  void TearDown() override { clearPathRegistriesForTesting(); }

  // A one-dimensional LUT of two entries, 0 to 0 and 1 to scale, so it multiplies by scale. An
  // existing file of that name is replaced.
  fs::path writeLut(const std::string& name, float scale) {
    const fs::path folder = fs::temp_directory_path() / "post-data-luts";
    fs::create_directories(folder);
    std::string text = "LUT_1D_SIZE 2\n0 0 0\n";
    text += std::to_string(scale) + " " + std::to_string(scale) + " " + std::to_string(scale) + "\n";
    platform::writeFileAtomically(folder / name, text);
    return folder / name;
  }
  // The index counts floats. Block offsets count elements of 16 bytes, so they are multiplied by 4
  // first: element 274 is float 1096.
  float mappedFloat(const Renderer& r, std::size_t index) {
    float v = 0;
    std::memcpy(&v, static_cast<const char*>(r.postChain.mappedData()) + index * 4, 4);
    return v;
  }
};

TEST_F(PostData, RebuildsOnlyForAnotherLutOrSizeAndRewritesChangedParameters) {
  auto r = postRenderer(16, 16);
  LightingSettings s;
  s.lutId = registerLutPath(writeLut("a.cube", 1.0f).string());
  s.lutIntensity = 0.5f;
  r->ensurePostLut(s);
  ID3D12Resource* first = r->postChain.dataBuffer();
  EXPECT_EQ(r->postChain.blockOffsets()[0], 274u);
  EXPECT_FLOAT_EQ(mappedFloat(*r, 16), 0.5f);  // lutIntensity at byte 64
  EXPECT_EQ(mappedFloat(*r, 274 * 4), 2.0f);   // the LUT block's size
  EXPECT_TRUE(r->postChain.active());

  platform::cpu_device::ShaderResourceViewRecord view;
  // The view sits at slot 11 after the chain's descriptor base of 16. It has to cover the
  // parameters and the LUT block together: 274 + 5 elements.
  ASSERT_TRUE(platform::cpu_device::readShaderResourceView(r->device.Get(), r->uavCpuDescriptor(16 + 11), view));
  EXPECT_EQ(view.resource, first);
  EXPECT_EQ(view.view.Buffer.NumElements, 274u + 5u);
  EXPECT_EQ(view.view.Buffer.StructureByteStride, 16u);

  s.lutIntensity = 0.25f;
  r->ensurePostLut(s);
  // A changed parameter is written into the mapped buffer in place; only other contents, such as
  // the next LUT, call for a new buffer.
  EXPECT_EQ(r->postChain.dataBuffer(), first);
  EXPECT_FLOAT_EQ(mappedFloat(*r, 16), 0.25f);

  s.lutId = registerLutPath(writeLut("b.cube", 0.5f).string());
  r->ensurePostLut(s);
  EXPECT_NE(r->postChain.dataBuffer(), first);
  // The last of the block's five elements, float 1112, holds the table's end value, which tells
  // b.cube (0.5) from a.cube (1.0).
  EXPECT_FLOAT_EQ(mappedFloat(*r, (274 + 4) * 4), 0.5f);

  // Id 0 stands for no LUT. Its block disappears, and with no other effect on the chain is
  // inactive.
  s.lutId = 0;
  r->ensurePostLut(s);
  EXPECT_EQ(r->postChain.blockOffsets()[0], 0u);
  EXPECT_FALSE(r->postChain.active());
}

TEST_F(PostData, TheNinthLutEmptiesTheCacheAndAFailingLutIsReportedOnce) {
  auto r = postRenderer(16, 16);
  LightingSettings s;
  for (int i = 0; i < 9; ++i) {
    s.lutId = registerLutPath(writeLut("lut" + std::to_string(i) + ".cube", 1.0f).string());
    r->ensurePostLut(s);
    // The cache holds eight LUTs. The ninth does not push out one entry but clears them all and is
    // then stored alone.
    EXPECT_EQ(r->postChain.lutCacheSize(), i < 8 ? static_cast<std::size_t>(i + 1) : 1u);
  }

  gpu_test::LogCapture log;
  const fs::path broken = writeLut("broken.cube", 1.0f).parent_path() / "broken.cube";
  // Replaces the valid file with one that lacks entries: size 2 needs 2 x 2 x 2 = 8 and only one
  // is given.
  platform::writeFileAtomically(broken, "LUT_3D_SIZE 2\n0 0 0\n");
  s.lutId = registerLutPath(broken.string());
  r->ensurePostLut(s);
  s.lutIntensity = 0.9f;
  r->ensurePostLut(s);
  // Moving to settings without a LUT and back must not report the failure again, just as the
  // changed intensities must not. The LUT is asked for three times and logged once.
  r->ensurePostLut(LightingSettings{});
  s.lutIntensity = 0.8f;
  r->ensurePostLut(s);
  EXPECT_EQ(r->postChain.blockOffsets()[0], 0u);
  EXPECT_EQ(log.starting("LUT disabled: "), std::vector<std::string>{"LUT disabled: LUT entry count does not match its size"});
}

TEST_F(PostData, GlarePointSpreadIsBuiltOncePerShape) {
  gpu_test::LogCapture log;
  auto r = postRenderer(16, 16);
  LightingSettings s;
  s.glareEnabled = 1;
  s.glareMode = 2;
  s.glareBlades = 5;
  r->ensurePostLut(s);
  ASSERT_NE(r->postChain.blockOffsets()[3], 0u);
  EXPECT_EQ(mappedFloat(*r, r->postChain.blockOffsets()[3] * 4u), 1024.0f);
  // The parameter block holds the glare mode at byte 76, float 19.
  EXPECT_EQ(mappedFloat(*r, 76 / 4), 2.0f);  // the glare mode stays 2 with a point-spread function
  EXPECT_EQ(log.starting("GLARE PSF blades=5 obstacle=0 ms=").size(), 1u);

  s.glareIntensity = 2;  // not part of the shape
  r->ensurePostLut(s);
  s.glareMode = 1;       // streaks: no point-spread function in the data
  r->ensurePostLut(s);
  EXPECT_EQ(r->postChain.blockOffsets()[3], 0u);
  EXPECT_EQ(mappedFloat(*r, 76 / 4), 1.0f);
  s.glareMode = 2;       // back: the cached record comes again without a build
  r->ensurePostLut(s);
  EXPECT_NE(r->postChain.blockOffsets()[3], 0u);
  // The capture has run since the start of the test, so the count of one covers the change of
  // intensity and the return from streaks.
  EXPECT_EQ(log.starting("GLARE PSF").size(), 1u);
}

TEST(BloomAndGlare, BloomLevelsFollowTheOutputWidth) {
  struct Case {
    std::uint32_t width;
    float bloomSize;
    std::size_t levels;
  };
  // Twice the width of 1920 adds one level. A size of 8 at width 7680 stays at 8, and a size of 0
  // still gives one level.
  for (const Case c : {Case{1920, 5, 5}, Case{3840, 5, 6}, Case{1280, 5, 5}, Case{7680, 8, 8}, Case{64, 0, 1}}) {
    SCOPED_TRACE(c.width);
    auto r = postRenderer(c.width, 16);
    LightingSettings s;
    s.bloomEnabled = 1;
    s.bloomSize = c.bloomSize;
    const std::vector<std::string> passes = bloomAndGlarePasses(*r, s);
    // L down passes, L - 1 up passes and the composite.
    ASSERT_EQ(passes.size(), 2 * c.levels);
    // Groups cover 8 x 8 pixels and round up: 1920 gives 240, and the height of 16 gives 2.
    EXPECT_EQ(passes.back(), "post-composite 0 " + std::to_string((c.width + 7) / 8) + "x2");
  }
}

TEST(BloomAndGlare, OneFrameRecordsThePartsPassesInOrder) {
  auto r = postRenderer(1920, 1080);
  LightingSettings s;
  s.bloomEnabled = 1;
  s.bloomSize = 3;
  // The constant is the level, and each level halves the image. Level 1 is 960 x 540, so 120
  // groups by 67.5 rounded up to 68. The up passes return through levels 2 and 1, and the
  // composite covers the full 1920 x 1080.
  EXPECT_EQ(bloomAndGlarePasses(*r, s),
            (std::vector<std::string>{"post-bloom-down 1 120x68", "post-bloom-down 2 60x34", "post-bloom-down 3 30x17",
                                      "post-bloom-up 2 60x34", "post-bloom-up 1 120x68", "post-composite 0 240x135"}));

  // Bloom off, streak glare of 5 blades (10 streaks of 4 steps): one bloom down pass first.
  s = LightingSettings{};
  s.glareEnabled = 1;
  s.glareMode = 1;
  s.glareBlades = 5;
  s.glareLength = 4;
  const std::vector<std::string> streaks = bloomAndGlarePasses(*r, s);
  ASSERT_EQ(streaks.size(), 1u + 10u * 4u + 1u);
  EXPECT_EQ(streaks[0], "post-bloom-down 1 120x68");
  // All steps of a streak are recorded before the next streak starts, hence 3 x 4 + 2 after the
  // bloom pass. The constant packs the streak in the low byte, the step in the next and the number
  // of steps above: 3 + 2 x 256 + 4 x 65536 = 262659.
  EXPECT_EQ(streaks[1 + 3 * 4 + 2], "post-glare 262659 120x68");  // streak 3, step 2

  struct StreakCase {
    float mode, blades, streaks, length;
    std::size_t glarePasses;
  };
  // In mode 1 the blades set the streaks: an even count gives as many, an odd one twice as many,
  // at most 16, so 9 blades give 16 and not 18. In mode 0 glareStreaks sets them, from 1 to 16.
  // The steps stay between 1 and 5: a length of 7 gives 5, a length of 0 gives 1.
  for (const StreakCase c : {StreakCase{1, 9, 0, 1, 16}, StreakCase{1, 6, 0, 1, 6}, StreakCase{0, 6, 0.4f, 7, 5},
                             StreakCase{0, 6, 40, 0, 16}}) {
    s.glareMode = c.mode;
    s.glareBlades = c.blades;
    s.glareStreaks = c.streaks;
    s.glareLength = c.length;
    EXPECT_EQ(bloomAndGlarePasses(*r, s).size(), 1u + c.glarePasses + 1u);
  }

  s = LightingSettings{};
  s.chromaticAberration = 0.2f;
  // Aberration is done in the composite, so it needs no pass of its own; with every effect off
  // even the composite is left out.
  EXPECT_EQ(bloomAndGlarePasses(*r, s), std::vector<std::string>{"post-composite 0 240x135"});
  EXPECT_TRUE(bloomAndGlarePasses(*r, LightingSettings{}).empty());
}

TEST(BloomAndGlare, FftGlareBuildsItsKernelOnlyWhenItsKeyChanges) {
  auto r = postRenderer(1920, 1080);
  LightingSettings s;
  s.glareEnabled = 1;
  s.glareMode = 2;
  r->ensurePostResources(s);  // the FFT glare kernels and a point-spread function in the post data
  ASSERT_NE(r->postChain.pipeline(PostKernel::glareFft), nullptr);
  ASSERT_NE(r->postChain.blockOffsets()[3], 0u);
  // Grid 480 x 270, FFT 1024 x 512: 128 x 64 groups of 8.
  const std::vector<std::string> convolution{
      "post-glare-gather 0 128x64",   "post-glare-fft 0 270x1",      "post-glare-fft 1 1024x1",
      "post-glare-multiply 0 128x64", "post-glare-fft 3 1024x1",     "post-glare-fft 2 270x1"};
  // A new kernel is transformed first (constants 4 and 5), over all 512 rows. A second
  // convolution, gathered with constant 1, then feeds the coverage pass before the image's own
  // convolution, so these ten passes come on top of the steady seven.
  std::vector<std::string> first{"post-glare-kernel 0 128x64", "post-glare-fft 4 512x1",
                                 "post-glare-fft 5 1024x1",    "post-glare-gather 1 128x64",
                                 "post-glare-fft 0 270x1",     "post-glare-fft 1 1024x1",
                                 "post-glare-multiply 0 128x64", "post-glare-fft 3 1024x1",
                                 "post-glare-fft 2 270x1",     "post-glare-coverage 0 60x34"};
  first.insert(first.end(), convolution.begin(), convolution.end());
  first.push_back("post-composite 0 240x135");
  EXPECT_EQ(bloomAndGlarePasses(*r, s), first);

  std::vector<std::string> steady = convolution;
  steady.push_back("post-composite 0 240x135");
  s.exposure = 3;  // not part of the key
  EXPECT_EQ(bloomAndGlarePasses(*r, s), steady);
  // The halo is part of the key, so the next frame has all 17 passes again, and the frame after it
  // is back to seven.
  s.glareHalo = 0.5f;
  EXPECT_EQ(bloomAndGlarePasses(*r, s).size(), first.size());
  EXPECT_EQ(bloomAndGlarePasses(*r, s), steady);

  // A streak frame in between makes the kernel spectrum again.
  s.glareMode = 1;
  // Called for its effect on the renderer; the passes it returns are not needed.
  bloomAndGlarePasses(*r, s);
  s.glareMode = 2;
  EXPECT_EQ(bloomAndGlarePasses(*r, s).size(), first.size());
}

TEST(ExposureMeterRecording, ClearsThenCountsSixteenPixelTiles) {
  auto r = postRenderer(33, 16);
  r->setExposureMeterEnabled(true);
  RecordedPasses passes(*r);
  r->recordExposureMeter(33, 16);
  // The first pass is the single group that clears. The second has one group per tile, rounded up,
  // so the 33rd column needs a third group: 3 x 1.
  EXPECT_EQ(passes.lines(), (std::vector<std::string>{"exposure-meter 0 1x1", "exposure-meter 1 3x1"}));
}

}  // namespace

}  // namespace post_effects_test

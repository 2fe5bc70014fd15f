// Kernel sets: the naming rule and inventory, the feature-reduced switches, the warm-up list, the
// optional families of the renderer with their missing and success lines, and the material-record twins.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "gpu/adapter_selection.h"
#include "gpu/kernel_sets.h"
#include "gpu/pipeline_registry.h"
#include "gpu_test_support.h"
#include "kernels/kernel_registry.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "renderer/renderer.h"

namespace kernel_sets_test {

using gpu::PipelineRegistry;
using gpu_test::LogCapture;
namespace fs = std::filesystem;

namespace {

// Checks which kernel files the program names, lists and loads for a given scene. Each test starts
// with an empty folder and restored adapters, writes the kernel files it needs, then either
// compares the file lists the gpu functions return or asks a renderer for kernels and compares the
// log lines. The pipeline registry is shared by the whole process, so it is reset after each test.
// Which names exist in the folder is what decides most results.
class KernelSetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::cpu_device::restoreAdapters();
    gpu::resetAdapterChoiceForTesting();
    platform::setEnvironment("HALVANE_PIPELINE_CACHE", "0");
    folder = fs::temp_directory_path() / "kernel-set";
    // The folder has a fixed name and is not removed at the end of a test, so files left by the
    // test before must go first, or they would count as installed.
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override { PipelineRegistry::reset(); }

  // Gives every file the same kernel text, whatever its name, because these tests tell kernels
  // apart by file name and not by content.
  void install(const std::vector<std::string>& names, const std::string& entry = "ray") {
    for (const std::string& name : names) platform::writeFileAtomically(folder / name, kernels::kernelFileText(entry, {}));
  }
  // A renderer on the registry's device with this test's kernel folder.
  std::unique_ptr<Renderer> servedRenderer() {
    // The empty request comes before the device and the root signature are read from the registry.
    // It must not count as queued work, since a test later expects a queued count of 0.
    PipelineRegistry::enqueue({}, 0, 0);
    auto r = std::make_unique<Renderer>(4, 4);
    r->device = PipelineRegistry::instance().device();
    r->kernelSets().setRootSignature(PipelineRegistry::instance().rootSignature());
    r->kernelSets().setSource(folder, false, false);
    return r;
  }
  // Drops the folder so that expected lists don't depend on the temporary path. The order is kept,
  // as the comparisons check it too.
  std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const fs::path& p : paths) out.push_back(p.filename().string());
    return out;
  }

  fs::path folder;
};

TEST_F(KernelSetsTest, NamingRuleAndInventory) {
  // The two flags are oct and diffuse, in that order, and their suffixes go between the stem and
  // the extension: ray-ld becomes ray-ld-oct-diffuse, then .dxil follows.
  EXPECT_EQ(gpu::kernelPathVariant("k/ray-ld.dxil", true, true), fs::path("k/ray-ld-oct-diffuse.dxil"));
  EXPECT_EQ(gpu::kernelPathVariant("k/ray-ld.dxil", false, true), fs::path("k/ray-ld-diffuse.dxil"));
  EXPECT_EQ(gpu::withKernelSuffix("k/ray-shadow-ld.dxil", "-hmr"), fs::path("k/ray-shadow-ld-hmr.dxil"));
  // The third argument picks the middle part (1 gives -ld, 3 gives -fogi) and the fourth the build
  // (0 gives -core, 1 gives -lean). Renderer::featureKernel, used further down, takes these two in
  // the opposite order.
  EXPECT_EQ(gpu::featureKernelName(true, true, 1, 0), "ray-delta-shadow-ld-core.dxil");
  EXPECT_EQ(gpu::featureKernelName(false, false, 3, 1), "ray-fogi-lean.dxil");

  std::set<std::string> all;
  std::size_t count = 0;
  for (const gpu::KernelFileGroup& group : gpu::kernelFileInventory()) {
    for (const std::string& name : group.files) {
      all.insert(name);
      ++count;
    }
  }
  // The set drops repeats while the counter does not, so the two agree only if no name occurs
  // twice, within a group or across groups.
  EXPECT_EQ(all.size(), count) << "a kernel file name appears twice";
  for (const char* spelled : {"ray-delta-shadow-lc-ld.dxil", "ray-shadow-ld-clip.dxil", "ray-shadow-fogpass.dxil",
                              "ray-shadow-ld-hmr.dxil", "ray-wave-shade-shadow.dxil", "ray-delta-shadow-fogi-lean.dxil",
                              "dlss-inputs.dxil"}) {
    EXPECT_TRUE(all.count(spelled)) << spelled;
  }
}

TEST_F(KernelSetsTest, CoreKernelSwitchesFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    bool off, alternate, lean;
  };
  // Only the exact text "0" switches the kernels off. "00" leaves every flag false, so the value
  // is not read as a number, and words joined by a plus sign each set their own flag.
  const Case cases[] = {{nullptr, false, false, false}, {"0", true, false, false}, {"00", false, false, false},
                        {"lean+alternate", false, true, true}, {"lean", false, false, true}};
  for (const Case& c : cases) {
    if (c.value) {
      platform::setEnvironment("HALVANE_CORE_KERNELS", c.value);
    } else {
      platform::unsetEnvironment("HALVANE_CORE_KERNELS");
    }
    // The variable must be read again on each call: the loop changes it between cases in one
    // process, and a remembered first value would fail the second case.
    const gpu::CoreKernelFlags f = gpu::coreKernelVariant();
    EXPECT_EQ(f.off, c.off) << (c.value ? c.value : "unset");
    EXPECT_EQ(f.alternate, c.alternate) << (c.value ? c.value : "unset");
    EXPECT_EQ(f.lean, c.lean) << (c.value ? c.value : "unset");
  }
  // Both variants carry the off bit in their mask, so switching the core kernels off blocks each
  // of them.
  EXPECT_NE(gpu::coreKernelVariants[0].blockerMask & gpu::kCoreKernelsOffBit, 0u);
  EXPECT_NE(gpu::coreKernelVariants[1].blockerMask & gpu::kCoreKernelsOffBit, 0u);
}

TEST_F(KernelSetsTest, WarmupListOfAVersionTwoSceneWithShadowsAndTheCoreBuild) {
  // Every file name the program knows, in every variant, is installed.
  for (const gpu::KernelFileGroup& group : gpu::kernelFileInventory()) {
    for (const std::string& name : group.files) {
      // Three files per name: plain, -oct-diffuse and -oct. The form with -diffuse alone is not
      // written, and no request in this test has diffuse set without oct.
      install({name, gpu::kernelPathVariant(name, true, true).string(), gpu::kernelPathVariant(name, true, false).string()});
    }
  }
  // The whole list is compared in order. Since far more files are installed than are named here,
  // it shows that the list follows the scene's flags and not the folder's content; no delta kernel
  // is in it, for example.
  const std::vector<std::string> expected = {
      "ray.dxil", "ray-shadow.dxil", "ray-core.dxil", "ray-shadow-core.dxil", "ray-filter.dxil", "ray-tonemap.dxil",
      "ray-nrd-compose.dxil", "post-bloom-down.dxil", "post-bloom-up.dxil", "post-glare.dxil", "post-composite.dxil",
      "exposure-meter.dxil", "post-glare-gather.dxil", "post-glare-fft.dxil", "post-glare-multiply.dxil",
      "post-glare-kernel.dxil", "post-glare-coverage.dxil"};
  EXPECT_EQ(names(gpu::kernelFilesForWarmup(folder, false, false, true, false, 1)), expected);

  // A diffuse scene: the delta kernels come in, in their variant names; the core build needs equal flags.
  const std::vector<std::string> diffuse = names(gpu::kernelFilesForWarmup(folder, true, true, false, false, 3));
  // An assertion that stops the test, because the next step reads up to begin() + 4 and would run
  // past the end of a shorter list.
  ASSERT_GE(diffuse.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(diffuse.begin(), diffuse.begin() + 4),
            (std::vector<std::string>{"ray-oct-diffuse.dxil", "ray-delta-oct-diffuse.dxil", "ray-core-oct-diffuse.dxil",
                                      "ray-delta-core-oct-diffuse.dxil"}));
  // With oct set and diffuse clear, a last argument of 3 gives the same list as 0: asking for core
  // builds then adds nothing.
  EXPECT_TRUE(names(gpu::kernelFilesForWarmup(folder, true, false, false, false, 3)) ==
              names(gpu::kernelFilesForWarmup(folder, true, false, false, false, 0)));

  // Everything: no duplicate, and never the clipper, caustics or wave kernels.
  const std::vector<std::string> every = names(gpu::kernelFilesForWarmup(folder, false, false, false, true, 3));
  EXPECT_EQ(std::set<std::string>(every.begin(), every.end()).size(), every.size());
  for (const std::string& n : every) {
    EXPECT_EQ(n.find("clip"), std::string::npos) << n;
    EXPECT_EQ(n.find("caus"), std::string::npos) << n;
    EXPECT_EQ(n.find("wave"), std::string::npos) << n;
  }
}

TEST_F(KernelSetsTest, WarmupListHoldsOnlyInstalledFilesAndStatusErrorsAreThrown) {
  install({"ray.dxil", "ray-filter.dxil", "post-glare.dxil", "ray-hmr.dxil"});
  // Absent shadow, core and lean files are left out without an error. The order is that of the
  // warm-up list, not of installation: ray-hmr.dxil was written last but comes second.
  EXPECT_EQ(names(gpu::kernelFilesForWarmup(folder, false, false, true, true, 3)),
            (std::vector<std::string>{"ray.dxil", "ray-hmr.dxil", "ray-filter.dxil", "post-glare.dxil"}));
  // A folder below a file holds nothing; a name too long for the file system is an error.
  EXPECT_TRUE(gpu::kernelFilesForWarmup(folder / "ray.dxil", false, false, false, false, 0).empty());
  // A path component of 300 characters exceeds the usual limit of 255, so the status query fails
  // with an error other than "not found". That error must reach the caller instead of passing for
  // a missing file.
  EXPECT_THROW(gpu::kernelFilesForWarmup(folder / std::string(300, 'k'), false, false, false, false, 0),
               fs::filesystem_error);
}

TEST_F(KernelSetsTest, TwinFilesFollowTheShadowFormAndNeverServeOctScenes) {
  install({"ray-hmr.dxil", "ray-shadow-hmr.dxil", "ray-shadow-ld-hmr.dxil"});
  EXPECT_EQ(names(gpu::hmrTwinFiles(folder, false, false, false)), (std::vector<std::string>{"ray-hmr.dxil"}));
  // Shadow mode replaces the plain twin instead of adding to it: ray-hmr.dxil is installed but not
  // listed.
  EXPECT_EQ(names(gpu::hmrTwinFiles(folder, false, false, true)),
            (std::vector<std::string>{"ray-shadow-hmr.dxil", "ray-shadow-ld-hmr.dxil"}));
  EXPECT_TRUE(gpu::hmrTwinFiles(folder, true, false, false).empty());
  // The diffuse flag alone, without oct, also leaves the list empty, although the shadow twins are
  // installed.
  EXPECT_TRUE(gpu::hmrTwinFiles(folder, false, true, true).empty());
}

TEST_F(KernelSetsTest, AMissingFamilyLogsOncePerKeyAndTheFrameGoesOn) {
  install({"ray.dxil"});
  auto r = servedRenderer();
  // The argument of ask says whether to wait for the compile, and its result whether the family
  // can be used. The two lines are those expected with shadow mode off and on.
  struct Case {
    const char* name;
    std::function<bool(bool)> ask;
    const char* plainLine;
    const char* shadowLine;
  };
  const std::vector<Case> cases = {
      {"atmosphere", [&](bool w) { return r->ensureAtmosphereKernels(w); },
       "ATMOSPHERE kernels missing (ray-fog.dxil): fog / aerial perspective not rendered",
       "ATMOSPHERE kernels missing (ray-shadow-fog.dxil): fog / aerial perspective not rendered"},
      {"sampler", [&](bool w) { return r->ensureSamplerKernels(w); },
       "SAMPLER kernels missing (ray-ld.dxil): accumulation keeps the xorshift stream",
       "SAMPLER kernels missing (ray-shadow-ld.dxil): accumulation keeps the xorshift stream"},
      {"clipper", [&](bool w) { return r->ensureClipperKernels(w); },
       "CLIPPER kernels missing (ray-ld-clip.dxil): the section plane is not rendered",
       "CLIPPER kernels missing (ray-shadow-ld-clip.dxil): the section plane is not rendered"},
      {"fog pass", [&](bool w) { return r->ensureFogPassKernels(w); },
       "FOG PASS kernels missing (ray-fogi.dxil): interactive fog keeps the -fog kernels",
       "FOG PASS kernels missing (ray-shadow-fogi.dxil): interactive fog keeps the -fog kernels"},
      {"core", [&](bool w) { return r->featureKernel(0, 0, w); }, "KERNEL-core missing (ray-core.dxil): not used",
       "KERNEL-core missing (ray-shadow-core.dxil): not used"},
      {"lean fog", [&](bool w) { return r->featureKernel(1, 2, w); },
       "KERNEL-lean missing (ray-fog-lean.dxil): not used", "KERNEL-lean missing (ray-shadow-fog-lean.dxil): not used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // The case before left shadow mode on, so it is turned off again to make the plain line come
    // first.
    r->kernelSets().setShadowMode(false);
    EXPECT_FALSE(c.ask(false));
    // Waiting or not is no part of the key: this second request repeats the failure without a
    // second line. Four requests per case thus give two lines, one per shadow mode.
    EXPECT_FALSE(c.ask(true));
    r->kernelSets().setShadowMode(true);  // a new key tests the files again
    EXPECT_FALSE(c.ask(false));
    EXPECT_FALSE(c.ask(false));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{c.plainLine, c.shadowLine}));
  }
  // Out-of-range requests and mixed oct / diffuse flags never test a file.
  LogCapture log;
  // Builds run from 0 to 1 and middle parts from 0 to 3, so 2 here and 4 on the next line are each
  // the first value out of range.
  EXPECT_FALSE(r->featureKernel(2, 0, true));
  EXPECT_FALSE(r->featureKernel(0, 4, true));
  r->kernelSets().setSource(r->kernelSets().folder(), true, false);
  EXPECT_FALSE(r->featureKernel(0, 0, true));
  EXPECT_TRUE(log.lines().empty());
  // A missing file is found before anything is handed to the registry, so none of the failed
  // requests above has queued a compile.
  EXPECT_EQ(PipelineRegistry::stats().queued, 0u);
}

TEST_F(KernelSetsTest, AFamilyIsQueuedWithoutWaitThenLoadedAndADeletedFileSwitchesItOff) {
  // The clipper has its delta file, while the fog pass has its two plain files and no delta one;
  // the checks below depend on that difference.
  install({"ray-ld.dxil", "ray-ld-clip.dxil", "ray-delta-ld-clip.dxil", "ray-fogi.dxil", "ray-fogpass.dxil"});
  auto r = servedRenderer();
  LogCapture log;
  r->ensureSamplerKernels(false);  // false unless the compile already ended
  // Holds whether or not the compile has ended, so the count must be of requests made and not of
  // those still pending.
  EXPECT_EQ(PipelineRegistry::stats().queued, 1u);
  PipelineRegistry::waitAll();
  EXPECT_TRUE(r->ensureSamplerKernels(false));
  EXPECT_TRUE(r->kernelSets().sampler().main);

  // The delta kernel in use: the clipper loads both and says so.
  r->kernelSets().setDeltaPipeline(r->kernelSets().sampler().main);
  // Waiting makes the call return with the pipelines loaded, so the delta member can be checked at
  // once.
  EXPECT_TRUE(r->ensureClipperKernels(true));
  EXPECT_TRUE(r->kernelSets().clipper().delta);
  EXPECT_TRUE(r->ensureFogPassKernels(true) == false);  // its delta kernel is not installed
  r->kernelSets().setDeltaPipeline(nullptr);
  // Clearing the delta pipeline changes what the family needs, so the files are tested again and
  // the failure just above does not stick.
  EXPECT_TRUE(r->ensureFogPassKernels(true));
  EXPECT_TRUE(r->kernelSets().fogPass().secondMain);
  const auto ok = log.starting("CLIPPER kernels ray-ld-clip.dxil + delta");
  EXPECT_EQ(ok.size(), 1u);
  EXPECT_EQ(log.starting("FOG PASS kernels ray-fogi.dxil").size(), 1u);

  // A file deleted from the folder: the loaded family stays; each new key tests its file once.
  fs::remove(folder / "ray-ld.dxil");
  // The key is unchanged since the family was loaded, so the folder is not looked at and the
  // deletion goes unnoticed.
  EXPECT_TRUE(r->ensureSamplerKernels(false));
  r->kernelSets().setShadowMode(true);
  EXPECT_FALSE(r->ensureSamplerKernels(false));
  EXPECT_FALSE(r->ensureSamplerKernels(true));
  r->kernelSets().setShadowMode(false);
  // Going back to plain mode is again a new key: the family loaded earlier is not remembered,
  // ray-ld.dxil is looked for and is now gone.
  EXPECT_FALSE(r->ensureSamplerKernels(true));
  EXPECT_FALSE(r->ensureSamplerKernels(false));
  EXPECT_EQ(log.starting("SAMPLER kernels missing ("),
            (std::vector<std::string>{
                "SAMPLER kernels missing (ray-shadow-ld.dxil): accumulation keeps the xorshift stream",
                "SAMPLER kernels missing (ray-ld.dxil): accumulation keeps the xorshift stream"}));
}

TEST_F(KernelSetsTest, TwinsAreQueuedLoadedOrRecordedMissing) {
  install({"ray.dxil", "ray-hmr.dxil", "ray-ld.dxil", "ray-ld-hmr.dxil", "ray-shadow.dxil"});
  auto r = servedRenderer();
  LogCapture log;
  // Lowered first, so that the next check can tell that queueing the twins is what raises the
  // workers.
  PipelineRegistry::instance().lowerBackgroundWorkers();
  r->queueHmrTwins();
  EXPECT_TRUE(PipelineRegistry::instance().backgroundWorkersRaised());
  r->kernelSets().setSource(r->kernelSets().folder(), true, false);
  r->queueHmrTwins();  // oct scenes have no twins
  r->kernelSets().setSource(r->kernelSets().folder(), false, false);
  // Two twins match plain mode, ray-hmr.dxil and ray-ld-hmr.dxil. The single line also shows that
  // the call made with oct set logged no count.
  EXPECT_EQ(log.starting("KERNEL hmr twins queued="), (std::vector<std::string>{"KERNEL hmr twins queued=2"}));

  EXPECT_EQ(r->hmrTwin(nullptr, true), nullptr);
  const ComPtr<ID3D12PipelineState> ray = r->loadPipeline(folder / "ray.dxil");
  // The twin is looked up by the pipeline's pointer alone, so the renderer has to know from
  // loadPipeline which file it came from. The ComPtr keeps the pipeline alive while its raw
  // pointer is in use.
  ID3D12PipelineState* twin = r->hmrTwin(ray.Get(), true);
  EXPECT_NE(twin, nullptr);
  EXPECT_EQ(r->hmrTwin(ray.Get(), false), twin);

  const ComPtr<ID3D12PipelineState> shadow = r->loadPipeline(folder / "ray-shadow.dxil");
  EXPECT_EQ(r->hmrTwin(shadow.Get(), true), nullptr);
  // The second request finds the twin already recorded as missing, which is why one line is
  // expected below and not two.
  EXPECT_EQ(r->hmrTwin(shadow.Get(), true), nullptr);
  EXPECT_EQ(log.starting("KERNEL hmr twin missing: "),
            (std::vector<std::string>{"KERNEL hmr twin missing: ray-shadow-hmr.dxil"}));

  // A twin that fails to compile is recorded as null with its error.
  platform::writeFileAtomically(folder / "ray-ld-hmr.dxil", "not a kernel");
  // The valid twin was queued earlier in this test, so the registry is emptied to have the new
  // text compiled. The renderer must then take the device and root signature of the restarted
  // registry before it loads again.
  PipelineRegistry::reset();
  PipelineRegistry::enqueue({}, 0, 0);
  r->device = PipelineRegistry::instance().device();
  r->kernelSets().setRootSignature(PipelineRegistry::instance().rootSignature());
  const ComPtr<ID3D12PipelineState> ld = r->loadPipeline(folder / "ray-ld.dxil");
  EXPECT_EQ(r->hmrTwin(ld.Get(), false), nullptr);  // queued
  // Null has two meanings here: without waiting it can mean that the compile is still pending,
  // while after waiting it is the recorded failure, logged once.
  EXPECT_EQ(r->hmrTwin(ld.Get(), true), nullptr);
  EXPECT_EQ(log.starting("KERNEL hmr twin FAILED ray-ld-hmr.dxil: ").size(), 1u);
}

}  // namespace

}  // namespace kernel_sets_test

// The pipeline registry: one job per kernel path, the warm-up lines, failures kept in the futures;
// the shared root signature; the renderer's loadPipeline and isPipelineReady.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "gpu/adapter_selection.h"
#include "gpu/compute_pipeline.h"
#include "gpu/pipeline_registry.h"
#include "gpu_test_support.h"
#include "kernels/kernel_registry.h"
#include "platform/files.h"
#include "renderer/renderer.h"

namespace pipeline_registry_test {

using gpu::PipelineRegistry;
using gpu_test::LogCapture;
namespace fs = std::filesystem;

namespace {

// The tests drive one process-wide registry through its static calls and look inside through
// instance(). An enqueue makes the device and root signature and hands kernel files to workers,
// waitAll blocks until the futures are settled, and reset joins the workers and drops the state,
// so no test inherits another's jobs. The renderer tests copy the registry's device and root
// signature into a Renderer, because a future is handed out only to a caller presenting that same
// pair.
class PipelineRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::cpu_device::restoreAdapters();
    gpu::resetAdapterChoiceForTesting();
    folder = fs::temp_directory_path() / "kernels";
    fs::create_directories(folder / "sub");
  }
  // Runs after a failed ASSERT as well, so a test that stops early still leaves no registry
  // behind.
  void TearDown() override { PipelineRegistry::reset(); }

  // File name and entry are separate because a variant file such as ray-tonemap-oct.dxil holds the
  // entry ray-tonemap.
  fs::path kernel(const std::string& name, const std::string& entry = "ray") {
    platform::writeFileAtomically(folder / name, kernels::kernelFileText(entry, {}));
    return folder / name;
  }

  fs::path folder;
};

TEST_F(PipelineRegistryTest, DefaultWorkerCountIsHalfTheHardwareThreadsWithinTwoToEight) {
  // Half of 1 is 0, raised to the minimum of 2; 12 gives 6; half of 32 is 16, cut to the maximum
  // of 8.
  const std::pair<unsigned, unsigned> cases[] = {{1, 2}, {2, 2}, {12, 6}, {16, 8}, {32, 8}};
  for (const auto& [hardware, workers] : cases) EXPECT_EQ(PipelineRegistry::defaultThreadCount(hardware), workers) << hardware;
}

TEST_F(PipelineRegistryTest, AnEmptyListCreatesTheDeviceAndRootSignatureAndStartsNoWorker) {
  PipelineRegistry::enqueue({}, 0, 0);
  PipelineRegistry& r = PipelineRegistry::instance();
  ASSERT_TRUE(r.device());
  ASSERT_TRUE(r.rootSignature());
  EXPECT_EQ(r.liveWorkers(), 0u);
  EXPECT_EQ(PipelineRegistry::stats().queued, 0u);
  // The registry's device gets the registry's root signature back; after a reset there is none to share.
  const ComPtr<ID3D12Device> device = r.device();
  EXPECT_EQ(gpu::sharedRootSignature(device.Get(), 16).Get(), r.rootSignature().Get());
  // A different second argument must yield a different signature, even on the registry's own
  // device.
  EXPECT_NE(gpu::sharedRootSignature(device.Get(), 17).Get(), r.rootSignature().Get());
  PipelineRegistry::reset();
  const ComPtr<ID3D12RootSignature> own = gpu::sharedRootSignature(device.Get(), 16);
  EXPECT_TRUE(own);
  // The first signature is still held here, so its address cannot be reused and unequal pointers
  // prove two objects.
  EXPECT_NE(own.Get(), gpu::sharedRootSignature(device.Get(), 16).Get());
}

TEST_F(PipelineRegistryTest, OneJobPerKernelAndOneWarmupLineEach) {
  LogCapture log;
  const fs::path ray = kernel("ray.dxil");
  // Three spellings of one file, one of them through "sub/..", must collapse into a single job;
  // otherwise the count below would not be 1/1.
  PipelineRegistry::enqueue({ray, folder / "sub" / ".." / "ray.dxil", ray}, 0, 0);
  PipelineRegistry::waitAll();
  PipelineRegistry::reset();  // joins the worker, so its line is written
  const auto lines = log.starting("SHADER WARMUP");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(SHADER WARMUP compiled ray\.dxil [0-9]+\.[0-9] s \(1/1\))"))) << lines[0];
}

TEST_F(PipelineRegistryTest, AFailedCompileIsKeptCountedAndRecompiledByTheRenderer) {
  LogCapture log;
  // No test may write this name: TearDown leaves the folder's files in place, and the compile has
  // to fail.
  const fs::path missing = folder / "ray-fog.dxil";
  PipelineRegistry::enqueue({missing}, 0, 0);
  PipelineRegistry::waitAll();
  PipelineRegistry& r = PipelineRegistry::instance();
  while (r.liveWorkers() != 0) std::this_thread::yield();  // the worker counts the failure after the future
  Renderer renderer(4, 4);
  renderer.device = r.device();
  renderer.kernelSets().setRootSignature(r.rootSignature());
  // Ready means settled, not successful: a failed job counts too, so loadPipeline will not wait on
  // it.
  EXPECT_TRUE(renderer.isPipelineReady(missing));
  EXPECT_THAT([&] { renderer.loadPipeline(missing); },
              ::testing::ThrowsMessage<std::runtime_error>("Cannot open compute shader " + missing.string()));
  const auto future = r.futureFor(renderer.device.Get(), renderer.kernelSets().rootSignature(), missing);
  ASSERT_TRUE(future);
  EXPECT_THROW(future->get(), std::runtime_error);
  // Still 1 after the renderer's own failed attempt, since only the registry's jobs are counted.
  EXPECT_EQ(PipelineRegistry::stats().failed, 1u);
  PipelineRegistry::reset();
  const auto lines = log.starting("SHADER WARMUP FAILED ray-fog.dxil ");
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(PipelineRegistryTest, TheRendererTakesTheRegistrysPipelineOnlyWhenServed) {
  const fs::path tonemap = kernel("ray-tonemap-oct.dxil", "ray-tonemap");
  PipelineRegistry::enqueue({tonemap}, 0, 0);
  PipelineRegistry::waitAll();
  PipelineRegistry& r = PipelineRegistry::instance();
  const ComPtr<ID3D12PipelineState> queued = r.futureFor(r.device().Get(), r.rootSignature().Get(), tonemap)->get();

  Renderer served(4, 4);
  served.device = r.device();
  served.kernelSets().setRootSignature(r.rootSignature());
  // The base name resolves to the "-oct" file.
  served.kernelSets().setSource(served.kernelSets().folder(), true, false);
  EXPECT_TRUE(served.isPipelineReady(folder / "ray-tonemap.dxil"));
  const ComPtr<ID3D12PipelineState> p = served.loadPipeline(folder / "ray-tonemap.dxil");
  EXPECT_EQ(p.Get(), queued.Get());
  // The recorded path is the resolved "-oct" file, not the base name that was requested.
  EXPECT_EQ(served.kernelSets().pipelinePath(p.Get()), tonemap);

  Renderer own(4, 4);  // a root signature of its own: the registry's futures are not its business
  own.device = r.device();
  // The 17 gives a signature other than the registry's, so the finished future for this same file
  // is not offered.
  own.kernelSets().setRootSignature(gpu::sharedRootSignature(own.device.Get(), 17));
  own.kernelSets().setSource(own.kernelSets().folder(), true, false);
  EXPECT_FALSE(own.isPipelineReady(folder / "ray-tonemap.dxil"));
  const ComPtr<ID3D12PipelineState> compiled = own.loadPipeline(folder / "ray-tonemap.dxil");
  EXPECT_TRUE(compiled);
  EXPECT_NE(compiled.Get(), queued.Get());
}

}  // namespace

}  // namespace pipeline_registry_test

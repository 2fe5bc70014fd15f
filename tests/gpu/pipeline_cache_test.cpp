// The pipeline cache file: where it lives, the entry names, a second run served from the file, and
// files that must not be used (another device's stamp, damaged, too large) being replaced safely.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gpu/adapter_selection.h"
#include "gpu/pipeline_cache.h"
#include "gpu/pipeline_registry.h"
#include "gpu_test_support.h"
#include "kernels/kernel_registry.h"
#include "package/data_locations.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace pipeline_cache_test {

using gpu::PipelineRegistry;
using gpu_test::LogCapture;
namespace fs = std::filesystem;

namespace {

// Drives the pipeline registry against a cache file in a temporary folder and judges it by its
// counters, its log lines and the bytes left on disk. SetUp points HALVANE_PIPELINE_CACHE at a
// file that does not exist yet, and run() performs one full cycle from queueing to closing, so two
// calls in one test act as two program runs sharing that file. The registry is shared static
// state, so it is reset at the end of a cycle and again after the test.
class PipelineCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::cpu_device::restoreAdapters();
    gpu::resetAdapterChoiceForTesting();
    folder = fs::temp_directory_path() / "pipeline-cache";
    fs::remove_all(folder);
    fs::create_directories(folder / "kernels");
    // Neither "new" nor "new/folder" is created here, so the first save has to make them.
    cacheFile = folder / "new" / "folder" / "cache.bin";
    platform::setEnvironment("HALVANE_PIPELINE_CACHE", cacheFile.string());
    for (const char* name : {"ray.dxil", "ray-filter.dxil", "post-glare.dxil"}) {
      // All three files hold the same kernel text. Their entries still differ because the key
      // begins with the file name, hence three stores in a first run and not one.
      platform::writeFileAtomically(folder / "kernels" / name, kernels::kernelFileText("ray", {}));
      kernelFiles.push_back(folder / "kernels" / name);
    }
  }
  void TearDown() override { PipelineRegistry::reset(); }

  // One run: queue the kernels, wait for them, close the cache; the counters of the run.
  gpu::PipelineStats run(const std::vector<fs::path>& files) {
    PipelineRegistry::enqueue(files, 1, 0);
    PipelineRegistry::waitAll();
    while (PipelineRegistry::instance().liveWorkers() != 0) std::this_thread::yield();  // workers count after the futures
    // Read before reset(), and only once no worker is alive, or a late count could be missed.
    const gpu::PipelineStats stats = PipelineRegistry::stats();
    // Closing the cache must finish the save: callers inspect the file as soon as run() returns.
    PipelineRegistry::reset();
    return stats;
  }

  fs::path folder;
  fs::path cacheFile;
  std::vector<fs::path> kernelFiles;
};

TEST_F(PipelineCacheTest, PathFromTheEnvironment) {
  const fs::path standard = k3pkg::resolveCacheFolder().path / "ShaderCache" / "pipelines-v1.bin";
  // SetUp has already set the variable to cacheFile, yet this is the standard path: only
  // pipelineCacheOverride() looks at the variable.
  EXPECT_EQ(gpu::pipelineCachePath(), standard);
  // Null means unset. Unset, empty and "x" fall back to the standard path, "0" gives an empty
  // path, which turns the cache off, and a full path is taken as it is.
  const std::pair<const char*, fs::path> cases[] = {
      {nullptr, standard}, {"", standard}, {"0", fs::path()}, {"x", standard}, {"/c/p.bin", "/c/p.bin"}};
  for (const auto& [value, expected] : cases) {
    if (value) {
      platform::setEnvironment("HALVANE_PIPELINE_CACHE", value);
    } else {
      platform::unsetEnvironment("HALVANE_PIPELINE_CACHE");
    }
    EXPECT_EQ(gpu::pipelineCacheOverride(), expected) << (value ? value : "unset");
  }
}

TEST_F(PipelineCacheTest, EntryNamesHashTheKernelAndTheSalt) {
  EXPECT_EQ(gpu::pipelineCacheHash(""), 0x14650FB0739D0383ull);
  // One step of the hash: XOR the byte in (0x61 is 'a'), then multiply, wrapping at 64 bits. With
  // no bytes the start value comes back unchanged.
  EXPECT_EQ(gpu::pipelineCacheHash("a"), (0x14650FB0739D0383ull ^ 0x61) * 0x100000001B3ull);
  const std::u16string key = gpu::pipelineCacheKey("some/folder/ray.dxil", "", 0xABC);
  // 8 characters of "ray.dxil", the '#', 16 hex digits of hash and 16 of the last argument,
  // zero-padded: 8 + 1 + 16 + 16 = 41. The folder is dropped.
  EXPECT_EQ(key.size(), 41u);
  EXPECT_EQ(key, u"ray.dxil#14650fb0739d03830000000000000abc");
  // The same bytes in another folder share the entry; other bytes do not.
  EXPECT_EQ(gpu::pipelineCacheKey("x/ray.dxil", "k", 1), gpu::pipelineCacheKey("y/ray.dxil", "k", 1));
  EXPECT_NE(gpu::pipelineCacheKey("x/ray.dxil", "k", 1), gpu::pipelineCacheKey("x/ray.dxil", "l", 1));
}

TEST_F(PipelineCacheTest, ASecondRunTakesItsPipelinesFromTheFile) {
  LogCapture log;
  const gpu::PipelineStats first = run(kernelFiles);
  EXPECT_EQ(first.cacheHits, 0u);
  EXPECT_EQ(first.cacheStores, 3u);
  ASSERT_TRUE(fs::is_regular_file(cacheFile));  // its folder was created by the save
  EXPECT_FALSE(log.starting("PIPELINE CACHE saved mb=0 serialize_ms=").empty());

  // The same kernel copied to another folder is served from the same entry.
  fs::create_directories(folder / "copy");
  fs::copy_file(kernelFiles[0], folder / "copy" / "ray.dxil");
  // Four files but three entries: both copies of ray.dxil hit the same one, so there are 4 hits
  // and nothing to store.
  const gpu::PipelineStats second = run({kernelFiles[0], kernelFiles[1], kernelFiles[2], folder / "copy" / "ray.dxil"});
  EXPECT_EQ(second.cacheHits, 4u);
  EXPECT_EQ(second.cacheStores, 0u);
  EXPECT_EQ(second.failed, 0u);
  // The log spans both runs, and only the second found a file to open.
  EXPECT_EQ(log.starting("PIPELINE CACHE opened " + cacheFile.string() + " (0 MB)").size(), 1u);
}

TEST_F(PipelineCacheTest, AFileThatCannotBeUsedStartsAgainAndIsReplaced) {
  run(kernelFiles);
  std::string good = platform::readFile(cacheFile);
  std::string foreign = good;
  // XOR with a non-zero value is certain to change the byte, while the length stays right.
  foreign[4] ^= 0x5A;  // another adapter's stamp
  struct Case {
    const char* name;
    std::string bytes;
    // Empty when the file is expected to be passed over without a refusal line.
    std::string line;
  };
  // The wording is the same for both refusals; only the code tells a foreign stamp from a
  // truncated file. An empty file counts as no cache and is not reported.
  const std::vector<Case> cases = {
      {"foreign stamp", foreign, "PIPELINE CACHE cache.bin not usable (0x887e0001, driver or GPU changed): started again"},
      {"damaged", good.substr(0, good.size() - 3), "PIPELINE CACHE cache.bin not usable (0x80070057, driver or GPU changed): started again"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the valid cache that the previous case's runs left behind.
    platform::writeFileAtomically(cacheFile, c.bytes);
    LogCapture log;
    const gpu::PipelineStats stats = run(kernelFiles);
    EXPECT_EQ(stats.cacheHits, 0u);
    EXPECT_EQ(stats.cacheStores, 3u);
    const std::vector<std::string> refused = log.starting("PIPELINE CACHE cache.bin not usable");
    EXPECT_EQ(refused, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    EXPECT_TRUE(log.starting("PIPELINE CACHE opened").empty());
    // The file was rewritten and serves the next run; no temporary file is left.
    EXPECT_EQ(run(kernelFiles).cacheHits, 3u);
    // Lists the whole folder, so a leftover temporary file under whatever name would show.
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(cacheFile.parent_path())) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{"cache.bin"});
  }
}

TEST_F(PipelineCacheTest, AFileOfOneGibibyteIsNeverRead) {
  fs::create_directories(cacheFile.parent_path());
  {
    const platform::File file = platform::File::open(cacheFile, platform::File::Mode::createTruncate);
    // Sets the length to exactly the limit, so the limit itself must already be refused.
    file.truncate(gpu::kPipelineCacheFileLimit);  // sparse
  }
  LogCapture log;
  const gpu::PipelineStats stats = run(kernelFiles);
  EXPECT_EQ(log.starting("PIPELINE CACHE over 1 GB"), std::vector<std::string>{"PIPELINE CACHE over 1 GB: started again"});
  EXPECT_EQ(stats.cacheStores, 3u);
  // The huge file has been replaced by a real cache of under 1 MiB.
  EXPECT_LT(fs::file_size(cacheFile), 1u << 20);
}

TEST_F(PipelineCacheTest, TheCacheSwitchedOffReadsAndWritesNothing) {
  platform::setEnvironment("HALVANE_PIPELINE_CACHE", "0");
  LogCapture log;
  const gpu::PipelineStats stats = run(kernelFiles);
  // Pipelines are still built with the cache off; only the file is left out.
  EXPECT_EQ(stats.done, 3u);
  EXPECT_EQ(stats.cacheHits, 0u);
  EXPECT_EQ(stats.cacheStores, 0u);
  EXPECT_TRUE(log.starting("PIPELINE CACHE").empty());
  EXPECT_FALSE(fs::exists(gpu::pipelineCachePath()));
}

TEST_F(PipelineCacheTest, AnOlderSnapshotNeverOverwritesANewerFile) {
  PipelineRegistry::enqueue(kernelFiles, 1, 0);
  PipelineRegistry::waitAll();
  PipelineRegistry::reset();
  const std::string written = platform::readFile(cacheFile);
  gpu::PipelineCacheSnapshot old;
  old.cachePath = cacheFile;
  // Not a usable cache, so if these bytes were written the comparison below would fail.
  old.bytes = {1, 2, 3};
  old.generation = 1;  // the run's saves had later numbers
  // Called directly, after reset(): the record of the newest generation saved has to outlive the
  // reset for this snapshot to be dropped.
  PipelineRegistry::saveCache(old);
  EXPECT_EQ(platform::readFile(cacheFile), written);
}

}  // namespace

}  // namespace pipeline_cache_test

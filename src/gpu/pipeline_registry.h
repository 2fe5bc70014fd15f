#pragma once

// The process-wide registry of compute pipelines compiled ahead of need on background threads, keyed
// by kernel path. It owns a device of its own (normally the very device the renderer gets, since a
// device is created once per adapter) and the shared root signature.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gpu/pipeline_cache.h"
#include "platform/d3d12/d3d12.h"
#include "platform/thread_priority.h"

namespace gpu {

struct PipelineStats {
  std::uint64_t queued = 0;
  std::uint64_t done = 0;
  std::uint64_t failed = 0;
  std::int32_t compilesInFlight = 0;
  std::uint64_t cacheHits = 0;
  std::uint64_t cacheStores = 0;
};

using PipelineFuture = std::shared_future<ComPtr<ID3D12PipelineState>>;

struct PipelineJob {
  std::filesystem::path path;
  std::shared_ptr<std::promise<ComPtr<ID3D12PipelineState>>> promise;
  int priority = 0;  // 0 normal, 2 background (any other value: below normal)
};

class PipelineRegistry {
 public:
  // The one registry (created on first use, never destroyed).
  static PipelineRegistry& instance();

  // Queues every path not yet known and tops the workers up to the thread count (0: the default).
  // Creates the registry's device, root signature and cache first when it has none; throws when that fails.
  static void enqueue(const std::vector<std::filesystem::path>& paths, unsigned threadCount, int priority);
  // The counters, read one by one without the lock.
  static PipelineStats stats();
  // Waits for every future known now.
  static void waitAll();
  // Drops queued jobs (their futures break), joins the workers, releases device, root signature and cache.
  static void reset();
  // Half the hardware threads, clamped to 2 to 8.
  static unsigned defaultThreadCount(unsigned hardwareThreads);

  // The registry's root signature when the device is the registry's and the bytes equal its own.
  ComPtr<ID3D12RootSignature> rootSignatureFor(ID3D12Device* device, const std::vector<unsigned char>& bytes);
  // The future of the path (lexically normal) when device and root signature are the registry's.
  std::optional<PipelineFuture> futureFor(ID3D12Device* device, ID3D12RootSignature* rootSignature,
                                          const std::filesystem::path& path);
  // True when device and root signature are the registry's.
  bool serves(ID3D12Device* device, ID3D12RootSignature* rootSignature);
  ComPtr<ID3D12Device> device();
  ComPtr<ID3D12RootSignature> rootSignature();
  unsigned liveWorkers();
  // Puts every background worker back to normal priority from now on.
  void raiseBackgroundWorkers();
  // From now on background jobs run below normal priority until raiseBackgroundWorkers.
  void lowerBackgroundWorkers();
  bool backgroundWorkersRaised();
  // The futures of the paths the registry holds (others are skipped).
  std::vector<PipelineFuture> heldFutures(const std::vector<std::filesystem::path>& paths);
  // How many of the paths the registry does not hold yet.
  std::size_t countNotHeld(const std::vector<std::filesystem::path>& paths);

  // The pipeline cache as the compile sees it: a library for this device and root signature, or none.
  struct CacheAccess {
    ComPtr<ID3D12PipelineLibrary> library;
    ID3D12Device* device = nullptr;
    std::u16string entryName;
    std::filesystem::path cachePath;
  };
  CacheAccess cacheFor(ID3D12Device* device, ID3D12RootSignature* rootSignature, const std::filesystem::path& path,
                       const std::string& bytes);
  void countCacheHit();
  // Stores a new pipeline in the library and writes the file when no job is waiting.
  void storeCompiled(const CacheAccess& cache, ID3D12PipelineState* pipeline);
  // The library's bytes (an empty snapshot without library or path, or when serialising fails).
  static PipelineCacheSnapshot serializeCache(ID3D12PipelineLibrary* library, const std::filesystem::path& cachePath);
  // Writes a non-empty snapshot newer than the last one written, through a temporary file.
  static void saveCache(const PipelineCacheSnapshot& snapshot);

 private:
  PipelineRegistry() = default;
  void workerMain();
  void openCache(ID3D12Device* device, const std::vector<unsigned char>& rootSignatureBytes);
  void closeCache();

  std::mutex mutex_;
  ComPtr<ID3D12Device> device_;
  ComPtr<ID3D12RootSignature> rootSignature_;
  std::vector<unsigned char> rootSignatureBytes_;
  std::map<std::filesystem::path, PipelineFuture> futures_;
  std::deque<PipelineJob> queue_;
  // The workers run detached: each leaves when the queue is empty, counting itself out under the lock and
  // waking reset, which waits for the last.
  std::condition_variable workersDone_;
  std::uint32_t liveWorkers_ = 0;
  std::atomic<std::uint64_t> queued_{0};
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::atomic<std::uint64_t> cacheHits_{0};
  std::atomic<std::uint64_t> cacheStores_{0};
  bool raised_ = true;
  std::vector<platform::ThreadId> backgroundThreads_;
};

}  // namespace gpu

/*
 * Compiles compute pipelines on detached worker threads and hands them out as shared futures, one
 * per normalised kernel path. enqueue builds the device and root signature on first need, stores a
 * future and queues a job with the matching promise; a worker takes the job, compiles without the
 * lock and fulfils the promise with a pipeline or an exception. One mutex guards the queue, the
 * futures, the device objects and the worker count, so waiting for a compile has to happen outside
 * it.
 */
#include "gpu/pipeline_registry.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "gpu/adapter_selection.h"
#include "gpu/compute_pipeline.h"
#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "platform/log_line.h"
#include "platform/processor_count.h"
#include "platform/text.h"

namespace gpu {

namespace fs = std::filesystem;

PipelineRegistry& PipelineRegistry::instance() {
  static PipelineRegistry* registry = new PipelineRegistry;  // never destroyed: workers may outlive main
  return *registry;
}

unsigned PipelineRegistry::defaultThreadCount(unsigned hardwareThreads) {
  // Halving 16 gives 8; 32 gives 16 and is cut to 8, while 2 or 0 is lifted to 2.
  return std::clamp(hardwareThreads / 2, 2u, 8u);
}

void PipelineRegistry::enqueue(const std::vector<fs::path>& paths, unsigned threadCount, int priority) {
  PipelineRegistry& r = instance();
  std::lock_guard lock(r.mutex_);
  if (!r.device_) {
    const ComPtr<IDXGIAdapter1> adapter = adapterChoice();
    if (!adapter) throwIfFailed(DXGI_ERROR_NOT_FOUND, "Hardware GPU");
    enableDebugLayer();
    ComPtr<ID3D12Device> device;
    throwIfFailed(D3D12CreateDevice(adapter.Get(), D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(device.GetAddressOf())), "D3D12");
    installInfoQueueCallback(device.Get());
    const ComPtr<ID3DBlob> blob = buildRootSignature(16);
    ComPtr<ID3D12RootSignature> rootSignature;
    throwIfFailed(device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                              IID_PPV_ARGS(rootSignature.GetAddressOf())),
                  "Root signature");
    const auto* bytes = static_cast<const unsigned char*>(blob->GetBufferPointer());
    // The members are filled only after the creations above have succeeded. An earlier throw
    // leaves device_ null, so the next enqueue starts again from the adapter.
    r.device_ = device;
    r.rootSignature_ = rootSignature;
    r.rootSignatureBytes_.assign(bytes, bytes + blob->GetBufferSize());
    r.openCache(r.device_.Get(), r.rootSignatureBytes_);
  }
  for (const fs::path& path : paths) {
    // Different spellings of a path, such as "a/../k" and "k", become one key without a look at
    // the disk. A failed compile keeps its entry too, so its path is not queued again before a
    // reset.
    const fs::path key = path.lexically_normal();
    if (r.futures_.count(key)) continue;
    auto promise = std::make_shared<std::promise<ComPtr<ID3D12PipelineState>>>();
    r.futures_.emplace(key, promise->get_future().share());
    r.queue_.push_back(PipelineJob{path, promise, priority});
    r.queued_.fetch_add(1);
  }
  const unsigned count = threadCount ? threadCount : defaultThreadCount(platform::usableProcessorCount());
  // No more workers run than there are waiting jobs: with 3 jobs, none alive and a count of 8, 3
  // start. Busy workers count as well, because they come back to the queue. The count rises here,
  // under the lock, so reset also waits for a thread that has not begun to run.
  while (r.liveWorkers_ < count && r.liveWorkers_ < r.queue_.size()) {
    ++r.liveWorkers_;
    std::thread([&r] { r.workerMain(); }).detach();
  }
}

void PipelineRegistry::workerMain() {
  for (;;) {
    PipelineJob job;
    ComPtr<ID3D12Device> device;
    ComPtr<ID3D12RootSignature> rootSignature;
    {
      std::lock_guard lock(mutex_);
      // Finding the queue empty and counting out happen under one lock. With a gap between them,
      // enqueue could rely on a worker that is about to leave, and its job would stay queued.
      if (queue_.empty()) {
        --liveWorkers_;
        workersDone_.notify_all();
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
      device = device_;
      rootSignature = rootSignature_;
    }
    const auto start = std::chrono::steady_clock::now();
    const platform::ThreadId self = platform::currentThreadId();
    const bool lowered = job.priority != 0;
    if (lowered) platform::setThreadBelowNormal(self, true);
    bool registered = false;
    if (job.priority == 2) {
      std::lock_guard lock(mutex_);
      if (raised_) {
        platform::setThreadBelowNormal(self, false);
      } else {
        backgroundThreads_.push_back(self);
        registered = true;
      }
    }
    bool failed = false;
    try {
      job.promise->set_value(compileComputePipeline(device.Get(), rootSignature.Get(), job.path));
    } catch (...) {
      failed = true;
      // The exception travels to whoever calls get on the future. If it left this detached
      // thread's function, it would end the whole process.
      job.promise->set_exception(std::current_exception());
    }
    // The id must leave the list before this thread takes other work or ends, or a later raise
    // would change the priority of a thread that no longer runs a background job.
    if (registered) {
      std::lock_guard lock(mutex_);
      std::erase(backgroundThreads_, self);
    }
    if (lowered) platform::setThreadBelowNormal(self, false);
    std::uint64_t doneNow = 0, queuedNow = 0;
    {
      std::lock_guard lock(mutex_);
      // Failures count as done too: a third job that fails out of 10 logs "3/10". The promise is
      // already fulfilled here, so a waiter can wake before this counter moves.
      doneNow = done_.fetch_add(1) + 1;
      if (failed) failed_.fetch_add(1);
      queuedNow = queued_.load();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    platform::writeLogLine(std::string("SHADER WARMUP ") + (failed ? "FAILED " : "compiled ") +
                           platform::logSafe(job.path.filename().string()) + " " + platform::formatFixed(seconds, 1) +
                           " s (" + platform::formatUInt(doneNow) + "/" + platform::formatUInt(queuedNow) + ")");
  }
}

PipelineStats PipelineRegistry::stats() {
  PipelineRegistry& r = instance();
  PipelineStats s;
  s.queued = r.queued_.load();
  s.done = r.done_.load();
  s.failed = r.failed_.load();
  s.compilesInFlight = compilesInFlight.load();
  s.cacheHits = r.cacheHits_.load();
  s.cacheStores = r.cacheStores_.load();
  return s;
}

void PipelineRegistry::waitAll() {
  PipelineRegistry& r = instance();
  std::vector<PipelineFuture> futures;
  {
    std::lock_guard lock(r.mutex_);
    // The futures are copied so the wait runs unlocked; workers need this mutex to take their next
    // job, and holding it would block them for good. wait, unlike get, does not rethrow a failed
    // compile.
    for (const auto& [path, future] : r.futures_) futures.push_back(future);
  }
  for (const PipelineFuture& f : futures) f.wait();
}

void PipelineRegistry::reset() {
  PipelineRegistry& r = instance();
  {
    std::unique_lock lock(r.mutex_);
    r.queue_.clear();  // the dropped promises break their futures
    // The wait gives up the lock, so running workers can finish their current job, find the queue
    // empty and count out. Clearing the device and counters before that would let a late job count
    // into the fresh totals.
    r.workersDone_.wait(lock, [&r] { return r.liveWorkers_ == 0; });
    r.futures_.clear();
    r.rootSignature_ = nullptr;
    r.device_ = nullptr;
    r.rootSignatureBytes_.clear();
    r.queued_ = 0;
    r.done_ = 0;
    r.failed_ = 0;
  }
  // Outside the queue lock: a store takes the store lock first and the queue lock inside it.
  r.closeCache();
}

ComPtr<ID3D12RootSignature> PipelineRegistry::rootSignatureFor(ID3D12Device* device, const std::vector<unsigned char>& bytes) {
  std::lock_guard lock(mutex_);
  if (device_ && device_.Get() == device && rootSignature_ && rootSignatureBytes_ == bytes) return rootSignature_;
  return nullptr;
}

bool PipelineRegistry::serves(ID3D12Device* device, ID3D12RootSignature* rootSignature) {
  std::lock_guard lock(mutex_);
  return device_ && device_.Get() == device && rootSignature_ && rootSignature_.Get() == rootSignature;
}

std::optional<PipelineFuture> PipelineRegistry::futureFor(ID3D12Device* device, ID3D12RootSignature* rootSignature,
                                                          const fs::path& path) {
  std::lock_guard lock(mutex_);
  if (!device_ || device_.Get() != device || !rootSignature_ || rootSignature_.Get() != rootSignature) return std::nullopt;
  auto it = futures_.find(path.lexically_normal());
  if (it == futures_.end()) return std::nullopt;
  // The future may still be pending or hold a failure, so get on it can block or throw.
  return it->second;
}

ComPtr<ID3D12Device> PipelineRegistry::device() {
  std::lock_guard lock(mutex_);
  return device_;
}

ComPtr<ID3D12RootSignature> PipelineRegistry::rootSignature() {
  std::lock_guard lock(mutex_);
  return rootSignature_;
}

unsigned PipelineRegistry::liveWorkers() {
  std::lock_guard lock(mutex_);
  return liveWorkers_;
}

void PipelineRegistry::raiseBackgroundWorkers() {
  std::lock_guard lock(mutex_);
  if (raised_) return;
  // The flag and the list change under the same lock. A worker either registered before this and
  // is raised by the loop, or sees raised_ afterwards and raises itself.
  raised_ = true;
  for (platform::ThreadId t : backgroundThreads_) platform::setThreadBelowNormal(t, false);
}

void PipelineRegistry::lowerBackgroundWorkers() {
  std::lock_guard lock(mutex_);
  // Running threads keep their priority; only background jobs that check the flag later stay
  // lowered.
  raised_ = false;
}

bool PipelineRegistry::backgroundWorkersRaised() {
  std::lock_guard lock(mutex_);
  return raised_;
}

std::vector<PipelineFuture> PipelineRegistry::heldFutures(const std::vector<fs::path>& paths) {
  std::lock_guard lock(mutex_);
  std::vector<PipelineFuture> out;
  for (const fs::path& path : paths) {
    if (auto it = futures_.find(path.lexically_normal()); it != futures_.end()) out.push_back(it->second);
  }
  return out;
}

std::size_t PipelineRegistry::countNotHeld(const std::vector<fs::path>& paths) {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const fs::path& path : paths) {
    // Nothing is remembered between paths, so an unknown path listed twice counts twice although
    // enqueue would queue it once.
    if (!futures_.count(path.lexically_normal())) ++count;
  }
  return count;
}

}  // namespace gpu

// The texture service's loader thread: the level data of queued loads is copied into the upload ring,
// row by row in the GPU's copy layout, so that the drawing thread only records mappings and copies.

#include <algorithm>
#include <cstring>

#include "textures/texture_service_impl.h"

namespace texsvc {
namespace {
namespace texture_service_loader_local {

// Rows of one level from the mip set (tightly packed) into the ring at the level's row pitch; what
// the mip set lacks stays zero.
void copyLevel(const GpuTex& t, std::uint32_t level, std::uint8_t* out) {
  const MipSet& m = *t.mips;
  const D3D12_SUBRESOURCE_FOOTPRINT& f = t.footprints[level].Footprint;
  const std::uint64_t rowSize = t.rowBytes[level];
  const std::uint32_t rows = t.rowCounts[level];
  const bool known = m.data && level < m.levelOffsets.size() && level < m.levelSizes.size();
  const std::uint64_t have = known ? m.levelSizes[level] : 0;
  for (std::uint32_t j = 0; j < rows; ++j) {
    std::uint8_t* row = out + std::uint64_t{j} * f.RowPitch;
    const std::uint64_t at = std::uint64_t{j} * rowSize;
    const std::uint64_t n = at < have ? std::min(rowSize, have - at) : 0;
    if (n > 0) std::memcpy(row, m.data + m.levelOffsets[level] + at, n);
    if (n < rowSize) std::memset(row + n, 0, rowSize - n);
  }
}

}  // namespace texture_service_loader_local
}  // namespace

void Service::Impl::pushJob(std::shared_ptr<Job> job) {
  {
    std::lock_guard lock(loaderMutex);
    loaderQueue.push_back(std::move(job));
  }
  loaderWork.notify_one();
}

void Service::Impl::runLoader() {
  std::unique_lock lock(loaderMutex);
  for (;;) {
    // 1., 2.
    loaderWork.wait(lock, [&] { return loaderStop || !loaderQueue.empty(); });
    if (loaderStop) return;
    std::shared_ptr<Job> job = std::move(loaderQueue.front());
    loaderQueue.pop_front();
    ++loaderBusy;
    const bool cancelled = job->cancelled;
    lock.unlock();

    // 3.
    const GpuTex& t = *job->texture;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> plan;
    std::uint64_t size = 0;
    for (std::uint32_t l = job->firstLevel; l <= job->lastLevel && l < t.mipCount; ++l) {
      plan.emplace_back(l, size);
      size += t.stagedBytes(l);
    }
    lock.lock();
    // 4. A load that can never fit (or was cancelled meanwhile) comes back without being staged.
    if (cancelled || size > ringBytes) {
      --loaderBusy;
      job->cancelled = true;
      finishedJobs.push_back(std::move(job));
      ringSignal.notify_all();
      continue;
    }
    // 5.
    std::uint64_t f = ringHead;
    if (f % ringBytes + size > ringBytes) f = (f / ringBytes + 1) * ringBytes;
    while (f + size - ringFreeUpTo > ringBytes) {
      loaderWaiting = true;
      waitFreeUpTo = ringFreeUpTo;
      ringSignal.notify_all();
      ringSignal.wait(lock);
      loaderWaiting = false;
      if (loaderStop) return;
    }
    ringHead = f + size;
    lock.unlock();

    // 6.
    const std::uint64_t base = f % ringBytes;
    for (auto& [level, offset] : plan) {
      texture_service_loader_local::copyLevel(t, level, ringData + base + offset);
      offset += base;
    }
    // 7.
    job->staged = std::move(plan);
    job->ringStart = f;
    job->ringEnd = f + size;
    job->stagedBytes = size;

    // 8.
    lock.lock();
    finishedJobs.push_back(std::move(job));
    --loaderBusy;
    lock.unlock();
    ringSignal.notify_all();
    lock.lock();
  }
}

void Service::Impl::stopLoader() {
  if (!loader.joinable()) return;
  {
    std::lock_guard lock(loaderMutex);
    loaderStop = true;
  }
  loaderWork.notify_all();
  ringSignal.notify_all();
  loader.join();
  std::lock_guard lock(loaderMutex);
  loaderQueue.clear();
  finishedJobs.clear();
  loaderBusy = 0;
  loaderWaiting = false;
}

}  // namespace texsvc

/*
 * Reads usage and budget of the selected adapter's local memory through DXGI and grades them for
 * display. The adapter is looked up once and then shared by later queries.
 */
#include "app/video_memory.h"

#include <mutex>

#include "gpu/adapter_selection.h"

namespace player {
namespace {
namespace video_memory_local {

struct AdapterHold {
  std::mutex mutex;
  ComPtr<IDXGIAdapter3> adapter;
};

AdapterHold& adapterHold() {
  static AdapterHold hold;
  return hold;
}

}  // namespace video_memory_local
}  // namespace

VideoMemoryMb queryVideoMemoryMb() {
  ComPtr<IDXGIAdapter3> adapter;
  {
    video_memory_local::AdapterHold& hold = video_memory_local::adapterHold();
    std::lock_guard lock(hold.mutex);
    // A lookup that gave nothing is tried again at the next call.
    if (!hold.adapter) hold.adapter = gpu::selectedAdapter3();
    // The copy holds its own reference, so the query runs outside the lock.
    adapter = hold.adapter;
  }
  if (!adapter) return VideoMemoryMb{};
  DXGI_QUERY_VIDEO_MEMORY_INFO info{};
  if (FAILED(adapter->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_LOCAL, &info))) return VideoMemoryMb{};
  return VideoMemoryMb{info.CurrentUsage >> 20, info.Budget >> 20};
}

std::int32_t videoMemoryLevel(const VideoMemoryMb& memory) {
  if (memory.budget == 0 || memory.usage <= memory.budget) return 0;
  // usage * 10 > budget * 12, without overflow for any 64-bit figures.
  const unsigned __int128 usage = memory.usage;
  // With a budget of 1000, a usage of 1200 gives 1 and 1201 gives 2.
  const unsigned __int128 budget = memory.budget;
  return usage * 10 > budget * 12 ? 2 : 1;
}

}  // namespace player

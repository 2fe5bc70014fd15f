// The texture streamer against the whole-array upload: a generated cache of 256 BC1 layers of
// 2048 x 2048 (about 680 MiB with their mips) on a CPU device of 1 GiB (a streaming budget of 512 MiB).
// A camera sweeps the layers faster than they can stream: every frame the feedback asks for level 0 of
// a window of 64 layers that moves on by 32, four times round. Reported: the peak resident bytes against the budget (goal at most 1.0x)
// and the bytes streamed per second against those of texture_bc::uploadArray of the same cache, side by
// side (goal at least 0.7x).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "gpu_rig.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "scene/texture_bc.h"
#include "scene/texture_bc_upload.h"
#include "support/bc_cache_writer.h"
#include "textures/texture_streamer.h"

namespace {

namespace fs = std::filesystem;
constexpr std::uint32_t kLayers = 256, kEdge = 2048;
constexpr std::uint32_t kWindow = 64, kStep = 32, kRounds = 4;
constexpr std::uint64_t kFrameLimit = 256ull << 20;
constexpr std::uint64_t kAdapterBytes = 1ull << 30;
constexpr std::uint32_t kNoRequest = 0xFFFFFFFFu;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Cache {
  fs::path path;
  std::shared_ptr<const texture_bc::CacheFile> file;
  Cache() {
    path = fs::temp_directory_path() / "bench-texture-streaming.k3bc";
    testsupport::BcCacheSpec spec;
    testsupport::BcArraySpec& albedo = spec.arrays.front();
    albedo.id = 1;
    albedo.size = kEdge;
    albedo.layers.assign(kLayers, testsupport::BcLayerSpec{.format = 71, .flags = 1});
    spec.patternedData = true;
    platform::writeFileAtomically(path, testsupport::buildBcCache(spec));
    file = std::make_shared<texture_bc::CacheFile>(texture_bc::readCacheFile(path));
  }
  ~Cache() { fs::remove(path); }
};

// The feedback words of one frame written where the kernels write them.
void writeFeedback(bench::ListRig& rig, texture_streaming::Streamer& s, std::uint32_t first,
                   std::vector<ComPtr<ID3D12Resource>>& keep) {
  std::vector<std::uint32_t> words(2 * std::size_t{s.slotCount}, kNoRequest);
  for (std::uint32_t k = 0; k < kWindow; ++k) words[2 * (std::size_t{(first + k) % kLayers} + 1)] = 0;
  const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_UPLOAD);
  const D3D12_RESOURCE_DESC desc = d3d12::bufferDesc(words.size() * 4);
  ComPtr<ID3D12Resource> staging;
  rig.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                      IID_PPV_ARGS(staging.GetAddressOf()));
  void* mapped = nullptr;
  staging->Map(0, nullptr, &mapped);
  std::memcpy(mapped, words.data(), words.size() * 4);
  staging->Unmap(0, nullptr);
  D3D12_RESOURCE_BARRIER b = texture_streaming::transitionBarrier(
      s.feedbackMap.Get(), D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
      D3D12_RESOURCE_STATE_COPY_DEST);
  rig.list->ResourceBarrier(1, &b);
  rig.list->CopyBufferRegion(s.feedbackMap.Get(), 0, staging.Get(), 0, words.size() * 4);
  std::swap(b.Transition.StateBefore, b.Transition.StateAfter);
  rig.list->ResourceBarrier(1, &b);
  keep.push_back(staging);
}

void sweep(benchmark::State& state) {
  ComPtr<ID3D12Device> device;
  D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(device.GetAddressOf()));
  const Cache cache;
  for (auto _ : state) {
    // The whole array, uploaded at once.
    double wholeBytesPerSecond = 0.0;
    {
      bench::ListRig rig(device.Get());
      const texture_bc::UploadContext context{device.Get(), rig.queue.Get(), 256ull << 20};
      const auto start = std::chrono::steady_clock::now();
      const texture_bc::GpuArray whole = texture_bc::uploadArray(context, *cache.file, 0, 0, false);
      const double seconds = secondsSince(start);
      wholeBytesPerSecond = static_cast<double>(whole.bytesRead) / seconds;
    }

    // The same cache streamed behind the sweeping feedback.
    bench::ListRig rig(device.Get());
    texture_streaming::StreamerOptions options;
    options.cache = cache.file;
    options.slotCount = kLayers + 1;
    options.albedoCacheArray = 0;
    options.albedoFormat = 71;
    texture_streaming::Streamer s(device.Get(), rig.queue.Get(), options, kAdapterBytes);
    const auto start = std::chrono::steady_clock::now();
    std::vector<ComPtr<ID3D12Resource>> keep;
    const std::uint32_t frames = kRounds * kLayers / kStep;
    for (std::uint32_t f = 0; f < frames; ++f) {
      s.updateResidencyMap(rig.list.Get(), kFrameLimit);
      writeFeedback(rig, s, f * kStep, keep);
      s.recordFeedbackCopy(rig.list.Get());
      rig.submitAndWait();
      keep.clear();
      s.readFeedback(true);
    }
    // The last loads land.
    while (!s.isIdle()) {
      s.waitForLoads();
      s.updateResidencyMap(rig.list.Get(), ~std::uint64_t{0});
      rig.submitAndWait();
      s.readFeedback(false);
    }
    const double seconds = secondsSince(start);
    const texture_streaming::StreamerStats stats = s.stats();
    const double streamedBytesPerSecond = static_cast<double>(stats.loadedBytes) / seconds;
    state.counters["budget_mb"] = static_cast<double>(stats.budgetBytes) / (1 << 20);
    state.counters["peak_mb"] = static_cast<double>(stats.peakBytes) / (1 << 20);
    state.counters["peak_vs_budget"] = static_cast<double>(stats.peakBytes) / static_cast<double>(stats.budgetBytes);
    state.counters["full_mb"] = static_cast<double>(stats.fullBytes) / (1 << 20);
    state.counters["loaded_mb"] = static_cast<double>(stats.loadedBytes) / (1 << 20);
    state.counters["evictions"] = static_cast<double>(stats.evictions);
    state.counters["streamed_mb_s"] = streamedBytesPerSecond / (1 << 20);
    state.counters["whole_mb_s"] = wholeBytesPerSecond / (1 << 20);
    state.counters["streamed_vs_whole"] = streamedBytesPerSecond / wholeBytesPerSecond;
  }
}
BENCHMARK(sweep)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // A 1 GiB device: the streaming budget is 512 MiB.
  platform::setEnvironment("HALVANE_CPU_DEVICE_VRAM_MB", "1024");
  return bench::runOnDeviceThreads(argc, argv);
}

// The texture service's start-up cost for a scene of 64 PNG bitmaps of 2048 x 2048 (generated once into
// a folder under the temporary directory): the time until every bitmap's tail is on the GPU, from an empty
// content store (decoded and block-compressed on as many workers as the machine has threads) and from a
// warm one (mapped cache files), side by side, with their ratio. How many workers the cold start kept
// busy: the decode and encode time summed over the workers against the cold wall time, and the process's
// CPU time against it. Then every bitmap asks for level 0 under a budget of 128 MiB: the peak resident
// bytes against the budget.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/d3d12/d3d12.h"
#include "platform/files.h"
#include "platform/imaging.h"
#include "textures/cache_key.h"
#include "textures/texture_service.h"
#include "textures/texture_service_impl.h"

namespace {

namespace fs = std::filesystem;
constexpr std::uint32_t kBitmaps = 64, kEdge = 2048;
constexpr std::uint64_t kBudget = 128ull << 20;

fs::path benchFolder() { return fs::temp_directory_path() / "halvane-bench-texture-service"; }

// The sources, written once: smooth colour ramps with a per-bitmap phase (cheap to encode, not flat).
std::vector<texsvc::BitmapRegistration> sources() {
  const fs::path folder = benchFolder() / "sources";
  fs::create_directories(folder);
  std::vector<texsvc::BitmapRegistration> out;
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t b = 0; b < kBitmaps; ++b) {
    const fs::path path = folder / ("bitmap-" + std::to_string(b) + ".png");
    if (!fs::exists(path)) {
      pixels.resize(std::size_t{kEdge} * kEdge * 4);
      for (std::uint32_t y = 0; y < kEdge; ++y) {
        for (std::uint32_t x = 0; x < kEdge; ++x) {
          std::uint8_t* p = &pixels[(std::size_t{y} * kEdge + x) * 4];
          p[0] = static_cast<std::uint8_t>((x >> 3) + b * 4);
          p[1] = static_cast<std::uint8_t>((y >> 3) + b * 8);
          p[2] = static_cast<std::uint8_t>(((x + y) >> 4) ^ b);
          p[3] = 255;
        }
      }
      platform::writeFileAtomically(path, platform::encodeImage({kEdge, kEdge, platform::PixelLayout::rgba8, pixels.data(), 0}));
    }
    const std::string bytes = platform::readFile(path, 1ull << 30);
    texsvc::BitmapRegistration r;
    r.key = texsvc::sha256(bytes.data(), bytes.size());
    r.transfer = 2;
    r.use = texsvc::bitmap_use::albedo;
    r.format = texsvc::bitmap_format::bc1Srgb;
    r.sourcePath = path;
    r.sourceFolder = folder;
    out.push_back(r);
  }
  return out;
}

struct Device {
  ComPtr<ID3D12Device> device;
  ComPtr<ID3D12CommandQueue> queue;
  Device() {
    D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(device.ReleaseAndGetAddressOf()));
    D3D12_COMMAND_QUEUE_DESC qd{};
    device->CreateCommandQueue(&qd, IID_PPV_ARGS(queue.ReleaseAndGetAddressOf()));
  }
};

std::unique_ptr<texsvc::Service> makeService(const Device& d, const fs::path& cache) {
  texsvc::ServiceOptions o;
  o.cacheFolder = cache;
  o.writeCache = 1;
  o.decodeSources = 1;
  o.workerCount = std::max(1u, std::thread::hardware_concurrency());
  o.adapterMemoryBytes = 2ull << 30;
  o.uploadRingBytes = 256ull << 20;
  o.uploadBytesPerFrame = 256ull << 20;
  return std::make_unique<texsvc::Service>(d.device.Get(), d.queue.Get(), o);
}

// Seconds from the registrations until every tail is resident.
double tailsLoaded(texsvc::Service& s, const std::vector<texsvc::BitmapRegistration>& bitmaps) {
  const auto start = std::chrono::steady_clock::now();
  for (const texsvc::BitmapRegistration& r : bitmaps) s.registerBitmap(r);
  s.submitAndWait(600000);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void coldAndWarm(benchmark::State& state) {
  const std::vector<texsvc::BitmapRegistration> bitmaps = sources();
  const Device d;
  double cold = 0, warm = 0, coldCpu = 0, coldWork = 0;
  std::uint64_t peak = 0, budget = 0, live = 0, workers = 0;
  for (auto _ : state) {
    const fs::path cache = benchFolder() / "cache";
    fs::remove_all(cache);
    {
      auto s = makeService(d, cache);
      const std::clock_t cpu = std::clock();
      cold = tailsLoaded(*s, bitmaps);
      coldCpu = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
      const texsvc::ServiceStats st = s->stats();
      live = st.live;
      coldWork = (st.decodeMs + st.encodeMs) / 1000.0;
      workers = s->internals().workers.size();
    }
    auto s = makeService(d, cache);
    warm = tailsLoaded(*s, bitmaps);
    // Every bitmap wants level 0 (as the kernels' feedback would say) under the budget.
    s->setBudget(kBudget);
    texsvc::Service::Impl& impl = s->internals();
    for (int frame = 0; frame < 8; ++frame) {
      for (std::uint32_t h = 1; h <= kBitmaps; ++h) impl.schedules[h].requestedNow = 0;
      s->readFeedback();
      s->submitAndWait(600000);
      peak = std::max(peak, s->stats().residentBytes);
    }
    budget = s->stats().effectiveBudgetBytes;
  }
  state.counters["cold_s"] = cold;
  state.counters["warm_s"] = warm;
  state.counters["cold_over_warm"] = warm > 0 ? cold / warm : 0;
  state.counters["live"] = static_cast<double>(live);
  state.counters["workers"] = static_cast<double>(workers);
  state.counters["cold_busy_workers"] = cold > 0 ? coldWork / cold : 0;
  state.counters["cold_cpu_over_wall"] = cold > 0 ? coldCpu / cold : 0;
  state.counters["peak_resident_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["budget_MiB"] = static_cast<double>(budget) / (1 << 20);
}
BENCHMARK(coldAndWarm)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Frame generation of our NGX runtime on the CPU device standing for an RTX 40 adapter:
// - BM_GeneratedFrameAgainstTracedFrame: one generated 1920 x 1080 image (DlssgFeature::evaluate,
//   recorded, submitted and waited for) against one 1-sample trace of the sample room at 1280 x 720, its
//   render size, in the same run on the device's threads (8 unless HALVANE_CPU_DEVICE_THREADS says
//   otherwise); goal: at most 0.05.
// - BM_GeneratedFrame: the generation alone.
// - BM_PresentSpacing: the presenter showing jobs of one generated and one rendered image every 50 ms
//   (the interval spread over the two), measured from the window's present sink: how far the gaps
//   between presents stray from the even 25 ms, as the median and the largest share of it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "denoise/dlssg_feature.h"
#include "denoise/frame_generation_presenter.h"
#include "denoise/ngx_pin.h"
#include "denoise/ngx_status.h"
#include "gpu_rig.h"
#include "paired_timing.h"
#include "platform/d3d12/cpu_device_test.h"
#include "platform/d3d12/present_sink.h"
#include "platform/folders.h"
#include "platform/half_float.h"
#include "platform/ui_application.h"
#include "platform/ui_window.h"
#include "renderer/presentation_setup.h"
#include "sample_room.h"

namespace {

namespace cd = platform::cpu_device;

constexpr std::uint32_t kOutW = 1920, kOutH = 1080, kRenderW = 1280, kRenderH = 720;

const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The generation's inputs: a textured finished image, depth of two planes and a pan's motion.
struct GenerationRig {
  bench::ListRig rig;
  DlssgFeature feature;
  ComPtr<ID3D12Resource> image, depth, motion, output;
  DlssgFrame frame;

  explicit GenerationRig(ID3D12Device* device) : rig(device) {
    image = bench::uavTexture(device, DXGI_FORMAT_R8G8B8A8_UNORM, kOutW, kOutH);
    output = bench::uavTexture(device, DXGI_FORMAT_R8G8B8A8_UNORM, kOutW, kOutH);
    depth = bench::uavTexture(device, DXGI_FORMAT_R32_FLOAT, kRenderW, kRenderH);
    motion = bench::uavTexture(device, DXGI_FORMAT_R16G16_FLOAT, kRenderW, kRenderH);
    std::mt19937 random(3);
    std::vector<std::uint32_t> texels(std::size_t{kOutW} * kOutH);
    for (std::uint32_t& t : texels) t = random() | 0xff000000u;
    std::vector<float> z(std::size_t{kRenderW} * kRenderH);
    std::vector<std::array<std::uint16_t, 2>> m(z.size());
    for (std::size_t i = 0; i < z.size(); ++i) {
      const bool near = i % kRenderW > kRenderW / 2;
      z[i] = near ? 0.8f : 0.95f;
      m[i] = {platform::floatToHalf(near ? -6.0f / kOutW : -2.0f / kOutW), platform::floatToHalf(0.0f)};
    }
    std::vector<ComPtr<ID3D12Resource>> keep;
    bench::upload(device, rig.list.Get(), image.Get(), texels, keep);
    bench::upload(device, rig.list.Get(), depth.Get(), z, keep);
    bench::upload(device, rig.list.Get(), motion.Get(), m, keep);
    feature.create(rig.list.Get(), {kOutW, kOutH, 28, kRenderW, kRenderH, true});
    rig.submitAndWait();
    frame.viewToClip = frame.worldToClip = frame.previousWorldToClip = kIdentity;
    frame.motionScaleX = kRenderW;
    frame.motionScaleY = kRenderH;
    frame.nearPlane = 0.01f;
    frame.farPlane = 5000.0f;
  }
  void generate() {
    feature.evaluate(rig.list.Get(), {image.Get(), depth.Get(), motion.Get(), output.Get()}, frame);
    rig.submitAndWait();
  }
};

// Module texts beside the program as the build writes them; the adapter an RTX 40.
bool startNgx(ID3D12Device* device, benchmark::State& state) {
  const std::filesystem::path data = std::filesystem::temp_directory_path() / "bench-frame-generation";
  if (!initNgx(device, data, platform::executableFolder(), false).fgAvailable) {
    state.SkipWithError("DLSS Frame Generation unavailable (are the module texts beside the program?)");
    return false;
  }
  return true;
}

// The generation alone, for profiling.
void BM_GeneratedFrame(benchmark::State& state) {
  cd::setAdaptersForTesting({cd::rtxAdapter()});
  {
    ComPtr<ID3D12Device> device;
    D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(device.GetAddressOf()));
    if (startNgx(device.Get(), state)) {
      GenerationRig generation(device.Get());
      generation.generate();
      for (auto _ : state) generation.generate();
    }
  }
  shutdownNgx();
  cd::restoreAdapters();
}
BENCHMARK(BM_GeneratedFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GeneratedFrameAgainstTracedFrame(benchmark::State& state) {
  cd::setAdaptersForTesting({cd::rtxAdapter()});
  {
    bench::SampleRoom room("bench-frame-generation-room", kRenderW, kRenderH);
    if (startNgx(room.renderer->device.Get(), state)) {
      GenerationRig generation(room.renderer->device.Get());
      const auto trace = [&] { room.renderer->draw(room.camera, {0, 0, 0}, room.lighting); };
      const auto generate = [&] { generation.generate(); };
      for (int i = 0; i < 3; ++i) {  // the structures of the first frames, the first touch of memory
        trace();
        generate();
      }
      bench::paired(state, "traced ms", trace, "generated ms", generate, "ratio");
    }
  }
  shutdownNgx();
  cd::restoreAdapters();
}
BENCHMARK(BM_GeneratedFrameAgainstTracedFrame)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PresentSpacing(benchmark::State& state) {
  namespace ui = platform::ui;
  constexpr double kInterval = 50.0;  // ms between rendered frames
  constexpr std::uint32_t kW = 640, kH = 360;
  ui::ensureApplication();
  ui::WindowEvents events;
  ui::WindowHandle window = ui::createWindow(events, {ui::WindowKind::topLevel, nullptr, "", {0, 0, kW, kH}, false});
  std::mutex mutex;
  std::vector<double> presents;
  cd::setPresentSink(window, [&](const cd::PresentedFrame&) {
    std::lock_guard lock(mutex);
    presents.push_back(perfCounterMs());
  });
  setDefaultPresentMode(1);
  {
    Renderer renderer(kW, kH);
    renderer.createSwapChain(window);
    ComPtr<ID3D12Device> device;
    renderer.presentQueue->GetDevice(IID_PPV_ARGS(device.GetAddressOf()));
    std::vector<ComPtr<ID3D12Resource>> images;
    const D3D12_RESOURCE_DESC desc = renderer.presenter().backBuffer(0)->GetDesc();
    const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
    for (int i = 0; i < 6; ++i) {
      ComPtr<ID3D12Resource>& r = images.emplace_back();
      device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON, nullptr,
                                      IID_PPV_ARGS(r.GetAddressOf()));
    }
    FrameGenerationPresenter presenter(device.Get(), renderer.presentQueue.Get(), renderer.presenter().swapChain(),
                                       renderer.presenter().backBuffer(0), renderer.presenter().backBuffer(1),
                                       renderer.presenter().frameLatencyHandle());
    std::int32_t slot = 0;
    double next = perfCounterMs();
    for (auto _ : state) {
      for (int frame = 0; frame < 40; ++frame) {
        next += kInterval;
        while (perfCounterMs() < next) std::this_thread::sleep_for(std::chrono::microseconds(200));
        presenter.waitSlotFree(slot);
        FrameGenerationJob job;
        job.images = {images[2 * slot].Get(), images[2 * slot + 1].Get()};
        job.count = 2;
        job.slot = slot;
        job.submittedAt = perfCounterMs();
        job.interval = kInterval;
        presenter.submit(job);
        slot = (slot + 1) % 3;
      }
      presenter.waitIdle();
    }
    presenter.stop();
  }
  cd::setPresentSink(window, {});
  ui::destroyWindow(window);
  setDefaultPresentMode(0);
  std::vector<double> stray;
  {
    std::lock_guard lock(mutex);
    for (std::size_t i = 5; i < presents.size(); ++i) {  // after the first jobs set the interval
      stray.push_back(std::abs(presents[i] - presents[i - 1] - kInterval / 2) / (kInterval / 2));
    }
  }
  if (stray.empty()) {
    state.SkipWithError("no presents reached the window");
    return;
  }
  std::sort(stray.begin(), stray.end());
  state.counters["presents"] = static_cast<double>(stray.size() + 1);
  state.counters["median stray"] = stray[stray.size() / 2];
  state.counters["largest stray"] = stray.back();
}
BENCHMARK(BM_PresentSpacing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::runOnDeviceThreads(argc, argv); }

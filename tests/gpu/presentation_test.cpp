// Swap chains and composition on the CPU device: presents reach the window's sink in queue order with
// counts and statistics, the frame-latency object, resizing, and the committed composition tree
// (content, scale transform, clip, opacity) placing a composition chain's frames.

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <chrono>

#include "gpu_test_support.h"
#include "platform/d3d12/dcomp.h"
#include "platform/d3d12/present_sink.h"
#include "platform/system_libraries.h"
#include "platform/ui_application.h"
#include "platform/ui_window.h"

namespace presentation_test {

using namespace gpu_test;
namespace cd = platform::cpu_device;
namespace ui = platform::ui;

namespace {

DXGI_SWAP_CHAIN_DESC1 chainDesc(UINT width, UINT height, UINT flags = 0) {
  DXGI_SWAP_CHAIN_DESC1 d{};
  d.Width = width;
  d.Height = height;
  d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  d.SampleDesc = {1, 0};
  d.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  d.BufferCount = 2;
  d.Scaling = DXGI_SCALING_STRETCH;
  d.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
  d.Flags = flags;
  return d;
}

// Frames a window's sink was given (copied: the pixels are only valid during the call).
struct SinkLog {
  std::mutex mutex;
  std::vector<cd::PresentedFrame> frames;
  std::vector<std::uint32_t> firstPixels;
  explicit SinkLog(HWND window) : window_(window) {
    cd::setPresentSink(window, [this](const cd::PresentedFrame& f) {
      std::lock_guard lock(mutex);
      frames.push_back(f);
      std::uint32_t p = 0;
      std::memcpy(&p, f.pixels, 4);
      firstPixels.push_back(p);
    });
  }
  ~SinkLog() { cd::setPresentSink(window_, {}); }
  std::vector<cd::PresentedFrame> taken() {
    std::lock_guard lock(mutex);
    return frames;
  }

 private:
  HWND window_;
};

class PresentationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cd::setFaults({});
    ui::setHiddenRun(true);
    ui::ensureApplication();
    ui::WindowOptions options;
    options.bounds = {0, 0, 64, 32};
    window = ui::createWindow(events, options);
    ASSERT_EQ(CreateDXGIFactory2(0, IID_PPV_ARGS(factory.GetAddressOf())), S_OK);
  }
  void TearDown() override {
    platform::setLibraryMissingForTesting("dcomp.dll", false);
    ui::destroyWindow(window);
  }

  // Waits until the queue has run everything submitted so far.
  void drain() {
    ++gpu.fenceValue;
    gpu.queue->Signal(gpu.fence.Get(), gpu.fenceValue);
    gpu.fence->SetEventOnCompletion(gpu.fenceValue, nullptr);
  }

  // Fills back buffer i with one 32-bit value through an upload buffer.
  void fill(IDXGISwapChain1* chain, UINT i, std::uint32_t value) {
    ComPtr<ID3D12Resource> back;
    ASSERT_EQ(chain->GetBuffer(i, IID_PPV_ARGS(back.GetAddressOf())), S_OK);
    const D3D12_RESOURCE_DESC d = back->GetDesc();
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT fp{};
    UINT64 total = 0;
    gpu.device->GetCopyableFootprints(&d, 0, 1, 0, &fp, nullptr, nullptr, &total);
    auto up = gpu.buffer(total, D3D12_HEAP_TYPE_UPLOAD);
    void* p = nullptr;
    ASSERT_EQ(up->Map(0, nullptr, &p), S_OK);
    for (UINT64 k = 0; k < total / 4; ++k) std::memcpy(static_cast<char*>(p) + 4 * k, &value, 4);
    up->Unmap(0, nullptr);
    D3D12_TEXTURE_COPY_LOCATION to{};
    to.pResource = back.Get();
    to.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    to.SubresourceIndex = 0;
    D3D12_TEXTURE_COPY_LOCATION from{};
    from.pResource = up.Get();
    from.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    from.PlacedFootprint = fp;
    gpu.list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
    gpu.submitAndWait();
  }

  Gpu gpu;
  ComPtr<IDXGIFactory6> factory;
  ui::WindowEvents events;
  HWND window = nullptr;
};

TEST_F(PresentationTest, PresentsReachTheWindowSinkInOrderAndCountsAdvance) {
  SinkLog sink(window);
  ComPtr<IDXGISwapChain1> chain1;
  const DXGI_SWAP_CHAIN_DESC1 d = chainDesc(0, 0);  // the window's client size
  ASSERT_EQ(factory->CreateSwapChainForHwnd(gpu.queue.Get(), window, &d, nullptr, nullptr, chain1.GetAddressOf()), S_OK);
  ComPtr<IDXGISwapChain3> chain;
  ASSERT_EQ(chain1->QueryInterface(IID_PPV_ARGS(chain.GetAddressOf())), S_OK);
  DXGI_SWAP_CHAIN_DESC1 got{};
  chain->GetDesc1(&got);
  EXPECT_EQ(got.Width, 64u);
  EXPECT_EQ(got.Height, 32u);

  DXGI_FRAME_STATISTICS stats{};
  EXPECT_EQ(chain->GetFrameStatistics(&stats), DXGI_ERROR_FRAME_STATISTICS_DISJOINT);
  fill(chain1.Get(), 0, 0x11111111u);
  fill(chain1.Get(), 1, 0x22222222u);
  std::vector<UINT> indices;
  for (int i = 0; i < 3; ++i) {
    indices.push_back(chain->GetCurrentBackBufferIndex());
    ASSERT_EQ(chain->Present(1, 0), S_OK);
  }
  drain();
  EXPECT_EQ(indices, (std::vector<UINT>{0, 1, 0}));
  UINT last = 0;
  ASSERT_EQ(chain->GetLastPresentCount(&last), S_OK);
  EXPECT_EQ(last, 3u);
  ASSERT_EQ(chain->GetFrameStatistics(&stats), S_OK);
  EXPECT_EQ(stats.PresentCount, 3u);

  const auto frames = sink.taken();
  ASSERT_EQ(frames.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].presentCount, i + 1);
    EXPECT_EQ(frames[i].width, 64u);
    EXPECT_FALSE(frames[i].composed);
    EXPECT_EQ(frames[i].syncInterval, 1u);
  }
  EXPECT_EQ(sink.firstPixels, (std::vector<std::uint32_t>{0x11111111u, 0x22222222u, 0x11111111u}));

  // A test present shows nothing; a tearing present is refused where tearing is not offered.
  EXPECT_EQ(chain->Present(0, DXGI_PRESENT_TEST), S_OK);
  EXPECT_EQ(chain->Present(0, DXGI_PRESENT_ALLOW_TEARING), DXGI_ERROR_INVALID_CALL);
  chain->GetLastPresentCount(&last);
  EXPECT_EQ(last, 3u);
  BOOL tearing = TRUE;
  ASSERT_EQ(factory->CheckFeatureSupport(DXGI_FEATURE_PRESENT_ALLOW_TEARING, &tearing, sizeof tearing), S_OK);
  EXPECT_EQ(tearing, FALSE);
}

// A present that a window shows has reached the window's sink when it returns, however long the queue
// takes to get to it: the window's next messages then paint it, not those after the next frame.
TEST_F(PresentationTest, APresentReturnsWithItsImageAtTheWindowsSink) {
  SinkLog sink(window);
  ComPtr<IDXGISwapChain1> chain;
  const DXGI_SWAP_CHAIN_DESC1 d = chainDesc(0, 0);
  ASSERT_EQ(factory->CreateSwapChainForHwnd(gpu.queue.Get(), window, &d, nullptr, nullptr, chain.GetAddressOf()), S_OK);
  fill(chain.Get(), 0, 0x33333333u);
  fill(chain.Get(), 1, 0x44444444u);
  cd::Faults slow;
  slow.slowQueueMs = 30;
  cd::setFaults(slow);
  for (std::size_t presented = 1; presented <= 2; ++presented) {
    ASSERT_EQ(chain->Present(0, 0), S_OK);
    EXPECT_EQ(sink.taken().size(), presented);
  }
  cd::setFaults({});
  EXPECT_EQ(sink.firstPixels, (std::vector<std::uint32_t>{0x33333333u, 0x44444444u}));
}

// A present still queued when the application lets go of its swap chain and queue holds their last
// references: the queue then ends on its own thread once the present has run (it used to wait for
// its own thread, which ends the process).
TEST_F(PresentationTest, AQueueWhoseLastReferenceIsAQueuedPresentEndsOnItsOwnThread) {
  cd::Faults slow;
  slow.slowQueueMs = 100;
  cd::setFaults(slow);
  {
    const D3D12_COMMAND_QUEUE_DESC q{D3D12_COMMAND_LIST_TYPE_DIRECT};
    ComPtr<ID3D12CommandQueue> queue;
    ASSERT_EQ(gpu.device->CreateCommandQueue(&q, IID_PPV_ARGS(queue.GetAddressOf())), S_OK);
    ComPtr<IDXGISwapChain1> chain;
    const auto d = chainDesc(16, 16);
    ASSERT_EQ(factory->CreateSwapChainForComposition(queue.Get(), &d, nullptr, chain.GetAddressOf()), S_OK);
    EXPECT_EQ(chain->Present(0, 0), S_OK);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  cd::setFaults({});
  // The device goes on serving its other queues.
  drain();
  EXPECT_EQ(gpu.device->GetDeviceRemovedReason(), S_OK);
}

TEST_F(PresentationTest, TheLatencyObjectTracksFramesInFlight) {
  ComPtr<IDXGISwapChain1> chain1;
  ComPtr<IDXGISwapChain1> plain1;
  auto d = chainDesc(16, 16, DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT);
  ASSERT_EQ(factory->CreateSwapChainForComposition(gpu.queue.Get(), &d, nullptr, chain1.GetAddressOf()), S_OK);
  d.Flags = 0;
  ASSERT_EQ(factory->CreateSwapChainForComposition(gpu.queue.Get(), &d, nullptr, plain1.GetAddressOf()), S_OK);
  ComPtr<IDXGISwapChain2> chain, plain;
  chain1->QueryInterface(IID_PPV_ARGS(chain.GetAddressOf()));
  plain1->QueryInterface(IID_PPV_ARGS(plain.GetAddressOf()));
  EXPECT_EQ(plain->SetMaximumFrameLatency(1), DXGI_ERROR_INVALID_CALL);
  EXPECT_EQ(plain->GetFrameLatencyWaitableObject(), nullptr);

  ASSERT_EQ(chain->SetMaximumFrameLatency(1), S_OK);
  HANDLE waitable = chain->GetFrameLatencyWaitableObject();
  ASSERT_NE(waitable, nullptr);
  EXPECT_EQ(platform::waitForEvent(waitable, 0), WAIT_OBJECT_0);  // room for the first frame
  EXPECT_EQ(platform::waitForEvent(waitable, 0), WAIT_TIMEOUT);   // and no more
  ASSERT_EQ(chain->Present(0, 0), S_OK);
  drain();
  EXPECT_EQ(platform::waitForEvent(waitable, 0), WAIT_OBJECT_0);
  chain.Reset();
  chain1.Reset();
  platform::closeEvent(waitable);  // the caller's handle outlives the chain
}

TEST_F(PresentationTest, ResizeNeedsEveryBackBufferReferenceGone) {
  ComPtr<IDXGISwapChain1> chain;
  const auto d = chainDesc(0, 0);
  ASSERT_EQ(factory->CreateSwapChainForHwnd(gpu.queue.Get(), window, &d, nullptr, nullptr, chain.GetAddressOf()), S_OK);
  ComPtr<ID3D12Resource> held;
  ASSERT_EQ(chain->GetBuffer(1, IID_PPV_ARGS(held.GetAddressOf())), S_OK);
  EXPECT_EQ(chain->ResizeBuffers(0, 100, 50, DXGI_FORMAT_UNKNOWN, 0), DXGI_ERROR_INVALID_CALL);
  held.Reset();
  ui::moveWindow(window, {0, 0, 90, 40});
  ASSERT_EQ(chain->ResizeBuffers(3, 0, 0, DXGI_FORMAT_UNKNOWN, 0), S_OK);
  DXGI_SWAP_CHAIN_DESC1 got{};
  chain->GetDesc1(&got);
  EXPECT_EQ(got.BufferCount, 3u);
  EXPECT_EQ(got.Width, 90u);
  EXPECT_EQ(got.Height, 40u);
  ASSERT_EQ(chain->GetBuffer(2, IID_PPV_ARGS(held.GetAddressOf())), S_OK);
  EXPECT_EQ(held->GetDesc().Width, 90u);
  EXPECT_EQ(chain->ResizeBuffers(1, 0, 0, DXGI_FORMAT_UNKNOWN, 0), DXGI_ERROR_INVALID_CALL);

  cd::removeDevice(gpu.device.Get(), DXGI_ERROR_DEVICE_HUNG);
  EXPECT_EQ(chain->Present(1, 0), DXGI_ERROR_DEVICE_HUNG);
}

TEST_F(PresentationTest, CommittedCompositionPlacesTheChainsFrames) {
  SinkLog sink(window);
  platform::LibraryHandle library = platform::loadLibrary("DComp.dll");
  ASSERT_NE(library, nullptr);
  auto create = reinterpret_cast<DCompositionCreateDeviceFunction>(
      platform::libraryEntryPoint(library, "DCompositionCreateDevice"));
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(platform::libraryEntryPoint(library, "DCompositionCreateDevice2"), nullptr);
  EXPECT_EQ(platform::loadLibrary("dwmapi.dll"), nullptr);

  ComPtr<IDCompositionDevice> dcomp;
  ASSERT_EQ(create(nullptr, IID_PPV_ARGS(dcomp.GetAddressOf())), S_OK);
  ComPtr<IDCompositionTarget> target, second;
  ComPtr<IDCompositionVisual> visual;
  ASSERT_EQ(dcomp->CreateTargetForHwnd(window, TRUE, target.GetAddressOf()), S_OK);
  EXPECT_EQ(dcomp->CreateTargetForHwnd(window, TRUE, second.GetAddressOf()), DCOMPOSITION_ERROR_WINDOW_ALREADY_COMPOSED);
  ASSERT_EQ(dcomp->CreateVisual(visual.GetAddressOf()), S_OK);

  ComPtr<IDXGISwapChain1> chain1;
  auto d = chainDesc(32, 16);
  d.AlphaMode = DXGI_ALPHA_MODE_PREMULTIPLIED;
  ASSERT_EQ(factory->CreateSwapChainForComposition(gpu.queue.Get(), &d, nullptr, chain1.GetAddressOf()), S_OK);
  ComPtr<IDXGISwapChain2> chain;
  chain1->QueryInterface(IID_PPV_ARGS(chain.GetAddressOf()));
  ASSERT_EQ(visual->SetContent(chain1.Get()), S_OK);
  ASSERT_EQ(target->SetRoot(visual.Get()), S_OK);

  // Nothing is composed before the first commit.
  ASSERT_EQ(chain->Present(1, 0), S_OK);
  drain();
  EXPECT_TRUE(sink.taken().empty());

  const DXGI_MATRIX_3X2_F scale{2.0f, 0, 0, 2.0f, 0, 0};  // 32 x 16 buffers on a 64 x 32 client area
  ASSERT_EQ(chain->SetMatrixTransform(&scale), S_OK);
  const DXGI_MATRIX_3X2_F skew{1.0f, 0.5f, 0, 1.0f, 0, 0};
  EXPECT_NE(chain->SetMatrixTransform(&skew), S_OK);
  ComPtr<IDCompositionEffectGroup> group;
  ASSERT_EQ(dcomp->CreateEffectGroup(group.GetAddressOf()), S_OK);
  ASSERT_EQ(group->SetOpacity(0.999f), S_OK);
  ASSERT_EQ(visual->SetEffect(group.Get()), S_OK);
  ASSERT_EQ(visual->SetClip(D2D_RECT_F{1, 1, 63, 31}), S_OK);
  ASSERT_EQ(dcomp->Commit(), S_OK);
  ASSERT_EQ(chain->Present(1, 0), S_OK);
  drain();
  auto frames = sink.taken();
  ASSERT_EQ(frames.size(), 1u);
  const cd::PresentedFrame& f = frames[0];
  EXPECT_TRUE(f.composed);
  EXPECT_EQ(f.presentCount, 2u);
  EXPECT_FLOAT_EQ(f.transform._11, 2.0f);
  EXPECT_FLOAT_EQ(f.transform._22, 2.0f);
  EXPECT_FLOAT_EQ(f.transform._31, 0.0f);
  EXPECT_TRUE(f.clipped);
  EXPECT_FLOAT_EQ(f.clip.right, 63.0f);
  EXPECT_FLOAT_EQ(f.opacity, 0.999f);
  EXPECT_EQ(f.alphaMode, DXGI_ALPHA_MODE_PREMULTIPLIED);

  // Changes wait for the next commit; content none takes the frames off the window.
  ASSERT_EQ(visual->SetContent(nullptr), S_OK);
  ASSERT_EQ(chain->Present(1, 0), S_OK);
  drain();
  EXPECT_EQ(sink.taken().size(), 2u);
  ASSERT_EQ(dcomp->Commit(), S_OK);
  ASSERT_EQ(chain->Present(1, 0), S_OK);
  drain();
  EXPECT_EQ(sink.taken().size(), 2u);

  // The window is free for a new target once the old one is gone.
  target.Reset();
  EXPECT_EQ(dcomp->CreateTargetForHwnd(window, TRUE, second.GetAddressOf()), S_OK);

  platform::setLibraryMissingForTesting("dcomp.dll", true);
  EXPECT_EQ(platform::loadLibrary("dcomp.dll"), nullptr);
}

}  // namespace

}  // namespace presentation_test

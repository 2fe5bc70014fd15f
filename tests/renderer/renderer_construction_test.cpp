// The renderer's construction steps and teardown on the CPU device: step failures with their texts,
// the ray output and fixed descriptors, and the command queues parked for the next renderer.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/cpu_renderer.h"
#include "denoise/ngx_pin.h"
#include "gpu/adapter_selection.h"
#include "gpu/device_object_registry.h"
#include "support/materials_writer.h"
#include "support/olr_writer.h"
#include "support/scene_extras_writer.h"
#include "platform/d3d12/cpu_device_test.h"
#include "platform/files.h"
#include "platform/log_line.h"
#include "platform/ui_application.h"
#include "platform/ui_window.h"
#include "renderer/renderer.h"
#include "scene/asset.h"

namespace renderer_construction_test {

namespace {

namespace fs = std::filesystem;

// Empties and recreates a folder under TMPDIR, which must be set. Asking again for the same name
// deletes what the earlier caller wrote there.
fs::path freshFolder(const std::string& name) {
  const fs::path folder = fs::path(std::getenv("TMPDIR")) / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// A scene of one triangle.
const Asset& triangleAsset() {
  // Built once, on first use, and kept until the program ends, so renderers made from this
  // reference cannot outlive the asset.
  static const std::unique_ptr<Asset> asset = [] {
    const fs::path folder = freshFolder("triangle-scene");
    platform::writeFileAtomically(folder / "scene.olr", testsupport::buildOlr(testsupport::singleTriangleScene()));
    platform::writeFileAtomically(folder / "materials.bin", testsupport::buildMaterials(testsupport::MaterialsSpec{}));
    // The companion files have to be on disk before the Asset below is constructed from the
    // folder.
    for (const auto& [name, bytes] : testsupport::requiredSceneCompanions(testsupport::MaterialsSpec{}))
      platform::writeFileAtomically(folder / name, bytes);
    return std::make_unique<Asset>(folder / "scene.olr");
  }();
  return *asset;
}

// Collects the log lines written while it lives.
class LogCapture {
 public:
  // The sink holds this object's address, so a capture must stay where it was constructed. The
  // destructor takes the sink away before the lines go.
  LogCapture() {
    platform::setLogSinkForTesting([this](const std::string& line) { lines.push_back(line); });
  }
  ~LogCapture() { platform::setLogSinkForTesting({}); }
  // Compares whole lines, so a line with any extra field is not counted.
  int count(const std::string& line) const {
    int n = 0;
    for (const std::string& l : lines) n += l == line ? 1 : 0;
    return n;
  }
  std::vector<std::string> lines;
};

// Turns the outcome into text that can be compared: the exception's message, or "no failure" when
// the body returns. Exceptions not derived from std::exception pass through to the test framework.
std::string failureOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

class RendererConstruction : public ::testing::Test {
 protected:
  // The registry is shared by the whole process, so queues parked by an earlier test would
  // otherwise be reused here and upset the counts.
  void SetUp() override { DeviceObjectRegistry::instance().clear(); }
  // Runs even after a failed ASSERT. The adapters are restored before the cached choice is
  // dropped, so the next choice is made from the default list.
  void TearDown() override {
    DeviceObjectRegistry::instance().clear();
    platform::cpu_device::restoreAdapters();
    gpu::resetAdapterChoiceForTesting();
  }
  // Passes no window, so these renderers have no swap chain.
  std::unique_ptr<Renderer> make(std::uint32_t width = 32, std::uint32_t height = 16) {
    return std::make_unique<Renderer>(nullptr, triangleAsset(), test_support::builtKernelPath(), width, height);
  }
};

TEST_F(RendererConstruction, ASecondRendererTakesTheParkedQueuesOfTheFirst) {
  LogCapture log;
  auto first = make();
  // Plain pointers hold no reference. They remain useful for comparison after the first renderer
  // is gone because the registry keeps its queues alive.
  ID3D12CommandQueue* const queue = first->queue.Get();
  ID3D12CommandQueue* const presentQueue = first->presentQueue.Get();
  // While the first renderer lives, nothing is parked: another renderer makes its own queues.
  auto concurrent = make();
  EXPECT_NE(concurrent->queue.Get(), queue);
  // The order of destruction matters: the first renderer's pair must be parked last to be the one
  // handed out next.
  concurrent.reset();
  first.reset();
  // The count is of pairs, a main and a present queue together, so two renderers leave 2 and not
  // 4.
  EXPECT_EQ(DeviceObjectRegistry::instance().parkedCount(), 2u);

  auto second = make();
  EXPECT_EQ(second->queue.Get(), queue);  // last in, first out
  EXPECT_EQ(second->presentQueue.Get(), presentQueue);
  EXPECT_EQ(DeviceObjectRegistry::instance().parkedCount(), 1u);
  second.reset();
  EXPECT_EQ(DeviceObjectRegistry::instance().parkedCount(), 2u);
  // The first and the concurrent renderer made new queues; only the second took a parked pair.
  EXPECT_EQ(log.count("RENDERER QUEUES reused=0"), 2);
  EXPECT_EQ(log.count("RENDERER QUEUES reused=1"), 1);
}

TEST_F(RendererConstruction, AtMostFourPairsAreParkedAndARemovedDeviceParksNone) {
  std::vector<std::unique_ptr<Renderer>> renderers;
  // All five must be alive together. Made one after another, each would take the pair its
  // predecessor parked, and the limit would not be reached.
  for (int i = 0; i < 5; ++i) renderers.push_back(make());
  renderers.clear();
  EXPECT_EQ(DeviceObjectRegistry::instance().parkedCount(), DeviceObjectRegistry::kMaxParkedQueues);

  DeviceObjectRegistry::instance().clear();
  auto renderer = make();
  // The device is removed while the renderer still holds it, so its teardown has to notice the
  // removal and drop the queues; queues of a removed device are of no use to a later renderer.
  platform::cpu_device::removeDevice(renderer->device.Get(), DXGI_ERROR_DEVICE_HUNG);
  renderer.reset();
  EXPECT_EQ(DeviceObjectRegistry::instance().parkedCount(), 0u);
}

TEST_F(RendererConstruction, TheOutputAndTheFixedSlotsAreReadyBeforeTheFirstFrame) {
  auto renderer = make(48, 16);
  const D3D12_RESOURCE_DESC output = renderer->rayOutput->GetDesc();
  EXPECT_EQ(output.Width, 48u);
  EXPECT_EQ(output.Height, 16u);
  EXPECT_EQ(output.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(output.Flags, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  EXPECT_EQ(renderer->uavHeap->GetDesc().NumDescriptors, 16528u);
  EXPECT_EQ(renderer->uavHeapBase, 16);
  // The fixed pipelines must exist as soon as the constructor returns, before any frame is drawn.
  for (const auto* pipeline :
       {renderer->rayPipeline.Get(), renderer->filterPipeline.Get(), renderer->tonemapPipeline.Get(),
        renderer->postChain.pipeline(PostKernel::bloomDown), renderer->postChain.pipeline(PostKernel::bloomUp),
        renderer->postChain.pipeline(PostKernel::glare), renderer->postChain.pipeline(PostKernel::composite),
        renderer->postChain.pipeline(PostKernel::exposureMeter)}) {
    EXPECT_NE(pipeline, nullptr);
  }
  EXPECT_EQ(renderer->renderSize().requested(), (std::array<std::uint32_t, 2>{48, 16}));
  EXPECT_EQ(renderer->presenter().backBuffer(0), nullptr);  // no window, no swap chain
  EXPECT_EQ(renderer->triangleCount(), 1u);
}

TEST_F(RendererConstruction, WithAWindowTheRayOutputTakesTheBackBuffersDescription) {
  // Set before the application and the window are created, so that both start in the hidden run.
  platform::ui::setHiddenRun(true);
  platform::ui::ensureApplication();
  platform::ui::WindowEvents events;
  platform::ui::WindowOptions options;
  options.bounds = {0, 0, 64, 32};
  HWND window = platform::ui::createWindow(events, options);
  ASSERT_TRUE(window);
  {
    // The window is 64 by 32 but the renderer asks for 48 by 16, which shows that the back buffers
    // follow the render size. The inner scope destroys the renderer, and with it the swap chain,
    // before the window.
    Renderer renderer(window, triangleAsset(), test_support::builtKernelPath(), 48, 16);
    ASSERT_TRUE(renderer.presenter().swapChain());
    ASSERT_TRUE(renderer.presenter().backBuffer(0) && renderer.presenter().backBuffer(1));
    EXPECT_TRUE(renderer.presenter().frameLatencyHandle());
    const D3D12_RESOURCE_DESC back = renderer.presenter().backBuffer(0)->GetDesc();
    const D3D12_RESOURCE_DESC output = renderer.rayOutput->GetDesc();
    EXPECT_EQ(back.Width, 48u);
    EXPECT_EQ(output.Width, back.Width);
    EXPECT_EQ(output.Height, back.Height);
    EXPECT_EQ(output.Format, back.Format);
    // Size and format are copied from the back buffer, but the flags are the output's own, since
    // the ray pass writes it through an unordered access view.
    EXPECT_EQ(output.Flags, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  }
  platform::ui::destroyWindow(window);
}

// Both limits are inclusive and apply to each side: 15 and 8193 fail, 16 and 8192 pass.
TEST_F(RendererConstruction, SizesOutsideSixteenTo8192FailBeforeAnyDevice) {
  const std::string message = "Render resolution must be 16 to 8192 pixels per side";
  EXPECT_EQ(failureOf([&] { make(15, 16); }), message);
  EXPECT_EQ(failureOf([&] { make(16, 8193); }), message);
  EXPECT_EQ(failureOf([&] { make(16, 16); }), "no failure");
  EXPECT_EQ(failureOf([&] { make(8192, 16); }), "no failure");
}

TEST_F(RendererConstruction, AMissingFixedKernelFailsWithItsMessageAndParksNothing) {
  const struct {
    const char* file;
    std::string message;
  } cases[] = {
      {"ray-tonemap.dxil", "Cannot open compute shader "},
      {"post-glare.dxil", "Cannot open post-effect shader post-glare.dxil"},
      {"exposure-meter.dxil", "Cannot open post-effect shader exposure-meter.dxil"},
  };
  // The pin count before the loop is the baseline; a constructor that throws must leave it
  // unchanged.
  const std::int32_t pins = ngxPinCount();
  for (const auto& c : cases) {
    // The folder is refilled for each case, so exactly one kernel is missing at a time.
    const fs::path folder = freshFolder("kernels");
    test_support::copyBuiltKernels(folder);
    fs::remove(folder / c.file);
    const std::string failure =
        failureOf([&] { Renderer renderer(nullptr, triangleAsset(), folder / "ray.dxil", 32, 16); });
    // Only the start of the message is compared, which allows for text after it, as the first
    // message stops short of the file name.
    EXPECT_EQ(failure.rfind(c.message, 0), 0u) << c.file << ": " << failure;
    EXPECT_EQ(DeviceObjectRegistry::instance().parkedCount(), 0u) << c.file;
    EXPECT_EQ(ngxPinCount(), pins) << c.file;
  }
}

TEST_F(RendererConstruction, AnAdapterWithoutDxr11FailsTheTierCheck) {
  platform::cpu_device::AdapterSpec adapter = platform::cpu_device::defaultAdapter();
  platform::cpu_device::setAdaptersForTesting({adapter});
  // The adapter answered DXR 1.1 when it was chosen; the device made for the renderer answers tier 1.0.
  ComPtr<ID3D12Device> held;
  // D3D12 returns the same device for an adapter while one is alive. Holding this one through the
  // change of tier lets the adapter choice below still see the earlier tier.
  ASSERT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(held.GetAddressOf())), S_OK);
  adapter.raytracingTier = 10;
  platform::cpu_device::setAdaptersForTesting({adapter});
  gpu::resetAdapterChoiceForTesting();
  ASSERT_TRUE(gpu::adapterChoice());
  // Must come after the adapter choice. Once the last reference is gone, the renderer's own device
  // is created anew with tier 1.0 and fails the check.
  held.Reset();
  EXPECT_EQ(failureOf([&] { make(); }), "DXR 1.1 required");
  EXPECT_EQ(DeviceObjectRegistry::instance().parkedCount(), 0u);

  platform::cpu_device::setAdaptersForTesting({});
  gpu::resetAdapterChoiceForTesting();
  // The number is DXGI_ERROR_NOT_FOUND, 0x887A0002, printed as an unsigned decimal: with an empty
  // adapter list there is no hardware to choose.
  EXPECT_EQ(failureOf([&] { make(); }), "Hardware GPU HRESULT=2289696770");
}

TEST_F(RendererConstruction, ARefusedHighPriorityPresentQueueFallsBackToNormal) {
  platform::cpu_device::Faults faults;
  faults.refuseHighPriority = true;
  platform::cpu_device::setFaults(faults);
  auto renderer = make();
  // The fault is needed only during construction. Clearing it before the assertions keeps it from
  // leaking into later tests if one of them fails.
  platform::cpu_device::setFaults({});
  ASSERT_TRUE(renderer->presentQueue);
  EXPECT_EQ(renderer->presentQueue->GetDesc().Priority, D3D12_COMMAND_QUEUE_PRIORITY_NORMAL);
}

}  // namespace

}  // namespace renderer_construction_test

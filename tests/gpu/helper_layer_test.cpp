// The Renderer's Direct3D helper layer and the VRAM accounting it feeds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "gpu/vram_accounting.h"
#include "gpu_test_support.h"
#include "support/cpu_renderer.h"
#include "renderer/renderer.h"

namespace helper_layer_test {

using namespace gpu_test;
using ::testing::HasSubstr;

namespace {

// Faults, counters and a pending device loss are global and outlive a test. SetUp clears all
// three, because the tests compare validation counts exactly; TearDown discards what a test with a
// removed device or a fault left behind.
class HelperLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::cpu_device::setFaults({});
    platform::cpu_device::resetCounters();
    gpu::takePendingDeviceLoss();
  }
  void TearDown() override {
    platform::cpu_device::setFaults({});
    gpu::takePendingDeviceLoss();
  }
};

// Reads back the debug name of a resource. GetPrivateData takes the buffer size in bytes and
// returns the bytes written, so half of it is the number of UTF-16 units. The narrowing cast is
// enough for the ASCII names used here. A missing name, or one longer than the buffer, gives
// "(none)".
std::string nameOf(ID3D12Resource* r) {
  char16_t name[256] = {};
  UINT size = sizeof(name);
  if (FAILED(r->GetPrivateData(WKPDID_D3DDebugObjectNameW, &size, name))) return "(none)";
  std::string out;
  for (UINT i = 0; i < size / 2; ++i) out.push_back(static_cast<char>(name[i]));
  return out;
}

// A label is used alone, even an empty one; only a null label leads to a built name. That name is
// the phase if there is one, the file name after the last slash of either kind, the line, the heap
// and the size. "uav" replaces "default" on the default heap only: upload and readback buffers
// keep their heap's word although the flag is set.
TEST(BufferName, LabelsPhasesAndHeaps) {
  struct Case {
    const char* label;
    const char* phase;
    const char* file;
    D3D12_HEAP_TYPE heap;
    bool uav;
    std::uint64_t size;
    const char* name;
  } cases[] = {
      {"Scene geometry", "scene load", "/src/renderer/x.cpp", D3D12_HEAP_TYPE_DEFAULT, true, 10, "Scene geometry"},
      {nullptr, nullptr, "/src/x", D3D12_HEAP_TYPE_DEFAULT, false, 4096, "x:77 default 4096 B"},
      {nullptr, "scene load", "C:\\build\\x", D3D12_HEAP_TYPE_UPLOAD, false, 65536, "scene load x:77 upload 65536 B"},
      {nullptr, nullptr, "x", D3D12_HEAP_TYPE_UPLOAD, true, 1, "x:77 upload 1 B"},
      {nullptr, nullptr, "a/b\\x", D3D12_HEAP_TYPE_READBACK, true, 2, "x:77 readback 2 B"},
      {nullptr, "stream scene", "x", D3D12_HEAP_TYPE_DEFAULT, true, 3, "stream scene x:77 uav 3 B"},
      {"", nullptr, "x", D3D12_HEAP_TYPE_DEFAULT, false, 3, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gpu::bufferName(c.label, c.phase, c.file, 77, c.heap, c.uav, c.size), c.name) << c.name;
  }
}

TEST_F(HelperLayerTest, CreateBufferNamesTagsAndScopes) {
  auto r = makeRenderer();
  // The accounting identifies a renderer by its address.
  const auto owner = reinterpret_cast<std::uintptr_t>(r.get());
  ComPtr<ID3D12Resource> labelled, unnamed, staged;
  r->createBuffer(labelled, 1000, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COMMON, true, "Path state");
  EXPECT_EQ(nameOf(labelled.Get()), "Path state");
  EXPECT_EQ(labelled->GetDesc().Flags, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  // Must name the line of the unlabelled createBuffer call, two lines down, since the buffer name
  // contains the caller's file and line. Inserting a line between them breaks the expected name.
  const int line = __LINE__ + 2;
  gpu::setPhaseLabel("scene load");
  r->createBuffer(unnamed, 65536, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false);
  // The phase label stays in force until it is replaced, so it is cleared right after the one call
  // that should carry it.
  gpu::setPhaseLabel(nullptr);
  EXPECT_EQ(nameOf(unnamed.Get()), "scene load helper_layer_test.cpp:" + std::to_string(line) + " upload 65536 B");
  EXPECT_TRUE(vram_accounting::isTagged(labelled.Get()));
  const vram_accounting::OwnerUsage u = vram_accounting::ownerUsage(owner);
  // The accounting counts what the allocation occupies, not what was asked for: 1000 bytes take a
  // full 64 KiB. Default-heap memory counts as local, upload memory as non-local.
  EXPECT_EQ(u.localBytes, 65536u);
  EXPECT_EQ(u.localCount, 1);
  EXPECT_EQ(u.nonLocalBytes, 65536u);
  EXPECT_EQ(u.nonLocalCount, 1);
  // createBuffer opens a scope for its own allocation and has closed it again by now.
  EXPECT_EQ(vram_accounting::currentScope().bytes, 0u);
  // Releasing on another thread takes the bytes out; the entry goes with the last one.
  std::thread([&] { labelled = nullptr; }).join();
  EXPECT_EQ(vram_accounting::ownerUsage(owner).localBytes, 0u);
  unnamed = nullptr;
  EXPECT_EQ(vram_accounting::ownerUsage(owner).nonLocalCount, 0);
}

TEST_F(HelperLayerTest, FailedCreationLeavesNullAndRestoresTheScope) {
  auto r = makeRenderer();
  ComPtr<ID3D12Resource> out;
  // Gives the pointer a live buffer first, so the test can tell that a failed creation clears it
  // instead of leaving the old one.
  r->createBuffer(out, 64, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COMMON, false, "old");
  // Any label and size will do; they only have to be back in force after each exception.
  vram_accounting::ScopeGuard outer(5, "outer");
  // The upload heap refuses unordered access.
  try {
    r->createBuffer(out, 64, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, true);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // The code is printed in decimal; this one is 0x80070057, E_INVALIDARG.
    EXPECT_STREQ(e.what(), "Create buffer HRESULT=2147942487");
  }
  EXPECT_FALSE(out);
  EXPECT_STREQ(vram_accounting::currentScope().label, "outer");
  // Out of memory: the message reads the scope of the failed creation.
  platform::cpu_device::Faults f;
  f.outOfMemory = true;
  platform::cpu_device::setFaults(f);
  try {
    // 3 << 20 bytes is exactly the 3 MB expected in the message. The message has to name "Light
    // tree" and not "outer", so it must be composed before the inner scope is closed.
    r->createBuffer(out, 3 << 20, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COMMON, false, "Light tree");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr(" It needed 3 MB more for Light tree;"));
    // 0x8007000E in decimal, E_OUTOFMEMORY.
    EXPECT_THAT(e.what(), HasSubstr("\n\nCreate buffer HRESULT=2147942414"));
  }
  EXPECT_EQ(vram_accounting::currentScope().bytes, 5u);
}

TEST_F(HelperLayerTest, UploadSubmitAndReadBack) {
  auto r = makeRenderer();
  r->resetCommandList();
  std::vector<std::uint32_t> data(5000);
  // The multiplier is odd, so the low 32 bits differ for every index, and a shifted or partly
  // copied buffer cannot compare equal.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint32_t>(i * 2654435761u);
  const std::uint64_t bytes = data.size() * 4;
  ComPtr<ID3D12Resource> buffer, readback;
  r->uploadViaStaging(buffer, data.data(), bytes, "Instances");
  // The staging buffer is the source of a copy that has only been recorded so far. The renderer
  // keeps it alive in this list, which may be emptied only after submitAndWait.
  ASSERT_EQ(r->uploadStaging.size(), 1u);
  EXPECT_EQ(nameOf(r->uploadStaging[0].Get()), "Instances (upload staging)");
  r->createBuffer(readback, bytes, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false, "Readback");
  // The state before the barrier is the one uploadViaStaging leaves the buffer in. A wrong one
  // would show up in the validation count below.
  r->transitionResource(buffer.Get(), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COPY_SOURCE);
  r->commandList->CopyBufferRegion(readback.Get(), 0, buffer.Get(), 0, bytes);
  r->submitAndWait();
  releaseComVector(r->uploadStaging);
  EXPECT_TRUE(r->uploadStaging.empty());
  void* p = nullptr;
  // Mapped only after the wait; before it the copy might not have run.
  ASSERT_EQ(readback->Map(0, nullptr, &p), S_OK);
  EXPECT_EQ(0, std::memcmp(p, data.data(), bytes));
  readback->Unmap(0, nullptr);
  EXPECT_EQ(platform::cpu_device::validationMessageCount(), 0u);
  EXPECT_EQ(r->fenceValue, 1u);
  // Without a timestamp heap the wait is not stored.
  EXPECT_EQ(r->lastGpuWaitMs, 0.0);
}

TEST_F(HelperLayerTest, FailedStepsNameThemselves) {
  auto r = makeRenderer();
  // The fallback text makes a step that unexpectedly succeeds show up in the comparison.
  auto failure = [](const std::function<void()>& step) {
    try {
      step();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("(nothing thrown)");
  };
  // The list is closed: submitting it again fails to close it.
  EXPECT_EQ(failure([&] { r->submitAndWait(); }), "Close list HRESULT=2147500037");
  // Opens the list, so that the next reset meets an open one. Both refusals carry 0x80004005,
  // E_FAIL, in decimal.
  r->resetCommandList();
  // An open list cannot be reset.
  EXPECT_EQ(failure([&] { r->resetCommandList(); }), "Reset list HRESULT=2147500037");
  // A removed device fails the signal and becomes a device loss.
  LogCapture log;
  platform::cpu_device::removeDevice(r->device.Get(), DXGI_ERROR_DEVICE_REMOVED);
  EXPECT_THROW(r->submitAndWait(), gpu::DeviceLost);
  // Closing and executing still go through on the removed device; the signal is the first step to
  // report the loss, and the log line names it.
  EXPECT_THAT(log.starting("GPU DEVICE LOST")[0], HasSubstr("where=Signal fence call=0x887A0005"));
  ComPtr<ID3D12Resource> out;
  // createBuffer reports the loss through its ordinary text: 2289696773 is 0x887A0005, the same
  // code as in the log line above.
  EXPECT_EQ(failure([&] { r->createBuffer(out, 16, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COMMON, false); }),
            "Create buffer HRESULT=2289696773");
}

TEST_F(HelperLayerTest, WrongBarrierIsFoundByTheDevice) {
  LogCapture log;
  auto r = makeRenderer();
  r->resetCommandList();
  ComPtr<ID3D12Resource> buffer;
  r->createBuffer(buffer, 256, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COPY_DEST, true, "Accumulation");
  // The buffer was created as COPY_DEST, so the claimed UNORDERED_ACCESS is wrong. The device
  // reports this as one validation message and the submission still completes.
  r->transitionResource(buffer.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
  r->uavBarrier(buffer.Get());
  r->submitAndWait();
  EXPECT_EQ(platform::cpu_device::validationMessageCount(), 1u);
  EXPECT_EQ(log.starting("D3D12 VALIDATION").size(), 1u);
}

TEST_F(HelperLayerTest, ConstantBufferAtItsWidthAndOneByteOver) {
  auto r = makeRenderer();
  ComPtr<ID3D12Resource> constants;
  r->createBuffer(constants, 256, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false, "Constants");
  // One byte longer than the buffer, so the source itself is long enough for the update that must
  // be refused.
  std::vector<std::uint8_t> bytes(257, 0xab);
  EXPECT_NO_THROW(updateConstantBuffer(constants.Get(), bytes.data(), 256));
  // A different pattern, so that even a partial copy made before the refusal would be visible in
  // the last byte.
  std::vector<std::uint8_t> other(257, 0xcd);
  try {
    updateConstantBuffer(constants.Get(), other.data(), 257);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Constant data exceeds its allocation");
  }
  void* p = nullptr;
  ASSERT_EQ(constants->Map(0, nullptr, &p), S_OK);
  EXPECT_EQ(static_cast<std::uint8_t*>(p)[255], 0xab);  // untouched by the refused update
  constants->Unmap(0, nullptr);
}

TEST_F(HelperLayerTest, DeferredReleasesGoOnlyAfterASuccessfulWait) {
  auto r = makeRenderer();
  std::atomic<int> first{0}, second{0};
  r->pendingReleases.push_back(releaseWatch(&first));
  // Moves the entry to the deferred list without releasing it; the release comes with the next
  // successful submitAndWait.
  r->deferPendingReleases();
  r->deferPendingReleases();  // an empty pending list changes nothing
  EXPECT_TRUE(r->pendingReleases.empty());
  ASSERT_EQ(r->deferredReleases.size(), 1u);
  r->resetCommandList();
  r->submitAndWait();
  EXPECT_EQ(first.load(), 1);
  EXPECT_TRUE(r->deferredReleases.empty());

  // A lost device fails the wait; the list keeps its entries.
  r->deferredReleases.push_back(releaseWatch(&second));
  r->resetCommandList();
  platform::cpu_device::removeDevice(r->device.Get(), DXGI_ERROR_DEVICE_HUNG);
  LogCapture log;
  // The exception leaves submitAndWait before the deferred list is emptied. Without a confirmed
  // wait there is no proof that the GPU has finished with the objects, so they are kept.
  EXPECT_THROW(r->submitAndWait(), gpu::DeviceLost);
  EXPECT_EQ(second.load(), 0);
  EXPECT_EQ(r->deferredReleases.size(), 1u);
}

TEST_F(HelperLayerTest, DeferKeepsTheOrder) {
  // Moving entries between the lists needs no GPU objects, so a bare Renderer is enough.
  Renderer r;
  std::atomic<int> released{0};
  r.deferredReleases.push_back(releaseWatch(&released));
  r.pendingReleases.push_back(releaseWatch(&released));
  // A null entry is moved like any other and keeps its place, which is why four entries are
  // expected but only three releases.
  r.pendingReleases.push_back(nullptr);
  r.pendingReleases.push_back(releaseWatch(&released));
  // Addresses are noted before the move, because the pending list is empty afterwards. Entries
  // already deferred come first, then the pending ones in their order.
  const std::vector<IUnknown*> expected = {r.deferredReleases[0].Get(), r.pendingReleases[0].Get(), nullptr,
                                           r.pendingReleases[2].Get()};
  r.deferPendingReleases();
  ASSERT_EQ(r.deferredReleases.size(), 4u);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(r.deferredReleases[i].Get(), expected[i]) << i;
  EXPECT_TRUE(r.pendingReleases.empty());
  releaseComVector(r.deferredReleases);
  EXPECT_EQ(released.load(), 3);
}

TEST_F(HelperLayerTest, WaitForGpuIdle) {
  // Without a fence it returns at once.
  Renderer empty;
  empty.waitForGpuIdle();
  auto r = makeRenderer();
  r->waitForGpuIdle();
  // Both fences start at 0 and reach 1, so one call waits on the render fence as well as on the
  // present fence.
  EXPECT_EQ(r->fence->GetCompletedValue(), 1u);
  EXPECT_EQ(r->presentFence->GetCompletedValue(), 1u);
  // On a removed device it returns without throwing.
  platform::cpu_device::removeDevice(r->device.Get(), DXGI_ERROR_DEVICE_REMOVED);
  EXPECT_NO_THROW(r->waitForGpuIdle());
}

TEST_F(HelperLayerTest, DescriptorSlots) {
  auto r = makeRenderer();
  const UINT step = r->device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  // A slot's address is the start of the heap plus its index times the device's increment.
  EXPECT_EQ(r->uavCpuDescriptor(3).ptr, r->uavHeap->GetCPUDescriptorHandleForHeapStart().ptr + 3 * step);
  // The two writes have no expectation of their own; the test fails here only if one of them
  // throws.
  r->writeTextureUav(0, DXGI_FORMAT_R16G16B16A16_FLOAT);
  r->writeNullBufferUav(1, 16);
}

TEST(VramRegistry, TaggingAndUnregistering) {
  Gpu gpu;
  // Any number can serve as an owner; no renderer has to stand behind it.
  const std::uint64_t owner = 0x1234;
  auto a = gpu.buffer(100, D3D12_HEAP_TYPE_DEFAULT);
  vram_accounting::tagResource(gpu.device.Get(), a.Get(), owner);
  vram_accounting::tagResource(gpu.device.Get(), a.Get(), owner);  // once per resource
  EXPECT_EQ(vram_accounting::ownerUsage(owner).localCount, 1);
  EXPECT_EQ(vram_accounting::ownerUsage(owner).localBytes, 65536u);
  // Leaving out an owner without entries gives the total of all owners, which must equal this
  // owner plus the others. Written this way, the check holds whatever else is recorded.
  EXPECT_EQ(vram_accounting::otherOwnersUsage(owner + 1).localBytes, vram_accounting::ownerUsage(owner).localBytes +
                                                                          vram_accounting::otherOwnersUsage(owner).localBytes);
  // Without a device the size cannot be found, and the call has to return without effect.
  vram_accounting::tagResource(nullptr, a.Get(), owner);
  EXPECT_FALSE(vram_accounting::isTagged(nullptr));
  bool local = false;
  // The flag was false before the call, so this also shows that the fallback of 0 bytes sets it to
  // local.
  EXPECT_EQ(vram_accounting::allocationSize(nullptr, a.Get(), local), 0u);
  EXPECT_TRUE(local);
  auto upload = gpu.buffer(70000, D3D12_HEAP_TYPE_UPLOAD);
  // 70000 bytes need two 64 KiB blocks, which makes 131072.
  EXPECT_EQ(vram_accounting::allocationSize(gpu.device.Get(), upload.Get(), local), 131072u);
  EXPECT_FALSE(local);
  // Taking more than was recorded leaves zero, never a wrapped total.
  vram_accounting::unregisterResource(owner, 1ull << 40, true);
  EXPECT_EQ(vram_accounting::ownerUsage(owner).localBytes, 0u);
  EXPECT_EQ(vram_accounting::ownerUsage(owner).localCount, 0);
  // The Sentinel answers only IUnknown.
  IUnknown* sentinel = nullptr;
  UINT size = sizeof(sentinel);
  // Reading an interface from private data adds a reference. It has to be given back below, or the
  // sentinel would outlive its resource.
  ASSERT_EQ(a->GetPrivateData(vram_accounting::accountingGuid, &size, &sentinel), S_OK);
  void* out = nullptr;
  EXPECT_EQ(sentinel->QueryInterface(iidOf<ID3D12Resource>(), &out), E_NOINTERFACE);
  EXPECT_EQ(sentinel->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  sentinel->Release();
  // Releasing the resource after its owner was already brought down to zero must also pass without
  // trouble.
  a = nullptr;
}

}  // namespace

}  // namespace helper_layer_test

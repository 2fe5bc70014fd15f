// Device diagnostics: debug level, phase labels, object names, removal diagnostics and the message
// callback's limit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "gpu/diagnostics.h"
#include "gpu_test_support.h"
#include "platform/environment.h"

namespace diagnostics_test {

using namespace gpu_test;

namespace {

// Parsing takes a leading integer: blanks in front are skipped, text after the digits is ignored
// ("7x" gives 7, "1.9" gives 1), and negative or non-numeric text gives 0. The two long numbers
// differ by one zero and pin both sides of a cut-off: the shorter saturates at 2147483647, the
// longer gives 0.
TEST(Diagnostics, DebugLevelFromText) {
  struct Case {
    const char* text;
    int level;
  } cases[] = {
      {"", 0}, {"0", 0}, {"1", 1}, {"1.9", 1}, {"2", 2}, {"7x", 7}, {"-1", 0}, {"abc", 0}, {" 2", 2},
      {"1000000000000000000000000000000", 2147483647}, {"10000000000000000000000000000000", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(gpu::debugLevelFromText(c.text), c.level) << c.text;
}

TEST(Diagnostics, WithoutDebugLevelNothingIsWritten) {
  // Declared before the device is made, so lines logged during its creation would be caught too.
  LogCapture log;
  platform::setEnvironment("HALVANE_D3D12_SDK", "/opt/sdk");
  // The silence below is only meaningful at level 0, so the test stops here if the environment has
  // raised it.
  ASSERT_EQ(gpu::debugLevel(), 0);
  gpu::enableDebugLayer();
  gpu::enableDebugLayer();
  Gpu gpu;
  gpu::installInfoQueueCallback(gpu.device.Get());
  EXPECT_TRUE(log.lines().empty());
  platform::unsetEnvironment("HALVANE_D3D12_SDK");
}

TEST(Diagnostics, PhaseLabelsArePerThread) {
  EXPECT_EQ(gpu::phaseLabel(), nullptr);
  {
    gpu::PhaseLabelScope scope("scene load");
    EXPECT_STREQ(gpu::phaseLabel(), "scene load");
    // The non-null start value tells a thread that read a null label from one that never wrote its
    // result.
    const char* other = "unset";
    std::thread([&] { other = gpu::phaseLabel(); }).join();
    EXPECT_EQ(other, nullptr);
    // Setting a label returns the one it replaces, and the caller must hand that back to restore
    // it; the scope's own label is then current again.
    const char* previous = gpu::setPhaseLabel("stream scene");
    EXPECT_STREQ(previous, "scene load");
    gpu::restorePhaseLabel(previous);
    EXPECT_STREQ(gpu::phaseLabel(), "scene load");
  }
  EXPECT_EQ(gpu::phaseLabel(), nullptr);
}

TEST(Diagnostics, ObjectNamesAreWidenedBytes) {
  Gpu gpu;
  auto r = gpu.buffer(64, D3D12_HEAP_TYPE_DEFAULT);
  gpu::setObjectName(r.Get(), "scene load x:812 upload 65536 B");
  char16_t name[64] = {};
  // The size goes in as the buffer's capacity in bytes and comes back as the bytes stored, so it
  // has to be reset before each read.
  UINT size = sizeof(name);
  ASSERT_EQ(r->GetPrivateData(WKPDID_D3DDebugObjectNameW, &size, name), S_OK);
  EXPECT_EQ(std::u16string(name, size / 2), u"scene load x:812 upload 65536 B");
  // A byte above 127 becomes the code unit of the same value (no UTF-8 decoding).
  gpu::setObjectName(r.Get(), "\xC3\xA9");
  size = sizeof(name);
  ASSERT_EQ(r->GetPrivateData(WKPDID_D3DDebugObjectNameW, &size, name), S_OK);
  EXPECT_EQ(std::u16string(name, size / 2), std::u16string({char16_t(0xC3), char16_t(0xA9)}));
  // Empty texts and null objects change nothing.
  gpu::setObjectName(r.Get(), "");
  gpu::setObjectName(nullptr, "x");
  size = sizeof(name);
  ASSERT_EQ(r->GetPrivateData(WKPDID_D3DDebugObjectNameW, &size, name), S_OK);
  // Four bytes are the two code units of the previous name, so neither call replaced it with an
  // empty one.
  EXPECT_EQ(size, 4u);
}

// Removal data as a driver would report it.
struct FakeDred final : ID3D12DeviceRemovedExtendedData {
  D3D12_DRED_AUTO_BREADCRUMBS_OUTPUT crumbs{};
  HRESULT crumbsResult = S_OK;
  D3D12_DRED_PAGE_FAULT_OUTPUT fault{};
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // The counts are constant because the tests keep this object on the stack; releasing it must not
  // delete it.
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }
  HRESULT GetAutoBreadcrumbsOutput(D3D12_DRED_AUTO_BREADCRUMBS_OUTPUT* out) override {
    *out = crumbs;
    return crumbsResult;
  }
  HRESULT GetPageFaultAllocationOutput(D3D12_DRED_PAGE_FAULT_OUTPUT* out) override {
    *out = fault;
    return S_OK;
  }
};

TEST(Diagnostics, DredBreadcrumbsNameTheNextOperations) {
  LogCapture log;
  // With seven of nine operations completed, indices 7 and 8 come next: the buffer copy, and the
  // unknown value 99, which is printed as plain "op".
  const D3D12_AUTO_BREADCRUMB_OP history[9] = {
      D3D12_AUTO_BREADCRUMB_OP_RESOURCEBARRIER, D3D12_AUTO_BREADCRUMB_OP_RESOURCEBARRIER,
      D3D12_AUTO_BREADCRUMB_OP_DISPATCH,        D3D12_AUTO_BREADCRUMB_OP_DISPATCH,
      D3D12_AUTO_BREADCRUMB_OP_DISPATCH,        D3D12_AUTO_BREADCRUMB_OP_DISPATCH,
      D3D12_AUTO_BREADCRUMB_OP_DISPATCH,        D3D12_AUTO_BREADCRUMB_OP_COPYBUFFERREGION,
      static_cast<D3D12_AUTO_BREADCRUMB_OP>(99)};
  const UINT seven = 7, nine = 9;
  D3D12_AUTO_BREADCRUMB_NODE finished{};
  finished.BreadcrumbCount = 9;
  finished.pLastBreadcrumbValue = &nine;
  finished.pCommandHistory = history;
  // Copied before the link is set, so this node's next pointer stays null and ends the chain;
  // copied afterwards, it would point to itself.
  D3D12_AUTO_BREADCRUMB_NODE running = finished;
  running.pLastBreadcrumbValue = &seven;
  finished.pNext = &running;
  FakeDred dred;
  dred.crumbs.pHeadAutoBreadcrumbNode = &finished;
  D3D12_DRED_ALLOCATION_NODE freed{"old buffer", nullptr, 19, nullptr};
  // With neither a narrow nor a wide name, the allocation is printed as "-".
  D3D12_DRED_ALLOCATION_NODE existing{nullptr, nullptr, 22, nullptr};
  dred.fault = {0xdead0000, &existing, &freed};
  gpu::dumpDredData(&dred);
  // The finished list, at 9 of 9, gets no line of its own.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "GPU DRED list=1 completed=7/9 next=CopyBufferRegion,op",
                             "GPU DRED page_fault va=0xdead0000 existing_allocations=1 recently_freed=1",
                             "GPU DRED existing type=22 name=-",
                             "GPU DRED freed type=19 name=old buffer",
                         }));
}

TEST(Diagnostics, DredWithoutBreadcrumbs) {
  LogCapture log;
  FakeDred dred;
  gpu::dumpDredData(&dred);
  // A failed query is reported differently from a successful one with an empty list. The zeroed
  // page fault data adds no line in either case.
  dred.crumbsResult = E_FAIL;
  gpu::dumpDredData(&dred);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"GPU DRED no command lists in flight",
                                                   "GPU DRED breadcrumbs unavailable (HALVANE_DRED=1 enables them)"}));
}

TEST(Diagnostics, DebugMessagesStopAfter400) {
  LogCapture log;
  // Info messages are dropped without counting towards the limit; otherwise one fewer message
  // would fit below.
  gpu::debugMessage(D3D12_MESSAGE_SEVERITY_INFO, 1, "ignored");
  gpu::debugMessage(D3D12_MESSAGE_SEVERITY_ERROR, 42, "bad\nthing");
  gpu::debugMessage(D3D12_MESSAGE_SEVERITY_WARNING, 7, nullptr);
  // The error and the warning take two of the 400 places, so 398 of these are written; the other
  // 52 yield a single suppression notice, making 401 lines.
  for (int i = 0; i < 450; ++i) gpu::debugMessage(D3D12_MESSAGE_SEVERITY_CORRUPTION, 1, "x");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 401u);
  EXPECT_EQ(lines[0], "D3D12 DEBUG ERROR id=42 bad thing");
  // A null description is written as empty text, leaving the space after the id.
  EXPECT_EQ(lines[1], "D3D12 DEBUG WARNING id=7 ");
  EXPECT_EQ(lines[2], "D3D12 DEBUG CORRUPTION id=1 x");
  EXPECT_EQ(lines[400], "D3D12 DEBUG more messages suppressed");
}

}  // namespace

}  // namespace diagnostics_test

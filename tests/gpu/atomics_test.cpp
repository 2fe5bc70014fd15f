// Atomic words of raw unordered-access buffers: many groups over several threads add, merge and
// claim words and always end on the same values; views that are not raw buffers, or indexes outside
// the view, are faults of the dispatch; a null view gives zeros.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>

#include "compute_support.h"
#include "platform/environment.h"

namespace atomics_test {

using namespace gpu_test;
using kernels::b;
using kernels::DispatchContext;
using kernels::GroupId;
using kernels::u;

namespace {

class AtomicsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::cpu_device::setFaults({});
    platform::cpu_device::restoreAdapters();
    platform::cpu_device::resetCounters();
  }
};

// The descriptor slot of "u0 space 3" when table parameter 27 starts at the heap start.
constexpr UINT kSpace3Slot = 16 + 16507;

D3D12_UNORDERED_ACCESS_VIEW_DESC rawUav(UINT words) {
  D3D12_UNORDERED_ACCESS_VIEW_DESC d{};
  d.Format = DXGI_FORMAT_R32_TYPELESS;
  d.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
  d.Buffer = {0, words, 0, 0, D3D12_BUFFER_UAV_FLAG_RAW};
  return d;
}

// Every group of 64 threads: sums, bits, unsigned and signed minimum and maximum, an increment by
// compare-exchange, and a claim of word 7 that exactly one group wins.
void mixKernel(const DispatchContext& ctx, GroupId g) {
  const kernels::AtomicWords w = ctx.atomics(u(0, 3));
  const std::uint32_t group = g.x;
  for (int thread = 0; thread < 64; ++thread) {
    w.add(0, group + 1);
    std::uint32_t seen = w.load(6);
    for (std::uint32_t before; (before = w.compareExchange(6, seen, seen + 1)) != seen;) seen = before;
  }
  w.bitOr(1, 1u << (group % 32));
  w.min(2, group + 5);
  w.max(3, group - 100u);
  w.min(4, static_cast<std::int32_t>(group) - 100);
  w.max(5, static_cast<std::int32_t>(group) - 100);
  if (w.compareExchange(7, 0, group + 1) == 0) w.add(8, 1);
  ctx.atomics(u(1)).add(0, 1);  // a root view
}

TEST_F(AtomicsTest, ManyGroupsOnSeveralThreadsEndOnTheSameWords) {
  platform::setEnvironment("HALVANE_CPU_DEVICE_THREADS", "4");
  kernels::registerKernel({"test-atomic-mix", mixKernel, {64, 1, 1}, kernels::kBaseOnly});
  constexpr std::uint32_t groups = 256;
  for (int run = 0; run < 3; ++run) {
    platform::cpu_device::restoreAdapters();
    ComputeGpu g;
    const std::uint32_t start[9] = {0, 0, UINT32_MAX, 0, 0, static_cast<std::uint32_t>(INT32_MIN), 0, 0, 0};
    const ComPtr<ID3D12Resource> words = g.writable(sizeof start), root = g.writable(4), init = g.upload(start, sizeof start);
    g.list->CopyBufferRegion(words.Get(), 0, init.Get(), 0, sizeof start);
    const D3D12_UNORDERED_ACCESS_VIEW_DESC view = rawUav(9);
    g.device->CreateUnorderedAccessView(words.Get(), nullptr, &view, g.cpuSlot(kSpace3Slot));
    const ComPtr<ID3D12PipelineState> p = g.pipeline("test-atomic-mix");
    g.bind(p.Get());
    g.list->SetComputeRootDescriptorTable(27, g.heap->GetGPUDescriptorHandleForHeapStart());
    g.list->SetComputeRootUnorderedAccessView(12, root->GetGPUVirtualAddress());
    g.list->Dispatch(groups, 1, 1);
    const std::vector<std::uint32_t> got = g.read<std::uint32_t>(words.Get(), 9);
    ASSERT_EQ(g.device->GetDeviceRemovedReason(), S_OK);
    EXPECT_EQ(got[0], 64 * groups * (groups + 1) / 2);
    EXPECT_EQ(got[1], UINT32_MAX);
    EXPECT_EQ(got[2], 5u);
    EXPECT_EQ(got[3], UINT32_MAX) << "unsigned: 99 - 100 wraps to the largest word";
    EXPECT_EQ(static_cast<std::int32_t>(got[4]), -100);
    EXPECT_EQ(static_cast<std::int32_t>(got[5]), 155);
    EXPECT_EQ(got[6], 64 * groups);
    EXPECT_THAT(got[7], ::testing::AllOf(::testing::Ge(1u), ::testing::Le(groups)));
    EXPECT_EQ(got[8], 1u) << "one claim wins";
    EXPECT_EQ(g.read<std::uint32_t>(root.Get(), 1)[0], groups);
  }
}

// The root constant picks the case: 0 adds to word 0 of u0 space 3 and writes what it returned and
// what it read back to u1; 1 adds one word past the end.
void probeKernel(const DispatchContext& ctx, GroupId) {
  const kernels::AtomicWords w = ctx.atomics(u(0, 3));
  const std::uint64_t at = ctx.rootConstant(b(2)) == 1 ? w.size() : 0;
  const std::uint32_t before = w.add(at, 7);
  const kernels::Buffer<std::uint32_t> out = ctx.buffer<std::uint32_t>(u(1));
  out.store(0, before + 1);
  out.store(1, w.load(at) + 1);
}

TEST_F(AtomicsTest, OnlyRawBufferViewsInsideTheirBoundsTakeAtomics) {
  kernels::registerKernel({"test-atomic-probe", probeKernel, {1, 1, 1}, kernels::kBaseOnly});
  struct Case {
    const char* what;
    bool withResource;
    D3D12_UNORDERED_ACCESS_VIEW_DESC view;
    std::uint32_t mode;
    const char* fault;  // null: the dispatch runs clean
  };
  const Case cases[] = {
      {"a raw view", true, rawUav(4), 0, nullptr},
      {"a null raw view", false, rawUav(4), 0, nullptr},
      {"a structured view", true, structuredUav(4, 4), 0, "is not a raw buffer view"},
      {"a word past the end", true, rawUav(4), 1, "access outside the view of u0 space 3"},
  };
  for (const Case& c : cases) {
    platform::cpu_device::restoreAdapters();
    LogCapture log;
    ComputeGpu g;
    const ComPtr<ID3D12Resource> words = g.writable(64), out = g.writable(8);
    g.device->CreateUnorderedAccessView(c.withResource ? words.Get() : nullptr, nullptr, &c.view, g.cpuSlot(kSpace3Slot));
    const ComPtr<ID3D12PipelineState> p = g.pipeline("test-atomic-probe");
    g.bind(p.Get());
    g.list->SetComputeRootDescriptorTable(27, g.heap->GetGPUDescriptorHandleForHeapStart());
    g.list->SetComputeRoot32BitConstant(23, c.mode, 0);
    g.list->SetComputeRootUnorderedAccessView(12, out->GetGPUVirtualAddress());
    g.list->Dispatch(1, 1, 1);
    g.submitAndWait();
    const auto faults = log.starting("D3D12 VALIDATION Dispatch of kernel test-atomic-probe");
    if (!c.fault) {
      EXPECT_EQ(g.device->GetDeviceRemovedReason(), S_OK) << c.what;
      EXPECT_TRUE(faults.empty()) << c.what;
      const std::vector<std::uint32_t> got = g.read<std::uint32_t>(out.Get(), 2);
      EXPECT_EQ(got[0], 1u) << c.what << ": the word was 0";
      EXPECT_EQ(got[1], c.withResource ? 8u : 1u) << c.what << ": a null view keeps nothing";
      continue;
    }
    EXPECT_EQ(g.device->GetDeviceRemovedReason(), DXGI_ERROR_DEVICE_REMOVED) << c.what;
    ASSERT_FALSE(faults.empty()) << c.what;
    EXPECT_THAT(faults[0], ::testing::HasSubstr(c.fault)) << c.what;
  }
}

}  // namespace

}  // namespace atomics_test

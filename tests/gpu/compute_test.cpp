// Compute on the CPU device: root signatures and their bytes, registers resolved through root
// arguments and descriptor tables, kernel files, dispatch over the thread pool, faults of kernels,
// pipeline libraries and pipeline-statistics queries.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "compute_support.h"
#include "gpu/failure.h"
#include "platform/environment.h"
#include "platform/d3d12/thread_pool.h"
#include "platform/files.h"
#include "platform/processor_count.h"
#include "support/affinity.h"

namespace compute_test {

using namespace gpu_test;
using kernels::b;
using kernels::DispatchContext;
using kernels::GroupId;
using kernels::t;
using kernels::u;
namespace fs = std::filesystem;

namespace {

// Puts the CPU device's process-wide state back before each test: injected faults cleared,
// adapters restored, counters at zero. Several tests here remove the device on purpose, and one
// expects a removal count of exactly 1, so neither may carry over from an earlier test.
class ComputeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::cpu_device::setFaults({});
    platform::cpu_device::restoreAdapters();
    platform::cpu_device::resetCounters();
  }
};

// Copies the blob's bytes out, so that results compare by value and outlive the blob, which may be
// a temporary. The blob must not be null.
std::vector<unsigned char> bytesOf(ID3DBlob* blob) {
  const auto* p = static_cast<const unsigned char*>(blob->GetBufferPointer());
  return {p, p + blob->GetBufferSize()};
}

// --- Root signatures -----------------------------------------------------------------------------

TEST_F(ComputeTest, TheSharedRootSignatureSerialisesToTheSameBytesAndParsesBack) {
  // Two separate builds with the same argument have to agree byte for byte, so the serialised form
  // may depend on nothing but the slot count passed in.
  const ComPtr<ID3DBlob> first = gpu::buildRootSignature(16), second = gpu::buildRootSignature(16);
  EXPECT_EQ(bytesOf(first.Get()), bytesOf(second.Get()));
  EXPECT_NE(bytesOf(first.Get()), bytesOf(gpu::buildRootSignature(17).Get()));  // B is in the range offsets

  Gpu g;
  ComPtr<ID3D12RootSignature> rs;
  EXPECT_EQ(g.device->CreateRootSignature(0, first->GetBufferPointer(), first->GetBufferSize(), IID_PPV_ARGS(rs.GetAddressOf())), S_OK);
  // Damaged bytes are refused: cut short, a wrong magic, a byte too many.
  std::vector<unsigned char> bytes = bytesOf(first.Get());
  // The fourth entry is an empty blob. The two whole copies in the middle are damaged just below,
  // one in its first byte and one by an extra byte at the end.
  std::vector<std::vector<unsigned char>> damaged{{bytes.begin(), bytes.end() - 1}, bytes, bytes, {}};
  damaged[1][0] ^= 0xff;
  damaged[2].push_back(0);
  for (const auto& d : damaged) {
    EXPECT_EQ(g.device->CreateRootSignature(0, d.data(), d.size(), IID_PPV_ARGS(rs.ReleaseAndGetAddressOf())), E_INVALIDARG);
  }
}

TEST_F(ComputeTest, SerialisationRefusesWhatTheRealSerialiserRefuses) {
  // A root descriptor costs 2 DWORDs and a root signature holds at most 64, so 33 of them need 66.
  // Each takes its own register, which leaves the size as the only reason for a refusal.
  std::vector<D3D12_ROOT_PARAMETER> views(33);
  for (UINT i = 0; i < views.size(); ++i) {
    views[i].ParameterType = D3D12_ROOT_PARAMETER_TYPE_SRV;
    views[i].Descriptor = {i, 0};
  }
  // D3D12 keeps samplers in a heap of their own, so one table cannot hold both a sampler range and
  // a view range.
  D3D12_DESCRIPTOR_RANGE mixed[2] = {{D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0, 0}, {D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER, 1, 0, 0, 1}};
  // A count of UINT32_MAX makes the first range unbounded. An appended range starts where the one
  // before it ends, and here there is no such end.
  D3D12_DESCRIPTOR_RANGE afterUnbounded[2] = {{D3D12_DESCRIPTOR_RANGE_TYPE_SRV, UINT32_MAX, 0, 0, 0},
                                              {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 1, D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND}};
  D3D12_ROOT_PARAMETER table{};
  table.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  struct Case {
    const char* what;
    D3D12_ROOT_SIGNATURE_DESC desc;
    D3D_ROOT_SIGNATURE_VERSION version;
  };
  // Both copies take the table type set above. They point at the local range arrays, which
  // therefore have to live until the loop below has serialised every case.
  D3D12_ROOT_PARAMETER mixedTable = table, unboundedTable = table;
  mixedTable.DescriptorTable = {2, mixed};
  unboundedTable.DescriptorTable = {2, afterUnbounded};
  const Case cases[] = {
      {"66 DWORDs of root descriptors", {33, views.data(), 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE}, D3D_ROOT_SIGNATURE_VERSION_1},
      {"version 1.1", {1, views.data(), 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE}, D3D_ROOT_SIGNATURE_VERSION_1_1},
      {"samplers mixed with views", {1, &mixedTable, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE}, D3D_ROOT_SIGNATURE_VERSION_1},
      {"append after unbounded", {1, &unboundedTable, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE}, D3D_ROOT_SIGNATURE_VERSION_1},
  };
  for (const Case& c : cases) {
    ComPtr<ID3DBlob> blob, error;
    EXPECT_EQ(D3D12SerializeRootSignature(&c.desc, c.version, blob.GetAddressOf(), error.GetAddressOf()), E_INVALIDARG) << c.what;
    EXPECT_FALSE(blob) << c.what;
    // Asserted rather than expected, because the next line dereferences the error blob. Only the
    // presence of a readable message is checked, not its wording.
    ASSERT_TRUE(error) << c.what;
    EXPECT_GT(std::strlen(static_cast<const char*>(error->GetBufferPointer())), 10u) << c.what;
  }
  // The largest set that fits: 32 descriptors x 2 DWORDs = 64. It also shows that a caller may
  // pass no error blob.
  D3D12_ROOT_SIGNATURE_DESC fits{32, views.data(), 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
  ComPtr<ID3DBlob> blob;
  EXPECT_EQ(D3D12SerializeRootSignature(&fits, D3D_ROOT_SIGNATURE_VERSION_1, blob.GetAddressOf(), nullptr), S_OK);
}

// --- Registers -----------------------------------------------------------------------------------

struct Probe {
  // What the probe kernel saw, one field for each way of binding a register. Eight 4-byte members
  // leave no padding, so the kernel's store and the test's readback agree on 32 bytes.
  float t33, t34, spaced, rootT5;
  std::uint32_t b2, frameWord, variantShadow, pad;
};

// Reads one value by each route: t33, t34 and u0 in space 3 through descriptor tables, t5 and b0
// through root descriptors, b2 as a root constant, and the variant from the pipeline's kernel
// text. The results go out through u1, itself a root descriptor. The test gives every route a
// different value, so a register resolved to the wrong place shows up as a wrong number.
void probeKernel(const DispatchContext& ctx, GroupId) {
  Probe p{};
  p.t33 = ctx.buffer<float>(t(33)).load(0);
  p.t34 = ctx.buffer<float>(t(34)).load(0);
  // Element 1 rather than 0: the buffer holds {0, 3.5}, so a view that resolves but ignores the
  // index would yield 0.
  p.spaced = ctx.buffer<float>(u(0, 3)).load(1);
  p.rootT5 = ctx.buffer<float>(t(5)).load(2);
  p.b2 = ctx.rootConstant(b(2));
  p.frameWord = ctx.constants<std::array<std::uint32_t, 16>>(b(0))[11];
  p.variantShadow = ctx.variant("shadow");
  ctx.buffer<Probe>(u(1)).store(0, p);
}

TEST_F(ComputeTest, RegistersResolveThroughRootArgumentsAndTableOffsets) {
  // Registered before the pipeline is made, because a kernel file that names an unregistered entry
  // is refused.
  kernels::registerKernel({"test-probe", probeKernel, {1, 1, 1}, kernels::kBaseOnly});
  ComputeGpu g;
  // Has to equal the slot count that ComputeGpu gives the shared root signature. The highest slot
  // used below is 16 + 16511 = 16527, the last one of the default heap of 16528.
  constexpr UINT B = 16;
  const float a[] = {33.0f}, c[] = {34.0f}, spaced[] = {0.0f, 3.5f}, rootData[] = {0.0f, 0.0f, 5.25f, 0.0f};
  const ComPtr<ID3D12Resource> ra = g.upload(a, sizeof a), rc = g.upload(c, sizeof c), rs = g.writable(sizeof spaced),
                               root = g.upload(rootData, sizeof rootData), out = g.writable(sizeof(Probe));
  // t33 and t34: table A's last range at B + 16510 from the table start; "u0 space 3": table B at B + 16507.
  const D3D12_SHADER_RESOURCE_VIEW_DESC one = structuredSrv(1, 4);
  // With B = 16 these two views land in slots 16526 and 16527. They are neighbours because t33 and
  // t34 are consecutive registers of one range.
  g.device->CreateShaderResourceView(ra.Get(), &one, g.cpuSlot(B + 16510));
  g.device->CreateShaderResourceView(rc.Get(), &one, g.cpuSlot(B + 16511));
  const D3D12_UNORDERED_ACCESS_VIEW_DESC two = structuredUav(2, 4);
  g.device->CreateUnorderedAccessView(rs.Get(), nullptr, &two, g.cpuSlot(B + 16507));
  {
    // A writable buffer lives in the default heap and cannot be mapped, so its contents arrive by
    // a copy. The wait has to come before the closing brace, which releases the staging buffer
    // that the copy reads.
    ComPtr<ID3D12Resource> init = g.upload(spaced, sizeof spaced);
    g.list->CopyBufferRegion(rs.Get(), 0, init.Get(), 0, sizeof spaced);
    g.submitAndWait();
  }
  std::array<std::uint32_t, 16> frame{};
  frame[11] = 320;
  const ComPtr<ID3D12Resource> frameBuffer = g.upload(frame.data(), sizeof frame);

  // The variant word goes into the kernel text, from which the kernel's ctx.variant("shadow") gets
  // its 1.
  const ComPtr<ID3D12PipelineState> p = g.pipeline("test-probe", {"shadow"});
  g.bind(p.Get());
  const D3D12_GPU_DESCRIPTOR_HANDLE start = g.heap->GetGPUDescriptorHandleForHeapStart();
  // Parameter 5 is table A and 27 is table B. Both start at the beginning of the heap, because B
  // is already part of the range offsets; adding it here as well would shift every view by 16
  // slots.
  g.list->SetComputeRootDescriptorTable(5, start);
  g.list->SetComputeRootDescriptorTable(27, start);
  // The remaining arguments by parameter index: 23 is the constant b2, 6 is b0, 7 is t5 and 12 is
  // u1. The indices have to follow the order of parameters in the shared root signature.
  g.list->SetComputeRoot32BitConstant(23, 77, 0);
  g.list->SetComputeRootConstantBufferView(6, frameBuffer->GetGPUVirtualAddress());
  g.list->SetComputeRootShaderResourceView(7, root->GetGPUVirtualAddress());
  g.list->SetComputeRootUnorderedAccessView(12, out->GetGPUVirtualAddress());
  g.list->Dispatch(1, 1, 1);
  // The read submits the list with the dispatch in it and waits, so the removal reason checked
  // next covers the kernel's run.
  const Probe got = g.read<Probe>(out.Get(), 1)[0];
  EXPECT_EQ(g.device->GetDeviceRemovedReason(), S_OK);
  EXPECT_EQ(got.t33, 33.0f);
  EXPECT_EQ(got.t34, 34.0f);
  EXPECT_EQ(got.spaced, 3.5f);
  EXPECT_EQ(got.rootT5, 5.25f);
  EXPECT_EQ(got.b2, 77u);
  EXPECT_EQ(got.frameWord, 320u);
  EXPECT_EQ(got.variantShadow, 1u);
}

// Writes 1 + its group's flat index into every element its threads own (threads x, 64 per group).
void stampKernel(const DispatchContext& ctx, GroupId g) {
  const auto [gx, gy, gz] = ctx.groupCount();
  // Flat index with x running fastest. In a dispatch of 37 x 5 x 3, group (2, 1, 0) is 1 x 37 + 2
  // = 39 and owns elements 2496 to 2559, which end up as 40.
  const std::uint64_t group = (std::uint64_t{g.z} * gy + g.y) * gx + g.x;
  const kernels::Buffer<std::uint32_t> out = ctx.buffer<std::uint32_t>(u(1));
  for (std::uint64_t i = 0; i < 64; ++i) {
    const std::uint64_t at = group * 64 + i;
    // Adds to the element instead of overwriting it, so that a group run twice leaves double the
    // value and the test notices. This needs a zero-filled buffer. No atomics are needed, since
    // groups own separate blocks of 64.
    out.store(at, out.load(at) + 1 + static_cast<std::uint32_t>(group));
  }
}

TEST_F(ComputeTest, ADispatchOfManyGroupsOverSeveralThreadsWritesEveryElementOnce) {
  platform::setEnvironment("HALVANE_CPU_DEVICE_THREADS", "4");
  kernels::registerKernel({"test-stamp", stampKernel, {64, 1, 1}, kernels::kBaseOnly});
  // One descriptor slot is enough, as the kernel's only register is bound through a root
  // descriptor.
  ComputeGpu g(1);
  // Three different counts, 555 groups and 35520 elements in all. If the kernel were given the
  // counts in another axis order, flat indices would collide and some elements would stay 0.
  constexpr UINT gx = 37, gy = 5, gz = 3;
  constexpr std::size_t n = std::size_t{gx} * gy * gz * 64;
  const ComPtr<ID3D12Resource> out = g.writable(n * 4);
  const ComPtr<ID3D12PipelineState> p = g.pipeline("test-stamp");
  g.bind(p.Get());
  g.list->SetComputeRootUnorderedAccessView(12, out->GetGPUVirtualAddress());
  g.list->Dispatch(gx, gy, gz);
  const std::vector<std::uint32_t> got = g.read<std::uint32_t>(out.Get(), n);
  // The integer division gives the flat index of the owning group. ASSERT stops at the first wrong
  // element instead of reporting thousands.
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], 1 + i / 64) << i;
  EXPECT_EQ(g.device->GetDeviceRemovedReason(), S_OK);
}

// Group 0 stores at the first index outside the view and each further group one element beyond
// that, so every group of the dispatch commits a fault.
void overrunKernel(const DispatchContext& ctx, GroupId g) {
  const kernels::Buffer<float> out = ctx.buffer<float>(u(1));
  out.store(out.size() + g.x, 1.0f);  // one past the end
}

TEST_F(ComputeTest, AKernelWritingOutsideItsViewRemovesTheDevice) {
  kernels::registerKernel({"test-overrun", overrunKernel, {1, 1, 1}, kernels::kBaseOnly});
  LogCapture log;
  ComputeGpu g(1);
  const ComPtr<ID3D12Resource> out = g.writable(256), neighbour = g.writable(256);
  const ComPtr<ID3D12PipelineState> p = g.pipeline("test-overrun");
  g.bind(p.Get());
  g.list->SetComputeRootUnorderedAccessView(12, out->GetGPUVirtualAddress());
  g.list->Dispatch(4, 1, 1);
  g.submitAndWait();
  EXPECT_EQ(g.device->GetDeviceRemovedReason(), DXGI_ERROR_DEVICE_REMOVED);
  // Four groups overrun, yet the device is removed once and, as checked below, a single line is
  // logged, which names the kernel and the register.
  EXPECT_EQ(platform::cpu_device::removalFaultCount(), 1u);
  const auto lines = log.starting("D3D12 VALIDATION Dispatch of kernel test-overrun");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("u1"));
}

// Each case records one faulty sequence and submits it. The outcome is read from the device
// afterwards, since recording calls on a command list return no error.
TEST_F(ComputeTest, DispatchFaultsOfTheRecordingRemoveTheDevice) {
  kernels::registerKernel({"test-stamp", stampKernel, {64, 1, 1}, kernels::kBaseOnly});
  struct Case {
    const char* what;
    void (*record)(ComputeGpu&, ID3D12PipelineState*);
  };
  const Case cases[] = {
      {"no root signature", [](ComputeGpu& g, ID3D12PipelineState* p) {
         // Skips bind() on purpose: the list gets a pipeline but neither a root signature nor a
         // descriptor heap.
         g.list->SetPipelineState(p);
         g.list->Dispatch(1, 1, 1);
       }},
      {"a register the root signature does not bind", [](ComputeGpu& g, ID3D12PipelineState* p) {
         g.bind(p);
         g.list->Dispatch(1, 1, 1);  // u1 has no argument
       }},
      {"a root argument of the wrong kind", [](ComputeGpu& g, ID3D12PipelineState* p) {
         g.bind(p);
         // Parameter 12 is declared as an unordered access view, so setting it as a shader
         // resource view is the fault. No dispatch is needed to bring it out.
         g.list->SetComputeRootShaderResourceView(12, 0);
       }},
      {"too many groups", [](ComputeGpu& g, ID3D12PipelineState* p) {
         g.bind(p);
         g.list->Dispatch(65536, 1, 1);
       }},
  };
  for (const Case& c : cases) {
    platform::cpu_device::restoreAdapters();  // a fresh device per case
    ComputeGpu g(1);
    const ComPtr<ID3D12PipelineState> p = g.pipeline("test-stamp");
    c.record(g, p.Get());
    g.submitAndWait();
    EXPECT_EQ(g.device->GetDeviceRemovedReason(), DXGI_ERROR_DEVICE_REMOVED) << c.what;
  }
}

// --- Kernel files and pipelines ------------------------------------------------------------------

TEST_F(ComputeTest, KernelFilesThatAreMissingEmptyMalformedOrUnknownFail) {
  ComputeGpu g(1);
  const fs::path folder = fs::temp_directory_path();
  // Null contents differ from empty ones: null writes nothing to disk, while "" writes a file of
  // zero bytes, and the two have different messages.
  struct Case {
    const char* name;
    const char* contents;  // null: no file
    std::string message;
  };
  // A file the device refuses is a damaged file of the installation, classified as such.
  const auto damaged = [&](const char* name) {
    // 2147942487 is 0x80070057, E_INVALIDARG, printed as an unsigned decimal.
    return "Compute shader is damaged: " + (folder / name).string() + " (Compute pipeline HRESULT=2147942487)";
  };
  // The damaged files fail at different depths: one is not kernel text at all, one is well formed
  // but names an entry nobody registered, and one has a variant word with characters that are not
  // accepted. A folder in place of the file reads the same as a missing file.
  const Case cases[] = {
      {"missing.dxil", nullptr, "Cannot open compute shader " + (folder / "missing.dxil").string()},
      {"empty.dxil", "", "Compute shader is empty: " + (folder / "empty.dxil").string()},
      {"dxbc.dxil", "DXBC\x01\x02", damaged("dxbc.dxil")},
      {"unknown.dxil", "halvane-cpu-kernel 1\nentry no-such-kernel\n", damaged("unknown.dxil")},
      {"bad-variant.dxil", "halvane-cpu-kernel 1\nentry ray\nvariant Shadow!\n", damaged("bad-variant.dxil")},
      {"a-folder", nullptr, "Cannot open compute shader " + (folder / "a-folder").string()},
  };
  fs::create_directories(folder / "a-folder");
  for (const Case& c : cases) {
    if (c.contents) platform::writeFileAtomically(folder / c.name, c.contents);
    try {
      gpu::compileComputePipeline(g.device.Get(), g.rootSignature.Get(), folder / c.name);
      ADD_FAILURE() << c.name << " compiled";
    } catch (const std::runtime_error& e) {
      // The whole message is compared, path included, so a change of wording in the pipeline code
      // has to be made here too. Any other exception type escapes the handler and fails the test.
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
      std::string code;
      // All six cases have to fall into the same error class, whether the file could not be
      // opened, was empty or was refused by the device.
      classifyGpuError(e.what(), code);
      EXPECT_EQ(code, "player-files") << c.name;
    }
  }
  // A refused file is an ordinary error return; the device has to stay usable after it.
  EXPECT_EQ(g.device->GetDeviceRemovedReason(), S_OK);
}

TEST_F(ComputeTest, TheBuildWritesOneKernelFileForEveryFormedNameAndEachCompiles) {
  const fs::path bin = fs::path(HALVANE_BINARY_DIR) / "bin";
  std::set<std::string> found;
  for (const auto& entry : fs::directory_iterator(bin)) {
    if (entry.path().extension() == ".dxil") found.insert(entry.path().filename().string());
  }
  // The 40 names outside the trace kernel's family, listed by hand. A kernel or variant added to
  // the build has to be added here as well.
  std::set<std::string> expected{
      "ray-filter.dxil", "ray-filter-oct.dxil", "ray-filter-oct-diffuse.dxil",
      "ray-tonemap.dxil", "ray-tonemap-oct.dxil", "ray-tonemap-oct-diffuse.dxil", "ray-nrd-compose.dxil",
      "ray-nrd-compose-oct.dxil", "ray-nrd-compose-oct-diffuse.dxil", "post-bloom-down.dxil",
      "post-bloom-up.dxil", "post-glare.dxil", "post-composite.dxil", "exposure-meter.dxil", "post-glare-gather.dxil",
      "post-glare-fft.dxil", "post-glare-multiply.dxil", "post-glare-kernel.dxil", "post-glare-coverage.dxil",
      "fsr-inputs.dxil", "fsr-display.dxil", "dlss-inputs.dxil", "light-cache-begin.dxil",
      "light-cache-resolve.dxil", "nee-visibility-begin.dxil", "nee-visibility-resolve.dxil",
      "sky-clouds-noise-base.dxil", "sky-clouds-noise-detail.dxil", "sky-clouds-map.dxil",
      "sky-clouds-ground-sum.dxil", "sky-clouds-ground-fill.dxil", "sky-clouds-backdrop.dxil",
      "sky-clouds-shadow.dxil", "rr-energy-cells.dxil", "rr-energy-tiles.dxil", "rr-energy-apply.dxil",
      "caustic-clear.dxil", "caustic-photons.dxil", "caustic-photons-oct.dxil", "caustic-photons-oct-diffuse.dxil"};
  // The trace kernel in every form: [-delta][-shadow][-ld | -ld-clip | -lc | -lc-ld | -ld-caus | -fog | -fogi |
  // -fogpass (not with -delta)][-oct | -oct-diffuse].
  for (const char* delta : {"", "-delta"}) {
    for (const char* shadow : {"", "-shadow"}) {
      for (const char* sampler : {"", "-ld", "-ld-clip", "-lc", "-lc-ld", "-ld-caus", "-fog", "-fogi", "-fogpass"}) {
        // A non-empty delta word rules out the -fogpass form. The loops give 2 x 2 x 9 x 3 = 108
        // names, less the 6 skipped here, so 102 trace kernels and 142 files in total.
        if (*delta != 0 && std::string(sampler) == "-fogpass") continue;
        for (const char* oct : {"", "-oct", "-oct-diffuse"}) {
          expected.insert(std::string("ray") + delta + shadow + sampler + oct + ".dxil");
        }
      }
    }
  }
  // Set equality works both ways: it fails for a file the build did not write and also for a stale
  // or unlisted one left in the folder.
  EXPECT_EQ(found, expected);
  ComputeGpu g(1);
  for (const std::string& name : expected) {
    EXPECT_NO_THROW(gpu::compileComputePipeline(g.device.Get(), g.rootSignature.Get(), bin / name)) << name;
  }
}

TEST_F(ComputeTest, TheToneMapKernelPaintsTheAccumulatedGreyIntoItsOutput) {
  ComputeGpu g;
  // Neither side is a multiple of the 8-pixel group, so the right and bottom groups are only
  // partly inside the image.
  constexpr UINT w = 21, h = 10;
  const ComPtr<ID3D12Resource> image = g.resource(
      d3d12::texture2DDesc(DXGI_FORMAT_R8G8B8A8_UNORM, w, h, 1, 1, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS),
      D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  // With a null description the view takes the texture's own format and its first mip.
  g.device->CreateUnorderedAccessView(image.Get(), nullptr, nullptr, g.cpuSlot(0));  // u0: table A at offset 0
  // A trace of the same size whose every pixel holds the linear value that encodes to 0x80, and the
  // frame constants with its size; without lighting constants the default settings apply.
  const float grey = 0.2158605f;
  const std::vector<std::array<float, 4>> traced(w * h, {grey, grey, grey, 1.0f});
  const ComPtr<ID3D12Resource> accumulation = g.upload(traced.data(), traced.size() * 16);
  std::array<std::uint32_t, 244> frame{};
  // Words 11 and 15 carry the width and height of the trace, which have to match the accumulation
  // buffer's w x h layout.
  frame[11] = w;
  frame[15] = h;
  frame[16] = 1;
  const ComPtr<ID3D12Resource> constants = g.upload(frame.data(), sizeof frame);
  const fs::path bin = fs::path(HALVANE_BINARY_DIR) / "bin";
  const ComPtr<ID3D12PipelineState> p = gpu::compileComputePipeline(g.device.Get(), g.rootSignature.Get(), bin / "ray-tonemap.dxil");
  g.bind(p.Get());
  g.list->SetComputeRootDescriptorTable(5, g.heap->GetGPUDescriptorHandleForHeapStart());
  g.list->SetComputeRootConstantBufferView(6, constants->GetGPUVirtualAddress());
  g.list->SetComputeRootUnorderedAccessView(12, accumulation->GetGPUVirtualAddress());
  // Rounds up so that the edges are covered: 21 x 10 pixels need 3 x 2 groups, which span 24 x 16.
  g.list->Dispatch((w + 7) / 8, (h + 7) / 8, 1);
  const std::vector<std::uint8_t> bytes = g.readTexture(image.Get(), 4);
  EXPECT_EQ(g.device->GetDeviceRemovedReason(), S_OK);
  for (UINT y = 0; y < h; ++y) {
    for (UINT x = 0; x < w; ++x) {
      // readTexture has already removed the row padding, so rows follow each other at w x 4 = 84
      // bytes and not at the copy footprint's pitch.
      const std::uint8_t* px = bytes.data() + (y * w + x) * 4;
      ASSERT_EQ(std::vector<std::uint8_t>(px, px + 4), (std::vector<std::uint8_t>{0x80, 0x80, 0x80, 0xff})) << x << "," << y;
    }
  }
}

// --- Pipeline libraries and queries --------------------------------------------------------------

TEST_F(ComputeTest, PipelineLibrariesStoreLoadAndSurviveSerialisation) {
  ComputeGpu g(1);
  ComPtr<ID3D12Device1> device1;
  ASSERT_EQ(g.device->QueryInterface(IID_PPV_ARGS(device1.GetAddressOf())), S_OK);
  ComPtr<ID3D12PipelineLibrary> library;
  // No blob and size 0 make an empty library, which the store below then fills.
  ASSERT_EQ(device1->CreatePipelineLibrary(nullptr, 0, IID_PPV_ARGS(library.GetAddressOf())), S_OK);
  const ComPtr<ID3D12PipelineState> ray = g.pipeline("ray");
  EXPECT_EQ(library->StorePipeline(u"ray", ray.Get()), S_OK);
  // A name can be stored once only; even the identical pipeline is refused under a name already
  // taken.
  EXPECT_EQ(library->StorePipeline(u"ray", ray.Get()), E_INVALIDARG);
  // The size is asked for after the store, so that it includes the entry. A buffer one byte short
  // has to be refused rather than filled in part.
  std::vector<unsigned char> blob(library->GetSerializedSize());
  EXPECT_EQ(library->Serialize(blob.data(), blob.size() - 1), E_INVALIDARG);
  ASSERT_EQ(library->Serialize(blob.data(), blob.size()), S_OK);

  ComPtr<ID3D12PipelineLibrary> reopened;
  // D3D12 lets a library refer to the caller's memory instead of copying it, so blob has to stay
  // alive and unchanged for as long as reopened is used.
  ASSERT_EQ(device1->CreatePipelineLibrary(blob.data(), blob.size(), IID_PPV_ARGS(reopened.GetAddressOf())), S_OK);
  // The pipeline description holds only pointers into these strings, so they are kept as named
  // variables until the last load.
  const std::string rayText = kernels::kernelFileText("ray", {}), otherText = kernels::kernelFileText("ray", {"shadow"});
  D3D12_COMPUTE_PIPELINE_STATE_DESC d{};
  d.pRootSignature = g.rootSignature.Get();
  d.CS = {rayText.data(), rayText.size()};
  ComPtr<ID3D12PipelineState> loaded;
  // A load succeeds only if the name, the kernel text and the root signature all match what was
  // stored. The refusals that follow change one of the three at a time.
  EXPECT_EQ(reopened->LoadComputePipeline(u"ray", &d, IID_PPV_ARGS(loaded.GetAddressOf())), S_OK);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(reopened->LoadComputePipeline(u"other", &d, IID_PPV_ARGS(loaded.ReleaseAndGetAddressOf())), E_INVALIDARG);
  d.CS = {otherText.data(), otherText.size()};
  EXPECT_EQ(reopened->LoadComputePipeline(u"ray", &d, IID_PPV_ARGS(loaded.ReleaseAndGetAddressOf())), E_INVALIDARG);
  // Another root signature: the entry does not match either.
  const ComPtr<ID3DBlob> otherBlob = gpu::buildRootSignature(17);
  ComPtr<ID3D12RootSignature> otherRoot;
  ASSERT_EQ(g.device->CreateRootSignature(0, otherBlob->GetBufferPointer(), otherBlob->GetBufferSize(), IID_PPV_ARGS(otherRoot.GetAddressOf())), S_OK);
  d.CS = {rayText.data(), rayText.size()};
  d.pRootSignature = otherRoot.Get();
  EXPECT_EQ(reopened->LoadComputePipeline(u"ray", &d, IID_PPV_ARGS(loaded.ReleaseAndGetAddressOf())), E_INVALIDARG);

  // A blob of another driver, of another adapter, and a damaged one.
  std::vector<unsigned char> driver = blob, adapter = blob, damaged(blob.begin(), blob.end() - 3);
  // One flipped bit each: byte 12 lies in what the device compares as the driver version, byte 4
  // in what it compares as the adapter. These offsets follow the layout of the serialised blob and
  // have to move with it.
  driver[12] ^= 1;
  adapter[4] ^= 1;
  ComPtr<ID3D12PipelineLibrary> refused;
  EXPECT_EQ(device1->CreatePipelineLibrary(driver.data(), driver.size(), IID_PPV_ARGS(refused.GetAddressOf())), D3D12_ERROR_DRIVER_VERSION_MISMATCH);
  EXPECT_EQ(device1->CreatePipelineLibrary(adapter.data(), adapter.size(), IID_PPV_ARGS(refused.GetAddressOf())), D3D12_ERROR_ADAPTER_NOT_FOUND);
  EXPECT_EQ(device1->CreatePipelineLibrary(damaged.data(), damaged.size(), IID_PPV_ARGS(refused.GetAddressOf())), E_INVALIDARG);
}

TEST_F(ComputeTest, PipelineStatisticsCountTheComputeThreadsBetweenBeginAndEnd) {
  kernels::registerKernel({"test-stamp", stampKernel, {64, 1, 1}, kernels::kBaseOnly});
  ComputeGpu g(1);
  D3D12_QUERY_HEAP_DESC qd{D3D12_QUERY_HEAP_TYPE_PIPELINE_STATISTICS, 2, 0};
  ComPtr<ID3D12QueryHeap> queries;
  ASSERT_EQ(g.device->CreateQueryHeap(&qd, IID_PPV_ARGS(queries.GetAddressOf())), S_OK);
  const ComPtr<ID3D12Resource> out = g.writable(64 * 4 * 12), results = g.writable(2 * sizeof(D3D12_QUERY_DATA_PIPELINE_STATISTICS));
  const ComPtr<ID3D12PipelineState> p = g.pipeline("test-stamp");
  g.bind(p.Get());
  g.list->SetComputeRootUnorderedAccessView(12, out->GetGPUVirtualAddress());
  // The two queries overlap. Query 0 spans the first two dispatches, 2 x 3 + 6 = 12 groups, and
  // query 1 the last two, 6 + 1 = 7 groups. A counter that was reset by the second begin, or
  // shared between the queries, would give other sums.
  g.list->BeginQuery(queries.Get(), D3D12_QUERY_TYPE_PIPELINE_STATISTICS, 0);
  g.list->Dispatch(2, 3, 1);
  g.list->BeginQuery(queries.Get(), D3D12_QUERY_TYPE_PIPELINE_STATISTICS, 1);
  g.list->Dispatch(6, 1, 1);
  g.list->EndQuery(queries.Get(), D3D12_QUERY_TYPE_PIPELINE_STATISTICS, 0);
  g.list->Dispatch(1, 1, 1);
  g.list->EndQuery(queries.Get(), D3D12_QUERY_TYPE_PIPELINE_STATISTICS, 1);
  g.list->ResolveQueryData(queries.Get(), D3D12_QUERY_TYPE_PIPELINE_STATISTICS, 0, 2, results.Get(), 0);
  const auto stats = g.read<D3D12_QUERY_DATA_PIPELINE_STATISTICS>(results.Get(), 2);
  // Invocations count threads rather than groups: 12 groups of 64 threads are 768.
  EXPECT_EQ(stats[0].CSInvocations, 12u * 64);
  EXPECT_EQ(stats[1].CSInvocations, 7u * 64);
  EXPECT_EQ(stats[0].PSInvocations, 0u);
}

}  // namespace

namespace {

// A dispatch whose work lies in a short stretch of its groups (the rows of one band) must still be
// spread over the threads: the items of the stretch wait for a second thread to enter it, which never
// comes while one thread runs the whole stretch (they stop waiting after a while, so that fails).
TEST(CpuDeviceThreads, AShortStretchOfWorkIsSharedByTheThreads) {
  platform::cpu_device::ThreadPool pool(4);
  // The stretch is items 7204 to 7219. Cut into four equal parts of 3600, the range would put all
  // 16 of them into the third part, 7200 to 10799, and so on one thread.
  constexpr std::uint64_t kCount = 14400, kFirst = 7204, kLast = kFirst + 16;
  std::mutex mutex;
  std::set<std::thread::id> workers;
  // One deadline for the whole loop, not one per item, so a pool that fails to share the work
  // costs 3 seconds in all and not 3 for each of the 16 items.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  pool.forEach(kCount, 1, [&](std::uint64_t begin, std::uint64_t end) {
    // Clamps the chunk to the stretch; a chunk that lies outside it runs no iterations and returns
    // at once.
    for (std::uint64_t i = std::max(begin, kFirst); i < std::min(end, kLast); ++i) {
      {
        // The lock is confined to its own block, so that it is released before the wait. Held any
        // longer, it would keep the second thread from registering, which is what this thread
        // waits for.
        std::lock_guard lock(mutex);
        workers.insert(std::this_thread::get_id());
      }
      while (std::chrono::steady_clock::now() < giveUp) {
        {
          // Taken anew for each look at the set, as another thread may be inserting, and released
          // before the yield.
          std::lock_guard lock(mutex);
          if (workers.size() >= 2) break;
        }
        std::this_thread::yield();
      }
    }
  });
  EXPECT_GE(workers.size(), 2u);
}

TEST(CpuDeviceThreads, TheEnvironmentSetsThePoolSize) {
  // Read before the affinity mask is narrowed further down, so it is the full count that the
  // fallback cases expect.
  const unsigned hardware = platform::usableProcessorCount();
  // Only a positive number is taken as the pool size. Zero, a negative number, text that is no
  // number and an empty value fall back to the processor count.
  const std::pair<const char*, unsigned> cases[] = {{"3", 3}, {"1", 1}, {"0", hardware}, {"-2", hardware}, {"many", hardware}, {"", hardware}};
  for (const auto& [text, threads] : cases) {
    platform::setEnvironment("HALVANE_CPU_DEVICE_THREADS", text);
    EXPECT_EQ(platform::cpu_device::deviceThreadCount(), threads) << text;
    EXPECT_EQ(platform::cpu_device::ThreadPool(platform::cpu_device::deviceThreadCount()).threads(), threads) << text;
  }
  // Unset, the pool follows the processors the process may use, not the machine's count.
  testsupport::NarrowedMask one(1);
  // If the mask could not be narrowed, the count of 1 expected below would mean nothing, so the
  // test stops here.
  ASSERT_TRUE(one.ok());
  platform::setEnvironment("HALVANE_CPU_DEVICE_THREADS", "");
  EXPECT_EQ(platform::cpu_device::deviceThreadCount(), 1u);
}

}  // namespace

}  // namespace compute_test

#pragma once

// Settings, faults and inspection of the CPU device, for tests (and, through the environment, for runs
// that must meet a failing GPU).
//
// HALVANE_CPU_DEVICE_FAULTS is a comma-separated list, read when the device first needs it:
//   create-fail          every device creation fails with E_FAIL
//   create-fail=N        the next N device creations fail with E_FAIL
//   create-removed[=N]   the same with DXGI_ERROR_DEVICE_REMOVED (an adapter whose driver reset)
//   removed[=N], hung[=N], reset[=N]
//                        the device is removed (DXGI_ERROR_DEVICE_REMOVED, _HUNG or _RESET) when it is
//                        about to run command list N + 1 (N defaults to 0: the first list)
//   oom[=N]              committed-resource creation fails with E_OUTOFMEMORY after N successful ones
//   no-high-priority     a high-priority (or real-time) queue is refused with E_INVALIDARG
//   slow-queue=MS        every executed command list takes MS milliseconds more (on the process clock:
//                        a test clock moves on instead of sleeping)
//   heap-fail[=N]        heap creation (CreateHeap) fails with E_OUTOFMEMORY from the N-th creation on
//                        (N defaults to 1: every creation)
//   tiled-tier=N         the options query reports tiled resources tier N (0 to 3) instead of 2
//   no-packed-mips       reserved textures pack no levels: a level smaller than a tile takes a tile of
//                        its own, as on adapters without packed mips
// Unknown items are ignored. HALVANE_CPU_DEVICE_VRAM_MB sets the adapter's memory (default half of
// MemTotal, at most 8192).

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/d3d12/com.h"

struct ID3D12Device;
struct ID3D12GraphicsCommandList;
struct D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS;

namespace platform::cpu_device {

struct Faults {
  int createFailures = 0;            // -1: every creation fails
  HRESULT removalReason = S_OK;      // a removal code, or S_OK for none
  std::uint64_t removeAfterLists = 0;
  bool outOfMemory = false;
  std::uint64_t outOfMemoryAfter = 0;
  bool refuseHighPriority = false;
  std::uint32_t slowQueueMs = 0;
  HRESULT createFailure = E_FAIL;    // what a failing creation returns
  std::uint64_t heapFailFrom = 0;    // 0: heaps never fail
  std::uint32_t tiledResourcesTier = 2;
  bool noPackedMips = false;
};

Faults parseFaults(std::string_view text);
// Replaces the faults in force (and their counters).
void setFaults(const Faults& faults);
// Reads HALVANE_CPU_DEVICE_FAULTS again.
void reloadFaultsFromEnvironment();

// Removes a device of this family as a GPU fault would (the first reason stays).
void removeDevice(ID3D12Device* device, HRESULT reason);

// Barrier "before" states that did not match the resource's state, since the process started or the
// last reset; and copies that ran out of range (each removed its device).
std::uint64_t validationMessageCount();
std::uint64_t removalFaultCount();
void resetCounters();
// Commits of composition devices since the process started.
std::uint64_t compositionCommitCount();

// Runs body over [0, count) in pieces of at least grain items on the device's thread pool, as a
// dispatch spreads its groups (for benchmarks that compare against it).
void forEachOnDevicePool(ID3D12Device* device, std::uint64_t count, std::uint64_t grain,
                         const std::function<void(std::uint64_t begin, std::uint64_t end)>& body);

// One adapter as the factory lists it.
struct AdapterSpec {
  std::u16string name;
  std::uint64_t luid = 0;  // high part in the upper 32 bits
  std::uint64_t dedicatedVideoMemory = 0;
  std::uint64_t sharedSystemMemory = 0;
  std::uint32_t vendorId = 0;
  std::uint32_t deviceId = 0;
  bool software = false;
  // An indirect display adapter (one that mirrors a physical GPU), as the kernel-mode query reports it.
  bool indirectDisplay = false;
  std::uint32_t featureLevel = 0xc200;  // a device below 12_0 cannot be created
  std::uint32_t raytracingTier = 11;    // 0 none, 10 tier 1.0, 11 tier 1.1, 12 above
  std::uint32_t shaderModel = 0x65;     // 0: the runtime rejects the shader-model query
  std::int64_t driverVersion = 0x0001000000000000;  // 1.0.0.0
  bool reportsDriverVersion = true;
};

// "Halvane CPU Device" with the memory of HALVANE_CPU_DEVICE_VRAM_MB or the machine; with
// HALVANE_CPU_DEVICE_RTX=1 it is rtxAdapter's.
AdapterSpec defaultAdapter();
// The CPU device as an NVIDIA RTX adapter: vendor 0x10DE, "Halvane CPU Device RTX", driver 32.0.15.6094
// (560.94 as NVIDIA counts it); its memory and LUID as the default adapter's.
AdapterSpec rtxAdapter();
// Replaces the adapter list (in high-performance order); an empty list lists no adapter at all.
void setAdaptersForTesting(std::vector<AdapterSpec> adapters);
// Back to the one default adapter.
void restoreAdapters();

// The local budget every adapter reports from now on (what the system grants the process, which may
// fall below the memory in use); nothing goes back to the adapter's dedicated memory.
void setLocalBudgetForTesting(std::optional<std::uint64_t> bytes);

// Sizes of an acceleration structure: prebuild information (result, scratch, update scratch) and the
// size a compacting copy gives. The device answers from a fixed model (per triangle or instance); a
// test may change the answers, for example to reach the size limits of a batch.
struct AccelerationStructureSizes {
  std::uint64_t result = 0;
  std::uint64_t scratch = 0;
  std::uint64_t updateScratch = 0;
  std::uint64_t compacted = 0;
};
using AccelerationSizeOverride =
    std::function<void(const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS& inputs, AccelerationStructureSizes& sizes)>;
// An empty function goes back to the model alone.
void setAccelerationSizeOverride(AccelerationSizeOverride change);

// One dispatch as a command list recorded it: the kernel's entry name, the group counts and the
// 32-bit root constants set at each root parameter so far (empty where none).
struct RecordedDispatch {
  std::string entry;
  std::vector<std::string> variants;  // the kernel file's variant words
  std::array<std::uint32_t, 3> groups{};
  std::vector<std::vector<std::uint32_t>> rootConstants;
};
// Calls the observer, on the recording thread, for every Dispatch recorded into the list from now
// on; an empty function stops it.
void observeDispatches(ID3D12GraphicsCommandList* list, std::function<void(const RecordedDispatch&)> observer);

// Sums, while on, the time every executed command takes on its queue's worker: a dispatch under its
// kernel's entry name, a copy under "copy", anything else under "other" (for benchmarks of the frame).
void timeCommands(bool on);
// The sums in seconds since the last call, by label; the sums start again from zero.
std::map<std::string, double> takeCommandTimes();

}  // namespace platform::cpu_device

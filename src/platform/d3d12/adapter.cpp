// The adapter list, the factory, device creation, the faults in force and the counters of the CPU device.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/d3d12/cpu_device.h"
#include "platform/d3d12/kernel_adapter.h"
#include "platform/d3d12/presentation_internal.h"
#include "platform/environment.h"
#include "platform/machine_info.h"
#include "platform/log_line.h"
#include "platform/text.h"

namespace platform::cpu_device {
namespace {
namespace adapter_local {

// Answers the DXGI, D3D12 and kernel adapter entry points in software, from one process-wide State
// behind one mutex. Adapter descriptions flow from a test list or the environment into factories,
// adapters and devices, each of which takes its own copy. Devices, memory totals and kernel
// lookups are tied together by the adapter's LUID, so at most one device per LUID is registered at
// a time. The fault functions load their settings on first use and count down as creations ask
// them whether to fail. The mutex is not recursive, so functions that lock it must not be called
// while it is held.
constexpr std::uint64_t kMiB = 1ull << 20;

// The mutex guards every other field. Functions that hand out contents return copies, so callers
// never keep a reference past the lock.
struct State {
  std::mutex mutex;
  // An engaged but empty list means no adapters at all, which differs from nullopt, where the
  // default adapter is used.
  std::optional<std::vector<AdapterSpec>> testAdapters;
  bool faultsLoaded = false;
  Faults faults;
  // Negative means each creation fails without end; a positive value is counted down to zero,
  // after which creations succeed.
  int createFailuresLeft = 0;
  // Creations that may still succeed before the out-of-memory fault begins; it has meaning only
  // while faults.outOfMemory is set.
  std::uint64_t creationsBeforeOom = 0;
  std::uint64_t heapCreations = 0;  // since the faults were loaded
  std::map<std::uint64_t, MemoryUse> memory;
  std::optional<std::uint64_t> localBudget;  // set by a test; else the dedicated memory
  // These pointers hold no reference. A user must win tryAddRef under the mutex before touching
  // the device beyond that call, and forgetDevice removes the entry.
  std::map<std::uint64_t, CpuDevice*> devices;  // the live device of each adapter
  std::map<D3DKMT_HANDLE, AdapterSpec> kernelAdapters;  // adapters opened by LUID, by handle
  D3DKMT_HANDLE nextKernelHandle = 0x40000000u;
};

State& state() {
  // The object is never destroyed, so code that runs during static destruction can still lock the
  // mutex.
  static State* s = new State;  // lives until the process ends
  return *s;
}

// The counters are atomics outside State, so they can be raised while the state mutex is held.
std::atomic<std::uint64_t> g_validationMessages{0};
std::atomic<std::uint64_t> g_removalFaults{0};

// The caller holds the mutex. Loading restarts all the countdowns, so setting the same faults
// again makes them strike afresh.
void loadFaultsLocked(State& s, const Faults& faults) {
  s.faults = faults;
  s.faultsLoaded = true;
  s.createFailuresLeft = faults.createFailures;
  s.creationsBeforeOom = faults.outOfMemoryAfter;
  s.heapCreations = 0;
}

void ensureFaultsLocked(State& s) {
  // The environment is read once, at the first need. After setFaults the flag is already set, so
  // the variable is ignored until reloadFaultsFromEnvironment clears it.
  if (!s.faultsLoaded) loadFaultsLocked(s, parseFaults(environmentValue("HALVANE_CPU_DEVICE_FAULTS").value_or("")));
}

std::uint64_t luidValue(LUID luid) {
  // Joins the halves that GetDesc1 splits: HighPart 1 and LowPart 2 give 0x100000002. This value
  // is the key of the device and memory maps.
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(luid.HighPart)) << 32) | luid.LowPart;
}

class CpuFactory final
    : public ComObject<IDXGIFactory6, IDXGIObject, IDXGIFactory2, IDXGIFactory4, IDXGIFactory5, IDXGIFactory6> {
 public:
  // The list is copied here, so indices stay stable for this factory's lifetime; a later
  // setAdaptersForTesting is seen only by new factories.
  CpuFactory() : adapters_(adapterList()) {}
  HRESULT SetPrivateData(REFGUID name, UINT dataSize, const void* data) override { return private_.set(name, dataSize, data); }
  HRESULT GetPrivateData(REFGUID name, UINT* dataSize, void* data) override { return private_.get(name, dataSize, data); }

  HRESULT CreateSwapChainForHwnd(IUnknown* device, HWND window, const DXGI_SWAP_CHAIN_DESC1* desc,
                                 const DXGI_SWAP_CHAIN_FULLSCREEN_DESC*, IDXGIOutput*,
                                 IDXGISwapChain1** swapChain) override {
    // A null window must be refused here, because createSwapChain is given null for a composition
    // swap chain.
    if (!window) return DXGI_ERROR_INVALID_CALL;
    return createSwapChain(device, window, desc, swapChain);
  }
  HRESULT CreateSwapChainForComposition(IUnknown* device, const DXGI_SWAP_CHAIN_DESC1* desc, IDXGIOutput*,
                                        IDXGISwapChain1** swapChain) override {
    return createSwapChain(device, nullptr, desc, swapChain);
  }
  HRESULT MakeWindowAssociation(HWND, UINT) override { return S_OK; }
  // There is no display to tear on: tearing presents are not offered.
  HRESULT CheckFeatureSupport(DXGI_FEATURE feature, void* data, UINT dataSize) override {
    if (feature != DXGI_FEATURE_PRESENT_ALLOW_TEARING || !data || dataSize != sizeof(BOOL)) return E_INVALIDARG;
    *static_cast<BOOL*>(data) = FALSE;
    return S_OK;
  }

  HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** adapter) override {
    // Shares the enumeration below, which ignores the preference, so both calls give the same
    // order.
    return EnumAdapterByGpuPreference(index, DXGI_GPU_PREFERENCE_UNSPECIFIED, iidOf<IDXGIAdapter1>(),
                                      reinterpret_cast<void**>(adapter));
  }
  HRESULT EnumAdapterByLuid(LUID luid, REFIID riid, void** adapter) override {
    if (!adapter) return E_INVALIDARG;
    *adapter = nullptr;
    for (const AdapterSpec& spec : adapters_) {
      // Each lookup makes a new CpuAdapter, so two calls for one LUID give different objects;
      // compare LUIDs, not pointers.
      if (spec.luid == luidValue(luid)) return answer(new CpuAdapter(spec), riid, adapter);
    }
    return E_INVALIDARG;
  }
  HRESULT EnumAdapterByGpuPreference(UINT index, DXGI_GPU_PREFERENCE, REFIID riid, void** adapter) override {
    if (!adapter) return E_INVALIDARG;
    *adapter = nullptr;
    // Callers enumerate by raising the index until this result ends their loop.
    if (index >= adapters_.size()) return DXGI_ERROR_NOT_FOUND;
    return answer(new CpuAdapter(adapters_[index]), riid, adapter);
  }

 private:
  std::vector<AdapterSpec> adapters_;
  PrivateData private_;
};

HRESULT createFactory(REFIID riid, void** factory) {
  if (!factory) return E_INVALIDARG;
  *factory = nullptr;
  return answer(new CpuFactory, riid, factory);
}

}  // namespace adapter_local
}  // namespace

// --- Faults --------------------------------------------------------------------------------------

Faults parseFaults(std::string_view text) {
  // The text is a comma-separated list of key or key=number items, folded in case. Unknown keys
  // are passed over, and a later item overwrites what an earlier one set in the same field.
  Faults f;
  std::size_t start = 0;
  // Equality is allowed so that a start at the very end still yields one last, empty item. For
  // "oom=2,hung" (10 characters) start goes 0, 6, 11, and 11 ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string item = asciiFold(text.substr(start, end - start));
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    start = end + 1;
    if (item.empty()) continue;
    std::string key = item, value;
    const std::size_t eq = item.find('=');
    if (eq != std::string::npos) {
      key = item.substr(0, eq);
      value = item.substr(eq + 1);
    }
    std::uint64_t n = 0;
    const bool hasNumber = !value.empty() && parseUInt(value, n);
    // A value that is not a number drops the whole item, while a missing or empty value goes on
    // with n at 0 and hasNumber false.
    if (!value.empty() && !hasNumber) continue;
    if (key == "create-fail" || key == "create-removed") {
      // The cap keeps the count within int. Without a number the count is -1, which
      // takeCreateFailure treats as endless.
      f.createFailures = hasNumber ? static_cast<int>(std::min<std::uint64_t>(n, 1000000)) : -1;
      f.createFailure = key == "create-fail" ? E_FAIL : DXGI_ERROR_DEVICE_REMOVED;
    } else if (key == "removed" || key == "hung" || key == "reset") {
      f.removalReason = key == "removed" ? DXGI_ERROR_DEVICE_REMOVED
                        : key == "hung"  ? DXGI_ERROR_DEVICE_HUNG
                                         : DXGI_ERROR_DEVICE_RESET;
      f.removeAfterLists = n;
    } else if (key == "oom") {
      f.outOfMemory = true;
      f.outOfMemoryAfter = n;
    } else if (key == "no-high-priority") {
      f.refuseHighPriority = true;
    } else if (key == "heap-fail") {
      // Zero means "off" in takeHeapFailure, so both heap-fail and heap-fail=0 become 1, failing
      // from the first heap.
      f.heapFailFrom = hasNumber ? std::max<std::uint64_t>(n, 1) : 1;
    } else if (key == "tiled-tier") {
      // Without a number the item has no effect, leaving the tier at its default; larger numbers
      // are held to 3.
      if (hasNumber) f.tiledResourcesTier = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 3));
    } else if (key == "no-packed-mips") {
      f.noPackedMips = true;
    } else if (key == "slow-queue") {
      f.slowQueueMs = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 600000));
    }
  }
  return f;
}

void setFaults(const Faults& faults) {
  adapter_local::State& s = adapter_local::state();
  std::lock_guard lock(s.mutex);
  adapter_local::loadFaultsLocked(s, faults);
}

void reloadFaultsFromEnvironment() {
  adapter_local::State& s = adapter_local::state();
  std::lock_guard lock(s.mutex);
  // Clearing the flag makes the next line parse the variable again, which also replaces faults
  // given through setFaults.
  s.faultsLoaded = false;
  adapter_local::ensureFaultsLocked(s);
}

Faults activeFaults() {
  adapter_local::State& s = adapter_local::state();
  std::lock_guard lock(s.mutex);
  adapter_local::ensureFaultsLocked(s);
  return s.faults;
}

HRESULT takeCreateFailure() {
  adapter_local::State& s = adapter_local::state();
  std::lock_guard lock(s.mutex);
  adapter_local::ensureFaultsLocked(s);
  // The endless case comes first and leaves the count alone. With create-fail=2 the count goes 2,
  // 1, 0: two calls return the failure and the third returns S_OK.
  if (s.createFailuresLeft < 0) return s.faults.createFailure;
  if (s.createFailuresLeft > 0) {
    --s.createFailuresLeft;
    return s.faults.createFailure;
  }
  return S_OK;
}

bool takeOutOfMemory() {
  adapter_local::State& s = adapter_local::state();
  std::lock_guard lock(s.mutex);
  adapter_local::ensureFaultsLocked(s);
  if (!s.faults.outOfMemory) return false;
  // With oom=2 the first two calls return false and every later one returns true, until faults are
  // loaded again.
  if (s.creationsBeforeOom > 0) {
    --s.creationsBeforeOom;
    return false;
  }
  return true;
}

bool takeHeapFailure() {
  adapter_local::State& s = adapter_local::state();
  std::lock_guard lock(s.mutex);
  adapter_local::ensureFaultsLocked(s);
  // Calls are counted even when the fault is off. With heap-fail=3 the first two calls pass and
  // the third and all later ones fail.
  const std::uint64_t n = ++s.heapCreations;
  return s.faults.heapFailFrom != 0 && n >= s.faults.heapFailFrom;
}

void removeDevice(ID3D12Device* device, HRESULT reason) {
  // The request is dropped when cpuObject yields no CpuDevice for the pointer.
  if (CpuDevice* d = cpuObject<CpuDevice>(device)) d->remove(reason);
}

std::uint64_t validationMessageCount() { return adapter_local::g_validationMessages.load(); }
std::uint64_t removalFaultCount() { return adapter_local::g_removalFaults.load(); }
void resetCounters() {
  adapter_local::g_validationMessages.store(0);
  adapter_local::g_removalFaults.store(0);
}
void countValidationMessage() { adapter_local::g_validationMessages.fetch_add(1); }
void countRemovalFault() { adapter_local::g_removalFaults.fetch_add(1); }
void writeDeviceLine(const std::string& line) { writeLogLine(line); }

// --- Adapters ------------------------------------------------------------------------------------

namespace {
namespace adapter_local {

AdapterSpec plainAdapter() {
  AdapterSpec a;
  a.name = u"Halvane CPU Device";
  a.luid = 0x0000000000004856ull;
  a.vendorId = 0x4856;
  a.deviceId = 0x0001;
  const std::uint64_t total = totalPhysicalMemoryBytes();
  // Half the physical memory, at most 8 GiB: a 12 GiB machine gets 6 GiB, a 32 GiB machine gets 8
  // GiB.
  std::uint64_t vram = std::min<std::uint64_t>(total / 2, 8192 * kMiB);
  if (const std::optional<std::string> mb = environmentValue("HALVANE_CPU_DEVICE_VRAM_MB")) {
    std::uint64_t n = 0;
    // Zero, unparsable text and anything above 2^24 MiB keep the computed size. The upper limit
    // also keeps the multiplication far from overflow, and an accepted value is not held to the
    // physical memory.
    if (parseUInt(*mb, n) && n > 0 && n <= (1ull << 24)) vram = n * kMiB;
  }
  a.dedicatedVideoMemory = vram;
  a.sharedSystemMemory = total / 2;
  return a;
}

}  // namespace adapter_local
}  // namespace

AdapterSpec rtxAdapter() {
  // Everything not overwritten below is inherited, including the LUID. The two variants therefore
  // share one device entry and one memory total, and should not stand together in a list.
  AdapterSpec a = adapter_local::plainAdapter();
  a.name = u"Halvane CPU Device RTX";
  a.vendorId = 0x10DE;
  // The version is packed as four 16-bit parts from high to low: 32, 0, 15, 6094.
  a.driverVersion = (std::int64_t{32} << 48) | (std::int64_t{0} << 32) | (std::int64_t{15} << 16) | 6094;
  return a;
}

AdapterSpec defaultAdapter() {
  return environmentValue("HALVANE_CPU_DEVICE_RTX").value_or("") == "1" ? rtxAdapter() : adapter_local::plainAdapter();
}

void setAdaptersForTesting(std::vector<AdapterSpec> adapters) {
  adapter_local::State& s = adapter_local::state();
  std::lock_guard lock(s.mutex);
  s.testAdapters = std::move(adapters);
}

void restoreAdapters() {
  adapter_local::State& s = adapter_local::state();
  std::lock_guard lock(s.mutex);
  s.testAdapters.reset();
}

std::vector<AdapterSpec> adapterList() {
  {
    adapter_local::State& s = adapter_local::state();
    std::lock_guard lock(s.mutex);
    // The copy is made under the lock, and the lock ends with this block, before the default
    // adapter reads the environment.
    if (s.testAdapters) return *s.testAdapters;
  }
  return {defaultAdapter()};
}

void setLocalBudgetForTesting(std::optional<std::uint64_t> bytes) {
  adapter_local::State& s = adapter_local::state();
  std::lock_guard lock(s.mutex);
  // Passing nullopt returns the budget to the adapter's dedicated memory.
  s.localBudget = bytes;
}

namespace {
namespace adapter_local {
std::optional<std::uint64_t> localBudgetOverride() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.localBudget;
}
}  // namespace adapter_local
}  // namespace

MemoryUse memoryUse(std::uint64_t luid) {
  adapter_local::State& s = adapter_local::state();
  std::lock_guard lock(s.mutex);
  auto it = s.memory.find(luid);
  // Uses find rather than operator[], so asking about an unknown LUID gives zeros without adding
  // an entry.
  return it == s.memory.end() ? MemoryUse{} : it->second;
}

void addMemoryUse(std::uint64_t luid, std::uint64_t bytes, bool local, bool add) {
  adapter_local::State& s = adapter_local::state();
  std::lock_guard lock(s.mutex);
  std::uint64_t& total = local ? s.memory[luid].local : s.memory[luid].nonLocal;
  // Subtraction stops at zero: taking 150 from a total of 100 leaves 0 instead of wrapping to a
  // huge unsigned number.
  total = add ? total + bytes : total - std::min(total, bytes);
}

HRESULT CpuAdapter::GetDesc1(DXGI_ADAPTER_DESC1* desc) {
  if (!desc) return E_INVALIDARG;
  std::memset(desc, 0, sizeof(*desc));
  // Description holds 128 characters. Copying at most 127 over the zeroed structure keeps the
  // terminating zero.
  const std::size_t n = std::min<std::size_t>(spec_.name.size(), 127);
  std::copy_n(spec_.name.data(), n, desc->Description);
  desc->VendorId = spec_.vendorId;
  desc->DeviceId = spec_.deviceId;
  desc->DedicatedVideoMemory = spec_.dedicatedVideoMemory;
  desc->SharedSystemMemory = spec_.sharedSystemMemory;
  desc->AdapterLuid.LowPart = static_cast<std::uint32_t>(spec_.luid);
  desc->AdapterLuid.HighPart = static_cast<std::int32_t>(spec_.luid >> 32);
  desc->Flags = spec_.software ? DXGI_ADAPTER_FLAG_SOFTWARE : DXGI_ADAPTER_FLAG_NONE;
  return S_OK;
}

HRESULT CpuAdapter::CheckInterfaceSupport(REFGUID interfaceName, std::int64_t* umdVersion) {
  // Only the IDXGIDevice query carries the driver version; a specification that reports none gets
  // the same answer as an unsupported interface.
  if (interfaceName != iidOf<IDXGIDevice>() || !spec_.reportsDriverVersion) return DXGI_ERROR_UNSUPPORTED;
  if (umdVersion) *umdVersion = spec_.driverVersion;
  return S_OK;
}

HRESULT CpuAdapter::QueryVideoMemoryInfo(UINT nodeIndex, DXGI_MEMORY_SEGMENT_GROUP group,
                                         DXGI_QUERY_VIDEO_MEMORY_INFO* info) {
  if (!info || nodeIndex != 0 || group > DXGI_MEMORY_SEGMENT_GROUP_NON_LOCAL) return E_INVALIDARG;
  // Usage and the budget override are read under separate locks, so they need not belong to the
  // same instant.
  const MemoryUse use = memoryUse(spec_.luid);
  const bool local = group == DXGI_MEMORY_SEGMENT_GROUP_LOCAL;
  info->Budget = local ? adapter_local::localBudgetOverride().value_or(spec_.dedicatedVideoMemory) : spec_.sharedSystemMemory;
  info->CurrentUsage = local ? use.local : use.nonLocal;
  info->AvailableForReservation = info->Budget / 2;
  info->CurrentReservation = 0;
  return S_OK;
}

// --- Device registry -----------------------------------------------------------------------------

void forgetDevice(CpuDevice* device, std::uint64_t luid) {
  adapter_local::State& s = adapter_local::state();
  std::lock_guard lock(s.mutex);
  auto it = s.devices.find(luid);
  // The pointer is compared because D3D12CreateDevice may have replaced a dying device's entry
  // with a new one under the same LUID, and that entry must survive.
  if (it != s.devices.end() && it->second == device) s.devices.erase(it);
}

}  // namespace platform::cpu_device


HRESULT CreateDXGIFactory1(REFIID riid, void** factory) { return platform::cpu_device::adapter_local::createFactory(riid, factory); }
HRESULT CreateDXGIFactory2(UINT, REFIID riid, void** factory) { return platform::cpu_device::adapter_local::createFactory(riid, factory); }

// Hands out the adapter's live device when there is one, else creates and registers a new one.
// From the search on, existing carries one reference owned by this function, released on each path
// out.
HRESULT D3D12CreateDevice(IUnknown* adapter, D3D_FEATURE_LEVEL minimumFeatureLevel, REFIID riid, void** device) {
  platform::cpu_device::AdapterSpec spec;
  if (adapter) {
    platform::cpu_device::CpuAdapter* a = platform::cpu_device::cpuObject<platform::cpu_device::CpuAdapter>(adapter);
    if (!a) return E_INVALIDARG;
    spec = a->spec();
  } else {
    const std::vector<platform::cpu_device::AdapterSpec> list = platform::cpu_device::adapterList();
    // Reached when a test has set an empty adapter list.
    if (list.empty()) return D3D12_ERROR_ADAPTER_NOT_FOUND;
    spec = list.front();
  }
  if (minimumFeatureLevel < D3D_FEATURE_LEVEL_11_0) return E_INVALIDARG;
  if (static_cast<std::uint32_t>(minimumFeatureLevel) > spec.featureLevel) return DXGI_ERROR_UNSUPPORTED;
  if (device) *device = nullptr;

  platform::cpu_device::adapter_local::State& s = platform::cpu_device::adapter_local::state();
  platform::cpu_device::CpuDevice* existing = nullptr;
  auto findExisting = [&] {
    std::lock_guard lock(s.mutex);
    auto it = s.devices.find(spec.luid);
    // Lookup and tryAddRef share one lock, so forgetDevice cannot remove the entry between them. A
    // failed tryAddRef counts as no device.
    existing = it != s.devices.end() && it->second->tryAddRef() ? it->second : nullptr;
  };
  findExisting();
  // A removed device stays alive while its queue threads let go of the work they were handed (they
  // run none of it). A driver frees a removed device once nothing references it, so give those
  // threads a moment; a device the program itself still holds is handed out again, removed.
  for (int wait = 0; existing && existing->removed() && wait < 100; ++wait) {
    // Our own reference must go before the sleep, or it would itself keep the removed device
    // alive. The loop waits at most 100 times 2 ms, then accepts the removed device.
    existing->Release();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    findExisting();
  }
  if (!existing) {
    // A failing driver fails only the creation of a new device; a live one is simply handed out.
    if (const HRESULT failure = platform::cpu_device::takeCreateFailure(); FAILED(failure)) return failure;
    // Constructed outside the lock, so another thread may register a device first; the map is
    // therefore searched again below.
    platform::cpu_device::CpuDevice* created = new platform::cpu_device::CpuDevice(spec);
    bool raced = false;
    {
      std::lock_guard lock(s.mutex);
      auto it = s.devices.find(spec.luid);
      if (it != s.devices.end() && it->second->tryAddRef()) {
        // Another thread made the adapter's device meanwhile: use that one.
        existing = it->second;
        raced = true;
      } else {
        // Also overwrites the entry of a device whose tryAddRef failed.
        s.devices[spec.luid] = created;
        existing = created;
      }
    }
    // The losing device is released after the lock has ended, since a release that led to
    // forgetDevice would lock the same mutex again.
    if (raced) created->Release();
  }
  // A null out pointer only asks whether creation would work, and S_FALSE is the success answer.
  if (!device) {
    existing->Release();
    return S_FALSE;
  }
  // A successful query takes the caller's own reference, so ours is dropped either way; if the
  // query fails, a device nobody else holds is not kept alive by this call.
  const HRESULT hr = existing->QueryInterface(riid, device);
  existing->Release();
  return hr;
}

HRESULT D3D12GetDebugInterface(REFIID, void** debug) {
  if (debug) *debug = nullptr;
  return E_NOINTERFACE;
}

HRESULT D3D12GetInterface(REFGUID, REFIID, void** object) {
  if (object) *object = nullptr;
  return E_NOINTERFACE;
}

// The kernel-mode adapter queries answer from the adapter list in use when the adapter is opened.
NTSTATUS D3DKMTOpenAdapterFromLuid(D3DKMT_OPENADAPTERFROMLUID* open) {
  if (!open) return STATUS_INVALID_PARAMETER;
  const std::uint64_t luid = platform::cpu_device::adapter_local::luidValue(open->AdapterLuid);
  // adapterList locks and unlocks the mutex itself, so it has to finish before the lock below is
  // taken.
  for (const platform::cpu_device::AdapterSpec& spec : platform::cpu_device::adapterList()) {
    if (spec.luid != luid) continue;
    platform::cpu_device::adapter_local::State& s = platform::cpu_device::adapter_local::state();
    std::lock_guard lock(s.mutex);
    // Handles count upward and a closed one is not handed out again at once, so a stale handle
    // fails to be found. Opening one LUID twice gives two handles, each to be closed.
    open->hAdapter = s.nextKernelHandle++;
    s.kernelAdapters[open->hAdapter] = spec;
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS D3DKMTQueryAdapterInfo(const D3DKMT_QUERYADAPTERINFO* query) {
  // Only the adapter-type query is answered, and the buffer size must match exactly because the
  // whole structure is copied out.
  if (!query || query->Type != KMTQAITYPE_ADAPTERTYPE || !query->pPrivateDriverData ||
      query->PrivateDriverDataSize != sizeof(D3DKMT_ADAPTERTYPE))
    return STATUS_INVALID_PARAMETER;
  platform::cpu_device::adapter_local::State& s = platform::cpu_device::adapter_local::state();
  std::lock_guard lock(s.mutex);
  auto it = s.kernelAdapters.find(query->hAdapter);
  if (it == s.kernelAdapters.end()) return STATUS_INVALID_PARAMETER;
  D3DKMT_ADAPTERTYPE type{};
  if (it->second.software) type.Value |= kAdapterTypeSoftwareDevice;
  if (it->second.indirectDisplay) type.Value |= kAdapterTypeIndirectDisplayDevice;
  std::memcpy(query->pPrivateDriverData, &type, sizeof(type));
  return STATUS_SUCCESS;
}

NTSTATUS D3DKMTCloseAdapter(const D3DKMT_CLOSEADAPTER* close) {
  if (!close) return STATUS_INVALID_PARAMETER;
  platform::cpu_device::adapter_local::State& s = platform::cpu_device::adapter_local::state();
  std::lock_guard lock(s.mutex);
  // erase returns 0 for an unknown handle, so closing the same handle twice fails the second time.
  return s.kernelAdapters.erase(close->hAdapter) == 1 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

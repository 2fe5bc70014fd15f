/*
 * Turns on Direct3D's own diagnostics and copies what they report to the log. The debug layer and
 * the removal diagnostics act on devices created afterwards, so enableDebugLayer runs before a
 * device is made and installInfoQueueCallback after it; from then on the runtime's messages reach
 * debugMessage. Once a device is lost, dumpDred reads the breadcrumbs and page-fault data it left
 * behind. Atomic flags shared across the process keep repeated device creations from repeating the
 * lines that say a layer is on.
 */
#include "gpu/diagnostics.h"

#include <atomic>
#include <mutex>
#include <set>

#include "gpu/failure.h"
#include "platform/d3d12/d3d12.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/text.h"

namespace gpu {
namespace {
namespace diagnostics_local {

// Each thread has its own label. Only the pointer is kept, so the text must outlive its use, as a
// string literal does.
thread_local const char* t_phaseLabel = nullptr;

std::once_flag g_sdkOnce;
std::atomic<bool> g_debugLineWritten{false};
std::atomic<bool> g_dredLineWritten{false};
std::atomic<int> g_debugMessages{0};

std::mutex& callbackMutex() {
  // Created on first use and never destroyed, so a thread still running while the process shuts
  // down can lock it; the device set below is kept the same way.
  static std::mutex* m = new std::mutex;
  return *m;
}
std::set<ID3D12Device*>& callbackDevices() {
  static std::set<ID3D12Device*>* s = new std::set<ID3D12Device*>;
  return *s;
}

// A number variable: parsed as a decimal number from the start; values of 32 characters or more count
// as missing. Nothing when missing or unparsable.
bool numberVariable(const char* name, double& value) {
  const std::string text = platform::environmentString(name, 32, platform::EnvUnits::bytes);
  if (text.empty()) return false;
  const platform::DoubleParse p = platform::parseDoublePrefix(text);
  if (p.status == platform::ParseStatus::invalid) return false;
  value = p.value;
  return true;
}

// Null for info and plain messages, which is how debugMessage knows to drop them without counting
// them towards its limit.
const char* severityName(int severity) {
  switch (severity) {
    case D3D12_MESSAGE_SEVERITY_CORRUPTION: return "CORRUPTION";
    case D3D12_MESSAGE_SEVERITY_ERROR: return "ERROR";
    case D3D12_MESSAGE_SEVERITY_WARNING: return "WARNING";
    default: return nullptr;
  }
}

void messageCallback(D3D12_MESSAGE_CATEGORY, D3D12_MESSAGE_SEVERITY severity, D3D12_MESSAGE_ID id,
                     const char* description, void*) {
  debugMessage(static_cast<int>(severity), static_cast<int>(id), description);
}

const char* breadcrumbName(D3D12_AUTO_BREADCRUMB_OP op) {
  // The numbers are D3D12_AUTO_BREADCRUMB_OP values; an operation not listed here still shows up
  // in the log, as "op".
  switch (static_cast<std::uint32_t>(op)) {
    case 3: return "DrawInstanced";
    case 4: return "DrawIndexedInstanced";
    case 5: return "ExecuteIndirect";
    case 6: return "Dispatch";
    case 7: return "CopyBufferRegion";
    case 8: return "CopyTextureRegion";
    case 9: return "CopyResource";
    case 13: return "ClearUnorderedAccessView";
    case 15: return "ResourceBarrier";
    case 18: return "ResolveQueryData";
    case 31: return "BuildRaytracingAccelerationStructure";
    case 34: return "DispatchRays";
    default: return "op";
  }
}

}  // namespace diagnostics_local
}  // namespace

// Handing back the old label lets scopes nest: each one restores what it found, so the outer label
// returns when the inner scope ends.
const char* setPhaseLabel(const char* label) {
  const char* previous = diagnostics_local::t_phaseLabel;
  diagnostics_local::t_phaseLabel = label;
  return previous;
}

void restorePhaseLabel(const char* previous) { diagnostics_local::t_phaseLabel = previous; }

const char* phaseLabel() { return diagnostics_local::t_phaseLabel; }

int debugLevelFromText(std::string_view text) {
  if (text.empty() || text.size() > 31) return 0;
  const platform::DoubleParse p = platform::parseDoublePrefix(text);
  // Written as a negated comparison so that NaN, for which the comparison is false, also gives 0.
  if (p.status == platform::ParseStatus::invalid || !(p.value >= 0)) return 0;
  // Clamped before the cast, because converting a double outside the int range is undefined:
  // 3000000000 gives 2147483647, and 1.9 is cut to 1.
  return p.value >= 2147483647.0 ? 2147483647 : static_cast<int>(p.value);
}

int debugLevel() {
  static const int level =
      debugLevelFromText(platform::environmentString("HALVANE_D3D12_DEBUG", 32, platform::EnvUnits::bytes));
  return level;
}

void configureSdk() {
  const std::string folder = platform::environmentString("HALVANE_D3D12_SDK", 260, platform::EnvUnits::utf16);
  if (folder.empty()) return;
  double v = 614;
  if (!diagnostics_local::numberVariable("HALVANE_D3D12_SDK_VERSION", v) || v < 0) v = 614;
  const UINT version = v >= 4294967295.0 ? 4294967295u : static_cast<UINT>(v);
  ComPtr<ID3D12SDKConfiguration> config;
  HRESULT hr = D3D12GetInterface(CLSID_D3D12SDKConfiguration, IID_PPV_ARGS(config.ReleaseAndGetAddressOf()));
  if (SUCCEEDED(hr)) hr = config->SetSDKVersion(version, folder.c_str());
  platform::writeLogLine("GPU D3D12 SDK folder=" + platform::logSafe(folder) + " version=" + platform::formatUInt(version) +
                         " result=" + hresultText(hr));
}

void enableDebugLayer() {
  const int level = debugLevel();
  if (level > 0) {
    // The SDK choice has to be made before the debug interface and the first device are requested,
    // and once is enough for the process.
    std::call_once(diagnostics_local::g_sdkOnce, configureSdk);
    ComPtr<ID3D12Debug1> debug;
    HRESULT hr = D3D12GetDebugInterface(IID_PPV_ARGS(debug.ReleaseAndGetAddressOf()));
    if (FAILED(hr)) hr = D3D12GetInterface(CLSID_D3D12Debug, IID_PPV_ARGS(debug.ReleaseAndGetAddressOf()));
    if (FAILED(hr) || !debug) {
      platform::writeLogLine("GPU D3D12 DEBUG layer unavailable (install Graphics Tools or set HALVANE_D3D12_SDK)");
    } else {
      // Must happen before device creation; D3D12 removes a device that already exists when the
      // layer is switched on.
      debug->EnableDebugLayer();
      if (level >= 2) debug->SetEnableGPUBasedValidation(TRUE);
      if (!diagnostics_local::g_debugLineWritten.exchange(true)) {
        platform::writeLogLine(std::string("GPU D3D12 DEBUG layer on gpu_based_validation=") + (level >= 2 ? "1" : "0"));
      }
    }
  }
  const std::optional<std::string> dred = platform::environmentValue("HALVANE_DRED");
  // Tests the first character only, so "1" and "10" both switch it on and "true" does not. After a
  // recorded loss it is on regardless, so the device made during recovery leaves breadcrumbs
  // should it be lost too.
  if ((dred && !dred->empty() && (*dred)[0] == '1') || deviceLossCount() > 0) {
    ComPtr<ID3D12DeviceRemovedExtendedDataSettings> settings;
    if (SUCCEEDED(D3D12GetDebugInterface(IID_PPV_ARGS(settings.ReleaseAndGetAddressOf()))) && settings) {
      settings->SetAutoBreadcrumbsEnablement(D3D12_DRED_ENABLEMENT_FORCED_ON);
      settings->SetPageFaultEnablement(D3D12_DRED_ENABLEMENT_FORCED_ON);
      if (!diagnostics_local::g_dredLineWritten.exchange(true)) platform::writeLogLine("GPU DRED on (breadcrumbs + page faults)");
    }
  }
}

void installInfoQueueCallback(ID3D12Device* device) {
  if (!device || debugLevel() <= 0) return;
  {
    std::lock_guard lock(diagnostics_local::callbackMutex());
    // insert reports whether the pointer is new, so a second call for the same device does not
    // register a second callback.
    if (!diagnostics_local::callbackDevices().insert(device).second) return;
  }
  ComPtr<ID3D12InfoQueue1> queue;
  std::uint32_t cookie = 0;
  if (SUCCEEDED(device->QueryInterface(IID_PPV_ARGS(queue.ReleaseAndGetAddressOf()))) && queue &&
      SUCCEEDED(queue->RegisterMessageCallback(diagnostics_local::messageCallback, D3D12_MESSAGE_CALLBACK_FLAG_NONE, nullptr, &cookie))) {
    platform::writeLogLine("GPU D3D12 DEBUG messages -> log");
  } else {
    platform::writeLogLine("GPU D3D12 DEBUG message callback unavailable (ID3D12InfoQueue1)");
  }
}

void debugMessage(int severity, int id, const char* description) {
  const char* name = diagnostics_local::severityName(severity);
  if (!name) return;
  // The atomic add gives concurrent callbacks different numbers: 1 to 400 are logged, exactly one
  // call sees 401 and writes the closing line, and later ones stay silent.
  const int count = diagnostics_local::g_debugMessages.fetch_add(1) + 1;
  if (count <= 400) {
    platform::writeLogLine(std::string("D3D12 DEBUG ") + name + " id=" + platform::formatInt(id) + " " +
                           platform::logSafe(description ? description : ""));
  } else if (count == 401) {
    platform::writeLogLine("D3D12 DEBUG more messages suppressed");
  }
}

void dumpDred(ID3D12Device* device) {
  if (!device) return;
  ComPtr<ID3D12DeviceRemovedExtendedData> dred;
  if (FAILED(device->QueryInterface(IID_PPV_ARGS(dred.ReleaseAndGetAddressOf()))) || !dred) {
    platform::writeLogLine("GPU DRED unavailable");
    return;
  }
  dumpDredData(dred.Get());
}

void dumpDredData(ID3D12DeviceRemovedExtendedData* dred) {
  D3D12_DRED_AUTO_BREADCRUMBS_OUTPUT crumbs{};
  if (FAILED(dred->GetAutoBreadcrumbsOutput(&crumbs))) {
    platform::writeLogLine("GPU DRED breadcrumbs unavailable (HALVANE_DRED=1 enables them)");
  } else if (!crumbs.pHeadAutoBreadcrumbNode) {
    platform::writeLogLine("GPU DRED no command lists in flight");
  } else {
    int i = 0;
    // i counts visited nodes, including the finished ones skipped below, so list numbers in the
    // log can have gaps; at most 16 are visited.
    for (const D3D12_AUTO_BREADCRUMB_NODE* node = crumbs.pHeadAutoBreadcrumbNode; node && i < 16; node = node->pNext, ++i) {
      const UINT completed = node->pLastBreadcrumbValue ? *node->pLastBreadcrumbValue : 0;
      if (completed >= node->BreadcrumbCount) continue;
      std::string line = "GPU DRED list=" + platform::formatInt(i) + " completed=" + platform::formatUInt(completed) +
                         "/" + platform::formatUInt(node->BreadcrumbCount);
      if (node->pCommandHistory && node->BreadcrumbCount != 0) {
        line += " next=";
        // The completed count is also the index of the first unfinished operation. With 6 of 10
        // done, the line reads completed=6/10 and names entries 6, 7, 8 and 9.
        for (UINT op = completed; op < node->BreadcrumbCount && op < completed + 4; ++op) {
          if (op != completed) line += ",";
          line += diagnostics_local::breadcrumbName(node->pCommandHistory[op]);
        }
      }
      platform::writeLogLine(line);
    }
  }
  D3D12_DRED_PAGE_FAULT_OUTPUT fault{};
  if (SUCCEEDED(dred->GetPageFaultAllocationOutput(&fault)) && fault.PageFaultVA != 0) {
    auto countNodes = [](const D3D12_DRED_ALLOCATION_NODE* n) {
      std::uint64_t c = 0;
      for (; n; n = n->pNext) ++c;
      return c;
    };
    platform::writeLogLine("GPU DRED page_fault va=0x" + platform::formatHex(fault.PageFaultVA) +
                           " existing_allocations=" + platform::formatUInt(countNodes(fault.pHeadExistingAllocationNode)) +
                           " recently_freed=" + platform::formatUInt(countNodes(fault.pHeadRecentFreedAllocationNode)));
    auto list = [](const D3D12_DRED_ALLOCATION_NODE* n, const char* kind) {
      // Names stop at 8 per list, while the counts above walk the whole list: 20 freed allocations
      // log recently_freed=20 and 8 name lines.
      for (int k = 0; n && k < 8; n = n->pNext, ++k) {
        platform::writeLogLine(std::string("GPU DRED ") + kind + " type=" + platform::formatUInt(n->AllocationType) +
                               " name=" + (n->ObjectNameA ? platform::logSafe(n->ObjectNameA) : std::string("-")));
      }
    };
    list(fault.pHeadExistingAllocationNode, "existing");
    list(fault.pHeadRecentFreedAllocationNode, "freed");
  }
}

void setObjectName(ID3D12Object* object, std::string_view name) {
  if (!object || name.empty()) return;
  std::u16string wide;
  wide.reserve(name.size());
  // The step through unsigned char matters where char is signed: byte 0xE9 becomes 0x00E9, where a
  // direct cast would sign-extend it to 0xFFE9.
  for (char c : name) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  object->SetName(wide.c_str());
}

}  // namespace gpu

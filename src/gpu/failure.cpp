/*
 * Turns failed graphics calls into exceptions, keeps the process-wide record of device losses, and
 * translates error texts into messages for the user. throwIfFailed and throwIfDeviceRemoved put
 * the HRESULT in decimal into the exception text; classifyGpuError can then find that number in
 * the text and pick the message. Losses go through recordDeviceLoss, which keeps one pending loss
 * under a mutex until takePendingDeviceLoss clears it, so several reports of one loss count once.
 */
#include "gpu/failure.h"

#include <atomic>
#include <mutex>
#include <set>

#include "gpu/adapter_selection.h"
#include "gpu/diagnostics.h"
#include "gpu/vram_accounting.h"
#include "platform/d3d12/d3d12.h"
#include "platform/log_line.h"
#include "platform/text.h"

namespace gpu {
namespace {
namespace failure_local {

struct DeviceLossState {
  std::mutex mutex;
  std::set<ID3D12Device*> lostDevices;  // compared only, never dereferenced
  HRESULT pendingHr = S_OK;
  bool pending = false;
  std::atomic<std::uint32_t> losses{0};
};

DeviceLossState& lossState() {
  static DeviceLossState* state = new DeviceLossState;  // lives until the process ends
  return *state;
}

}  // namespace failure_local
}  // namespace

std::string hresultText(HRESULT hr) { return "0x" + platform::formatHex(static_cast<std::uint32_t>(hr), 8, true); }

// classifyGpuError searches for these decimal forms: E_OUTOFMEMORY, 0x8007000E, becomes
// 2147942414. A change of format would break that match.
std::string hresultDecimal(HRESULT hr) { return platform::formatUInt(static_cast<std::uint32_t>(hr)); }

const char* removedReasonName(HRESULT hr) {
  switch (static_cast<std::uint32_t>(hr)) {
    case 0: return "OK";
    case 0x887A0005u: return "DEVICE_REMOVED";
    case 0x887A0006u: return "DEVICE_HUNG";
    case 0x887A0007u: return "DEVICE_RESET";
    case 0x887A0020u: return "DRIVER_INTERNAL_ERROR";
    case 0x887A0001u: return "INVALID_CALL";
    case 0x8007000Eu: return "OUT_OF_MEMORY";
    default: return "UNKNOWN";
  }
}

bool isDeviceLost(HRESULT hr) {
  return hr == DXGI_ERROR_DEVICE_REMOVED || hr == DXGI_ERROR_DEVICE_HUNG || hr == DXGI_ERROR_DEVICE_RESET ||
         hr == DXGI_ERROR_DRIVER_INTERNAL_ERROR;
}

void recordDeviceLoss(ID3D12Device* device, const char* where, HRESULT hr) {
  HRESULT reason = hr;
  if (device) {
    const HRESULT removed = device->GetDeviceRemovedReason();
    // The device's own reason replaces the call's result when it has one, since the call often
    // reports just DEVICE_REMOVED.
    if (removed < 0) reason = removed;
  }
  failure_local::DeviceLossState& s = failure_local::lossState();
  bool isNew = false;
  {
    std::lock_guard lock(s.mutex);
    // A device is new once until the loss is taken; a report without a device is new only when
    // nothing is pending. If throwIfFailed reports first without a device and the device is named
    // afterwards, the second report is logged with its removal data but losses stays at 1.
    isNew = device ? s.lostDevices.insert(device).second : !s.pending;
    if (isNew && !s.pending) s.losses.fetch_add(1);
    s.pendingHr = reason;
    s.pending = true;
  }
  // Logging and the removal dump run after the lock is released, so other threads can still ask
  // about the loss meanwhile.
  if (!isNew) return;
  platform::writeLogLine("GPU DEVICE LOST where=" + (where ? platform::logSafe(where) : std::string("?")) +
                         " call=" + hresultText(hr) + " " + removedReasonName(hr) + " reason=" + hresultText(reason) +
                         " " + removedReasonName(reason) + " losses=" + platform::formatUInt(s.losses.load()));
  if (device) dumpDred(device);
}

bool deviceLossPending() {
  failure_local::DeviceLossState& s = failure_local::lossState();
  std::lock_guard lock(s.mutex);
  return s.pending;
}

PendingDeviceLoss takePendingDeviceLoss() {
  failure_local::DeviceLossState& s = failure_local::lossState();
  std::lock_guard lock(s.mutex);
  PendingDeviceLoss result{s.pendingHr, s.pending};
  // Forgotten here because a later device may be created at the same address, and its loss must
  // count as new.
  if (s.pending) s.lostDevices.clear();
  s.pending = false;
  return result;
}

std::uint32_t deviceLossCount() { return failure_local::lossState().losses.load(); }

void throwIfDeviceRemoved(ID3D12Device* device, const char* step) {
  if (!device) return;
  const HRESULT reason = device->GetDeviceRemovedReason();
  if (reason >= 0) return;
  recordDeviceLoss(device, step, reason);
  throw DeviceLost(std::string(step ? step : "") + " GPU removed HRESULT=" + hresultDecimal(reason), reason);
}

}  // namespace gpu

void throwIfFailed(HRESULT hr, const char* step) {
  // Success codes other than S_OK, such as S_FALSE, are not negative and pass.
  if (hr >= 0) return;
  const std::string message = std::string(step ? step : "") + " HRESULT=" + gpu::hresultDecimal(hr);
  if (gpu::isDeviceLost(hr)) {
    gpu::recordDeviceLoss(nullptr, step, hr);
    throw gpu::DeviceLost(message, hr);
  }
  if (hr != E_OUTOFMEMORY) throw std::runtime_error(message);
  std::string report;
  ComPtr<IDXGIAdapter3> adapter = gpu::selectedAdapter3();
  if (adapter) {
    DXGI_QUERY_VIDEO_MEMORY_INFO local{}, nonLocal{};
    // A failed query reports zeros instead of half-filled numbers, and without an adapter the
    // report stays empty.
    if (FAILED(adapter->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_LOCAL, &local))) local = {};
    if (FAILED(adapter->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_NON_LOCAL, &nonLocal))) nonLocal = {};
    const vram_accounting::AllocationScope scope = vram_accounting::currentScope();
    report = vram_accounting::outOfMemoryText(scope.bytes, scope.label, local.Budget, local.CurrentUsage, nonLocal.Budget,
                                              nonLocal.CurrentUsage);
  }
  // The step and decimal HRESULT go last, after the text for the user, so classifyGpuError still
  // finds 2147942414 and returns gpu-out-of-memory.
  throw std::runtime_error(
      "This scene needs more memory than this computer has: the GPU could not allocate memory for this scene "
      "(graphics memory and the system memory it may borrow are full)." +
      report +
      " Close other programs that use the GPU, or optimise the scene (fewer or simpler Forest / proxy objects, lower "
      "displacement detail) and update it.\n\n" +
      message);
}

const char* gpu::playerFilesMessage() {
  return "Halvane Player files are missing or damaged (shader files). Reinstall or unpack the Player again.";
}

std::string classifyGpuError(const std::string& text, std::string& code) {
  struct Rule {
    const char* needles[4];  // unused entries are null
    const char* code;
    const char* message;
  };
  static const char* const kPlayerFiles = gpu::playerFilesMessage();
  static const Rule kRules[] = {
      {{"2147942414", "out of memory", "Out of memory", "budget"},
       "gpu-out-of-memory",
       "The graphics card does not have enough free memory for this project. Close other 3D applications, choose a "
       "lower resolution or the Performance quality, and try again."},
      {{"2289696773", "2289696774", "2289696775", "2289696800"},
       "gpu-device-removed",
       "The graphics driver stopped responding (device removed). Update the graphics driver, close other GPU-heavy "
       "applications and open the project again."},
      {{"DXR 1.1"}, "no-dxr11", "This graphics card does not support hardware ray tracing DXR 1.1."},
      {{".dxil"}, "player-files", kPlayerFiles},
      {{"shader"}, "player-files", kPlayerFiles},
  };
  // The first rule with a match wins, and the search is case-sensitive. "Compute shader is empty:
  // x.dxil" holds no text from the first three rules, so it matches ".dxil" and gives
  // player-files; the same text with 2147942414 in it would give gpu-out-of-memory.
  for (const Rule& rule : kRules) {
    for (const char* needle : rule.needles) {
      if (needle && text.find(needle) != std::string::npos) {
        code = rule.code;
        return rule.message;
      }
    }
  }
  code = "gpu-error";
  return "The GPU scene could not be created.";
}

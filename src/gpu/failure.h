#pragma once

// GPU failure reporting: every checked Direct3D or DXGI result leaves through one of three doors (a
// runtime error naming the step and its code, gpu::DeviceLost, or the out-of-memory message), a
// process-wide record of device losses, and the classifier that turns a failure text into an error
// code and a sentence for the error page.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/d3d12/com.h"

struct ID3D12Device;

namespace gpu {

// A removed, hung or reset device, or a driver-internal error. The message is "<step> HRESULT=<code>"
// or "<step> GPU removed HRESULT=<reason>", codes in unsigned decimal.
struct DeviceLost : std::runtime_error {
  DeviceLost(const std::string& message, HRESULT code) : std::runtime_error(message), hr(code) {}
  HRESULT hr;
};

// A file of the Player's own installation (a kernel file, the GGX energy table of the kernel folder)
// is missing or damaged: the installation needs repair, neither the scene nor the GPU is at fault.
struct PlayerFilesError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The user message for damaged Player files ("... Reinstall or unpack the Player again.").
const char* playerFilesMessage();

struct PendingDeviceLoss {
  HRESULT hr = S_OK;
  bool pending = false;
};

// Asks the device for its removal reason; a failure code is recorded and thrown as DeviceLost.
void throwIfDeviceRemoved(ID3D12Device* device, const char* step);
// True for DXGI_ERROR_DEVICE_REMOVED, _HUNG, _RESET and DXGI_ERROR_DRIVER_INTERNAL_ERROR.
bool isDeviceLost(HRESULT hr);
// Records a loss (device may be null, where may be null); logs each new loss once. Never throws on
// its own account.
void recordDeviceLoss(ID3D12Device* device, const char* where, HRESULT hr);
// Reads and clears the pending loss.
PendingDeviceLoss takePendingDeviceLoss();
// True while a recorded loss waits to be taken.
bool deviceLossPending();
// Loss events counted so far in this process.
std::uint32_t deviceLossCount();
// "0x887A0005"
std::string hresultText(HRESULT hr);
// "DEVICE_REMOVED", "OUT_OF_MEMORY", ... or "UNKNOWN".
const char* removedReasonName(HRESULT hr);
// The code as an unsigned 32-bit decimal number ("2289696773").
std::string hresultDecimal(HRESULT hr);

}  // namespace gpu

// Returns at once for a success code; otherwise throws gpu::DeviceLost, the out-of-memory message or a
// runtime error "<step> HRESULT=<code>".
void throwIfFailed(HRESULT hr, const char* step);

// The error code ("gpu-out-of-memory", "gpu-device-removed", "no-dxr11", "player-files", "gpu-error")
// goes to code; the user message is returned.
std::string classifyGpuError(const std::string& text, std::string& code);

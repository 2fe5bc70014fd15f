#pragma once

// The one blocking wait for GPU work: short slices with a removal check after each, reports of long
// waits, and a watchdog (HALVANE_GPU_WATCHDOG_S seconds, 600 by default, 0 off, plus 60 s per GiB of
// transferred data).

#include <cstdint>
#include <string_view>

#include "platform/d3d12/com.h"

struct ID3D12Device;
struct ID3D12Fence;

namespace gpu {

// Waits until the fence reaches target; the caller already called SetEventOnCompletion (target,
// event). Returns the wait in milliseconds, 0 when the fence was already there. Throws DeviceLost for a
// removed device, a runtime error when the event wait fails or the watchdog expires.
double waitForFence(ID3D12Device* device, ID3D12Fence* fence, std::uint64_t target, HANDLE event, const char* label,
                    std::uint64_t bytes);

// The watchdog in seconds that a value of HALVANE_GPU_WATCHDOG_S gives (the value as read; empty:
// unset or too long).
double watchdogSecondsFromText(std::string_view text);

}  // namespace gpu

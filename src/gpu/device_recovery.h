#pragma once

// The device-loss recovery of a running player: drop everything bound to the lost device, wait for a
// fresh device, reload the open package with the camera kept; from the second loss on in GPU safe
// mode, and after three (or without a fresh device) by relaunching the program.

#include <string>

namespace player {
class PlayerApp;
}

// At most this many in-process recoveries per process.
inline constexpr unsigned kMaxDeviceRecoveries = 3;

// True when a reload of the scene has started; false when the caller must treat the error as final
// (a run that relaunched has ended before this returns). UI thread only.
bool recoverFromDeviceLoss(player::PlayerApp& app, const std::string& error);

namespace gpu {

// Tries to create a device on the chosen adapter within the budget, backing off from 250 ms to 2 s
// between attempts: 0 a fresh device, 1 the removed device is still held in this process, 2 none
// came in time. The device made is released again.
int probeFreshDevice(double budgetSeconds);

// Releases the objects that outlive a renderer on its device: the denoiser runtimes, the shared
// idle-denoise device, the parked command queues and the pipeline registry with its cache.
void releaseDeviceObjects();

}  // namespace gpu

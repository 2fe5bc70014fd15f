#pragma once

// The pin count of the NGX runtime and its shutdown: every renderer pins NGX for its life, so NGX is
// shut down only when no renderer holds it (or at once when its device is lost).

#include <cstdint>

struct ID3D12Device;

void pinNgx();
// Never below 0.
void unpinNgx();
std::int32_t ngxPinCount();
// True when the device is not null and NGX was brought up on it.
bool isNgxDevice(ID3D12Device* device);
// True when an NGX device and a capability block exist.
bool isNgxReady();
// Shuts NGX down whatever the pin count (nothing when it is down): the capability block destroyed,
// NGX shut down for its device, the device released, the status, logging switch and live-feature
// count cleared. The pin count stays.
void shutdownNgx();
// shutdownNgx when no renderer pins NGX.
void shutdownNgxIfUnpinned();

#pragma once

// The pin count of the denoiser runtime: every renderer pins it for its life, so the runtime is shut
// down only when no renderer holds it. No adapter here offers the runtime, so it is never brought up.

#include <cstdint>

struct ID3D12Device;

void pinNgx();
// Never below 0.
void unpinNgx();
std::int32_t ngxPinCount();
// True when the runtime was brought up on the device.
bool isNgxDevice(ID3D12Device* device);
void shutdownNgx();

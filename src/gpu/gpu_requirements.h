#pragma once

// The GPU requirements check: whether the adapter the player renders on can run it at all (DXGI 1.6,
// a hardware adapter, Direct3D 12 at feature level 12_0, DXR 1.1, shader model 6.5).

#include <cstdint>
#include <string>

struct GpuCheckResult {
  bool ok = false;
  std::string adapterName;
  std::uint64_t dedicatedVideoMemoryMb = 0;
  std::uint64_t sharedSystemMemoryMb = 0;
  std::uint32_t vendorId = 0;
  std::uint32_t deviceId = 0;
  std::string driverVersion;       // "a.b.c.d"; empty when the driver does not report it
  std::uint32_t featureLevel = 0;  // 0xc200 is 12_2; 0 when not determined
  std::int32_t dxrTier = 0;        // 0 none, 10 tier 1.0, 11 tier 1.1, 12 above
  std::int32_t shaderModel = 0;    // 0x65 is 6.5; 0 when not determined
  std::string userMessage;         // empty when ok
  std::string errorCode;  // empty when ok; "no-adapter", "software-adapter", "no-d3d12", "no-dxr11", "no-sm65"
};

// Probes the chosen adapter afresh on every call. The first requirement that fails gives the code and
// the user's sentence; nothing is thrown.
GpuCheckResult checkGpuRequirements();

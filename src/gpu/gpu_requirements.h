#pragma once

// The GPU requirements check: whether the adapter the player renders on can run it.

#include <cstdint>
#include <string>

struct GpuCheckResult {
  bool ok = false;
  std::string adapterName;
  std::uint64_t dedicatedVideoMemoryMb = 0;
  std::uint64_t sharedSystemMemoryMb = 0;
  std::uint32_t vendorId = 0;
  std::uint32_t deviceId = 0;
  std::string driverVersion;   // "a.b.c.d"
  std::uint32_t featureLevel = 0;  // 0xc200 is 12_2
  std::uint32_t dxrTier = 0;       // 11 is DXR 1.1
  std::uint32_t shaderModel = 0;   // 0x65 is 6.5
  std::string userMessage;
  std::string errorCode;  // empty when ok; "no-adapter", "software-adapter", "no-dxr11", "no-sm65"
};

// Probes the adapter the player uses. A missing or unfit adapter is reported in the result, never
// thrown.
GpuCheckResult checkGpuRequirements();

#include "gpu/gpu_requirements.h"

#include <algorithm>
#include <optional>

#include "platform/environment.h"
#include "platform/machine_info.h"
#include "platform/text.h"

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

// The CPU device's own figures: half the installed memory (at most 8 GiB) as video memory, unless
// HALVANE_CPU_DEVICE_VRAM_MB says otherwise.
std::uint64_t cpuDeviceVideoMemoryBytes(std::uint64_t totalBytes) {
  std::uint64_t vram = std::min<std::uint64_t>(totalBytes / 2, 8192 * kMiB);
  if (const std::optional<std::string> mb = platform::environmentValue("HALVANE_CPU_DEVICE_VRAM_MB")) {
    std::uint64_t n = 0;
    if (platform::parseUInt(*mb, n) && n > 0 && n <= (1ull << 24)) vram = n * kMiB;
  }
  return vram;
}

}  // namespace

GpuCheckResult checkGpuRequirements() {
  const std::uint64_t total = platform::totalPhysicalMemoryBytes();
  GpuCheckResult r;
  r.ok = true;
  r.adapterName = "Halvane CPU Device";
  r.dedicatedVideoMemoryMb = cpuDeviceVideoMemoryBytes(total) >> 20;
  r.sharedSystemMemoryMb = (total / 2) >> 20;
  r.vendorId = 0x4856;
  r.deviceId = 0x0001;
  r.driverVersion = "1.0.0.0";
  r.featureLevel = 0xc200;
  r.dxrTier = 11;
  r.shaderModel = 0x65;
  return r;
}

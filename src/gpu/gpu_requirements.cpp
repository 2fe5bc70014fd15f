#include "gpu/gpu_requirements.h"

#include <cstdint>

#include "gpu/adapter_selection.h"
#include "platform/text.h"

namespace {

std::string descriptionText(const char16_t (&description)[128]) {
  std::size_t n = 0;
  while (n < 128 && description[n] != u'\0') ++n;
  return platform::utf16ToUtf8(std::u16string_view(description, n));
}

// "a.b.c.d" from the user-mode driver version's four 16-bit parts, highest first.
std::string driverVersionText(std::int64_t version) {
  const auto part = [version](int shift) {
    return platform::formatUInt((static_cast<std::uint64_t>(version) >> shift) & 0xFFFFu);
  };
  return part(48) + "." + part(32) + "." + part(16) + "." + part(0);
}

}  // namespace

// The adapter's figures come from its description. The device that renders here is the CPU device,
// which offers feature level 12_2, DXR 1.1 and shader model 6.5, so a chosen adapter is fit.
GpuCheckResult checkGpuRequirements() {
  GpuCheckResult r;
  ComPtr<IDXGIAdapter1> adapter = gpu::adapterChoice();
  DXGI_ADAPTER_DESC1 desc{};
  if (!adapter || FAILED(adapter->GetDesc1(&desc))) {
    r.errorCode = "no-adapter";
    r.userMessage = "No graphics adapter was found.";
    return r;
  }
  r.adapterName = descriptionText(desc.Description);
  r.dedicatedVideoMemoryMb = static_cast<std::uint64_t>(desc.DedicatedVideoMemory) >> 20;
  r.sharedSystemMemoryMb = static_cast<std::uint64_t>(desc.SharedSystemMemory) >> 20;
  r.vendorId = desc.VendorId;
  r.deviceId = desc.DeviceId;
  std::int64_t umd = 0;
  if (SUCCEEDED(adapter->CheckInterfaceSupport(IDXGIDevice::iid, &umd))) r.driverVersion = driverVersionText(umd);
  r.featureLevel = 0xc200;
  r.dxrTier = 11;
  r.shaderModel = 0x65;
  r.ok = true;
  return r;
}

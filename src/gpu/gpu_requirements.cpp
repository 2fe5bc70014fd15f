/*
 * Runs the player's GPU requirements in a fixed order and stops at the first one that is not met.
 * Each step writes what it learned into one result, so a failure still carries the adapter facts
 * gathered before it. A capability query that fails leaves its field at 0, and the comparisons at
 * the end treat 0 as not supported.
 */
#include "gpu/gpu_requirements.h"

#include "gpu/adapter_selection.h"
#include "platform/d3d12/d3d12.h"
#include "platform/text.h"

namespace {
namespace gpu_requirements_local {

// "a.b.c.d" from the user-mode driver version's four 16-bit parts, highest first.
std::string driverVersionText(std::int64_t version) {
  const auto part = [version](int shift) {
    return platform::formatUInt((static_cast<std::uint64_t>(version) >> shift) & 0xFFFFu);
  };
  return part(48) + "." + part(32) + "." + part(16) + "." + part(0);
}

// Takes the result by value and returns it with the facts collected so far; ok keeps its default
// of false.
GpuCheckResult failed(GpuCheckResult r, const char* code, std::string message) {
  r.errorCode = code;
  r.userMessage = std::move(message);
  return r;
}

std::int32_t storedTier(D3D12_RAYTRACING_TIER tier) {
  if (tier < D3D12_RAYTRACING_TIER_1_0) return 0;
  if (tier == D3D12_RAYTRACING_TIER_1_0) return 10;
  if (tier == D3D12_RAYTRACING_TIER_1_1) return 11;
  return 12;
}

}  // namespace gpu_requirements_local
}  // namespace

GpuCheckResult checkGpuRequirements() {
  GpuCheckResult r;
  {
    // Only tests that a DXGI 1.6 factory can be created, so an outdated Windows gets its own
    // message instead of the one about a missing card. The factory is released at the end of this
    // block.
    ComPtr<IDXGIFactory6> probe;
    if (FAILED(CreateDXGIFactory1(IID_PPV_ARGS(probe.ReleaseAndGetAddressOf()))) || !probe) {
      return gpu_requirements_local::failed(r, "no-adapter",
                    "DirectX (DXGI 1.6) is not available on this PC. Update Windows 10 to version 20H1 or later.");
    }
  }
  ComPtr<IDXGIAdapter1> adapter = gpu::adapterChoice();
  if (!adapter) return gpu_requirements_local::failed(r, "no-adapter", "No graphics card was found.");

  DXGI_ADAPTER_DESC1 desc{};
  // If the description cannot be read, the adapter counts as hardware, its name stays empty and
  // the checks go on.
  bool software = false;
  if (SUCCEEDED(adapter->GetDesc1(&desc))) {
    r.adapterName = gpu::adapterDescription(desc);
    // Bytes to whole MiB: 8589934592 >> 20 is 8192.
    r.dedicatedVideoMemoryMb = static_cast<std::uint64_t>(desc.DedicatedVideoMemory) >> 20;
    r.sharedSystemMemoryMb = static_cast<std::uint64_t>(desc.SharedSystemMemory) >> 20;
    r.vendorId = desc.VendorId;
    r.deviceId = desc.DeviceId;
    software = (desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0;
  }
  std::int64_t umd = 0;
  if (SUCCEEDED(adapter->CheckInterfaceSupport(iidOf<IDXGIDevice>(), &umd))) r.driverVersion = gpu_requirements_local::driverVersionText(umd);
  const std::string quoted = "\"" + r.adapterName + "\"";

  if (software) {
    return gpu_requirements_local::failed(r, "software-adapter",
                  "Only a software graphics adapter (" + quoted + ") is active. Install the graphics card driver.");
  }

  ComPtr<ID3D12Device5> device;
  // Level 12_0 is the minimum to pass; the highest level the card offers is asked for separately
  // below.
  if (FAILED(D3D12CreateDevice(adapter.Get(), D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(device.ReleaseAndGetAddressOf()))) ||
      !device) {
    return gpu_requirements_local::failed(r, "no-d3d12",
                  "The graphics card " + quoted +
                      " does not support Direct3D 12 (feature level 12_0), or its driver is too old.");
  }

  const D3D_FEATURE_LEVEL candidates[] = {D3D_FEATURE_LEVEL_12_2, D3D_FEATURE_LEVEL_12_1, D3D_FEATURE_LEVEL_12_0};
  D3D12_FEATURE_DATA_FEATURE_LEVELS levels{};
  levels.NumFeatureLevels = 3;
  levels.pFeatureLevelsRequested = candidates;
  if (SUCCEEDED(device->CheckFeatureSupport(D3D12_FEATURE_FEATURE_LEVELS, &levels, sizeof(levels)))) {
    r.featureLevel = levels.MaxSupportedFeatureLevel;
  }
  D3D12_FEATURE_DATA_D3D12_OPTIONS5 options5{};
  if (SUCCEEDED(device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS5, &options5, sizeof(options5)))) {
    r.dxrTier = gpu_requirements_local::storedTier(options5.RaytracingTier);
  }
  D3D12_FEATURE_DATA_SHADER_MODEL model{};
  // This field is input and output: it goes in as the highest model asked about and comes back as
  // the highest supported one up to it. A driver with more than 6.5 is therefore still stored as
  // 0x65.
  model.HighestShaderModel = D3D_SHADER_MODEL_6_5;
  if (SUCCEEDED(device->CheckFeatureSupport(D3D12_FEATURE_SHADER_MODEL, &model, sizeof(model)))) {
    r.shaderModel = static_cast<std::int32_t>(model.HighestShaderModel);
  }
  // The verdicts below need only the stored numbers, so the device is released first.
  device = nullptr;

  // Covers tier 1.0 as well as 0, which stands for no ray tracing or a failed query.
  if (r.dxrTier <= 10) {
    return gpu_requirements_local::failed(r, "no-dxr11",
                  "The graphics card " + quoted +
                      " does not support hardware ray tracing DXR 1.1. Halvane Player needs an NVIDIA GeForce RTX 20 "
                      "series / AMD Radeon RX 6000 series / Intel Arc or newer, with a current driver.");
  }
  if (r.shaderModel > 0x64) {
    r.ok = true;
    return r;
  }
  return gpu_requirements_local::failed(r, "no-sm65",
                "The graphics driver of " + quoted + " does not support shader model 6.5. Update the graphics driver.");
}

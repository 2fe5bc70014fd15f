/*
 * Brings NGX up on a D3D12 device and reports which DLSS features it offers. initNgx checks the
 * device and its adapter, initialises the runtime, then has readCapabilities turn the capability
 * block into flags, numbers and texts. The outcome is stored in the shared NgxState, where
 * ngxStatus reads it, and is also returned. The NGX mutex covers the whole bring-up, while the log
 * callback stays off that mutex and uses an atomic switch and a mutex of its own.
 */
#include "denoise/ngx_status.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "denoise/ngx_pin.h"
#include "denoise/ngx_state.h"
#include "platform/d3d12/dxgi.h"
#include "platform/files.h"
#include "platform/system_libraries.h"
#include "platform/text.h"

namespace {
namespace ngx_status_local {

// The program's project identifier for NGX.
constexpr const char* kProjectId = "5f1c7a3e-2b9d-4c61-8e0a-93d4b7c2e815";
constexpr const char* kEngineVersion = "5.0";
constexpr std::uint32_t kNvidiaVendor = 0x10DE;

// NGX's messages, on whatever thread NGX calls from: "[NGX] " and the message, to standard error
// while logging is on (there is no debugger output here).
void ngxLogCallback(const char* message, NVSDK_NGX_Logging_Level level, NVSDK_NGX_Feature) {
  if (!message) return;
  NgxState& s = ngxState();
  const bool logging = s.logging.load();
  // Verbose messages are dropped early while logging is off. Other levels go on but are not
  // written either.
  if (level == NVSDK_NGX_LOGGING_LEVEL_VERBOSE && !logging) return;
  std::string line = std::string("[NGX] ") + message;
  // The prefix makes the line non-empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  // Keeps lines from different threads from mixing.
  std::lock_guard lock(s.logMutex);
  if (logging) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

// Whether the device's adapter, found through DXGI by its LUID, is made by NVIDIA.
bool nvidiaAdapter(ID3D12Device* device) {
  platform::LibraryHandle dxgi = platform::loadLibrary("dxgi.dll");
  if (!dxgi) return false;
  bool nvidia = false;
  using Create = HRESULT (*)(UINT, REFIID, void**);
  if (auto create = reinterpret_cast<Create>(platform::libraryEntryPoint(dxgi, "CreateDXGIFactory2"))) {
    // These pointers live in the inner block so that the DXGI objects are released before the
    // library is unloaded below.
    ComPtr<IDXGIFactory4> factory;
    ComPtr<IDXGIAdapter1> adapter;
    DXGI_ADAPTER_DESC1 desc{};
    if (SUCCEEDED(create(0, IID_PPV_ARGS(factory.GetAddressOf()))) && factory &&
        SUCCEEDED(factory->EnumAdapterByLuid(device->GetAdapterLuid(), IID_PPV_ARGS(adapter.GetAddressOf()))) && adapter &&
        SUCCEEDED(adapter->GetDesc1(&desc)))
      nvidia = desc.VendorId == kNvidiaVendor;
  }
  platform::freeLibrary(dxgi);
  return nvidia;
}

// Reads an unsigned value into out; a failed read leaves it.
bool readUnsigned(const NVSDK_NGX_Parameter* p, const char* name, std::uint32_t& out) {
  // Reading into a local keeps out at its earlier value on failure, which callers use as the
  // default.
  unsigned int v = 0;
  if (NVSDK_NGX_FAILED(p->GetUI(name, &v))) return false;
  out = v;
  return true;
}

// Steps 8 to 11 of the bring-up, on the capability block.
void readCapabilities(const NVSDK_NGX_Parameter* p, NgxStatus& st) {
  std::uint32_t value = 0;
  // The minimum driver version is read only when NGX says that the driver is too old; otherwise
  // both numbers stay 0.
  if (readUnsigned(p, "SuperSamplingDenoising.NeedsUpdatedDriver", value) && value != 0) {
    st.rrNeedsDriver = true;
    readUnsigned(p, "SuperSamplingDenoising.MinDriverVersionMajor", st.rrMinDriverMajor);
    readUnsigned(p, "SuperSamplingDenoising.MinDriverVersionMinor", st.rrMinDriverMinor);
  }
  if (readUnsigned(p, "SuperSamplingDenoising.Available", value)) st.rrAvailable = value != 0;
  // The result codes are signed in the status but read as unsigned. Seeding code with the current
  // value gives the read a defined start.
  std::uint32_t code = static_cast<std::uint32_t>(st.rrInitResult);
  if (readUnsigned(p, "SuperSamplingDenoising.FeatureInitResult", code)) st.rrInitResult = static_cast<std::int32_t>(code);
  if (readUnsigned(p, "SuperSampling.Available", value)) st.srAvailable = value != 0;
  code = static_cast<std::uint32_t>(st.srInitResult);
  if (readUnsigned(p, "SuperSampling.FeatureInitResult", code)) st.srInitResult = static_cast<std::int32_t>(code);

  // Availability wins over the driver hint, so the text is "ok" even if both flags are set.
  if (st.rrAvailable) {
    st.rrText = "ok";
  } else if (st.rrNeedsDriver) {
    st.rrText = "DLSS-RR needs driver >= " + platform::formatUInt(st.rrMinDriverMajor) + "." + platform::formatUInt(st.rrMinDriverMinor);
  } else {
    st.rrText = "DLSS-RR unavailable (FeatureInitResult " + ngxResultText(static_cast<std::uint32_t>(st.rrInitResult)) +
                "; is nvngx_dlssd.dll next to the exe?)";
  }

  if (readUnsigned(p, "FrameGeneration.Available", value)) st.fgAvailable = value != 0;
  code = static_cast<std::uint32_t>(st.fgInitResult);
  if (readUnsigned(p, "FrameGeneration.FeatureInitResult", code)) st.fgInitResult = static_cast<std::int32_t>(code);
  if (st.fgAvailable) {
    std::uint32_t frames = 0;
    // A missing or zero count becomes 1 and a count above 3 becomes 3, so 5 gives 3. Without frame
    // generation the multiplier stays 0.
    if (!readUnsigned(p, "DLSSG.MultiFrameCountMax", frames) || frames == 0) frames = 1;
    st.fgMaxMultiplier = static_cast<std::int32_t>(std::min<std::uint32_t>(frames, 3));
    st.fgText = "ok";
  } else if (readUnsigned(p, "FrameGeneration.NeedsUpdatedDriver", value) && value != 0) {
    std::uint32_t major = 0, minor = 0;
    readUnsigned(p, "FrameGeneration.MinDriverVersionMajor", major);
    readUnsigned(p, "FrameGeneration.MinDriverVersionMinor", minor);
    st.fgText = "DLSS Frame Generation needs driver >= " + platform::formatUInt(major) + "." + platform::formatUInt(minor);
  } else {
    st.fgText = "DLSS Frame Generation needs an NVIDIA RTX 40 series GPU or newer (FeatureInitResult " +
                ngxResultText(static_cast<std::uint32_t>(st.fgInitResult)) + "; is nvngx_dlssg.dll next to the exe?)";
  }
}

}  // namespace ngx_status_local
}  // namespace

NgxStatus initNgx(ID3D12Device* device, const std::filesystem::path& dataFolder, const std::filesystem::path& searchFolder,
                  bool logging) {
  NgxState& s = ngxState();
  std::lock_guard lock(s.mutex);
  // 1. Up on this device already.
  if (device && device == s.device.Get() && s.status.ok) return s.status;
  // 2. Another device holds NGX.
  if (s.device) shutdownNgx();
  // 3. A fresh status.
  NgxStatus st;
  // Set after shutdownNgx, which clears it, and before the initialisation, during which NGX may
  // already log.
  s.logging = logging;
  // The steps sit in a lambda so that each early return still reaches the line that stores the
  // status.
  [&] {
    // 4. The device.
    if (!device) {
      st.rrText = "null device";
      return;
    }
    if (device->GetDeviceRemovedReason() != S_OK) {
      st.rrText = "GPU device removed";
      return;
    }
    // 5. The adapter.
    if (!ngx_status_local::nvidiaAdapter(device)) {
      st.rrText = "not an NVIDIA adapter";
      return;
    }
    // 6. The data folder and the common information.
    platform::createDirectories(dataFolder);
    // The path list holds bare pointers, so this string and the array must outlive the
    // initialisation call.
    const std::u16string search = searchFolder.u16string();
    const char16_t* paths[] = {search.c_str()};
    NVSDK_NGX_FeatureCommonInfo info;
    if (!search.empty()) info.PathListInfo = {paths, 1};
    info.LoggingInfo.LoggingCallback = &ngx_status_local::ngxLogCallback;
    info.LoggingInfo.MinimumLoggingLevel = logging ? NVSDK_NGX_LOGGING_LEVEL_VERBOSE : NVSDK_NGX_LOGGING_LEVEL_OFF;
    info.LoggingInfo.DisableOtherLoggingSinks = false;
    // 7. Initialisation.
    const std::u16string data = dataFolder.u16string();
    const NVSDK_NGX_Result init = NVSDK_NGX_D3D12_Init_ProjectID(
        ngx_status_local::kProjectId, NVSDK_NGX_ENGINE_TYPE_CUSTOM, ngx_status_local::kEngineVersion, data.c_str(),
        device, &info, NVSDK_NGX_Version_API);
    if (NVSDK_NGX_FAILED(init)) {
      st.rrText = "NGX init failed: " + ngxResultText(init);
      return;
    }
    // 8. NGX runs on the device; its capability block.
    s.device = device;
    st.ok = true;
    NVSDK_NGX_Parameter* caps = nullptr;
    const NVSDK_NGX_Result got = NVSDK_NGX_D3D12_GetCapabilityParameters(&caps);
    if (NVSDK_NGX_FAILED(got) || !caps) {
      st.rrText = "NGX capability parameters unavailable: " + ngxResultText(got);
      return;
    }
    s.capabilities = caps;
    // 9 to 11.
    ngx_status_local::readCapabilities(caps, st);
  }();
  // 12.
  s.status = st;
  return st;
}

NgxStatus ngxStatus() {
  NgxState& s = ngxState();
  std::lock_guard lock(s.mutex);
  return s.status;
}

std::string ngxResultText(std::uint32_t code) {
  // A code without a name yields an empty name, so the text starts with the space before the
  // bracket.
  const char16_t* name = GetNGXResultAsString(code);
  return (name ? platform::utf16ToUtf8(name) : std::string()) + " (0x" + platform::formatHex(code, 8) + ")";
}

const char* ngxResultTextC(std::uint32_t code) {
  // The buffer belongs to the thread, so the returned pointer stays valid after the call and
  // threads do not overwrite each other's text.
  thread_local std::string text;
  text = ngxResultText(code);
  return text.c_str();
}

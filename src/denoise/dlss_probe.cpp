/*
 * Collects what can be learned about DLSS on the device's adapter, writes it to the log, and
 * derives a short user notice when an RTX adapter has no Ray Reconstruction. probeDlss joins the
 * NGX verdicts it is given with facts queried from DXGI and the versions of the DLSS files on
 * disk, then stores the notice in a process-wide string behind a mutex. dlssNotice copies that
 * string out, so it may run on another thread and gives an empty text before the first probe. The
 * folder, log switch and text helpers do not touch the shared string.
 */
#include "denoise/dlss_probe.h"

#include <mutex>
#include <system_error>

#include "denoise/denoiser_choice.h"
#include "gpu/adapter_selection.h"
#include "platform/d3d12/com.h"
#include "platform/d3d12/d3d12.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "platform/vendor/ngx/ngx_module.h"

namespace {
namespace dlss_probe_local {

std::mutex gNoticeMutex;
std::string gNotice;

// What the probe learns of the device's adapter; empty or 0 where a query fails.
struct AdapterFacts {
  std::uint64_t luid = 0;
  std::string name;
  std::uint32_t vendor = 0, device = 0;
  std::uint64_t umd = 0;
  bool indirect = false;
};

// The LUID comes from the device itself, the name, ids and driver version from the DXGI adapter
// with that LUID. If that adapter is not found, the LUID and the indirect display test are still
// filled in.
AdapterFacts adapterFacts(ID3D12Device* device) {
  AdapterFacts f;
  if (!device) return f;
  const LUID luid = device->GetAdapterLuid();
  // HighPart is signed, so it is made unsigned before widening. HighPart 1 and LowPart 2 give
  // 0x0000000100000002.
  f.luid = (std::uint64_t{static_cast<std::uint32_t>(luid.HighPart)} << 32) | luid.LowPart;
  ComPtr<IDXGIFactory6> factory;
  ComPtr<IDXGIAdapter1> adapter;
  DXGI_ADAPTER_DESC1 desc{};
  if (SUCCEEDED(CreateDXGIFactory2(0, IID_PPV_ARGS(factory.GetAddressOf()))) && factory &&
      SUCCEEDED(factory->EnumAdapterByLuid(luid, IID_PPV_ARGS(adapter.GetAddressOf()))) && adapter) {
    if (SUCCEEDED(adapter->GetDesc1(&desc))) {
      const std::u16string_view name(desc.Description, std::size(desc.Description));
      // The description is a fixed-size array, so the name is cut at its first zero; without one,
      // find returns npos and the whole array is kept.
      f.name = platform::utf16ToUtf8(name.substr(0, name.find(u'\0')));
      f.vendor = desc.VendorId;
      f.device = desc.DeviceId;
    }
    std::int64_t umd = 0;
    // For IDXGIDevice this call yields the version of the user-mode driver, four 16-bit parts
    // packed into 64 bits.
    if (SUCCEEDED(adapter->CheckInterfaceSupport(iidOf<IDXGIDevice>(), &umd))) f.umd = static_cast<std::uint64_t>(umd);
  }
  f.indirect = gpu::isIndirectDisplay(f.luid);
  return f;
}

// 560.94 for 32.0.15.6094; empty for 0.
std::string driverText(std::uint64_t umd) {
  if (umd == 0) return {};
  const std::uint32_t m = platform::ngx::driverVersionNumber(umd);
  // The padding keeps the second part at two digits: 56005 becomes 560.05, not 560.5.
  return platform::formatUInt(m / 100) + "." + platform::formatIntPadded(m % 100, 2);
}

bool anythingAt(const std::filesystem::path& path) {
  std::error_code ec;
  // The overload with an error code does not throw for a path that cannot be examined; such a path
  // counts as absent.
  return std::filesystem::exists(path, ec);
}

}  // namespace dlss_probe_local
}  // namespace

std::filesystem::path ngxDataFolder() {
  std::filesystem::path base = platform::folderVariable(platform::KnownFolder::localAppData);
  // 259 characters and the terminating zero make up the classic Windows path limit of 260, counted
  // in UTF-16 units and not in bytes.
  if (base.empty() || platform::utf16Length(base.string()) > 259) base = platform::userTempFolder();
  const std::filesystem::path folder = base / "Halvane" / "ngx";
  platform::createDirectories(folder);
  return folder;
}

bool ngxLogEnabled() {
  const std::string value = platform::environmentString("HALVANE_NGX_LOG", 4);
  // Only the first character counts: "1" and "10" switch the log on, "true" and "01" do not.
  return !value.empty() && value[0] == '1';
}

std::string fileVersionText(const std::filesystem::path& path) {
  // Tested first, so that an absent file can be told from one that is there but carries no
  // version.
  if (!dlss_probe_local::anythingAt(path)) return "missing";
  const auto v = platform::ngx::moduleFileVersion(path);
  if (!v) return "no version";
  return platform::formatUInt((*v)[0]) + "." + platform::formatUInt((*v)[1]) + "." + platform::formatUInt((*v)[2]) + "." +
         platform::formatUInt((*v)[3]);
}

std::string dllLookupText(const std::string& fileName, const std::filesystem::path& kernelFolder,
                          const std::filesystem::path& executableFolder) {
  const std::filesystem::path inKernels = kernelFolder / fileName;
  std::string text = fileName + "=" + inKernels.string() + " (" + fileVersionText(inKernels) + ")";
  // The paths are compared as written, without resolving them, so two spellings of one folder
  // count as different and both are reported.
  if (kernelFolder != executableFolder) text += " exe_dir (" + fileVersionText(executableFolder / fileName) + ")";
  return text;
}

std::string dlssUserStatusText(std::uint32_t kind, const std::string& versionText) {
  if (kind == kDlssNoticeNone) return {};
  std::string reason;
  switch (kind) {
    case kDlssNoticeVirtualDisplay: reason = "virtual display adapter"; break;
    case kDlssNoticeDriverTooOld:
      // The driver advice still makes sense without a known minimum version; it then just asks for
      // an update.
      reason = versionText.empty() ? "update the NVIDIA driver" : "needs NVIDIA driver " + versionText + " or newer";
      break;
    case kDlssNoticeFileMissing: reason = "DLSS file missing, reinstall Halvane"; break;
    case kDlssNoticeRefused: reason = "refused by the NVIDIA driver"; break;
    default: break;
  }
  return "NVIDIA DLSS is off on this RTX GPU (" + reason + "). Halvane uses its own denoiser; see the log.";
}

std::string dlssNotice() {
  std::lock_guard lock(dlss_probe_local::gNoticeMutex);
  // The copy is made while the lock is held, so a later probe cannot change the text the caller
  // received.
  return dlss_probe_local::gNotice;
}

void probeDlss(ID3D12Device* device, const NgxStatus& status, const std::filesystem::path& kernelFolder,
               const std::filesystem::path& dataFolder) {
  const dlss_probe_local::AdapterFacts a = dlss_probe_local::adapterFacts(device);
  const std::filesystem::path exeFolder = platform::executableFolder();
  const auto hex = [](std::uint64_t v, int width, bool upper) { return platform::formatHex(v, width, upper); };
  // Picks one 16-bit part of the driver version: for 0x00200000000F17CE the shifts 48, 32, 16 and
  // 0 give 32, 0, 15 and 6094.
  const auto part = [&a](int shift) { return platform::formatUInt((a.umd >> shift) & 0xFFFF); };
  platform::writeLogLine(std::string("DLSS PROBE rr=") + (status.rrAvailable ? "1" : "0") +
                         " fg=" + (status.fgAvailable ? "1" : "0") + " ngx_init=" + (status.ok ? "1" : "0") +
                         " reason=\"" + status.rrText + "\" fg_reason=\"" + status.fgText + "\" adapter=\"" + a.name +
                         "\" luid:" + hex(a.luid >> 32, 8, true) + "-" + hex(a.luid & 0xFFFFFFFFu, 8, true) +
                         " vendor=" + hex(a.vendor, 4, false) + " device=" + hex(a.device, 4, false) +
                         " indirect=" + (a.indirect ? "1" : "0") + " umd=" + part(48) + "." + part(32) + "." +
                         part(16) + "." + part(0) + " driver=" + dlss_probe_local::driverText(a.umd) + " " +
                         dllLookupText("nvngx_dlssd.dll", kernelFolder, exeFolder) + " " +
                         dllLookupText("nvngx_dlssg.dll", kernelFolder, exeFolder) + " appdata=" + dataFolder.string() +
                         " ngx_log=" + (ngxLogEnabled() ? "1" : "0"));
  if (a.indirect)
    platform::writeLogLine(
        "DLSS PROBE the D3D12 device is on an indirect display adapter (virtual display: Parsec, Remote Desktop); NGX refuses "
        "it. Pick the GPU itself (HALVANE_GPU=<luid>) or unset HALVANE_GPU_INDIRECT.");

  std::string notice;
  // Only missing Ray Reconstruction on an RTX adapter leads to a notice; missing Frame Generation
  // appears in the log line alone.
  if (!status.rrAvailable && isNvidiaRtx(a.vendor, a.name)) {
    // The file counts as missing only when neither folder has it.
    const bool missing = !dlss_probe_local::anythingAt(kernelFolder / "nvngx_dlssd.dll") &&
                         !dlss_probe_local::anythingAt(exeFolder / "nvngx_dlssd.dll");
    // The first cause that applies wins, so an indirect adapter with an old driver is reported as
    // a virtual display. Refusal is what remains when no other cause is found.
    const std::uint32_t kind = a.indirect             ? kDlssNoticeVirtualDisplay
                               : status.rrNeedsDriver ? kDlssNoticeDriverTooOld
                               : missing              ? kDlssNoticeFileMissing
                                                      : kDlssNoticeRefused;
    const std::string version = status.rrNeedsDriver ? platform::formatUInt(status.rrMinDriverMajor) + "." +
                                                           platform::formatUInt(status.rrMinDriverMinor)
                                                     : std::string();
    notice = dlssUserStatusText(kind, version);
    platform::writeLogLine("DLSS NOTICE " + notice);
  }
  // The assignment also happens with an empty notice, so a later probe that finds nothing to
  // report clears an earlier text. The lock is taken only now, after the log has been written.
  std::lock_guard lock(dlss_probe_local::gNoticeMutex);
  dlss_probe_local::gNotice = notice;
}

#pragma once

// The DLSS probe: one diagnostic line on why DLSS Ray Reconstruction and DLSS Frame Generation are or
// are not available on the adapter (NGX's verdicts, the adapter and its driver, where the DLSS files
// were looked for and which versions were found, the NGX data folder and log switch), a warning for an
// indirect display adapter, and on an RTX adapter without Ray Reconstruction a short notice with the
// likely cause. Also the NGX data folder and log switch themselves.

#include <cstdint>
#include <filesystem>
#include <string>

#include "denoise/ngx_status.h"

struct ID3D12Device;

// (LOCALAPPDATA, or the temporary folder when that is empty or longer than 259 characters) /
// "Halvane" / "ngx", created with its parents (errors ignored).
std::filesystem::path ngxDataFolder();
// HALVANE_NGX_LOG read into four characters: on when it begins with "1".
bool ngxLogEnabled();

// Notice kinds.
enum DlssNoticeKind : std::uint32_t {
  kDlssNoticeNone = 0,
  kDlssNoticeVirtualDisplay = 1,
  kDlssNoticeDriverTooOld = 2,
  kDlssNoticeFileMissing = 3,
  kDlssNoticeRefused = 4,
};

// Writes the probe lines and sets the notice.
void probeDlss(ID3D12Device* device, const NgxStatus& status, const std::filesystem::path& kernelFolder,
               const std::filesystem::path& dataFolder);
// The notice of the last probe (empty when there is none).
std::string dlssNotice();
// "NVIDIA DLSS is off on this RTX GPU (<reason>). Halvane uses its own denoiser; see the log." for a
// kind (empty for kind 0).
std::string dlssUserStatusText(std::uint32_t kind, const std::string& versionText);
// "<file>=<kernel folder path> (<version>)" and, when the executable's folder differs,
// " exe_dir (<version there>)".
std::string dllLookupText(const std::string& fileName, const std::filesystem::path& kernelFolder,
                          const std::filesystem::path& executableFolder);
// "missing" when nothing is at the path, "no version" when the file has no version, else
// "major.minor.build.revision".
std::string fileVersionText(const std::filesystem::path& path);

#pragma once

// The installer download: the installer entry of a verified manifest fetched into the updates folder,
// resumed after interruptions, and accepted only when its size, its SHA-256 and, when the manifest asks
// for it, its embedded signature and signer are right. Also the manifest's release-notes text and the
// masking of web addresses in failure texts.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "update/http_access.h"
#include "update/manifest.h"
#include "update/update_context.h"
#include "update/update_settings.h"

namespace halvane_update {

struct Progress {
  std::uint64_t received = 0;  // bytes of the installer on disk so far
  std::uint64_t total = 0;     // the manifest's size
};
using ProgressCallback = std::function<void(Progress)>;

// Downloads and verifies the entry; returns the verified installer's path. Every failure is a
// std::exception whose text is one of the download's messages.
std::filesystem::path downloadUpdate(const Context& context, const Settings& settings, const ManifestFile& entry,
                                     const ProgressCallback& progress, const std::atomic<bool>* cancelFlag);

// The manifest's first files entry of kind "installer".
std::optional<ManifestFile> installerFile(const Manifest& manifest);
// The "vi" notes when preferred and not empty, else the "en" notes when not empty, else the "vi" notes.
std::string releaseNotesText(const Manifest& manifest, bool preferVietnamese);

// updatesFolder / "<first 16 digits of sha256>-<name>".
std::filesystem::path downloadPath(const Context& context, const ManifestFile& entry);
// The download path when that file exists and verifies; a file that fails is deleted. Empty otherwise.
std::filesystem::path cachedDownload(const Context& context, const ManifestFile& entry);

// Reads one answer's body into the file from received on; received counts the bytes written. A body
// that ends early (the connection closed before its announced length) counts as ended.
void receiveToFile(HttpHandles& handles, const platform::File& file, std::uint64_t& received,
                   const ManifestFile& entry, const ProgressCallback& progress, const std::atomic<bool>* cancelFlag);

// Throws std::runtime_error with the first check that fails: size, SHA-256, signature, signer.
void verifyDownload(const std::filesystem::path& path, const ManifestFile& entry);

// True when the file carries a valid signature by a signer of the code-signing key table; sets the
// signer's name, or the failure detail ("the file is not signed", "WinVerifyTrust 0x800b0109" for an
// unknown signer, "WinVerifyTrust 0x80096010" for a damaged block or a signature that does not hold).
bool verifyAuthenticode(const std::filesystem::path& path, std::string& signer, std::string& detail);
// The signer of this program's own valid signature, worked out once; empty when it has none.
std::string ownSignerName();

// 64 lower-case hexadecimal digits; empty when the file cannot be opened. Throws "SHA-256 unavailable"
// or "SHA-256 failed".
std::string sha256File(const std::filesystem::path& path);

// The text with every http:// or https:// address replaced by "the update server".
std::string maskUrls(std::string_view text);

}  // namespace halvane_update

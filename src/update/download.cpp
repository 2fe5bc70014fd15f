/*
 * Downloads an installer into the updates folder, verifies it and gives it its final name.
 * downloadUpdate first looks for a verified copy, then fills a partial file over several attempts,
 * each continuing from the length already on disk. Only after verifyDownload has accepted size,
 * hash and any required signature is the partial file renamed, so an interrupted transfer never
 * appears under the final name. Signatures are read from a block at the end of the file and
 * checked against the configured signing keys. The cancel flag is polled between reads and during
 * waits, and ends the work with the error "canceled".
 */
#include "update/download.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/http.h"
#include "platform/text.h"
#include "update/update_json.h"
#include "update/update_log.h"
#include "update/update_service.h"

namespace halvane_update {

namespace {
namespace download_local {

constexpr std::size_t kReadPiece = 65536;
// This one value is both the number of bytes between progress reports and the piece size used for
// hashing.
constexpr std::uint64_t kProgressStep = 1048576;
// The waits before attempts two, three and four are 2, 4 and 6 seconds, so a failing download
// spends about 12 seconds waiting.
constexpr int kAttempts = 4;
constexpr const char* kInUseText = "the download file is in use (another Halvane window is downloading this update)";

// A null flag means that the caller offers no way to cancel.
bool canceled(const std::atomic<bool>* cancelFlag) { return cancelFlag && cancelFlag->load(); }

std::string sizeText(std::uint64_t value) { return platform::formatUInt(value); }

void removeQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Waits until seconds after now on the steady clock; a set cancel flag ends the wait with "canceled".
void waitBeforeAttempt(std::chrono::seconds wait, const std::atomic<bool>* cancelFlag) {
  const auto deadline = platform::steadyNow() + wait;
  for (auto now = platform::steadyNow(); now < deadline; now = platform::steadyNow()) {
    if (canceled(cancelFlag)) throw std::runtime_error("canceled");
    // Sleeping at most 50 ms at a time keeps the reaction to a cancel quick even in a wait of
    // several seconds.
    platform::passTime(std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(50)));
  }
  if (canceled(cancelFlag)) throw std::runtime_error("canceled");
}

// Every ".run" and ".partial" entry of the folder except the two of this download.
void cleanUpdatesFolder(const std::filesystem::path& folder, const std::filesystem::path& partial,
                        const std::filesystem::path& final) {
  // This form of the iterator throws when the folder cannot be read, so the folder must exist;
  // downloadUpdate creates it first. The entries' paths begin with the same folder path as partial
  // and final, which lets the comparison below match them.
  for (const std::filesystem::directory_entry& item : std::filesystem::directory_iterator(folder)) {
    const std::filesystem::path& path = item.path();
    if (path == partial || path == final) continue;
    const std::string extension = path.extension().string();
    if (extension == ".run" || extension == ".partial") removeQuietly(path);
  }
}

// The SHA-256 of the file's first length bytes (or of all of it), read in 1 MiB pieces; a read error
// ends the hashing early.
platform::Sha256Hasher::Digest hashFileBytes(const platform::File& file, std::uint64_t length) {
  Sha256 hash;
  std::vector<char> piece(kProgressStep);
  for (std::uint64_t offset = 0; offset < length;) {
    // Taking the minimum with length - offset keeps the last piece inside the range: 2.5 MiB is
    // read as 1, 1 and 0.5 MiB.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - offset));
    std::size_t got = 0;
    try {
      got = file.readAt(offset, piece.data(), want);
    } catch (const platform::SystemError&) {
      break;
    }
    // A read of zero bytes marks the end of the file, and it is what stops the loop when the
    // caller passes UINT64_MAX as the length.
    if (got == 0) break;
    hash.update(piece.data(), got);
    offset += got;
  }
  return hash.finish();
}

// The embedded signature's footer: the block's length (4 bytes, little-endian), 4 zero bytes, the magic.
constexpr std::size_t kFooterSize = 16;
// The limit bounds the memory taken for a block whose length comes from the file itself.
constexpr std::uint64_t kMaxSignatureBlock = 4096;
constexpr std::string_view kSignatureMagic = "HLVSIG01";
constexpr const char* kNoSignature = "the file is not signed";
constexpr const char* kUnknownSigner = "WinVerifyTrust 0x800b0109";
constexpr const char* kBadSignature = "WinVerifyTrust 0x80096010";

// Returns an empty string when the signature is valid, otherwise the reason. The file is laid out
// as signed bytes, JSON block and footer, so the check works backwards from the end. Read errors
// are thrown and left to verifyAuthenticode.
std::string checkSignature(const platform::File& file, std::string& signer) {
  const std::uint64_t size = file.size();
  // This test must come first, because the unsigned subtraction on the next read would wrap for a
  // file shorter than the footer.
  if (size < kFooterSize) return kNoSignature;
  unsigned char footer[kFooterSize];
  file.readExactAt(size - kFooterSize, footer, kFooterSize);
  if (std::string_view(reinterpret_cast<const char*>(footer) + 8, 8) != kSignatureMagic) return kNoSignature;
  // The lowest byte comes first, so 2C 01 00 00 gives 0x2C + 0x100 = 300.
  const std::uint64_t blockSize = std::uint64_t(footer[0]) | std::uint64_t(footer[1]) << 8 |
                                  std::uint64_t(footer[2]) << 16 | std::uint64_t(footer[3]) << 24;
  // Nonzero padding, an empty block or one larger than the rest of the file is rejected here,
  // which also keeps the subtraction below from wrapping.
  if (footer[4] || footer[5] || footer[6] || footer[7] || blockSize == 0 || blockSize > kMaxSignatureBlock ||
      blockSize > size - kFooterSize)
    return kBadSignature;
  // For a file of 10000 bytes with a block of 300, the signed part is 10000 - 16 - 300 = 9684
  // bytes, and the block starts at offset 9684.
  const std::uint64_t signedBytes = size - kFooterSize - blockSize;
  std::string block(static_cast<std::size_t>(blockSize), '\0');
  file.readExactAt(signedBytes, block.data(), block.size());

  std::string name, signature;
  try {
    const platform::Json object = parseJsonObject(block, "the signature block");
    name = jsonString(object, "signer", "");
    signature = base64Decode(jsonString(object, "signature", ""));
  } catch (const std::runtime_error&) {
    return kBadSignature;
  }
  std::string keyBlob;
  bool known = false;
  // The block only names its signer; the key itself comes from the service settings, so a file
  // cannot bring its own key.
  for (const auto& [keyName, keyText] : serviceSettings().codeSigningKeys) {
    if (keyName != name) continue;
    known = true;
    try {
      keyBlob = base64Decode(keyText);
    } catch (const std::runtime_error&) {
      return kBadSignature;
    }
    break;
  }
  // An empty name is refused even if the key list should hold an entry under it.
  if (!known || name.empty()) return kUnknownSigner;

  // The hash covers only the bytes before the block, since the block holds the signature over
  // them. signer is set only after this check has passed.
  if (!platform::verifyEcdsaP256(keyBlob, hashFileBytes(file, signedBytes), signature)) return kBadSignature;
  signer = name;
  return {};
}

}  // namespace download_local
}  // namespace

// When several entries are installers, the first in manifest order wins; applyUpdate uses the same
// function, so both agree on the entry.
std::optional<ManifestFile> installerFile(const Manifest& manifest) {
  for (const ManifestFile& file : manifest.files)
    if (file.kind == "installer") return file;
  return std::nullopt;
}

// The Vietnamese text is also the last resort when there is no English one, so the result is empty
// only if both are.
std::string releaseNotesText(const Manifest& manifest, bool preferVietnamese) {
  if (preferVietnamese && !manifest.releaseNotesVi.empty()) return manifest.releaseNotesVi;
  if (!manifest.releaseNotesEn.empty()) return manifest.releaseNotesEn;
  return manifest.releaseNotesVi;
}

std::filesystem::path downloadPath(const Context& context, const ManifestFile& entry) {
  // A manifest name may hold 120 UTF-16 units, up to 360 bytes of UTF-8, but a file name here holds
  // at most 255 bytes: a longer one loses the end of its stem, never part of a character, and keeps
  // its extension (the clean-ups find installers by it).
  constexpr std::size_t kMaxFileNameBytes = 255;
  // The hash prefix gives two builds with the same manifest name separate files.
  const std::string name = entry.sha256.substr(0, 16) + "-" + entry.name;
  if (name.size() <= kMaxFileNameBytes) return context.updatesFolder / name;
  const std::size_t dot = entry.name.rfind('.');
  // A dot at the very start does not count, and an extension longer than 16 bytes with its dot is
  // treated as part of the stem.
  const std::string extension =
      dot != std::string::npos && dot > 0 && entry.name.size() - dot <= 16 ? entry.name.substr(dot) : std::string();
  // With a 300-byte name ending in ".run", the full name has 16 + 1 + 300 = 317 bytes, so the cut
  // starts at 255 - 4 = 251. It then moves back while it points at a UTF-8 continuation byte, so
  // that no character is split.
  std::size_t cut = kMaxFileNameBytes - extension.size();
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return context.updatesFolder / (name.substr(0, cut) + extension);
}

// An empty path means that nothing usable is stored. A file found there is verified in full each
// time, and one that fails is deleted so that it can be downloaded afresh.
std::filesystem::path cachedDownload(const Context& context, const ManifestFile& entry) {
  const std::filesystem::path path = downloadPath(context, entry);
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return {};
  try {
    verifyDownload(path, entry);
    return path;
  } catch (const std::exception&) {
    download_local::removeQuietly(path);
    return {};
  }
}

// A file that cannot be opened gives an empty string. After a read error the digest covers only
// the bytes read so far, so a caller must compare it with an expected value rather than take it as
// proof of a complete read.
std::string sha256File(const std::filesystem::path& path) {
  int error = 0;
  std::optional<platform::File> file = platform::File::tryOpen(path, platform::File::Mode::read, error);
  if (!file) return {};
  const platform::Sha256Hasher::Digest digest = download_local::hashFileBytes(*file, UINT64_MAX);
  return platform::hexLower(digest.data(), digest.size());
}

// signer is filled only on success, and detail is empty exactly then. A file that cannot be opened
// is reported as unsigned, and a failed read as a bad signature.
bool verifyAuthenticode(const std::filesystem::path& path, std::string& signer, std::string& detail) {
  signer.clear();
  int error = 0;
  std::optional<platform::File> file = platform::File::tryOpen(path, platform::File::Mode::read, error);
  if (!file) {
    detail = download_local::kNoSignature;
    return false;
  }
  try {
    detail = download_local::checkSignature(*file, signer);
  } catch (const platform::SystemError&) {
    detail = download_local::kBadSignature;
  }
  if (!detail.empty()) signer.clear();
  return detail.empty();
}

std::string ownSignerName() {
  // The static is computed on the first call and kept for the life of the process, so the
  // executable is hashed only once.
  static const std::string name = [] {
    std::string signer, detail;
    return verifyAuthenticode(platform::executablePath(), signer, detail) ? signer : std::string();
  }();
  return name;
}

// Returns normally only if every check passes and throws at the first that fails. The size is
// compared before the hash because it needs no reading of the content.
void verifyDownload(const std::filesystem::path& path, const ManifestFile& entry) {
  std::error_code error;
  std::uint64_t actual = std::filesystem::file_size(path, error);
  // A size that cannot be read becomes the largest value, so it fails the comparison unless the
  // manifest holds that very number.
  if (error) actual = UINT64_MAX;
  if (actual != entry.size)
    throw std::runtime_error("downloaded size " + download_local::sizeText(actual) + " does not match the manifest (" +
                             download_local::sizeText(entry.size) + ")");
  const std::string hash = sha256File(path);
  // The comparison is case-sensitive and the computed text is lowercase, so the manifest's hash
  // must be lowercase as well.
  if (hash != entry.sha256)
    throw std::runtime_error("SHA-256 mismatch: the download is corrupted or was tampered with (got " + hash + ")");
  if (!entry.authenticode) return;

  std::string signer, detail;
  if (!verifyAuthenticode(path, signer, detail))
    throw std::runtime_error("Authenticode signature required but not valid: " + detail);
  bool accepted = false;
  // The signer may match the entry's publisher, one of the configured signers, or the signer of
  // the running program, tried in that order. A publisher that does not match therefore still
  // leaves the other two.
  if (!entry.publisher.empty() && signer == entry.publisher) {
    accepted = true;
  } else if (!signer.empty()) {
    const std::vector<std::string> expected = serviceSettings().expectedSigners;
    accepted = std::find(expected.begin(), expected.end(), signer) != expected.end();
    if (!accepted) {
      const std::string own = ownSignerName();
      accepted = !own.empty() && signer == own;
    }
  }
  if (!accepted) throw std::runtime_error("signed by '" + signer + "', not by the Halvane publisher");
}

// received is both the file offset for the next write and the running total, and it starts at the
// resume point. A normal return only means that the body ended, so the caller must compare
// received with the entry's size.
void receiveToFile(HttpHandles& handles, const platform::File& file, std::uint64_t& received,
                   const ManifestFile& entry, const ProgressCallback& progress, const std::atomic<bool>* cancelFlag) {
  std::vector<char> buffer(download_local::kReadPiece);
  std::uint64_t lastReported = 0;
  while (!download_local::canceled(cancelFlag)) {
    std::size_t got = 0;
    try {
      got = handles.request->read(buffer.data(), buffer.size());
    } catch (const platform::HttpError& e) {
      // The connection closed before the announced length: the body has ended here, and the next
      // attempt resumes from what was written.
      if (e.code() == platform::kHttpErrorConnectionReset) return;
      throw HostUnavailable(describeWinHttpError("HTTP read"));
    }
    if (got == 0) return;
    // The test comes before the write, so the file never grows beyond the manifest size.
    if (received + got > entry.size) throw std::runtime_error("the server sent more bytes than the manifest size");
    try {
      file.writeAt(received, buffer.data(), got);
    } catch (const platform::SystemError&) {
      throw std::runtime_error("cannot write the download (disk full?)");
    }
    received += got;
    // A report is due after each full step and at the end: a fresh 2.5 MiB download reports near 1
    // and 2 MiB and at 2.5 MiB. lastReported starts at zero, so a download resumed beyond 1 MiB
    // reports at its first piece.
    if (progress && (received - lastReported >= download_local::kProgressStep || received == entry.size)) {
      lastReported = received;
      progress(Progress{received, entry.size});
    }
  }
  throw std::runtime_error("canceled");
}

std::filesystem::path downloadUpdate(const Context& context, const Settings& settings, const ManifestFile& entry,
                                     const ProgressCallback& progress, const std::atomic<bool>* cancelFlag) {
  platform::createDirectories(context.updatesFolder);

  const std::filesystem::path cached = cachedDownload(context, entry);
  if (!cached.empty()) {
    appendLog("download cached " + cached.string());
    return cached;
  }
  // The host is checked only when the network is needed; a verified copy on disk has already been
  // returned above.
  if (!isAllowedUpdateUrl(entry.url)) {
    appendLog("download refused: " + entry.url + " is not on an update host");
    throw std::runtime_error("the update file is not on an allowed update server");
  }
  // The name is the whole hash, so a partial file is continued only for the same expected content.
  const std::filesystem::path partial = context.updatesFolder / (entry.sha256 + ".partial");
  const std::filesystem::path final = downloadPath(context, entry);
  download_local::cleanUpdatesFolder(context.updatesFolder, partial, final);
  // The partial file is resumed only when it is a regular file of our own: anything else at its path,
  // such as a link, is deleted rather than written through.
  std::error_code statusError;
  // symlink_status describes the link itself instead of following it, which is what lets a link be
  // told from a regular file.
  const std::filesystem::file_status partialStatus = std::filesystem::symlink_status(partial, statusError);
  if (!statusError && std::filesystem::exists(partialStatus) && !std::filesystem::is_regular_file(partialStatus))
    download_local::removeQuietly(partial);

  std::string lastError;
  for (int attempt = 0;; ++attempt) {
    if (attempt == download_local::kAttempts) throw std::runtime_error("download failed: " + lastError);
    if (download_local::canceled(cancelFlag)) throw std::runtime_error("canceled");
    if (attempt > 0) download_local::waitBeforeAttempt(std::chrono::seconds(2 * attempt), cancelFlag);

    // Opened close-on-exec, readable by the user only, and held under an exclusive lock, so that a
    // second window downloading the same installer fails at once instead of writing into it.
    int openError = 0;
    // The file is opened afresh on each pass because the previous attempt has closed it.
    std::optional<platform::File> file =
        platform::File::tryOpen(partial, platform::File::Mode::readWriteCreateOwn, openError, 0600);
    // This throw lies outside the try block, so a file in use ends the download without further
    // attempts.
    if (!file || !file->lockExclusive(false)) throw std::runtime_error(download_local::kInUseText);

    std::uint64_t received = file->size();
    bool complete = received == entry.size;
    // More bytes than expected cannot be the start of this file, so the download begins again from
    // zero.
    if (received > entry.size) {
      file->truncate(0);
      received = 0;
      complete = entry.size == 0;
    }
    // A partial file that already has the full size skips the network and goes straight to
    // verification.
    if (complete) break;

    try {
      OwnedHttpHandles handles = openSession(entry.url, settings.proxy, received, false, platform::HttpPace::lowSpeed);
      const std::uint32_t status = handles->statusCode;
      // Status 200 carries the whole body from its first byte; writing it at the old offset would
      // corrupt the file, so both file and counter go back to zero.
      if (status == 200 && received > 0) {
        appendLog("download: server ignored the range request, restarting");
        file->truncate(0);
        received = 0;
      }
      // The file is emptied before the throw, so the next attempt asks for no offset and does not
      // meet the same refusal.
      if (status == 416) {
        file->truncate(0);
        received = 0;
        throw std::runtime_error("HTTP 416 (range not satisfiable); restarting the download");
      }
      if (status != 200 && status != 206)
        throw std::runtime_error("HTTP " + platform::formatUInt(status) + " for " + entry.url);
      if (status == 206 && received > 0)
        appendLog("download resume at " + download_local::sizeText(received) + " of " + download_local::sizeText(entry.size) + " bytes");
      receiveToFile(*handles, *file, received, entry, progress, cancelFlag);
      handles.reset();
      file->close();
      if (received == entry.size) break;
      lastError = "connection closed at " + download_local::sizeText(received) + " of " + download_local::sizeText(entry.size) + " bytes";
      appendLog(lastError);
    } catch (const std::exception& e) {
      file->close();
      lastError = e.what();
      // Once the flag is set, any failure counts as a cancel and leaves the loop. The partial file
      // stays on disk, so a later call can continue it.
      if (download_local::canceled(cancelFlag)) throw std::runtime_error("canceled");
      appendLog("download attempt " + platform::formatInt(attempt + 1) + " failed: " + lastError);
    }
  }

  try {
    verifyDownload(partial, entry);
  } catch (...) {
    // A rejected file must go, because at full size the next call would take it as complete and
    // fail on it again.
    download_local::removeQuietly(partial);
    throw;
  }
  download_local::removeQuietly(final);
  std::error_code renameError;
  // Both names lie in the same folder, so the rename only changes the name and copies no data.
  std::filesystem::rename(partial, final, renameError);
  if (renameError) throw std::filesystem::filesystem_error("rename", partial, final, renameError);
  if (progress) progress(Progress{entry.size, entry.size});
  appendLog("download verified " + final.string() + " sha256=" + entry.sha256);
  return final;
}

// Replaces each http or https URL with a neutral phrase so that the text can be shown without
// addresses.
std::string maskUrls(std::string_view text) {
  std::string out;
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t http = text.find("http://", position);
    const std::size_t https = text.find("https://", position);
    // npos is the largest value, so the minimum picks the nearer match, or the only one, and
    // equals npos only when both searches fail.
    const std::size_t start = std::min(http, https);
    if (start == std::string_view::npos) break;
    // A URL runs to the next blank, quote or closing bracket. Punctuation at its end is then given
    // back to the sentence, so a colon after the URL stays in the output.
    std::size_t end = text.find_first_of(" \t\r\n)\"'", start);
    if (end == std::string_view::npos) end = text.size();
    while (end > start && std::string_view(".,;:").find(text[end - 1]) != std::string_view::npos) --end;
    out.append(text.substr(position, start - position));
    out.append("the update server");
    position = end;
  }
  out.append(text.substr(std::min(position, text.size())));
  return out;
}

}  // namespace halvane_update

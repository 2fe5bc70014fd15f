#pragma once

// The signed update manifest: the envelope "latest.json" that carries the release's manifest text with
// an ECDSA P-256 signature by one of the trusted update keys, turned into a verified Manifest; and the
// small helpers the updater shares (update hosts and URLs, base64, UTC time stamps, SHA-256).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.h"
#include "update/update_context.h"
#include "update/update_settings.h"

namespace halvane_update {

struct ManifestFile {
  std::string kind;
  std::string name;
  std::string url;  // absolute download URL, resolved from the entry's path
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  bool authenticode = false;  // the file must carry a valid signature
  std::string publisher;      // the expected signer
};

struct Manifest {
  std::int32_t schema = 0;
  std::string product;
  std::string channel;
  std::string version;
  std::string releaseDate;
  std::string minimumSupportedVersion;
  bool mandatory = false;
  std::int32_t rolloutPercent = 100;
  std::string releaseNotesUrl;
  std::string releaseNotesVi;
  std::string releaseNotesEn;
  std::string keyId;
  std::uint64_t signedAt = 0;  // 100-ns ticks since 1601-01-01 UTC; 0 when absent
  std::uint64_t expires = 0;
  std::vector<ManifestFile> files;
};

// Verifies one answer of the update service and reads its manifest; throws std::runtime_error with
// the reason. manifestUrl is the URL the answer came from, without query; settings.channel is the
// channel that was asked for.
Manifest parseSignedManifest(std::string_view body, std::string_view manifestUrl, const Settings& settings,
                             ProductKind product);

// True when signature (64 bytes, r then s) signs the SHA-256 of message under keyBlob (72 bytes).
bool verifyManifestSignature(std::string_view keyBlob, std::string_view message, std::string_view signature);

// The base64 key text of a trusted manifest key id (exact match), empty when there is none.
std::string trustedKey(std::string_view keyId);
// The trusted key ids joined with ", ".
std::string trustedKeyIds();

// The update hosts' base URLs: the primary host, then the fallback host.
std::vector<std::string> updateHosts();
// True when the URL lies below one of the update hosts ("<host>/...", any letter case).
bool isAllowedUpdateUrl(std::string_view url);
// The URL of a manifest entry's relative path, beside the manifest. Throws std::runtime_error for a
// path that is not plainly relative.
std::string resolveManifestFilePath(std::string_view manifestUrl, std::string_view path);

// Standard base64; CR, LF, blanks and "=" are skipped anywhere. Throws "invalid base64" for any other
// character outside the alphabet.
std::string base64Decode(std::string_view text);

// "YYYY-MM-DDThh:mm:ss[.fraction]Z" (year 2000 or later) as 100-ns ticks since 1601-01-01 UTC; 0 when
// the text is not such a time.
std::uint64_t parseUtcTime(std::string_view text);

// A SHA-256 hash. Throws "SHA-256 unavailable" when no hash can be opened, "SHA-256 failed" when a
// step fails.
class Sha256 {
 public:
  Sha256();
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  platform::Sha256Hasher::Digest finish();

 private:
  std::optional<platform::Sha256Hasher> hasher_;
};

}  // namespace halvane_update

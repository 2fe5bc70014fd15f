/*
 * Turns an answer of the update service into a Manifest whose text has a verified signature.
 * parseSignedManifest reads the envelope, looks up the key, checks the signature over the embedded
 * text and only then hands that same text to readPayload, which checks the fields and resolves the
 * file entries. Checks report by throwing std::runtime_error, so a caller gets either a complete
 * Manifest or none. Keys and hosts come from serviceSettings(), and the time, base64 and hash
 * helpers are used by the rest of the updater as well.
 */
#include "update/manifest.h"

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "platform/text.h"
#include "update/update_json.h"
#include "update/update_log.h"
#include "update/update_service.h"
#include "update/version.h"

namespace halvane_update {

using platform::Json;
namespace {
namespace manifest_local {

constexpr std::string_view kEnvelopeFormat = "halvane-signed-manifest/1";
constexpr std::uint64_t kMaxFileSize = 8589934592ull;  // 8 GiB
constexpr std::uint64_t kTicksPerSecond = 10000000ull;
// Days from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kDaysFrom1601To1970 = 134774;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// The schema number as a 32-bit integer: the fraction cut off, anything out of range the lowest one.
std::int32_t toInt32(double value) {
  const double whole = std::trunc(value);
  // Written as a negated range test so that NaN fails it too; converting such a value to an
  // integer would be undefined. 1.9 becomes 1.
  if (!(whole >= std::numeric_limits<std::int32_t>::min() && whole <= std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(whole);
}

// Clamps instead of casting blindly, because an out-of-range cast is undefined. NaN and negatives
// become 0 and anything from 2^64 up becomes the maximum; readFileEntry refuses both ends.
std::uint64_t fileSizeFrom(double value) {
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// The name becomes part of a local file name, so separators, the colon and the other characters
// Windows reserves are refused. The length counts UTF-16 units, not bytes.
bool isPlainFileName(std::string_view name) {
  const std::size_t length = platform::utf16Length(name);
  if (length < 1 || length > 120 || name == "." || name == "..") return false;
  return name.find_first_of("\\/:*?\"<>|") == std::string_view::npos;
}

bool isLowerHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An entry that breaks a rule throws and so rejects the whole manifest, even when the other
// entries are good. The kind is not checked here.
ManifestFile readFileEntry(const Json& entry, std::string_view manifestUrl) {
  ManifestFile file;
  file.kind = jsonString(entry, "kind", "");
  file.name = jsonString(entry, "name", "");
  if (!isPlainFileName(file.name)) fail("manifest file name is not a plain file name");
  file.url = resolveManifestFilePath(manifestUrl, jsonString(entry, "path", ""));
  if (!isAllowedUpdateUrl(file.url)) fail("manifest file URL is not on an allowed update host");
  file.size = fileSizeFrom(jsonNumber(entry, "size", 0));
  // Folded before isLowerHexDigest sees it, so upper-case digests are accepted and stored in lower
  // case.
  file.sha256 = platform::asciiFold(jsonString(entry, "sha256", ""));
  file.authenticode = jsonBool(entry, "authenticode", false);
  file.publisher = jsonString(entry, "publisher", "");
  if (file.size < 1 || file.size > kMaxFileSize) fail("manifest file size is not valid");
  if (!isLowerHexDigest(file.sha256)) fail("manifest SHA-256 is not valid");
  return file;
}

// Expects text whose signature has already been verified. That signature does not say whom the
// manifest is for, so product and channel are compared here with what was asked for.
Manifest readPayload(const std::string& text, const std::string& keyId, std::string_view manifestUrl,
                     const Settings& settings, ProductKind product) {
  const Json payload = parseJsonObject(text, "signed manifest");
  Manifest m;
  m.keyId = keyId;
  if (platform::hasKey(payload, "signedAt")) {
    m.signedAt = parseUtcTime(jsonString(payload, "signedAt", ""));
    if (m.signedAt == 0) fail("manifest signedAt is not a valid UTC time");
  }
  // Absent and malformed must stay apart: 0 means "no expiry" to later code, so a present but
  // unreadable time fails instead of being stored as 0.
  if (platform::hasKey(payload, "expires")) {
    m.expires = parseUtcTime(jsonString(payload, "expires", ""));
    if (m.expires == 0) fail("manifest expires is not a valid UTC time");
  }
  m.schema = toInt32(jsonNumber(payload, "schema", 0));
  if (m.schema != 1) fail("unsupported manifest schema");
  m.product = jsonString(payload, "product", "");
  m.channel = jsonString(payload, "channel", "");
  m.version = jsonString(payload, "version", "");
  m.releaseDate = jsonString(payload, "releaseDate", "");
  m.minimumSupportedVersion = jsonString(payload, "minimumSupportedVersion", "");
  m.mandatory = jsonBool(payload, "mandatory", false);
  const double rollout = jsonNumber(payload, "rolloutPercent", 100);
  // Clamped to 0..100 with the fraction cut off: 150 gives 100, -5 gives 0, 12.7 gives 12.
  m.rolloutPercent = rollout > 100 ? 100 : (rollout < 0 ? 0 : static_cast<std::int32_t>(rollout));
  if (m.product != productSlug(product)) fail("manifest is for product '" + m.product + "'");
  if (m.channel != settings.channel) fail("manifest is for channel '" + m.channel + "'");
  if (!parseVersion(m.version).valid) fail("manifest version is not valid");
  if (!m.minimumSupportedVersion.empty() && !parseVersion(m.minimumSupportedVersion).valid)
    fail("minimumSupportedVersion is not valid");
  if (const Json* notes = platform::findValue(payload, "releaseNotes");
      notes && platform::jsonKind(*notes) == platform::JsonKind::object) {
    m.releaseNotesUrl = jsonString(*notes, "url", "");
    m.releaseNotesVi = jsonString(*notes, "vi", "");
    m.releaseNotesEn = jsonString(*notes, "en", "");
    // A notes address that is not https is dropped without failing the manifest; the note texts
    // stay.
    if (platform::asciiFold(m.releaseNotesUrl).rfind("https://", 0) != 0) m.releaseNotesUrl.clear();
  }
  if (const Json* files = platform::findValue(payload, "files");
      files && platform::jsonKind(*files) == platform::JsonKind::array) {
    for (const Json& entry : *files) {
      // Elements that are not objects are skipped, while an object with bad fields throws.
      if (platform::jsonKind(entry) == platform::JsonKind::object) m.files.push_back(readFileEntry(entry, manifestUrl));
    }
  }
  // Also catches a missing or empty files array, since the loop then finds nothing.
  bool installer = false;
  for (const ManifestFile& f : m.files) installer = installer || f.kind == "installer";
  if (!installer) fail("manifest lists no installer");
  return m;
}

bool isScanSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One "%<width>u" conversion of the C scanner at pos: blanks skipped, then an optional sign and digits,
// width characters at most; a minus sign wraps the value as the scanner does.
bool scanUnsigned(std::string_view text, std::size_t& pos, int width, std::uint32_t& out) {
  while (pos < text.size() && isScanSpace(text[pos])) ++pos;
  // The sign counts toward the width but skipped blanks do not. parseUtcTime asks for four
  // characters at most, so value cannot overflow.
  int used = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
    ++used;
  }
  std::uint32_t value = 0;
  int digits = 0;
  while (used < width && pos < text.size() && isDigit(text[pos])) {
    value = value * 10 + static_cast<std::uint32_t>(text[pos] - '0');
    ++pos;
    ++used;
    ++digits;
  }
  if (digits == 0) return false;
  // "-1" becomes 4294967295, which the range checks in parseUtcTime refuse.
  out = negative ? 0u - value : value;
  return true;
}

}  // namespace manifest_local
}  // namespace

std::uint64_t parseUtcTime(std::string_view text) {
  // The pattern "%4u-%2u-%2uT%2u:%2u:%2u%n", which must read exactly 19 characters.
  static constexpr std::array<std::pair<int, char>, 6> kFields = {
      {{4, '-'}, {2, '-'}, {2, 'T'}, {2, ':'}, {2, ':'}, {2, '\0'}}};
  std::array<std::uint32_t, 6> v{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (!manifest_local::scanUnsigned(text, pos, kFields[i].first, v[i])) return 0;
    // The '\0' of the last field means that no separator follows the seconds.
    if (kFields[i].second != '\0') {
      if (pos >= text.size() || text[pos] != kFields[i].second) return 0;
      ++pos;
    }
  }
  // Short fields get through the scan but not through this: "2024-5-01T12:30:00Z" stops at 18.
  if (pos != 19) return 0;
  std::string_view rest = text.substr(pos);
  if (!rest.empty() && rest.front() == '.') {
    // Starts at 1 to count the dot, so a dot without digits is refused. The fraction is dropped:
    // ".999Z" gives the same ticks as "Z".
    std::size_t digits = 1;
    while (digits < rest.size() && manifest_local::isDigit(rest[digits])) ++digits;
    if (digits == 1) return 0;
    rest.remove_prefix(digits);
  }
  if (rest != "Z" && rest != "z") return 0;
  const auto [year, month, day, hour, minute, second] = v;
  if (year < 2000 || year > 30827 || hour > 23 || minute > 59 || second > 59) return 0;
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)),
                                         std::chrono::month(month), std::chrono::day(day)};
  // The raw numbers are tested as well because chrono's month and day do not reliably hold values
  // above 255. date.ok() then refuses days the month lacks, such as 2023-02-29.
  if (month > 12 || day > 31 || !date.ok()) return 0;
  // 1970-01-01T00:00:00Z gives 0 + 134774 days, which is 11644473600 seconds or 116444736000000000
  // ticks.
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count() + manifest_local::kDaysFrom1601To1970;
  const std::uint64_t seconds = static_cast<std::uint64_t>(days) * 86400ull + hour * 3600ull + minute * 60ull + second;
  return seconds * manifest_local::kTicksPerSecond;
}

// Collects six bits per character and emits a byte whenever eight are pending. For "TQ==", T (19)
// and Q (16) make 1232 with 12 bits pending; shifted right by 4 that is 77, "M", and the four bits
// left over are dropped.
std::string base64Decode(std::string_view text) {
  static const std::array<std::int8_t, 256> kValues = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
      values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return values;
  }();
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '=') continue;
    // The cast keeps characters above 127 from becoming negative indexes.
    const std::int8_t value = kValues[static_cast<unsigned char>(c)];
    if (value < 0) throw std::runtime_error("invalid base64");
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// The hasher sits in an optional so that it is created inside the try block, where a CryptoError
// can be turned into the text callers expect.
Sha256::Sha256() {
  try {
    hasher_.emplace();
  } catch (const platform::CryptoError&) {
    throw std::runtime_error("SHA-256 unavailable");
  }
}

void Sha256::update(const void* data, std::size_t size) {
  try {
    hasher_->update(data, size);
  } catch (const platform::CryptoError&) {
    throw std::runtime_error("SHA-256 failed");
  }
}

platform::Sha256Hasher::Digest Sha256::finish() {
  try {
    return hasher_->finish();
  } catch (const platform::CryptoError&) {
    throw std::runtime_error("SHA-256 failed");
  }
}

// Wrong sizes return false before any hashing; a failing hash throws instead of returning false.
bool verifyManifestSignature(std::string_view keyBlob, std::string_view message, std::string_view signature) {
  if (signature.size() != 64 || keyBlob.size() != platform::kEcdsaP256PublicBlobSize) return false;
  Sha256 hash;
  hash.update(message);
  return platform::verifyEcdsaP256(keyBlob, hash.finish(), signature);
}

std::string trustedKey(std::string_view keyId) {
  for (const auto& [id, key] : serviceSettings().manifestKeys) {
    if (id == keyId) return key;
  }
  return {};
}

std::string trustedKeyIds() {
  std::string ids;
  for (const auto& [id, key] : serviceSettings().manifestKeys) ids += (ids.empty() ? "" : ", ") + id;
  return ids;
}

std::vector<std::string> updateHosts() { return serviceSettings().hosts; }

bool isAllowedUpdateUrl(std::string_view url) {
  const std::string lower = platform::asciiFold(url);
  for (const std::string& host : updateHosts()) {
    if (lower.rfind(platform::asciiFold(host) + "/", 0) == 0) return true;
  }
  return false;
}

std::string resolveManifestFilePath(std::string_view manifestUrl, std::string_view path) {
  // A colon could bring in a scheme, a leading slash would leave the manifest's folder, and "?" or
  // "#" would start a query or fragment. ".." is refused anywhere, even inside a name.
  if (path.empty() || path.find("..") != std::string_view::npos || path.find_first_of(":\\?#") != std::string_view::npos ||
      path.front() == '/')
    manifest_local::fail("manifest file path is not a plain relative path: " + std::string(path));
  std::string_view base = manifestUrl.substr(0, manifestUrl.find('?'));
  const std::size_t slash = base.rfind('/');
  // Keeps the slash: ".../stable/app/latest.json" with "files/setup.exe" gives
  // ".../stable/app/files/setup.exe".
  base = slash == std::string_view::npos ? std::string_view() : base.substr(0, slash + 1);
  return std::string(base) + std::string(path);
}

Manifest parseSignedManifest(std::string_view body, std::string_view manifestUrl, const Settings& settings,
                             ProductKind product) {
  try {
    const Json envelope = parseJsonObject(body, "update manifest");
    if (jsonString(envelope, "format", "") != manifest_local::kEnvelopeFormat) manifest_local::fail("unknown manifest format");
    // The manifest travels as a JSON string, not a nested object, so the signature covers exact
    // bytes and does not depend on how a parser would write the object out again.
    const std::string text = jsonString(envelope, "manifest", "");
    const std::string signature = jsonString(envelope, "signature", "");
    if (text.empty() || signature.empty()) manifest_local::fail("manifest is not signed");
    const std::string keyId = jsonString(envelope, "keyId", "");
    const std::string keyText = trustedKey(keyId);
    if (keyText.empty()) {
      appendLog("manifest rejected: keyId '" + keyId + "' is not a trusted update key (" + trustedKeyIds() + ")");
      manifest_local::fail("manifest signed with an unknown key '" + keyId + "'");
    }
    const std::string signatureBytes = base64Decode(signature);
    if (!verifyManifestSignature(base64Decode(keyText), text, signatureBytes)) manifest_local::fail("manifest signature is not valid");
    // Must stay after the signature check: nothing in text is parsed before it has been verified.
    return manifest_local::readPayload(text, keyId, manifestUrl, settings, product);
  } catch (const platform::JsonError& e) {
    // Covers both the envelope and the payload, so callers need to handle std::runtime_error but
    // not JsonError.
    throw std::runtime_error("update manifest: " + e.message());
  }
}

}  // namespace halvane_update

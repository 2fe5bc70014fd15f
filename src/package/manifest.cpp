/*
 * Turns the bytes of manifest.json into a checked Manifest or throws a PackageError. The order of
 * reading matters: format tag and version come first, so that a foreign or newer package is
 * reported as such before its other keys are judged; the cameras come before the home camera,
 * which is tested against their number; the file list comes last, and the project path is then
 * looked up in it. Most numbers out of range are clamped, while unsafe paths and unusable file
 * entries reject the whole manifest.
 */
#include "package/manifest.h"

#include <atomic>
#include <cmath>
#include <limits>

#include "package/package_error.h"
#include "platform/json.h"
#include "platform/text.h"

namespace k3pkg {
using platform::Json;
using platform::JsonKind;
namespace {
namespace manifest_local {

std::atomic<std::uint64_t> g_manifestsParsed{0};

// Being noreturn lets the getters below end their default branch without a return value.
[[noreturn]] void bad(const std::string& message, std::int32_t kind = kBadManifest) {
  throw PackageError(message, kind);
}

[[noreturn]] void wrongType(std::string_view key, const char* ending) {
  bad("manifest key " + std::string(key) + ending);
}

// The typed getters: absent gives the default, the right type its value, any other type (null
// included) a bad manifest.
std::string manifestString(const Json& object, std::string_view key, std::string_view fallback) {
  switch (platform::jsonKindAt(object, key)) {
    case JsonKind::absent: return std::string(fallback);
    case JsonKind::string: return platform::getString(object, key);
    default: wrongType(key, " must be a string");
  }
}

// Callers that need the key pass a fallback outside the valid range, such as -1 for a file size,
// so that an absent key fails their own range check.
double manifestNumber(const Json& object, std::string_view key, double fallback) {
  switch (platform::jsonKindAt(object, key)) {
    case JsonKind::absent: return fallback;
    case JsonKind::number: return platform::getNumber(object, key);
    default: wrongType(key, " must be a number");
  }
}

bool manifestBool(const Json& object, std::string_view key, bool fallback) {
  switch (platform::jsonKindAt(object, key)) {
    case JsonKind::absent: return fallback;
    case JsonKind::boolean: return platform::getBool(object, key);
    default: wrongType(key, " must be true/false");
  }
}

// Truncation toward zero; a value that does not fit gives the smallest 32-bit value.
std::int32_t toInt32(double v) {
  // The limits are exclusive because the fraction is cut off afterwards: 2147483647.9 still fits
  // and gives 2147483647. NaN fails both comparisons and so also ends in the smallest value;
  // casting it, or a value that does not fit, would be undefined behaviour.
  if (!(v > -2147483649.0 && v < 2147483648.0)) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// Statistics and requirements: truncated; negatives give 0, values beyond 64 bits the largest value.
std::uint64_t toUInt64Saturated(double v) {
  // Written as a negation so that NaN gives 0 too.
  if (!(v > 0.0)) return 0;
  // This is 2 to the power 64, which a double holds exactly; the largest 64-bit value itself has
  // no exact double.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::uint32_t clampPixels(double v, double low, double high) {
  // fmax ignores NaN, so NaN ends at the low limit. With limits 320 and 7680, 100 gives 320 and
  // 1920.7 gives 1920.
  return static_cast<std::uint32_t>(std::trunc(std::fmin(std::fmax(v, low), high)));
}

float clampFloat(double v, double low, double high) { return static_cast<float>(std::fmin(std::fmax(v, low), high)); }

// "writeTime": its leading decimal digits; none give 0; more than 64 bits hold gives the largest value.
std::uint64_t leadingUInt(std::string_view text) {
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so nothing wraps. With value 1844674407370955161, digit 5 still
    // fits and gives exactly the largest value, while digit 6 goes beyond it.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::numeric_limits<std::uint64_t>::max();
    value = value * 10 + digit;
  }
  return value;
}

// An absent version reads as -1 and is refused as invalid, as is 2.5; only a whole number above
// the supported one gets the message about updating.
void readFormatVersion(const Json& root, Manifest& m) {
  const double v = manifestNumber(root, "formatVersion", -1.0);
  // Tested as a double, before any conversion, so that huge whole numbers read as newer versions.
  if (!std::isfinite(v) || std::trunc(v) != v || v < 1.0) bad("manifest formatVersion is missing or invalid");
  if (v > kSupportedFormatVersion)
    bad("This package uses format version " + platform::formatFixed(v, 0) + "; this Player reads version " +
            platform::formatInt(kSupportedFormatVersion) + ". Update Halvane Player.",
        kUnsupportedVersion);
  m.formatVersion = kSupportedFormatVersion;
}

// An absent list leaves the manifest without cameras. In each entry only the index is required;
// the texts may be empty.
void readCameras(const Json& root, Manifest& m) {
  const Json* cameras = platform::findArray(root, "cameras");
  if (!cameras) return;
  for (std::size_t i = 0; i < platform::arraySize(*cameras); ++i) {
    const Json& c = platform::objectAt(*cameras, i);
    ManifestCamera camera;
    camera.index = toInt32(manifestNumber(c, "index", -1.0));
    camera.name = manifestString(c, "name", "");
    camera.group = manifestString(c, "group", "");
    camera.thumbnail = manifestString(c, "thumbnail", "");
    requireSafePath(camera.thumbnail, "camera thumbnail");
    // Catches an absent index, which reads as -1, and one too large for 32 bits, which toInt32
    // turns into the smallest value.
    if (camera.index < 0) bad("manifest camera index missing");
    m.cameras.push_back(std::move(camera));
  }
}

void readMoods(const Json& root, Manifest& m) {
  const Json* moods = platform::findArray(root, "moods");
  if (!moods) return;
  for (std::size_t i = 0; i < platform::arraySize(*moods); ++i) {
    const Json& o = platform::objectAt(*moods, i);
    ManifestMood mood;
    mood.name = manifestString(o, "name", "");
    mood.kind = manifestString(o, "kind", "sceneState");
    // The source falls back to the name read just above, so the name must be read first.
    mood.source = manifestString(o, "source", mood.name);
    if (mood.name.empty() || (mood.kind != "sceneState" && mood.kind != "lightingPreset"))
      bad("manifest mood entry invalid");
    m.moods.push_back(std::move(mood));
  }
}

void readPlayerFeatures(const Json& root, Manifest& m) {
  const Json* features = platform::findValue(root, "playerFeatures");
  // A missing value or one that is not an object is passed over without an error, so the values
  // set by Manifest itself stand.
  if (!features || !features->is_object()) return;
  m.saveCamera = platform::getBool(*features, "saveCamera", true);
  m.focalLength = platform::getBool(*features, "focalLength", true);
  m.verticalCorrection = platform::getBool(*features, "verticalCorrection", true);
  m.video = platform::getBool(*features, "video", true);
  m.moveSun = platform::getBool(*features, "moveSun", true);
}

void readDisplayAndScene(const Json& root, Manifest& m) {
  // Only a pair of exactly two entries is used; with another length the manifest's initial width
  // and height stay.
  if (const Json* res = platform::findArray(root, "defaultResolution"); res && platform::arraySize(*res) == 2) {
    m.defaultWidth = clampPixels(platform::numberAt(*res, 0), 320, 7680);
    m.defaultHeight = clampPixels(platform::numberAt(*res, 1), 180, 4320);
  }
  if (const Json* req = platform::findObject(root, "requirements")) {
    m.minVramMb = toUInt64Saturated(manifestNumber(*req, "minVramMb", 0));
    m.recommendedVramMb = toUInt64Saturated(manifestNumber(*req, "recommendedVramMb", 0));
  }
  if (const Json* scene = platform::findObject(root, "scene")) {
    m.meshes = toUInt64Saturated(manifestNumber(*scene, "meshes", 0));
    m.instances = toUInt64Saturated(manifestNumber(*scene, "instances", 0));
    m.triangles = toUInt64Saturated(manifestNumber(*scene, "triangles", 0));
    m.instancedTriangles = toUInt64Saturated(manifestNumber(*scene, "instancedTriangles", 0));
    m.textureLayers = toUInt64Saturated(manifestNumber(*scene, "textureLayers", 0));
    m.textureSize = toUInt64Saturated(manifestNumber(*scene, "textureSize", 0));
    m.materialCacheVersion = toInt32(manifestNumber(*scene, "materialCacheVersion", 0));
  }
  if (const Json* logo = platform::findObject(root, "logo")) {
    m.logo.file = manifestString(*logo, "file", "");
    // An empty file name passes, so a logo object without a file is accepted.
    requireSafePath(m.logo.file, "logo");
    m.logo.corner = manifestString(*logo, "corner", "bottom-right");
    // Values out of range are pulled in rather than refused: 50 percent becomes 40, and 0 becomes
    // 2.
    m.logo.sizePercent = clampFloat(manifestNumber(*logo, "sizePercent", 12), 2, 40);
    m.logo.opacity = clampFloat(manifestNumber(*logo, "opacity", 0.85), 0.1, 1);
    m.logo.onLoading = manifestBool(*logo, "onLoading", true);
    m.logo.watermark = manifestBool(*logo, "watermark", true);
  }
}

// Reads what the package holds and where it came from. An absent kind counts as "scene", but an
// unknown one is an error.
void readOrigin(const Json& root, Manifest& m) {
  m.kind = manifestString(root, "kind", "scene");
  if (m.kind != "scene" && m.kind != "settings") bad("manifest kind must be \"scene\" or \"settings\"");
  m.appVersion = manifestString(root, "appVersion", "");
  if (const Json* pv = platform::findValue(root, "prepareVersion")) {
    if (!pv->is_object()) bad("manifest prepareVersion must be an object");
    // Kept as JSON text; the keys inside the object are not checked here.
    m.prepareVersion = platform::serializeJson(*pv);
  }
  if (const Json* source = platform::findValue(root, "source")) {
    if (!source->is_object()) bad("manifest source must be an object");
    m.sourceHost = manifestString(*source, "host", "");
    m.sourceDocument = manifestString(*source, "document", "");
    m.sourceScene = manifestString(*source, "scene", "");
    m.sourceSceneKey = manifestString(*source, "sceneKey", "");
  }
}

// The file list is required, and every entry needs a path, a size and a hash; the first bad entry
// rejects the manifest.
void readFiles(const Json& root, Manifest& m) {
  const Json* files = platform::findArray(root, "files");
  if (!files) bad("manifest has no file list");
  for (std::size_t i = 0; i < platform::arraySize(*files); ++i) {
    const Json& o = platform::objectAt(*files, i);
    ManifestFile f;
    f.path = manifestString(o, "path", "");
    requireSafePath(f.path, "file");
    if (f.path.empty()) bad("manifest file entry without path");
    // The fraction is cut before the range test, so 10.9 becomes 10, while an absent size stays at
    // -1 and is refused.
    const double bytes = std::trunc(manifestNumber(o, "bytes", -1.0));
    // Below 0, or more than 64 bits hold: no usable size.
    if (bytes < 0.0 || !(bytes < 18446744073709551616.0)) bad("manifest file " + f.path + " has no size");
    f.bytes = static_cast<std::uint64_t>(bytes);
    f.sha256 = manifestString(o, "sha256", "");
    // A SHA-256 written in hex digits has 64 characters; an absent key reads as an empty string
    // and fails here as well.
    if (f.sha256.size() != 64) bad("manifest file " + f.path + " has no SHA-256");
    // Carried as text because a JSON number read as a double is exact only up to 2 to the power
    // 53.
    f.writeTime = leadingUInt(manifestString(o, "writeTime", "0"));
    f.role = manifestString(o, "role", "");
    m.files.push_back(std::move(f));
  }
}

Manifest parseObject(const Json& root) {
  Manifest m;
  m.format = manifestString(root, "format", "");
  // An absent tag reads as empty and ends here too, with the kind that says this is no package at
  // all rather than a damaged one.
  if (m.format != kPackageFormatTag)
    bad("manifest.json format is \"" + m.format + "\", expected " + kPackageFormatTag, kNotAPackage);
  readFormatVersion(root, m);
  m.title = manifestString(root, "title", "Untitled project");
  m.createdUtc = manifestString(root, "createdUtc", "");
  m.createdBy = manifestString(root, "createdBy", "");
  m.project = manifestString(root, "project", "scene/project.ostudio");
  requireSafePath(m.project, "project");
  // requireSafePath lets an empty value through, so a project given as "" has to be caught
  // separately.
  if (m.project.empty()) bad("manifest project is empty");
  m.cover = manifestString(root, "cover", "");
  requireSafePath(m.cover, "cover");
  readCameras(root, m);
  const std::int32_t home = toInt32(manifestNumber(root, "homeCamera", -1));
  // An index past the end falls back to -1 instead of failing: with 3 cameras, 2 is kept and 3
  // becomes -1. Negative values are kept as they stand.
  m.homeCamera = (home >= 0 && static_cast<std::size_t>(home) >= m.cameras.size()) ? -1 : home;
  readMoods(root, m);
  const std::string quality = manifestString(root, "defaultQuality", "balanced");
  readPlayerFeatures(root, m);
  // An unknown quality name falls back to "balanced", so it does not keep the package from
  // opening.
  m.defaultQuality = (quality == "performance" || quality == "balanced" || quality == "quality") ? quality : "balanced";
  readDisplayAndScene(root, m);
  readOrigin(root, m);
  readFiles(root, m);
  // The project must be one of the listed files, ignoring case; it is then named as the list spells
  // it, so that it opens on file systems that respect case.
  for (const ManifestFile& f : m.files) {
    if (platform::equalsIgnoreCase(f.path, m.project)) {
      m.project = f.path;
      return m;
    }
  }
  bad("manifest project " + m.project + " is not in the file list");
}

}  // namespace manifest_local
}  // namespace

// Checks the characters first and then walks the path segment by segment. "a/../b" fails at its
// second segment, and "a//b" and "a/" fail on an empty one; the check works on the text alone and
// never looks at the disk.
bool isSafeRelativePath(std::string_view path) {
  if (path.empty() || path.size() > 1024 || path.front() == '/') return false;
  for (char c : path) {
    // Backslash and colon are refused because Windows reads them as a separator and a drive mark.
    // Without the cast, bytes of non-ASCII letters could be negative and would be taken for
    // control characters.
    if (c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    // For the last segment the length is npos, which takes the rest of the path.
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// An empty value means that an optional path was not given, so it passes; callers that need a path
// test for empty themselves.
void requireSafePath(std::string_view value, std::string_view label) {
  if (value.empty() || isSafeRelativePath(value)) return;
  manifest_local::bad("manifest " + std::string(label) + " is not a safe relative path: " + std::string(value));
}

std::uint64_t manifestsParsed() { return manifest_local::g_manifestsParsed.load(); }

Manifest parseManifest(std::string_view bytes) {
  // Counted before parsing, so attempts that fail are included.
  manifest_local::g_manifestsParsed.fetch_add(1);
  Json root;
  try {
    root = platform::parseJsonObject(bytes);
  } catch (const platform::JsonError&) {
    manifest_local::bad("manifest.json is not valid JSON");
  }
  try {
    return manifest_local::parseObject(root);
  } catch (const platform::JsonError& e) {
    // Errors raised by the JSON lookups while the keys are read become a PackageError of the
    // bad-manifest kind, like those of the checks above.
    manifest_local::bad("manifest.json: " + e.message());
  }
}

}  // namespace k3pkg

/*
 * Converts a set of named camera views between memory and a JSON file, and finds free names for
 * new views. Reading runs from readSavedViewsFile to parseSavedViews, which checks size, format
 * and version before it hands the views array to the shared bookmark reader as text. Writing runs
 * from writeSavedViewsFile through formatSavedViews. Both paths turn low-level file errors into
 * refusals that name the path.
 */
#include "documents/saved_views.h"

#include <chrono>
#include <stdexcept>
#include <string_view>

#include "documents/camera_json.h"
#include "documents/json_access.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"

using platform::Json;

namespace {
namespace saved_views_local {

constexpr char kFormat[] = "HalvaneViews";

// "Kitchen" and "KITCHEN" clash; letters outside ASCII must match exactly.
bool nameTaken(const std::vector<CameraBookmark>& bookmarks, std::string_view name) {
  for (const CameraBookmark& bookmark : bookmarks) {
    if (platform::asciiEqualsIgnoreCase(bookmark.name, name)) return true;
  }
  return false;
}

}  // namespace saved_views_local
}  // namespace

SavedViewsFile parseSavedViews(std::string_view bytes) {
  if (bytes.size() > kMaxSavedViewsFileBytes) refuse("The saved views file is larger than 8 MB");
  // A leading byte order mark is dropped before parsing, but it has already counted towards the
  // size limit.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  Json object;
  try {
    object = platform::parseJsonObject(bytes);
  } catch (const platform::JsonError&) {
    refuse("This is not a Halvane saved views file (not JSON)");
  }
  if (platform::getString(object, "format", "") != saved_views_local::kFormat) refuse("This is not a Halvane saved views file");
  // A missing number becomes 0 and is refused as absent, as is 0.5; 1.5 is refused as newer.
  double version = platform::getNumber(object, "formatVersion", 0.0);
  if (version < 1.0) refuse("The saved views file has no format version");
  if (version > 1.0) refuse("The saved views file was written by a newer Halvane");

  SavedViewsFile file;
  file.title = platform::getString(object, "title", "");
  file.packageKey = platform::getString(object, "packageKey", "");
  if (platform::hasKey(object, "views")) {
    // The bookmark reader takes text, so the parsed array is printed again for it. Without a
    // "views" key the list stays empty.
    std::string arrayText;
    try {
      arrayText = platform::serializeJson(platform::getArray(object, "views"));
    } catch (const platform::JsonError& e) {
      refuse("The saved views are damaged: " + e.message());
    }
    try {
      file.views = readCameraBookmarks(arrayText);
    } catch (const std::runtime_error& e) {
      // The shared number reader's message names the project, whose documents it mostly reads.
      if (std::string_view(e.what()) == kInvalidNumericValue) refuse("The saved views file contains an invalid numeric value");
      // Rethrows the original exception, so its type and message reach the caller unchanged.
      throw;
    }
    // Reading drops the surplus from the end, so 70 views become the first 64, whereas
    // formatSavedViews refuses such a list.
    if (file.views.size() > kMaxSavedViews) file.views.resize(kMaxSavedViews);
  }
  return file;
}

SavedViewsFile readSavedViewsFile(const std::filesystem::path& path) {
  std::string bytes;
  try {
    platform::File file = platform::File::open(path, platform::File::Mode::read);
    std::uint64_t size = file.size();
    // The size test comes first: a larger file is refused without being read whole.
    if (size > kMaxSavedViewsFileBytes) refuse("The saved views file is larger than 8 MB");
    bytes.resize(static_cast<std::size_t>(size));
    // Keeps only the bytes actually read, in case the file became shorter after its size was
    // taken.
    bytes.resize(file.readAt(0, bytes.data(), bytes.size()));
  } catch (const platform::SystemError&) {
    refuse("Cannot read " + path.string());
  }
  return parseSavedViews(bytes);
}

std::string formatSavedViews(const SavedViewsFile& file) {
  if (file.views.size() > kMaxSavedViews) refuse("Too many saved views");
  Json object = platform::jsonObject();
  platform::setString(object, "format", saved_views_local::kFormat);
  platform::setNumber(object, "formatVersion", 1);
  platform::setString(object, "title", file.title);
  platform::setString(object, "packageKey", file.packageKey);
  // The bookmark writer returns text; parsing it back nests the views as a JSON array instead of a
  // quoted string.
  platform::setJson(object, "views", platform::parseJsonArray(writeCameraBookmarks(file.views)));
  return platform::serializeJson(object);
}

void writeSavedViewsFile(const std::filesystem::path& path, const SavedViewsFile& file) {
  // The text is built before the disk is touched, so a refusal for too many views creates no
  // folder and leaves the old file alone.
  std::string text = formatSavedViews(file);
  if (path.has_parent_path()) platform::createDirectories(path.parent_path());  // a failure shows below
  try {
    platform::writeFileAtomically(path, text);
  } catch (const platform::SystemError& e) {
    refuse("Cannot write " + path.string() + " (error " + platform::formatUInt(static_cast<unsigned>(e.code())) + ")");
  }
}

std::string uniqueViewName(const std::vector<CameraBookmark>& bookmarks, std::string_view base) {
  // The cut leaves room for the numbered suffix: " (999)" adds 6 units, giving at most 124.
  std::string name = base.empty() ? std::string("View") : platform::utf16Truncate(base, 118);
  if (!saved_views_local::nameTaken(bookmarks, name)) return name;
  // With "FRONT" and "front (2)" taken, the base "Front" gives "Front (3)".
  for (int n = 2; n <= 999; ++n) {
    std::string candidate = name + " (" + platform::formatInt(n) + ")";
    if (!saved_views_local::nameTaken(bookmarks, candidate)) return candidate;
  }
  auto sinceStart = std::chrono::duration_cast<std::chrono::milliseconds>(platform::steadyNow().time_since_epoch());
  return name + " (" + platform::formatInt(sinceStart.count() % 100000) + ")";
}

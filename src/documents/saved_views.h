#pragma once

// The saved-views file (".hviews"): the user's own views of one package, kept beside the player's
// settings and exported for the studio. A JSON object {format, formatVersion, title, packageKey,
// views}; each view is a camera bookmark element.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "documents/camera_bookmark.h"

struct SavedViewsFile {
  std::string title;       // informational on reading
  std::string packageKey;  // 24 lower-case hex digits or empty; informational on reading
  std::vector<CameraBookmark> views;
};

inline constexpr std::size_t kMaxSavedViews = 64;
inline constexpr std::size_t kMaxSavedViewsFileBytes = 8388608;

// Raises std::runtime_error with the file's messages; a value of the wrong JSON type in the head
// (format, formatVersion, title, packageKey) or inside a view raises platform::JsonError.
SavedViewsFile parseSavedViews(std::string_view bytes);
SavedViewsFile readSavedViewsFile(const std::filesystem::path& path);
// Compact UTF-8 JSON without a byte order mark; "Too many saved views" above 64 views.
std::string formatSavedViews(const SavedViewsFile& file);
// Prints the document and replaces the file atomically (through "<path>.tmp-<pid>"), creating
// missing folders; "Cannot write <path> (error <code>)" on failure, leaving the old file as it was.
void writeSavedViewsFile(const std::filesystem::path& path, const SavedViewsFile& file);

// The base ("View" when empty, else cut to 118 UTF-16 units) made unique among the bookmark names,
// ASCII letters compared without regard to case: base, "base (2)" ... "base (999)".
std::string uniqueViewName(const std::vector<CameraBookmark>& bookmarks, std::string_view base);

#pragma once

// The two process-wide path lists of images (background plate, lens dirt, watermark, glare obstacle)
// and of LUT files. A document names an image or LUT by path; the record holds a float id: n >= 1 is
// the path at position n - 1, below 1 means none. The lists only grow during a run, so an id stays
// valid until the process ends. Every lookup, append and id-to-path resolution holds the list's mutex.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct PathRegistry {
  std::mutex mutex;
  std::vector<std::string> paths;  // absolute, lexically normal, '/' separators
};

// The most paths a list holds.
inline constexpr std::size_t kMaxRegisteredPaths = 4096;

PathRegistry& postImagePathRegistry();
PathRegistry& postLutPathRegistry();

// The path of an id, or the empty text when the id is below 1 or beyond the list.
std::string postImagePathById(float id);
std::string postLutPathById(float id);

// Makes the path absolute against the current folder and lexically normal ('\' is a separator as
// well as '/'), then returns the id of the first equal entry, appending the path when there is none.
// An empty path gives 0. Raises "Too many background plate files" (images) or "Too many LUT files"
// when the path is new and the list is full; a failing absolute() raises the filesystem error.
float registerPostImagePath(std::string_view path);
float registerLutPath(std::string_view path);

// The form in which a path is kept and compared.
std::string normalizedSettingsPath(std::string_view path);

// Empties both lists; for tests only.
void clearPathRegistriesForTesting();

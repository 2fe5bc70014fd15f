/*
 * Exchanges file paths for small float ids, so that a settings record made of floats can refer to
 * a file. Registration normalizes the path first, then searches the list and appends under its
 * mutex, which gives equal files spelled differently the same id. Lookup reverses this by position
 * and returns a copy of the text, so the caller holds no reference into a vector that may grow.
 */
#include "documents/post_path_lists.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>

namespace {
namespace post_path_lists_local {

std::string pathById(PathRegistry& registry, float id) {
  // The negated test also sends NaN to the empty result. A fraction is cut off below: id 2.7 gives
  // position 1, the second path.
  if (!(id >= 1.0f)) return {};
  std::lock_guard<std::mutex> lock(registry.mutex);
  // The integer part of the id, compared as a double so that huge ids cannot overflow.
  double position = static_cast<double>(static_cast<std::int64_t>(std::min(static_cast<double>(id), 1e15))) - 1.0;
  if (position >= static_cast<double>(registry.paths.size())) return {};
  return registry.paths[static_cast<std::size_t>(position)];
}

float registerPath(PathRegistry& registry, std::string_view path, const char* fullMessage) {
  if (path.empty()) return 0.0f;
  // Normalizing comes before the lock, so the mutex is not held while the current folder is looked
  // up.
  std::string normal = normalizedSettingsPath(path);
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (std::size_t i = 0; i < registry.paths.size(); ++i) {
    // Ids start at 1 because 0 stands for no path. A float holds whole numbers up to 4096 exactly,
    // so no two positions share an id.
    if (registry.paths[i] == normal) return static_cast<float>(i + 1);
  }
  // The limit is tested after the search, so a path already listed still gets its id when the list
  // is full.
  if (registry.paths.size() >= kMaxRegisteredPaths) throw std::runtime_error(fullMessage);
  registry.paths.push_back(std::move(normal));
  return static_cast<float>(registry.paths.size());
}

}  // namespace post_path_lists_local
}  // namespace

PathRegistry& postImagePathRegistry() {
  static PathRegistry registry;
  return registry;
}

PathRegistry& postLutPathRegistry() {
  static PathRegistry registry;
  return registry;
}

std::string postImagePathById(float id) { return post_path_lists_local::pathById(postImagePathRegistry(), id); }
std::string postLutPathById(float id) { return post_path_lists_local::pathById(postLutPathRegistry(), id); }

std::string normalizedSettingsPath(std::string_view path) {
  // Documents written on another system separate with '\'; a run of separators counts as one.
  std::string text;
  text.reserve(path.size());
  for (char c : path) {
    if (c == '\\') c = '/';
    if (c == '/' && !text.empty() && text.back() == '/') continue;
    text.push_back(c);
  }
  // From the folder /work, "a\\b//../c.png" first becomes "a/b/../c.png" and ends as
  // "/work/a/c.png". A relative path therefore depends on the current folder at the time of the
  // call.
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(text));
  return absolute.lexically_normal().generic_string();
}

float registerPostImagePath(std::string_view path) {
  return post_path_lists_local::registerPath(postImagePathRegistry(), path, "Too many background plate files");
}

float registerLutPath(std::string_view path) { return post_path_lists_local::registerPath(postLutPathRegistry(), path, "Too many LUT files"); }

void clearPathRegistriesForTesting() {
  for (PathRegistry* registry : {&postImagePathRegistry(), &postLutPathRegistry()}) {
    std::lock_guard<std::mutex> lock(registry->mutex);
    // Ids handed out earlier lose their meaning here: they resolve to nothing, or to whichever
    // path next takes their position.
    registry->paths.clear();
  }
}

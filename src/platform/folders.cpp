/*
 * Finds the user's folders from environment variables first and from fixed places under the home
 * folder after that. Helpers return an empty path for "not found", so knownFolder can try one
 * source after another and creates the folder only once a source has given a path. The per-user
 * temp folder is checked for type, owner and mode after it is made, because it lies in the shared
 * /tmp. Nothing is cached except the start folder, so a changed variable takes effect at the next
 * call.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/text.h"

namespace platform {
namespace fs = std::filesystem;

namespace {
namespace folders_local {

// An empty HOME counts as unset. The password entry lives in storage that a later lookup may
// overwrite, so its path is copied at once.
fs::path homeFolder() {
  if (auto home = environmentValue("HOME"); home && !home->empty()) return fs::path(*home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  return fs::path();
}

// A variable that is set, not empty and absolute (XDG ignores relative values).
fs::path absoluteVariable(const char* name) {
  auto v = environmentValue(name);
  if (!v || v->empty()) return fs::path();
  fs::path p(*v);
  return p.is_absolute() ? p : fs::path();
}

// XDG user folder from "user-dirs.dirs" (lines such as XDG_DOCUMENTS_DIR="$HOME/Documents").
fs::path xdgUserFolder(const char* key, const char* fallbackName) {
  // The first line for the key that gives a usable path wins; without one the answer is the
  // fallback name under the home folder.
  const fs::path home = homeFolder();
  fs::path config = absoluteVariable("XDG_CONFIG_HOME");
  if (config.empty()) config = home / ".config";
  std::string text;
  try {
    // A missing file or one over 1 MiB throws, which leaves text empty, so the loop below does not
    // run and the fallback applies.
    text = readFile(config / "user-dirs.dirs", 1 << 20);
  } catch (const std::exception&) {
  }
  // The "=" keeps a longer variable name that begins with the key from matching.
  const std::string prefix = std::string(key) + "=";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind(prefix, 0) != 0) continue;
    std::string value = line.substr(prefix.size());
    // The size test keeps a lone quote, which is both front and back, from making size() - 2 wrap
    // around.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) {
      // Dropping five characters removes "$HOME": with home /home/u, "$HOME/Docs" becomes
      // "/home/u/Docs".
      value = home.string() + value.substr(5);
    } else if (value.empty() || value.front() != '/') {
      continue;
    }
    if (fs::path(value) == home) continue;  // a user folder set to $HOME means "disabled"
    return fs::path(value);
  }
  return home.empty() ? fs::path() : home / fallbackName;
}

}  // namespace folders_local
}  // namespace

fs::path knownFolder(KnownFolder folder, bool create) {
  fs::path result;
  switch (folder) {
    case KnownFolder::localAppData:
      result = folders_local::absoluteVariable("LOCALAPPDATA");
      if (result.empty()) result = folders_local::absoluteVariable("XDG_DATA_HOME");
      // Without the test for an empty home, the join would give the relative path ".local/share".
      if (result.empty() && !folders_local::homeFolder().empty()) result = folders_local::homeFolder() / ".local" / "share";
      break;
    case KnownFolder::roamingAppData:
      result = folders_local::absoluteVariable("APPDATA");
      if (result.empty()) result = folders_local::absoluteVariable("XDG_CONFIG_HOME");
      if (result.empty() && !folders_local::homeFolder().empty()) result = folders_local::homeFolder() / ".config";
      break;
    case KnownFolder::documents: result = folders_local::xdgUserFolder("XDG_DOCUMENTS_DIR", "Documents"); break;
    case KnownFolder::videos: result = folders_local::xdgUserFolder("XDG_VIDEOS_DIR", "Videos"); break;
    case KnownFolder::pictures: result = folders_local::xdgUserFolder("XDG_PICTURES_DIR", "Pictures"); break;
    case KnownFolder::profile: result = folders_local::homeFolder(); break;
  }
  if (result.empty()) return result;
  if (create && createDirectories(result) != 0) return fs::path();
  return result;
}

fs::path folderVariable(KnownFolder folder) {
  const char* name = folder == KnownFolder::localAppData ? "LOCALAPPDATA"
                     : folder == KnownFolder::roamingAppData ? "APPDATA"
                                                             : nullptr;
  if (name) {
    // Unlike absoluteVariable, this passes a relative value on unchanged.
    if (auto value = environmentValue(name)) return fs::path(*value);
  }
  return knownFolder(folder, false);
}

bool isPrivateFolder(const fs::path& path) {
  // lstat looks at the link itself, so a link to a folder fails the folder test. Mode 0755 passes
  // and 0775 does not.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::getuid()) return false;
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
  return true;
}

fs::path userTempFolder() {
  if (auto tmp = environmentValue("TMPDIR"); tmp && !tmp->empty()) return fs::path(*tmp);
  return privateUserTempFolder();
}

fs::path privateUserTempFolder() {
  const fs::path folder = fs::path("/tmp") / ("halvane-" + formatUInt(::getuid()));
  // EEXIST is the normal case after the first run. The check that follows decides whether the
  // existing entry is accepted.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fs::path();
  if (!isPrivateFolder(folder)) return fs::path();
  return folder;
}

fs::path executablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

fs::path executableFolder() { return executablePath().parent_path(); }

const fs::path& startFolder() {
  static const fs::path folder = [] {
    std::error_code error;
    fs::path current = fs::current_path(error);
    return error ? fs::path() : current;
  }();
  return folder;
}

unsigned long currentProcessId() { return static_cast<unsigned long>(::getpid()); }

}  // namespace platform

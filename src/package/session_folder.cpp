#include "package/session_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "package/data_locations.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace player {
namespace fs = std::filesystem;

namespace {
namespace session_folder_local {

constexpr int kOwnerAttempts = 3;

unsigned long long tickCount() {
  const auto since = platform::steadyNow().time_since_epoch();
  return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void removeQuietly(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// True while the open owner file is still the file at its path (a sweeper may have removed the
// folder between its creation and our lock).
bool stillLinked(const platform::File& file) {
  struct stat open {}, named {};
  if (::fstat(file.fd(), &open) != 0 || open.st_nlink == 0) return false;
  if (::stat(file.path().c_str(), &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// Creates the folder with a locked owner file holding the process id; nothing on failure (and then
// a folder made here is removed again). A candidate folder that another user owns or others can
// write is refused, and so is an existing folder of that name that is not this user's own.
std::optional<platform::File> claimFolder(const fs::path& folder) {
  for (int attempt = 0; attempt < kOwnerAttempts; ++attempt) {
    if (platform::createDirectories(folder.parent_path()) != 0) return std::nullopt;
    if (!platform::isPrivateFolder(folder.parent_path())) return std::nullopt;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    if (!platform::isPrivateFolder(folder)) return std::nullopt;
    int error = 0;
    std::optional<platform::File> owner =
        platform::File::tryOpen(folder / ".owner", platform::File::Mode::createTruncate, error);
    try {
      if (!owner || !owner->lockExclusive(false)) {
        removeQuietly(folder);
        return std::nullopt;
      }
      if (!stillLinked(*owner)) continue;  // swept meanwhile: start again
      owner->write(platform::formatUInt(platform::currentProcessId()));
      if (!stillLinked(*owner)) continue;
      return owner;
    } catch (const std::exception&) {
      removeQuietly(folder);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace session_folder_local
}  // namespace

SessionState& sessionState() {
  static SessionState* state = new SessionState();
  return *state;
}

std::string processTempFolderName(unsigned long pid, unsigned long long ticks) {
  return platform::formatUInt(pid) + "-" + platform::formatHex(ticks);
}

fs::path createSessionFolder() {
  SessionState& state = sessionState();
  std::lock_guard lock(state.mutex);
  if (!state.processTempFolder.empty()) return state.processTempFolder;
  if (state.userTempRoot.empty()) state.userTempRoot = platform::userTempFolder();

  const std::string name = processTempFolderName(platform::currentProcessId(), session_folder_local::tickCount());
  std::vector<fs::path> candidates;
  const fs::path cacheRoot = k3pkg::resolveCacheFolder().path;
  candidates.push_back(cacheRoot.empty() ? fs::path() : cacheRoot / "temp");
  candidates.push_back(state.userTempRoot.empty() ? fs::path() : state.userTempRoot / "Halvane-temp");
  for (const fs::path& candidate : candidates) {
    if (candidate.empty()) continue;
    const fs::path folder = candidate / name;
    std::optional<platform::File> owner = session_folder_local::claimFolder(folder);
    if (!owner) continue;
    state.ownerFile = std::move(*owner);
    state.processTempFolder = folder;
    return folder;
  }
  // Neither candidate works: use the shared user temp root itself, which is never deleted.
  state.processTempFolder = state.userTempRoot;
  return state.processTempFolder;
}

void cleanupSessionAtExit() {
  SessionState& state = sessionState();
  fs::path folder;
  platform::File owner;
  {
    std::lock_guard lock(state.mutex);
    if (state.cleaned || state.processTempFolder.empty() || !state.ownerFile.isOpen()) return;
    state.cleaned = true;
    // The lock stays held until the folder is gone, so that no sweeper works on it meanwhile.
    owner = std::move(state.ownerFile);
    folder = state.processTempFolder;
  }
  std::error_code ec;
  const fs::path current = fs::current_path(ec);
  if (!ec) {
    const std::string here = platform::asciiUpper(current.string());
    const std::string target = platform::asciiUpper(folder.string());
    if (here.compare(0, target.size(), target) == 0) {
      const fs::path exeFolder = platform::executableFolder();
      if (!exeFolder.empty()) fs::current_path(exeFolder, ec);
    }
  }
  session_folder_local::removeQuietly(folder);
  owner.close();
}

fs::path privatePlayerTempFolder(const fs::path& userTemp) {
  const auto privateFolder = [](const fs::path& root) {
    if (root.empty()) return fs::path();
    const fs::path shared = root / "Halvane Player";
    platform::createDirectories(shared, 0700);
    return platform::isPrivateFolder(shared) ? shared : fs::path();
  };
  fs::path shared = privateFolder(userTemp);
  // The private temp folder is made only when it is needed.
  if (shared.empty()) shared = privateFolder(platform::privateUserTempFolder());
  return shared.empty() ? userTemp / "Halvane Player" : shared;
}

fs::path defaultRunSessionFolder(const fs::path& userTemp, const std::string& instance) {
  return privatePlayerTempFolder(userTemp) / instance;
}

void createRunSessionFolder(const fs::path& folder) {
  if (!folder.empty()) platform::createDirectories(folder);
}

void removeRunSessionFolderIfEmpty(const fs::path& folder) {
  // rmdir removes only an empty folder; a folder holding anything stays.
  if (!folder.empty()) ::rmdir(folder.c_str());
}

void resetSessionStateForTesting() {
  SessionState& state = sessionState();
  std::lock_guard lock(state.mutex);
  state.processTempFolder.clear();
  state.userTempRoot.clear();
  state.ownerFile.close();
  state.dataLocationsInitialised = false;
  state.cleaned = false;
}

}  // namespace player

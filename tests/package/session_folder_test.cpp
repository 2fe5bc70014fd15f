#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "package/data_locations.h"
#include "package/data_sweep.h"
#include "package/session_folder.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "support/stdout_capture.h"

namespace session_folder_test {

namespace fs = std::filesystem;
using player::cleanupSessionAtExit;
using player::createSessionFolder;

namespace {

fs::path env(const char* name) { return fs::path(std::getenv(name)); }

fs::path defaultCacheTemp() { return env("LOCALAPPDATA") / "Halvane" / "Cache" / "temp"; }

// True when the owner file's lock can be taken now (its owner has ended or released it).
bool ownerLockFree(const fs::path& folder) {
  platform::File f = platform::File::open(folder / ".owner", platform::File::Mode::read);
  return f.lockExclusive(false);
}

// A child process that creates its process temp folder, writes the path to the pipe and waits to
// be killed.
struct OwnerChild {
  pid_t pid = -1;
  fs::path folder;
};

OwnerChild startOwnerChild() {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    player::resetSessionStateForTesting();
    const std::string path = createSessionFolder().string() + "\n";
    if (::write(fds[1], path.data(), path.size()) < 0) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  std::string text;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') text.push_back(c);
  ::close(fds[0]);
  return {pid, fs::path(text)};
}

}  // namespace

TEST(SessionFolder, CreatedOnceUnderTheCacheRootWithALockedOwnerFile) {
  const fs::path first = createSessionFolder();
  const fs::path second = createSessionFolder();
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.parent_path(), defaultCacheTemp());
  int folders = 0;
  for (const auto& e : fs::directory_iterator(defaultCacheTemp())) folders += e.is_directory() ? 1 : 0;
  EXPECT_EQ(folders, 1);
  // The name is the process id, "-" and the tick count in lower-case hexadecimal.
  const std::string name = first.filename().string();
  EXPECT_EQ(name.substr(0, name.find('-')), std::to_string(::getpid()));
  EXPECT_EQ(name.find_first_of("ABCDEF"), std::string::npos);
  // Another reader sees the process id; the owner's lock is held.
  EXPECT_EQ(platform::readFile(first / ".owner"), std::to_string(::getpid()));
  EXPECT_FALSE(ownerLockFree(first));
}

TEST(SessionFolder, FolderNames) {
  EXPECT_EQ(player::processTempFolderName(4242, 0x1a2b3c4d5ULL), "4242-1a2b3c4d5");
  EXPECT_EQ(player::processTempFolderName(7, 0), "7-0");
}

TEST(SessionFolder, CacheRootThatCannotHoldTempFallsBackToTheUserTempRoot) {
  const fs::path file = env("HOME") / "plain-file";
  std::ofstream(file) << "x";
  platform::setEnvironment("HALVANE_CACHE_DIR", (file / "cache").string());
  const fs::path folder = createSessionFolder();
  EXPECT_EQ(folder.parent_path(), env("TMPDIR") / "Halvane-temp");
  EXPECT_TRUE(fs::exists(folder / ".owner"));
}

TEST(SessionFolder, CandidateThatOthersCanWriteIsRefused) {
  fs::create_directories(defaultCacheTemp());
  fs::permissions(defaultCacheTemp(), fs::perms::all);
  const fs::path folder = createSessionFolder();
  EXPECT_EQ(folder.parent_path(), env("TMPDIR") / "Halvane-temp");
  EXPECT_TRUE(fs::is_empty(defaultCacheTemp()));
}

TEST(SessionFolder, NoUsableCandidateUsesTheUserTempRootAndNeverDeletesIt) {
  const fs::path file = env("HOME") / "plain-file";
  std::ofstream(file) << "x";
  platform::setEnvironment("HALVANE_CACHE_DIR", (file / "cache").string());
  {
    player::SessionState& state = player::sessionState();
    std::lock_guard lock(state.mutex);
    state.userTempRoot = file / "temp";  // "Halvane-temp" cannot be made below a file either
  }
  const fs::path folder = createSessionFolder();
  EXPECT_EQ(folder, file / "temp");
  cleanupSessionAtExit();
  EXPECT_TRUE(fs::exists(file));
}

TEST(SessionFolder, CleanupLeavesACurrentFolderInsideAndDeletesOnce) {
  const fs::path folder = createSessionFolder();
  fs::create_directories(folder / "package" / "deep");
  std::ofstream(folder / "package" / "deep" / "file.bin") << "data";
  fs::current_path(folder / "package" / "deep");
  cleanupSessionAtExit();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(fs::current_path(), platform::executableFolder());
  // A second clean-up does nothing, and the path stays the answer of createSessionFolder.
  fs::create_directories(folder);
  cleanupSessionAtExit();
  EXPECT_TRUE(fs::exists(folder));
  EXPECT_EQ(createSessionFolder(), folder);
}

TEST(SessionFolder, LockIsFreeAfterTheOwnerIsKilledAndTheSweepThenRemovesTheFolder) {
  const OwnerChild child = startOwnerChild();
  ASSERT_GT(child.pid, 0);
  ASSERT_FALSE(child.folder.empty());
  ASSERT_TRUE(fs::exists(child.folder / ".owner"));
  // While the owner lives its folder survives another process's sweep.
  EXPECT_FALSE(ownerLockFree(child.folder));
  EXPECT_EQ(k3pkg::sweepTempRoot(child.folder.parent_path()), 0u);
  EXPECT_TRUE(fs::exists(child.folder));

  ::kill(child.pid, SIGKILL);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  EXPECT_TRUE(ownerLockFree(child.folder));
  k3pkg::sweepTempRoot(child.folder.parent_path());
  EXPECT_FALSE(fs::exists(child.folder));
}

TEST(SessionFolder, NormalAndQuickExitsRemoveTheProcessTempFolder) {
  // A quick exit runs no exit hook (as the relaunch after a device loss ends): it cleans up first.
  for (const bool quick : {false, true}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      testsupport::StdoutCapture quiet;
      player::resetSessionStateForTesting();
      k3pkg::initDataLocations("player", {});
      const std::string path = createSessionFolder().string() + "\n";
      if (::write(fds[1], path.data(), path.size()) < 0) ::_exit(3);
      if (quick) {
        k3pkg::cleanupBeforeQuickExit();
        std::_Exit(0);
      }
      std::exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') text.push_back(c);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << quick;
    EXPECT_EQ(WEXITSTATUS(status), 0) << quick;
    ASSERT_FALSE(text.empty()) << quick;
    EXPECT_EQ(fs::path(text).parent_path(), defaultCacheTemp()) << quick;
    EXPECT_FALSE(fs::exists(text)) << quick;
  }
}

TEST(SessionFolder, RunSessionFolderIsRemovedAtExitOnlyWhenEmpty) {
  const fs::path empty = env("TMPDIR") / "Halvane Player" / "run-1";
  const fs::path used = env("TMPDIR") / "Halvane Player" / "run-2";
  player::createRunSessionFolder(empty);
  player::createRunSessionFolder(used);
  ASSERT_TRUE(fs::is_directory(empty));
  std::ofstream(used / "notes.txt") << "kept";
  player::removeRunSessionFolderIfEmpty(empty);
  player::removeRunSessionFolderIfEmpty(used);
  player::removeRunSessionFolderIfEmpty(env("TMPDIR") / "missing");
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(used / "notes.txt"));
  // Failures to create are ignored.
  const fs::path file = env("HOME") / "plain-file";
  std::ofstream(file) << "x";
  player::createRunSessionFolder(file / "run");
  EXPECT_FALSE(fs::exists(file / "run"));
}

TEST(SessionFolder, TheDefaultRunSessionFolderIsThisUsersAlone) {
  // A TMPDIR that every user shares (as /tmp): another user's "Halvane Player" folder there took the
  // session folder, and with it the run's screenshots and exports, which that user could then read or
  // swap for a link.
  const fs::path own = platform::privateUserTempFolder();
  ASSERT_FALSE(own.empty());
  const fs::path fresh = env("HOME") / "fresh-temp";
  const fs::path open = env("HOME") / "open-temp";
  const fs::path linked = env("HOME") / "linked-temp";
  fs::create_directories(open / "Halvane Player");
  ::chmod((open / "Halvane Player").c_str(), 0777);
  fs::create_directories(linked);
  fs::create_directory_symlink(fresh, linked / "Halvane Player");
  struct Case {
    fs::path userTemp;
    fs::path expected;
  } cases[] = {
      {fresh, fresh / "Halvane Player" / "run-1"},
      {open, own / "Halvane Player" / "run-1"},
      {linked, own / "Halvane Player" / "run-1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(player::defaultRunSessionFolder(c.userTemp, "run-1"), c.expected) << c.userTemp;
  }
  EXPECT_TRUE(platform::isPrivateFolder(fresh / "Halvane Player"));
  EXPECT_EQ(fs::status(fresh / "Halvane Player").permissions(), fs::perms::owner_all);
}

}  // namespace session_folder_test

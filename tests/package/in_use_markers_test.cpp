/*
 * Checks how the program decides whether a session folder or a temporary folder still belongs to a
 * living process. Marker files carry a process id and, optionally, a start time, which are
 * compared with the processes of the system. Real processes serve as evidence here: the test's own
 * process for the living case and a forked child for the ended one. A faked process list covers
 * the search for other instances, and a locked owner file covers the lock rule.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "package/in_use_markers.h"
#include "platform/files.h"
#include "platform/processes.h"
#include "support/fake_processes.h"

namespace in_use_markers_test {

namespace fs = std::filesystem;
using namespace k3pkg;

namespace {

// Calling this with false does not delete a session file left by an earlier call, so a caller that
// needs the folder without one must remove it first.
fs::path sessionFolder(bool withSessionFile) {
  const fs::path folder = fs::path(std::getenv("HOME")) / "session";
  fs::create_directories(folder);
  if (withSessionFile) std::ofstream(folder / "k3-session.json") << "{}";
  return folder;
}

// Binary mode keeps line ends exactly as given, so that "\r\n" reaches the parser unchanged.
void writeInUse(const fs::path& folder, const std::string& name, const std::string& text) {
  std::ofstream(folder / name, std::ios::binary) << text;
}

std::string self() { return std::to_string(::getpid()); }
// The start time is taken without a check, so the system must be able to report it for the running
// test.
std::uint64_t selfStart() { return *platform::processStartFileTime(static_cast<unsigned long>(::getpid())); }


}  // namespace

TEST(InUseMarkers, FileNamesAndValues) {
  // The prefix alone is enough, with nothing after the last hyphen, and letter case counts.
  EXPECT_TRUE(isInUseFileName(".halvane-in-use-"));
  EXPECT_TRUE(isInUseFileName(".halvane-in-use-4242-x"));
  EXPECT_FALSE(isInUseFileName(".halvane-in-use"));
  EXPECT_FALSE(isInUseFileName(".HALVANE-IN-USE-1"));

  // Blanks after "=" are skipped and reading stops at the first non-digit, so "  42x" gives 42.
  // The last of several equal keys wins. A blank before the key, a missing number, a minus sign or
  // a value beyond 64 bits leaves the field empty.
  struct Case {
    const char* text;
    std::optional<std::uint64_t> pid, started;
  } cases[] = {
      {"pid=42\r\n", 42, std::nullopt},
      {"pid=  42x\nstarted=7\n", 42, 7},
      {"pid=1\npid=2\nstarted=5\nstarted=6", 2, 6},
      {" pid=3\nfoo=1\n", std::nullopt, std::nullopt},
      {"pid=\nstarted=-4\n", std::nullopt, std::nullopt},
      {"pid=99999999999999999999999\n", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const InUseRecord r = parseInUseFile(c.text);
    EXPECT_EQ(r.pid, c.pid) << c.text;
    EXPECT_EQ(r.started, c.started) << c.text;
  }
}

TEST(InUseMarkers, SessionFolderOfALiveProcess) {
  struct Case {
    bool sessionFile;
    std::string text;
    bool inUse;
  } cases[] = {
      {false, "pid=" + self() + "\n", false},                                          // not a session folder
      {true, "pid=" + self() + "\r\n", true},                                          // no start time: any
      {true, "pid=" + self() + "\nstarted=" + std::to_string(selfStart()) + "\n", true},
      {true, "pid=" + self() + "\nstarted=" + std::to_string(selfStart() + 1) + "\n", false},  // id reused
      {true, "pid=0\n", false},
      {true, "started=1\n", false},
  };
  for (const Case& c : cases) {
    const fs::path folder = sessionFolder(c.sessionFile);
    writeInUse(folder, ".halvane-in-use-a", c.text);
    EXPECT_EQ(isFolderInUse(folder), c.inUse) << c.text;
    // Clears the marker and the session file, so that no case sees what the one before it left.
    fs::remove_all(folder);
  }
  // A marker file of 15 characters is not an in-use file.
  const fs::path folder = sessionFolder(true);
  writeInUse(folder, ".halvane-in-use", "pid=" + self() + "\n");
  EXPECT_FALSE(isFolderInUse(folder));
}

TEST(InUseMarkers, EndedProcessIsNotInUse) {
  // The child leaves through _exit, so it runs none of the test program's exit handlers. Until
  // waitpid it remains as a zombie, and the loop polls for up to about ten seconds (10000 times 1
  // ms) for it to count as ended.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // Ended but not reaped: still gone.
  for (int i = 0; i < 10000 && platform::queryProcess(static_cast<unsigned long>(child)) == platform::ProcessState::running; ++i)
    ::usleep(1000);
  const fs::path folder = sessionFolder(true);
  writeInUse(folder, ".halvane-in-use-child", "pid=" + std::to_string(child) + "\n");
  EXPECT_FALSE(isFolderInUse(folder));
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(platform::queryProcess(static_cast<unsigned long>(child)), platform::ProcessState::gone);
  // Asked again after reaping, when the id no longer belongs to the child at all.
  EXPECT_FALSE(isFolderInUse(folder));
}

TEST(InUseMarkers, AnotherInstanceByExecutableName) {
  const unsigned long me = static_cast<unsigned long>(::getpid());
  struct Case {
    std::optional<std::vector<platform::ProcessEntry>> list;
    bool running;
  } cases[] = {
      {std::vector<platform::ProcessEntry>{{me, "halvane-player"}, {1, "init"}}, false},  // never itself
      {std::vector<platform::ProcessEntry>{{me + 1, "halvane-player"}}, true},
      {std::vector<platform::ProcessEntry>{{me + 1, "HalvanePlayer.exe"}}, true},
      {std::vector<platform::ProcessEntry>{{me + 1, "k3-Orlento-Studio"}}, true},
      {std::vector<platform::ProcessEntry>{{me + 1, "orlentoplayer"}}, true},
      {std::vector<platform::ProcessEntry>{{me + 1, "test_package"}, {2, "halvan"}}, false},
      {std::nullopt, true},  // the list cannot be read: assume that one runs
  };
  for (const Case& c : cases) {
    // Made inside the loop, so each case has its own list while the check runs.
    testsupport::FakeProcessList fake(c.list);
    EXPECT_EQ(isAnotherInstanceRunning(), c.running);
  }
}

TEST(InUseMarkers, OwnerFileRule) {
  const fs::path folder = fs::path(std::getenv("HOME")) / "proc-temp";
  fs::create_directories(folder);
  platform::File owner = platform::File::open(folder / ".owner", platform::File::Mode::createTruncate);
  // The test stops if the lock is not held, because the refusal on the next line would then prove
  // nothing.
  ASSERT_TRUE(owner.lockExclusive(false));
  EXPECT_FALSE(claimEndedOwner(folder / ".owner").has_value());
  owner.close();
  // Closing the file released its lock, which marks the owner as ended. A missing owner file gives
  // no claim either.
  EXPECT_TRUE(claimEndedOwner(folder / ".owner").has_value());
  EXPECT_FALSE(claimEndedOwner(folder / "missing").has_value());
}

}  // namespace in_use_markers_test

/*
 * Checks the helpers for overflow arithmetic, files, file times, environment variables and folders
 * against the real file system. The file tests share one folder below TMPDIR and make failures in
 * two ways: by injecting an error code into the next open, write, sync or rename, or by using
 * paths and devices that fail by themselves. Injected failures, the test clock and the environment
 * belong to the whole process, so a test that changes them has to put back what later tests read,
 * above all TMPDIR.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/checked.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "support/named_pipes.h"

namespace files_test {

using namespace platform;
namespace fs = std::filesystem;

namespace {

// TMPDIR must be set, since a path cannot be built from the null that getenv gives otherwise. The
// folder is not emptied between tests or runs, so a test that needs a name to be free has to
// remove the old entry itself.
fs::path scratch(const std::string& name) {
  const fs::path dir = fs::path(std::getenv("TMPDIR")) / "files_test";
  fs::create_directories(dir);
  return dir / name;
}

std::string slurp(const fs::path& p) { return readFile(p); }

}  // namespace

// The values sit on both sides of each limit. UINT64_MAX - 1 plus 2 would wrap to 0, while plus 1
// just fits.
TEST(Checked, WrappingSumsAndProductsAreRefused) {
  std::uint64_t out = 7;
  EXPECT_FALSE(checkedAdd<std::uint64_t>(UINT64_MAX - 1, 2, out));
  // A refused sum leaves the result as it was, so 7 is still there.
  EXPECT_EQ(out, 7u);
  EXPECT_TRUE(checkedAdd<std::uint64_t>(UINT64_MAX - 1, 1, out));
  EXPECT_EQ(out, UINT64_MAX);
  // 2^33 times 2^31 is 2^64, which would wrap to 0; 65536 times 65536 below does the same in 32
  // bits.
  EXPECT_FALSE(checkedMul<std::uint64_t>(1ull << 33, 1ull << 31, out));
  std::uint32_t small = 0;
  EXPECT_FALSE(checkedMul<std::uint32_t>(65536, 65536, small));
  // An offset near 2^64 with a small size would wrap to a small end: refused without forming the sum.
  EXPECT_FALSE(rangeFits(UINT64_MAX - 8, 16, 1000));
  // An offset past the end is refused even for an empty range, but an empty range exactly at the
  // end is accepted.
  EXPECT_FALSE(rangeFits(1001, 0, 1000));
  EXPECT_TRUE(rangeFits(1000, 0, 1000));
  EXPECT_TRUE(rangeFits(10, 990, 1000));
  EXPECT_FALSE(rangeFits(10, 991, 1000));
  // 2^62 elements of 8 bytes are 2^65 bytes, which would wrap to 0 and seem to fit. The next case
  // fills its space exactly: 8 + 4 * 4 = 24.
  EXPECT_FALSE(arrayFits(0, 1ull << 62, 8, UINT64_MAX));
  EXPECT_TRUE(arrayFits(8, 4, 4, 24));
}

// A replacement goes through open, write, sync and rename. A failure in one of them must reach the
// caller with its code, leave the old contents readable and leave no temporary file behind.
TEST(Files, AtomicReplaceKeepsTheOldFileWhenAnyStepFails) {
  const fs::path target = scratch("settings.txt");
  writeFileAtomically(target, "old");
  for (FileOp op : {FileOp::open, FileOp::write, FileOp::sync, FileOp::rename}) {
    failNext(op, ENOSPC);
    try {
      writeFileAtomically(target, "new contents");
      ADD_FAILURE() << "no failure for operation " << static_cast<int>(op);
    } catch (const SystemError& e) {
      EXPECT_EQ(e.code(), ENOSPC);
      // The text after the number is the C library's message for ENOSPC, which is 28 on Linux.
      EXPECT_NE(std::string(e.what()).find("(system error 28: No space left on device)"), std::string::npos) << e.what();
    }
    EXPECT_EQ(slurp(target), "old");
    // Temporary files are made beside the target, so the target's own folder is the place to look
    // for leftovers.
    for (const auto& entry : fs::directory_iterator(target.parent_path()))
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
  // Drops a failure that might still be waiting, so that the last write meets only the real file
  // system.
  clearInjectedFailures();
  writeFileAtomically(target, "new contents");
  EXPECT_EQ(slurp(target), "new contents");
}

TEST(Files, RealDiskFullAndBadFolders) {
  // /dev/full refuses every write with ENOSPC.
  File full = File::open("/dev/full", File::Mode::createTruncate);
  try {
    full.write("x", 1);
    ADD_FAILURE();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.code(), ENOSPC);
  }
  // A path below a regular file.
  const fs::path regular = scratch("plain-file");
  writeFileAtomically(regular, "x");
  EXPECT_THROW(writeFileAtomically(regular / "child.txt", "y"), SystemError);
  // The folder helper reports its error as a return value, whereas the file writer above throws.
  EXPECT_EQ(createDirectories(regular / "sub"), ENOTDIR);
  int code = 0;
  EXPECT_FALSE(File::tryOpen(regular / "child.txt", File::Mode::read, code));
  EXPECT_EQ(code, ENOTDIR);
}

// Reading opens regular files (and folders, which callers refuse themselves) and never waits: a named
// pipe is refused at once with its own error.
TEST(Files, ReadingRefusesNamedPipesWithoutWaiting) {
  const fs::path pipe = scratch("pipe");
  testsupport::makeNamedPipe(pipe);
  const testsupport::PipeReleaser releaser({pipe});
  int code = 0;
  EXPECT_FALSE(File::tryOpen(pipe, File::Mode::read, code));
  EXPECT_EQ(code, platform::kNotARegularFile);
  try {
    readFile(pipe);
    ADD_FAILURE() << "read a named pipe";
  } catch (const SystemError& e) {
    EXPECT_EQ(e.code(), platform::kNotARegularFile);
    // The special code is the system's error 6, so the message carries the system's own text for
    // it.
    EXPECT_EQ(std::string(e.what()), "Cannot open \"" + pipe.string() + "\" (system error 6: No such device or address)");
  }
  { std::ofstream(scratch("plain")) << "abc"; }
  EXPECT_EQ(readFile(scratch("plain")), "abc");
  // The folder that holds the pipe opens for reading, as only the caller can tell whether a folder
  // makes sense.
  EXPECT_TRUE(File::tryOpen(pipe.parent_path(), File::Mode::read, code));
}

TEST(Files, PositionalReadsWritesAndRenames) {
  const fs::path p = scratch("data.bin");
  {
    File f = File::open(p, File::Mode::readWriteCreate);
    // Writing at offset 4 first leaves a gap of four bytes, which the second write fills; the
    // order shows that each write goes by its own offset and not by a shared file position.
    f.writeAt(4, "WXYZ", 4);
    f.writeAt(0, "abcd", 4);
    EXPECT_EQ(f.size(), 8u);
    char buf[16] = {};
    // Only two of the 8 bytes lie after offset 6, so a plain read returns a short count, while the
    // exact read of three bytes below throws.
    EXPECT_EQ(f.readAt(6, buf, sizeof buf), 2u);
    EXPECT_EQ(std::string(buf, 2), "YZ");
    EXPECT_THROW(f.readExactAt(6, buf, 3), SystemError);
    int flags = fcntl(f.fd(), F_GETFD);
    // Without this flag, a program started by this process would inherit the open file.
    EXPECT_TRUE(flags & FD_CLOEXEC);
  }
  const fs::path other = scratch("other.bin");
  writeFileAtomically(other, "other");
  // The refused rename must leave both files alone, since the next rename still needs the source.
  EXPECT_EQ(renameNoReplace(p, other), EEXIST);
  EXPECT_EQ(slurp(other), "other");
  const fs::path moved = scratch("moved.bin");
  EXPECT_EQ(renameNoReplace(p, moved), 0);
  EXPECT_EQ(slurp(moved), "abcdWXYZ");
  EXPECT_EQ(renameReplace(moved, other), 0);
  EXPECT_EQ(slurp(other), "abcdWXYZ");
  // Only files are replaced: a named pipe (as a device) in the target's place is refused and stays.
  const fs::path pipe = scratch("rename-target-pipe");
  // A pipe left by an earlier run would make mkfifo fail with EEXIST.
  fs::remove(pipe);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(renameReplace(other, pipe), EACCES);
  EXPECT_TRUE(fs::is_fifo(pipe));
  EXPECT_EQ(slurp(other), "abcdWXYZ");
  EXPECT_THROW(writeFileAtomically(pipe, "x"), SystemError);
  EXPECT_TRUE(fs::is_fifo(pipe));
  EXPECT_TRUE(freeSpace(other.parent_path()).has_value());
}

// File times count steps of 100 ns from 1601. One second is therefore 10,000,000 steps, and
// 1704067200 s plus the distance from 1601 to 1970 gives 133485408000000000.
TEST(FileTime, RoundTripsThroughFilesAndClocks) {
  EXPECT_EQ(fileTimeFromUnix(0, 0), kFileTimeUnixEpoch);
  // 2024-01-01T00:00:00Z
  EXPECT_EQ(fileTimeFromUnix(1704067200, 0), 133485408000000000ULL);
  std::int64_t s = 0, ns = 0;
  unixFromFileTime(133485408000000001ULL, s, ns);
  EXPECT_EQ(s, 1704067200);
  EXPECT_EQ(ns, 100);
  unixFromFileTime(kFileTimeUnixEpoch - 1, s, ns);  // just before 1970
  // Seconds round down, so the nanoseconds stay positive: one step before 1970 is -1 s plus
  // 999,999,900 ns.
  EXPECT_EQ(s, -1);
  EXPECT_EQ(ns, 999999900);

  const fs::path p = scratch("timed.txt");
  writeFileAtomically(p, "t");
  // The last digits are 0.1234567 s, so a file time cut to microseconds would not compare equal.
  const std::uint64_t when = 133485408001234567ULL;
  ASSERT_EQ(setLastWriteFileTime(p, when), 0);
  EXPECT_EQ(lastWriteFileTime(p).value(), when);

  ManualClock clock;
  clock.setSystemNow(systemClockFromFileTime(when));
  setClockForTesting(&clock);
  EXPECT_EQ(fileTimeNow(), when);
  clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(fileTimeNow(), when + 20000000);
  // The clock is a local object, so the global pointer to it must be cleared before the test
  // returns.
  setClockForTesting(nullptr);
}

TEST(Environment, BufferLimitsAndUnsetVersusEmpty) {
  setEnvironment("HALVANE_TEST_VAR", "");
  EXPECT_EQ(environmentValue("HALVANE_TEST_VAR"), std::optional<std::string>(""));
  EXPECT_EQ(environmentString("HALVANE_TEST_VAR", 32768), "");
  unsetEnvironment("HALVANE_TEST_VAR");
  EXPECT_FALSE(environmentValue("HALVANE_TEST_VAR").has_value());
  // An 8-byte narrow buffer holds values of up to 7 characters.
  setEnvironment("HALVANE_TEST_VAR", "1111111");
  // The buffer's size includes the terminating zero: seven characters need 8 bytes and fit, eight
  // need 9. A value that does not fit gives an empty string, not a shortened one.
  EXPECT_EQ(environmentString("HALVANE_TEST_VAR", 8, EnvUnits::bytes), "1111111");
  setEnvironment("HALVANE_TEST_VAR", "11111111");
  EXPECT_EQ(environmentString("HALVANE_TEST_VAR", 8, EnvUnits::bytes), "");
  // Wide buffers count UTF-16 units: Ä is two bytes but one unit.
  setEnvironment("HALVANE_TEST_VAR", "\xC3\x84\xC3\x84");
  // Two units and the terminator fill a buffer of 3; a buffer of 2 is too small.
  EXPECT_EQ(environmentString("HALVANE_TEST_VAR", 3), "\xC3\x84\xC3\x84");
  EXPECT_EQ(environmentString("HALVANE_TEST_VAR", 2), "");
}

// The steps remove one source after another, so their order matters: each lookup must find the
// next source in the chain. The test writes below HOME, which therefore has to be a folder made
// for testing.
TEST(Folders, KnownFoldersFollowTheFallbackChain) {
  const fs::path home = std::getenv("HOME");
  setEnvironment("LOCALAPPDATA", (home / "lad").string());
  EXPECT_EQ(knownFolder(KnownFolder::localAppData), home / "lad");
  EXPECT_TRUE(fs::is_directory(home / "lad"));
  // An empty variable counts as unset here and the lookup moves on to XDG_DATA_HOME.
  setEnvironment("LOCALAPPDATA", "");
  setEnvironment("XDG_DATA_HOME", (home / "xdgdata").string());
  EXPECT_EQ(knownFolder(KnownFolder::localAppData), home / "xdgdata");
  unsetEnvironment("XDG_DATA_HOME");
  EXPECT_EQ(knownFolder(KnownFolder::localAppData), home / ".local" / "share");
  unsetEnvironment("APPDATA");
  // A relative path in an XDG variable is ignored, so the result is the default below the home
  // folder.
  setEnvironment("XDG_CONFIG_HOME", "relative/ignored");
  EXPECT_EQ(knownFolder(KnownFolder::roamingAppData), home / ".config");

  fs::create_directories(home / ".config");
  unsetEnvironment("XDG_CONFIG_HOME");
  // The unnamed stream is destroyed at the end of this statement, which writes the file out before
  // the lookup reads it.
  std::ofstream(home / ".config" / "user-dirs.dirs") << "# comment\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
  EXPECT_EQ(knownFolder(KnownFolder::videos), home / "Filme");
  // The file has no entry for pictures, so the default name is used.
  EXPECT_EQ(knownFolder(KnownFolder::pictures), home / "Pictures");
  EXPECT_FALSE(executablePath().empty());
}

TEST(Folders, UserTempFolderRefusesFoldersOthersCanWrite) {
  const fs::path tmp = std::getenv("TMPDIR");
  EXPECT_EQ(userTempFolder(), tmp);
  unsetEnvironment("TMPDIR");
  const fs::path own = userTempFolder();
  ASSERT_FALSE(own.empty());
  EXPECT_TRUE(isPrivateFolder(own));
  const fs::path open = tmp / "open";
  // The mode is set separately afterwards because the process's umask limits the mode of a newly
  // made folder.
  fs::create_directories(open);
  ::chmod(open.c_str(), 0777);
  EXPECT_FALSE(isPrivateFolder(open));
  EXPECT_FALSE(isPrivateFolder(tmp / "missing"));
  // Other tests build their scratch paths from TMPDIR, so it has to come back.
  setEnvironment("TMPDIR", tmp.string());
}

}  // namespace files_test

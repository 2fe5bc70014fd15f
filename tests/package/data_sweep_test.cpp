/*
 * Checks what the clean-up of old data deletes and, above all, what it leaves. Each test builds a
 * tree of sparse files with set ages, runs one step (trimFolder, sweepTempRoot, enforceCacheCap,
 * deleteTree) or the whole dataSweep, and then looks at which paths remain and how many bytes were
 * reported. Ownership is played through real locks, open files and in-use markers, while other
 * running players come from a fake process list. Ages are set after a folder's contents are
 * written, since writing an entry makes the folder young again.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "package/data_locations.h"
#include "package/data_sweep.h"
#include "package/in_use_markers.h"
#include "package/session_folder.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/processes.h"
#include "support/fake_processes.h"
#include "support/stdout_capture.h"

namespace data_sweep_test {

namespace fs = std::filesystem;
using namespace k3pkg;

namespace {

// File times count in units of 100 ns, hence ten million to the second.
constexpr std::uint64_t kTicksPerSecond = 10000000ULL;
constexpr std::uint64_t kMiB = 1ULL << 20;

// The variable must be set: a path can't be built from the null pointer that getenv returns
// otherwise.
fs::path env(const char* name) { return fs::path(std::getenv(name)); }

// A file of the given size (sparse, so large sizes cost nothing), written secondsAgo in the past.
void makeFile(const fs::path& path, std::uint64_t size, std::uint64_t secondsAgo = 0) {
  fs::create_directories(path.parent_path());
  { std::ofstream(path) << ""; }
  // The stream above is closed by its own block before the file is resized, and the time comes
  // last because resizing sets it to now.
  fs::resize_file(path, size);
  platform::setLastWriteFileTime(path, platform::fileTimeNow() - secondsAgo * kTicksPerSecond);
}

// For folders, whose time moves whenever an entry is added or removed: call it after the last
// change inside.
void age(const fs::path& path, std::uint64_t secondsAgo) {
  platform::setLastWriteFileTime(path, platform::fileTimeNow() - secondsAgo * kTicksPerSecond);
}

// The marker names its process by id and start time together, since an id alone may be reused
// after the process ends. The pid must belong to a running process, because the start time is
// dereferenced without a check. Writing the files also makes the folder young, so any ageing comes
// afterwards.
void markInUse(const fs::path& session, unsigned long pid) {
  fs::create_directories(session);
  std::ofstream(session / "k3-session.json") << "{}";
  std::ofstream(session / ".halvane-in-use-1") << "pid=" << pid << "\nstarted=" << *platform::processStartFileTime(pid)
                                                << "\n";
}


// Builds the job directly, without resolving a location or starting a thread, so that dataSweep
// runs within the test and its output is complete on return.
std::unique_ptr<SweepJob> jobFor(const fs::path& root, std::uint64_t capBytes, std::vector<fs::path> logs = {}) {
  auto job = std::make_unique<SweepJob>();
  job->location.path = root;
  job->location.capBytes = capBytes;
  job->logFolders = std::move(logs);
  return job;
}

}  // namespace

TEST(DataSweep, TrimKeepsAWeekAndFiftyMebibytesOfLogsAndNothingElse) {
  const fs::path logs = env("HOME") / "logs";
  // The extra minute puts each file clearly to one side of the limit: day 6 is 6 days and 1 minute
  // old and stays, day 7 is just past the week and goes. The seven that stay hold 7 MiB, so only
  // age decides here.
  for (int day = 0; day < 30; ++day) makeFile(logs / ("day" + std::to_string(day) + ".log"), kMiB, day * 86400 + 60);
  // Files that are not the player's logs stay whatever their age and size.
  makeFile(logs / "notes.txt", 200 * kMiB, 90 * 86400);
  // An old log in a subfolder: the trim looks only at the folder's own files and doesn't descend.
  makeFile(logs / "sub" / "old.log", kMiB, 90 * 86400);
  age(logs / "sub", 90 * 86400);
  // 52428800 bytes are 50 MiB. The 200 MiB of notes.txt must not count towards it, or the recent
  // logs would be trimmed too.
  trimFolder(logs, 7, 52428800);
  for (int day = 0; day < 30; ++day)
    EXPECT_EQ(fs::exists(logs / ("day" + std::to_string(day) + ".log")), day < 7) << day;
  EXPECT_TRUE(fs::exists(logs / "notes.txt"));
  EXPECT_TRUE(fs::exists(logs / "sub" / "old.log"));

  const fs::path big = env("HOME") / "big";
  // All ten are less than half a day old, so only size decides. Counted from the newest, six files
  // make 48 MiB and a seventh would make 56, over the 50 allowed; hence i < 6 below.
  for (int i = 0; i < 10; ++i) makeFile(big / ("run" + std::to_string(i) + ".events.jsonl"), 8 * kMiB, i * 3600 + 60);
  trimFolder(big, 7, 52428800);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(fs::exists(big / ("run" + std::to_string(i) + ".events.jsonl")), i < 6) << i;
}

// The logs that a running player writes are held open: another player's trim leaves them, over the
// size cap or past the week alike, and still counts them.
TEST(DataSweep, TrimLeavesTheLogsOfARunningPlayer) {
  // Each file has its own reason to go: running.log exceeds the cap by itself, and
  // running.events.jsonl is past the week. The hour-old ended.log would stay on its own, and goes
  // only because the held 60 MiB still count.
  const fs::path logs = env("HOME") / "held-logs";
  makeFile(logs / "running.log", 60 * kMiB, 60);
  makeFile(logs / "running.events.jsonl", kMiB, 8 * 86400);
  makeFile(logs / "ended.log", kMiB, 3600);
  std::vector<platform::File> held;
  for (const char* name : {"running.log", "running.events.jsonl"}) {
    held.push_back(platform::File::open(logs / name, platform::File::Mode::append));
    platform::holdOpen(held.back());
  }
  trimFolder(logs, 7, 52428800);
  EXPECT_TRUE(fs::exists(logs / "running.log"));
  EXPECT_TRUE(fs::exists(logs / "running.events.jsonl"));
  EXPECT_FALSE(fs::exists(logs / "ended.log"));
  // Closing the files ends the hold, and the same trim now removes both, which shows that the hold
  // alone had kept them.
  held.clear();
  trimFolder(logs, 7, 52428800);
  EXPECT_FALSE(fs::exists(logs / "running.log"));
  EXPECT_FALSE(fs::exists(logs / "running.events.jsonl"));
}

// Covers the cases a temp folder can be in: owner file locked, owner file unlocked, and no owner
// file, where age decides. The last is needed because a player that has just made its folder may
// not have written the owner file yet.
TEST(DataSweep, TempRootRemovesOnlyFoldersOfEndedOwnersAndOldUnownedOnes) {
  const fs::path root = env("HOME") / "temp-root";
  // A live owner holds its lock.
  fs::create_directories(root / "live");
  platform::File live = platform::File::open(root / "live" / ".owner", platform::File::Mode::createTruncate);
  // The lock must really be held, or the live folder would look like one whose owner has ended. It
  // lasts as long as the File object, here to the end of the test.
  ASSERT_TRUE(live.lockExclusive(false));
  // An ended owner left its file unlocked.
  makeFile(root / "ended" / ".owner", 4);
  makeFile(root / "ended" / "package" / "data.bin", 3 * kMiB);
  makeFile(root / "young" / "x.bin", kMiB);
  // The age limit for folders without an owner lies between these 5 minutes and the 11 of the next
  // folder.
  age(root / "young", 5 * 60);
  makeFile(root / "old" / "x.bin", 2 * kMiB);
  age(root / "old", 11 * 60);
  // An hour old and still kept: the sweep removes folders, not files lying directly in the temp
  // root.
  makeFile(root / "loose-file.bin", kMiB, 3600);

  const std::uint64_t freed = sweepTempRoot(root);
  EXPECT_EQ(freed, 3 * kMiB + 2 * kMiB);  // the owner file goes first, uncounted
  EXPECT_TRUE(fs::exists(root / "live" / ".owner"));
  EXPECT_FALSE(fs::exists(root / "ended"));
  EXPECT_TRUE(fs::exists(root / "young"));
  EXPECT_FALSE(fs::exists(root / "old"));
  EXPECT_TRUE(fs::exists(root / "loose-file.bin"));
}

TEST(DataSweep, OwnTempFolderIsNeverSwept) {
  const fs::path own = player::createSessionFolder();
  {
    // Even with its lock released and an old time it stays, because it is ours.
    player::SessionState& state = player::sessionState();
    std::lock_guard lock(state.mutex);
    // Without the lock the folder looks just like one left by an ended player, so only the
    // comparison with the session's own folder can save it.
    state.ownerFile.unlock();
  }
  // Ageing it by an hour also rules out that it stays merely for being young.
  age(own, 3600);
  sweepTempRoot(own.parent_path());
  EXPECT_TRUE(fs::exists(own / ".owner"));
}

// Legacy folders and cached data may be in use by the other player, so those steps are left out.
// Temp folders and logs are judged one by one through locks and open files, so they can be cleaned
// beside it.
TEST(DataSweep, AnotherInstanceKeepsLegacyFoldersAndTheCapButNotTempAndLogs) {
  const fs::path root = env("LOCALAPPDATA") / "Halvane" / "Cache";
  // 2 MiB against the cap of 1 MiB given below: the root is over its limit, and the file stays
  // only because the cap step doesn't run.
  makeFile(root / "scenes" / "a.bin", 2 * kMiB, 7200);
  makeFile(env("LOCALAPPDATA") / "Halvane" / "files" / "old.bin", kMiB);
  makeFile(root / "temp" / "stale" / "x.bin", kMiB);
  age(root / "temp" / "stale", 3600);
  const fs::path logs = env("HOME") / "logs";
  makeFile(logs / "old.log", 10, 30 * 86400);

  // The list holds this process and one more with the player's name; the second entry is what
  // makes the sweep hold back.
  testsupport::FakeProcessList others(std::vector<platform::ProcessEntry>{
      {static_cast<unsigned long>(::getpid()), "test_package"}, {999999, "halvane-player"}});
  testsupport::StdoutCapture capture;
  dataSweep(jobFor(root, kMiB, {logs}));
  EXPECT_EQ(capture.text(), "DATA SWEEP temp_mb=1 legacy_mb=0 cap_mb=0\n");
  EXPECT_TRUE(fs::exists(root / "scenes" / "a.bin"));
  EXPECT_TRUE(fs::exists(env("LOCALAPPDATA") / "Halvane" / "files"));
  EXPECT_FALSE(fs::exists(root / "temp" / "stale"));
  EXPECT_FALSE(fs::exists(logs / "old.log"));
}

// Under each parent only certain subfolders are legacy. The same parents also hold folders that
// must survive, so deleting a whole parent would fail the test.
TEST(DataSweep, LegacyFoldersGoAndOtherFoldersSurvive) {
  const fs::path local = env("LOCALAPPDATA");
  makeFile(local / "Halvane" / "files" / "a.bin", 2 * kMiB);
  makeFile(local / "Halvane" / "ShaderCache" / "p.bin", kMiB);
  makeFile(local / "Halvane Player" / "cache" / "k" / "b.bin", kMiB);
  makeFile(local / "K3 Orlento" / "files" / "c.bin", kMiB);
  makeFile(local / "Halvane" / "sessions" / "s" / "keep.bin", kMiB);
  makeFile(local / "K3 Orlento" / "scenes" / "keep.bin", kMiB);
  makeFile(env("TMPDIR") / "Halvane" / "jobs" / "j.bin", kMiB);
  makeFile(env("TMPDIR") / "Halvane" / "other" / "keep.bin", kMiB);

  testsupport::FakeProcessList none(
      std::vector<platform::ProcessEntry>{{static_cast<unsigned long>(::getpid()), "test_package"}});
  testsupport::StdoutCapture capture;
  dataSweep(jobFor(local / "Halvane" / "Cache", 50ULL << 30));
  // 2 MiB from the first folder and 1 MiB from each of the four others make the 6; the three kept
  // files are not counted.
  EXPECT_EQ(capture.text(), "DATA SWEEP temp_mb=0 legacy_mb=6 cap_mb=0\n");
  EXPECT_FALSE(fs::exists(local / "Halvane" / "files"));
  EXPECT_FALSE(fs::exists(local / "Halvane" / "ShaderCache"));
  EXPECT_FALSE(fs::exists(local / "Halvane Player" / "cache"));
  EXPECT_FALSE(fs::exists(local / "K3 Orlento" / "files"));
  EXPECT_FALSE(fs::exists(env("TMPDIR") / "Halvane" / "jobs"));
  EXPECT_TRUE(fs::exists(local / "Halvane" / "sessions" / "s" / "keep.bin"));
  EXPECT_TRUE(fs::exists(local / "K3 Orlento" / "scenes" / "keep.bin"));
  EXPECT_TRUE(fs::exists(env("TMPDIR") / "Halvane" / "other" / "keep.bin"));
}

// The order by age is oldest.bin, the live session, s1, newer.bin, newest.bin. The live session is
// passed over, not a point to stop at, so deletion goes on with the younger entries.
TEST(DataSweep, CapDeletesOldestFirstSkippingFoldersInUse) {
  const fs::path root = env("HOME") / "HalvaneCache";
  makeFile(root / "scenes" / "oldest.bin", 4 * kMiB, 5000);
  markInUse(root / "sessions" / "live", static_cast<unsigned long>(::getpid()));
  makeFile(root / "sessions" / "live" / "data.bin", 4 * kMiB);
  age(root / "sessions" / "live", 4000);
  // A container of sessions: its entries are the candidates.
  makeFile(root / "sessions" / "group" / "s1" / "data.bin", 4 * kMiB);
  // Only the session inside the group is aged, as the group itself is no candidate; it stays
  // behind as an empty folder.
  age(root / "sessions" / "group" / "s1", 3000);
  makeFile(root / "exports" / "newer.bin", 4 * kMiB, 2000);
  makeFile(root / "exports" / "newest.bin", 4 * kMiB, 1000);
  // Data the cap never deletes still counts towards it: the cap is that of the whole root.
  makeFile(root / "content" / "store.bin", 100 * kMiB);
  makeFile(root / "temp" / "x" / "t.bin", 100 * kMiB);

  DataLocation location;
  location.path = root;
  // At least 11 MiB have to go. Three entries of 4 MiB bring 220 down to 208, below 209, so the
  // deletion stops before newest.bin.
  location.capBytes = 209 * kMiB;  // 220 MiB in all, 20 MiB of candidates; the live session (4 MiB) stays
  const std::uint64_t freed = enforceCacheCap(location);
  EXPECT_EQ(freed, 12 * kMiB);
  EXPECT_FALSE(fs::exists(root / "scenes" / "oldest.bin"));
  EXPECT_TRUE(fs::exists(root / "sessions" / "live" / "data.bin"));
  EXPECT_FALSE(fs::exists(root / "sessions" / "group" / "s1"));
  EXPECT_TRUE(fs::exists(root / "sessions" / "group"));
  EXPECT_FALSE(fs::exists(root / "exports" / "newer.bin"));
  EXPECT_TRUE(fs::exists(root / "exports" / "newest.bin"));
  EXPECT_TRUE(fs::exists(root / "content" / "store.bin"));
}

TEST(DataSweep, FolderThatIsNotACacheRootIsNeverCapped) {
  const fs::path root = env("HOME") / "MyData";
  makeFile(root / "scenes" / "a.bin", 4 * kMiB, 5000);
  DataLocation location;
  location.path = root;
  location.capBytes = kMiB;
  testsupport::StdoutCapture capture;
  // Well over its cap, but with neither the name nor the marker nothing may be deleted; the call
  // returns 0 and says why.
  EXPECT_EQ(enforceCacheCap(location), 0u);
  EXPECT_EQ(capture.text(), "DATA CAP skipped: not a Halvane cache folder (no HalvaneCache name, no .halvane-cache) \"" +
                                root.string() + "\"\n");
  EXPECT_TRUE(fs::exists(root / "scenes" / "a.bin"));
  // With the marker it is a cache root.
  std::ofstream(root / ".halvane-cache") << "m";
  // The marker alone changes the answer: the same folder, name and cap now lose the 4 MiB file.
  EXPECT_EQ(enforceCacheCap(location), 4 * kMiB);
}

TEST(DataSweep, DeleteTreeRemovesLinksNotTheirTargetsAndKeepsFoldersInUse) {
  const fs::path home = env("HOME");
  makeFile(home / "target" / "keep.bin", 10);
  makeFile(home / "tree" / "a" / "b.bin", 10);
  fs::create_directory_symlink(home / "target", home / "tree" / "link");
  markInUse(home / "tree" / "busy", static_cast<unsigned long>(::getpid()));
  // False means that something remains, here the busy folder. The rest is still deleted, and the
  // link is removed as an entry of its own, without entering its target.
  EXPECT_FALSE(deleteTree(home / "tree"));
  EXPECT_TRUE(fs::exists(home / "target" / "keep.bin"));
  EXPECT_FALSE(fs::exists(home / "tree" / "a"));
  EXPECT_FALSE(fs::is_symlink(home / "tree" / "link"));
  EXPECT_TRUE(fs::exists(home / "tree" / "busy"));
  // A missing tree counts as deleted, so a caller needs no check beforehand.
  EXPECT_TRUE(deleteTree(home / "missing"));
  // What was removed is counted even when part of the tree stays.
  makeFile(home / "tree" / "c.bin", 100);
  // The busy folder still stands, so the tree can't go as a whole, but the 100 bytes of c.bin are
  // reported. The files inside busy are not.
  EXPECT_EQ(deleteMeasured(home / "tree"), 100u);
}

TEST(DataSweep, StopFlagEndsTheSweepWithoutItsLine) {
  const fs::path logs = env("HOME") / "logs";
  makeFile(logs / "old.log", 10, 30 * 86400);
  // Set before the sweep begins, so it is seen at the first check. The summary line must be
  // missing then, since its figures would describe work that wasn't done.
  std::atomic<bool> stop{true};
  testsupport::StdoutCapture capture;
  dataSweep(jobFor(env("HOME") / "HalvaneCache", kMiB, {logs}), &stop);
  EXPECT_EQ(capture.text(), "");
}

TEST(DataSweep, FolderSizeSkipsTheExcludedFolderAndLinks) {
  const fs::path home = env("HOME");
  makeFile(home / "f" / "a.bin", 100);
  makeFile(home / "f" / "skip" / "b.bin", 1000);
  makeFile(home / "outside" / "c.bin", 10000);
  fs::create_directory_symlink(home / "outside", home / "f" / "link");
  // 100 + 1000 bytes; the 10000 behind the link belong to another folder and would be counted
  // wrongly if links were followed.
  EXPECT_EQ(folderSize(home / "f"), 1100u);
  EXPECT_EQ(folderSize(home / "f", home / "f" / "skip"), 100u);
}

}  // namespace data_sweep_test

// The relaunch after a device loss: the hand-over file as written and read, the history that limits
// relaunches, the child's side at start, and the parent's decision with the child's command line and
// environment seen through the process-start seam.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "denoise/denoiser_choice.h"
#include "gpu/relaunch_handoff.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/folders.h"
#include "platform/log_line.h"
#include "platform/process_start.h"

namespace relaunch_test {

namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::int64_t epochSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

struct ProcessEnded {
  int code;
};

class Relaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(std::getenv("TMPDIR")) / "relaunch";
    fs::create_directories(root_);
    platform::setEnvironment("HALVANE_CACHE_DIR", (root_ / "cache").string());
    clock_.setSystemNow(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
    platform::setClockForTesting(&clock_);
    platform::setLogSinkForTesting([this](const std::string& line) { log_.push_back(line); });
  }
  void TearDown() override {
    platform::setLogSinkForTesting({});
    platform::setClockForTesting(nullptr);
    platform::setProcessStarterForTesting({});
    platform::setProcessEndForTesting({});
    platform::unsetEnvironment("HALVANE_CACHE_DIR");
  }
  // History entries this many seconds before now.
  void seedHistory(const std::vector<std::int64_t>& agesSeconds) {
    std::string text;
    for (const std::int64_t age : agesSeconds) text += std::to_string(now() - age) + "\r\n";
    writeText(relaunchHistoryPath(), text);
  }
  std::int64_t now() { return epochSeconds(clock_.systemNow()); }

  fs::path root_;
  platform::ManualClock clock_;
  std::vector<std::string> log_;
};

TEST_F(Relaunch, TheHandoffFileRoundTripsAndReadsByItsRules) {
  const fs::path file = root_ / "a.handoff";
  RelaunchHandoff record;
  record.snapshotPath = "/data/Scenes/Haus \xC3\xA4.halvane";
  record.parentProcessId = 4242;
  record.reason = "DEVICE_REMOVED";
  record.safeMode = true;
  record.attempt = 2;
  ASSERT_TRUE(writeRelaunchHandoff(file, record));
  EXPECT_EQ(readText(file),
            "snapshot=/data/Scenes/Haus \xC3\xA4.halvane\njournal=\nproject=\nparent=4242\nreason=DEVICE_REMOVED\n"
            "safe=1\nattempt=2\n");
  const std::optional<RelaunchHandoff> back = parseRelaunchHandoff(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->snapshotPath, record.snapshotPath);
  EXPECT_EQ(back->parentProcessId, 4242u);
  EXPECT_EQ(back->reason, "DEVICE_REMOVED");
  EXPECT_TRUE(back->safeMode);
  EXPECT_EQ(back->attempt, 2);

  struct Case {
    const char* text;
    bool valid;
    std::string snapshot;
    std::uint32_t parent;
    bool safe;
    std::int32_t attempt;
  };
  for (const Case& c : {
           // Carriage returns, an unknown key, a line without "=", a repeated key (the last counts).
           Case{"snapshot=a\r\nparent=7\r\nextra=1\r\nnoise\r\n\r\nsnapshot=b=c\r\nsafe=1\r\n", true, "b=c", 7, true, 1},
           // Defaults; "safe" only for exactly "1"; the attempt as a leading whole number.
           Case{"snapshot=x\nsafe=yes\nattempt= 3rd\nparent=-1\n", true, "x", 0, false, 3},
           Case{"snapshot=x\nsafe=1 \nattempt=none\n", true, "x", 0, false, 0},
           // No snapshot: not a usable record.
           Case{"journal=j\nparent=5\n", false, "", 0, false, 0},
           Case{"snapshot=\n", false, "", 0, false, 0},
       }) {
    writeText(file, c.text);
    const std::optional<RelaunchHandoff> r = parseRelaunchHandoff(file);
    ASSERT_EQ(r.has_value(), c.valid) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->snapshotPath.string(), c.snapshot) << c.text;
    EXPECT_EQ(r->parentProcessId, c.parent) << c.text;
    EXPECT_EQ(r->safeMode, c.safe) << c.text;
    EXPECT_EQ(r->attempt, c.attempt) << c.text;
  }
  EXPECT_FALSE(parseRelaunchHandoff(root_ / "missing.handoff"));
  // A file below a regular file cannot be written.
  EXPECT_FALSE(writeRelaunchHandoff(file / "below.handoff", record));
}

TEST_F(Relaunch, TheHistoryKeepsItsTwentyNewestEntriesAndCountsTheRecentOnes) {
  EXPECT_TRUE(readRelaunchHistory().empty());
  EXPECT_EQ(countRecentRelaunches(10), 0);
  std::vector<std::int64_t> ages;
  for (int i = 0; i < 25; ++i) ages.push_back(10000 - i);  // oldest first
  seedHistory(ages);
  appendRelaunchHistory();
  const std::vector<std::int64_t> times = readRelaunchHistory();
  ASSERT_EQ(times.size(), 20u);
  EXPECT_EQ(times.front(), now() - (10000 - 6));  // 26 entries, the 6 oldest dropped
  EXPECT_EQ(times.back(), now());
  EXPECT_NE(readText(relaunchHistoryPath()).find("\r\n"), std::string::npos);

  // Exactly ten minutes ago still counts; reading stops at the first entry that is not a number.
  seedHistory({601, 600, 30});
  EXPECT_EQ(countRecentRelaunches(10), 2);
  writeText(relaunchHistoryPath(), std::to_string(now()) + "\r\nbroken\r\n" + std::to_string(now()) + "\r\n");
  EXPECT_EQ(readRelaunchHistory().size(), 1u);
}

TEST_F(Relaunch, TheChildTakesItsRecordOnceAndDeletesTheFile) {
  const fs::path file = recoveryFolder() / "gpu-relaunch-player-4242.handoff";
  writeText(file, "snapshot=/p.halvane\nparent=0\nsafe=1\nattempt=2\n");
  platform::setEnvironment("HALVANE_GPU_RELAUNCH", file.string());
  const std::optional<RelaunchHandoff> record = readRelaunchHandoff();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->attempt, 2);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(platform::environmentValue("HALVANE_GPU_RELAUNCH"));
  EXPECT_FALSE(readRelaunchHandoff());

  // A missing file or one without a snapshot: a normal start, the variable gone, the file deleted.
  platform::setEnvironment("HALVANE_GPU_RELAUNCH", (root_ / "missing.handoff").string());
  EXPECT_FALSE(readRelaunchHandoff());
  EXPECT_FALSE(platform::environmentValue("HALVANE_GPU_RELAUNCH"));
  writeText(file, "journal=j\n");
  platform::setEnvironment("HALVANE_GPU_RELAUNCH", file.string());
  EXPECT_FALSE(readRelaunchHandoff());
  EXPECT_FALSE(fs::exists(file));
}

// The variable names the file the child deletes: only a hand-over record of this program, in the
// recovery folder, is read and deleted. Any other file it names is left alone and the start is normal.
TEST_F(Relaunch, TheChildNeitherReadsNorDeletesFilesThatAreNotItsHandoffRecords) {
  const std::string record = "snapshot=/p.halvane\nparent=0\n";
  const fs::path recovery = recoveryFolder();
  const fs::path outside = root_ / "elsewhere" / "gpu-relaunch-player-7.handoff";
  writeText(outside, record);
  writeText(recovery / "gpu-relaunch-history.txt", "1800000000\n");
  writeText(recovery / "gpu-relaunch-player-7x.handoff", record);
  writeText(recovery / "gpu-relaunch-player-.handoff", record);
  writeText(recovery / "notes.txt", record);
  fs::create_directories(recovery / "gpu-relaunch-player-8.handoff");
  fs::create_symlink(outside, recovery / "gpu-relaunch-player-9.handoff");
  const fs::path named[] = {outside,
                            recovery / "gpu-relaunch-history.txt",
                            recovery / "gpu-relaunch-player-7x.handoff",
                            recovery / "gpu-relaunch-player-.handoff",
                            recovery / "notes.txt",
                            recovery / "gpu-relaunch-player-8.handoff",
                            recovery / "gpu-relaunch-player-9.handoff",
                            recovery / outside.lexically_relative(recovery),
                            outside.parent_path() / ".." / recovery.lexically_relative(root_) / "notes.txt"};
  for (const fs::path& path : named) {
    platform::setEnvironment("HALVANE_GPU_RELAUNCH", path.string());
    EXPECT_FALSE(readRelaunchHandoff()) << path;
    EXPECT_FALSE(platform::environmentValue("HALVANE_GPU_RELAUNCH")) << path;
  }
  for (const fs::path& path : named) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
  EXPECT_EQ(readText(outside), record);
  fs::remove_all(recovery);
}

TEST_F(Relaunch, WaitingForTheParentEndsWhenItIsGoneOrTheTimeIsUp) {
  EXPECT_TRUE(waitForParentExit(0, 30000));
  // A process id that is not in use.
  EXPECT_TRUE(waitForParentExit(0x7ffffff0u, 30000));
  // This process does not end: the wait gives up once the (manual) time has passed.
  const auto before = clock_.steadyNow();
  EXPECT_FALSE(waitForParentExit(static_cast<std::uint32_t>(::getpid()), 30000));
  EXPECT_GE(clock_.steadyNow() - before, std::chrono::milliseconds(30000));
}

// What the starter saw when the parent started its child.
struct StartSeen {
  platform::ProcessStartRequest request;
  std::string handoffVariable;
  std::string handoffText;
  std::string tmp;
  int starts = 0;
};

TEST_F(Relaunch, TheParentStartsItsOwnCommandLineWithTheRecordAndEndsWith75) {
  platform::setEnvironment("HALVANE_USER_TEMP", (root_ / "usertemp").string());
  StartSeen seen;
  platform::setProcessStarterForTesting([&](const platform::ProcessStartRequest& request) {
    ++seen.starts;
    seen.request = request;
    seen.handoffVariable = platform::environmentValue("HALVANE_GPU_RELAUNCH").value_or("");
    seen.handoffText = readText(seen.handoffVariable);
    seen.tmp = platform::environmentValue("TMP").value_or("");
    return platform::ProcessStartResult{true, 31337, 0};
  });
  // The caller's threads are joined once the child has started, before the process ends.
  int joins = 0, startsAtJoin = -1, joinsAtEnd = -1;
  platform::setProcessEndForTesting([&](int code) {
    joinsAtEnd = joins;
    throw ProcessEnded{code};
  });

  int exitCode = -1;
  try {
    relaunchAfterDeviceLoss("3 recoveries", "/data/scene.halvane", root_ / "start", [&] {
      ++joins;
      startsAtJoin = seen.starts;
    });
  } catch (const ProcessEnded& e) {
    exitCode = e.code;
  }
  EXPECT_EQ(exitCode, 75);
  EXPECT_EQ(joins, 1);
  EXPECT_EQ(startsAtJoin, 1);
  EXPECT_EQ(joinsAtEnd, 1);
  ASSERT_EQ(seen.starts, 1);
  EXPECT_EQ(seen.request.program, platform::executablePath());
  EXPECT_EQ(std::optional(seen.request.arguments), platform::ownCommandLine());
  // The child starts where this process started, not in the project's folder that a load made current.
  EXPECT_EQ(seen.request.workingFolder, root_ / "start");
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(fs::path(seen.handoffVariable), root_ / "cache" / "recovery" / ("gpu-relaunch-player-" + pid + ".handoff"));
  EXPECT_EQ(seen.handoffText, "snapshot=/data/scene.halvane\njournal=\nproject=\nparent=" + pid +
                                  "\nreason=DEVICE_REMOVED\nsafe=" + (gpuSafeMode() ? "1" : "0") + "\nattempt=1\n");
  EXPECT_EQ(seen.tmp, (root_ / "usertemp").string());
  EXPECT_FALSE(platform::environmentValue("HALVANE_GPU_RELAUNCH"));
  EXPECT_EQ(readRelaunchHistory(), (std::vector<std::int64_t>{now()}));
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0], "GPU RELAUNCH needed why=3 recoveries recent=0");
  EXPECT_EQ(log_[1], std::string("GPU RELAUNCH child_pid=31337 attempt=1 safe_mode=") + (gpuSafeMode() ? "1" : "0") +
                         " exit_code=75");
}

TEST_F(Relaunch, ASecondRelaunchWithinTenMinutesIsSafeAndAThirdIsRefused) {
  StartSeen seen;
  bool startFails = false;
  platform::setProcessStarterForTesting([&](const platform::ProcessStartRequest& request) {
    ++seen.starts;
    seen.request = request;
    seen.handoffText = readText(platform::environmentValue("HALVANE_GPU_RELAUNCH").value_or(""));
    return startFails ? platform::ProcessStartResult{false, 0, 2} : platform::ProcessStartResult{true, 99, 0};
  });
  platform::setProcessEndForTesting([](int code) { throw ProcessEnded{code}; });

  seedHistory({700, 120});  // one relaunch outside the ten minutes, one inside
  EXPECT_THROW(relaunchAfterDeviceLoss("no new GPU device could be created", "", root_), ProcessEnded);
  EXPECT_NE(seen.handoffText.find("snapshot=player\n"), std::string::npos) << seen.handoffText;
  EXPECT_NE(seen.handoffText.find("\nsafe=1\nattempt=2\n"), std::string::npos) << seen.handoffText;
  EXPECT_EQ(log_.back(), "GPU RELAUNCH child_pid=99 attempt=2 safe_mode=1 exit_code=75");

  // Now two lie within ten minutes: the third is refused and the call returns. A process that goes on
  // keeps its threads.
  int joins = 0;
  const auto countJoins = [&] { ++joins; };
  log_.clear();
  relaunchAfterDeviceLoss("3 recoveries", "/p", root_, countJoins);
  EXPECT_EQ(seen.starts, 1);
  EXPECT_EQ(log_, (std::vector<std::string>{"GPU RELAUNCH needed why=3 recoveries recent=2"}));

  // A start that fails is logged, leaves the record in place and adds no history entry.
  seedHistory({});
  startFails = true;
  log_.clear();
  relaunchAfterDeviceLoss("3 recoveries", "/p", root_, countJoins);
  EXPECT_EQ(seen.starts, 2);
  EXPECT_EQ(joins, 0);
  EXPECT_EQ(log_.back(), "GPU RELAUNCH failed: CreateProcess failed, error 2");
  EXPECT_TRUE(readRelaunchHistory().empty());
  EXPECT_TRUE(fs::exists(recoveryFolder() / ("gpu-relaunch-player-" + std::to_string(::getpid()) + ".handoff")));
  EXPECT_FALSE(platform::environmentValue("HALVANE_GPU_RELAUNCH"));
}

}  // namespace

}  // namespace relaunch_test

// Runs of the real program: the process set-up, the run on the start page or the error page, and
// the ordered shutdown with its records.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/log_files_util.h"
#include "platform/folders.h"
#include "support/named_pipes.h"
#include "support/program_run.h"
#include "support/scene_package_writer.h"

namespace player_run_test {

namespace {

namespace fs = std::filesystem;
using log_files_test::freshFolder;
using log_files_test::readBytes;
using log_files_test::splitLines;
using log_files_test::writeBytes;

struct RunRecords {
  testsupport::ProgramResult result;
  std::string log;
  std::vector<std::string> events;  // one JSON line each
};

// Runs the program hidden and small with its logs in a folder of the test and a fixed instance id.
RunRecords runWithLogs(const fs::path& folder, std::vector<std::string> args,
                       const testsupport::ProgramRunOptions& runOptions = {}) {
  const fs::path logs = folder / "logs";
  std::vector<std::string> all = {"--hidden", "--resolution", "320x180", "--log-dir", logs.string(),
                                  "--instance-id", "run1", "--no-settings"};
  all.insert(all.end(), args.begin(), args.end());
  RunRecords r;
  r.result = testsupport::runPlayer(all, runOptions);
  r.log = readBytes(logs / "run1.log");
  r.events = splitLines(readBytes(logs / "run1.events.jsonl"));
  return r;
}

std::string eventName(const std::string& line) {
  const std::string key = "\"event\":\"";
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return "";
  const std::size_t from = at + key.size();
  return line.substr(from, line.find('"', from) - from);
}

std::vector<std::string> eventNames(const RunRecords& r) {
  std::vector<std::string> names;
  for (const std::string& line : r.events) names.push_back(eventName(line));
  return names;
}

const std::string& eventLine(const RunRecords& r, const std::string& name) {
  static const std::string none;
  for (const std::string& line : r.events) {
    if (eventName(line) == name) return line;
  }
  return none;
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(PlayerRun, MissingPackageEndsAHiddenRunWithItsReport) {
  const fs::path folder = freshFolder();
  const RunRecords r = runWithLogs(folder, {(folder / "missing.halvane").string()});
  EXPECT_EQ(r.result.exitCode, 5) << r.result.out << r.result.err;
  EXPECT_EQ(eventNames(r), (std::vector<std::string>{"session_start", "error", "render_total", "session_end"}));
  const std::string& error = eventLine(r, "error");
  EXPECT_NE(error.find("\"code\":\"package-not-found\",\"message\":\"The project file was not found.\",\"detail\":"),
            std::string::npos)
      << error;
  EXPECT_NE(eventLine(r, "render_total").find("\"active_render_seconds\":0,\"frames\":0,\"width\":320,\"height\":180,"
                                              "\"quality\":\"balanced\""),
            std::string::npos);
  EXPECT_NE(eventLine(r, "session_end").find("\"exit_code\":5,\"wall_seconds\":"), std::string::npos);

  EXPECT_EQ(r.log.rfind("PLAYER START version=0.8.0-beta.1.1 instance=run1 exe=", 0) == 0 ||
                r.log.find("\nPLAYER START version=0.8.0-beta.1.1 instance=run1 exe=") != std::string::npos,
            true)
      << r.log;
  EXPECT_NE(r.log.find("PLAYER ERROR code=package-not-found The project file was not found. | "), std::string::npos);
  EXPECT_TRUE(endsWith(r.log, "PLAYER EXIT code=5\n")) << r.log;
  // The data sweep is stopped before the exit line: whatever it wrote comes before.
  EXPECT_NE(r.log.find("DATA LOCATIONS who=player "), std::string::npos);
  const std::size_t sweep = r.log.find("DATA SWEEP ");
  if (sweep != std::string::npos) {
    EXPECT_LT(sweep, r.log.find("PLAYER EXIT"));
  }
  // An automated run makes no file-type check.
  EXPECT_EQ(r.log.find("PLAYER FILE TYPE"), std::string::npos);
  EXPECT_NE(r.log.find("PLAYER UPDATES off: Managed session"), std::string::npos);
}

TEST(PlayerRun, StartRecordsTheAdapter) {
  const fs::path folder = freshFolder();
  testsupport::ProgramRunOptions env;
  env.environment = {{"HALVANE_CPU_DEVICE_VRAM_MB", "3072"}};
  const RunRecords r = runWithLogs(folder, {"--exit-after", "0.05", "--verify-hashes"}, env);
  EXPECT_EQ(r.result.exitCode, 0);
  EXPECT_NE(r.log.find(" gpu=\"Halvane CPU Device\" vram_mb=3072 driver=1.0.0.0\n"), std::string::npos) << r.log;
  const std::string& start = eventLine(r, "session_start");
  EXPECT_NE(start.find("\"arguments\":\"--hidden --resolution 320x180 --log-dir "), std::string::npos) << start;
  EXPECT_NE(start.find(" --exit-after 0.05 --verify-hashes \",\"gpu\":\"Halvane CPU Device\",\"driver\":\"1.0.0.0\","
                       "\"vram_mb\":3072,\"cpu\":"),
            std::string::npos)
      << start;
}

TEST(PlayerRun, CaptureFolderThatCannotBeMadeIsFatal) {
  const fs::path folder = freshFolder();
  writeBytes(folder / "plain", "x");
  const RunRecords r = runWithLogs(folder, {"--capture-frames", (folder / "plain" / "frames").string()});
  EXPECT_EQ(r.result.exitCode, 1);
  EXPECT_NE(r.result.err.find("PLAYER FATAL "), std::string::npos) << r.result.err;
  EXPECT_NE(r.result.err.find("create_directories"), std::string::npos) << r.result.err;
  EXPECT_EQ(eventNames(r), (std::vector<std::string>{"session_start", "error", "session_end"}));
  EXPECT_NE(eventLine(r, "error").find("\"code\":\"fatal\",\"message\":\""), std::string::npos);
  EXPECT_TRUE(endsWith(r.log, "PLAYER EXIT code=1\n")) << r.log;
}

TEST(PlayerRun, LogFolderThatCannotBeMadeEndsTheRun) {
  const fs::path folder = freshFolder();
  writeBytes(folder / "plain", "x");
  const testsupport::ProgramResult r = testsupport::runPlayer(
      {"--hidden", "--resolution", "320x180", "--log-dir", (folder / "plain" / "logs").string(), "--exit-after", "5"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("PLAYER FATAL ", 0), 0u) << r.err;
  EXPECT_EQ(r.out.find("PLAYER START"), std::string::npos) << r.out;
}

// An automated run that never shows a scene still ends: the start page lets --exit-after and the
// script's clock run.
TEST(PlayerRun, AutomatedRunsEndOnTheStartPage) {
  const fs::path folder = freshFolder();
  {
    const RunRecords r = runWithLogs(folder / "a", {"--exit-after", "0.2"});
    EXPECT_EQ(r.result.exitCode, 0);
    EXPECT_EQ(eventNames(r), (std::vector<std::string>{"session_start", "render_total", "session_end"}));
    EXPECT_NE(eventLine(r, "render_total").find("\"active_render_seconds\":0,\"frames\":0,"), std::string::npos);
  }
  {
    writeBytes(folder / "quit.txt", "0.2 quit\n");
    const RunRecords r = runWithLogs(folder / "b", {"--input-script", (folder / "quit.txt").string()});
    EXPECT_EQ(r.result.exitCode, 0);
    EXPECT_NE(r.log.find("PLAYER SCRIPT commands=1 file="), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("PLAYER INPUT quit source=script\n"), std::string::npos) << r.log;
    EXPECT_TRUE(endsWith(r.log, "PLAYER EXIT code=0\n")) << r.log;
  }
  {
    writeBytes(folder / "bad.txt", "soon quit\n");
    const RunRecords r = runWithLogs(folder / "c", {"--input-script", (folder / "bad.txt").string()});
    EXPECT_EQ(r.result.exitCode, 2);
    EXPECT_NE(r.result.err.find("line 1"), std::string::npos) << r.result.err;
  }
}

TEST(PlayerRun, SessionFolderIsRemovedOnlyWhenEmpty) {
  const fs::path folder = freshFolder();
  const fs::path empty = folder / "session-empty";
  runWithLogs(folder / "a", {"--exit-after", "0.05", "--session-dir", empty.string()});
  EXPECT_FALSE(fs::exists(empty));

  const fs::path kept = folder / "session-kept";
  fs::create_directories(kept);
  writeBytes(kept / "notes.txt", "x");
  const RunRecords r = runWithLogs(folder / "b", {"--exit-after", "0.05", "--session-dir", kept.string()});
  EXPECT_TRUE(fs::exists(kept / "notes.txt"));
  EXPECT_NE(eventLine(r, "session_start").find("\"session_dir\":\"" + kept.string() + "\""), std::string::npos);
}

TEST(PlayerRun, SystemModesEndBeforeTheRunSetUp) {
  const fs::path folder = freshFolder();
  fs::create_directories(folder / "empty");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string errStart;
    bool outIsPart = false;  // out is a line start the output contains
  };
  const std::vector<Case> cases = {
      {{"--warm-shaders"}, 0, "\nSHADER WARMUP start pipelines=", "", true},
      {{"--unregister-file-type"}, 0, "UNREGISTER .halvane ok\n", ""},
      {{"--info", (folder / "empty").string()}, 5, "", "PACKAGE ERROR (not-a-package): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> args = {"--hidden", "--resolution", "320x180", "--log-dir", (folder / "logs").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const testsupport::ProgramResult r = testsupport::runPlayer(args);
    EXPECT_EQ(r.exitCode, c.code);
    if (c.outIsPart) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << r.err;
    // No log exists in these modes.
    EXPECT_FALSE(fs::exists(folder / "logs"));
  }
}

// A named pipe where the program expects a file is refused at once, never waited on: as the
// package path (for --info and for a run), and as a scene file of a folder package that its
// manifest does not list (the load goes on without it).
TEST(PlayerRun, NamedPipesAreRefusedWithoutWaiting) {
  const fs::path folder = freshFolder();
  const fs::path pipe = folder / "pipe.halvane";
  testsupport::makeNamedPipe(pipe);
  const fs::path package = folder / "package";
  testsupport::scenePackageManifest(testsupport::ScenePackageSpec{}).writeFolder(package);
  const fs::path companion = package / "scene" / "material-records.bin";
  fs::remove(companion);
  testsupport::makeNamedPipe(companion);
  const testsupport::PipeReleaser releaser({pipe, companion});

  const testsupport::ProgramResult info = testsupport::runPlayer({"--info", pipe.string()});
  EXPECT_EQ(info.exitCode, 5);
  EXPECT_EQ(info.err, "PACKAGE ERROR (not-found): Package not found: " + pipe.string() + "\n");

  const RunRecords run = runWithLogs(folder / "a", {"--exit-after", "0.05", pipe.string()});
  EXPECT_EQ(run.result.exitCode, 5);
  EXPECT_NE(run.log.find("PLAYER ERROR code=package-not-found "), std::string::npos) << run.log;

  const RunRecords load = runWithLogs(folder / "b", {"--exit-after", "0.05", package.string()});
  EXPECT_EQ(load.result.exitCode, 0) << load.log;
  EXPECT_NE(load.log.find("MATERIAL RECORDS ignored (material-records.bin cannot be opened)"), std::string::npos)
      << load.log;
  EXPECT_NE(load.log.find("PLAYER FIRST FRAME"), std::string::npos) << load.log;
}

// A write that cannot be done fails as a write: past the largest file size the process may write, the
// unpack of the package fails with its report; with the reader of its output gone, the run goes on to
// its end.
TEST(PlayerRun, WritesThatCannotBeDoneFailInsteadOfEndingTheRun) {
  const fs::path folder = freshFolder();
  testsupport::ProgramRunOptions limited;
  limited.fileSizeLimit = 64 * 1024;
  const std::string sample = std::string(HALVANE_BINARY_DIR) + "/share/sample.halvane";
  const RunRecords unpack =
      runWithLogs(folder / "a", {"--cache-dir", (folder / "cache").string(), "--exit-after", "5", sample}, limited);
  EXPECT_EQ(unpack.result.exitCode, 5) << unpack.result.err;
  EXPECT_NE(unpack.log.find("PLAYER ERROR code=package-io "), std::string::npos) << unpack.log;
  EXPECT_NE(unpack.log.find("File too large"), std::string::npos) << unpack.log;

  const fs::path package = folder / "package";
  testsupport::scenePackageManifest(testsupport::ScenePackageSpec{}).writeFolder(package);
  const testsupport::ProgramResult piped = testsupport::runProgram(
      "/bin/bash",
      {"-c",
       "\"$0\" --hidden --resolution 320x180 --log-dir \"$1/logs\" --no-settings --exit-after 0.5 \"$1/package\" "
       "| head -c 1 >/dev/null; echo \"status=${PIPESTATUS[0]}\"",
       HALVANE_PLAYER_PATH, folder.string()});
  EXPECT_EQ(piped.out, "status=0\n") << piped.err;
}

TEST(PlayerRun, FoldersOfItsOwnAreNotOpenToOthersUnderAnOpenUmask) {
  // Under umask 000 the log folder, the unpacked package and the NGX data folder were made writable
  // by every user, who could then plant links where the player writes its logs or change the scene.
  const fs::path folder = freshFolder();
  const mode_t before = ::umask(0);
  testsupport::ProgramRunOptions options;
  options.environment = {{"LOCALAPPDATA", (folder / "local").string()},
                         {"APPDATA", (folder / "roaming").string()},
                         {"TMPDIR", (folder / "tmp").string()}};
  const fs::path package = folder / "sample.halvane";
  fs::copy_file(std::string(HALVANE_BINARY_DIR) + "/share/sample.halvane", package);
  const testsupport::ProgramResult r = testsupport::runPlayer(
      {"--hidden", "--resolution", "320x180", "--exit-after", "0.5", "--cache-dir", (folder / "cache").string(),
       package.string()},
      options);
  ::umask(before);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_TRUE(fs::exists(folder / "local" / "Halvane Player" / "logs"));
  ASSERT_TRUE(fs::exists(folder / "local" / "Halvane" / "ngx"));
  std::size_t seen = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_symlink()) continue;
    ++seen;
    EXPECT_EQ(entry.status().permissions() & fs::perms::others_write, fs::perms::none) << entry.path();
  }
  EXPECT_GT(seen, 10u);
}

TEST(PlayerRun, WithoutALocalDataFolderTheLogsStayOutOfAnotherUsersTempFolder) {
  // With no local data folder the logs went to "Halvane Player" in TMPDIR as it was: in a TMPDIR that
  // every user shares, into a folder another user could read or fill with links.
  const fs::path folder = freshFolder();
  writeBytes(folder / "not-a-folder", "x");
  fs::create_directories(folder / "tmp" / "Halvane Player");
  ::chmod((folder / "tmp" / "Halvane Player").c_str(), 0777);
  testsupport::ProgramRunOptions options;
  options.environment = {{"HOME", (folder / "not-a-folder").string()},
                         {"LOCALAPPDATA", std::nullopt},
                         {"XDG_DATA_HOME", std::nullopt},
                         {"TMPDIR", (folder / "tmp").string()}};
  const std::string instance = "logs-" + std::to_string(::getpid());
  const testsupport::ProgramResult r = testsupport::runPlayer(
      {"--hidden", "--no-settings", "--instance-id", instance, "--resolution", "320x180", "--exit-after", "0.2"}, options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(fs::exists(folder / "tmp" / "Halvane Player" / "logs"));
  const fs::path log = platform::privateUserTempFolder() / "Halvane Player" / "logs" / (instance + ".log");
  EXPECT_TRUE(fs::exists(log)) << log;
  std::error_code ignored;
  fs::remove(log, ignored);
  fs::remove(log.parent_path() / (instance + ".events.jsonl"), ignored);
}

TEST(PlayerRun, AnXDisplayThatCannotBeReachedIsNoDisplay) {
  // DISPLAY naming a display that is gone (a stale value in a remote shell): the toolkit aborted the
  // process, which left its temp folder and records unfinished.
  const fs::path folder = freshFolder();
  testsupport::ProgramRunOptions options;
  options.environment = {{"DISPLAY", ":4093"}, {"QT_QPA_PLATFORM", std::nullopt}};
  const testsupport::ProgramResult r = testsupport::runPlayer(
      {"--resolution", "320x180", "--log-dir", (folder / "logs").string(), "--instance-id", "run1", "--no-settings",
       "--exit-after", "0.2"},
      options);
  const std::string log = readBytes(folder / "logs" / "run1.log");
  EXPECT_EQ(r.exitCode, 0) << log;
  EXPECT_NE(log.find("QT warning: could not connect to display :4093"), std::string::npos) << log;
  EXPECT_NE(log.find("PLAYER EXIT code=0"), std::string::npos) << log;
}

}  // namespace

}  // namespace player_run_test

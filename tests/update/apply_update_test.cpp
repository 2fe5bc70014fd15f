// Applying an update: the request the program writes and how it starts the helper, the report of the
// last apply at the next start, and real runs of the helper with a stand-in program and the fixture
// installer.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/json.h"
#include "platform/process_start.h"
#include "support/manifest_builder.h"
#include "support/update_installer.h"
#include "update/apply_update.h"
#include "update/offer.h"
#include "update/update_json.h"
#include "update/update_settings.h"
#include "update_test_keys.h"

namespace apply_update_test {

namespace {

namespace fs = std::filesystem;
using updatetest::readAll;
using updatetest::writeText;

// Follows an update from the request to its reported result, at two depths. The first tests
// replace the process starter, so that the written request and the start of the helper can be read
// without running anything. The later ones start a driver program for real: it launches the
// helper, which checks and runs an installer script and leaves last-apply.json, and readLastApply
// then consumes that file. The settings folder is the meeting point of all these processes, so a
// test that runs the driver more than once clears the driver's run record in between.
std::vector<std::string> stringArray(const platform::Json& object, const char* key) {
  std::vector<std::string> out;
  const platform::Json* value = platform::findArray(object, key);
  if (!value) return out;
  for (std::size_t i = 0; i < platform::arraySize(*value); ++i) out.push_back(platform::stringAt(*value, i));
  return out;
}

class ApplyUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of each test's own, so that the tests do not depend on their order.
    root = fs::path(std::getenv("TMPDIR")) /
           ("apply-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Files of an earlier run would mislead the tests that expect a file to be absent, such as the
    // request after a refusal.
    fs::remove_all(root);
    context.product = halvane_update::ProductKind::player;
    context.installedVersion = "1.0.0";
    context.installRoot = root / "install";
    context.exePath = context.installRoot / "halvane-player";
    // Quotes, a backslash and spaces are legal in a POSIX file name; they make sure that paths
    // survive the JSON escaping and the helper's argument list.
    context.settingsFolder = root / "settings \"quoted\" \\ folder";
    context.updatesFolder = root / "updates";
    context.enabled = true;
    manifest.product = "player";
    manifest.version = "1.1.0";
    halvane_update::ManifestFile file;
    file.kind = "installer";
    // This hash has to come back unchanged in the request. It is compared as text there, and no
    // installer file exists in the tests that use it.
    file.sha256 = std::string(64, 'c');
    manifest.files.push_back(file);
  }
  // The starters set by the tests can capture locals of the test body by reference, so none may
  // stay installed once the body has ended.
  void TearDown() override { platform::setProcessStarterForTesting({}); }

  fs::path root;
  halvane_update::Context context;
  halvane_update::Manifest manifest;
  updatetest::MainLog log;
};

TEST_F(ApplyUpdateTest, TheRequestOfARestartAndOfAnExitAndTheHelpersStart) {
  std::vector<platform::ProcessStartRequest> starts;
  // Records the start and reports success with process id 4242, so no helper runs and the request
  // stays on disk to be read.
  platform::setProcessStarterForTesting([&](const platform::ProcessStartRequest& r) {
    starts.push_back(r);
    return platform::ProcessStartResult{true, 4242, 0};
  });
  const fs::path installer = context.updatesFolder / "cccc-set\"up\\.run";
  // The first entry is the program itself; the rest is what the request must carry for the
  // relaunch.
  const std::vector<std::string> own = platform::ownCommandLine().value();
  for (const bool restart : {true, false}) {
    SCOPED_TRACE(restart);
    // Leaves just this pass's start in the list, so that index 0 belongs to it.
    starts.clear();
    std::string error;
    ASSERT_TRUE(halvane_update::applyUpdate(context, manifest, installer, restart, restart, error)) << error;
    // Both names are fixed, so the second pass overwrites the files of the first; they are
    // therefore read back inside the loop.
    const fs::path script = context.settingsFolder / "apply-update.py";
    const fs::path requestPath = context.settingsFolder / "apply-request.json";
    EXPECT_EQ(readAll(script), halvane_update::applyHelperScript());
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].program, "/usr/bin/python3");
    // The list starts with the program itself, as argv does. Python's -I keeps environment
    // variables and the user's site folder out of the run, and -B keeps it from writing bytecode
    // files.
    EXPECT_EQ(starts[0].arguments, (std::vector<std::string>{"/usr/bin/python3", "-I", "-B", script.string(),
                                                               "-Request", requestPath.string()}));
    EXPECT_EQ(starts[0].workingFolder, context.settingsFolder);
    // A session of its own and null streams detach the helper from the terminal and pipes of the
    // program that is about to exit.
    EXPECT_TRUE(starts[0].newSession);
    EXPECT_TRUE(starts[0].nullStandardStreams);

    const std::string text = readAll(requestPath);
    // The eleven characters are the brace, the line break, two spaces, the quoted key, the colon
    // and a space: this pins the pid as the first entry as well as the indentation.
    EXPECT_EQ(text.substr(0, 11), "{\n  \"pid\": ");
    const platform::Json request = halvane_update::parseJsonObject(text, "apply-request.json");
    // The helper waits for this process to end before it installs. JSON numbers are read as
    // doubles, hence the cast.
    EXPECT_EQ(halvane_update::jsonNumber(request, "pid", 0), static_cast<double>(platform::currentProcessId()));
    EXPECT_EQ(halvane_update::jsonString(request, "product", ""), "player");
    EXPECT_EQ(halvane_update::jsonString(request, "from", ""), "1.0.0");
    EXPECT_EQ(halvane_update::jsonString(request, "version", ""), "1.1.0");
    EXPECT_EQ(halvane_update::jsonString(request, "setup", ""), installer.string());
    EXPECT_EQ(halvane_update::jsonString(request, "sha256", ""), std::string(64, 'c'));
    // The same path is expected twice, inside the /LOG= argument and as setupLog. The arguments
    // are separate array elements, so the spaces and quotes in it need no quoting for a shell.
    const std::string setupLog = (context.settingsFolder / "setup-player-1.1.0.log").string();
    EXPECT_EQ(stringArray(request, "arguments"),
              (std::vector<std::string>{restart ? "/SILENT" : "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                        "/NOCANCEL", "/DIR=" + context.installRoot.string(), "/LOG=" + setupLog}));
    EXPECT_EQ(halvane_update::jsonString(request, "setupLog", ""), setupLog);
    EXPECT_EQ(halvane_update::jsonString(request, "installRoot", ""), context.installRoot.string());
    EXPECT_EQ(halvane_update::jsonString(request, "exe", ""), context.exePath.string());
    EXPECT_EQ(stringArray(request, "exeArguments"), std::vector<std::string>(own.begin() + 1, own.end()));
    // The fallback is the opposite of the expected value, so a missing key fails in both passes.
    EXPECT_EQ(halvane_update::jsonBool(request, "relaunch", !restart), restart);
    EXPECT_EQ(halvane_update::jsonString(request, "result", ""), (context.settingsFolder / "last-apply.json").string());
    EXPECT_EQ(halvane_update::jsonString(request, "log", ""), (context.settingsFolder / "update.log").string());
  }
  // The loop ended with restart false, so the line looked for is the one saying relaunch=no.
  bool startedLine = false;
  for (const std::string& line : log.lines())
    startedLine |= line.find("UPDATE apply player 1.0.0 -> 1.1.0 helper started (relaunch=no)") != std::string::npos;
  EXPECT_TRUE(startedLine);

  // A start that fails in a new session is tried once more without one; then the error is given.
  starts.clear();
  platform::setProcessStarterForTesting([&](const platform::ProcessStartRequest& r) {
    starts.push_back(r);
    return platform::ProcessStartResult{false, 0, ENOENT};
  });
  std::string error;
  EXPECT_FALSE(halvane_update::applyUpdate(context, manifest, installer, true, true, error));
  // ENOENT is 2 on Linux, and the number given by the starter is passed on in the message.
  EXPECT_EQ(error, "cannot start the update helper (error 2)");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_TRUE(starts[0].newSession);
  EXPECT_FALSE(starts[1].newSession);
}

TEST_F(ApplyUpdateTest, RefusalsAndTheSetupLogName) {
  platform::setProcessStarterForTesting([](const platform::ProcessStartRequest&) {
    return platform::ProcessStartResult{true, 1, 0};
  });
  // Expired by more than a day: refused and nothing written; by less than a day: applied.
  const std::uint64_t now = halvane_update::nowFileTime();
  // Twice the grace period here and half of it below stay well clear of the limit, so the time
  // that passes during the test cannot change the outcome.
  manifest.expires = now - 2 * halvane_update::kExpiryGraceTicks;
  std::string error;
  EXPECT_FALSE(halvane_update::applyUpdate(context, manifest, "/x.run", true, true, error));
  EXPECT_EQ(error, "the update manifest has expired; the update is not installed");
  // This has to be checked before the accepted call below, which writes the file.
  EXPECT_FALSE(fs::exists(context.settingsFolder / "apply-request.json"));
  manifest.expires = now - halvane_update::kExpiryGraceTicks / 2;
  EXPECT_TRUE(halvane_update::applyUpdate(context, manifest, "/x.run", true, true, error)) << error;

  // A folder separator or control character of a version's build metadata cannot move the log.
  EXPECT_EQ(halvane_update::setupLogName("player", "1.1.0+a/../b\n"), "setup-player-1.1.0+a_.._b_.log");

  // A settings folder below a regular file cannot take the helper.
  writeText(root / "file", "x");
  // Creating a folder under a regular file fails whatever the user's rights are, so the test also
  // holds when run as root.
  context.settingsFolder = root / "file" / "settings";
  // With 0 the manifest is not taken as expired, so the call gets as far as writing the helper.
  manifest.expires = 0;
  EXPECT_FALSE(halvane_update::applyUpdate(context, manifest, "/x.run", true, true, error));
  EXPECT_EQ(error, "cannot write the update helper");
}

TEST_F(ApplyUpdateTest, TheLastApplyIsReportedOnceAndTidiesUp) {
  const fs::path file = context.settingsFolder / "last-apply.json";
  // The text starts with a UTF-8 byte order mark, which the reader has to skip before it parses
  // the object.
  writeText(file,
            "\xEF\xBB\xBF{\"version\":\"1.1.0\",\"from\":\"1.0.0\",\"ok\":true,\"exitCode\":0,\"message\":\"\","
            "\"time\":\"2025-03-07T09:05:00Z\"}");
  writeText(context.updatesFolder / "a.run", "x");
  writeText(context.updatesFolder / "b.partial", "x");
  writeText(context.updatesFolder / "keep.txt", "x");
  for (int i = 0; i < 5; ++i) {
    const fs::path log = context.settingsFolder / ("setup-player-1." + std::to_string(i) + ".0.log");
    writeText(log, "x");
    // File times count in units of 100 ns, so the logs lie exactly one second apart, with log 0
    // the oldest. Setting them keeps the order independent of how fast the files were written.
    platform::setLastWriteFileTime(log, 133000000000000000ull + static_cast<std::uint64_t>(i) * 10000000ull);
  }
  const halvane_update::LastApply last = halvane_update::readLastApply(context);
  EXPECT_TRUE(last.found);
  EXPECT_TRUE(last.ok);
  EXPECT_EQ(last.version, "1.1.0");
  EXPECT_EQ(last.from, "1.0.0");
  EXPECT_EQ(last.exitCode, 0);
  EXPECT_EQ(last.time, "2025-03-07T09:05:00Z");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(context.updatesFolder / "a.run"));
  EXPECT_FALSE(fs::exists(context.updatesFolder / "b.partial"));
  EXPECT_TRUE(fs::exists(context.updatesFolder / "keep.txt"));
  // The three newest logs, 2 to 4, are kept and the two oldest are deleted.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(fs::exists(context.settingsFolder / ("setup-player-1." + std::to_string(i) + ".0.log")), i >= 2) << i;
  // The first read deleted the file, so the same result is not reported a second time.
  EXPECT_FALSE(halvane_update::readLastApply(context).found);

  // "ok" as a text reads as false; a file that is not an object is deleted and ignored; an empty one stays.
  writeText(file, "{\"ok\":\"true\"}");
  const halvane_update::LastApply text = halvane_update::readLastApply(context);
  EXPECT_TRUE(text.found);
  EXPECT_FALSE(text.ok);
  // An exit code that is not in the file reads as -1, which keeps it apart from a successful 0.
  EXPECT_EQ(text.exitCode, -1);
  writeText(file, "[1]");
  EXPECT_FALSE(halvane_update::readLastApply(context).found);
  EXPECT_FALSE(fs::exists(file));
  writeText(file, "");
  EXPECT_FALSE(halvane_update::readLastApply(context).found);
  EXPECT_TRUE(fs::exists(file));
}

// Real runs: the stand-in program, copied into an install folder, starts the real helper and exits;
// the helper waits for it, runs the fixture installer and relaunches it.
class ApplyHelperRun : public ApplyUpdateTest {
 protected:
  void SetUp() override {
    ApplyUpdateTest::SetUp();
    // Replaces the folder chosen by the base class, so it has to follow the base SetUp and come
    // before the folder is created.
    context.settingsFolder = root / "settings";
    fs::create_directories(context.installRoot);
    fs::create_directories(context.settingsFolder);
    driver = context.installRoot / "update_apply_driver";
    // The driver has to lie in the install folder, as the installed program would. copy_file takes
    // the permissions along, so the copy can be executed.
    fs::copy_file(HALVANE_APPLY_DRIVER_PATH, driver);
    setup = context.updatesFolder / "cccccccccccccccc-setup-1.1.0.run";
  }

  // Starts the driver and waits (at most a minute) for the helper's result and, when asked, the relaunch.
  void run(const std::string& sha256, bool relaunch) {
    // The order is the driver's own: folders, installer, hash, version, relaunch flag. The last
    // argument has a space in it, so a relaunch that splits or joins arguments shows up in the run
    // record.
    arguments = {driver.string(),  context.settingsFolder.string(), context.updatesFolder.string(), setup.string(),
                 sha256,           "1.1.0",                         relaunch ? "1" : "0",           "--extra arg"};
    platform::ProcessStartRequest request{driver, arguments};
    const platform::ProcessStartResult started = platform::startProcess(request);
    ASSERT_TRUE(started.started);
    const fs::path result = context.settingsFolder / "last-apply.json";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // The helper replaces whatever stands at the result's path by a regular file of its own.
    auto finished = [&] {
      // The status is taken without following links, so a link planted at the result's path does
      // not count as a result. With a relaunch there must also be two recorded runs, the first
      // start and the relaunch.
      return fs::is_regular_file(fs::symlink_status(result)) && (!relaunch || runs().size() == 2);
    };
    // The driver is reaped only after this loop, so it may remain as a zombie while the helper
    // works.
    while (!finished() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int status = 0;
    ::waitpid(static_cast<pid_t>(started.pid), &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // A fatal assertion returns from run() alone; the calling test goes on, and so does the
    // cleanup it does after the call.
    ASSERT_TRUE(finished()) << readAll(context.settingsFolder / "update.log");
  }
  // The driver leaves one line for each of its runs. A file that does not exist yet gives an empty
  // list, so this can be polled from the start.
  std::vector<std::string> runs() {
    std::vector<std::string> lines;
    std::ifstream in(context.settingsFolder / "driver-runs.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // One argument per line, as the fixture installer wrote them; empty when it never ran.
  std::vector<std::string> installerRecord() {
    std::vector<std::string> lines;
    std::ifstream in(root / "installer-args.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path driver, setup;
  std::vector<std::string> arguments;
};

TEST_F(ApplyHelperRun, InstallsAndRelaunchesWithTheSameArguments) {
  // The returned hash is that of the file just written, which the helper compares before it runs
  // the installer.
  const std::string sha =
      testsupport::writeInstallerFile(setup, testsupport::fixtureInstallerScript(root / "installer-args.txt", "1.1.0", 0));
  run(sha, true);
  const halvane_update::LastApply last = halvane_update::readLastApply(context);
  EXPECT_TRUE(last.found);
  EXPECT_TRUE(last.ok) << last.message;
  EXPECT_EQ(last.exitCode, 0);
  EXPECT_EQ(last.version, "1.1.0");
  EXPECT_EQ(last.from, "1.0.0");
  EXPECT_EQ(readAll(context.installRoot / "installed.txt"), "installed 1.1.0\n");
  EXPECT_TRUE(fs::exists(context.installRoot / "unins000"));
  EXPECT_FALSE(fs::exists(setup)) << "a successful install deletes the installer";
  // A run with relaunch is shown as /SILENT, not /VERYSILENT.
  EXPECT_EQ(installerRecord(),
            (std::vector<std::string>{"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/NOCANCEL",
                                      "/DIR=" + context.installRoot.string(),
                                      "/LOG=" + (context.settingsFolder / "setup-player-1.1.0.log").string()}));
  EXPECT_EQ(readAll(context.settingsFolder / "setup-player-1.1.0.log"), "setup ran\n");
  const std::vector<std::string> lines = runs();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], lines[1]) << "relaunched with the same arguments";
  const std::string updateLog = readAll(context.settingsFolder / "update.log");
  EXPECT_NE(updateLog.find(" apply player 1.0.0 -> 1.1.0, waiting for process "), std::string::npos) << updateLog;
  // The helper is a Python script, so its log spells the boolean as True.
  EXPECT_NE(updateLog.find(" result ok=True exit=0"), std::string::npos) << updateLog;
  EXPECT_NE(updateLog.find(" relaunched " + driver.string() + " "), std::string::npos) << updateLog;
}

// The helper's files under a permissive umask and with links planted among them: last-apply.json is
// the user's alone and update.log no more than 0644, while the installer inherits the umask as it
// was; a link at update.log or at last-apply.json is not written through, and a link at the
// installer's path is neither made executable nor run.
TEST_F(ApplyHelperRun, ItsFilesUnderAPermissiveUmaskAndPlantedLinks) {
  // The target of the planted links lies outside the settings and updates folders, and its
  // contents and mode tell whether anything went through a link.
  const fs::path elsewhere = root / "elsewhere";
  const std::string script = testsupport::fixtureInstallerScript(root / "installer-args.txt", "1.1.0", 0);
  // Puts the umask command right after the interpreter line: the script's own first line is cut
  // off at its line break and a new one is put in front.
  const std::string recordingUmask =
      "#!/bin/sh\numask > '" + (root / "installer-umask.txt").string() + "'\n" + script.substr(script.find('\n') + 1);
  struct Row {
    const char* name;
    const char* link;  // "log", "result", "installer" or ""
    bool installs;
  };
  const Row rows[] = {
      {"no links", "", true},
      {"update.log is a link", "log", true},
      {"last-apply.json is a link", "result", true},
      {"the installer is a link", "installer", false},
  };
  // Gives the mode of the path itself, not of a link's target, without the set-id and sticky bits.
  const auto modeOf = [](const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows share one root, so the traces of the row before have to go. Removing a link removes
    // the link and leaves its target.
    for (const char* name : {"driver-runs.txt", "update.log", "last-apply.json"})
      fs::remove(context.settingsFolder / name);
    for (const fs::path& path : {root / "installer-args.txt", root / "installer-umask.txt", setup,
                                 context.installRoot / "installed.txt"})
      fs::remove(path);
    // In the installer row the target holds the very script whose hash is handed over, so a wrong
    // hash cannot be the reason for the refusal; the link has to be.
    testsupport::writeInstallerFile(elsewhere, row.link == std::string("installer") ? recordingUmask : "not ours\n");
    // Mode 0644, without execute rights: a helper that made the linked installer executable would
    // be caught by the mode check further down.
    fs::permissions(elsewhere, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read);
    const std::string sha = testsupport::sha256HexOf(recordingUmask);
    if (row.link == std::string("log")) fs::create_symlink(elsewhere, context.settingsFolder / "update.log");
    if (row.link == std::string("result")) fs::create_symlink(elsewhere, context.settingsFolder / "last-apply.json");
    if (row.link == std::string("installer")) {
      fs::create_directories(setup.parent_path());
      fs::create_symlink(elsewhere, setup);
    } else {
      testsupport::writeInstallerFile(setup, recordingUmask);
    }

    // The umask belongs to the whole process and is inherited by the driver, the helper and the
    // installer. It is put back right after the run so that later files are not affected.
    const mode_t previous = ::umask(0);
    run(sha, false);
    ::umask(previous);

    const fs::path result = context.settingsFolder / "last-apply.json";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(result)));
    // Mode 0600 although the umask takes nothing away, so the helper must set the restriction
    // itself.
    EXPECT_EQ(modeOf(result), fs::perms::owner_read | fs::perms::owner_write);
    // In the row with a link at update.log the check that counts is the one on the link's target
    // below.
    if (row.link != std::string("log")) {
      EXPECT_EQ(modeOf(context.settingsFolder / "update.log"),
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
    EXPECT_EQ(modeOf(elsewhere),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(readAll(elsewhere), row.link == std::string("installer") ? recordingUmask : "not ours\n");
    const halvane_update::LastApply last = halvane_update::readLastApply(context);
    EXPECT_EQ(last.ok, row.installs) << last.message;
    EXPECT_EQ(fs::exists(context.installRoot / "installed.txt"), row.installs);
    if (row.installs) {
      EXPECT_EQ(readAll(root / "installer-umask.txt"), "0000\n") << "the installer inherits the umask unchanged";
    } else {
      // The recording is the script's first command, so a missing file means that the script did
      // not even begin.
      EXPECT_FALSE(fs::exists(root / "installer-umask.txt")) << "the linked installer ran";
      EXPECT_EQ(last.message, "the downloaded installer is not a regular file: " + setup.string());
    }
  }
}

TEST_F(ApplyHelperRun, AChangedInstallerIsNotRunAndAFailedInstallIsReported) {
  // This stays the hash of the first contents; the overwrite that follows changes the file but not
  // the value given to the helper.
  const std::string sha =
      testsupport::writeInstallerFile(setup, testsupport::fixtureInstallerScript(root / "installer-args.txt", "1.1.0", 0));
  // The installer changed on disk after its download was verified.
  testsupport::writeInstallerFile(setup, testsupport::fixtureInstallerScript(root / "installer-args.txt", "6.6.6", 0));
  run(sha, false);
  halvane_update::LastApply last = halvane_update::readLastApply(context);
  EXPECT_TRUE(last.found);
  EXPECT_FALSE(last.ok);
  EXPECT_EQ(last.exitCode, -1);
  // rfind from position 0 matches at the start alone, so the hash that follows in the message is
  // left open.
  EXPECT_EQ(last.message.rfind("the downloaded installer changed on disk (SHA-256 ", 0), 0u) << last.message;
  EXPECT_FALSE(fs::exists(root / "installer-args.txt")) << "the changed installer ran";
  EXPECT_FALSE(fs::exists(context.installRoot / "installed.txt"));
  EXPECT_EQ(runs().size(), 1u) << "relaunched although not asked";

  // An installer that fails: its exit code and log in the message, the program relaunched anyway.
  fs::remove(context.settingsFolder / "driver-runs.txt");
  // The run record was removed first because an old line in it would make the driver's next start
  // look like the relaunch: two lines would stand there before the helper had done its work.
  const std::string failing =
      testsupport::writeInstallerFile(setup, testsupport::fixtureInstallerScript(root / "installer-args.txt", "1.1.0", 3));
  run(failing, true);
  EXPECT_TRUE(fs::exists(setup)) << "a failed installer is kept";
  last = halvane_update::readLastApply(context);
  EXPECT_FALSE(last.ok);
  // The 3 is the exit code given to the fixture script above, passed through by the helper.
  EXPECT_EQ(last.exitCode, 3);
  EXPECT_EQ(last.message,
            "installer exit code 3 (log: " + (context.settingsFolder / "setup-player-1.1.0.log").string() + ")");
  EXPECT_EQ(runs().size(), 2u);
}

// Two windows that close with the same update pending start two helpers: the installer runs once,
// not twice at the same time into the same folder, and the second helper leaves the first one's
// success as it is instead of reporting the installer it no longer finds.
TEST_F(ApplyHelperRun, TwoHelpersForOneUpdateInstallItOnce) {
  // The installer adds "ran" on each run, and "overlap" when mkdir finds the busy folder of
  // another run. mkdir either creates the folder or fails, so two runs cannot both take it, and
  // the one-second sleep keeps the folder in place long enough for an overlap to show.
  const fs::path ran = root / "installer-ran.txt";
  const fs::path busy = root / "installer-busy";
  const std::string sha = testsupport::writeInstallerFile(
      setup, "#!/bin/sh\nmkdir '" + busy.string() + "' || echo overlap >> '" + ran.string() + "'\necho ran >> '" +
                 ran.string() + "'\nsleep 1\nrmdir '" + busy.string() + "'\nexit 0\n");
  const fs::path log = context.settingsFolder / "update.log";
  // Counts how often a text stands in the log; a log that does not exist yet counts 0, so this can
  // be polled before a helper has written anything.
  const auto count = [&](const std::string& text) {
    const std::string all = fs::exists(log) ? readAll(log) : std::string();
    std::size_t n = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  };
  // Polls for at most a minute and asks once more at the end, so a condition met during the last
  // sleep still counts.
  const auto waitFor = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };
  for (std::size_t helper = 1; helper <= 2; ++helper) {
    // Each stand-in applies on its first run; the second helper starts once the first has its request.
    fs::remove(context.settingsFolder / "driver-runs.txt");
    arguments = {driver.string(), context.settingsFolder.string(), context.updatesFolder.string(), setup.string(),
                 sha, "1.1.0", "0"};
    const platform::ProcessStartResult started = platform::startProcess({driver, arguments});
    ASSERT_TRUE(started.started);
    // The driver is reaped here, before the test waits for its helper, so the process that the
    // helper waits for is really gone.
    int status = 0;
    ::waitpid(static_cast<pid_t>(started.pid), &status, 0);
    // Both drivers write the same request file. Waiting for one such log line after the first
    // start and two after the second makes sure that a helper has its request before the next one
    // is written.
    ASSERT_TRUE(waitFor([&] { return count(", waiting for process ") == helper; })) << readAll(log);
  }
  // A helper ends with either line, so the sum is 2 once both are done, for example one result and
  // one "already installed".
  ASSERT_TRUE(waitFor([&] { return count(" result ok=") + count(" already installed by another helper") == 2; }))
      << readAll(log);
  // A single line rules out both a second run and an overlap.
  EXPECT_EQ(readAll(ran), "ran\n");
  const halvane_update::LastApply last = halvane_update::readLastApply(context);
  EXPECT_TRUE(last.ok) << last.message;
  EXPECT_EQ(last.version, "1.1.0");
}

}  // namespace

}  // namespace apply_update_test

// The real program meeting a GPU that keeps losing its device: three reloads in the same process
// (the second and third in GPU safe mode), then a scripted run ends on the error page, while a run
// without a script hands over to a relaunched copy of itself and ends with exit code 75.

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/log_files_util.h"
#include "platform/text.h"
#include "support/program_run.h"
#include "support/scene_package_writer.h"

namespace device_loss_run_test {

namespace {

namespace fs = std::filesystem;
using log_files_test::freshFolder;
using log_files_test::readBytes;
using log_files_test::writeBytes;

// Every device is removed when it is about to run this command list: past the scene build, in the
// first frames.
constexpr const char* kFaults = "removed=10";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

fs::path writeRoomPackage(const fs::path& folder) {
  const fs::path package = folder / "room";
  testsupport::ScenePackageSpec room;
  room.title = "Room";
  testsupport::scenePackageManifest(room).writeFolder(package);
  return package;
}

testsupport::ProgramRunOptions faultyGpu(const fs::path& folder) {
  testsupport::ProgramRunOptions options;
  options.environment = {{"HALVANE_CPU_DEVICE_FAULTS", kFaults}, {"HALVANE_CACHE_DIR", (folder / "cache").string()}};
  return options;
}

// The text of every log file in the folder whose text contains the part.
std::string logContaining(const fs::path& folder, const std::string& part) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".log") continue;
    const std::string text = readBytes(entry.path());
    if (contains(text, part)) return text;
  }
  return {};
}

TEST(DeviceLossRun, ThreeReloadsThenAScriptedRunEndsOnTheErrorPage) {
  const fs::path folder = freshFolder();
  writeBytes(folder / "script.txt", "600 quit\n");
  const testsupport::ProgramResult r = testsupport::runPlayer(
      {"--hidden", "--resolution", "320x180", "--no-settings", "--log-dir", (folder / "logs").string(), "--instance-id",
       "loss", "--input-script", (folder / "script.txt").string(), writeRoomPackage(folder).string()},
      faultyGpu(folder));
  const std::string log = readBytes(folder / "logs" / "loss.log");
  EXPECT_EQ(r.exitCode, 4) << log;
  for (const char* attempt : {"1", "2", "3"}) {
    EXPECT_TRUE(contains(log, std::string("PLAYER GPU RECOVERY attempt=") + attempt + " error=")) << log;
  }
  EXPECT_FALSE(contains(log, "PLAYER GPU RECOVERY attempt=4")) << log;
  EXPECT_EQ(count(log, "result=fresh"), 3u) << log;
  // Safe mode comes with the second reload and stays.
  const std::size_t safe = log.find("GPU SAFE MODE on");
  ASSERT_NE(safe, std::string::npos) << log;
  EXPECT_GT(safe, log.find("PLAYER GPU RECOVERY attempt=2"));
  EXPECT_LT(safe, log.find("PLAYER GPU RECOVERY attempt=3"));
  EXPECT_TRUE(contains(log, "reason=second GPU device loss")) << log;
  EXPECT_FALSE(contains(log, "GPU RELAUNCH")) << log;
  EXPECT_FALSE(fs::exists(folder / "cache" / "recovery" / "gpu-relaunch-history.txt"));
}

TEST(DeviceLossRun, AnUnscriptedRunRelaunchesItselfAndTheChildRunsToItsEnd) {
  const fs::path folder = freshFolder();
  const fs::path logs = folder / "logs";
  // One relaunch a minute ago: this one is the second within ten minutes, so its child may not
  // relaunch again and ends on its own error page.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  fs::create_directories(folder / "cache" / "recovery");
  writeBytes(folder / "cache" / "recovery" / "gpu-relaunch-history.txt", std::to_string(now - 60) + "\r\n");

  // The orphaned child becomes this process's own, so that its exit can be awaited.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const testsupport::ProgramResult parent = testsupport::runPlayer(
      {"--hidden", "--resolution", "320x180", "--no-settings", "--exit-after", "600", "--log-dir", logs.string(),
       writeRoomPackage(folder).string()},
      faultyGpu(folder));
  EXPECT_EQ(parent.exitCode, 75) << parent.out << parent.err;
  const std::size_t at = parent.out.find("GPU RELAUNCH child_pid=");
  ASSERT_NE(at, std::string::npos) << parent.out;
  std::int64_t childPid = 0;
  ASSERT_TRUE(platform::parseInt(parent.out.substr(at + 23, parent.out.find(' ', at + 23) - at - 23), childPid));
  EXPECT_TRUE(contains(parent.out, "GPU RELAUNCH needed why=3 recoveries recent=1\n")) << parent.out;
  EXPECT_TRUE(contains(parent.out, " attempt=2 safe_mode=1 exit_code=75\n")) << parent.out;
  // The parent ended at once: no exit line, no session end.
  const std::string parentLog = logContaining(logs, "GPU RELAUNCH child_pid=");
  EXPECT_FALSE(contains(parentLog, "PLAYER EXIT")) << parentLog;

  int status = 0;
  ASSERT_EQ(::waitpid(static_cast<pid_t>(childPid), &status, 0), static_cast<pid_t>(childPid));
  ASSERT_TRUE(WIFEXITED(status));
  const std::string child = logContaining(logs, "GPU RELAUNCH started player");
  EXPECT_EQ(WEXITSTATUS(status), 4) << child;
  EXPECT_TRUE(contains(child, "GPU RELAUNCH started player attempt=2 safe_mode=1 previous_ended=1\n")) << child;
  EXPECT_TRUE(contains(child, "reason=restarted after repeated GPU device losses")) << child;
  // The child opened the same package, lost its devices as well and was refused a third relaunch.
  EXPECT_TRUE(contains(child, "PLAYER GPU RECOVERY attempt=3")) << child;
  EXPECT_TRUE(contains(child, "GPU RELAUNCH needed why=3 recoveries recent=2\n")) << child;
  EXPECT_TRUE(contains(child, "PLAYER EXIT code=4")) << child;
  // The hand-over file is gone; the history holds both relaunches.
  for (const auto& entry : fs::directory_iterator(folder / "cache" / "recovery")) {
    EXPECT_NE(entry.path().extension(), ".handoff") << entry.path();
  }
  EXPECT_EQ(count(readBytes(folder / "cache" / "recovery" / "gpu-relaunch-history.txt"), "\r\n"), 2u);
}

}  // namespace

}  // namespace device_loss_run_test

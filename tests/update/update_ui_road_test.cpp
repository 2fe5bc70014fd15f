// The whole road of an update on the real engine, run by the stand-in program: the start-up check
// against the local update host, the download, restart to install, the exit hook, the apply helper,
// the fixture installer, the relaunch with the same arguments and the notice of the next start; and a
// program that ends while its download runs.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_start.h"
#include "support/https_server.h"
#include "support/program_run.h"
#include "support/manifest_builder.h"
#include "support/update_installer.h"
#include "support/update_signing.h"
#include "update_test_keys.h"

namespace update_ui_road_test {

namespace {

namespace fs = std::filesystem;
using updatetest::readAll;

std::vector<std::string> linesOf(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

template <class Condition>
bool waitFor(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!condition() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return condition();
}

class UpdateUiRoad : public ::testing::Test {
 protected:
  UpdateUiRoad() : server(ca) {}

  void SetUp() override {
    root = fs::path(std::getenv("TMPDIR")) / "road";
    fs::remove_all(root);
    install = root / "install";
    settings = root / "settings";
    fs::create_directories(install);
    fs::create_directories(settings);
    driver = install / "update_apply_driver";
    fs::copy_file(HALVANE_APPLY_DRIVER_PATH, driver);
    std::ofstream(settings / "update.ini") << "[update]\nproxy=none\n";

    installer = testsupport::fixtureInstallerScript(root / "installer-args.txt", "1.1.0", 0);
    const std::string manifest =
        "{\"schema\":1,\"product\":\"player\",\"channel\":\"stable\",\"version\":\"1.1.0\","
        "\"releaseDate\":\"2025-01-31\",\"files\":[{\"kind\":\"installer\",\"name\":\"setup-1.1.0.run\","
        "\"path\":\"setup-1.1.0.run\",\"size\":" +
        std::to_string(installer.size()) + ",\"sha256\":\"" + testsupport::sha256HexOf(installer) + "\"}]}";
    testsupport::HttpsRoute latest;
    latest.body = testsupport::signedEnvelopeText(manifest, key, "a1");
    server.route("/halvane/stable/player/latest.json", latest);
  }

  platform::ProcessStartResult startDriver(const std::string& until) {
    arguments = {driver.string(),       "--ui", settings.string(), (root / "updates").string(), server.baseUrl(),
                 ca.caFile().string(), key.publicBlobBase64(), until};
    const platform::ProcessStartResult started = platform::startProcess(platform::ProcessStartRequest{driver, arguments});
    EXPECT_TRUE(started.started);
    return started;
  }
  static int exitCodeOf(const platform::ProcessStartResult& started) {
    int status = 0;
    ::waitpid(static_cast<pid_t>(started.pid), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  testsupport::TestCertificateAuthority ca;
  testsupport::TestHttpsServer server;
  testsupport::UpdateSigningKey key;
  fs::path root, install, settings, driver;
  std::string installer;
  std::vector<std::string> arguments;
};

TEST_F(UpdateUiRoad, CheckDownloadRestartInstallRelaunchAndReport) {
  testsupport::HttpsRoute setup;
  setup.body = installer;
  server.route("/halvane/stable/player/setup-1.1.0.run", setup);

  const platform::ProcessStartResult first = startDriver("restart");
  EXPECT_EQ(exitCodeOf(first), 0);
  // The relaunched driver may have made the file and not yet written its line.
  ASSERT_TRUE(waitFor([&] { return !linesOf(settings / "driver-notices.txt").empty(); }))
      << readAll(settings / "update.log");

  EXPECT_EQ(linesOf(settings / "driver-notices.txt"),
            std::vector<std::string>{"Halvane Player was updated to 1.1.0 | Updated from 1.0.0."});
  const std::vector<std::string> runs = linesOf(settings / "driver-runs.txt");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], runs[1]) << "relaunched with the same arguments";
  EXPECT_EQ(readAll(install / "installed.txt"), "installed 1.1.0\n");
  const std::vector<std::string> installerArguments = linesOf(root / "installer-args.txt");
  ASSERT_FALSE(installerArguments.empty());
  EXPECT_EQ(installerArguments[0], "/SILENT") << "a restart shows the installer's progress";

  const std::string log = readAll(settings / "update.log");
  for (const char* line :
       {" start player version=1.0.0 channel=stable enabled=yes", " download verified ",
        " restart requested to install 1.1.0", " apply player 1.0.0 -> 1.1.0 helper started (relaunch=yes)",
        " result ok=True exit=0", " start player version=1.1.0 channel=stable enabled=yes",
        " last apply: ok=1 1.0.0 -> 1.1.0 "})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(UpdateUiRoad, AProgramThatEndsDuringItsDownloadEndsCleanly) {
  testsupport::HttpsRoute setup;
  setup.behaviour = testsupport::HttpsRoute::Behaviour::stall;
  server.route("/halvane/stable/player/setup-1.1.0.run", setup);
  server.setConnectionTimeLimit(std::chrono::seconds(5));

  const platform::ProcessStartResult started = startDriver("download");
  auto asked = [&] {
    for (const testsupport::HttpsRequestRecord& r : server.requests())
      if (r.path == "/halvane/stable/player/setup-1.1.0.run") return true;
    return false;
  };
  const bool reached = waitFor(asked);
  // The worker now waits inside the network library for an answer that does not come.
  std::ofstream(settings / "stop-now") << "\n";
  EXPECT_TRUE(reached) << readAll(settings / "update.log");
  EXPECT_EQ(exitCodeOf(started), 0);
  EXPECT_FALSE(fs::exists(settings / "apply-request.json")) << "nothing was downloaded, so nothing is installed";
}

// The program's own road, in a build of the player whose only difference is the update service of
// this test (a throw-away key, the local host and its authority): an installed copy checks at start,
// the popup shows the download, the installer is downloaded and verified with its embedded signature,
// and when the user closes the window once it is ready, the installer runs at exit.
TEST_F(UpdateUiRoad, TheProgramChecksShowsDownloadsAndInstallsAtExit) {
  const testsupport::UpdateSigningKey codeSigner;
  const std::string signedInstaller =
      testsupport::signedBytes(testsupport::fixtureInstallerScript(root / "installer-args.txt", "99.0.0", 0),
                               codeSigner, "Halvane Test Build");
  const std::string manifest =
      "{\"schema\":1,\"product\":\"player\",\"channel\":\"stable\",\"version\":\"99.0.0\","
      "\"releaseDate\":\"2025-01-31\",\"files\":[{\"kind\":\"installer\",\"name\":\"setup-99.0.0.run\","
      "\"path\":\"setup-99.0.0.run\",\"size\":" +
      std::to_string(signedInstaller.size()) + ",\"sha256\":\"" + testsupport::sha256HexOf(signedInstaller) +
      "\",\"authenticode\":true}]}";
  testsupport::HttpsRoute latest, setup;
  latest.body = testsupport::signedEnvelopeText(manifest, key, "a1");
  server.route("/halvane/stable/player/latest.json", latest);
  setup.body = signedInstaller;
  server.route("/halvane/stable/player/setup-99.0.0.run", setup);

  // An installed copy: the installed-copy marker beside the program.
  const fs::path program = install / "halvane-player";
  fs::copy_file(HALVANE_UPDATE_ROAD_PLAYER_PATH, program);
  std::ofstream(install / "unins000").close();
  const fs::path road = root / "road.txt";
  std::ofstream(road) << "host=" << server.baseUrl() << "\nfallback=" << server.baseUrl()
                      << "\nmanifestKey=a1:" << key.publicBlobBase64()
                      << "\ncodeSigningKey=Halvane Test Build=" << codeSigner.publicBlobBase64()
                      << "\nca=" << ca.caFile().string() << "\nquitWhen=99.0.0 is ready to install | Restart and update"
                      << "\nlog=" << (settings / "update.log").string() << "\n";
  // A home of its own, whatever the environment this test runs in: the updates folder among it.
  const fs::path home = root / "home";
  testsupport::ProgramRunOptions options;
  options.environment = {{"HALVANE_TEST_UPDATE_ROAD", road.string()},
                         {"HOME", home.string()},
                         {"XDG_DATA_HOME", (home / "data").string()},
                         {"XDG_CONFIG_HOME", (home / "config").string()},
                         {"XDG_CACHE_HOME", (home / "cache").string()},
                         {"XDG_STATE_HOME", (home / "state").string()},
                         {"LOCALAPPDATA", (home / "data").string()},
                         {"APPDATA", (home / "config").string()},
                         {"QT_QPA_PLATFORM", "offscreen"}};
  const testsupport::ProgramResult run =
      testsupport::runProgram(program.string(), {"--settings", (settings / "player.ini").string()}, options);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The helper waits for the program to end, then installs, records the result and deletes the
  // installed update.
  const fs::path updates = home / "data" / "Halvane" / "updates" / "player";
  std::error_code noFolder;
  ASSERT_TRUE(waitFor([&] { return fs::exists(settings / "last-apply.json") && fs::is_empty(updates, noFolder); }))
      << readAll(settings / "update.log");

  const std::string log = readAll(settings / "update.log");
  std::size_t at = 0;
  for (const std::string& line : std::vector<std::string>{
           " start player version=", " enabled=yes", " manifest stable 99.0.0 from " + server.baseUrl(),
        " ui popup: Halvane Player 99.0.0 ", " download verified ",
        " ui popup: Halvane Player 99.0.0 is ready to install | Restart and update",
        " -> 99.0.0 helper started (relaunch=no)", " result ok=True exit=0"}) {
    const std::size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << log;
    if (found != std::string::npos) at = found + line.size();
  }
  EXPECT_NE(run.out.find("PLAYER EXIT code=0"), std::string::npos) << run.out;
  EXPECT_EQ(readAll(install / "installed.txt"), "installed 99.0.0\n");
  const std::vector<std::string> installerArguments = linesOf(root / "installer-args.txt");
  ASSERT_FALSE(installerArguments.empty());
  EXPECT_EQ(installerArguments[0], "/VERYSILENT") << "installed at exit, without a window";
}

}  // namespace

}  // namespace update_ui_road_test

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

}  // namespace

}  // namespace update_ui_road_test

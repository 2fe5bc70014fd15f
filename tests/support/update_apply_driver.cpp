// A stand-in for the program in the updater's tests. It appends its arguments as one line to
// <settings folder>/driver-runs.txt. In its first form, on its first run it asks for the update to be
// applied (from its own folder as the install folder) and exits, so the helper waits for a real
// process; a relaunched run only records itself:
//
//   update_apply_driver <settings folder> <updates folder> <installer> <sha256> <version> <relaunch 0|1> [more...]
//
// With --ui it runs the updater's user interface on the real engine against an update host: the
// start-up check, the download and, with "restart", restart to install once the installer is ready,
// then the exit hook (the helper relaunches it with the same arguments). A run that starts with the
// report of the last apply writes "<title> | <body>" to <settings folder>/driver-notices.txt and ends.
// With "download" it ends while the download runs, once <settings folder>/stop-now exists. Its
// version is "1.0.0", or the one the fixture installer wrote into installed.txt beside it.
//
//   update_apply_driver --ui <settings folder> <updates folder> <update host> <CA file> <manifest key> restart|download
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/folders.h"
#include "platform/http.h"
#include "platform/process_start.h"
#include "platform/ui_application.h"
#include "update/apply_update.h"
#include "update/update_service.h"
#include "update/update_ui_state.h"

namespace {

void recordRun(const std::filesystem::path& runs, int argc, char** argv) {
  std::ofstream record(runs, std::ios::app);
  for (int i = 1; i < argc; ++i) record << (i > 1 ? " " : "") << argv[i];
  record << "\n";
}

// Ends as the program does: with updater workers started, nothing is torn down under them.
int finish(int code) {
  std::cout.flush();
  if (halvane_update_ui::workerThreadsStarted()) platform::endProcessNow(code);
  return code;
}

int runUpdaterUi(int argc, char** argv) {
  if (argc < 8) return 2;
  const std::filesystem::path settingsFolder = argv[2];
  const std::string until = argv[7];
  recordRun(settingsFolder / "driver-runs.txt", argc, argv);

  platform::setHttpExtraCaFileForTesting(argv[5]);
  halvane_update::ServiceSettings service;
  service.hosts = {argv[4], "https://fallback.invalid"};
  service.manifestKeys = {{"a1", argv[6]}};
  service.webSite = "https://www.example.test";
  // Kept for the whole process: the workers read it.
  new halvane_update::ScopedServiceSettings(service);

  halvane_update::Context context;
  context.product = halvane_update::ProductKind::player;
  context.exePath = platform::executablePath();
  context.installRoot = context.exePath.parent_path();
  context.installedVersion = "1.0.0";
  std::ifstream installed(context.installRoot / "installed.txt");
  std::string word, version;
  if (installed >> word >> version) context.installedVersion = version;
  context.settingsFolder = settingsFolder;
  context.updatesFolder = argv[3];
  context.enabled = true;

  platform::ui::setHiddenRun(true);
  bool closing = false;
  halvane_update_ui::HostCallbacks callbacks;
  callbacks.requestClose = [&closing] { closing = true; };
  const halvane_update_ui::UiContextOwner ui = halvane_update_ui::makeUiContext();
  halvane_update_ui::start(*ui, context, callbacks);
  const halvane_update_ui::State& state = ui->state;
  if (state.phase == halvane_update_ui::Phase::notice) {
    std::ofstream(settingsFolder / "driver-notices.txt", std::ios::app)
        << state.noticeTitle << " | " << state.noticeBody << "\n";
    return finish(0);
  }

  // What the start-up timer does once its delay has passed.
  halvane_update_ui::startCheck(*ui, false, true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!closing && std::chrono::steady_clock::now() < deadline) {
    platform::ui::waitForMessages(20);
    if (until == "restart" && state.phase == halvane_update_ui::Phase::ready && !state.restartRequested)
      halvane_update_ui::restartToInstall(*ui);
    if (until == "download" && std::filesystem::exists(settingsFolder / "stop-now")) break;
  }
  const int code = until == "restart" && !closing ? 3 : 0;
  halvane_update_ui::onAppExit(*ui);
  return finish(code);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--ui") return runUpdaterUi(argc, argv);
  if (argc < 7) return 2;
  const std::filesystem::path settingsFolder = argv[1];
  const std::filesystem::path runs = settingsFolder / "driver-runs.txt";
  const bool firstRun = !std::filesystem::exists(runs);
  recordRun(runs, argc, argv);
  if (!firstRun) return 0;

  halvane_update::Context context;
  context.product = halvane_update::ProductKind::player;
  context.installedVersion = "1.0.0";
  context.exePath = platform::executablePath();
  context.installRoot = context.exePath.parent_path();
  context.settingsFolder = settingsFolder;
  context.updatesFolder = argv[2];
  context.enabled = true;

  halvane_update::Manifest manifest;
  manifest.product = "player";
  manifest.version = argv[5];
  halvane_update::ManifestFile installer;
  installer.kind = "installer";
  installer.name = std::filesystem::path(argv[3]).filename().string();
  installer.sha256 = argv[4];
  manifest.files.push_back(installer);

  const bool relaunch = std::string(argv[6]) == "1";
  std::string error;
  if (!halvane_update::applyUpdate(context, manifest, argv[3], relaunch, relaunch, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}

// A stand-in for the program in the apply helper's tests: it appends its arguments as one line to
// <settings folder>/driver-runs.txt; on its first run it asks for the update to be applied (from its
// own folder as the install folder) and exits, so the helper waits for a real process; a relaunched
// run only records itself.
//
//   update_apply_driver <settings folder> <updates folder> <installer> <sha256> <version> <relaunch 0|1> [more...]
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/folders.h"
#include "update/apply_update.h"

int main(int argc, char** argv) {
  if (argc < 7) return 2;
  const std::filesystem::path settingsFolder = argv[1];
  const std::filesystem::path runs = settingsFolder / "driver-runs.txt";
  const bool firstRun = !std::filesystem::exists(runs);
  {
    std::ofstream record(runs, std::ios::app);
    for (int i = 1; i < argc; ++i) record << (i > 1 ? " " : "") << argv[i];
    record << "\n";
  }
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

#include "app/run_setup.h"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "renderer/event_log.h"
#include "app/log_tee.h"
#include "app/player_app.h"
#include "app/player_settings.h"
#include "app/start_folder.h"
#include "app/system_info.h"
#include "scene/text_helpers.h"
#include "app/version.h"
#include "denoise/denoiser_choice.h"
#include "denoise/idle_denoise.h"
#include "gpu/device_recovery.h"
#include "gpu/gpu_requirements.h"
#include "gpu/pipeline_registry.h"
#include "gpu/relaunch_handoff.h"
#include "gpu/shader_warmup_mode.h"
#include "package/data_locations.h"
#include "package/file_type_registration.h"
#include "package/manifest_lookup.h"
#include "package/session_folder.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/json.h"
#include "platform/local_time.h"
#include "platform/text.h"
#include "platform/ui_application.h"
#include "platform/ui_message_box.h"
#include "ui/themed_message_box.h"
#include "update/update_context.h"
#include "update/update_ui.h"

namespace player {
namespace {
namespace run_setup_local {

namespace fs = std::filesystem;

// One line of the set-up or shutdown on the standard output, flushed at once.
void logLine(const std::string& line) { std::cout << line + "\n" << std::flush; }

// "YYYYMMDD-hhmmss-<pid>" from the local time.
std::string newInstanceId() {
  const platform::CalendarTime t = platform::localCalendarTime(platform::systemNow());
  return platform::formatIntPadded(t.year, 4) + platform::formatIntPadded(t.month, 2) +
         platform::formatIntPadded(t.day, 2) + "-" + platform::formatIntPadded(t.hour, 2) +
         platform::formatIntPadded(t.minute, 2) + platform::formatIntPadded(t.second, 2) + "-" +
         platform::formatUInt(platform::currentProcessId());
}

std::string argumentsText(int argc, const char* const* argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    text += argv[i] ? argv[i] : "";
    text += ' ';
  }
  return text;
}

// Stops the data sweep when it leaves its scope, on every way out of the run: the sweep writes to the
// console streams, which the text log owns until then.
struct SweepStopper {
  SweepStopper() = default;
  SweepStopper(const SweepStopper&) = delete;
  SweepStopper& operator=(const SweepStopper&) = delete;
  ~SweepStopper() { k3pkg::stopDataSweep(); }
};

// A fatal error of the application: its line, its event and, in an interactive run, a box.
void reportFatal(const std::string& message, EventLog& events, bool showBox) {
  std::cerr << "PLAYER FATAL " + message + "\n" << std::flush;
  writeEvent(events, "error", {EventField::fromText("code", "fatal"), EventField::fromText("message", message)});
  if (showBox) themedMessageBox(nullptr, message, kProductName, platform::ui::kMbIconError);
}

int runPlayer(LaunchOptions options, int argc, const char* const* argv) {
  // Loads change the current folder: the paths of the command line are fixed to the start folder.
  makeLaunchPathsAbsolute(options);
  bool managed = !options.instanceId.empty();
  if (options.instanceId.empty()) options.instanceId = newInstanceId();

  const fs::path localAppData = knownFolderPath(platform::KnownFolder::localAppData);
  const fs::path tempFolder = platform::userTempFolder();
  // Without a local data folder the logs go to the player's temp folder, which must be this user's
  // alone, as the session folder's is.
  const fs::path logFolder = !options.logFolder.empty()  ? options.logFolder
                             : !localAppData.empty()     ? localAppData / "Halvane Player" / "logs"
                                                         : privatePlayerTempFolder(tempFolder) / "logs";
  const fs::path sessionFolder = !options.sessionFolder.empty()
                                    ? options.sessionFolder
                                    : defaultRunSessionFolder(tempFolder, options.instanceId);
  platform::createDirectories(logFolder);
  createRunSessionFolder(sessionFolder);

  // The text log comes first: the data locations and their background sweep write log lines, and the
  // sweep must never write while the console streams are being switched to the log.
  ConsoleTee tee(logFolder / (options.instanceId + ".log"));
  const SweepStopper sweepStopper;
  k3pkg::initDataLocations("player", {logFolder});
  if (options.cacheFolder.empty()) {
    const fs::path processTemp = createSessionFolder();
    if (!processTemp.empty()) options.cacheFolder = processTemp / "package";
  }

  EventLog events;
  try {
    events.open(logFolder / (options.instanceId + ".events.jsonl"), toUtf8(options.instanceId));
  } catch (const std::exception& e) {
    // Without its log folder the run cannot keep its records.
    std::cerr << "PLAYER FATAL " + std::string(e.what()) + "\n" << std::flush;
    k3pkg::stopDataSweep();
    tee.restore();
    return 1;
  }

  PlayerSettingsFile settings;
  settings.path = !options.settingsFile.empty() ? options.settingsFile : defaultSettingsPath();
  settings.enabled = !options.noSettings;
  if (settings.enabled) removeStaleSettingsTemporaries(settings.path);

  const GpuCheckResult gpu = checkGpuRequirements();

  RunStartInfo info;
  info.version = kProductVersion;
  info.instance = options.instanceId;
  info.executable = toUtf8(executablePath());
  info.arguments = argumentsText(argc, argv);
  info.cpu = cpuName();
  info.ramMb = installedMemoryMb();
  info.os = osDescription();
  info.gpu = gpu.adapterName;
  info.vramMb = static_cast<std::int64_t>(gpu.dedicatedVideoMemoryMb);
  info.driver = gpu.driverVersion;
  info.sessionFolder = toUtf8(sessionFolder);
  info.processId = static_cast<std::int64_t>(platform::currentProcessId());
  logLine(startLine(info));
  writeEvent(events, "session_start", sessionStartFields(info));

  const bool automated = isAutomatedRun(options);
  if (automated) managed = true;
  platform::ui::setHiddenRun(options.hidden);

  halvane_update::Context& updater = halvane_update::processContext();
  updater = halvane_update::detectContext(executablePath(), kProductVersion, settings.path,
                                          managed || options.noSettings);
  if (!updater.enabled) logLine("PLAYER UPDATES off: " + platform::logSafe(updater.disabledReason));

  {
    // The line is passed on whole, so that no line of the data sweep lands inside it.
    std::ostringstream line;
    const std::optional<std::string> state = k3pkg::startupFileTypeCheck(options.noRegister || automated, line);
    std::cout << line.str() << std::flush;
    if (state) writeEvent(events, "file_type", {EventField::fromText("state", *state)});
  }

  const SteadyTime startTime = platform::steadyNow();

  if (std::optional<RelaunchHandoff> handoff = readRelaunchHandoff()) {
    pendingRelaunchHandoff() = *handoff;
    const bool previousEnded = waitForParentExit(handoff->parentProcessId, 30000);
    logLine("GPU RELAUNCH started player attempt=" + platform::formatInt(handoff->attempt) +
            " safe_mode=" + (handoff->safeMode ? "1" : "0") + " previous_ended=" + (previousEnded ? "1" : "0"));
    if (handoff->safeMode) enterGpuSafeMode("restarted after repeated GPU device losses");
    if (gpu::probeFreshDevice(20.0) != 0) logLine("GPU RELAUNCH no fresh device yet");
  }

  // The updater UI of the run: the application shows it, the exit hook below installs what it downloaded.
  halvane_update_ui::UiContextOwner updaterUi = halvane_update_ui::makeUiContext();
  int exitCode = 0;
  try {
    PlayerApp app(options, settings, &events, sessionFolder, updaterUi.get());
    exitCode = app.run();
  } catch (const std::exception& e) {
    reportFatal(e.what(), events, !automated);
    exitCode = 1;
  } catch (const platform::JsonError& e) {
    reportFatal(e.message(), events, false);
    exitCode = 1;
  }

  releaseNgxIfUnused();
  idle_denoise::releaseSharedDevice(2000);
  idle_denoise::endSharedDevice();
  halvane_update_ui::onAppExit(*updaterUi);
  updaterUi.reset();
  // The sweep's last lines come before the exit line, and it writes nothing once the log closes.
  k3pkg::stopDataSweep();
  writeEvent(events, "session_end",
             {EventField::fromInt("exit_code", exitCode),
              EventField::fromNumber("wall_seconds",
                                     std::chrono::duration<double>(platform::steadyNow() - startTime).count())});
  logLine("PLAYER EXIT code=" + platform::formatInt(exitCode));
  removeRunSessionFolderIfEmpty(sessionFolder);
  tee.restore();

  const gpu::PipelineStats warmup = gpu::PipelineRegistry::stats();
  if (warmup.done < warmup.queued || halvane_update_ui::workerThreadsStarted()) {
    // Unfinished warm-up workers are neither waited for nor destroyed, and nothing that an updater
    // worker may still be using (a network or crypto library among it) is torn down under it.
    std::cout.flush();
    cleanupSessionAtExit();
    std::_Exit(exitCode);
  }
  events.close();
  return exitCode;
}

}  // namespace run_setup_local
}  // namespace

int runSystemModesOrPlayer(LaunchOptions options, int argc, const char* const* argv) {
  switch (options.mode) {
    case LaunchMode::registerFileType:
      return k3pkg::finishMode(k3pkg::runRegisterFileTypeMode(), std::cout);
    case LaunchMode::unregisterFileType:
      return k3pkg::finishMode(k3pkg::runUnregisterFileTypeMode(), std::cout);
    case LaunchMode::warmShaders:
      return warmShaders();
    case LaunchMode::info:
      return k3pkg::runInfoMode(options.packagePath, std::cout, std::cerr);
    default:
      break;
  }
  return run_setup_local::runPlayer(std::move(options), argc, argv);
}

}  // namespace player

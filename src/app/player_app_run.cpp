/*
 * Drives one run of the player, from its start options to the exit code. run() calls setUpRun()
 * once, repeats turn() until it returns false or running is cleared, and finishes with endRun(); a
 * code returned by the set-up skips both the loop and endRun(). A turn drains window messages and
 * then waits on a load, starts a pending open, or polls input, dispatches it and draws a frame.
 * The frame and status time marks are set anew after a load, so that its duration does not count
 * as a time step.
 */
#include <iostream>
#include <system_error>

#include "app/folder_creation.h"
#include "app/player_app.h"
#include "app/resolution_text.h"
#include "app/start_folder.h"
#include "gpu/pipeline_registry.h"
#include "package/manifest_lookup.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "platform/ui_application.h"
#include "update/update_context.h"
#include "update/update_ui.h"

namespace player {
namespace {
namespace player_app_run_local {

constexpr int kLoadingWaitMs = 80;
constexpr int kIdleWaitMs = 30;
// Longest step, in seconds, that one turn may pass on: a turn that comes 2 s after the last one
// still counts as 0.25 s.
constexpr double kMaxTimeStep = 0.25;

double secondsBetween(SteadyTime from, SteadyTime to) { return std::chrono::duration<double>(to - from).count(); }

// Quality from its settings or manifest text: -1 when the text names no preset.
std::int32_t qualityFromSetting(const std::string& text) {
  if (text == "performance") return 0;
  if (text == "quality") return 2;
  if (text == "balanced") return 1;
  return -1;
}

// "%d:%02d" of whole minutes and the remaining seconds.
std::string minutesAndSeconds(double seconds) {
  // 125.9 becomes 125 and reads "2:05"; a negative value or NaN fails the comparison and reads
  // "0:00".
  const std::int64_t whole = seconds > 0.0 ? static_cast<std::int64_t>(seconds) : 0;
  return platform::formatInt(whole / 60) + ":" + platform::formatIntPadded(whole % 60, 2);
}

}  // namespace player_app_run_local
}  // namespace

// Returns an exit code to end the run at once, or nothing to go on. Quality and size are each
// taken from the first source that has them: option, settings file, package manifest, fixed
// default.
std::optional<std::int32_t> PlayerApp::setUpRun() {
  const std::string qualitySetting =
      settings.enabled ? readPlayerSetting(settings, setting::kQuality, "") : std::string();

  if (options.idleDenoise >= 0) {
    idleDenoiseEnabled = options.idleDenoise != 0;
  } else {
    // Only the exact text "0" turns it off.
    idleDenoiseEnabled = readPlayerSetting(settings, setting::kIdleDenoise, "1") != "0";
  }
  const platform::IntParse delay =
      platform::parseIntPrefix(readPlayerSetting(settings, setting::kIdleDenoiseDelayMs, "250"));
  // Text that is no number counts as 0; the 250 above stands in only for a value that is not
  // there. The rest is held to 0..5000, so "9000" becomes 5000.
  const std::int64_t delayMs = delay.status == platform::ParseStatus::invalid ? 0 : delay.value;
  idleDenoiseDelayMs = static_cast<std::int32_t>(delayMs < 0 ? 0 : (delayMs > 5000 ? 5000 : delayMs));
  const std::string denoiseQuality = readPlayerSetting(settings, setting::kIdleDenoiseQuality, "high");
  // These numbers run opposite to those of the render quality: 0 is the highest, and an unknown
  // word also gives 0.
  idleDenoiseQuality = denoiseQuality == "fast" ? 2 : (denoiseQuality == "balanced" ? 1 : 0);

  // 0 is a real quality, so a negative number means undecided here and in the steps below.
  std::int32_t chosenQuality = options.quality >= 0 ? options.quality : player_app_run_local::qualityFromSetting(qualitySetting);

  // A width of 0 means that no size is chosen yet; the height is never tested and always follows
  // the source of the width.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  if (options.width != 0) {
    width = options.width;
    height = options.height;
  } else {
    // A size from the settings file is held to the range the command line accepts.
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    if (readResolutionText(readPlayerSetting(settings, setting::kResolution, ""), w, h) && renderSizeInRange(w, h)) {
      width = w;
      height = h;
    }
  }

  // The manifest is read only when the options and settings left something open, and fills only
  // that part: with quality 2 already chosen, it gives just the size.
  if (!options.packagePath.empty() && (chosenQuality < 0 || width == 0)) {
    try {
      startManifest_ =
          std::make_shared<const k3pkg::ParsedManifest>(k3pkg::readParsedManifest(options.packagePath));
      const k3pkg::Manifest& manifest = startManifest_->manifest;
      if (chosenQuality < 0) {
        // Unlike in qualityFromSetting(), an unknown name means balanced here.
        chosenQuality = manifest.defaultQuality == "performance" ? 0 : (manifest.defaultQuality == "quality" ? 2 : 1);
      }
      if (width == 0) {
        width = manifest.defaultWidth;
        height = manifest.defaultHeight;
      }
    } catch (...) {
      // The package's own errors are reported when it is opened.
    }
  }
  if (chosenQuality < 0) chosenQuality = 1;
  // Also reached when the manifest itself gives a width of 0.
  if (width == 0) {
    width = 1920;
    height = 1080;
  }

  quality = chosenQuality;
  renderWidth = static_cast<std::int32_t>(width);
  renderHeight = static_cast<std::int32_t>(height);
  uiState.displayWidth = renderWidth;
  uiState.displayHeight = renderHeight;
  uiState.displayQuality = quality;
  uiState.vsync = options.vsync;

  window = std::make_unique<PlayerWindow>(uiState, localInput, options.hidden);
  if (options.fullscreen == 1) window->toggleFullscreen(true);

  halvane_update::Context& updater = halvane_update::processContext();
  if (updater.enabled && updaterUi != nullptr) {
    halvane_update_ui::HostCallbacks callbacks;
    // A hidden run shows no window: the updater's popup and prompts wait, and no modal prompt can stop
    // an automated run.
    callbacks.mainWindow = [this]() -> void* { return window && !options.hidden ? window->handle() : nullptr; };
    // The reason is filled in only when the answer is true, which is while a load job exists.
    callbacks.isBusy = [this](std::string& reason) {
      if (!loadJob) return false;
      reason = "a scene is loading";
      return true;
    };
    callbacks.requestClose = [this]() {
      // Posts a quit message instead of clearing running, so the close arrives through
      // drainMessages() in turn().
      if (window) platform::ui::postQuit();
    };
    halvane_update_ui::start(*updaterUi, updater, std::move(callbacks));
    window->openUpdateSettings = [ui = updaterUi](platform::ui::WindowHandle owner) {
      // Asked at each opening, because the updater may be enabled or disabled after this set-up.
      if (halvane_update_ui::isEnabled(*ui)) halvane_update_ui::showSettingsDialog(*ui, owner);
    };
  }

  if (!options.inputScript.empty()) {
    try {
      scriptedInput = std::make_unique<ScriptedInputSource>(options.inputScript);
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n" << std::flush;
      // This comes before startLoad() below, so leaving without endRun() abandons no load begun
      // here.
      return 2;
    }
    std::cout << "PLAYER SCRIPT commands=" + platform::formatUInt(scriptedInput->entryCount()) + " file=" +
                     platform::logSafe(options.inputScript.string()) + "\n"
              << std::flush;
  }

  if (!options.captureFolder.empty()) {
    // A negative interval is raised to 0 first, as the cast would turn -1 into 4294967295.
    frameSinks.push_back(makePngSequenceSink(
        options.captureFolder, static_cast<std::uint32_t>(options.captureEvery < 0 ? 0 : options.captureEvery)));
  }

  if (!options.walkLog.empty()) {
    walkLog.open(options.walkLog, std::ios::out | std::ios::trunc);
    // A log that cannot be opened does not stop the run.
    if (walkLog.is_open()) walkLog << "t,x,y,z,grounded,crouched,step_ms\n";
  }

  if (!options.packagePath.empty()) startLoad(options.packagePath, false);

  // Taken last, so that the first turn's step does not include the set-up.
  const SteadyTime now = platform::steadyNow();
  lastFrameTime_ = now;
  lastStatusTime_ = now;
  lastHeartbeatTime = now;
  resetStatusFigures(now);
  return std::nullopt;
}

std::int32_t PlayerApp::run() {
  if (const std::optional<std::int32_t> early = setUpRun()) return *early;
  while (running && turn()) {
  }
  endRun();
  // An automated capture that only ever failed must not end as a success.
  if (isAutomatedRun(options)) exitCode = exitCodeAfterFrameSinks(frameSinks, exitCode);
  return exitCode;
}

// Returns true to be called again and false to end the loop. While a load job is unfinished it
// neither polls input nor draws.
bool PlayerApp::turn() {
  if (!platform::ui::drainMessages()) running = false;
  if (!running) return false;

  if (loadJob) {
    {
      // Text and fraction are copied under one lock, so that they belong to the same report.
      std::lock_guard lock(loadJob->mutex);
      if (!loadJob->progressText.empty() &&
          (loadJob->progressText != uiState.progressText || loadJob->progressFraction != uiState.progress)) {
        uiState.progressText = loadJob->progressText;
        uiState.progress = loadJob->progressFraction;
      }
    }
    if (!loadJob->done.load()) {
      const gpu::PipelineStats warmup = gpu::PipelineRegistry::stats();
      // Shader progress replaces the load's own text while compiles are in flight. The test for
      // queued also guards the division below: 30 done of 120 queued gives 0.25.
      if (warmup.compilesInFlight > 0 && warmup.queued != 0) {
        const SteadyTime now = platform::steadyNow();
        // The default time means not started, so the clock runs from the first turn that saw a
        // compile.
        if (warmupStartTime == SteadyTime{}) warmupStartTime = now;
        uiState.progressText =
            "Optimizing shaders for this graphics card: first start only, usually about 1 minute  " +
            player_app_run_local::minutesAndSeconds(player_app_run_local::secondsBetween(warmupStartTime, now)) + "  \xC2\xB7  " +
            platform::formatUInt(warmup.done) + " of " + platform::formatUInt(warmup.queued) + " ready";
        uiState.progress = static_cast<double>(warmup.done) / static_cast<double>(warmup.queued);
      }
      if (window) window->invalidate(true);
      platform::ui::waitForMessages(player_app_run_local::kLoadingWaitMs);
      return true;
    }
    onSceneReady();
    const SteadyTime now = platform::steadyNow();
    lastFrameTime_ = now;
    lastStatusTime_ = now;
    resetStatusFigures(now);
  }

  if (!pendingOpen.empty()) {
    const std::filesystem::path requested = std::move(pendingOpen);
    // A moved-from path has no specified content; clearing it keeps the next turn from opening it
    // again.
    pendingOpen.clear();
    startLoad(absoluteFromStartFolder(requested), false);
    return true;
  }

  const SteadyTime now = platform::steadyNow();
  double dt = player_app_run_local::secondsBetween(lastFrameTime_, now);
  if (dt > player_app_run_local::kMaxTimeStep) dt = player_app_run_local::kMaxTimeStep;
  if (dt < 0.0) dt = 0.0;
  lastFrameTime_ = now;

  const bool sceneShown = renderer && uiState.mode == kUiModeScene && !firstFramePending;
  // An automated run that shows no scene and loads nothing still lets its script's clock and its
  // --exit-after time run, so that it always comes to an end. A scene that is loaded and waits for
  // its first frame is not such a case: its script starts with that frame.
  const bool automatedStartPage = isAutomatedRun(options) && !loadJob && !firstFramePending &&
                                  (uiState.mode == kUiModeStartPage || uiState.mode == kUiModeLoading);

  std::vector<InputAction> actions;
  // Polled in every state, but with a step of 0 while no scene shows, so that no time passes for
  // it.
  localInput.poll(sceneShown ? dt : 0.0, actions);
  if (scriptedInput) {
    if (sceneShown || automatedStartPage) {
      scriptedInput->poll(dt, actions);
    } else if (uiState.mode == kUiModeError) {
      // On the error page the script is still polled, but its clock stands still.
      scriptedInput->poll(0.0, actions);
    }
  }
  if (automatedStartPage) startPageSeconds += dt;

  for (const InputAction& action : actions) {
    dispatchCommand(action);
    // Sun actions with amount 1, and those with amount 2 from "ui", are carried out but not
    // logged.
    const bool quietSun = action.kind == kActionSun &&
                          (action.amount == 1 || (action.amount == 2 && std::string_view(action.source) == "ui"));
    if (action.kind >= 5 && !quietSun) {
      std::cout << std::string("PLAYER INPUT ") + inputActionName(action.kind) + " source=" + action.source + "\n"
                << std::flush;
    }
    // A command can end the run or start a load. The actions after it are dropped, since the list
    // lives only for this turn.
    if (!running) return false;
    if (loadJob) break;
  }

  // Time on the start page adds to rendered time: 3 s rendered and 2 s waited reach a limit of 5.
  // A limit of 0 means none.
  if (automatedStartPage && options.exitAfter > 0.0 && activeRenderSeconds + startPageSeconds >= options.exitAfter) {
    running = false;
    return false;
  }

  // The load job is tested again because a command above may have started one. firstFramePending
  // lets the first frame be drawn before the mode says scene.
  if (!loadJob && renderer && (uiState.mode == kUiModeScene || firstFramePending) && !(window && window->isMinimised())) {
    drawFrame(dt);
    return true;
  }

  // With nothing to draw, for instance when minimised, the wait keeps the loop from spinning.
  platform::ui::waitForMessages(player_app_run_local::kIdleWaitMs);
  return true;
}

void PlayerApp::endRun() {
  // Joined before the members below are released; join() on a thread that is not joinable would
  // throw.
  if (loadThread.joinable()) loadThread.join();
  cancelVideoExport("Halvane Player closed during the export.");
  writeHeartbeat(true);
  if (walkLog.is_open()) walkLog.close();
  // The denoiser is shut down while the renderer and window still exist.
  if (idleDenoiser) {
    idleDenoiser->shutdown();
    idleDenoiser.reset();
  }
  renderer.reset();
  window.reset();
}

}  // namespace player

/*
 * Reports how a run is going: errors, short notices, the status line and the heartbeat events.
 * Each report goes to some of three places: a log line on std::cout, an event in the event log,
 * and uiState, which the window reads. showNotice() and updateStatus() share the status line
 * through statusHoldUntil, so a notice is not overwritten at once. The walk-step sums are filled
 * during walking and emptied here each time they are logged.
 */
#include "app/player_app.h"

#include <chrono>
#include <iostream>
#include <utility>

#include "animation/video_export_state.h"
#include "app/log_tee.h"
#include "app/quality_presets.h"
#include "app/video_memory.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace player {

bool isAutomatedRun(const LaunchOptions& options) {
  return !options.inputScript.empty() || options.exitAfter > 0.0 || options.hidden;
}

// The event log and updater pointers are kept as given and not deleted by this class, so both must
// stay valid while the application uses them; the other arguments are moved in.
PlayerApp::PlayerApp(LaunchOptions launchOptions, PlayerSettingsFile settingsFile, EventLog* log,
                     std::filesystem::path session, halvane_update_ui::UiContext* updater)
    : options(std::move(launchOptions)),
      settings(std::move(settingsFile)),
      eventLog(log),
      sessionFolder(std::move(session)),
      updaterUi(updater) {
  // The imaging toolkit needs no start of its own here; it lives as long as the application object.
  toolkitStarted = true;
}

// Destroying a std::thread that is still joinable ends the process through std::terminate, so this
// waits for the load to finish, however long that takes.
PlayerApp::~PlayerApp() {
  // run() joins the load thread; an application left by an exception may still have one.
  if (loadThread.joinable()) loadThread.join();
}

// The log line gets its parts through logSafe, while the event and the error page receive the text
// unchanged. The line is joined into one string first, so that it reaches the log in a single
// write.
void PlayerApp::reportError(const std::string& code, const std::string& title, const std::string& detail,
                            std::int32_t errorExitCode) {
  std::cout << "PLAYER ERROR code=" + platform::logSafe(code) + " " + platform::logSafe(title) + " | " +
                   platform::logSafe(detail) + "\n"
            << std::flush;
  writeEvent(eventLog, "error",
             {EventField::fromText("code", code), EventField::fromText("message", title),
              EventField::fromText("detail", detail)});
  // The error state is complete before the window is shown and laid out, so the layout finds the
  // mode and texts in place.
  uiState.mode = kUiModeError;
  uiState.errorTitle = title;
  uiState.errorDetail = detail;
  uiState.noticeText.clear();
  if (window) {
    window->showAndFocus(false);
    window->layout();
  }
  // An automated run has nobody to read the error page, so it takes the exit code and stops.
  // Clearing running only asks the main loop to end: this method returns normally and the caller
  // must still abandon what it was doing. In an interactive run the exit code stays as it was.
  if (scriptedInput || options.exitAfter > 0.0 || options.hidden) {
    exitCode = errorExitCode;
    running = false;
  }
}

// The hold is 4,000,000,000 ns, or 4 s, counted from the latest call, so repeating a notice or
// showing another one starts the time again.
void PlayerApp::showNotice(const std::string& text) {
  if (uiState.statusLine != text) uiState.statusLine = text;
  statusHoldUntil = platform::steadyNow() + std::chrono::nanoseconds(4'000'000'000);
  if (window) window->invalidate(false);
}

// Builds two separate texts from the same figures: a short one for the window and a key=value line
// for the log. Without a renderer there is nothing to measure and neither is produced.
void PlayerApp::updateStatus(double framesPerSecond, double frameMs) {
  if (!renderer) return;
  const VideoMemoryMb memory = queryVideoMemoryMb();
  std::string walkSuffix;
  if (navigation.walkMode) {
    walkSuffix = "  \xC2\xB7  walking";
  } else if (navigation.walkPending) {
    walkSuffix = "  \xC2\xB7  walk: preparing";
  }
  double speed = static_cast<double>(navigation.speed) * static_cast<double>(navigation.speedFactor);
  // Limits only the displayed figure, not the navigation speed itself: 400 m/s with a factor of 2
  // gives 800 and is shown as 500.0.
  speed = speed < 0.05 ? 0.05 : (speed > 500.0 ? 500.0 : speed);
  // The bytes C2 B7 are the middle dot in UTF-8.
  const std::string dot = "  \xC2\xB7  ";
  const std::string status = platform::formatFixed(framesPerSecond, 0) + " fps" + dot + platform::formatFixed(frameMs, 0) +
                             " ms" + dot + platform::formatUInt(renderer->accumulatedSamples()) + " samples" + dot +
                             platform::formatFixed(speed, 1) + " m/s" + walkSuffix;
  // Usage arrives in megabytes, so 3072 becomes "3.00 GB". The memory text and level are updated
  // even while a notice holds the status line.
  uiState.vramText = "VRAM " + platform::formatFixed(static_cast<double>(memory.usage) / 1024.0, 2) + " GB";
  uiState.vramLevel = videoMemoryLevel(memory);
  // While a notice is held the new status is dropped, not queued; the first update at or after the
  // deadline replaces the notice. The log line below is written either way.
  if (!(platform::steadyNow() < statusHoldUntil)) {
    uiState.statusLine = status;
    if (window) window->invalidate(false);
  }

  const auto g = [](double v) { return platform::formatGeneral(v, 6); };
  const AdaptiveStatus adaptive = renderer->adaptiveStatus();
  std::string line = "PLAYER STATUS fps=" + platform::formatFixed(framesPerSecond, 1) +
                     " frame_ms=" + platform::formatFixed(frameMs, 1);
  line += " samples=" + g(renderer->accumulatedSamples());
  line += " width=" + g(renderWidth) + " height=" + g(renderHeight);
  line += std::string(" quality=") + qualityPreset(quality).name;
  line += " trace_width=" + g(renderer->traceWidth());
  line += std::string(" nrd=") + (renderer->denoiserEnabled() ? "1" : "0");
  line += std::string(" dlss=") + (renderer->dlssInUse() ? "1" : "0");
  line += std::string(" fsr=") + (renderer->upscaler().inUse() ? "1" : "0");
  line += std::string(" perf=") + (adaptive.perf ? "1" : "0");
  line += " step=" + g(adaptive.step) + " scale=" + g(adaptive.scale) + " depth_cap=" + g(adaptive.depthCap) +
          " moving_ms=" + g(adaptive.movingMs);
  // Logs 0 when auto exposure is off, so a 0 here can mean either off or a measured value of zero.
  line += " auto_ev=" + g(renderer->autoExposureActive() ? renderer->autoExposureValue() : 0.0);
  line += " exposure=" + g(lighting.exposure);
  line += " vram_mb=" + g(static_cast<double>(memory.usage)) + " budget_mb=" + g(static_cast<double>(memory.budget));
  line += " idle_denoise=" + (idleDenoiser ? platform::logSafe(idleDenoiser->statusText()) : std::string("none"));
  if (navigation.walkMode) {
    const walk::Character& c = navigation.character;
    line += " walk=1 feet=" + g(c.position[0]) + "," + g(c.position[1]) + "," + g(c.position[2]);
    line += std::string(" grounded=") + (c.grounded ? "1" : "0");
    // The mean covers the steps since the last walking status line: 12 ms over 8 steps gives 1.5.
    // With no steps it is 0, which avoids a division by zero.
    line += " walk_step_ms_mean=" + g(walkStepCount ? walkStepSumMs / static_cast<double>(walkStepCount) : 0.0);
    line += " walk_step_ms_max=" + g(walkStepMaxMs);
    // Emptied after logging so that the next line's mean and maximum describe only newer steps.
    walkStepSumMs = 0.0;
    walkStepMaxMs = 0.0;
    walkStepCount = 0;
  }
  std::cout << line + "\n" << std::flush;
}

// Both event kinds carry the same fields, and the seconds and frames are running totals rather
// than amounts since the last heartbeat.
void PlayerApp::writeHeartbeat(bool final) {
  const VideoMemoryMb memory = queryVideoMemoryMb();
  writeEvent(eventLog, final ? "render_total" : "heartbeat",
             {EventField::fromNumber("active_render_seconds", activeRenderSeconds),
              EventField::fromInt("frames", static_cast<std::int64_t>(framesDrawn)),
              EventField::fromInt("width", renderWidth), EventField::fromInt("height", renderHeight),
              EventField::fromText("quality", qualityPreset(quality).name),
              EventField::fromInt("vram_used_mb", static_cast<std::int64_t>(memory.usage))});
  // Taken after the event is written, so the next interval is counted from this point, not from
  // when the heartbeat fell due.
  lastHeartbeatTime = platform::steadyNow();
}

}  // namespace player

// The updater UI's start-up, its state record and its message window with the timers.

#include <chrono>

#include "platform/clock.h"
#include "platform/ui_message_window.h"
#include "update/offer.h"
#include "update/update_log.h"
#include "update/update_ui_state.h"
#include "update/version.h"

namespace halvane_update_ui {

namespace {
namespace update_ui_start_local {

// The message window's procedure: timers and the workers' messages.
class MessageProcedure : public platform::ui::MessageWindowEvents {
 public:
  void timer(unsigned id) override { onTimer(id); }
  void message(unsigned number, std::unique_ptr<platform::ui::MessagePayload> payload) override {
    switch (number) {
      case kCheckResultMessage:
        onCheckResult(std::unique_ptr<CheckMessage>(static_cast<CheckMessage*>(payload.release())));
        break;
      case kProgressMessage:
        onProgress();
        break;
      case kDownloadResultMessage:
        onDownloadResult(std::unique_ptr<DownloadResult>(static_cast<DownloadResult*>(payload.release())));
        break;
      default:
        break;
    }
  }
};

MessageProcedure& messageProcedure() {
  static auto* procedure = new MessageProcedure;
  return *procedure;
}

State*& statePointer() {
  static State* s = new State;
  return s;
}

constexpr std::uint64_t kTicksPerHour = 36000000000ull;

}  // namespace update_ui_start_local
}  // namespace

State& state() { return *update_ui_start_local::statePointer(); }

std::uint64_t tickCount() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::steadyNow().time_since_epoch()).count());
}

platform::ui::WindowHandle mainWindowHandle() {
  const State& s = state();
  if (!s.callbacks.mainWindow) return nullptr;
  platform::ui::WindowHandle window = s.callbacks.mainWindow();
  return platform::ui::isWindow(window) ? window : nullptr;
}

bool isPendingVersionSkipped() {
  const State& s = state();
  return s.hasPendingManifest && !s.settings.skippedVersion.empty() &&
         halvane_update::compareVersions(s.pendingManifest.version, s.settings.skippedVersion) == 0;
}

void saveSettings() { halvane_update::writeSettings(state().context.settingsFolder, state().settings); }

bool applicationBusy(std::string& reason) {
  const State& s = state();
  return s.callbacks.isBusy && s.callbacks.isBusy(reason);
}

std::string productName() { return halvane_update::productDisplayName(state().context.product); }

std::string currentVersionText() {
  const std::string& version = state().context.installedVersion;
  return version.empty() ? "dev" : version;
}

void start(const halvane_update::Context& context, HostCallbacks callbacks) {
  State& s = state();
  if (s.started) {
    s.callbacks = std::move(callbacks);
    if (popupAlive() && mainWindowHandle() != s.popupOwner) {
      platform::ui::destroyWindow(s.popupWindow);
      s.popupWindow = nullptr;
      s.popupOwner = nullptr;
    }
    if (s.popupPending) showPopup();
    return;
  }

  s.started = true;
  s.context = context;
  s.callbacks = std::move(callbacks);
  s.worker = std::make_shared<Worker>();

  const bool hasDataFolder = !s.context.settingsFolder.empty();
  if (hasDataFolder) {
    halvane_update::setLogPath(s.context.settingsFolder / "update.log");
    s.settings = halvane_update::readSettings(s.context.settingsFolder);
  }
  halvane_update::appendLog("start " + halvane_update::productSlug(s.context.product) +
                            " version=" + currentVersionText() + " channel=" + s.settings.channel +
                            " enabled=" + (s.context.enabled ? "yes" : "no (" + s.context.disabledReason + ")"));

  s.messageWindow = platform::ui::createMessageWindow(update_ui_start_local::messageProcedure());
  s.worker->window.exchange(s.messageWindow);

  if (!s.context.enabled || !hasDataFolder) return;
  reportLastApply();
  platform::ui::setMessageTimer(s.messageWindow, kStartupCheckTimer, kStartupCheckDelayMs);
  platform::ui::setMessageTimer(s.messageWindow, kPeriodicCheckTimer, kPeriodicCheckMs);
}

bool isEnabled() { return state().started; }

void onTimer(unsigned id) {
  State& s = state();
  switch (id) {
    case kStartupCheckTimer:
      platform::ui::killMessageTimer(s.messageWindow, kStartupCheckTimer);
      if (s.settings.autoCheck && s.context.enabled) startCheck(false, true);
      break;
    case kPeriodicCheckTimer: {
      const std::uint64_t last = halvane_update::ticksFromText(s.settings.lastCheck);
      const std::uint64_t interval = static_cast<std::uint64_t>(s.settings.intervalHours) * update_ui_start_local::kTicksPerHour;
      if (s.settings.autoCheck && s.context.enabled && halvane_update::nowFileTime() - last >= interval)
        startCheck(false, false);
      break;
    }
    case kPopupTimer:
      if (s.popupPending && popupAlive()) {
        std::string reason;
        if (s.restartWhenReady && s.phase == Phase::ready && !applicationBusy(reason)) {
          restartToInstall();
        } else {
          layoutPopup();
          platform::ui::invalidate(s.popupWindow, false);
        }
      } else {
        platform::ui::killMessageTimer(s.messageWindow, kPopupTimer);
        if (s.popupPending) showPopup();
      }
      break;
    default:
      break;
  }
}

void resetForTesting() {
  State*& s = update_ui_start_local::statePointer();
  platform::ui::destroyMessageWindow(s->messageWindow);
  delete s;
  s = new State;
  halvane_update::setLogPath({});
}

}  // namespace halvane_update_ui

// The updater UI's context, its start-up and its message window with the timers.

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
  explicit MessageProcedure(UiContext& ui) : ui_(ui) {}
  void timer(unsigned id) override { onTimer(ui_, id); }
  // The message number alone tells the payload's type, so whoever posts must pair them exactly:
  // the casts are unchecked. release hands ownership to the new pointer, which frees the payload
  // with the handler. Progress messages need no payload, as the numbers are in the Worker record.
  void message(unsigned number, std::unique_ptr<platform::ui::MessagePayload> payload) override {
    switch (number) {
      case kCheckResultMessage:
        onCheckResult(ui_, std::unique_ptr<CheckMessage>(static_cast<CheckMessage*>(payload.release())));
        break;
      case kProgressMessage:
        onProgress(ui_);
        break;
      case kDownloadResultMessage:
        onDownloadResult(ui_, std::unique_ptr<DownloadResult>(static_cast<DownloadResult*>(payload.release())));
        break;
      default:
        break;
    }
  }

 private:
  UiContext& ui_;
};

// 3600 seconds of 10000000 ticks of 100 ns each.
constexpr std::uint64_t kTicksPerHour = 36000000000ull;

}  // namespace update_ui_start_local
}  // namespace

// The procedures receive the context while it is still being built. State and engine are declared
// before them and so already exist, but the makers should do no more than keep the reference.
UiContext::UiContext()
    : messageProcedure(std::make_unique<update_ui_start_local::MessageProcedure>(*this)),
      popupProcedure(makePopupProcedure(*this)),
      promptProcedure(makeMandatoryPromptProcedure(*this)),
      settingsProcedure(makeSettingsDialogProcedure(*this)) {}

UiContext::~UiContext() {
  // The windows go before the procedures they call; a job still running posts to no window any more.
  if (state.worker) state.worker->window.exchange(0);
  if (platform::ui::isWindow(state.popupWindow)) platform::ui::destroyWindow(state.popupWindow);
  platform::ui::destroyMessageWindow(state.messageWindow);
}

void UiContextDeleter::operator()(UiContext* ui) const { delete ui; }

UiContextOwner makeUiContext() { return UiContextOwner(new UiContext); }

// A steady clock does not jump when the computer's time is changed, so differences and deadlines
// in these milliseconds hold.
std::uint64_t tickCount() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::steadyNow().time_since_epoch()).count());
}

platform::ui::WindowHandle mainWindowHandle(const UiContext& ui) {
  const State& s = ui.state;
  if (!s.callbacks.mainWindow) return nullptr;
  platform::ui::WindowHandle window = s.callbacks.mainWindow();
  // The host may hand out a handle whose window is already gone; callers then get null, as they do
  // without a callback.
  return platform::ui::isWindow(window) ? window : nullptr;
}

bool isPendingVersionSkipped(const UiContext& ui) {
  const State& s = ui.state;
  return s.hasPendingManifest && !s.settings.skippedVersion.empty() &&
         halvane_update::compareVersions(s.pendingManifest.version, s.settings.skippedVersion) == 0;
}

void saveSettings(const UiContext& ui) { halvane_update::writeSettings(ui.state.context.settingsFolder, ui.state.settings); }

// The callback fills in the reason; a host without one counts as never busy.
bool applicationBusy(const UiContext& ui, std::string& reason) {
  const State& s = ui.state;
  return s.callbacks.isBusy && s.callbacks.isBusy(reason);
}

std::string productName(const UiContext& ui) { return halvane_update::productDisplayName(ui.state.context.product); }

std::string currentVersionText(const UiContext& ui) {
  const std::string& version = ui.state.context.installedVersion;
  return version.empty() ? "dev" : version;
}

// The first call sets everything up. A later one takes over only the new callbacks and ignores the
// context passed with it, so settings, phase and running jobs carry on.
void start(UiContext& ui, const halvane_update::Context& context, HostCallbacks callbacks) {
  State& s = ui.state;
  if (s.started) {
    s.callbacks = std::move(callbacks);
    // A popup still belonging to another main window is destroyed, and the pointers cleared, so
    // that showPopup below can attach a new one to the present window.
    if (popupAlive(ui) && mainWindowHandle(ui) != s.popupOwner) {
      platform::ui::destroyWindow(s.popupWindow);
      s.popupWindow = nullptr;
      s.popupOwner = nullptr;
    }
    if (s.popupPending) showPopup(ui);
    return;
  }

  s.started = true;
  s.context = context;
  s.callbacks = std::move(callbacks);
  s.worker = std::make_shared<Worker>();

  // Without a data folder the settings keep their defaults, no log path is set and no timers
  // start.
  const bool hasDataFolder = !s.context.settingsFolder.empty();
  if (hasDataFolder) {
    halvane_update::setLogPath(s.context.settingsFolder / "update.log");
    s.settings = halvane_update::readSettings(s.context.settingsFolder);
  }
  halvane_update::appendLog("start " + halvane_update::productSlug(s.context.product) +
                            " version=" + currentVersionText(ui) + " channel=" + s.settings.channel +
                            " enabled=" + (s.context.enabled ? "yes" : "no (" + s.context.disabledReason + ")"));

  s.messageWindow = platform::ui::createMessageWindow(*ui.messageProcedure);
  // The window must exist before its handle is published, since this is where jobs post their
  // results.
  s.worker->window.exchange(s.messageWindow);

  // A disabled updater stops here, after the message window is made but before any timer.
  if (!s.context.enabled || !hasDataFolder) return;
  reportLastApply(ui);
  // The first check comes 4 seconds after start. The second timer ticks every 10 minutes, but only
  // asks whether a check is due; the user's interval decides.
  platform::ui::setMessageTimer(s.messageWindow, kStartupCheckTimer, kStartupCheckDelayMs);
  platform::ui::setMessageTimer(s.messageWindow, kPeriodicCheckTimer, kPeriodicCheckMs);
}

bool isEnabled(const UiContext& ui) { return ui.state.started; }

void onTimer(UiContext& ui, unsigned id) {
  State& s = ui.state;
  switch (id) {
    case kStartupCheckTimer:
      // The timer would fire again every 4 seconds, so it is removed at its first tick, even when
      // automatic checks are off.
      platform::ui::killMessageTimer(s.messageWindow, kStartupCheckTimer);
      if (s.settings.autoCheck && s.context.enabled) startCheck(ui, false, true);
      break;
    case kPeriodicCheckTimer: {
      const std::uint64_t last = halvane_update::ticksFromText(s.settings.lastCheck);
      const std::uint64_t interval = static_cast<std::uint64_t>(s.settings.intervalHours) * update_ui_start_local::kTicksPerHour;
      // With intervalHours at 24 the interval is 864000000000 ticks, and the check starts at the
      // first 10-minute tick after that. A last value of 0 makes the difference huge, so a check
      // is due at once.
      if (s.settings.autoCheck && s.context.enabled && halvane_update::nowFileTime() - last >= interval)
        startCheck(ui, false, false);
      break;
    }
    case kPopupTimer:
      if (s.popupPending && popupAlive(ui)) {
        std::string reason;
        // Retries the restart that onDownloadResult put off, at each tick until the application is
        // no longer busy.
        if (s.restartWhenReady && s.phase == Phase::ready && !applicationBusy(ui, reason)) {
          restartToInstall(ui);
        } else {
          layoutPopup(ui);
          platform::ui::invalidate(s.popupWindow, false);
        }
      } else {
        // The popup is unwanted or its window is gone, so the refresh stops; if it is still
        // pending, showPopup tries to bring it back.
        platform::ui::killMessageTimer(s.messageWindow, kPopupTimer);
        if (s.popupPending) showPopup(ui);
      }
      break;
    default:
      break;
  }
}

}  // namespace halvane_update_ui

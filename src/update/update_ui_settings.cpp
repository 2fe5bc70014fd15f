// The update settings dialog: the installed and the newest version, the updater's state in one note,
// the channel, automatic checks and downloads, the proxy, and a check at once.

#include <chrono>

#include "platform/local_time.h"
#include "platform/text.h"
#include "platform/ui_dialog.h"
#include "platform/ui_message_box.h"
#include "ui/themed_dialog.h"
#include "update/offer.h"
#include "update/update_ui_state.h"

namespace halvane_update_ui {

namespace ui = platform::ui;

namespace {
namespace update_ui_settings_local {

// The order must match the entries that fill adds to the list: index 0 is Stable, index 1 Beta.
// saveSettingsDialog maps the selection back through this table.
constexpr const char* kChannels[] = {"stable", "beta"};
constexpr std::size_t kProxyBufferChars = 512;
constexpr std::int64_t kUnixEpochInTicks = 116444736000000000;  // 1970-01-01 in 100-ns ticks since 1601

// "YYYY-MM-DD hh:mm" of a tick count in local time.
std::string localTimeText(std::uint64_t ticks) {
  // Dividing by 10 first turns ticks into microseconds and brings any unsigned count into the
  // signed range. For 116444772000000000 ticks the difference is 3600000000 microseconds, hence
  // 3600 seconds: 01:00 UTC on 1970-01-01. Earlier counts give negative seconds.
  const std::int64_t sinceUnix = (static_cast<std::int64_t>(ticks / 10) - kUnixEpochInTicks / 10) / 1000000;
  const platform::CalendarTime t =
      platform::localCalendarTime(std::chrono::system_clock::time_point(std::chrono::seconds(sinceUnix)));
  return platform::formatIntPadded(t.year, 4) + "-" + platform::formatIntPadded(t.month, 2) + "-" +
         platform::formatIntPadded(t.day, 2) + " " + platform::formatIntPadded(t.hour, 2) + ":" +
         platform::formatIntPadded(t.minute, 2);
}

// The note and the controls that follow the updater's state.
void refreshSettingsDialog(const UiContext& ui, ui::WindowHandle dialog) {
  const State& s = ui.state;
  const bool on = s.context.enabled;
  std::string note = on ? s.statusText : s.context.disabledReason;
  if (on && note.empty()) {
    const std::uint64_t last = halvane_update::ticksFromText(s.settings.lastCheck);
    note = last != 0 ? "Last checked: " + localTimeText(last) : std::string("Not checked yet.");
  }
  if (s.phase == Phase::downloading) {
    // The worker threads write these counters, so they are read as atomics; there is no worker
    // record before start has run.
    const std::uint64_t received = s.worker ? s.worker->received.load() : 0;
    std::uint64_t total = s.worker ? s.worker->total.load() : 0;
    // Keeps the division valid while the size is still 0. With 5000000 of 20000000 bytes received,
    // the line below computes 500000000 / 20000000 = 25; multiplying first keeps the integer
    // division from yielding 0 until the end.
    if (total < 2) total = 1;
    note += "  Downloading " + platform::formatUInt(received * 100 / total) + " %.";
  } else if (s.phase == Phase::ready && s.hasPendingManifest) {
    note += "  " + s.pendingManifest.version + " is downloaded: it installs when you close the app.";
  }
  ui::setWindowText(ui::controlById(dialog, kSettingsNote), note);
  ui::setWindowText(ui::controlById(dialog, kSettingsLatest), s.hasPendingManifest ? s.pendingManifest.version : "-");
  // Skipped for a disabled updater, so that the button fill has greyed out stays that way.
  if (on) ui::enableControl(ui::controlById(dialog, kSettingsCheckNow), !s.checkRunning);
}

// The base class runs the timer, handles Cancel and keeps State::settingsDialog up to date; this
// class supplies the contents and the two saving commands. Edits reach the settings only through
// OK or Check now, so Cancel drops them, though not what an earlier Check now has stored.
class SettingsDialogProcedure : public UpdateDialogProcedure {
 public:
  explicit SettingsDialogProcedure(UiContext& ui) : UpdateDialogProcedure(ui, &State::settingsDialog, kSettingsTimerMs) {}

 protected:
  void fill(ui::WindowHandle dialog) override {
    const State& s = ui_.state;
    ui::setWindowText(ui::controlById(dialog, kSettingsInstalled),
                      s.context.installedVersion.empty() ? "development build" : s.context.installedVersion);
    const ui::WindowHandle channel = ui::controlById(dialog, kSettingsChannel);
    ui::addListString(channel, "Stable");
    ui::addListString(channel, "Beta");
    // A stored channel other than "beta" is shown as Stable, and the next save writes it as
    // "stable".
    ui::setListSelection(channel, s.settings.channel == kChannels[1] ? 1 : 0);
    ui::setButtonCheck(ui::controlById(dialog, kSettingsAutoCheck), s.settings.autoCheck ? 1 : 0);
    ui::setButtonCheck(ui::controlById(dialog, kSettingsAutoDownload), s.settings.autoDownload ? 1 : 0);
    ui::setWindowText(ui::controlById(dialog, kSettingsProxy), s.settings.proxy);
    if (!s.context.enabled) ui::enableControl(ui::controlById(dialog, kSettingsCheckNow), false);
  }

  // Posts the timer event instead of refreshing at once as the base class would, so the first note
  // is filled in when that event is handled.
  void firstRefresh(ui::WindowHandle dialog) override { ui::postDialogTimer(dialog, kDialogRefreshTimer); }

  void refresh(ui::WindowHandle dialog) override { refreshSettingsDialog(ui_, dialog); }

  void dialogCommand(ui::WindowHandle dialog, int id) override {
    switch (id) {
      case ui::kIdOk:
        // The values are read from the controls, so this must happen while the dialog still
        // exists.
        saveSettingsDialog(ui_, dialog);
        ui::endDialog(dialog, ui::kIdOk);
        break;
      case kSettingsCheckNow:
        // Saved before the check starts, so that it uses the channel and the proxy now on screen.
        saveSettingsDialog(ui_, dialog);
        startCheck(ui_, true, false);
        // Brings the note and the button up to date without waiting for the next 500 ms tick.
        ui::postDialogTimer(dialog, kDialogRefreshTimer);
        break;
      default:
        break;
    }
  }
};

}  // namespace update_ui_settings_local
}  // namespace

// Called from the UiContext constructor, so the procedure just keeps the reference and reads the
// state later, when the dialog opens.
std::unique_ptr<player::DialogProcedure> makeSettingsDialogProcedure(UiContext& ui) {
  return std::make_unique<update_ui_settings_local::SettingsDialogProcedure>(ui);
}

player::DialogProcedure& settingsDialogProc(UiContext& ui) { return *ui.settingsProcedure; }

void saveSettingsDialog(UiContext& ui, ui::WindowHandle dialog) {
  State& s = ui.state;
  const int selection = ui::listSelection(ui::controlById(dialog, kSettingsChannel));
  // Selections below 1, including a negative one for no selection, give "stable", so the index
  // stays within the table.
  const std::string channel = update_ui_settings_local::kChannels[selection >= 1 ? 1 : 0];
  if (channel != s.settings.channel) {
    s.settings.channel = channel;
    // The old status line spoke of the other channel; once it is empty, the note falls back to the
    // time of the last check.
    s.statusText.clear();
  }
  s.settings.autoCheck = ui::buttonCheck(ui::controlById(dialog, kSettingsAutoCheck)) == 1;
  s.settings.autoDownload = ui::buttonCheck(ui::controlById(dialog, kSettingsAutoDownload)) == 1;
  // Keeps at most 511 UTF-16 units, one less than the buffer size.
  const std::string proxy =
      platform::utf16Truncate(ui::windowText(ui::controlById(dialog, kSettingsProxy)), update_ui_settings_local::kProxyBufferChars - 1);
  // An emptied field is stored as "system", the first choice named in the dialog's hint.
  s.settings.proxy = proxy.empty() ? "system" : proxy;
  saveSettings(ui);
}

void showSettingsDialog(UiContext& ui, void* owner) {
  // isEnabled tests only that start has run, so the dialog also opens for a disabled updater and
  // can show why it is disabled.
  if (!isEnabled(ui)) return;
  ui::WindowHandle parent = owner != nullptr ? owner : mainWindowHandle(ui);
  player::DialogBuilder builder(productName(ui) + " updates", 500);
  builder.addHeading("Version");
  // Left empty here: fill sets it once the controls exist.
  builder.addLabeledValue(kSettingsInstalled, "Installed", "");
  const State& s = ui.state;
  builder.addLabeledValue(kSettingsLatest, "Latest on the channel",
                          s.hasPendingManifest ? s.pendingManifest.version : std::string("-"));
  builder.addNote(kSettingsNote, "", 3);
  builder.addHeading("Settings");
  builder.addLabeledCombo(kSettingsChannel, "Update channel", 90);
  builder.addCheckBox(kSettingsAutoCheck, "Check for updates automatically");
  builder.addCheckBox(kSettingsAutoDownload, "Download updates in the background");
  builder.addLabeledEdit(kSettingsProxy, "Proxy", 0);
  builder.addNote(player::kNoItemId, "Proxy: system (the proxy environment variables), none, or host:port.", 1);
  builder.addButton(kSettingsCheckNow, "Check now", false, true);
  builder.addButton(ui::kIdOk, "OK", true);
  builder.addButton(ui::kIdCancel, "Cancel");
  builder.run(parent, &settingsDialogProc(ui));
}

}  // namespace halvane_update_ui

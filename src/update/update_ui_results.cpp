// The updater UI's handlers of the workers' messages: a finished check moves the update through its
// phases and writes the status line; a finished download makes the installer ready or reports why not.

#include "platform/ui_dialog.h"
#include "update/download.h"
#include "update/update_log.h"
#include "update/update_ui_state.h"
#include "update/version.h"

namespace halvane_update_ui {

using halvane_update::CheckStatus;

// onCheckResult stores this text in State::statusText, which the notice popup and the settings
// dialog's note both read. The up-to-date and disabled texts carry result.message, so the \x01
// mark and whatever follows it must be cut off before this is called.
std::string statusTextFor(const UiContext& ui, const halvane_update::CheckResult& result) {
  const State& s = ui.state;
  const std::string name = productName(ui);
  const std::string& version = result.manifest.version;
  switch (result.status) {
    case CheckStatus::upToDate:
      return name + " is up to date (" + currentVersionText(ui) + ", " + s.settings.channel + " channel)." +
             (result.message.empty() ? "" : " " + result.message);
    case CheckStatus::available:
      return name + " " + version + " is available.";
    case CheckStatus::skipped:
      return name + " " + version + " is available (skipped).";
    case CheckStatus::deferred:
      return name + " " + version + " is available (reminder postponed).";
    case CheckStatus::notInRollout:
      return name + " " + version + " is rolling out gradually; it reaches this computer later.";
    case CheckStatus::disabled:
      return result.message;
    case CheckStatus::expired:
      return halvane_update::unconfirmedUpdateText();
    // An error shares the default branch, so a status without its own case also reads as a failed
    // check; result.message is not shown here.
    case CheckStatus::error:
    default:
      return "Could not check for updates. Check the internet connection and try again later.";
  }
}

namespace {
namespace update_ui_results_local {

// An available version: it becomes the pending one and its installer is looked for, downloaded or
// offered. False when the mandatory prompt took over (no refresh follows).
bool takeAvailable(UiContext& ui, const CheckMessage& message) {
  State& s = ui.state;
  const halvane_update::CheckResult& result = message.result;
  // A repeated find of the same version keeps its job and installer. With 2.1.0 pending and
  // downloading, another result for 2.1.0 skips this block, while 2.2.0 cancels the job and starts
  // afresh.
  if (!s.hasPendingManifest || s.pendingManifest.version != result.manifest.version) {
    // The job of another version is left behind: it stops, and its result no longer counts.
    cancelCurrentDownload(*s.worker);
    s.currentDownloadJob = 0;
    // The path and the flag belong to the old version. A path left here would put the new version
    // straight into Phase::ready with the old installer, and a set flag would show
    // Phase::downloading for a cancelled job.
    s.downloadedInstaller.clear();
    s.downloadRunning = false;
    s.restartWhenReady = false;
  }
  // Replaced even when the version is unchanged, so the file entries and the mandatory flag follow
  // the latest check. It must come after the comparison above, which needs the previous version.
  s.pendingManifest = result.manifest;
  s.hasPendingManifest = true;
  s.mandatory = result.mandatory;
  // Finding the skipped version through a manual check withdraws the skip; otherwise
  // isPendingVersionSkipped would still hold back the popup when its download finishes.
  if (message.manual && !s.mandatory && !s.settings.skippedVersion.empty() &&
      halvane_update::compareVersions(result.manifest.version, s.settings.skippedVersion) == 0) {
    s.settings.skippedVersion.clear();
    saveSettings(ui);
  }

  if (!s.downloadedInstaller.empty()) {
    s.phase = Phase::ready;
  } else {
    // A manifest without an installer entry gives an empty path, which counts as not cached and
    // falls through to the next branches.
    const std::optional<halvane_update::ManifestFile> entry = halvane_update::installerFile(s.pendingManifest);
    const std::filesystem::path cached =
        entry ? halvane_update::cachedDownload(s.context, *entry) : std::filesystem::path();
    if (!cached.empty()) {
      s.downloadedInstaller = cached;
      s.phase = Phase::ready;
    } else if (s.downloadRunning) {
      // onCheckResult has turned a phase of checking into idle, so the phase of a job still
      // running is restored here.
      s.phase = Phase::downloading;
    } else {
      s.phase = Phase::available;
      if (s.settings.autoDownload || s.mandatory) {
        startDownload(ui);
      } else {
        // Reached only when the update is not mandatory, so returning here cannot bypass the
        // prompt below.
        showPopup(ui);
        return true;
      }
    }
  }
  if (s.mandatory && message.startup) {
    showMandatoryPrompt(ui);
    return false;
  }
  showPopup(ui);
  return true;
}

// The body is a copy of statusText, so the caller sets that first; clearing the status line later
// leaves an open notice unchanged.
void showNotice(UiContext& ui, const std::string& title) {
  State& s = ui.state;
  s.phase = Phase::notice;
  s.noticeTitle = title;
  s.noticeBody = s.statusText;
  showPopup(ui);
}

}  // namespace update_ui_results_local
}  // namespace

void onCheckResult(UiContext& ui, std::unique_ptr<CheckMessage> message) {
  State& s = ui.state;
  s.checkRunning = false;
  // Only checking falls back to idle; a phase such as ready or downloading survives the check.
  if (s.phase == Phase::checking) s.phase = Phase::idle;

  halvane_update::CheckResult& result = message->result;
  // The CheckJob holds its own copy of the settings, so the check's time comes back behind a \x01
  // mark in the message. "text\x01123" stores "123" as lastCheck and leaves "text" for the status
  // line.
  const std::size_t mark = result.message.find('\x01');
  if (mark != std::string::npos) {
    s.settings.lastCheck = result.message.substr(mark + 1);
    result.message.erase(mark);
    saveSettings(ui);
  }
  // An empty value leaves the stored one alone, and an unchanged one causes no write.
  if (!result.newestSigned.empty() && result.newestSigned != s.settings.newestSigned) {
    s.settings.newestSigned = result.newestSigned;
    saveSettings(ui);
  }
  s.statusText = statusTextFor(ui, result);

  const std::string updatesTitle = productName(ui) + " updates";
  if (result.status == CheckStatus::available) {
    if (!update_ui_results_local::takeAvailable(ui, *message)) return;
  } else if (!message->manual) {
    // An automatic check reports only an expired result, and once per context, as the flag is not
    // part of the settings. Because showNotice overwrites the phase, it waits for one that holds
    // no update, and for no popup or dialog to be in use.
    if (result.status == CheckStatus::expired && !s.expiredNoticeShown && !s.popupPending && !s.settingsDialog &&
        !s.blockingDialog && (s.phase == Phase::idle || s.phase == Phase::downloadFailed)) {
      s.expiredNoticeShown = true;
      update_ui_results_local::showNotice(ui, updatesTitle);
    }
  } else if (!s.settingsDialog) {
    // With the settings dialog open no notice is needed: its note shows the same statusText after
    // the refresh below.
    update_ui_results_local::showNotice(ui, updatesTitle);
  }
  onProgress(ui);
}

void onDownloadResult(UiContext& ui, std::unique_ptr<DownloadResult> result) {
  State& s = ui.state;
  // Only the current job's result counts: a job left behind must not end the one that replaced it.
  if (result->job != s.currentDownloadJob) return;
  // Cleared only after the job test, so that a late result cannot mark the replacing job as
  // finished.
  s.downloadRunning = false;
  if (!s.hasPendingManifest || result->version != s.pendingManifest.version) return;

  if (result->ok) {
    s.downloadedInstaller = result->installer;
    s.phase = Phase::ready;
    if (!s.blockingDialog) {
      if (s.restartWhenReady) {
        std::string reason;
        // When the application is busy, restartWhenReady stays set, and the popup timer in onTimer
        // asks again.
        if (!applicationBusy(ui, reason)) {
          restartToInstall(ui);
          return;
        }
        halvane_update::appendLog("ui restart deferred: " + reason + " (installs when idle or at exit)");
      }
      if (!isPendingVersionSkipped(ui) && (s.popupPending || s.restartWhenReady || s.mandatory)) showPopup(ui);
    }
  } else if (result->error == "canceled") {
    // A cancelled download is no failure: the version is offered again, unless the phase has moved
    // on meanwhile.
    if (s.phase == Phase::downloading) s.phase = Phase::available;
  } else {
    s.downloadError = halvane_update::maskUrls(result->error);
    s.phase = Phase::downloadFailed;
    halvane_update::appendLog("download failed: " + result->error);
    if (!s.blockingDialog && (s.popupPending || s.restartWhenReady || s.mandatory)) showPopup(ui);
  }
  onProgress(ui);
}

// Runs for progress messages and at the end of both result handlers. The popup is laid out again
// because its content follows the state; the dialogs get their own refresh timer posted, so they
// update without waiting for the next period.
void onProgress(UiContext& ui) {
  State& s = ui.state;
  if (popupAlive(ui) && platform::ui::isWindowVisible(s.popupWindow)) {
    layoutPopup(ui);
    platform::ui::invalidate(s.popupWindow, false);
  }
  if (s.settingsDialog != nullptr) platform::ui::postDialogTimer(s.settingsDialog, kDialogRefreshTimer);
  if (s.blockingDialog != nullptr) platform::ui::postDialogTimer(s.blockingDialog, kDialogRefreshTimer);
}

}  // namespace halvane_update_ui

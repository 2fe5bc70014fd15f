// Installing a downloaded update: restart to install, the exit hook that hands the installer to the
// apply helper, and the report of the last apply at the next start.

#include "update/apply_update.h"
#include "update/offer.h"
#include "update/update_log.h"
#include "update/update_ui_state.h"
#include "update/version.h"

namespace halvane_update_ui {

// Carries an update through its last stages using the shared State. restartToInstall marks a
// restart and asks the application to close; onAppExit then hands the installer to applyUpdate,
// and the mark with its deadline decides whether the application is relaunched. reportLastApply
// turns the recorded outcome into a notice popup. The exit hook needs both a downloaded installer
// and the pending manifest, so clearing either one cancels the installation.
void reportLastApply(UiContext& ui) {
  State& s = ui.state;
  const halvane_update::LastApply last = halvane_update::readLastApply(s.context);
  if (!last.found) return;
  s.phase = Phase::notice;
  // A recorded success counts only if the installed version has reached the reported one: with 2.1
  // reported and 2.0 installed, the user gets the failure notice.
  if (last.ok && halvane_update::compareVersions(s.context.installedVersion, last.version) >= 0) {
    s.noticeTitle = productName(ui) + " was updated to " + last.version;
    s.noticeBody = "Updated from " + last.from + ".";
  } else {
    s.noticeTitle = "The update to " + last.version + " could not be installed";
    s.noticeBody = (last.message.empty() ? std::string("Unknown error.") : last.message) +
                   " It is retried when you close the app.";
  }
  halvane_update::appendLog("last apply: ok=" + std::string(last.ok ? "1" : "0") + " " + last.from + " -> " +
                            last.version + " " + last.message);
  showPopup(ui);
}

void restartToInstall(UiContext& ui) {
  State& s = ui.state;
  if (s.downloadedInstaller.empty()) return;
  std::string reason;
  if (applicationBusy(ui, reason)) {
    halvane_update::appendLog("ui restart deferred: " + reason);
    return;
  }
  // An expired manifest takes its installer with it: once both are cleared, onAppExit returns at
  // its first check and nothing is installed.
  if (s.hasPendingManifest &&
      halvane_update::isManifestExpired(s.pendingManifest, halvane_update::trustedNow(s.settings))) {
    halvane_update::appendLog("ui restart refused: the manifest of " + s.pendingManifest.version + " has expired");
    s.pendingManifest = {};
    s.hasPendingManifest = false;
    s.downloadedInstaller.clear();
    s.mandatory = false;
    s.phase = Phase::notice;
    s.noticeTitle = productName(ui) + " updates";
    s.statusText = halvane_update::unconfirmedUpdateText();
    s.noticeBody = s.statusText;
    showPopup(ui);
    return;
  }
  s.restartRequested = true;
  // The deadline limits the relaunch, not the installation: a later exit still installs if
  // installOnExit is on or the update is required, but does not relaunch.
  s.restartDeadline = tickCount() + kRestartGraceMs;
  halvane_update::appendLog(s.hasPendingManifest ? "restart requested to install " + s.pendingManifest.version
                                                 : std::string("restart requested to install"));
  hidePopup(ui);
  if (s.callbacks.requestClose) s.callbacks.requestClose();
}

void onAppExit(UiContext& ui) {
  State& s = ui.state;
  if (!s.started || !s.context.enabled || s.downloadedInstaller.empty() || !s.hasPendingManifest) return;
  cancelCurrentDownload(*s.worker);
  s.worker->window.exchange(0);

  const std::string& version = s.pendingManifest.version;
  // Tested before the restart mark and the mandatory flag, so a skipped version is not installed
  // whatever those say.
  if (isPendingVersionSkipped(ui)) {
    halvane_update::appendLog("exit: " + version + " skipped, not installed");
    return;
  }
  bool relaunch = false;
  if (s.restartRequested && tickCount() < s.restartDeadline) {
    relaunch = true;
  } else if (!s.settings.installOnExit && !s.mandatory) {
    halvane_update::appendLog("exit: installOnExit is off");
    return;
  }
  std::string error;
  if (!halvane_update::applyUpdate(s.context, s.pendingManifest, s.downloadedInstaller, relaunch, relaunch, error))
    halvane_update::appendLog("exit: could not start the installer: " + error);
}

}  // namespace halvane_update_ui

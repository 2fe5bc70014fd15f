#pragma once

// The updater's user interface as the rest of the program sees it: started once by the run loop,
// asked by the window for the update shortcut, and told when the program ends.

#include <functional>
#include <memory>
#include <string>

#include "update/update_context.h"

namespace halvane_update_ui {

// What the run loop lends the updater; each may be empty.
struct HostCallbacks {
  // The main window's handle, or null.
  std::function<void*()> mainWindow;
  // True with a reason while a restart must wait.
  std::function<bool(std::string& reason)> isBusy;
  // Asks the application to close.
  std::function<void()> requestClose;
};

// The updater UI of one run: its state, its windows' procedures and its engine.
struct UiContext;
struct UiContextDeleter {
  void operator()(UiContext* ui) const;
};
// The program makes one context for its run, hands it to whatever shows or drives the updater, and
// frees it at the end; freeing it destroys the popup and the message window, so results that running
// jobs post afterwards are dropped.
using UiContextOwner = std::unique_ptr<UiContext, UiContextDeleter>;
UiContextOwner makeUiContext();

// Starts the updater: its log and settings, its message window, the report of the last apply and,
// when updates are on, the timers of the checks. A second call only takes the new callbacks.
void start(UiContext& ui, const halvane_update::Context& context, HostCallbacks callbacks);

// Whether start has run.
bool isEnabled(const UiContext& ui);

// Starts a check on a worker thread (nothing while one runs).
void startCheck(UiContext& ui, bool manual, bool startup);
// Starts the download of the pending version's installer on a worker thread (nothing while one runs).
void startDownload(UiContext& ui);

// Closes the application to install the downloaded installer.
void restartToInstall(UiContext& ui);

// The updater's exit hook, after the application is gone: installs a downloaded update.
void onAppExit(UiContext& ui);

// Whether a worker thread was ever started in this process. Such a thread may still be inside a
// network or crypto library, so the process then ends without running destructors or exit hooks.
bool workerThreadsStarted();

// The modal update settings dialog owned by the window (nothing until the dialog is built).
void showSettingsDialog(UiContext& ui, void* owner);

}  // namespace halvane_update_ui

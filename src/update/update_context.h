#pragma once

// The installation's update context and the updater's hooks into the player's life.

#include <filesystem>
#include <functional>
#include <string>

namespace halvane_update {

struct Context {
  std::filesystem::path executablePath;
  std::filesystem::path installRoot;
  std::filesystem::path settingsFolder;
  std::filesystem::path updatesFolder;
  bool enabled = false;
  std::string reason;  // why updates are off
};

Context detectContext(const std::filesystem::path& executable, const std::string& version,
                      const std::filesystem::path& settingsFile, bool managed);

// The context of this process, set once by the program's entry.
Context& processContext();

}  // namespace halvane_update

namespace halvane_update_ui {

struct Callbacks {
  std::function<void*()> mainWindow;
  std::function<bool(std::string& reason)> busy;
  std::function<void()> requestClose;
};

// Starts the updater's UI; only called when the context is enabled.
void start(halvane_update::Context& updater, Callbacks callbacks);

// The updater's exit hook, after the application is gone.
void onAppExit();

// Whether the updater runs in this run of the program.
bool isEnabled();
// The modal update settings dialog owned by the window (nothing until the dialog is built).
void showSettingsDialog(void* owner);

}  // namespace halvane_update_ui

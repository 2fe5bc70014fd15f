#include "update/update_context.h"

namespace halvane_update {

Context detectContext(const std::filesystem::path& executable, const std::string&,
                      const std::filesystem::path& settingsFile, bool managed) {
  Context c;
  c.executablePath = executable;
  c.installRoot = executable.parent_path();
  c.settingsFolder = settingsFile.parent_path();
  c.enabled = false;
  c.reason = managed ? "Managed session (--instance-id / --no-settings / automation): the host updates the Player."
                     : "This build has no update channel.";
  return c;
}

Context& processContext() {
  static Context context;
  return context;
}

}  // namespace halvane_update

namespace halvane_update_ui {

void start(halvane_update::Context&, Callbacks) {}

void onAppExit() {}

bool isEnabled() { return halvane_update::processContext().enabled; }

void showSettingsDialog(void*) {}

}  // namespace halvane_update_ui

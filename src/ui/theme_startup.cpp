#include "ui/theme_startup.h"

#include "ui/focus_cues.h"

namespace player {

namespace {
namespace theme_startup_local {
bool g_themeInitialised = false;
}  // namespace theme_startup_local
}  // namespace

void initTheme() {
  if (theme_startup_local::g_themeInitialised) return;
  theme_startup_local::g_themeInitialised = true;
  installFocusCues();
  // The dark-mode switches of the system's controls and the common-controls context are looked up
  // at run time; this system offers neither (osBuildNumber is 0), so both are skipped.
}

bool themeInitialised() { return theme_startup_local::g_themeInitialised; }

// The system reports no build number of the kind the toolkit's thresholds use.
unsigned osBuildNumber() { return 0; }

bool isWindows11() { return osBuildNumber() > 21999; }

// No window-manager attribute function is available: the title bar keeps the system's look.
void applyDarkTitleBar(platform::ui::WindowHandle) {}

void setWindowCloaked(platform::ui::WindowHandle, bool) {}

}  // namespace player

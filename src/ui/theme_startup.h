#pragma once

// Start-up of the themed look, once per process, before the first themed window shows: the
// keyboard focus cues, the system's dark mode for its own controls and the common-controls context
// of the themed dialogs, plus the dark title bar and the cloaking of a window. Every feature that
// the system does not offer is skipped without a message.

#include "platform/ui_window.h"

namespace player {

// Idempotent: the second call does nothing, even when the first one found no feature at all.
void initTheme();
bool themeInitialised();

// The system's build number (0 when it cannot be read) and whether it is the newer system line
// (build number above 21999).
unsigned osBuildNumber();
bool isWindows11();

// Dark title bar and title-bar colours; nothing when the window manager offers no such attribute.
void applyDarkTitleBar(platform::ui::WindowHandle window);
// Hides a window from the screen while it is still painted; nothing when unavailable.
void setWindowCloaked(platform::ui::WindowHandle window, bool on);

}  // namespace player

// Keyboard shortcuts of the player window and the switch to and from fullscreen.

#include <mutex>
#include <optional>

#include "platform/environment.h"
#include "ui/player_window.h"

namespace player {

namespace ui = platform::ui;

// Maps key presses to queued actions and switches the main window between its framed and its
// fullscreen form. onKey looks at Ctrl combinations first, then Alt, then plain keys, and queues
// what it finds through pushUiAction. The fullscreen keys only queue an action; toggleFullscreen
// does the actual switch. It keeps the framed window's placement and style in members on the way
// in and restores them on the way out.
bool isUpdateShortcutEnabled() {
  static std::once_flag once;
  static bool enabled = true;
  std::call_once(once, [] { enabled = platform::environmentValue("HALVANE_PLAYER_UPDATE_KEY").value_or("") != "0"; });
  return enabled;
}

namespace {
namespace player_window_keys_local {

InputAction actionOf(std::int32_t kind, std::int32_t amount = -1) {
  InputAction action;
  action.kind = kind;
  action.amount = amount;
  return action;
}

}  // namespace player_window_keys_local
}  // namespace

// True means the key is claimed, even if nothing was queued: Ctrl+K with canSaveViews off still
// returns true.
bool PlayerWindow::onKey(unsigned vk, std::uint32_t keyFlags) {
  const bool ctrl = ui::keyHeld(ui::kVkControl);
  const bool alt = ui::keyHeld(ui::kVkMenu);
  const bool repeat = (keyFlags & kKeyRepeatFlag) != 0;

  if (ctrl) {
    if (vk == 'O') {
      pushUiAction(player_window_keys_local::actionOf(kActionOpen));
      return true;
    }
    if (vk == 'Q') {
      pushUiAction(player_window_keys_local::actionOf(kActionQuit));
      return true;
    }
    // With Alt also held, other keys go on to the Alt branch, so Ctrl+Alt+Enter still switches
    // fullscreen.
    if (!alt) {
      if (vk == 'U') {
        if (!isUpdateShortcutEnabled()) return false;
        // The update settings dialog is the updater's; it opens when the updater runs.
        if (!repeat && openUpdateSettings) openUpdateSettings(hwnd);
        return true;
      }
      if (vk == 'K') {
        if (!repeat && ui->canSaveViews) pushUiAction(player_window_keys_local::actionOf(kActionSaveView));
        return true;
      }
      // Stops unclaimed Ctrl combinations here; otherwise Ctrl+C would reach the plain C case and
      // queue the walk action.
      return false;
    }
  }
  if (alt) {
    if (vk != ui::kVkReturn) return false;
    // A held key must not flip fullscreen again and again.
    if (!repeat) pushUiAction(player_window_keys_local::actionOf(kActionFullscreen));
    return true;
  }
  if (repeat) return false;

  std::optional<InputAction> action;
  bool always = false;  // pushed in every mode
  switch (vk) {
    case ui::kVkTab: action = player_window_keys_local::actionOf(kActionStrip); break;
    // One press peels off one layer: with help open in fullscreen, the first closes help and the
    // next leaves fullscreen. During an export the panel stays open.
    case ui::kVkEscape:
      if (ui->helpVisible) {
        action = player_window_keys_local::actionOf(kActionHelp, 0);
        always = true;
      } else if (ui->fullscreen) {
        action = player_window_keys_local::actionOf(kActionFullscreen, 0);
        always = true;
      } else if (ui->videoPanelOpen && !ui->videoExporting) {
        action = player_window_keys_local::actionOf(kActionVideo, 0);
      } else if (ui->walkMode && platform::environmentValue("HALVANE_ESC_LEAVES_WALK").value_or("") != "0") {
        action = player_window_keys_local::actionOf(kActionWalk);
      }
      break;
    case 'C':
    case 'G': action = player_window_keys_local::actionOf(kActionWalk); break;
    case ui::kVkPrior: action = player_window_keys_local::actionOf(kActionStepCamera, -1); break;
    case ui::kVkNext: action = player_window_keys_local::actionOf(kActionStepCamera, 1); break;
    case ui::kVkHome:
    case 'H': action = player_window_keys_local::actionOf(kActionHome); break;
    case 'M':
      if (ui->moodNames.size() >= 2) {
        const std::int32_t count = static_cast<std::int32_t>(ui->moodNames.size());
        // The second modulo keeps the result in range for a negative currentMood. With 3 moods, 2
        // gives 0, -1 gives 0 and -3 gives 1.
        action = player_window_keys_local::actionOf(kActionMood, ((ui->currentMood + 1) % count + count) % count);
      }
      break;
    case 'P': action = player_window_keys_local::actionOf(kActionScreenshot); break;
    case 'V':
      if (!ui->videoEnabled) return false;
      action = player_window_keys_local::actionOf(kActionVideo);
      break;
    case ui::kVkF1:
    case ui::kVkOem2:
      action = player_window_keys_local::actionOf(kActionHelp);
      always = true;
      break;
    case ui::kVkF1 + 10:  // F11
      action = player_window_keys_local::actionOf(kActionFullscreen);
      always = true;
      break;
    case ui::kVkOem4:
      action = player_window_keys_local::actionOf(kActionSpeed);
      action->x = 0.8f;
      break;
    case ui::kVkOem6:
      action = player_window_keys_local::actionOf(kActionSpeed);
      action->x = 1.25f;
      break;
    default:
      // Digits become zero-based: '3' sends 2. The index is not checked against the number of
      // cameras here.
      if (vk >= '1' && vk <= '9') {
        action = player_window_keys_local::actionOf(kActionCamera, static_cast<std::int32_t>(vk - '1'));
        break;
      }
      return false;
  }
  // Outside a scene, a recognised key without the always flag queues nothing but still counts as
  // handled.
  if (action && (always || ui->mode == kUiModeScene)) pushUiAction(std::move(*action));
  return true;
}

void PlayerWindow::toggleFullscreen(bool on) {
  // Also protects the saved placement: a second switch on would overwrite it with the fullscreen
  // one.
  if (ui->fullscreen == on) return;
  ui->fullscreen = on;
  if (on) {
    // Both values must be read before the style and placement change below.
    savedPlacement = ui::windowPlacement(hwnd);
    savedStyle = ui::windowStyle(hwnd);
    const Rect monitor = ui::monitorRect(hwnd);
    ui::setWindowStyle(hwnd, (savedStyle & ~ui::kWsOverlappedWindow) | ui::kWsPopup);
    ui::setWindowPlacement(hwnd, {monitor, false, false});
    ui::raiseWindow(hwnd);
  } else {
    // Zero means no style was saved, so a standard framed style is used instead.
    ui::setWindowStyle(hwnd, savedStyle != 0 ? savedStyle
                                             : (ui::kWsVisible | ui::kWsClipChildren | ui::kWsOverlappedWindow));
    ui::setWindowPlacement(hwnd, savedPlacement);
  }
  // The client area has a new size, so every rectangle must be computed again.
  layout();
}

}  // namespace player

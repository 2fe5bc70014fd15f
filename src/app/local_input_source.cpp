/*
 * Turns mouse messages, raw keyboard input and held keys into InputActions. The handlers only
 * collect: drag motion adds up per drag kind, and wheel notches and UI actions wait until poll
 * hands them over. poll sends the queued actions first, then the summed motion, then a flight
 * action worked out from the keys held at that moment. It also sets keysMoving, which decides what
 * the next wheel turn does. Nothing here takes a lock, so the caller must keep the handlers and
 * poll from running at the same time.
 */
#include "app/local_input_source.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/ui_window.h"

namespace player {
namespace ui = platform::ui;
namespace {
namespace local_input_source_local {

// Coordinates are signed 16-bit values and can be negative, for example during a captured drag
// left of the window: a low word of 0xFFF6 is -10, not 65526.
int pointX(std::intptr_t lParam) { return static_cast<std::int16_t>(static_cast<std::uint32_t>(lParam) & 0xFFFF); }
int pointY(std::intptr_t lParam) {
  return static_cast<std::int16_t>((static_cast<std::uint32_t>(lParam) >> 16) & 0xFFFF);
}

// Scan codes of the movement keys.
constexpr int kScanQ = 16;
constexpr int kScanW = 17;
constexpr int kScanE = 18;
constexpr int kScanA = 30;
constexpr int kScanS = 31;
constexpr int kScanD = 32;
constexpr int kScanSpace = 57;

bool keyDown(unsigned virtualKey) { return ui::keyHeld(virtualKey) || ui::asyncKeyHeld(virtualKey); }

InputAction localAction(std::int32_t kind) {
  InputAction action;
  action.kind = kind;
  action.source = "local";
  return action;
}

}  // namespace local_input_source_local
}  // namespace

// Returns true when the message was used up; false leaves it for further handling.
bool LocalInputSource::onMouseMessage(void* window, unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
  switch (message) {
    case ui::kWmLButtonDown:
    case ui::kWmRButtonDown:
    case ui::kWmMButtonDown: {
      ui::setFocus(window);
      const bool shift = (wParam & kMkShift) != 0;
      if (message == ui::kWmRButtonDown) {
        // Alt is tested before Shift, so with both held the focal drag wins if it is enabled, and
        // otherwise the sun drag if that is.
        if (ui::keyHeld(ui::kVkMenu) && focalDragEnabled) {
          dragMode = kDragFocal;
        } else if (shift && sunDragEnabled) {
          dragMode = kDragSun;
        } else {
          dragMode = kDragLook;
        }
      } else if (message == ui::kWmMButtonDown || shift) {
        // Reached by the middle button, or by the left button with Shift.
        dragMode = kDragPan;
      } else {
        dragMode = kDragOrbit;
      }
      // Last and start point begin equal, so the first move is measured from the press.
      lastX_ = dragStartX_ = local_input_source_local::pointX(lParam);
      lastY_ = dragStartY_ = local_input_source_local::pointY(lParam);
      // Each press gets a new number, which poll sends along with orbit and pan so that one drag
      // can be told from the next.
      ++dragNumber;
      ui::setCapture(window);
      return true;
    }
    case ui::kWmMouseMove: {
      // Without the capture the drag no longer belongs to this window, so the move is left alone.
      if (dragMode == kDragNone || ui::captureWindow() != window) return false;
      const int x = local_input_source_local::pointX(lParam);
      const int y = local_input_source_local::pointY(lParam);
      const float dx = static_cast<float>(x - lastX_);
      const float dy = static_cast<float>(y - lastY_);
      lastX_ = x;
      lastY_ = y;
      float* accumulator = nullptr;
      switch (dragMode) {
        case kDragOrbit: accumulator = orbit_; break;
        case kDragPan: accumulator = pan_; break;
        case kDragLook: accumulator = look_; break;
        case kDragSun: accumulator = sun_; break;
        // Only vertical motion counts here. It returns at once because accumulator is still null.
        case kDragFocal: focal_ += dy; return true;
        default: return true;
      }
      accumulator[0] += dx;
      accumulator[1] += dy;
      return true;
    }
    case ui::kWmLButtonUp:
    case ui::kWmRButtonUp:
    case ui::kWmMButtonUp:
      // Releasing any of the three buttons ends the drag, whichever one began it.
      dragMode = kDragNone;
      if (ui::captureWindow() == window) ui::releaseCapture();
      return true;
    case ui::kWmMouseWheel: {
      // The high word is signed and 120 is one notch: 0xFF88 is -120, or -1 notch. Finer wheels
      // give fractions, such as 30 for 0.25.
      const float notches = static_cast<float>(static_cast<std::int16_t>((wParam >> 16) & 0xFFFF)) / 120.0f;
      // Wheel messages carry screen coordinates, unlike the button and move messages, so they need
      // converting.
      const ui::Point client = ui::screenToClient(window, {local_input_source_local::pointX(lParam), local_input_source_local::pointY(lParam)});
      wheelX_ = client.x;
      wheelY_ = client.y;
      if (keysMoving) {
        InputAction speed = local_input_source_local::localAction(kActionSpeed);
        // The factor multiplies, so opposite turns undo each other: 1 notch gives 1.25, 2 give
        // 1.5625 and -1 gives 0.8.
        speed.x = std::pow(1.25f, notches);
        pending.push_back(std::move(speed));
      } else {
        wheelNotches_ += notches;
      }
      return true;
    }
    case ui::kWmKillFocus:
    case ui::kWmCaptureChanged:
      // Ends the drag but keeps the motion collected so far, which the next poll still sends.
      dragMode = kDragNone;
      return false;
    default:
      return false;
  }
}

void LocalInputSource::onRawInput(std::uint16_t makeCode, std::uint16_t flags) {
  // The make code is the index into keyState. Codes with the E0 prefix are dropped because they
  // repeat the numbers of other keys.
  if (makeCode < 1 || makeCode > 255 || (flags & ui::kRiKeyE0) != 0) return;
  keyState[makeCode] = (flags & ui::kRiKeyBreak) != 0 ? 0 : 1;
}

void LocalInputSource::pushUiAction(InputAction action) {
  action.source = "ui";
  pending.push_back(std::move(action));
}

void LocalInputSource::poll(double dt, std::vector<InputAction>& out) {
  // Appends to out without clearing it, so actions already there keep their place.
  for (InputAction& action : pending) out.push_back(std::move(action));
  pending.clear();

  auto pushMotion = [&](std::int32_t kind, float (&motion)[2], bool withDrag) {
    // Moves that cancel out exactly since the last poll send nothing.
    if (motion[0] == 0.0f && motion[1] == 0.0f) return;
    InputAction action = local_input_source_local::localAction(kind);
    action.x = motion[0];
    action.y = motion[1];
    if (withDrag) {
      action.z = static_cast<float>(dragStartX_);
      action.w = static_cast<float>(dragStartY_);
      action.amount = dragNumber;
    }
    out.push_back(std::move(action));
    motion[0] = motion[1] = 0.0f;
  };
  pushMotion(kActionOrbit, orbit_, true);
  pushMotion(kActionPan, pan_, true);
  // Look goes out without the start point and drag number.
  pushMotion(kActionLook, look_, false);
  if (focal_ != 0.0f) {
    InputAction action = local_input_source_local::localAction(kActionFocalLength);
    action.x = focal_;
    action.amount = 1;
    out.push_back(std::move(action));
    focal_ = 0.0f;
  }
  if (sun_[0] != 0.0f || sun_[1] != 0.0f) {
    InputAction action = local_input_source_local::localAction(kActionSun);
    action.x = sun_[0];
    action.y = sun_[1];
    action.amount = 1;
    out.push_back(std::move(action));
    sun_[0] = sun_[1] = 0.0f;
  }
  if (wheelNotches_ != 0.0f) {
    InputAction action = local_input_source_local::localAction(kActionDolly);
    action.x = wheelNotches_;
    // The pointer position is sent only when its x is not negative; amount 1 marks that it is
    // present.
    if (wheelX_ >= 0) {
      action.y = static_cast<float>(wheelX_);
      action.z = static_cast<float>(wheelY_);
      action.amount = 1;
    }
    out.push_back(std::move(action));
    wheelNotches_ = 0.0f;
  }

  // Cleared before the early returns, so losing the foreground or holding Alt turns the wheel back
  // from speed to dolly. The mouse actions above have already been sent by then.
  keysMoving = false;
  if (mainWindow == nullptr || ui::foregroundWindow() != mainWindow) return;
  if (ui::keyHeld(ui::kVkMenu) || ui::asyncKeyHeld(ui::kVkMenu)) return;
  // Either source is enough, and 0 switches one off. The scan code follows the key's physical
  // place whatever the keyboard layout. Arrow keys pass 0 since their raw codes carry the E0
  // prefix that onRawInput drops.
  auto held = [&](unsigned virtualKey, int scanCode) {
    return (virtualKey != 0 && local_input_source_local::keyDown(virtualKey)) || (scanCode > 0 && keyState[static_cast<std::size_t>(scanCode)] != 0);
  };
  // Opposite keys held together cancel to 0.
  const float forward = (held('W', local_input_source_local::kScanW) || held(ui::kVkUp, 0) ? 1.0f : 0.0f) -
                        (held('S', local_input_source_local::kScanS) || held(ui::kVkDown, 0) ? 1.0f : 0.0f);
  const float right = (held('D', local_input_source_local::kScanD) || held(ui::kVkRight, 0) ? 1.0f : 0.0f) -
                      (held('A', local_input_source_local::kScanA) || held(ui::kVkLeft, 0) ? 1.0f : 0.0f);
  const float up = (held('E', local_input_source_local::kScanE) ? 1.0f : 0.0f) - (held('Q', local_input_source_local::kScanQ) ? 1.0f : 0.0f) +
                   (held(ui::kVkSpace, local_input_source_local::kScanSpace) ? 1.0f : 0.0f);
  if (forward == 0.0f && right == 0.0f && up == 0.0f) return;
  keysMoving = true;
  // Shift and Control together cancel to a factor of 1. Time is capped at 0.1 s so that a slow
  // frame can't cause a leap: dt 0.5 with Shift gives 0.4.
  const double step = (local_input_source_local::keyDown(ui::kVkShift) ? 4.0 : 1.0) * (local_input_source_local::keyDown(ui::kVkControl) ? 0.25 : 1.0) * std::min(dt, 0.1);
  InputAction fly = local_input_source_local::localAction(kActionFly);
  fly.x = right;
  fly.y = forward;
  fly.z = up;
  fly.w = static_cast<float>(step);
  out.push_back(std::move(fly));
}

// A failed registration is ignored; poll can still find held keys by their virtual key.
void registerRawKeyboard(void* mainWindow) { (void)platform::ui::registerRawKeyboardDevice(mainWindow); }

}  // namespace player

#pragma once

// Input of the local user: mouse drags and the wheel over the window, held movement keys, and the
// actions that the window hands over (its shortcuts and controls, with the source "ui"). Motion is
// summed between polls, so a fast drag becomes one action per turn of the main loop. UI thread only.

#include <array>
#include <cstdint>
#include <vector>

#include "app/input_source.h"

namespace player {

// Mouse-message parameters in the system's packing: the key-state bits of wParam, the wheel delta in
// its high word, and the pointer position as two signed 16-bit values of lParam.
inline constexpr std::uintptr_t kMkLButton = 0x0001;
inline constexpr std::uintptr_t kMkRButton = 0x0002;
inline constexpr std::uintptr_t kMkShift = 0x0004;
inline constexpr std::uintptr_t kMkControl = 0x0008;
inline constexpr std::uintptr_t kMkMButton = 0x0010;
inline std::intptr_t makePointParam(int x, int y) {
  return static_cast<std::intptr_t>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(x))) |
                                    (static_cast<std::uint32_t>(static_cast<std::uint16_t>(y)) << 16));
}
inline std::uintptr_t makeWheelParam(int delta, std::uintptr_t keys) {
  return (static_cast<std::uintptr_t>(static_cast<std::uint16_t>(delta)) << 16) | (keys & 0xFFFF);
}

// The drag modes.
inline constexpr std::int32_t kDragNone = 0;
inline constexpr std::int32_t kDragOrbit = 1;
inline constexpr std::int32_t kDragPan = 2;
inline constexpr std::int32_t kDragLook = 3;
inline constexpr std::int32_t kDragFocal = 4;
inline constexpr std::int32_t kDragSun = 5;

class LocalInputSource : public InputSource {
 public:
  const char* name() const override { return "local"; }
  void poll(double dt, std::vector<InputAction>& out) override;
  bool isScripted() const override { return false; }

  // A mouse message of the given window (the main window or the viewport); true when handled.
  bool onMouseMessage(void* window, unsigned message, std::uintptr_t wParam, std::intptr_t lParam);
  // A raw keyboard record: make code (scan code set 1) and its flags (break, E0 prefix).
  void onRawInput(std::uint16_t makeCode, std::uint16_t flags);
  // Queues an action of the window for the next poll, with the source "ui".
  void pushUiAction(InputAction action);
  // Forgets every held key (the window lost the focus).
  void clearKeys() { keyState.fill(0); }

  // Set by the window on creation and on every new viewport.
  void* viewportWindow = nullptr;
  void* mainWindow = nullptr;

  std::int32_t dragMode = kDragNone;
  std::int32_t dragNumber = 0;
  std::vector<InputAction> pending;
  bool keysMoving = false;
  std::array<std::uint8_t, 256> keyState{};
  bool focalDragEnabled = false;
  bool sunDragEnabled = false;

 private:
  int lastX_ = 0;
  int lastY_ = 0;
  int dragStartX_ = 0;
  int dragStartY_ = 0;
  int wheelX_ = -1;
  int wheelY_ = -1;
  float orbit_[2] = {0, 0};
  float pan_[2] = {0, 0};
  float look_[2] = {0, 0};
  float wheelNotches_ = 0;
  float focal_ = 0;
  float sun_[2] = {0, 0};
};

// Registers the main window for raw keyboard input (usage page 1, usage 6); the result is ignored.
void registerRawKeyboard(void* mainWindow);

}  // namespace player

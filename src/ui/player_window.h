#pragma once

// The player's main window. For now it carries the UI state and the local input source and shows
// nothing: the window of the themed UI takes its place.

#include <string>

#include "app/local_input_source.h"
#include "app/ui_state.h"

namespace player {

class PlayerWindow {
 public:
  PlayerWindow(UiState& state, LocalInputSource& input, bool hidden);
  PlayerWindow(const PlayerWindow&) = delete;
  PlayerWindow& operator=(const PlayerWindow&) = delete;

  // The native handle of the main window; null while there is none.
  void* handle() const { return nullptr; }
  // The handle of the viewport the renderer draws into; null while there is none.
  void* viewportHandle() const { return nullptr; }

  void showAndFocus(bool viewport);
  void layout();
  void invalidate(bool erase);
  void setFullscreen(bool on);
  void setHelpVisible(bool visible);
  void setTitle(const std::string& projectTitle);
  void recreateViewport();
  bool isMinimised() const { return false; }
  // The UI scale of the main window (K3_UI_SCALE, else its monitor's DPI / 96, else 1).
  float uiScale() const;

  const UiState& state() const { return state_; }

 private:
  UiState& state_;
  LocalInputSource& input_;
  bool hidden_;
};

}  // namespace player

#include "ui/player_window.h"

#include "ui/ui_scale.h"

namespace player {

PlayerWindow::PlayerWindow(UiState& state, LocalInputSource& input, bool hidden)
    : state_(state), input_(input), hidden_(hidden) {}

void PlayerWindow::showAndFocus(bool) {}
void PlayerWindow::layout() {}
void PlayerWindow::invalidate(bool) {}
void PlayerWindow::setFullscreen(bool on) { state_.fullscreen = on; }
void PlayerWindow::setHelpVisible(bool visible) { state_.helpVisible = visible; }
void PlayerWindow::setTitle(const std::string&) {}
void PlayerWindow::recreateViewport() {}
float PlayerWindow::uiScale() const { return dialogUiScale(handle()); }

}  // namespace player

#pragma once

// The window's popup menus as data: what each menu holds for a UI state, and the action a chosen
// command becomes. The window shows them with the themed popup menu (player_window_menus.cpp).

#include <cstdint>
#include <optional>
#include <string>

#include "app/input_action.h"
#include "app/ui_state.h"
#include "platform/ui_menu.h"

namespace player {

// "Sun  216° · 54°  ▾": the direction rounded and taken modulo 360 (sign of the dividend), the
// height rounded.
std::string sunLabel(float direction, float height);
// The labels of the mood and quality widgets: "Mood: Dusk  ▾", "Balanced  1920×1080  ▾".
std::string moodLabel(const UiState& state);
std::string qualityLabel(const UiState& state);
// "3 s" within 0.05 of a whole number, else one decimal ("2.5 s").
std::string formatSeconds(float seconds);
// "[Home] Lobby" is shown as "⌂ Lobby"; other names as they are.
std::string cameraCaption(const std::string& name);
// The caption under a strip thumbnail: the number key (1 to 9) and two spaces before the first nine.
std::string stripCaption(std::int32_t index, const std::string& name);

// The menu of a top-bar widget (hit ids 4, 5, 13 and 15) and the action of its chosen command
// (nothing for 0, the sun menu's header or an unknown id).
void buildWidgetMenu(std::int32_t widget, const UiState& state, platform::ui::Menu& menu);
std::optional<InputAction> widgetMenuAction(unsigned chosen, const UiState& state);

// The camera menu of a strip position; its commands: 1 go to the camera, 2 add it to the path,
// 3 rename, 4 delete, 5 export the user's views.
inline constexpr unsigned kCameraMenuGo = 1;
inline constexpr unsigned kCameraMenuAddToPath = 2;
inline constexpr unsigned kCameraMenuRename = 3;
inline constexpr unsigned kCameraMenuDelete = 4;
inline constexpr unsigned kCameraMenuExport = 5;
void buildCameraMenu(std::int32_t index, const UiState& state, platform::ui::Menu& menu);
// The action of a camera-menu command other than rename (which asks for the name first).
std::optional<InputAction> cameraMenuAction(unsigned chosen, std::int32_t index);

// The menu of a camera-path position: 1 move left, 2 move right, 3 remove.
void buildPathItemMenu(std::int32_t position, const UiState& state, platform::ui::Menu& menu);
std::optional<InputAction> pathItemMenuAction(unsigned chosen, std::int32_t position);

// The time menu of a path segment: commands 1..9 for 1, 2, 3, 4, 5, 6, 8, 10 and 15 seconds.
void buildSegmentTimeMenu(std::int32_t segment, const UiState& state, platform::ui::Menu& menu);
std::optional<InputAction> segmentTimeMenuAction(unsigned chosen, std::int32_t segment);

}  // namespace player

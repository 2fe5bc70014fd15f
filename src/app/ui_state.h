#pragma once

// What the player window shows: written by the application on the UI thread, read by the window on
// the same thread. No toolkit type appears here.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "navigation/ui_image.h"

namespace player {

// The window's UI modes.
inline constexpr std::int32_t kUiModeStartPage = 0;
inline constexpr std::int32_t kUiModeLoading = 1;
inline constexpr std::int32_t kUiModeScene = 2;
inline constexpr std::int32_t kUiModeError = 3;

// Where and how the package's logo is drawn.
struct UiLogo {
  std::string file;
  std::string corner = "bottom-right";
  float sizePercent = 12.0f;
  float opacity = 0.85f;
  bool onLoading = true;
  bool watermark = true;
};

// One camera of the views strip.
struct UiStripItem {
  std::string name;
  std::string group;
  std::int32_t cameraIndex = -1;
  std::unique_ptr<UiImage> thumbnail;
  bool userView = false;  // a view the user saved (it can be renamed, deleted and exported)
};

// One group of cameras in the strip: its name and the strip positions it spans.
struct UiCameraGroup {
  std::string name;
  std::int32_t first = 0;
  std::int32_t count = 0;
};

struct UiSunWidget {
  bool shown = false;
  bool moved = false;
  float azimuth = 0.0f;
  float elevation = 0.0f;

  friend bool operator==(const UiSunWidget&, const UiSunWidget&) = default;
};

struct UiState {
  std::int32_t mode = kUiModeStartPage;
  std::string title = "Halvane Player";
  std::string progressText;
  std::string statusLine;
  std::string errorTitle;
  std::string errorDetail;
  std::string noticeText;  // a notice of the window's own; an error report clears it
  std::int32_t noticeLevel = 0;  // the notice's colour: 0 information, 1 warning, 2 error
  std::string hintText;
  std::string vramText;
  std::int32_t vramLevel = 0;  // 0 within the budget, 1 above it, 2 more than 1.2 times above it
  double progress = -1.0;      // 0..1, -1 for indeterminate
  std::unique_ptr<UiImage> coverImage;
  std::unique_ptr<UiImage> logoImage;
  UiLogo logo;
  std::vector<UiStripItem> stripItems;
  std::int32_t currentStrip = -1;
  std::vector<UiCameraGroup> cameraGroups;
  std::int32_t currentMood = -1;
  std::vector<std::string> moodNames;
  std::int32_t displayQuality = 1;
  std::int32_t displayWidth = 1920;
  std::int32_t displayHeight = 1080;
  bool walkMode = false;
  bool fullscreen = false;
  bool stripVisible = true;
  bool helpVisible = false;
  bool vsync = false;
  float uiValue = 3.0f;  // a value of the window's own
  float focalLabel = 0.0f;
  bool autoVertical = false;
  bool videoPanelOpen = false;
  bool previewShown = false;
  std::vector<std::int32_t> pathCameras;
  std::vector<float> pathSeconds;
  std::string videoMessage;  // a running export's progress text, or a message in place of the editor's hint
  double videoProgress = 0.0;  // 0..1 of a running export
  UiSunWidget sunWidget;

  // What the window offers and shows beyond the fields above: the package's features, the camera
  // group chosen in the strip (-1: all cameras; the window writes it), a running video export and the
  // error page's second button (an empty label: none) with the package it opens.
  bool canSaveViews = false;
  bool focalWidget = false;
  bool verticalCorrectionWidget = false;
  bool videoEnabled = false;
  bool videoExporting = false;
  std::int32_t selectedGroup = -1;
  std::string errorActionLabel;
  std::string errorActionPath;
};

}  // namespace player

// The contents of the window's popup menus and the actions their commands become.

#include "ui/window_menus.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/text.h"

namespace player {

namespace ui = platform::ui;

namespace {
namespace window_menus_local {

// The degree sign in UTF-8.
const char* const kDegree = "\xC2\xB0";

// Rounded half away from zero; a value that is not a number counts as 0.
std::int64_t roundedDegrees(float value) {
  // Infinities count as 0 here as well.
  if (!std::isfinite(value)) return 0;
  // The clamp keeps the value well inside the range of a 64-bit integer; converting a
  // floating-point value beyond that range is undefined behaviour.
  return static_cast<std::int64_t>(std::round(std::clamp(static_cast<double>(value), -1e15, 1e15)));
}

// The index in this table is both the displayQuality value and the offset from command id 200, so
// the order matters.
constexpr std::array<const char*, 3> kQualityItems = {
    "Performance  (fastest, 4\xC3\x97 upscaled while moving)", "Balanced  (2\xC3\x97 upscaled while moving)",
    "Quality  (full resolution)"};
struct Resolution {
  int width;
  int height;
};
// buildWidgetMenu and widgetMenuAction both index this table from id 300, so a row can be added or
// moved here without touching either function.
constexpr std::array<Resolution, 5> kResolutions = {{{1280, 720}, {1600, 900}, {1920, 1080}, {2560, 1440}, {3840, 2160}}};
constexpr std::array<int, 8> kFocalLengths = {15, 18, 24, 28, 35, 50, 85, 135};
struct SunTurn {
  const char* label;
  float degrees;
};
// Turns are relative to the current direction, and a positive angle is a turn to the left. Their
// ids start at 500 and the heights at 510, so there is room for ten turns.
constexpr std::array<SunTurn, 3> kSunTurns = {
    {{"Turn left  45\xC2\xB0", 45.0f}, {"Turn right  45\xC2\xB0", -45.0f}, {"Turn around  180\xC2\xB0", 180.0f}}};
struct SunHeight {
  const char* label;
  float degrees;
};
// Heights are absolute, unlike the turns. Their ids start at 510 and the reset command is 520, so
// this table can hold ten rows at most.
constexpr std::array<SunHeight, 4> kSunHeights = {{{"Low sun  (8\xC2\xB0)", 8.0f},
                                                   {"Morning / evening  (20\xC2\xB0)", 20.0f},
                                                   {"Afternoon  (40\xC2\xB0)", 40.0f},
                                                   {"Midday  (65\xC2\xB0)", 65.0f}}};
// Seconds from one camera to the next. The segment menu uses the index plus one as the command id.
constexpr std::array<float, 9> kSegmentSeconds = {1, 2, 3, 4, 5, 6, 8, 10, 15};

unsigned checkedIf(bool on) { return on ? ui::kMfChecked : 0u; }
unsigned grayedIf(bool on) { return on ? ui::kMfGrayed : 0u; }

// Sets only the kind; callers fill in the fields that their kind uses and leave the rest at the
// defaults.
InputAction action(std::int32_t kind) {
  InputAction a;
  a.kind = kind;
  return a;
}

}  // namespace window_menus_local
}  // namespace

// Rounds before taking the remainder, so 359.6 becomes 360 and then 0, and the label never reads
// 360. The remainder keeps its sign: a direction of -90 is shown as -90.
std::string sunLabel(float direction, float height) {
  return "Sun  " + platform::formatInt(window_menus_local::roundedDegrees(direction) % 360) + window_menus_local::kDegree + " \xC2\xB7 " +
         platform::formatInt(window_menus_local::roundedDegrees(height)) + window_menus_local::kDegree + "  \xE2\x96\xBE";
}

std::string moodLabel(const UiState& state) {
  const std::int32_t count = static_cast<std::int32_t>(state.moodNames.size());
  // The inner max keeps the upper bound from falling below 0 when there are no moods, as
  // std::clamp requires ordered bounds. With moods present, an out-of-range index shows the
  // nearest one.
  const std::int32_t index = std::clamp(state.currentMood, 0, std::max(count - 1, 0));
  return "Mood: " + (count > 0 ? state.moodNames[static_cast<std::size_t>(index)] : std::string()) + "  \xE2\x96\xBE";
}

std::string qualityLabel(const UiState& state) {
  // A value outside 0 to 2 is labelled as the nearest quality.
  const std::int32_t q = std::clamp(state.displayQuality, 0, 2);
  const char* name = q == 0 ? "Performance" : (q == 1 ? "Balanced" : "Quality");
  return std::string(name) + "  " + platform::formatInt(state.displayWidth) + "\xC3\x97" +
         platform::formatInt(state.displayHeight) + "  \xE2\x96\xBE";
}

std::string formatSeconds(float seconds) {
  const double v = seconds;
  // Values within 0.05 of a whole number lose the decimal: 3.04 gives "3 s", while 2.5 gives "2.5
  // s". A value that is not finite is never taken as whole.
  const bool whole = std::isfinite(v) && std::fabs(v - std::round(v)) <= 0.05;
  return platform::formatFixed(v, whole ? 0 : 1) + " s";
}

// Replaces a leading "[Home]" with a house sign, so "[Home] Front" becomes "⌂ Front". One space
// after the marker is dropped if present, and any further ones stay. The marker is matched
// exactly, including case, and only at the start.
std::string cameraCaption(const std::string& name) {
  constexpr std::string_view kHome = "[Home]";
  if (name.compare(0, kHome.size(), kHome) != 0) return name;
  std::size_t rest = kHome.size();
  if (rest < name.size() && name[rest] == ' ') ++rest;
  return "\xE2\x8C\x82 " + name.substr(rest);
}

std::string stripCaption(std::int32_t index, const std::string& name) {
  // Only the first nine cameras get a number, 1 to 9; later ones show the bare caption.
  if (index < 0 || index > 8) return cameraCaption(name);
  return platform::formatInt(index + 1) + "  " + cameraCaption(name);
}

// Fills the popup of one toolbar widget. Each group of commands has its own id range: moods from
// 100, qualities from 200, resolutions from 300, focal lengths from 400 and sun commands from 500.
// widgetMenuAction decodes the same ranges, so the two functions have to change together. A widget
// without a menu leaves it empty.
void buildWidgetMenu(std::int32_t widget, const UiState& s, ui::Menu& menu) {
  switch (widget) {
    case 4:  // mood
      // Stopping at 100 moods keeps the ids within 100 to 199; one more would get id 200 and be
      // read as a quality.
      for (std::size_t i = 0; i < s.moodNames.size() && i < 100; ++i) {
        menu.append(window_menus_local::checkedIf(static_cast<std::int32_t>(i) == s.currentMood), 100 + static_cast<unsigned>(i),
                    s.moodNames[i]);
      }
      return;
    case 5: {  // quality and render resolution
      for (std::size_t q = 0; q < window_menus_local::kQualityItems.size(); ++q) {
        menu.append(window_menus_local::checkedIf(static_cast<std::int32_t>(q) == s.displayQuality), 200 + static_cast<unsigned>(q),
                    window_menus_local::kQualityItems[q]);
      }
      menu.appendSeparator();
      // The submenu's ids share one number space with the parent menu, because widgetMenuAction
      // sees only the chosen id.
      ui::Menu& sizes = menu.appendSubmenu(0, "Render resolution (reloads the scene)");
      for (std::size_t r = 0; r < window_menus_local::kResolutions.size(); ++r) {
        const window_menus_local::Resolution& size = window_menus_local::kResolutions[r];
        // Both sides have to match, so a display size that is not in the table leaves every row
        // unticked.
        sizes.append(window_menus_local::checkedIf(size.width == s.displayWidth && size.height == s.displayHeight),
                     300 + static_cast<unsigned>(r),
                     platform::formatInt(size.width) + " \xC3\x97 " + platform::formatInt(size.height));
      }
      return;
    }
    case 13:  // focal length
      for (std::size_t f = 0; f < window_menus_local::kFocalLengths.size(); ++f) {
        const float mm = static_cast<float>(window_menus_local::kFocalLengths[f]);
        // The half-millimetre tolerance ticks 35 mm for a value of 35.4. The table's lengths are
        // at least 3 mm apart, so two rows cannot be ticked together.
        menu.append(window_menus_local::checkedIf(std::fabs(mm - s.focalLabel) <= 0.5f), 400 + static_cast<unsigned>(f),
                    platform::formatInt(window_menus_local::kFocalLengths[f]) + " mm");
      }
      return;
    case 15: {  // sun
      const UiSunWidget& sun = s.sunWidget;
      // A grayed line that only informs. Its id 1 lies outside the ranges of widgetMenuAction and
      // so maps to no action.
      menu.append(ui::kMfGrayed, 1,
                  "Direction " + platform::formatInt(window_menus_local::roundedDegrees(sun.azimuth) % 360) + window_menus_local::kDegree + ", height " +
                      platform::formatInt(window_menus_local::roundedDegrees(sun.elevation)) + window_menus_local::kDegree);
      menu.appendSeparator();
      for (std::size_t t = 0; t < window_menus_local::kSunTurns.size(); ++t) menu.append(0, 500 + static_cast<unsigned>(t), window_menus_local::kSunTurns[t].label);
      menu.appendSeparator();
      for (std::size_t k = 0; k < window_menus_local::kSunHeights.size(); ++k) {
        // The tick follows the actual height within half a degree, so a sun placed at any other
        // height ticks none of the rows.
        menu.append(window_menus_local::checkedIf(std::fabs(sun.elevation - window_menus_local::kSunHeights[k].degrees) <= 0.5f), 510 + static_cast<unsigned>(k),
                    window_menus_local::kSunHeights[k].label);
      }
      menu.appendSeparator();
      // Grayed until the sun has been moved, as there is nothing to return to before that.
      menu.append(window_menus_local::grayedIf(!sun.moved), 520, "Published sun  (double-click)");
      return;
    }
    default: return;
  }
}

// Turns a command id from buildWidgetMenu into an action by finding its range and using the offset
// as a table index. For example, 302 is row 2 of the resolutions and gives x 1920 and y 1080. Ids
// in the gaps between ranges give nothing. The upper bounds come from the table sizes, so the
// lookups stay inside the tables.
std::optional<InputAction> widgetMenuAction(unsigned chosen, const UiState& s) {
  if (chosen >= 100 && chosen < 200) {
    InputAction a = window_menus_local::action(kActionMood);
    a.amount = static_cast<std::int32_t>(chosen - 100);
    return a;
  }
  if (chosen >= 200 && chosen < 200 + window_menus_local::kQualityItems.size()) {
    InputAction a = window_menus_local::action(kActionQuality);
    a.amount = static_cast<std::int32_t>(chosen - 200);
    return a;
  }
  if (chosen >= 300 && chosen < 300 + window_menus_local::kResolutions.size()) {
    InputAction a = window_menus_local::action(kActionResolution);
    a.x = static_cast<float>(window_menus_local::kResolutions[chosen - 300].width);
    a.y = static_cast<float>(window_menus_local::kResolutions[chosen - 300].height);
    return a;
  }
  if (chosen >= 400 && chosen < 400 + window_menus_local::kFocalLengths.size()) {
    InputAction a = window_menus_local::action(kActionFocalLength);
    a.x = static_cast<float>(window_menus_local::kFocalLengths[chosen - 400]);
    return a;
  }
  if (chosen >= 500 && chosen < 500 + window_menus_local::kSunTurns.size()) {
    InputAction a = window_menus_local::action(kActionSun);
    // For sun actions the amount tells the forms apart: 2 is a turn by x degrees, 0 sets direction
    // x and height y, and 3 goes back to the published sun.
    a.amount = 2;
    a.x = window_menus_local::kSunTurns[chosen - 500].degrees;
    return a;
  }
  if (chosen >= 510 && chosen < 510 + window_menus_local::kSunHeights.size()) {
    InputAction a = window_menus_local::action(kActionSun);
    a.amount = 0;
    // Passes the current direction along, so picking a height does not turn the sun.
    a.x = s.sunWidget.azimuth;
    a.y = window_menus_local::kSunHeights[chosen - 510].degrees;
    return a;
  }
  if (chosen == 520) {
    InputAction a = window_menus_local::action(kActionSun);
    a.amount = 3;
    return a;
  }
  return std::nullopt;
}

void buildCameraMenu(std::int32_t index, const UiState& s, ui::Menu& menu) {
  // An index outside the strip leaves the menu empty. The sign is tested first because a negative
  // index would become a huge value in the unsigned comparison.
  if (index < 0 || static_cast<std::size_t>(index) >= s.stripItems.size()) return;
  menu.append(0, kCameraMenuGo, "Go to this camera");
  // Missing altogether when video is off, but only grayed while an export is running.
  if (s.videoEnabled) menu.append(window_menus_local::grayedIf(s.videoExporting), kCameraMenuAddToPath, "Add to camera path");
  // Renaming and deleting apply only to the user's own views, and only where views can be saved.
  if (s.stripItems[static_cast<std::size_t>(index)].userView && s.canSaveViews) {
    menu.appendSeparator();
    menu.append(0, kCameraMenuRename, "Rename...");
    menu.append(0, kCameraMenuDelete, "Delete");
  }
  // Export covers the user's views as a group, so it is offered on any camera's menu as soon as
  // the strip holds one such view, even if the clicked camera is not one.
  bool anyUserView = false;
  for (const UiStripItem& item : s.stripItems) anyUserView = anyUserView || item.userView;
  if (anyUserView && s.canSaveViews) {
    menu.appendSeparator();
    menu.append(0, kCameraMenuExport, "Export my views...");
  }
}

// Index is the camera the menu was opened on and is passed on unchecked. kCameraMenuRename has no
// case here and gives nothing, like an unknown id, so a caller has to deal with it separately.
std::optional<InputAction> cameraMenuAction(unsigned chosen, std::int32_t index) {
  switch (chosen) {
    case kCameraMenuGo: {
      InputAction a = window_menus_local::action(kActionCamera);
      a.amount = index;
      return a;
    }
    case kCameraMenuAddToPath: {
      InputAction a = window_menus_local::action(kActionVideoAdd);
      a.amount = index;
      a.y = -1.0f;  // at the end of the path
      return a;
    }
    case kCameraMenuDelete: {
      InputAction a = window_menus_local::action(kActionDeleteView);
      a.amount = index;
      return a;
    }
    // Carries no index, because the command does not concern the clicked camera alone.
    case kCameraMenuExport: return window_menus_local::action(kActionExportViews);
    default: return std::nullopt;
  }
}

void buildPathItemMenu(std::int32_t k, const UiState& s, ui::Menu& menu) {
  const auto length = static_cast<std::int64_t>(s.pathCameras.size());
  // The path cannot be edited during an export, so the menu stays empty then, as it does for an
  // index outside the path.
  if (k < 0 || k >= length || s.videoExporting) return;
  // The first item cannot move left and the last cannot move right; in a path of one camera both
  // are grayed.
  menu.append(window_menus_local::grayedIf(k < 1), 1, "Move left");
  menu.append(window_menus_local::grayedIf(k + 1 >= length), 2, "Move right");
  menu.appendSeparator();
  menu.append(0, 3, "Remove from path");
}

// The ids 1 to 3 have meaning only for buildPathItemMenu; other menus reuse the same small
// numbers, so a chosen id has to go to the function that matches its menu. The amount names the
// item, and x gives the direction of a move: -1 for left, 1 for right.
std::optional<InputAction> pathItemMenuAction(unsigned chosen, std::int32_t k) {
  if (chosen == 1 || chosen == 2) {
    InputAction a = window_menus_local::action(kActionVideoMove);
    a.x = chosen == 1 ? -1.0f : 1.0f;
    a.amount = k;
    return a;
  }
  if (chosen == 3) {
    InputAction a = window_menus_local::action(kActionVideoRemove);
    a.amount = k;
    return a;
  }
  return std::nullopt;
}

void buildSegmentTimeMenu(std::int32_t k, const UiState& s, ui::Menu& menu) {
  if (s.videoExporting) return;
  // A segment without a stored time counts as 3 seconds, so that row is ticked.
  const float current =
      k >= 0 && static_cast<std::size_t>(k) < s.pathSeconds.size() ? s.pathSeconds[static_cast<std::size_t>(k)] : 3.0f;
  for (std::size_t i = 0; i < window_menus_local::kSegmentSeconds.size(); ++i) {
    const float seconds = window_menus_local::kSegmentSeconds[i];
    // Ids start at 1, so 0 never stands for a row. A time that is not in the table, such as 2.5
    // seconds, leaves all rows unticked.
    menu.append(window_menus_local::checkedIf(std::fabs(seconds - current) <= 0.05f), static_cast<unsigned>(i + 1),
                formatSeconds(seconds) + " to the next camera");
  }
}

std::optional<InputAction> segmentTimeMenuAction(unsigned chosen, std::int32_t k) {
  // The lower bound also keeps chosen - 1 from wrapping around in unsigned arithmetic. Ids are
  // positions and not seconds: 7 picks the seventh entry, which is 8 seconds.
  if (chosen < 1 || chosen > window_menus_local::kSegmentSeconds.size()) return std::nullopt;
  InputAction a = window_menus_local::action(kActionVideoDuration);
  a.x = window_menus_local::kSegmentSeconds[chosen - 1];
  a.amount = k;
  return a;
}

}  // namespace player

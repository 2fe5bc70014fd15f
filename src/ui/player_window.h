#pragma once

// The player's one top-level window: a main window it paints itself (pages, top bar), the viewport
// child that the swap chain presents into, the help card and logo overlays painted over the viewport,
// and the tooltips of the top bar. It reads the application's UiState to decide what to show and turns
// every gesture it handles into an InputAction queued on the local input source; it never calls the
// application. UI thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/input_action.h"
#include "app/local_input_source.h"
#include "app/ui_state.h"
#include "platform/ui_graphics.h"
#include "platform/ui_window.h"

namespace player {

using platform::ui::Graphics;
using platform::ui::Point;
using platform::ui::Rect;
using WindowHandle = platform::ui::WindowHandle;

// A rectangle with a hit id, its tooltip and its caption (empty for icon buttons).
struct HitRegion {
  Rect rect;
  std::int32_t id = -1;
  std::string tooltip;
  std::string caption;
};

// A rectangle of a list of slots with the index it stands for.
struct SlotRect {
  Rect rect;
  std::int32_t index = -1;
};

// A tooltip area of the main window.
struct TooltipTool {
  std::int32_t id = -1;
  Rect rect;
  std::string text;
};

// An overlay over the viewport: a premultiplied image at a rectangle of the main window's client area.
struct Overlay {
  bool visible = false;
  Rect rect;
  std::shared_ptr<platform::ui::Bitmap> image;
};

// The frame that the swap chain presented last into a viewport (filled on the presenting thread).
struct PresentedImage;

// Hit ids of the window.
inline constexpr std::int32_t kHitOpen = 1;
inline constexpr std::int32_t kHitHome = 2;
inline constexpr std::int32_t kHitWalk = 3;
inline constexpr std::int32_t kHitMood = 4;
inline constexpr std::int32_t kHitQuality = 5;
inline constexpr std::int32_t kHitControls = 6;
inline constexpr std::int32_t kHitFullscreen = 7;
inline constexpr std::int32_t kHitQuit = 8;
inline constexpr std::int32_t kHitStripLeft = 9;
inline constexpr std::int32_t kHitStripRight = 10;
inline constexpr std::int32_t kHitSaveView = 11;
inline constexpr std::int32_t kHitVideo = 12;
inline constexpr std::int32_t kHitFocalLength = 13;
inline constexpr std::int32_t kHitVerticalCorrection = 14;
inline constexpr std::int32_t kHitSun = 15;
inline constexpr std::int32_t kHitPageOpen = 20;
inline constexpr std::int32_t kHitPageAction = 21;
inline constexpr std::int32_t kHitEditorPlay = 30;
inline constexpr std::int32_t kHitEditorExport = 31;
inline constexpr std::int32_t kHitEditorClear = 32;
inline constexpr std::int32_t kHitEditorClose = 33;
inline constexpr std::int32_t kHitEditorCancel = 34;
inline constexpr std::int32_t kHitStripThumb = 1000;
inline constexpr std::int32_t kHitStripTab = 3000;
inline constexpr std::int32_t kHitPathItem = 5000;
inline constexpr std::int32_t kHitPathTime = 6000;

// Bit 30 of a key message's flags: the key was already down (auto-repeat).
inline constexpr std::uint32_t kKeyRepeatFlag = 1u << 30;
// The sun widget's click timer.
inline constexpr unsigned kSunClickTimer = 0x5051;

// False only when HALVANE_PLAYER_UPDATE_KEY is exactly "0" (read once per process).
bool isUpdateShortcutEnabled();

// Appends a closed rounded rectangle (the radius limited to half the smaller side; a plain rectangle
// below 0.5).
void addRoundRectPath(platform::ui::GraphicsPath& path, float left, float top, float right, float bottom, float radius);
// The same four arcs for (x, y, width, height) without a limit on the radius.
void addRoundRectPathXYWH(platform::ui::GraphicsPath& path, float x, float y, float width, float height,
                          float radius);

class PlayerWindow {
 public:
  // Creates the main window (shown unless hidden), the viewport child and the tooltips; throws
  // "Cannot create the Player window" when the main window cannot be made.
  PlayerWindow(UiState& state, LocalInputSource& input, bool hidden);
  ~PlayerWindow();
  PlayerWindow(const PlayerWindow&) = delete;
  PlayerWindow& operator=(const PlayerWindow&) = delete;

  WindowHandle handle() const { return hwnd; }
  // Opens the updater's settings dialog over the window (Ctrl+U); set by the run loop while the updater
  // runs, empty otherwise (the help card then does not list Ctrl+U).
  std::function<void(WindowHandle owner)> openUpdateSettings;
  WindowHandle viewportHandle() const { return viewport; }
  // The viewport's client size; false without a viewport.
  bool viewportClientSize(std::int32_t& width, std::int32_t& height) const;
  // The mouse pointer in the viewport's client coordinates; false without a viewport.
  bool cursorInViewport(Point& client) const;
  const UiState& state() const { return *ui; }

  // Sets the action's source to "ui" and queues it on the input source.
  void pushUiAction(InputAction action);
  // lroundf(v x uiScale): the pixels of a length given in device-independent pixels.
  int scaled(float v) const;
  float uiScale() const;
  // Tests: a fixed UI scale instead of the monitor's (0 restores it).
  void setUiScaleForTesting(float scale) { scaleForTesting_ = scale; }

  // Repaints the whole client area, or only the top bar.
  void invalidate(bool all);
  void showAndFocus(bool show);
  // A new viewport child (the old one is destroyed only when the new one exists).
  void recreateViewport();
  void setTitle(const std::string& projectTitle);
  std::string title() const { return title_; }
  bool isMinimised() const;

  // Layout, hit test and clicks.
  void layout();
  // The steps of layout: the areas of the top bar, content, strip and editor; the letterboxed
  // viewport; the top bar's regions and tooltips; the strip's and the editor's slots (false when a
  // scroll offset past the end was pulled back and the layout must run again).
  void layoutAreas(int width, int height, bool stripShown, bool editorShown);
  void layoutViewport(int width);
  void layoutTopBar(int width, platform::ui::FontHandle font);
  bool layoutStrip(int width, platform::ui::FontHandle font, bool stripShown);
  bool layoutEditor(int width, float scale, bool editorShown);
  std::int32_t hitTest(Point client) const;
  void onClick(std::int32_t id, Point client);

  // Overlays.
  void refreshOverlays();
  void setHelpVisible(bool on);
  void updateOverlay(Overlay& overlay, bool visible, const Rect& rect,
                     const std::function<void(Graphics&, int, int)>& painter);
  void paintHelpCard(Graphics& graphics, int width, int height, float scale) const;
  void paintLogo(Graphics& graphics, int width, int height, float opacity) const;

  // Keyboard shortcuts and fullscreen.
  bool onKey(unsigned virtualKey, std::uint32_t keyFlags);
  void toggleFullscreen(bool on);

  // Painting.
  void drawButtonGlyph(Graphics& graphics, std::int32_t id, const Rect& rect, bool active) const;
  void paintPages(Graphics& graphics, platform::ui::Dc& dc) const;
  // Paints the main window's client area (what its paint message paints) into the context.
  void paintMainWindow(platform::ui::Dc& dc) const;
  // Paints the viewport: the last presented frame and the overlays over it.
  void paintViewport(platform::ui::Dc& dc) const;
  // The text width of the string in the font, in pixels.
  static int textWidth(platform::ui::FontHandle font, std::string_view text);

  // Painters of the top bar, the camera strip and the camera-path editor.
  void paintTopBar(platform::ui::Dc& dc, Graphics& graphics) const;
  void paintCameraStrip(Graphics& graphics, platform::ui::Dc& dc) const;
  void paintPathEditor(platform::ui::Dc& dc, Graphics& graphics) const;
  // The glyph drawn where a camera has no thumbnail, centred at (x, y).
  static void drawThumbnailPlaceholder(Graphics& graphics, float x, float y, float size, platform::ui::ColorRef pen,
                                       platform::ui::ColorRef fill);

  // The popup menus: each queues the action of the chosen command (nothing when dismissed).
  void showWidgetMenu(std::int32_t widgetId);
  void showCameraMenu(std::int32_t index, Point screen);
  void showPathItemMenu(std::int32_t position, Point screen);
  void showSegmentTimeMenu(std::int32_t segment, Point screen);

  // Gestures of the main window in its client coordinates (what its window procedure handles).
  void onMainButtonDown(platform::ui::MouseButton button, Point client, bool shift);
  void onMainButtonUp(platform::ui::MouseButton button, Point client);
  void onMainMouseMove(Point client);
  void onMainWheel(int delta, Point screen, bool shift);
  void onMainCaptureLost();
  void onMainMouseLeave();
  void onSunTimer();
  void onDroppedFile(const std::filesystem::path& path);
  void onActivated(bool active);

  // --- Members ---------------------------------------------------------------------------------
  bool sunPressed = false;
  bool sunDragging = false;
  Point sunPress;
  Point sunLast;
  std::uint32_t lastSunClick = 0;
  WindowHandle hwnd = nullptr;
  WindowHandle viewport = nullptr;
  Overlay helpOverlay;
  Overlay logoOverlay;
  std::vector<TooltipTool> tooltip;
  WindowHandle tooltipControl = nullptr;
  UiState* ui = nullptr;
  LocalInputSource* input = nullptr;
  std::vector<HitRegion> regions;
  Rect topBarRect;
  Rect contentRect;
  Rect viewportRect;
  Rect stripRect;
  std::vector<SlotRect> stripThumbs;
  std::vector<SlotRect> stripTabs;
  Rect editorRect;
  std::vector<SlotRect> pathItems;
  std::vector<SlotRect> pathTimes;
  std::vector<HitRegion> editorButtons;
  std::int32_t dragCamera = -1;
  std::int32_t dropIndex = -1;
  std::int32_t editorScroll = 0;
  Point dragPress;
  bool dragMoved = false;
  std::int32_t hotId = -1;
  std::int32_t stripScroll = 0;
  bool trackingLeave = false;
  bool viewportShown = false;
  platform::ui::WindowPlacement savedPlacement;
  std::uintptr_t savedStyle = 0;
  bool hidden = false;

 private:
  class MainEvents;
  class ViewportEvents;
  WindowHandle makeViewport();
  void destroyViewport(WindowHandle window);
  // The message time of the UI thread's clock, in milliseconds.
  static std::uint32_t messageTime();

  std::unique_ptr<MainEvents> mainEvents_;
  std::vector<std::unique_ptr<ViewportEvents>> viewportEvents_;
  std::shared_ptr<PresentedImage> presented_;
  std::string title_ = "Halvane Player";
  float scaleForTesting_ = 0.0f;
  bool laidOut_ = false;
};

}  // namespace player

// The update popup: a small self-painted window at the bottom-right corner of the main window that
// tells the user about an update, with its buttons, its "What's new" link and its close cross. It is
// owned by the main window and never takes the focus from it.

#include <algorithm>

#include "platform/text.h"
#include "platform/ui_dialog.h"
#include "ui/themed_controls.h"
#include "update/download.h"
#include "update/offer.h"
#include "update/update_log.h"
#include "update/update_ui_state.h"

namespace halvane_update_ui {

namespace ui = platform::ui;

namespace {
namespace update_ui_popup_local {

// Turns the shared State into a window in separate steps. popupContent derives texts and buttons
// from the phase, computePopupLayout sizes them, layoutPopup stores the rectangles in
// popupElements and places the window, and painting and hit testing read those same rectangles. A
// click goes through PopupProcedure to onPopupButton, which changes the state and calls the
// download, restart or notes functions. When a state change alters the texts or buttons,
// layoutPopup must run again for the stored rectangles to fit them.
constexpr ui::ColorRef kAccentRequired = ui::rgb(240, 160, 48);

// Measuring and drawing the body share these flags. If they differed, lines could wrap differently
// and the text would miss the height reserved for it.
constexpr unsigned kBodyFlags = ui::kDtWordBreak | ui::kDtNoPrefix;
// Counted in file time ticks of 100 nanoseconds: 24 x 3600 x 10,000,000 = 864,000,000,000.
constexpr std::uint64_t kRemindLaterTicks = 864000000000ull;  // 24 hours

// A length of the popup at the scale: the integer part of length x scale + 0.5.
int px(int length, float scale) { return static_cast<int>(static_cast<double>(length) * scale + 0.5); }

// 96 dpi is scale 1, so 144 dpi gives 1.5. A dpi of 0 counts as scale 1, since a scale of 0 would
// collapse the whole layout.
float scaleOfDpi(unsigned dpi) { return dpi == 0 ? 1.0f : static_cast<float>(dpi) / 96.0f; }

// Must be given the font the text is later drawn with, or the button widths computed from it will
// not fit.
int textWidth(ui::FontHandle font, std::string_view text) { return ui::textMeasurer().width(font->logFont(), text); }

// The height of the body wrapped into the width.
int bodyHeight(const std::string& body, float scale, int width) {
  // One pixel is enough: the bitmap only backs a drawing context to measure with, as the calc-rect
  // flag computes the height without drawing.
  ui::Bitmap scratch(1, 1);
  ui::Dc dc(scratch);
  dc.selectFont(player::uiFont(scale));
  ui::Rect r{0, 0, width, 0};
  return dc.drawText(body, r, kBodyFlags | ui::kDtCalcRect);
}

// The right and bottom edges are outside, so two rectangles that share an edge cannot both claim a
// point.
bool contains(const ui::Rect& r, ui::Point p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

// Integer division drops the fraction, so 7 of 9 gives 77. The total must not be 0; popupContent
// raises it to at least 1 first.
std::string percentOf(std::uint64_t received, std::uint64_t total) {
  return platform::formatUInt(received * 100 / total);
}

// The popup window's events: painting, the hot and pressed elements and the clicks.
class PopupProcedure : public ui::WindowEvents {
 public:
  explicit PopupProcedure(UiContext& ui) : ui_(ui) {}
  void paint(ui::Dc& dc, const ui::Rect&) override {
    if (popupAlive(ui_)) paintPopup(ui_, ui_.state.popupWindow, dc);
  }
  void mouseMove(const ui::MouseMessage& mouse) override {
    State& s = ui_.state;
    const int hit = hitTestPopup(ui_, mouse.position);
    ui::setCursor(s.popupWindow, hit >= 0 ? ui::CursorShape::hand : ui::CursorShape::arrow);
    // Moves within one element change nothing on screen, so a repaint is asked for only when the
    // hot element changes.
    if (hit != s.popupElements.hot) {
      s.popupElements.hot = hit;
      ui::invalidate(s.popupWindow, false);
    }
  }
  void mouseLeave() override {
    State& s = ui_.state;
    s.popupElements.hot = -1;
    ui::invalidate(s.popupWindow, false);
  }
  void mouseDown(const ui::MouseMessage& mouse) override {
    if (mouse.button != ui::MouseButton::left) return;
    State& s = ui_.state;
    s.popupElements.pressed = hitTestPopup(ui_, mouse.position);
    // With the capture the release reaches this window even when the pointer has left it;
    // otherwise the pressed element would stay set.
    ui::setCapture(s.popupWindow);
    ui::invalidate(s.popupWindow, false);
  }
  // The window class takes no double clicks: a quick second click is a second press.
  void mouseDoubleClick(const ui::MouseMessage& mouse) override { mouseDown(mouse); }
  void mouseUp(const ui::MouseMessage& mouse) override {
    if (mouse.button != ui::MouseButton::left) return;
    State& s = ui_.state;
    ui::releaseCapture();
    const int pressed = s.popupElements.pressed;
    // Cleared before the click is carried out, so the button no longer counts as pressed while
    // onPopupButton runs.
    s.popupElements.pressed = -1;
    ui::invalidate(s.popupWindow, false);
    // A click needs press and release on the same element: dragging off a button before letting go
    // cancels it.
    if (pressed < 0 || hitTestPopup(ui_, mouse.position) != pressed) return;
    // Hit testing does not know about disabled buttons, so the disabled primary button is filtered
    // out here, by the state at the moment of release.
    if (pressed == kPopupPrimary && popupContent(ui_).primaryDisabled) return;
    onPopupButton(ui_, pressed);
  }

 private:
  UiContext& ui_;
};

}  // namespace update_ui_popup_local
}  // namespace

// A megabyte is 1,048,576 bytes here. One decimal is shown below 10 MB and none from there on:
// 1,572,864 bytes give 1.5 MB and 20,971,520 give 20 MB.
std::string formatSize(std::uint64_t bytes) {
  const double megabytes = static_cast<double>(bytes) / 1048576.0;
  return platform::formatFixed(megabytes, bytes >= 10485760ull ? 0 : 1) + " MB";
}

// Derives everything from the current state and stores nothing. Layout, painting and clicks each
// call it anew, so they agree only while the state stays the same between the calls. A button text
// left empty means that the button does not exist.
PopupContent popupContent(const UiContext& ui) {
  const State& s = ui.state;
  PopupContent c;
  const std::string name = productName(ui);
  const std::string version = s.hasPendingManifest ? s.pendingManifest.version : std::string();
  std::string reason;
  const bool busy = applicationBusy(ui, reason);
  c.hasWhatsNew = releaseNotesExist(ui);
  // Reads "Required update: <name> 2.1" for a mandatory update and "<name> 2.1 is available"
  // otherwise.
  const std::string availableTitle =
      (s.mandatory ? "Required update: " : "") + name + " " + version + (s.mandatory ? "" : " is available");
  // A required update cannot be skipped: the empty text keeps computePopupLayout from making the
  // button.
  const std::string skip = s.mandatory ? "" : "Skip this version";

  switch (s.phase) {
    case Phase::downloading: {
      // The counters are atomics shared with the download's worker thread, so each call shows the
      // progress of that moment.
      const std::uint64_t received = s.worker ? s.worker->received.load() : 0;
      std::uint64_t total = s.worker ? s.worker->total.load() : 0;
      // Keeps the division in percentOf away from zero while no total is known.
      if (total < 2) total = 1;
      c.title = availableTitle;
      c.body = "Downloading in the background...  " + update_ui_popup_local::percentOf(received, total) + " %  (" + formatSize(received) +
               " of " + formatSize(total) + ")";
      if (s.restartWhenReady) {
        c.body += busy ? "\nInstalls when you close " + name + " (" + reason + ")."
                       : std::string("\nRestarts to install as soon as it is downloaded.");
      }
      c.primary = s.restartWhenReady ? "Update when ready" : "Update now";
      // The wish to restart is already recorded, so a second press would add nothing; the button
      // stays visible as confirmation.
      c.primaryDisabled = s.restartWhenReady;
      c.secondary = "Later";
      c.tertiary = skip;
      c.hasProgress = true;
      break;
    }
    case Phase::ready:
      c.title = s.mandatory ? "Required update: " + name + " " + version : name + " " + version + " is ready to install";
      c.body = busy ? "Waiting: " + reason + ". The update installs when you close " + name +
                          ", or restart once it is idle."
                    : "It installs when you close " + name + ", or restart now. Your Max / Blender toolbars are updated too.";
      c.primary = "Restart and update";
      // restartToInstall would turn the request down while the application is busy, so the button
      // is disabled and the body gives the reason.
      c.primaryDisabled = busy;
      c.secondary = "Later";
      c.tertiary = skip;
      break;
    case Phase::downloadFailed:
      c.title = "The update could not be downloaded";
      c.body = s.downloadError + " Halvane tries again later.";
      c.primary = "Retry";
      c.secondary = "Close";
      break;
    case Phase::notice:
      c.title = s.noticeTitle;
      c.body = s.noticeBody;
      c.secondary = "OK";
      c.hasWhatsNew = c.hasWhatsNew && s.hasPendingManifest;
      break;
    case Phase::idle:
    case Phase::checking:
    case Phase::available:
    default: {
      c.title = availableTitle;
      c.body = "You have " + currentVersionText(ui) + ".";
      if (s.hasPendingManifest) {
        // The size sentence is left out when no installer entry is found in the manifest.
        if (const std::optional<halvane_update::ManifestFile> entry = halvane_update::installerFile(s.pendingManifest))
          c.body += " Download size " + formatSize(entry->size) + ".";
      }
      if (s.mandatory) c.body += " This version is no longer supported.";
      c.primary = "Update now";
      c.secondary = "Later";
      c.tertiary = skip;
      break;
    }
  }
  return c;
}

// Works on content and scale alone and touches no window. The height follows from the wrapped body
// and the optional rows, and each element that exists gets a rectangle and its active flag.
PopupLayout computePopupLayout(const PopupContent& content, float scale) {
  const float s = scale;
  PopupLayout out;
  out.width = update_ui_popup_local::px(384, s);
  const int h = update_ui_popup_local::bodyHeight(content.body, s, out.width - update_ui_popup_local::px(32, s));
  // y becomes the top of the button row. At scale 1 a body 36 high gives 8 + 14 + 22 + 36 + 6 =
  // 86; a progress bar moves it to 98 and a notes link to 120. The popup is then 42 higher than y:
  // 28 for the buttons and 14 below them. drawPopup places title, body and bar with its own sums,
  // so spacing must be changed in both.
  int y = update_ui_popup_local::px(8, s) + update_ui_popup_local::px(14, s) + update_ui_popup_local::px(22, s) + std::max(h, update_ui_popup_local::px(18, s)) + update_ui_popup_local::px(6, s);
  if (content.hasProgress) y += update_ui_popup_local::px(12, s);
  if (content.hasWhatsNew) y += update_ui_popup_local::px(22, s);
  out.height = update_ui_popup_local::px(14, s) + update_ui_popup_local::px(28, s) + y;

  const int m = update_ui_popup_local::px(16, s);
  // Buttons are placed from the right edge leftwards. At scale 1 a primary button of minimum width
  // spans 272 to 368 and the secondary one ends at 264; without a primary button the secondary one
  // takes the right edge.
  int x = out.width - m;
  const int buttonBottom = y + update_ui_popup_local::px(28, s);
  if (!content.primary.empty()) {
    const int w = std::max(update_ui_popup_local::px(96, s), update_ui_popup_local::px(24, s) + update_ui_popup_local::textWidth(player::uiFontSemibold(s), content.primary));
    out.rects[kPopupPrimary] = {x - w, y, x, buttonBottom};
    out.active[kPopupPrimary] = true;
    x -= w + update_ui_popup_local::px(8, s);
  }
  if (!content.secondary.empty()) {
    const int w = std::max(update_ui_popup_local::px(72, s), update_ui_popup_local::px(24, s) + update_ui_popup_local::textWidth(player::uiFont(s), content.secondary));
    out.rects[kPopupSecondary] = {x - w, y, x, buttonBottom};
    out.active[kPopupSecondary] = true;
  }
  if (!content.tertiary.empty()) {
    // Anchored to the left margin, independent of x, which is why the secondary button does not
    // move x any further.
    out.rects[kPopupTertiary] = {m, y, m + update_ui_popup_local::px(20, s) + update_ui_popup_local::textWidth(player::uiFont(s), content.tertiary), buttonBottom};
    out.active[kPopupTertiary] = true;
  }
  if (content.hasWhatsNew) {
    // The link sits in the 22 units that were added to y for it, directly above the buttons.
    out.rects[kPopupWhatsNew] = {m, y - update_ui_popup_local::px(22, s), m + update_ui_popup_local::px(110, s), y - update_ui_popup_local::px(4, s)};
    out.active[kPopupWhatsNew] = true;
  }
  // The cross exists in every phase, so the popup can be closed even when it has no other button.
  out.rects[kPopupClose] = {out.width - update_ui_popup_local::px(30, s), update_ui_popup_local::px(8, s), out.width - update_ui_popup_local::px(8, s), update_ui_popup_local::px(30, s)};
  out.active[kPopupClose] = true;
  return out;
}

// Draws from the given PopupPaint alone, without reading the state. Background and frame come
// first because the rest is painted over them with a transparent text background.
void drawPopup(ui::Dc& dc, int width, int height, const PopupPaint& paint) {
  const PopupContent& c = *paint.content;
  const PopupElements& e = *paint.elements;
  const float s = paint.scale;
  const ui::Rect client{0, 0, width, height};
  dc.fillRect(client, player::palette::kBody);
  dc.frameRect(client, player::palette::kBorder);
  dc.fillRect({0, 0, width, update_ui_popup_local::px(3, s)}, paint.mandatory ? update_ui_popup_local::kAccentRequired : player::palette::kAccent);
  dc.setBackgroundMode(ui::BackgroundMode::transparent);

  dc.selectFont(player::uiFontTitle(s));
  dc.setTextColor(player::palette::kText);
  // The title ends 36 units before the right edge and the cross begins 30 before it, so a long
  // title is cut with an ellipsis instead of running under the cross.
  ui::Rect title{update_ui_popup_local::px(16, s), update_ui_popup_local::px(14, s), width - update_ui_popup_local::px(36, s), update_ui_popup_local::px(14, s) + update_ui_popup_local::px(22, s)};
  dc.drawText(c.title, title, ui::kDtSingleLine | ui::kDtVCenter | ui::kDtEndEllipsis | ui::kDtNoPrefix);

  const int bodyTop = title.bottom + update_ui_popup_local::px(6, s);
  // The body is measured again to find where the progress bar goes, since the layout hands over
  // only the element rectangles.
  const int bodyBottom = bodyTop + update_ui_popup_local::bodyHeight(c.body, s, width - update_ui_popup_local::px(16, s) - update_ui_popup_local::px(16, s));
  dc.selectFont(player::uiFont(s));
  dc.setTextColor(player::palette::kTextMuted);
  ui::Rect body{update_ui_popup_local::px(16, s), bodyTop, width - update_ui_popup_local::px(16, s), height};
  dc.drawText(c.body, body, update_ui_popup_local::kBodyFlags);

  if (c.hasProgress) {
    const ui::Rect track{update_ui_popup_local::px(16, s), bodyBottom + update_ui_popup_local::px(8, s), width - update_ui_popup_local::px(16, s), bodyBottom + update_ui_popup_local::px(8, s) + update_ui_popup_local::px(4, s)};
    dc.fillRect(track, player::palette::kRaised);
    const double share = static_cast<double>(paint.received) / static_cast<double>(std::max<std::uint64_t>(paint.total, 1));
    // At scale 1 the track is 352 wide, so a quarter downloaded fills 88. The minimum keeps the
    // bar inside its track when more was received than announced.
    const int filled = std::min(static_cast<int>(track.width() * share), track.width());
    dc.fillRect({track.left, track.top, track.left + filled, track.bottom}, player::palette::kAccent);
  }

  if (e.active[kPopupWhatsNew]) {
    dc.setTextColor(e.hot == kPopupWhatsNew ? player::palette::kText : player::palette::kHeading);
    ui::Rect link = e.rects[kPopupWhatsNew];
    dc.drawText("What's new", link, ui::kDtSingleLine | ui::kDtVCenter | ui::kDtNoPrefix);
  }

  if (e.active[kPopupClose]) {
    const ui::Rect& r = e.rects[kPopupClose];
    const ui::ColorRef colour = e.hot == kPopupClose ? player::palette::kText : player::palette::kTextMuted;
    // The stroke grows with the scale but keeps at least one pixel: scale 1 gives 1 and scale 1.5
    // gives 2.
    const int pen = std::max(1, static_cast<int>(s + 0.5f));
    const int cx = (r.left + r.right) / 2;
    const int cy = (r.top + r.bottom) / 2;
    const int k = update_ui_popup_local::px(5, s);
    const ui::Point down[] = {{cx - k, cy - k}, {cx + k + 1, cy + k + 1}};
    const ui::Point up[] = {{cx + k, cy - k}, {cx - k - 1, cy + k + 1}};
    dc.polyline(down, colour, pen);
    dc.polyline(up, colour, pen);
  }

  const ui::FontHandle buttonFont = player::uiFont(s);
  // Indexed by the element constants, so the order here must match kPopupPrimary, kPopupSecondary
  // and kPopupTertiary, starting at 0.
  const std::string* texts[] = {&c.primary, &c.secondary, &c.tertiary};
  for (int i = kPopupPrimary; i <= kPopupTertiary; ++i) {
    if (!e.active[i]) continue;
    player::ButtonState state;
    state.hot = e.hot == i;
    // A held button looks pressed only while the pointer is over it, which matches mouseUp
    // ignoring a release elsewhere.
    state.pressed = e.pressed == i && e.hot == i;
    state.disabled = i == kPopupPrimary && c.primaryDisabled;
    player::drawThemedButton(dc, e.rects[i], *texts[i],
                             i == kPopupPrimary ? player::ButtonKind::primary : player::ButtonKind::neutral, state, s,
                             buttonFont);
  }
}

void paintPopup(const UiContext& ui, ui::WindowHandle popup, ui::Dc& dc) {
  const State& s = ui.state;
  const ui::Rect client = ui::clientRect(popup);
  const PopupContent content = popupContent(ui);
  PopupPaint paint;
  paint.content = &content;
  paint.elements = &s.popupElements;
  paint.scale = update_ui_popup_local::scaleOfDpi(ui::dpiForWindow(popup));
  paint.mandatory = s.mandatory;
  if (s.worker) {
    paint.received = s.worker->received.load();
    paint.total = s.worker->total.load();
  }
  // The popup is composed in a bitmap and copied in one step, so no half-drawn state flickers on
  // screen. The inner block ends the memory context before the bitmap is copied.
  ui::Bitmap buffer(client.width(), client.height());
  {
    ui::Dc memory(buffer);
    drawPopup(memory, client.width(), client.height(), paint);
  }
  dc.bitBlt(0, 0, buffer, client);
}

std::unique_ptr<ui::WindowEvents> makePopupProcedure(UiContext& ui) {
  return std::make_unique<update_ui_popup_local::PopupProcedure>(ui);
}

ui::WindowEvents& popupProc(UiContext& ui) { return *ui.popupProcedure; }

// Returns the first active element under the point, or -1. Inactive entries are passed over, so a
// leftover rectangle of a button that no longer exists cannot be hit.
int hitTestPopup(const UiContext& ui, ui::Point client) {
  const PopupElements& e = ui.state.popupElements;
  for (int i = 0; i < static_cast<int>(e.rects.size()); ++i) {
    if (e.active[i] && update_ui_popup_local::contains(e.rects[i], client)) return i;
  }
  return -1;
}

bool popupAlive(const UiContext& ui) { return ui::isWindow(ui.state.popupWindow); }

void showPopup(UiContext& ui) {
  State& s = ui.state;
  const ui::WindowHandle main = mainWindowHandle(ui);
  // Set before the main window is looked up, so the wish to show the popup is kept even when there
  // is no window yet to attach it to.
  s.popupPending = true;
  if (main == nullptr) return;
  // The popup is tied to the main window it was created for, so a changed main window means
  // destroying it and creating another.
  if (!popupAlive(ui) || s.popupOwner != main) {
    if (popupAlive(ui)) ui::destroyWindow(s.popupWindow);
    s.popupWindow = nullptr;
    s.popupOwner = nullptr;
  }
  if (s.popupWindow == nullptr) {
    ui::WindowOptions options;
    options.kind = ui::WindowKind::tool;
    options.parent = main;
    options.title = "Halvane update";
    options.bounds = {0, 0, 10, 10};
    s.popupWindow = ui::createWindow(popupProc(ui), options);
    if (s.popupWindow == nullptr) return;
    s.popupOwner = main;
    // A new window starts with no hot or pressed element; indexes left from the previous one would
    // highlight a button nobody points at.
    s.popupElements.hot = -1;
    s.popupElements.pressed = -1;
  }
  // The window is created with a placeholder size; this gives it its real bounds and element
  // rectangles and makes it visible.
  layoutPopup(ui);
  ui::invalidate(s.popupWindow, false);
  const PopupContent content = popupContent(ui);
  halvane_update::appendLog("ui popup: " + content.title + " | " + content.primary +
                            (content.primaryDisabled ? " (disabled)" : ""));
  // The refresh timer runs on the message window, so it does not depend on the popup window
  // staying alive.
  ui::setMessageTimer(s.messageWindow, kPopupTimer, kPopupRefreshMs);
}

// The window is only hidden and can be reused by the next showPopup; clearing popupPending
// withdraws the wish to show it.
void hidePopup(UiContext& ui) {
  State& s = ui.state;
  s.popupPending = false;
  if (popupAlive(ui)) ui::showWindow(s.popupWindow, false);
}

void layoutPopup(UiContext& ui) {
  State& s = ui.state;
  const ui::WindowHandle main = mainWindowHandle(ui);
  if (main == nullptr || !popupAlive(ui)) return;
  // A minimized main window has no useful corner to attach to. The popup is hidden but
  // popupPending stays as it is, unlike in hidePopup.
  if (ui::isWindowMinimized(main)) {
    ui::showWindow(s.popupWindow, false);
    return;
  }
  const float scale = update_ui_popup_local::scaleOfDpi(ui::dpiForWindow(main));
  const PopupLayout layout = computePopupLayout(popupContent(ui), scale);
  s.popupElements.rects = layout.rects;
  s.popupElements.active = layout.active;
  const ui::Rect client = ui::clientRect(main);
  const ui::Point corner = ui::clientToScreen(main, {client.right, client.bottom});
  // With the client corner at (1600, 900) on screen and scale 1, a popup of 384 x 128 gets right
  // 1582 and bottom 860, so its left top corner is (1198, 732).
  const int right = corner.x - update_ui_popup_local::px(18, scale);
  const int bottom = corner.y - update_ui_popup_local::px(40, scale);
  ui::moveWindow(s.popupWindow, {right - layout.width, bottom - layout.height, right, bottom});
  // This step shows the window, so calling layoutPopup on a popup that hidePopup has hidden brings
  // it back.
  ui::showWindow(s.popupWindow, true);
}

void onPopupButton(UiContext& ui, int index) {
  State& s = ui.state;
  switch (index) {
    case kPopupPrimary:
      if (s.phase == Phase::downloadFailed) {
        startDownload(ui);
      } else if (s.phase == Phase::ready) {
        restartToInstall(ui);
      } else {
        // Recorded before the download starts, so the wish is already in place if a download is
        // running or finishes at once.
        s.restartWhenReady = true;
        halvane_update::appendLog("ui update now (phase " + platform::formatInt(static_cast<int>(s.phase)) + ")");
        if (!s.downloadRunning) startDownload(ui);
        // The phase was not ready on entry to this branch, so this catches a startDownload that
        // made it ready immediately.
        if (s.phase == Phase::ready) restartToInstall(ui);
      }
      onProgress(ui);
      break;
    case kPopupSecondary:
    case kPopupClose:
      if (s.phase == Phase::notice) {
        // Closing a notice returns to the phase the notice had covered, worked out from what
        // exists: a downloaded installer means ready, a running download means downloading,
        // anything else idle.
        s.phase = !s.downloadedInstaller.empty() ? Phase::ready : s.downloadRunning ? Phase::downloading : Phase::idle;
        s.noticeTitle.clear();
      } else if (s.hasPendingManifest && !s.mandatory) {
        // Closing by the cross counts as Later and puts the reminder off as well. A required
        // update gets no such delay, and the time is stored as decimal text.
        s.settings.remindAfter = platform::formatUInt(halvane_update::nowFileTime() + update_ui_popup_local::kRemindLaterTicks);
        saveSettings(ui);
      }
      if (s.phase == Phase::downloadFailed) s.phase = Phase::idle;
      hidePopup(ui);
      break;
    case kPopupTertiary:
      // Checked again although a required update shows no skip button, because the state can
      // change between the layout and the click.
      if (!s.hasPendingManifest || s.mandatory) break;
      s.settings.skippedVersion = s.pendingManifest.version;
      saveSettings(ui);
      halvane_update::appendLog("skip version " + s.pendingManifest.version);
      // The skip is saved first, then the transfer is cancelled and the restart wish withdrawn. An
      // installer that is already complete stays in the state; onAppExit leaves it alone because
      // the version is skipped.
      cancelCurrentDownload(*s.worker);
      s.restartWhenReady = false;
      hidePopup(ui);
      break;
    case kPopupWhatsNew:
      showWhatsNew(ui);
      break;
    default:
      break;
  }
}

}  // namespace halvane_update_ui

// The player window: creation and destruction, the main window's and the viewport's messages, the
// gestures that are not plain clicks (drags, the wheel, dropped files, activation, closing), and the
// frames that the swap chain presents into the viewport.

#include "ui/player_window.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/d3d12/present_sink.h"
#include "platform/ui_modal_loop.h"
#include "platform/ui_tooltip.h"
#include "platform/ui_window_calls.h"
#include "ui/themed_controls.h"
#include "ui/theme_startup.h"
#include "ui/ui_scale.h"

namespace player {

namespace ui = platform::ui;
namespace cpu = platform::cpu_device;

// The last frame presented into a viewport, as premultiplied ARGB words, with where it goes.
struct PresentedImage {
  // Held while a new frame is published and for the whole time paintViewport draws from the
  // pixels, so size, pixels and placement belong to the same frame.
  std::mutex mutex;
  WindowHandle target = nullptr;  // the viewport to repaint; null once it is gone
  std::vector<std::uint32_t> pixels;
  // The buffer of the frame before, which the next frame is converted into: a frame of a large window
  // is over a hundred megabytes, and fresh memory of that size costs more to touch than to fill.
  std::vector<std::uint32_t> spare;
  // Zero until the first frame arrives; paintViewport then leaves the viewport black.
  int width = 0;
  int height = 0;
  // When set, the scale, offset, clip and opacity below apply. Otherwise the frame is stretched
  // over the whole client area and they are ignored.
  bool composed = false;
  bool opaque = false;  // every pixel's alpha is one
  float scaleX = 1.0f;
  float scaleY = 1.0f;
  float offsetX = 0.0f;
  float offsetY = 0.0f;
  bool clipped = false;
  ui::RectF clip;
  float opacity = 1.0f;
  std::uint64_t frames = 0;
};

namespace {
namespace player_window_local {

// One presented pixel (the four bytes as a little-endian word) as a premultiplied ARGB word.
inline std::uint32_t presentedPixel(std::uint32_t p, bool rgba, bool ignoreAlpha, bool premultiplied) {
  // In a little-endian word the first byte in memory is the lowest, so red sits in the low byte
  // for RGBA and blue does for BGRA. Green and alpha have the same place in both.
  std::uint32_t r = rgba ? p & 0xFFu : (p >> 16) & 0xFFu;
  std::uint32_t g = (p >> 8) & 0xFFu;
  std::uint32_t b = rgba ? (p >> 16) & 0xFFu : p & 0xFFu;
  const std::uint32_t a = ignoreAlpha ? 255u : p >> 24;
  if (!ignoreAlpha && !premultiplied) {
    // Adding 127 before the division rounds to the nearest value: colour 200 at alpha 128 gives
    // (25600 + 127) / 255 = 100.
    r = (r * a + 127) / 255;
    g = (g * a + 127) / 255;
    b = (b * a + 127) / 255;
  } else if (premultiplied) {
    // A premultiplied colour cannot exceed its alpha, so 200 at alpha 128 becomes 128. The vector
    // path applies the same limit, which keeps both paths in agreement.
    r = std::min(r, a);
    g = std::min(g, a);
    b = std::min(b, a);
  }
  return (a << 24) | (r << 16) | (g << 8) | b;
}

// One presented frame as premultiplied ARGB words; false for formats the viewport does not show.
// The usual frames (alpha ignored or premultiplied) go four pixels at a time: a frame of a large
// window is tens of millions of pixels, converted on the window's thread. opaque tells whether every
// pixel's alpha came out as one.
bool convertFrame(const cpu::PresentedFrame& frame, std::vector<std::uint32_t>& out, bool& opaque) {
  const bool rgba = frame.format == DXGI_FORMAT_R8G8B8A8_UNORM;
  const bool bgra = frame.format == DXGI_FORMAT_B8G8R8A8_UNORM;
  // Rejected before the output is resized, so a false return leaves out and opaque as they were.
  if ((!rgba && !bgra) || frame.pixels == nullptr || frame.width == 0 || frame.height == 0) return false;
  // An unspecified alpha mode counts as ignored, which makes such frames opaque.
  const bool ignoreAlpha = frame.alphaMode == DXGI_ALPHA_MODE_IGNORE || frame.alphaMode == DXGI_ALPHA_MODE_UNSPECIFIED;
  const bool premultiplied = frame.alphaMode == DXGI_ALPHA_MODE_PREMULTIPLIED;
  // The output rows are packed without padding. A recycled buffer that is already large enough is
  // reused without a new allocation.
  out.resize(std::size_t{frame.width} * frame.height);
  std::uint32_t alphas = 0xFF000000u;  // the alpha bytes of every pixel, ANDed
#if defined(__SSE2__)
  // All bits set is the neutral start for the AND: a bit survives only if every vector has it.
  __m128i vectorAlphas = _mm_set1_epi32(-1);
#endif
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    // The source advances by rowPitch bytes, which may include padding after the pixels, while the
    // destination advances by exactly one width.
    const unsigned char* row = frame.pixels + std::size_t{y} * frame.rowPitch;
    std::uint32_t* dst = out.data() + std::size_t{y} * frame.width;
    std::uint32_t x = 0;
#if defined(__SSE2__)
    if (ignoreAlpha || premultiplied) {
      const __m128i low = _mm_set1_epi32(0xFF), alphaByte = _mm_set1_epi32(static_cast<int>(0xFF000000u));
      const __m128i middle = _mm_set1_epi32(static_cast<int>(0xFF00FF00u));
      // Stops when fewer than four pixels remain and leaves x for the scalar loop below. With a
      // width of 10, pixels 0 to 7 are done here and 8 and 9 there.
      for (; x + 4 <= frame.width; x += 4) {
        // The unaligned load is needed because neither the frame's address nor its pitch is known
        // to be a multiple of 16.
        __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + std::size_t{x} * 4));
        // Red and blue trade places for RGBA bytes.
        if (rgba) {
          // Alpha and green stay in place while the other two bytes swap: 0x80112233 keeps
          // 0x80002200, gains 0x00330000 and 0x00000011, and becomes 0x80332211.
          p = _mm_or_si128(_mm_and_si128(p, middle),
                           _mm_or_si128(_mm_slli_epi32(_mm_and_si128(p, low), 16), _mm_and_si128(_mm_srli_epi32(p, 16), low)));
        }
        if (ignoreAlpha) {
          p = _mm_or_si128(p, alphaByte);
        } else {
          // Each colour byte at most the pixel's alpha: the alpha byte spread over the word.
          __m128i a = _mm_and_si128(p, alphaByte);
          // Two shifts copy the alpha byte into all four: 0x80000000 becomes 0x80800000 here and
          // 0x80808080 on the next line. The byte-wise minimum then leaves alpha itself unchanged.
          a = _mm_or_si128(a, _mm_srli_epi32(a, 8));
          a = _mm_or_si128(a, _mm_srli_epi32(a, 16));
          p = _mm_min_epu8(p, a);
        }
        vectorAlphas = _mm_and_si128(vectorAlphas, p);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), p);
      }
    }
#endif
    for (; x < frame.width; ++x) {
      std::uint32_t p;
      // Copying the bytes avoids reading a word through a pointer that may be misaligned or of
      // another type. This loop also takes the entire row for straight alpha, which has no vector
      // path.
      std::memcpy(&p, row + std::size_t{x} * 4, 4);
      dst[x] = presentedPixel(p, rgba, ignoreAlpha, premultiplied);
      alphas &= dst[x];
    }
  }
#if defined(__SSE2__)
  std::uint32_t lanes[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), vectorAlphas);
  // Folds the four vector lanes into the scalar result. The colour bits are ANDed along with the
  // rest but mean nothing, so the test below masks them off.
  for (const std::uint32_t lane : lanes) alphas &= lane;
#endif
  opaque = ignoreAlpha || (alphas & 0xFF000000u) == 0xFF000000u;
  return true;
}

// Fills the area black but for the inner rectangle (empty: all of it).
void fillAround(ui::Dc& dc, const Rect& area, const Rect& inner) {
  // An empty inner rectangle means that no part is known to be covered, so one fill does the whole
  // area.
  if (inner.empty()) {
    dc.fillRect(area, ui::rgb(0, 0, 0));
    return;
  }
  // The top and bottom strips span the full width and the side strips only the inner height, so no
  // pixel is filled twice. Where inner touches an edge of the area, the strip there is empty and
  // skipped.
  const Rect parts[] = {{area.left, area.top, area.right, inner.top},
                        {area.left, inner.bottom, area.right, area.bottom},
                        {area.left, inner.top, inner.left, inner.bottom},
                        {inner.right, inner.top, area.right, inner.bottom}};
  for (const Rect& part : parts) {
    if (!part.empty()) dc.fillRect(part, ui::rgb(0, 0, 0));
  }
}

unsigned mouseDownMessage(ui::MouseButton button) {
  switch (button) {
    case ui::MouseButton::right: return ui::kWmRButtonDown;
    case ui::MouseButton::middle: return ui::kWmMButtonDown;
    case ui::MouseButton::left: return ui::kWmLButtonDown;
    // Buttons other than left, right and middle share the one X-button message, here and in
    // mouseUpMessage.
    default: return ui::kWmXButtonDown;
  }
}

unsigned mouseUpMessage(ui::MouseButton button) {
  switch (button) {
    case ui::MouseButton::right: return ui::kWmRButtonUp;
    case ui::MouseButton::middle: return ui::kWmMButtonUp;
    case ui::MouseButton::left: return ui::kWmLButtonUp;
    default: return ui::kWmXButtonUp;
  }
}

// Packs Shift and Control only; the state of the mouse buttons is not part of the result.
std::uintptr_t keyBits(const ui::MouseMessage& mouse) {
  std::uintptr_t bits = 0;
  if (mouse.shiftDown) bits |= kMkShift;
  if (mouse.controlDown) bits |= kMkControl;
  return bits;
}

// The right and bottom edges are excluded, so a point on the border of two adjoining rectangles
// belongs to just one of them, and an empty rectangle contains nothing.
bool inside(const Rect& r, Point p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

}  // namespace player_window_local
}  // namespace

// --- The main window's messages --------------------------------------------------------------------

class PlayerWindow::MainEvents : public ui::WindowEvents {
 public:
  explicit MainEvents(PlayerWindow& window) : w_(window) {}
  void paint(ui::Dc& dc, const Rect&) override { w_.paintMainWindow(dc); }
  void resized(int, int) override { w_.layout(); }
  void keyDown(const ui::KeyMessage& key) override { w_.onKey(key.virtualKey, key.repeat ? kKeyRepeatFlag : 0); }
  void mouseDown(const ui::MouseMessage& m) override { w_.onMainButtonDown(m.button, m.position, m.shiftDown); }
  // The main window takes no double clicks: a second click is a second press.
  void mouseDoubleClick(const ui::MouseMessage& m) override { mouseDown(m); }
  void mouseUp(const ui::MouseMessage& m) override { w_.onMainButtonUp(m.button, m.position); }
  void mouseMove(const ui::MouseMessage& m) override { w_.onMainMouseMove(m.position); }
  void mouseLeave() override { w_.onMainMouseLeave(); }
  void wheel(const ui::WheelMessage& wheel) override { w_.onMainWheel(wheel.delta, wheel.screenPosition, wheel.shiftDown); }
  void timer(unsigned id) override {
    // Timers with another id are ignored. This one is started when the sun control is released
    // without a drag.
    if (id == kSunClickTimer) w_.onSunTimer();
  }
  void fileDropped(const std::filesystem::path& path) override { w_.onDroppedFile(path); }
  void dpiChanged(unsigned) override { w_.layout(); }
  void captureLost() override { w_.onMainCaptureLost(); }
  void activated(bool active) override { w_.onActivated(active); }
  void rawKeyboard(const ui::RawKeyboardInput& raw) override {
    if (w_.input != nullptr) w_.input->onRawInput(raw.makeCode, raw.flags);
  }
  std::string toolTip(Point client) override {
    for (const TooltipTool& tool : w_.tooltip) {
      // The first matching tool wins where rectangles overlap; no match gives an empty text.
      if (player_window_local::inside(tool.rect, client)) return tool.text;
    }
    return {};
  }
  // The close box asks the application to quit; the window stays until it acts.
  bool closeRequested() override {
    InputAction quit;
    quit.kind = kActionQuit;
    w_.pushUiAction(std::move(quit));
    return false;
  }

 private:
  PlayerWindow& w_;
};

// --- The viewport's messages: mouse input goes to the input source, keys to the main window ---------

class PlayerWindow::ViewportEvents : public ui::WindowEvents {
 public:
  explicit ViewportEvents(PlayerWindow& window) : w_(window) {}
  // createWindow needs the events object before there is a handle, so the handle is supplied
  // afterwards. Until then viewport_ is null, also for messages that arrive during creation.
  void bind(WindowHandle viewport) { viewport_ = viewport; }
  // destroyViewport uses this to find the events object that belongs to a window.
  WindowHandle bound() const { return viewport_; }

  void paint(ui::Dc& dc, const Rect&) override { w_.paintViewport(dc); }
  void keyDown(const ui::KeyMessage& key) override { w_.onKey(key.virtualKey, key.repeat ? kKeyRepeatFlag : 0); }
  void mouseDown(const ui::MouseMessage& m) override { send(player_window_local::mouseDownMessage(m.button), m); }
  void mouseUp(const ui::MouseMessage& m) override { send(player_window_local::mouseUpMessage(m.button), m); }
  void mouseMove(const ui::MouseMessage& m) override { send(ui::kWmMouseMove, m); }
  void captureLost() override {
    if (w_.input != nullptr) w_.input->onMouseMessage(viewport_, ui::kWmCaptureChanged, 0, 0);
  }
  void wheel(const ui::WheelMessage& wheel) override {
    // viewportRect is in the main window's coordinates, so the point is converted with the main
    // window's handle and not the viewport's. A wheel turn outside that rectangle is handled as if
    // the main window had received it.
    const Point client = ui::screenToClient(w_.hwnd, wheel.screenPosition);
    if (!player_window_local::inside(w_.viewportRect, client)) {
      w_.onMainWheel(wheel.delta, wheel.screenPosition, wheel.shiftDown);
      return;
    }
    if (w_.input == nullptr) return;
    std::uintptr_t keys = 0;
    if (wheel.shiftDown) keys |= kMkShift;
    if (wheel.controlDown) keys |= kMkControl;
    // Wheel positions are passed on in screen coordinates, unlike the button and move messages
    // from send, which carry client coordinates.
    w_.input->onMouseMessage(viewport_, ui::kWmMouseWheel, makeWheelParam(wheel.delta, keys),
                             makePointParam(wheel.screenPosition.x, wheel.screenPosition.y));
  }

 private:
  void send(unsigned message, const ui::MouseMessage& m) {
    if (w_.input != nullptr) w_.input->onMouseMessage(viewport_, message, player_window_local::keyBits(m), makePointParam(m.position.x, m.position.y));
  }
  PlayerWindow& w_;
  WindowHandle viewport_ = nullptr;
};

// --- Creation and destruction ---------------------------------------------------------------------

PlayerWindow::PlayerWindow(UiState& state, LocalInputSource& source, bool hiddenRun)
    : ui(&state), input(&source), hidden(hiddenRun) {
  initTheme();
  // Must exist before createWindow, which is handed a reference to it.
  mainEvents_ = std::make_unique<MainEvents>(*this);

  // The outer window, frame included, fits the work area and is centred in it.
  const Rect work = ui::workArea();
  // The size is capped by both the work area and a fixed limit. On a work area 1920 wide the
  // window is 1600 wide and starts 160 from the left edge.
  const int width = std::min(work.width(), 1600);
  const int height = std::min(work.height(), 960);
  Rect outer{work.left + (work.width() - width) / 2, work.top + (work.height() - height) / 2, 0, 0};
  outer.right = outer.left + width;
  outer.bottom = outer.top + height;
  ui::WindowOptions options;
  options.kind = ui::WindowKind::topLevel;
  options.title = "Halvane Player";
  options.bounds = outer;
  options.acceptFiles = true;
  hwnd = ui::createWindow(*mainEvents_, options);
  // A throwing constructor does not run the destructor. Nothing needs undoing yet: the input
  // source has not been given any handle.
  if (hwnd == nullptr) throw std::runtime_error("Cannot create the Player window");
  ui::setOuterBounds(hwnd, outer);
  applyDarkTitleBar(hwnd);
  // scaled depends on the window's own scale unless a test scale is set, so this can only follow
  // the creation.
  ui::setMinimumSize(hwnd, scaled(720), scaled(480));

  viewport = makeViewport();

  // The top bar's tooltips, dark and wrapped at 360 pixels.
  tooltipControl = ui::createToolTipControl(hwnd);
  // The window works without the tooltip control, so a failure here is not an error.
  if (tooltipControl != nullptr) {
    themeTooltip(tooltipControl);
    ui::setToolTipControlMaxWidth(tooltipControl, 360);
  }

  // The input source keeps both handles from here on. recreateViewport must renew them and the
  // destructor clears them.
  input->viewportWindow = viewport;
  input->mainWindow = hwnd;
  registerRawKeyboard(hwnd);
  // Runs before the window is shown, so that the first paint and the first hit tests find their
  // rectangles in place.
  layout();
  if (!hidden) ui::showWindow(hwnd, true);
}

PlayerWindow::~PlayerWindow() {
  // The handles are withdrawn first, so that the input source does not keep any to a window that
  // is being destroyed.
  if (input != nullptr) {
    input->viewportWindow = nullptr;
    input->mainWindow = nullptr;
  }
  (void)ui::registerRawKeyboardDevice(nullptr);
  // Destroyed explicitly and before its parent, because its present sink has to be removed and its
  // events object released as well.
  destroyViewport(viewport);
  viewport = nullptr;
  ui::destroyWindow(hwnd);  // its children go with it
  hwnd = nullptr;
}

// Makes a hidden viewport with its events object and its own image. On failure it returns null
// with presented_ untouched; on success presented_ refers to the new image, but the viewport
// member is left for the caller to set.
WindowHandle PlayerWindow::makeViewport() {
  auto events = std::make_unique<ViewportEvents>(*this);
  ui::WindowOptions options;
  options.kind = ui::WindowKind::child;
  options.parent = hwnd;
  options.title = "Viewport";
  options.bounds = {0, 0, 16, 16};
  WindowHandle made = ui::createWindow(*events, options);
  if (made == nullptr) return nullptr;
  events->bind(made);
  // A list is needed because recreateViewport has the old and the new viewport alive together.
  // Each events object is held by pointer, so growing or erasing the list does not move the ones
  // that windows refer to.
  viewportEvents_.push_back(std::move(events));
  ui::showWindow(made, false);

  auto image = std::make_shared<PresentedImage>();
  image->target = made;
  presented_ = image;
  // A hidden run paints nothing: its frames go to the frame sinks only.
  if (!hidden) {
    // The sink shares ownership of the image and captures nothing of the window object, so a late
    // call still finds a live image.
    cpu::setPresentSink(made, [image](const cpu::PresentedFrame& frame) {
      std::vector<std::uint32_t> pixels;
      {
        std::lock_guard lock(image->mutex);
        // Takes the spare buffer and leaves an empty one. The conversion then runs without the
        // lock, so a paint of the previous frame does not have to wait for it.
        pixels.swap(image->spare);
      }
      bool opaque = false;
      // On a frame that cannot be shown, the last good image stays on display.
      if (!player_window_local::convertFrame(frame, pixels, opaque)) return;
      std::lock_guard lock(image->mutex);
      // The buffers rotate: with A displayed and B taken as the spare, B now holds the new frame,
      // A becomes the spare and B becomes the displayed one. The order matters, since moving first
      // would discard A.
      image->spare.swap(image->pixels);
      image->pixels = std::move(pixels);
      image->width = static_cast<int>(frame.width);
      image->height = static_cast<int>(frame.height);
      image->composed = frame.composed;
      image->opaque = opaque;
      // Only scale and translation are taken from the matrix; its other terms are not used.
      image->scaleX = frame.transform._11;
      image->scaleY = frame.transform._22;
      image->offsetX = frame.transform._31;
      image->offsetY = frame.transform._32;
      image->clipped = frame.clipped;
      // Converts edges into position and size: a left of 10 and a right of 110 become x 10 and
      // width 100.
      image->clip = {frame.clip.left, frame.clip.top, frame.clip.right - frame.clip.left, frame.clip.bottom - frame.clip.top};
      image->opacity = frame.opacity;
      ++image->frames;
      if (image->target != nullptr) ui::requestRepaint(image->target);
    });
  }
  return made;
}

void PlayerWindow::destroyViewport(WindowHandle window) {
  if (window == nullptr) return;
  // The sink goes first, so that frames are no longer directed at a window about to disappear.
  cpu::setPresentSink(window, {});
  for (auto it = viewportEvents_.begin(); it != viewportEvents_.end(); ++it) {
    if ((*it)->bound() == window) {
      // The window is destroyed before its events object is erased, because destruction can still
      // deliver messages to that object.
      ui::destroyWindow(window);
      viewportEvents_.erase(it);
      return;
    }
  }
  ui::destroyWindow(window);
}

void PlayerWindow::recreateViewport() {
  std::shared_ptr<PresentedImage> previous = presented_;
  // The replacement is made before the old viewport is touched, so if creation fails the old
  // window, its image and its handle simply stay in use.
  WindowHandle made = makeViewport();
  if (made == nullptr) {
    presented_ = previous;
    return;
  }
  if (previous) {
    std::lock_guard lock(previous->mutex);
    // From here a frame still on its way to the old image is stored but no longer asks for a
    // repaint of the old window.
    previous->target = nullptr;
  }
  destroyViewport(viewport);
  viewport = made;
  // A new viewport starts hidden, so showAndFocus has to be called to make it visible again.
  viewportShown = false;
  input->viewportWindow = viewport;
  input->mainWindow = hwnd;
  layout();
}

// --- Small operations -------------------------------------------------------------------------------

bool PlayerWindow::viewportClientSize(std::int32_t& width, std::int32_t& height) const {
  Rect client;
  // On failure width and height keep the caller's values.
  if (!ui::getClientRect(viewport, &client)) return false;
  width = client.width();
  height = client.height();
  return true;
}

bool PlayerWindow::cursorInViewport(Point& client) const {
  if (viewport == nullptr) return false;
  // The result says only that a viewport exists; the point may lie outside its client area, even
  // at negative coordinates.
  client = ui::screenToClient(viewport, ui::cursorPosition());
  return true;
}

void PlayerWindow::pushUiAction(InputAction action) {
  if (input != nullptr) input->pushUiAction(std::move(action));
}

// A positive test scale overrides the window's scale; zero or less means that none is set.
float PlayerWindow::uiScale() const { return scaleForTesting_ > 0.0f ? scaleForTesting_ : dialogUiScale(hwnd); }

// Rounds to the nearest pixel, halves away from zero: 6 units at a scale of 1.25 are 7.5 and give
// 8.
int PlayerWindow::scaled(float v) const { return static_cast<int>(std::lround(v * uiScale())); }

void PlayerWindow::invalidate(bool all) {
  if (hwnd == nullptr) return;
  // The top bar alone is not worth a region of its own. The viewport is left out: nothing of the main
  // window shows there, and its frame (tens of millions of pixels in a large window) is painted again
  // when a frame is presented or an overlay changes.
  (void)all;
  if (viewportShown && viewport != nullptr) {
    ui::invalidateExcept(hwnd, viewportRect);
  } else {
    ui::invalidate(hwnd, false);
  }
}

void PlayerWindow::showAndFocus(bool show) {
  viewportShown = show;
  ui::showWindow(viewport, show);
  // Focus moves only when this window is already in the foreground, so showing the viewport does
  // not take the keyboard from another application.
  if (show && hwnd != nullptr && ui::foregroundWindow() == hwnd) ui::setFocus(viewport);
  layout();
}

void PlayerWindow::setTitle(const std::string& projectTitle) {
  // The escaped bytes are an em dash in UTF-8.
  title_ = projectTitle.empty() ? std::string("Halvane Player") : projectTitle + " \xE2\x80\x94 Halvane Player";
  ui::setWindowTitle(hwnd, title_);
}

bool PlayerWindow::isMinimised() const { return ui::isIconic(hwnd); }

std::uint32_t PlayerWindow::messageTime() {
  using namespace std::chrono;
  // Cut to 32 bits, the count wraps after about 49.7 days. Unsigned differences between two times
  // stay right across the wrap.
  return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// --- Gestures of the main window ------------------------------------------------------------------

void PlayerWindow::onMainButtonDown(ui::MouseButton button, Point p, bool) {
  if (button == ui::MouseButton::right) {
    const std::int32_t id = hitTest(p);
    // Hit ids are a base plus an index, so subtracting the base gives the camera, path item or
    // segment: kHitStripThumb + 2 is index 2.
    if (id >= kHitStripThumb && id < kHitStripTab) showCameraMenu(id - kHitStripThumb, ui::clientToScreen(hwnd, p));
    if (id >= kHitPathItem && id < kHitPathTime) showPathItemMenu(id - kHitPathItem, ui::clientToScreen(hwnd, p));
    if (id >= kHitPathTime && id < kHitPathTime + 1000) showSegmentTimeMenu(id - kHitPathTime, ui::clientToScreen(hwnd, p));
    return;
  }
  if (button != ui::MouseButton::left) return;
  const std::int32_t id = hitTest(p);
  if (id == kHitSun) {
    const std::uint32_t now = messageTime();
    // Stops the pending single-click menu, which would otherwise open during this second press.
    ui::killTimer(hwnd, kSunClickTimer);
    // Zero stands for no earlier click. Unsigned subtraction survives the wrap: from 0xFFFFFF00 to
    // 0x50 is 336 ms. A second press in time acts at once and sets no pressed state, so its
    // release does nothing.
    if (lastSunClick != 0 && now - lastSunClick <= ui::doubleClickTime()) {
      lastSunClick = 0;
      InputAction sun;
      sun.kind = kActionSun;
      sun.amount = 3;
      pushUiAction(std::move(sun));
    } else {
      sunPressed = true;
      sunDragging = false;
      sunPress = sunLast = p;
      // Capture keeps moves and the release coming when the cursor leaves the window. Whether this
      // is a click or a drag is decided later, in onMainMouseMove and onMainButtonUp.
      ui::setCapture(hwnd);
    }
    return;
  }
  if (id < 0) return;
  // A thumbnail waits for the release only when it may be dragged. Otherwise control falls through
  // and the press counts as a click immediately.
  if (id >= kHitStripThumb && id < kHitStripTab && ui->videoPanelOpen && ui->videoEnabled && !ui->videoExporting) {
    dragCamera = id - kHitStripThumb;
    dragPress = p;
    dragMoved = false;
    dropIndex = -1;
    ui::setCapture(hwnd);
    return;
  }
  onClick(id, p);
}

void PlayerWindow::onMainMouseMove(Point p) {
  if (sunPressed) {
    // Small jitter still counts as a click: at a scale of 1 a move of 3 pixels is ignored and one
    // of 4 starts the drag. Once started, the drag lasts until release or loss of capture.
    if (!sunDragging && (std::abs(p.x - sunPress.x) > scaled(3) || std::abs(p.y - sunPress.y) > scaled(3))) {
      sunDragging = true;
      sunLast = sunPress;
    }
    if (sunDragging && (p.x != sunLast.x || p.y != sunLast.y)) {
      const float scale = uiScale();
      InputAction sun;
      sun.kind = kActionSun;
      sun.amount = 2;
      // Dividing by the scale makes the gesture independent of pixel density: 20 pixels at scale 2
      // and 10 pixels at scale 1 both give -5.
      sun.x = static_cast<float>(p.x - sunLast.x) * -0.5f / scale;
      sun.y = static_cast<float>(p.y - sunLast.y) * -0.25f / scale;
      pushUiAction(std::move(sun));
      // Each action carries only the movement since the last one, so the reference point has to
      // advance with it.
      sunLast = p;
    }
    ui::setCursor(hwnd, sunDragging ? ui::CursorShape::sizeAll : ui::CursorShape::hand);
    return;
  }
  if (dragCamera >= 0) {
    if (!dragMoved && (std::abs(p.x - dragPress.x) > scaled(6) || std::abs(p.y - dragPress.y) > scaled(6))) {
      dragMoved = true;
    }
    if (!dragMoved) return;
    std::int32_t target = -1;
    if (player_window_local::inside(editorRect, p)) {
      // Starts with the position after the last item. The loop then picks the first item whose
      // centre is right of the cursor: with centres at 50, 150 and 250, a cursor at 120 chooses
      // the second. This relies on the items running from left to right.
      target = static_cast<std::int32_t>(pathItems.size());
      for (const SlotRect& item : pathItems) {
        if ((item.rect.left + item.rect.right) / 2 > p.x) {
          target = item.index;
          break;
        }
      }
    }
    // Repaints only when the drop position changes, not on every mouse move.
    if (target != dropIndex) {
      dropIndex = target;
      invalidate(true);
    }
    ui::setCursor(hwnd, target == -1 ? ui::CursorShape::arrow : ui::CursorShape::hand);
    return;
  }
  const std::int32_t id = hitTest(p);
  if (id != hotId) {
    hotId = id;
    invalidate(true);
  }
  trackingLeave = true;
  ui::setCursor(hwnd, id >= 0 ? ui::CursorShape::hand : ui::CursorShape::arrow);
}

void PlayerWindow::onMainButtonUp(ui::MouseButton button, Point p) {
  if (button != ui::MouseButton::left) return;
  if (sunPressed) {
    const bool dragged = sunDragging;
    // The state is copied and cleared before capture is released, because the release can lead to
    // onMainCaptureLost, which would otherwise treat the gesture as cancelled.
    sunPressed = sunDragging = false;
    if (ui::captureWindow() == hwnd) ui::releaseCapture();
    if (dragged) {
      // The end of a drag must not count as the first half of a double click.
      lastSunClick = 0;
    } else {
      lastSunClick = messageTime();
      // Zero is reserved for no click, so a clock reading of exactly zero is stored as 1.
      if (lastSunClick == 0) lastSunClick = 1;
      // The menu waits for the double-click time. onSunTimer opens it unless a second press stops
      // the timer first.
      ui::setTimer(hwnd, kSunClickTimer, ui::doubleClickTime());
    }
    invalidate(false);
    return;
  }
  if (dragCamera >= 0) {
    const std::int32_t camera = dragCamera;
    const std::int32_t target = dropIndex;
    const bool moved = dragMoved;
    dragCamera = dropIndex = -1;
    dragMoved = false;
    if (ui::captureWindow() == hwnd) ui::releaseCapture();
    if (!moved) {
      // A thumbnail that was not dragged is an ordinary click, so its hit id is rebuilt from the
      // camera index.
      onClick(camera + kHitStripThumb, p);
    } else if (target >= 0) {
      InputAction add;
      add.kind = kActionVideoAdd;
      add.amount = camera;
      // The insertion position travels in y, since amount already holds the camera. A drop outside
      // the editor has a target of -1 and sends nothing.
      add.y = static_cast<float>(target);
      pushUiAction(std::move(add));
    }
    invalidate(true);
  }
}

void PlayerWindow::onMainCaptureLost() {
  // Losing capture cancels either gesture without sending an action. Sun movement already sent is
  // not taken back.
  if (sunPressed) {
    sunPressed = false;
    sunDragging = false;
  }
  if (dragCamera >= 0) {
    dragCamera = dropIndex = -1;
    dragMoved = false;
    invalidate(true);
  }
}

void PlayerWindow::onMainMouseLeave() {
  trackingLeave = false;
  if (hotId != -1) {
    hotId = -1;
    invalidate(true);
  }
}

void PlayerWindow::onMainWheel(int delta, Point screen, bool shift) {
  const Point p = ui::screenToClient(hwnd, screen);
  // One wheel notch is 120 units; finer wheels send fractions of it.
  const float notches = static_cast<float>(delta) / 120.0f;
  if (player_window_local::inside(stripRect, p)) {
    // Multiplying before dividing keeps partial notches: at a scale of 1, a delta of 60 scrolls by
    // 82 pixels. Turning the wheel up moves towards zero, where scrolling stops.
    stripScroll = std::max(0, stripScroll - delta * scaled(164) / 120);
    layout();
    return;
  }
  if (player_window_local::inside(editorRect, p)) {
    const std::int32_t id = hitTest(p);
    // Over a segment's time the wheel changes its duration. Elsewhere in the editor, or during an
    // export, it scrolls.
    if (id >= kHitPathTime && id < kHitPathTime + 1000 && !ui->videoExporting) {
      const std::int32_t k = id - kHitPathTime;
      // A segment without a stored duration starts from 3.
      const float current = k >= 0 && static_cast<std::size_t>(k) < ui->pathSeconds.size()
                                ? ui->pathSeconds[static_cast<std::size_t>(k)]
                                : 3.0f;
      InputAction duration;
      duration.kind = kActionVideoDuration;
      duration.amount = k;
      // Half a unit per notch within fixed limits: two notches up from 3 give 4, while one notch
      // down from 0.5 stays at 0.5.
      duration.x = std::clamp(current + notches * 0.5f, 0.5f, 30.0f);
      pushUiAction(std::move(duration));
    } else {
      editorScroll = std::max(0, editorScroll - static_cast<std::int32_t>(static_cast<float>(scaled(128)) * notches));
      layout();
    }
    return;
  }
  const std::int32_t id = hitTest(p);
  if (id == kHitSun) {
    InputAction sun;
    sun.kind = kActionSun;
    sun.amount = 2;
    if (shift) {
      sun.y = notches * 2.0f;
    } else {
      sun.x = notches * 5.0f;
    }
    pushUiAction(std::move(sun));
    return;
  }
  if (id == kHitFocalLength) {
    InputAction focal;
    focal.kind = kActionFocalLength;
    // The step is proportional, 6 percent per notch, so 35 becomes 37.1 and a notch back returns
    // to 35 apart from rounding. At the limits of 10 and 200 the value is held.
    focal.x = std::clamp(ui->focalLabel * std::pow(1.06f, notches), 10.0f, 200.0f);
    pushUiAction(std::move(focal));
    return;
  }
  // ViewportEvents passes on only turns outside this rectangle, so a turn forwarded here has not
  // already been sent to the input source.
  if (player_window_local::inside(viewportRect, p) && viewportShown && input != nullptr) {
    std::uintptr_t keys = shift ? kMkShift : 0;
    input->onMouseMessage(viewport, ui::kWmMouseWheel, makeWheelParam(delta, keys), makePointParam(screen.x, screen.y));
  }
}

void PlayerWindow::onSunTimer() {
  // The timer would fire again if left running, and the menu is wanted once. Clearing the click
  // time makes the next press a first click.
  ui::killTimer(hwnd, kSunClickTimer);
  lastSunClick = 0;
  showWidgetMenu(kHitSun);
}

void PlayerWindow::onDroppedFile(const std::filesystem::path& path) {
  if (path.empty()) return;
  InputAction open;
  open.kind = kActionOpen;
  open.text = path.string();
  pushUiAction(std::move(open));
}

void PlayerWindow::onActivated(bool active) {
  if (active) {
    if (viewportShown) ui::setFocus(viewport);
  } else if (input != nullptr) {
    // Keys released while another window is active may not be reported here, so held keys are
    // cleared now and do not stay down.
    input->clearKeys();
  }
}

// --- Painting of the main window and the viewport --------------------------------------------------

void PlayerWindow::paintViewport(ui::Dc& dc) const {
  const Rect client = ui::clientRect(viewport);
  Graphics graphics(dc);
  graphics.setSmoothingMode(ui::SmoothingMode::antiAlias);
  bool painted = false;
  if (presented_) {
    std::lock_guard lock(presented_->mutex);
    const PresentedImage& image = *presented_;
    if (image.width > 0 && image.height > 0) {
      // Drawn from the presented pixels where they lie (the lock holds them for the paint).
      ui::Bitmap bitmap(image.width, image.height, image.pixels.data());
      // The default placement stretches the frame over the whole client area; a composed frame
      // replaces it with its own offset and scaled size.
      ui::RectF box{0, 0, static_cast<float>(client.width()), static_cast<float>(client.height())};
      Rect shown = client;  // where the frame is drawn, clip included
      if (image.composed) {
        box = {image.offsetX, image.offsetY, static_cast<float>(image.width) * image.scaleX,
               static_cast<float>(image.height) * image.scaleY};
        if (image.clipped) {
          // The clip is rounded outwards, so partly included pixels are kept: 10.2 to 50.5 becomes
          // 10 to 51.
          shown = {static_cast<int>(std::floor(image.clip.x)), static_cast<int>(std::floor(image.clip.y)),
                   static_cast<int>(std::ceil(image.clip.x + image.clip.width)),
                   static_cast<int>(std::ceil(image.clip.y + image.clip.height))};
        }
      }
      // Black shows around the frame and through it where it is not opaque. An opaque frame covers
      // the whole pixels inside its box, which are not filled first (in a large window that fill
      // alone is a hundred megabytes a paint).
      const float opacity = image.composed ? image.opacity : 1.0f;
      // The covered area is rounded inwards, because a partly covered edge pixel blends with what
      // lies below and needs black there: a box from 10.2 to 50.7 covers only 11 to 50.
      Rect covered{std::max(shown.left, static_cast<int>(std::ceil(box.x))), std::max(shown.top, static_cast<int>(std::ceil(box.y))),
                   std::min(shown.right, static_cast<int>(std::floor(box.x + box.width))),
                   std::min(shown.bottom, static_cast<int>(std::floor(box.y + box.height)))};
      // An empty rectangle makes fillAround paint everything black. The negated comparison also
      // sends an opacity that is not a number this way.
      if (!image.opaque || !(opacity >= 1.0f)) covered = {};
      player_window_local::fillAround(dc, client, covered);
      // Set after the black fill, which must reach outside the clip, and removed after the frame
      // so that the overlays are not cut off.
      if (image.composed && image.clipped) dc.clipTo(shown);
      graphics.drawImage(bitmap, box, opacity);
      dc.removeClip();
      painted = true;
    }
  }
  if (!painted) dc.fillRect(client, ui::rgb(0, 0, 0));
  // The overlays float over the frame, placed in the main window's coordinates.
  for (const Overlay* overlay : {&helpOverlay, &logoOverlay}) {
    if (!overlay->visible || !overlay->image) continue;
    // Subtracting the viewport's corner gives its own coordinates: an overlay at 300 with the
    // viewport at 40 is drawn at 260.
    graphics.drawImage(*overlay->image,
                       {static_cast<float>(overlay->rect.left - viewportRect.left),
                        static_cast<float>(overlay->rect.top - viewportRect.top),
                        static_cast<float>(overlay->rect.width()), static_cast<float>(overlay->rect.height())});
  }
}

}  // namespace player

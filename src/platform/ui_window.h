#pragma once

// Windows of the program and the messages they receive, in the terms the window code works with:
// keys as virtual-key codes with a repeat flag, the wheel in 120ths of a notch, mouse capture,
// cursors, timers by id, the first dropped local file, the clipboard, the DPI of a window, the
// keyboard-cue state of a top-level window and a hook that sees every message the UI thread takes.
// UI thread only.

#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui_graphics.h"

namespace platform::ui {

// A window of the program; null means none.
using WindowHandle = void*;

// --- Virtual-key codes (the system's values) ------------------------------------------------------
inline constexpr unsigned kVkBack = 0x08;
inline constexpr unsigned kVkTab = 0x09;
inline constexpr unsigned kVkReturn = 0x0D;
inline constexpr unsigned kVkShift = 0x10;
inline constexpr unsigned kVkControl = 0x11;
inline constexpr unsigned kVkMenu = 0x12;  // Alt
inline constexpr unsigned kVkPause = 0x13;
inline constexpr unsigned kVkCapital = 0x14;
inline constexpr unsigned kVkEscape = 0x1B;
inline constexpr unsigned kVkSpace = 0x20;
inline constexpr unsigned kVkPrior = 0x21;  // Page Up
inline constexpr unsigned kVkNext = 0x22;   // Page Down
inline constexpr unsigned kVkEnd = 0x23;
inline constexpr unsigned kVkHome = 0x24;
inline constexpr unsigned kVkLeft = 0x25;
inline constexpr unsigned kVkUp = 0x26;
inline constexpr unsigned kVkRight = 0x27;
inline constexpr unsigned kVkDown = 0x28;
inline constexpr unsigned kVkSnapshot = 0x2C;
inline constexpr unsigned kVkInsert = 0x2D;
inline constexpr unsigned kVkDelete = 0x2E;
inline constexpr unsigned kVkLWin = 0x5B;
inline constexpr unsigned kVkApps = 0x5D;
inline constexpr unsigned kVkNumpad0 = 0x60;
inline constexpr unsigned kVkMultiply = 0x6A;
inline constexpr unsigned kVkAdd = 0x6B;
inline constexpr unsigned kVkSubtract = 0x6D;
inline constexpr unsigned kVkDecimal = 0x6E;
inline constexpr unsigned kVkDivide = 0x6F;
inline constexpr unsigned kVkF1 = 0x70;
inline constexpr unsigned kVkNumLock = 0x90;
inline constexpr unsigned kVkScroll = 0x91;
inline constexpr unsigned kVkOem1 = 0xBA;      // ;:
inline constexpr unsigned kVkOemPlus = 0xBB;   // =+
inline constexpr unsigned kVkOemComma = 0xBC;  // ,<
inline constexpr unsigned kVkOemMinus = 0xBD;  // -_
inline constexpr unsigned kVkOemPeriod = 0xBE; // .>
inline constexpr unsigned kVkOem2 = 0xBF;      // /?
inline constexpr unsigned kVkOem3 = 0xC0;      // `~
inline constexpr unsigned kVkOem4 = 0xDB;      // [{
inline constexpr unsigned kVkOem5 = 0xDC;      // \|
inline constexpr unsigned kVkOem6 = 0xDD;      // ]}
inline constexpr unsigned kVkOem7 = 0xDE;      // '"

// The virtual key of a toolkit key code; keys that depend on the keyboard layout (punctuation)
// are found through the text they type. 0 when the key has no virtual-key code.
unsigned virtualKeyFor(int toolkitKey, bool keypad, std::u16string_view text);

// --- Messages -------------------------------------------------------------------------------------

// Message numbers (the system's values) of the messages that the hook reports.
inline constexpr unsigned kWmKeyDown = 0x0100;
inline constexpr unsigned kWmKeyUp = 0x0101;
inline constexpr unsigned kWmSysKeyDown = 0x0104;
inline constexpr unsigned kWmMouseMove = 0x0200;
inline constexpr unsigned kWmLButtonDown = 0x0201;
inline constexpr unsigned kWmLButtonUp = 0x0202;
inline constexpr unsigned kWmLButtonDblClk = 0x0203;
inline constexpr unsigned kWmRButtonDown = 0x0204;
inline constexpr unsigned kWmRButtonUp = 0x0205;
inline constexpr unsigned kWmRButtonDblClk = 0x0206;
inline constexpr unsigned kWmMButtonDown = 0x0207;
inline constexpr unsigned kWmMButtonUp = 0x0208;
inline constexpr unsigned kWmMButtonDblClk = 0x0209;
inline constexpr unsigned kWmXButtonDown = 0x020B;
inline constexpr unsigned kWmXButtonUp = 0x020C;
inline constexpr unsigned kWmMouseWheel = 0x020A;
inline constexpr unsigned kWmKillFocus = 0x0008;
inline constexpr unsigned kWmCaptureChanged = 0x0215;
inline constexpr unsigned kWmNcLButtonDown = 0x00A1;
inline constexpr unsigned kWmNcRButtonDown = 0x00A4;

// A message as the UI thread takes it from its queue.
struct QueuedMessage {
  WindowHandle window = nullptr;
  unsigned message = 0;
  unsigned virtualKey = 0;   // key messages
  bool repeat = false;       // key messages: the key was already down (auto-repeat)
  bool controlDown = false;  // Ctrl was held when the message was made
  bool shiftDown = false;
  bool altDown = false;
};

// Calls the hook with every message the UI thread takes from its queue, before the window gets it.
// One hook per thread; returns false when no hook could be installed.
bool installMessageHook(std::function<void(const QueuedMessage&)> hook);
bool hasMessageHook();
// Removes the thread's hook (tests).
void removeMessageHook();

// --- Keyboard cues of a top-level window ----------------------------------------------------------
inline constexpr unsigned kUisfHideFocus = 0x1;
inline constexpr unsigned kUisfHideAccel = 0x2;
inline constexpr unsigned kUisSet = 1;
inline constexpr unsigned kUisClear = 2;

// The top-level window of a window (itself when it is one); null for null.
WindowHandle rootWindow(WindowHandle window);
// The window's cue state (kUisf bits); a new window hides nothing.
unsigned uiState(WindowHandle window);
// Sets (kUisSet) or clears (kUisClear) the bits on the window and all its children and repaints them.
void changeUiState(WindowHandle window, unsigned action, unsigned bits);
// How many cue changes were made since the process started (tests).
unsigned uiStateChangeCount();

// The window that has the keyboard focus; null when none of the program's windows has it.
WindowHandle focusWindow();
void setFocus(WindowHandle window);
// Asks for the window to be painted again (the whole client area).
void invalidate(WindowHandle window, bool erase);
// Asks for the window to be painted again but for the rectangle (client coordinates): a child window
// that lies there is not painted again for it.
void invalidateExcept(WindowHandle window, const Rect& kept);
// Asks for the rectangle of the window to be painted again (client coordinates).
void invalidateRect(WindowHandle window, const Rect& rect);

// --- Windows ----------------------------------------------------------------------------------------

enum class MouseButton { left, right, middle, x1, x2 };
enum class CursorShape { arrow, hand, ibeam, wait, cross, sizeAll, sizeWE, sizeNS };

struct KeyMessage {
  unsigned virtualKey = 0;
  bool repeat = false;  // auto-repeat: the key was down before this message
  bool controlDown = false;
  bool shiftDown = false;
  bool altDown = false;
  std::string text;  // what the key types (UTF-8), empty for keys that type nothing
};

struct MouseMessage {
  MouseButton button = MouseButton::left;
  Point position;  // client coordinates
  bool controlDown = false;
  bool shiftDown = false;
  bool altDown = false;
};

struct WheelMessage {
  int delta = 0;  // in 120ths of a notch, positive away from the user
  Point position;        // client coordinates
  Point screenPosition;  // screen coordinates
  bool controlDown = false;
  bool shiftDown = false;
};

// Flags of a raw keyboard record (the system's values).
inline constexpr unsigned short kRiKeyBreak = 0x1;  // released
inline constexpr unsigned short kRiKeyE0 = 0x2;     // the E0 prefix (arrows, right Ctrl and Alt, ...)

// One key press or release as the keyboard reports it: the scan code set 1 make code and flags.
struct RawKeyboardInput {
  unsigned short makeCode = 0;
  unsigned short flags = 0;
  unsigned virtualKey = 0;
};

// What a window reports to its owner. Every function has a default that does nothing.
class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  virtual void paint(Dc& /*dc*/, const Rect& /*paintRect*/) {}
  virtual void resized(int /*width*/, int /*height*/) {}
  virtual void keyDown(const KeyMessage& /*key*/) {}
  virtual void keyUp(const KeyMessage& /*key*/) {}
  virtual void mouseDown(const MouseMessage& /*mouse*/) {}
  virtual void mouseDoubleClick(const MouseMessage& /*mouse*/) {}
  virtual void mouseUp(const MouseMessage& /*mouse*/) {}
  virtual void mouseMove(const MouseMessage& /*mouse*/) {}
  virtual void mouseLeave() {}
  virtual void wheel(const WheelMessage& /*wheel*/) {}
  virtual void timer(unsigned /*id*/) {}
  virtual void fileDropped(const std::filesystem::path& /*path*/) {}
  virtual void dpiChanged(unsigned /*dpi*/) {}
  virtual void captureLost() {}
  virtual void activated(bool /*active*/) {}
  // A key record of a window registered for raw keyboard input (registerRawKeyboardDevice).
  virtual void rawKeyboard(const RawKeyboardInput& /*input*/) {}
  // The tooltip of a client point (empty: none), asked when the pointer rests there.
  virtual std::string toolTip(Point /*client*/) { return {}; }
  // A close request (the window's close button); true lets the window close.
  virtual bool closeRequested() { return true; }
  // A command posted to the window (postCommand), such as the choice of a popup menu.
  virtual void command(unsigned /*id*/) {}
};

// tool: a frameless window owned by its parent window that never takes the keyboard focus or
// activation (it is shown without activating and a click leaves the active window as it is); the
// window system hides it with its owner.
enum class WindowKind { topLevel, child, popup, tooltip, tool };

struct WindowOptions {
  WindowKind kind = WindowKind::topLevel;
  WindowHandle parent = nullptr;
  std::string title;
  Rect bounds{0, 0, 640, 480};  // in the parent's client coordinates (screen for top-level windows)
  bool acceptFiles = false;     // dropped files are reported
};

// Makes a window (hidden); events go to the given object, which must outlive the window.
WindowHandle createWindow(WindowEvents& events, const WindowOptions& options);
void destroyWindow(WindowHandle window);
// Whether the handle names a window that exists (a destroyed one's handle answers false).
bool isWindow(WindowHandle window);
void showWindow(WindowHandle window, bool show);
bool isWindowVisible(WindowHandle window);
void moveWindow(WindowHandle window, const Rect& bounds);
Rect clientRect(WindowHandle window);
void setWindowTitle(WindowHandle window, std::string_view title);
// Paints the window's client area into a bitmap through its paint event (tests, captures).
Bitmap renderWindow(WindowHandle window);

// Capture: while set, the window gets the mouse's messages (the toolkit's grab of a pressed
// button); releasing it tells the window through captureLost.
void setCapture(WindowHandle window);
void releaseCapture();
WindowHandle captureWindow();

void setCursor(WindowHandle window, CursorShape shape);

// Timers by id per window: setting an id that runs restarts it with the new interval.
void setTimer(WindowHandle window, unsigned id, unsigned milliseconds);
void killTimer(WindowHandle window, unsigned id);

// The DPI of the window's screen; 0 without a window.
unsigned dpiForWindow(WindowHandle window);

// The clipboard's text (UTF-8).
void setClipboardText(std::string_view text);
std::optional<std::string> clipboardText();

// --- Keyboard state, raw keyboard input and the foreground window -----------------------------------

// The raw record of a key: from the key's native scan code when the window system gives one,
// else from the virtual key (US layout); make code 0 when the key has none.
RawKeyboardInput rawKeyboardInputFor(unsigned nativeScanCode, unsigned virtualKey, bool released);

// Sends every key press and release that any window of the program receives to the window's
// rawKeyboard event, as the raw input of a registered keyboard does. One target per process; a
// null target ends the registration. False when there is no window system.
bool registerRawKeyboardDevice(WindowHandle target);

// Whether the virtual key is down as the program's windows last saw it (key-state high bit).
// Shift, Ctrl and Alt are asked of the keyboard's modifier state.
bool keyHeld(unsigned virtualKey);
// The same, asked of the keyboard now where the window system can tell (Shift, Ctrl, Alt).
bool asyncKeyHeld(unsigned virtualKey);
// Tests: sets the held state of a virtual key as if the key had been pressed or released.
void setKeyHeldForTesting(unsigned virtualKey, bool held);
// Forgets every held key (the program lost the keyboard).
void clearHeldKeys();

// The active top-level window of the program; null when another program is in front.
WindowHandle foregroundWindow();
// Tests: the window that foregroundWindow reports (null restores the window system's answer).
void setForegroundWindowForTesting(WindowHandle window);

// Milliseconds the system allows between the clicks of a double click.
unsigned doubleClickTime();

// --- Coordinates, screens, placement and style ------------------------------------------------------

Point screenToClient(WindowHandle window, Point screen);
Point clientToScreen(WindowHandle window, Point client);
// The work area of the primary screen (the screen without panels and task bars), screen coordinates.
Rect workArea();
// Tests: the work area that workArea reports (nullopt restores the screen's).
void setWorkAreaForTesting(std::optional<Rect> area);
// The whole rectangle of the screen nearest to the window (the primary one without a window).
Rect monitorRect(WindowHandle window);

// Where a top-level window sits when it is not maximised or minimised, and its state.
struct WindowPlacement {
  Rect normalBounds;
  bool maximized = false;
  bool minimized = false;
};
WindowPlacement windowPlacement(WindowHandle window);
void setWindowPlacement(WindowHandle window, const WindowPlacement& placement);

// Window styles (the system's values). A top-level window with kWsPopup and without the caption bits
// has no frame; the visible bit is reported but setting it does not show or hide the window.
inline constexpr unsigned kWsPopup = 0x80000000u;
inline constexpr unsigned kWsVisible = 0x10000000u;
inline constexpr unsigned kWsClipChildren = 0x02000000u;
inline constexpr unsigned kWsCaption = 0x00C00000u;
inline constexpr unsigned kWsOverlappedWindow = 0x00CF0000u;
std::uintptr_t windowStyle(WindowHandle window);
void setWindowStyle(WindowHandle window, std::uintptr_t style);
// The frame that the window system draws around a top-level window's client area, in pixels per side:
// zero for frameless windows, child windows and windows the window system has not framed yet.
struct FrameMargins {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool operator==(const FrameMargins&) const = default;
};
FrameMargins frameMargins(WindowHandle window);
// Tests: the frame that every framed top-level window reports (nullopt restores the window system's).
void setFrameMarginsForTesting(std::optional<FrameMargins> margins);
// Places a top-level window by its outer rectangle, frame included. A frame that the window system
// reports only once the window is shown is taken off the client area then, so the outer rectangle stays.
void setOuterBounds(WindowHandle window, const Rect& outer);
// The smallest client size the user can size the window to.
void setMinimumSize(WindowHandle window, int width, int height);
// Raises the window to the top of the z-order without activating it.
void raiseWindow(WindowHandle window);

// Asks for the window to be painted again; any thread may call it while the window exists.
void requestRepaint(WindowHandle window);

// Queues a command for the window: its command event runs on a later turn of the UI thread's queue
// (nothing when the window is gone by then). UI thread only.
void postCommand(WindowHandle window, unsigned id);

}  // namespace platform::ui

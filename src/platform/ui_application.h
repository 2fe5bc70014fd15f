#pragma once

// The one application object of the window system and the UI thread's message queue.
//
// The application object is made lazily on the UI thread, the first time a window, a box or the
// message queue needs it. A hidden run (and a machine without a display) uses the offscreen platform.

namespace platform::ui {

// Marks the run as hidden before the application object is made: it then uses the offscreen platform.
void setHiddenRun(bool hidden);

// Makes the application object when there is none yet (UI thread only).
void ensureApplication();

// Handles every message waiting in the UI thread's queue. Returns false when a quit request was
// posted (it is taken out of the queue; messages behind it are left for later).
bool drainMessages();

// Waits until a message arrives or the time has passed, whichever comes first; handles what arrived.
void waitForMessages(int milliseconds);

// Posts a quit request to the UI thread's queue; any thread may call it.
void postQuit();

// Whether a quit request waits in the queue (it stays there).
bool quitPending();

// Whether user input (keys, mouse buttons and moves, wheel, touch, tablet) waits for the UI thread.
// The toolkit shows queued input only by handling it, so this answers whether the last handling of the
// queue (drainMessages or waitForMessages) met such input from the window system: input that was
// waiting when the loop last looked. False in a hidden run and before the application object exists.
bool inputPending();
// Makes inputPending answer 0 (false) or 1 (true); -1 goes back to the real answer.
void setInputPendingForTesting(int answer);

}  // namespace platform::ui

#pragma once

// Message windows: windows that are never shown and exist only to take messages on the UI thread.
// Each has timers by id and takes messages that any thread posts to it, each with an owned payload.
// A window is named by a number that is never used again, so a post meant for a destroyed window is
// refused instead of reaching another one; a payload that is not delivered (the post is refused, or
// the window is destroyed before the message is handled) is freed.

#include <cstdint>
#include <memory>

namespace platform::ui {

// The first message number of the program's own messages (the system's WM_APP).
inline constexpr unsigned kWmApp = 0x8000;

// A message window; 0 means none.
using MessageWindow = std::uint64_t;

// What a posted message carries; the handler owns it.
class MessagePayload {
 public:
  virtual ~MessagePayload() = default;
};

// What a message window reports, on the UI thread. Every function has a default that does nothing.
class MessageWindowEvents {
 public:
  virtual ~MessageWindowEvents() = default;
  virtual void timer(unsigned /*id*/) {}
  // A posted message with its payload (null when none was posted).
  virtual void message(unsigned /*number*/, std::unique_ptr<MessagePayload> /*payload*/) {}
};

// Makes a message window whose events go to the object, which must outlive the window. UI thread only.
MessageWindow createMessageWindow(MessageWindowEvents& events);
// Destroys the window with its timers; messages still waiting for it are dropped and their payloads
// freed. UI thread only.
void destroyMessageWindow(MessageWindow window);
// Whether the window exists; any thread.
bool isMessageWindow(MessageWindow window);

// Timers by id per window: setting an id that runs restarts it with the new interval. UI thread only.
void setMessageTimer(MessageWindow window, unsigned id, unsigned milliseconds);
void killMessageTimer(MessageWindow window, unsigned id);
bool messageTimerRunning(MessageWindow window, unsigned id);

// Queues the message for the window; any thread. False when the window does not exist (the payload
// is freed); the window's message event runs on a later turn of the UI thread's queue.
bool postMessage(MessageWindow window, unsigned number, std::unique_ptr<MessagePayload> payload);

}  // namespace platform::ui

#include "platform/ui_message_window.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/ui_application.h"

namespace platform::ui {
namespace {
namespace ui_message_window_local {

QEvent::Type postedMessageType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

// A posted message in the toolkit's queue; a message that is never delivered frees its payload with
// the event.
class PostedMessage : public QEvent {
 public:
  PostedMessage(unsigned number, std::unique_ptr<MessagePayload> payload)
      : QEvent(postedMessageType()), number_(number), payload_(std::move(payload)) {}
  unsigned number() const { return number_; }
  std::unique_ptr<MessagePayload> takePayload() { return std::move(payload_); }

 private:
  unsigned number_;
  std::unique_ptr<MessagePayload> payload_;
};

class MessageObject : public QObject {
 public:
  explicit MessageObject(MessageWindowEvents& events) : events_(events) {}

  void setTimer(unsigned id, unsigned milliseconds) {
    QTimer*& timer = timers_[id];
    if (timer == nullptr) {
      timer = new QTimer(this);
      QObject::connect(timer, &QTimer::timeout, this, [this, id] { events_.timer(id); });
    }
    timer->start(static_cast<int>(std::min(milliseconds, 0x7FFFFFFFu)));
  }
  // A timer may be killed from its own handler: it is stopped now and deleted on a later turn.
  void killTimer(unsigned id) {
    const auto found = timers_.find(id);
    if (found == timers_.end()) return;
    found->second->stop();
    found->second->deleteLater();
    timers_.erase(found);
  }
  bool timerRunning(unsigned id) const {
    const auto found = timers_.find(id);
    return found != timers_.end() && found->second->isActive();
  }

 protected:
  bool event(QEvent* event) override {
    if (event->type() != postedMessageType()) return QObject::event(event);
    auto* posted = static_cast<PostedMessage*>(event);
    events_.message(posted->number(), posted->takePayload());
    return true;
  }

 private:
  MessageWindowEvents& events_;
  std::map<unsigned, QTimer*> timers_;
};

// The live windows by number. Never destroyed: other threads may post while the process exits.
struct Registry {
  std::mutex mutex;
  std::unordered_map<MessageWindow, MessageObject*> windows;
  MessageWindow next = 1;
};
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

MessageObject* objectOf(MessageWindow window) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto found = r.windows.find(window);
  return found == r.windows.end() ? nullptr : found->second;
}

}  // namespace ui_message_window_local
}  // namespace

MessageWindow createMessageWindow(MessageWindowEvents& events) {
  ensureApplication();
  auto* object = new ui_message_window_local::MessageObject(events);
  ui_message_window_local::Registry& r = ui_message_window_local::registry();
  std::lock_guard lock(r.mutex);
  const MessageWindow window = r.next++;
  r.windows.emplace(window, object);
  return window;
}

void destroyMessageWindow(MessageWindow window) {
  ui_message_window_local::MessageObject* object = nullptr;
  {
    ui_message_window_local::Registry& r = ui_message_window_local::registry();
    std::lock_guard lock(r.mutex);
    const auto found = r.windows.find(window);
    if (found == r.windows.end()) return;
    object = found->second;
    r.windows.erase(found);
  }
  // No post can reach the object any more; deleting it drops (and frees) what waits for it.
  delete object;
}

bool isMessageWindow(MessageWindow window) { return ui_message_window_local::objectOf(window) != nullptr; }

void setMessageTimer(MessageWindow window, unsigned id, unsigned milliseconds) {
  if (ui_message_window_local::MessageObject* object = ui_message_window_local::objectOf(window)) object->setTimer(id, milliseconds);
}

void killMessageTimer(MessageWindow window, unsigned id) {
  if (ui_message_window_local::MessageObject* object = ui_message_window_local::objectOf(window)) object->killTimer(id);
}

bool messageTimerRunning(MessageWindow window, unsigned id) {
  const ui_message_window_local::MessageObject* object = ui_message_window_local::objectOf(window);
  return object != nullptr && object->timerRunning(id);
}

bool postMessage(MessageWindow window, unsigned number, std::unique_ptr<MessagePayload> payload) {
  ui_message_window_local::Registry& r = ui_message_window_local::registry();
  std::lock_guard lock(r.mutex);
  const auto found = r.windows.find(window);
  if (found == r.windows.end()) return false;
  // Posted under the lock, so the window cannot be destroyed between the look-up and the post.
  QCoreApplication::postEvent(found->second, new ui_message_window_local::PostedMessage(number, std::move(payload)));
  return true;
}

}  // namespace platform::ui

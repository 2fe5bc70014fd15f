// Message windows: messages posted from other threads arrive on the UI thread in order with their
// payloads, payloads that are never delivered are freed, no post reaches a destroyed window, and
// timers fire by id until killed (also from their own handler).

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ui_application.h"
#include "platform/ui_message_window.h"

namespace ui_message_window_test {

namespace {

namespace ui = platform::ui;

std::atomic<int> g_alive{0};

struct Counted : ui::MessagePayload {
  explicit Counted(int v) : value(v) { ++g_alive; }
  ~Counted() override { --g_alive; }
  int value;
};

struct Recorder : ui::MessageWindowEvents {
  std::vector<std::pair<unsigned, int>> messages;  // number, payload value (-1: none)
  std::vector<unsigned> timers;
  ui::MessageWindow window = 0;
  void timer(unsigned id) override {
    timers.push_back(id);
    if (id == 1) ui::killMessageTimer(window, 1);  // a one-shot timer, killed by its own handler
  }
  void message(unsigned number, std::unique_ptr<ui::MessagePayload> payload) override {
    messages.emplace_back(number, payload ? static_cast<Counted*>(payload.get())->value : -1);
  }
};

class UiMessageWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::setHiddenRun(true);
    ui::ensureApplication();
    events.window = window = ui::createMessageWindow(events);
  }
  void TearDown() override {
    ui::destroyMessageWindow(window);
    EXPECT_EQ(g_alive.load(), 0) << "a payload was not freed";
  }

  Recorder events;
  ui::MessageWindow window = 0;
};

TEST_F(UiMessageWindow, PostsFromOtherThreadsArriveInOrderWithTheirPayloads) {
  constexpr int kPerThread = 50;
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 3; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i)
        EXPECT_TRUE(ui::postMessage(window, ui::kWmApp + 0x51 + t, std::make_unique<Counted>(i)));
    });
  }
  for (std::thread& thread : threads) thread.join();
  ui::postMessage(window, ui::kWmApp + 0x52, nullptr);
  for (int i = 0; i < 100 && events.messages.size() < 3 * kPerThread + 1; ++i) ui::drainMessages();

  ASSERT_EQ(events.messages.size(), 3u * kPerThread + 1);
  int next[3] = {0, 0, 0};
  for (std::size_t i = 0; i + 1 < events.messages.size(); ++i) {
    const unsigned thread = events.messages[i].first - (ui::kWmApp + 0x51);
    ASSERT_LT(thread, 3u);
    EXPECT_EQ(events.messages[i].second, next[thread]++) << "out of order";
  }
  EXPECT_EQ(events.messages.back(), std::make_pair(ui::kWmApp + 0x52, -1));
  EXPECT_EQ(g_alive.load(), 0) << "the handler's payloads were freed after handling";
}

TEST_F(UiMessageWindow, UndeliveredPayloadsAreFreedAndDestroyedWindowsTakeNothing) {
  // Waiting messages of a window that is destroyed are dropped with their payloads.
  ASSERT_TRUE(ui::postMessage(window, ui::kWmApp + 0x53, std::make_unique<Counted>(1)));
  ASSERT_TRUE(ui::postMessage(window, ui::kWmApp + 0x53, std::make_unique<Counted>(2)));
  EXPECT_EQ(g_alive.load(), 2);
  ui::destroyMessageWindow(window);
  EXPECT_EQ(g_alive.load(), 0);
  EXPECT_FALSE(ui::isMessageWindow(window));

  // A post to a destroyed window, or to none, is refused and frees its payload; a new window never
  // takes the old one's number.
  const ui::MessageWindow old = window;
  Recorder other;
  window = ui::createMessageWindow(other);
  EXPECT_NE(window, old);
  EXPECT_FALSE(ui::postMessage(old, ui::kWmApp + 0x51, std::make_unique<Counted>(3)));
  EXPECT_FALSE(ui::postMessage(0, ui::kWmApp + 0x51, std::make_unique<Counted>(4)));
  EXPECT_EQ(g_alive.load(), 0);
  ui::drainMessages();
  EXPECT_TRUE(events.messages.empty());
  EXPECT_TRUE(other.messages.empty());
  ui::destroyMessageWindow(window);
}

TEST_F(UiMessageWindow, TimersFireByIdUntilKilled) {
  ui::setMessageTimer(window, 1, 0);
  ui::setMessageTimer(window, 2, 0);
  EXPECT_TRUE(ui::messageTimerRunning(window, 2));
  EXPECT_FALSE(ui::messageTimerRunning(window, 3));
  auto count = [&](unsigned id) {
    std::size_t n = 0;
    for (unsigned t : events.timers) n += t == id;
    return n;
  };
  for (int i = 0; i < 1000 && count(2) < 3; ++i) ui::waitForMessages(20);
  EXPECT_EQ(count(1), 1u) << "the timer killed in its handler fired again";
  EXPECT_GE(count(2), 3u);
  EXPECT_FALSE(ui::messageTimerRunning(window, 1));
  ui::killMessageTimer(window, 2);
  EXPECT_FALSE(ui::messageTimerRunning(window, 2));
  events.timers.clear();
  ui::drainMessages();
  ui::drainMessages();
  EXPECT_TRUE(events.timers.empty());
}

}  // namespace

}  // namespace ui_message_window_test

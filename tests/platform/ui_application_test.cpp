#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <thread>

#include "platform/ui_application.h"

namespace ui_application_test {

namespace {

TEST(UiMessageQueue, QuitRequestEndsTheDrainOnce) {
  platform::ui::setHiddenRun(true);
  platform::ui::ensureApplication();
  ASSERT_NE(QCoreApplication::instance(), nullptr);
  EXPECT_TRUE(platform::ui::drainMessages());

  platform::ui::postQuit();
  EXPECT_FALSE(platform::ui::drainMessages());
  // The request is taken out of the queue with that drain.
  EXPECT_TRUE(platform::ui::drainMessages());
}

TEST(UiMessageQueue, WaitsReturnForMessagesAndTimeOut) {
  platform::ui::setHiddenRun(true);
  platform::ui::ensureApplication();
  bool fired = false;
  QTimer::singleShot(0, [&fired] { fired = true; });
  platform::ui::waitForMessages(10000);
  EXPECT_TRUE(fired);

  // Nothing arrives: the wait ends by its time.
  platform::ui::waitForMessages(5);

  // A quit request from another thread wakes a waiting queue.
  std::thread other([] { platform::ui::postQuit(); });
  platform::ui::waitForMessages(10000);
  other.join();
  EXPECT_FALSE(platform::ui::drainMessages());
}

}  // namespace

}  // namespace ui_application_test

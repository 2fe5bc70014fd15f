// The window calls of the GPU layer on the program's windows, and their answers without a window.

#include <gtest/gtest.h>

#include "platform/ui_application.h"
#include "platform/ui_window_calls.h"

namespace ui_window_calls_test {

namespace ui = platform::ui;

namespace {

TEST(UiWindowCalls, WindowsAndNullWindowsAnswer) {
  ui::setHiddenRun(true);
  ui::ensureApplication();
  ui::WindowEvents topEvents, viewEvents;
  ui::WindowOptions topOptions;
  topOptions.bounds = {0, 0, 800, 600};
  const ui::WindowHandle top = ui::createWindow(topEvents, topOptions);
  ui::WindowOptions viewOptions;
  viewOptions.kind = ui::WindowKind::child;
  viewOptions.parent = top;
  viewOptions.bounds = {0, 0, 640, 360};
  const ui::WindowHandle view = ui::createWindow(viewEvents, viewOptions);

  ui::Rect r;
  ASSERT_TRUE(ui::getClientRect(view, &r));
  EXPECT_EQ(r.right, 640);
  EXPECT_EQ(r.bottom, 360);
  EXPECT_EQ(ui::getAncestor(view, ui::kGaRoot), top);
  EXPECT_EQ(ui::getAncestor(view, ui::kGaParent), top);
  EXPECT_EQ(ui::getAncestor(top, ui::kGaRoot), top);
  EXPECT_TRUE(ui::redrawWindow(view, ui::kRdwInvalidate | ui::kRdwFrame));
  const unsigned frameOnly = ui::kSwpNoSize | ui::kSwpNoMove | ui::kSwpNoZOrder | ui::kSwpNoOwnerZOrder |
                             ui::kSwpNoActivate | ui::kSwpFrameChanged;
  EXPECT_TRUE(ui::setWindowPos(top, 5, 5, 10, 10, frameOnly));
  ASSERT_TRUE(ui::getClientRect(top, &r));
  EXPECT_EQ(r.right, 800);  // no move or size was asked for
  EXPECT_FALSE(ui::isIconic(view));
  ui::destroyWindow(top);

  // Without a window (a hidden run) nothing is there.
  EXPECT_FALSE(ui::getClientRect(nullptr, &r));
  EXPECT_FALSE(ui::redrawWindow(nullptr, ui::kRdwInvalidate));
  EXPECT_EQ(ui::getAncestor(nullptr, ui::kGaRoot), nullptr);
  EXPECT_FALSE(ui::setWindowPos(nullptr, 0, 0, 0, 0, frameOnly));
  EXPECT_FALSE(ui::isIconic(nullptr));
}

}  // namespace

}  // namespace ui_window_calls_test

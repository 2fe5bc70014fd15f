// Window calls on offscreen windows: client size, ancestors, show state and the requests made of them.

#include <gtest/gtest.h>

#include "platform/ui_window.h"

namespace ui = platform::ui;

namespace {

TEST(UiWindow, OffscreenWindowsAnswerTheWindowCalls) {
  ui::WindowHandle top = ui::createOffscreenWindow(800, 600);
  ui::WindowHandle view = ui::createOffscreenWindow(640, 360, top);
  ui::Rect r;
  ASSERT_TRUE(ui::getClientRect(view, &r));
  EXPECT_EQ(r.right, 640);
  EXPECT_EQ(r.bottom, 360);
  EXPECT_EQ(ui::getAncestor(view, ui::kGaRoot), top);
  EXPECT_EQ(ui::getAncestor(view, ui::kGaParent), top);
  EXPECT_EQ(ui::getAncestor(top, ui::kGaRoot), top);

  EXPECT_TRUE(ui::redrawWindow(view, nullptr, ui::kRdwInvalidate | ui::kRdwFrame));
  const unsigned frameOnly = ui::kSwpNoSize | ui::kSwpNoMove | ui::kSwpNoZOrder | ui::kSwpNoOwnerZOrder |
                             ui::kSwpNoActivate | ui::kSwpFrameChanged;
  EXPECT_TRUE(ui::setWindowPos(top, nullptr, 0, 0, 0, 0, frameOnly));
  EXPECT_EQ(ui::windowRequests(view).redraws, 1);
  EXPECT_EQ(ui::windowRequests(view).lastRedrawFlags, ui::kRdwInvalidate | ui::kRdwFrame);
  EXPECT_EQ(ui::windowRequests(top).positionUpdates, 1);
  ASSERT_TRUE(ui::getClientRect(top, &r));
  EXPECT_EQ(r.right, 800);  // no size change asked

  // Hidden or minimised: the child is not visible, and a minimised window has no client area.
  EXPECT_TRUE(ui::isWindowVisible(view));
  ui::setOffscreenShowState(top, false, false);
  EXPECT_FALSE(ui::isWindowVisible(view));
  ui::setOffscreenShowState(top, true, true);
  EXPECT_TRUE(ui::isIconic(top));
  ASSERT_TRUE(ui::getClientRect(top, &r));
  EXPECT_EQ(r.right, 0);

  ui::destroyOffscreenWindow(top);
  EXPECT_EQ(ui::getAncestor(view, ui::kGaParent), nullptr);
  ui::destroyOffscreenWindow(view);
  // Gone or null windows answer nothing.
  EXPECT_FALSE(ui::getClientRect(view, &r));
  EXPECT_FALSE(ui::getClientRect(nullptr, &r));
  EXPECT_FALSE(ui::redrawWindow(nullptr, nullptr, 0));
  EXPECT_EQ(ui::getAncestor(nullptr, ui::kGaRoot), nullptr);
  EXPECT_FALSE(ui::isWindowVisible(nullptr));
}

}  // namespace

#pragma once

// Drives a modal themed dialog from inside its own loop: steps that run once it shows, and clicks on
// its buttons.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <utility>

#include "platform/ui_dialog.h"

namespace testsupport {

// Runs the steps once the dialog shows; a dialog still open after them is cancelled.
inline void whenShown(std::function<void(platform::ui::WindowHandle)> steps) {
  QTimer::singleShot(0, [steps = std::move(steps)] {
    QWidget* dialog = QApplication::activeModalWidget();
    if (dialog == nullptr) {
      whenShown(steps);
      return;
    }
    steps(dialog);
    if (QApplication::activeModalWidget() == dialog) platform::ui::endDialog(dialog, 2);
  });
}

inline void click(platform::ui::WindowHandle dialog, int id) {
  auto* button = dynamic_cast<QAbstractButton*>(static_cast<QWidget*>(platform::ui::controlById(dialog, id)));
  ASSERT_NE(button, nullptr) << id;
  button->click();
}

}  // namespace testsupport

#pragma once

// The toolkit painter behind a device context; shared by the painting and window code of the
// platform layer only (this header includes the toolkit's headers).

#include <QImage>
#include <QPainter>
#include <QTransform>

#include "platform/ui_graphics.h"
#include "platform/ui_window.h"

class QKeyEvent;

namespace platform::ui {

struct PainterState {
  PainterState() = default;
  // Paints on the device (a widget in its paint event) until destroyed.
  explicit PainterState(QPaintDevice* device) : painter(device), base(painter.transform()) {}

  QPainter painter;
  QTransform base;  // the device's own mapping; every call starts from it
};

// A rectangle of ours as the toolkit's.
inline QRect toQRect(const Rect& r) { return QRect(r.left, r.top, r.width(), r.height()); }

struct Bitmap::Impl {
  QImage image;
};

// A key event of the toolkit as the program's key message.
KeyMessage toolkitKeyMessage(const QKeyEvent* event);

// The toolkit font for a logical font (the family chain applied).
QFont toolkitFont(const LogFont& logFont);

}  // namespace platform::ui

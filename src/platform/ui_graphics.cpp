/*
 * Implements text measurement and layout, bitmaps, and two drawing layers on top of Qt's raster
 * types. Dc draws opaque-colour rectangles, lines and text through ClassicScope, while Graphics
 * draws smoothed shapes, strings and images through VectorScope; both scopes save the shared
 * PainterState's painter, reset it to the base transform and restore it afterwards. Text goes
 * through textMeasurer(), so layout and drawing agree on widths and a test can substitute fixed
 * ones. Shapes are recorded as GraphicsPath elements and turned into Qt paths only when drawn.
 * Graphics calls report a Status, and failures are also kept in lastStatus_.
 */
#include "platform/ui_graphics.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPaintEngine>
#include <QPainterPath>
#include <QString>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "platform/ui_application.h"
#include "platform/ui_image_scale.h"
#include "platform/ui_painter_state.h"

namespace platform::ui {
namespace {
namespace ui_graphics_local {

QString toQString(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// No alpha is passed on, so colours made here are fully opaque; argbColor keeps the alpha held in
// the top byte.
QColor toQColor(ColorRef color) { return QColor(redOf(color), greenOf(color), blueOf(color)); }
QColor argbColor(std::uint32_t argb) { return QColor::fromRgba(argb); }

int pixelSizeOf(const LogFont& font) {
  if (font.height < 0) return -font.height;
  if (font.height > 0) return std::max(1, static_cast<int>(std::lround(font.height * 0.8)));
  return 13;
}

// --- Measurement ------------------------------------------------------------------------------------

class ToolkitTextMeasurer : public TextMeasurer {
 public:
  TextMetrics metrics(const LogFont& font) const override {
    // Qt's font classes need an application object, so it has to exist before the QFontMetrics
    // below is built.
    ensureApplication();
    const QFontMetrics fm(toolkitFont(font));
    TextMetrics m;
    m.ascent = fm.ascent();
    m.descent = fm.descent();
    // Leading is left out, and layoutText steps from line to line by exactly this height.
    m.height = m.ascent + m.descent;
    m.averageCharWidth = fm.averageCharWidth();
    return m;
  }
  int width(const LogFont& font, std::string_view text) const override {
    ensureApplication();
    return QFontMetrics(toolkitFont(font)).horizontalAdvance(toQString(text));
  }
};

// Not owned. Whoever sets it must keep the object alive until it is replaced or reset to null,
// because textMeasurer() hands out a reference to it.
const TextMeasurer* g_testMeasurer = nullptr;

// The length of the UTF-8 sequence that starts with this byte (1 for a stray byte).
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Steps from lead byte to lead byte without checking the bytes between. A sequence cut off at the
// end of the text still counts as one, since the index then simply passes the size and the loop
// ends.
std::size_t codePointCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += sequenceLength(static_cast<unsigned char>(text[i]))) ++count;
  return count;
}

// Drops the last code point of the text.
void dropLastCodePoint(std::string& text) {
  if (text.empty()) return;
  // Continuation bytes have the form 10xxxxxx, so the index walks back over them to the lead byte.
  // For a text ending in the bytes C3 A9 it stops at C3 and both bytes go, which keeps the
  // shortened text valid UTF-8.
  std::size_t i = text.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  text.resize(i);
}

// Accelerator prefixes: "&&" shows one "&", "&x" shows "x".
std::string stripPrefixes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A pair emits one "&" and skips both characters; a single "&", including one at the very end,
    // vanishes. "A && &B" becomes "A & B".
    if (text[i] == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out += '&';
        ++i;
      }
      continue;
    }
    out += text[i];
  }
  return out;
}

// The measuring context for one layoutText call. It holds references to the measurer and the font,
// so it must not outlive them.
struct Layout {
  const TextMeasurer& measurer;
  const LogFont& font;
  TextMetrics metrics;
  bool expandTabs = false;

  // The floor of 1 keeps the divisions by the tab width valid when a font reports an average width
  // of 0.
  int tabWidth() const { return std::max(1, 8 * metrics.averageCharWidth); }

  // Width of a line; tabs advance to the next multiple of the tab width when expanded.
  int width(std::string_view line) const {
    if (!expandTabs || line.find('\t') == std::string_view::npos) return measurer.width(font, line);
    // x is the pen position from the line's start. With a tab width of 48 and 6-pixel characters,
    // "ab" reaches 12, the tab moves x to (12 / 48 + 1) * 48 = 48, and a following "c" ends at 54.
    // Text ending exactly at 48 moves on to 96, so a tab advances by at least one pixel.
    int x = 0;
    std::size_t start = 0;
    while (true) {
      const std::size_t tab = line.find('\t', start);
      x += measurer.width(font, line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
      if (tab == std::string_view::npos) return x;
      x = (x / tabWidth() + 1) * tabWidth();
      start = tab + 1;
    }
  }

  // Shortens by whole code points, measuring the text together with the dots after each cut. If
  // not even the dots fit, the result is still "...", which is then wider than the space
  // available.
  std::string ellipsised(const std::string& line, int available) const {
    if (width(line) <= available) return line;
    std::string cut = line;
    while (!cut.empty() && width(cut + "...") > available) dropLastCodePoint(cut);
    return cut + "...";
  }
};

// Yields at least one line, even for empty text, and a trailing newline adds an empty last line:
// "a\r\nb\n" gives "a", "b" and "". One carriage return before the break is removed so that it is
// not measured or drawn.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

// Greedy breaking at blanks; a word wider than the line stays whole.
std::vector<std::string> wrapLine(const Layout& layout, const std::string& line, int available) {
  std::vector<std::string> out;
  std::string current;
  std::size_t i = 0;
  // The bound includes line.size() so that an empty line or one ending in a blank still yields its
  // final empty word. An empty line therefore produces one empty output line and keeps its height
  // in the layout.
  while (i <= line.size()) {
    std::size_t blank = line.find(' ', i);
    if (blank == std::string::npos) blank = line.size();
    const std::string word = line.substr(i, blank - i);
    // Blanks at the start of an output line are lost, because an empty current is replaced by the
    // word alone; blanks inside a line are kept, as an empty word between two of them still adds
    // one.
    const std::string candidate = current.empty() ? word : current + " " + word;
    // A break needs something in current. That is what lets an overlong word stand alone on its
    // line instead of causing an empty line before it.
    if (!current.empty() && layout.width(candidate) > available) {
      out.push_back(current);
      current = word;
    } else {
      current = candidate;
    }
    i = blank + 1;
  }
  out.push_back(current);
  return out;
}

QPen toQPen(const Pen& pen) {
  QPen q(QBrush(argbColor(pen.argb)), pen.width);
  q.setCapStyle(pen.startCap == LineCap::round ? Qt::RoundCap
                : pen.startCap == LineCap::square ? Qt::SquareCap
                                                  : Qt::FlatCap);
  q.setJoinStyle(pen.join == LineJoin::round ? Qt::RoundJoin : pen.join == LineJoin::bevel ? Qt::BevelJoin : Qt::MiterJoin);
  q.setMiterLimit(10.0);
  // Qt counts dash lengths in pen widths, so a pen of width 2 draws 6 units and leaves a gap of 2.
  if (pen.dash == DashStyle::dash) q.setDashPattern({3.0, 1.0});
  return q;
}

QBrush toQBrush(const Brush& brush) {
  if (brush.kind == Brush::Kind::solid) return QBrush(argbColor(brush.argb));
  QLinearGradient gradient(QPointF(brush.point1.x, brush.point1.y), QPointF(brush.point2.x, brush.point2.y));
  gradient.setColorAt(0.0, argbColor(brush.argb));
  gradient.setColorAt(1.0, argbColor(brush.argb2));
  // The spread decides the colour beyond the two gradient points: reflecting runs the colours back
  // and forth, repeating jumps from the second colour to the first at the border.
  gradient.setSpread(brush.wrap == WrapMode::tileFlipXY ? QGradient::ReflectSpread : QGradient::RepeatSpread);
  return QBrush(gradient);
}

QRectF toQRectF(const RectF& r) { return QRectF(r.x, r.y, r.width, r.height); }
// Replays the recorded elements into a Qt path. newFigure tells whether the next element moves to
// its starting point or is joined to the previous one by a straight line; it is true at the
// beginning and after a start or close element.
QPainterPath toQPath(const GraphicsPath& path) {
  QPainterPath q;
  // With the odd-even rule, a figure lying inside another one cuts a hole in it, whichever
  // direction the two run.
  q.setFillRule(Qt::OddEvenFill);
  bool newFigure = true;
  for (const GraphicsPath::Element& e : path.elements()) {
    switch (e.kind) {
      case GraphicsPath::Element::Kind::line:
        if (newFigure) {
          q.moveTo(e.a.x, e.a.y);
        } else {
          // Joins the previous end point to this line's start. addRectangle relies on this for its
          // right-hand edge.
          q.lineTo(e.a.x, e.a.y);
        }
        q.lineTo(e.b.x, e.b.y);
        newFigure = false;
        break;
      case GraphicsPath::Element::Kind::arc:
        // The system measures angles clockwise on screen, the toolkit counter-clockwise.
        if (newFigure) q.arcMoveTo(toQRectF(e.box), -e.startAngle);
        // Without a preceding arcMoveTo, Qt's arcTo adds a line from the current point to the
        // arc's start, which joins an arc to the element before it.
        q.arcTo(toQRectF(e.box), -e.startAngle, -e.sweepAngle);
        newFigure = false;
        break;
      case GraphicsPath::Element::Kind::close:
        q.closeSubpath();
        newFigure = true;
        break;
      case GraphicsPath::Element::Kind::start:
        newFigure = true;
        break;
    }
  }
  return q;
}

QPolygonF toQPolygon(std::span<const PointF> points) {
  QPolygonF polygon;
  polygon.reserve(static_cast<qsizetype>(points.size()));
  for (const PointF& p : points) polygon.append(QPointF(p.x, p.y));
  return polygon;
}

}  // namespace ui_graphics_local
}  // namespace

// --- Fonts --------------------------------------------------------------------------------------------

std::vector<std::string> fontFamilyChain(std::string_view faceName) {
  std::vector<std::string> chain;
  if (!faceName.empty()) chain.emplace_back(faceName);
  for (const char* family : {"Segoe UI", "Open Sans", "Noto Sans", "DejaVu Sans"}) {
    if (std::find(chain.begin(), chain.end(), family) == chain.end()) chain.emplace_back(family);
  }
  return chain;
}

QFont toolkitFont(const LogFont& logFont) {
  QFont font;
  QStringList families;
  for (const std::string& family : fontFamilyChain(logFont.faceName)) families.append(ui_graphics_local::toQString(family));
  font.setFamilies(families);
  font.setPixelSize(ui_graphics_local::pixelSizeOf(logFont));
  // A weight of 0 means unspecified and becomes the normal 400. Other values are held within 100
  // to 900, so 1000 is drawn as 900.
  font.setWeight(static_cast<QFont::Weight>(std::clamp(logFont.weight == 0 ? 400 : logFont.weight, 100, 900)));
  font.setItalic(logFont.italic);
  font.setUnderline(logFont.underline);
  if (logFont.quality == kNonAntialiasedQuality) font.setStyleStrategy(QFont::NoAntialias);
  return font;
}

// Returns the family Qt actually matched on this system, which can differ from the face that was
// asked for.
std::string resolvedFontFamily(const LogFont& logFont) {
  ensureApplication();
  return QFontInfo(toolkitFont(logFont)).family().toStdString();
}

// The caller owns the result and releases it with deleteFont. A Dc keeps only the pointer, so a
// font must be selected out of it before being deleted.
FontHandle createFont(const LogFont& logFont) { return new Font(logFont); }
void deleteFont(FontHandle font) { delete font; }

// Built on first use and shared by all callers for the life of the process, so it must not be
// passed to deleteFont.
FontHandle defaultGuiFont() {
  static const Font* const font = [] {
    LogFont lf;
    lf.height = -11;
    lf.faceName = "Segoe UI";
    return new Font(lf);
  }();
  return font;
}

// Computes sizes from the font description alone, so results do not depend on the installed fonts.
// Height -11 gives an ascent of 11, a descent of (11 + 3) / 4 = 3, a line height of 14 and
// characters (11 + 1) / 2 = 6 wide, or 7 from weight 600 up.
int FixedTextMeasurer::pixelSize(const LogFont& font) { return ui_graphics_local::pixelSizeOf(font); }
int FixedTextMeasurer::charWidth(const LogFont& font) {
  return (pixelSize(font) + 1) / 2 + (font.weight >= 600 ? 1 : 0);
}
TextMetrics FixedTextMeasurer::metrics(const LogFont& font) const {
  TextMetrics m;
  m.ascent = pixelSize(font);
  m.descent = (pixelSize(font) + 3) / 4;
  m.height = m.ascent + m.descent;
  m.averageCharWidth = charWidth(font);
  return m;
}
int FixedTextMeasurer::width(const LogFont& font, std::string_view text) const {
  return static_cast<int>(ui_graphics_local::codePointCount(text)) * charWidth(font);
}

const TextMeasurer& textMeasurer() {
  static const ui_graphics_local::ToolkitTextMeasurer toolkit;
  // The override is looked up on every call, so a change takes effect at once, and setting null
  // brings the Qt measurer back.
  return ui_graphics_local::g_testMeasurer != nullptr ? *ui_graphics_local::g_testMeasurer : toolkit;
}
void setTextMeasurerForTesting(const TextMeasurer* measurer) { ui_graphics_local::g_testMeasurer = measurer; }

// --- Bitmaps ------------------------------------------------------------------------------------------

Bitmap::Bitmap(int width, int height) : impl_(std::make_unique<Impl>()) {
  // Sizes below 1 are raised to 1, because QImage is null for an empty size and could not be
  // painted on. A bitmap asked for as 0 by 0 therefore reports 1 by 1 and is transparent.
  impl_->image = QImage(std::max(width, 1), std::max(height, 1), QImage::Format_ARGB32_Premultiplied);
  impl_->image.fill(0);
}
Bitmap::Bitmap(int width, int height, const std::uint32_t* pixels) : impl_(std::make_unique<Impl>()) {
  if (pixels == nullptr || width <= 0 || height <= 0) {
    impl_->image = QImage(std::max(width, 1), std::max(height, 1), QImage::Format_ARGB32_Premultiplied);
    impl_->image.fill(0);
    return;
  }
  impl_->image = QImage(reinterpret_cast<const uchar*>(pixels), width, height, static_cast<qsizetype>(width) * 4,
                        QImage::Format_ARGB32_Premultiplied);
}
Bitmap::~Bitmap() = default;
Bitmap::Bitmap(Bitmap&&) noexcept = default;
Bitmap& Bitmap::operator=(Bitmap&&) noexcept = default;
int Bitmap::width() const { return impl_->image.width(); }
int Bitmap::height() const { return impl_->image.height(); }
std::uint32_t Bitmap::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width() || y >= height()) return 0;
  // Storage is premultiplied, so the colour is converted back to straight alpha here. The row()
  // functions expose the stored premultiplied words instead; the two must not be mixed without
  // converting.
  return qUnpremultiply(reinterpret_cast<const QRgb*>(impl_->image.constScanLine(y))[x]);
}
// Takes straight alpha, like pixel() returns, and overwrites the old contents; QImage converts the
// colour to its own format.
void Bitmap::fill(std::uint32_t argb) { impl_->image.fill(QColor::fromRgba(argb)); }
const std::uint32_t* Bitmap::row(int y) const {
  return reinterpret_cast<const std::uint32_t*>(impl_->image.constScanLine(y));
}
// The caller must keep y within the height, as no range check is made here. scanLine detaches an
// image whose data is shared, so pointers from an earlier row() call may no longer refer to this
// bitmap's pixels.
std::uint32_t* Bitmap::row(int y) { return reinterpret_cast<std::uint32_t*>(impl_->image.scanLine(y)); }

// --- Device context -----------------------------------------------------------------------------------

Dc::Dc(Bitmap& target) : owned_(std::make_unique<PainterState>()), painter_(owned_.get()) {
  painter_->painter.begin(&target.impl().image);
  painter_->base = painter_->painter.transform();
}
// Borrows a painter that somebody else began. owned_ stays empty, so the destructor leaves that
// painter running.
Dc::Dc(PainterState& painter) : painter_(&painter) {}
Dc::~Dc() {
  if (owned_ && owned_->painter.isActive()) owned_->painter.end();
}

namespace {
namespace ui_graphics_local {
// Starts a classic drawing call: no smoothing, the device's own mapping.
class ClassicScope {
 public:
  explicit ClassicScope(PainterState& state) : p_(state.painter) {
    p_.save();
    // Replaces the transform instead of adding to it, so whatever was left on a borrowed painter
    // does not shift classic coordinates.
    p_.setTransform(state.base);
    p_.setRenderHint(QPainter::Antialiasing, false);
  }
  ~ClassicScope() { p_.restore(); }
  QPainter& p() { return p_; }

 private:
  QPainter& p_;
};
}  // namespace ui_graphics_local
}  // namespace

void Dc::fillRect(const Rect& rect, BrushHandle brush) {
  if (brush != nullptr) fillRect(rect, brush->color);
}

void Dc::fillRect(const Rect& rect, ColorRef color) {
  if (rect.empty()) return;
  ui_graphics_local::ClassicScope scope(*painter_);
  scope.p().fillRect(toQRect(rect), ui_graphics_local::toQColor(color));
}

// Paints four strips one pixel thick, lying inside the rectangle. Right and bottom are exclusive:
// for {0, 0, 10, 5} the bottom strip is row 4 and the right strip is column 9.
void Dc::frameRect(const Rect& rect, ColorRef color) {
  if (rect.empty()) return;
  fillRect({rect.left, rect.top, rect.right, rect.top + 1}, color);
  fillRect({rect.left, rect.bottom - 1, rect.right, rect.bottom}, color);
  fillRect({rect.left, rect.top, rect.left + 1, rect.bottom}, color);
  fillRect({rect.right - 1, rect.top, rect.right, rect.bottom}, color);
}

void Dc::polyline(std::span<const Point> points, ColorRef color, int width) {
  if (points.size() < 2) return;
  ui_graphics_local::ClassicScope scope(*painter_);
  QPen pen(ui_graphics_local::toQColor(color));
  pen.setWidth(std::max(width, 1));
  pen.setCapStyle(Qt::FlatCap);
  pen.setJoinStyle(Qt::MiterJoin);
  scope.p().setPen(pen);
  QPolygon polygon;
  for (const Point& p : points) polygon.append(QPoint(p.x, p.y));
  scope.p().drawPolyline(polygon);
}

// Returns the font selected before, which may be null, so a caller can put it back later. Null
// selects the default GUI font wherever text is measured or drawn.
FontHandle Dc::selectFont(FontHandle font) {
  const FontHandle previous = font_;
  font_ = font;
  return previous;
}

TextMetrics Dc::textMetrics() const {
  const FontHandle font = font_ != nullptr ? font_ : defaultGuiFont();
  return textMeasurer().metrics(font->logFont());
}

// Splits and places text without painting. Prefixes are removed before anything is measured, then
// lines are broken, shortened and aligned in that order; the resulting y is the top of a line, not
// its baseline.
std::vector<TextLine> Dc::layoutText(std::string_view text, const Rect& rect, unsigned flags) const {
  const FontHandle font = font_ != nullptr ? font_ : defaultGuiFont();
  ui_graphics_local::Layout layout{textMeasurer(), font->logFont(), textMeasurer().metrics(font->logFont()),
                (flags & kDtExpandTabs) != 0};
  const std::string shown = (flags & kDtNoPrefix) != 0 ? std::string(text) : ui_graphics_local::stripPrefixes(text);
  const int available = rect.width();

  std::vector<std::string> lines;
  if ((flags & kDtSingleLine) != 0) {
    // Line breaks are not looked for in this mode, so the whole text remains one entry and word
    // breaking has no effect.
    lines.push_back(shown);
  } else {
    for (const std::string& line : ui_graphics_local::splitLines(shown)) {
      if ((flags & kDtWordBreak) != 0) {
        for (std::string& part : ui_graphics_local::wrapLine(layout, line, available)) lines.push_back(std::move(part));
      } else {
        lines.push_back(line);
      }
    }
  }

  const int lineHeight = layout.metrics.height;
  std::vector<TextLine> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    TextLine line;
    // A size calculation skips the shortening, since it has to report the room the full text
    // needs.
    line.text = (flags & kDtEndEllipsis) != 0 && (flags & kDtCalcRect) == 0 ? layout.ellipsised(lines[i], available)
                                                                             : lines[i];
    line.width = layout.width(line.text);
    if ((flags & kDtCenter) != 0) {
      // A line wider than the rectangle gets a negative offset and sticks out on both sides: 140
      // in a width of 100 starts 20 pixels left of the rectangle.
      line.x = rect.left + (available - line.width) / 2;
    } else if ((flags & kDtRight) != 0) {
      line.x = rect.right - line.width;
    } else {
      line.x = rect.left;
    }
    line.y = rect.top + static_cast<int>(i) * lineHeight;
    // Vertical centring and bottom alignment apply to single-line text only; several lines start
    // at the top.
    if ((flags & kDtSingleLine) != 0) {
      if ((flags & kDtVCenter) != 0) {
        line.y = rect.top + (rect.height() - lineHeight) / 2;
      } else if ((flags & kDtBottom) != 0) {
        line.y = rect.bottom - lineHeight;
      }
    }
    out.push_back(std::move(line));
  }
  return out;
}

// Returns a height measured from the top of the rectangle. With kDtCalcRect it only resizes rect,
// leaving left and top in place, and paints nothing.
int Dc::drawText(std::string_view text, Rect& rect, unsigned flags) {
  const std::vector<TextLine> lines = layoutText(text, rect, flags);
  const TextMetrics metrics = textMetrics();
  const int textHeight = static_cast<int>(lines.size()) * metrics.height;
  if ((flags & kDtCalcRect) != 0) {
    int widest = 0;
    for (const TextLine& line : lines) widest = std::max(widest, line.width);
    rect.right = rect.left + widest;
    rect.bottom = rect.top + textHeight;
    return textHeight;
  }

  ui_graphics_local::ClassicScope scope(*painter_);
  QPainter& p = scope.p();
  const FontHandle font = font_ != nullptr ? font_ : defaultGuiFont();
  p.setFont(toolkitFont(font->logFont()));
  p.setRenderHint(QPainter::TextAntialiasing, font->logFont().quality != kNonAntialiasedQuality);
  // The clip narrows any clip already set with clipTo and disappears when the scope restores the
  // painter.
  if ((flags & kDtNoClip) == 0) p.setClipRect(toQRect(rect), Qt::IntersectClip);
  const int tabWidth = std::max(1, 8 * metrics.averageCharWidth);
  for (const TextLine& line : lines) {
    if (backgroundMode_ == BackgroundMode::opaque) {
      p.fillRect(QRect(line.x, line.y, line.width, metrics.height), ui_graphics_local::toQColor(backgroundColor_));
    }
    p.setPen(ui_graphics_local::toQColor(textColor_));
    if ((flags & kDtExpandTabs) != 0 && line.text.find('\t') != std::string::npos) {
      // Repeats the tab arithmetic of Layout::width, so the pieces land where the layout measured
      // them. The two must be changed together.
      int x = 0;
      std::size_t start = 0;
      while (true) {
        const std::size_t tab = line.text.find('\t', start);
        const std::string_view part = std::string_view(line.text).substr(
            start, tab == std::string::npos ? std::string::npos : tab - start);
        // Qt places text by its baseline, hence the ascent added to the line's top.
        p.drawText(QPointF(line.x + x, line.y + metrics.ascent), ui_graphics_local::toQString(part));
        x += textMeasurer().width(font->logFont(), part);
        if (tab == std::string::npos) break;
        x = (x / tabWidth + 1) * tabWidth;
        start = tab + 1;
      }
    } else {
      p.drawText(QPointF(line.x, line.y + metrics.ascent), ui_graphics_local::toQString(line.text));
    }
  }
  if ((flags & kDtSingleLine) != 0 && (flags & (kDtVCenter | kDtBottom)) != 0 && !lines.empty()) {
    // Includes the space above the text: a 14-pixel line centred in a height of 40 starts at 13,
    // and the result is 27.
    return lines.front().y + metrics.height - rect.top;
  }
  return textHeight;
}

void Dc::tabbedTextOut(int x, int y, std::string_view text, std::span<const int> tabStops, int tabOrigin) {
  ui_graphics_local::ClassicScope scope(*painter_);
  QPainter& p = scope.p();
  const FontHandle font = font_ != nullptr ? font_ : defaultGuiFont();
  const TextMetrics metrics = textMetrics();
  p.setFont(toolkitFont(font->logFont()));
  p.setPen(ui_graphics_local::toQColor(textColor_));
  // The next stop right of position (relative to the tab origin).
  auto nextStop = [&](int position) {
    // Without explicit stops, they lie every eight average character widths, as in drawText.
    if (tabStops.empty()) {
      const int spacing = std::max(1, 8 * metrics.averageCharWidth);
      return (position / spacing + 1) * spacing;
    }
    for (int stop : tabStops) {
      if (stop > position) return stop;
    }
    // Reached only when the position is at or past the last stop. Stops then continue at the
    // distance between the last two: with {50, 80} a position of 85 goes to 80 + (5 / 30 + 1) * 30
    // = 110. A single stop repeats at its own distance, so {40} sends 45 to 80.
    const int last = tabStops.back();
    const int spacing = tabStops.size() == 1 ? std::max(1, last) : std::max(1, last - tabStops[tabStops.size() - 2]);
    return last + ((position - last) / spacing + 1) * spacing;
  };
  int cursor = x;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = text.find('\t', start);
    const std::string_view part = text.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    const int partWidth = textMeasurer().width(font->logFont(), part);
    if (backgroundMode_ == BackgroundMode::opaque) {
      p.fillRect(QRect(cursor, y, partWidth, metrics.height), ui_graphics_local::toQColor(backgroundColor_));
    }
    p.drawText(QPointF(cursor, y + metrics.ascent), ui_graphics_local::toQString(part));
    cursor += partWidth;
    if (tab == std::string_view::npos) break;
    // Stops count from tabOrigin, not from x, so pieces printed by separate calls can line up in
    // the same columns.
    cursor = tabOrigin + nextStop(cursor - tabOrigin);
    start = tab + 1;
  }
}

// Changes the painter outside any scope, because a restore would undo the clip. Successive calls
// shrink the clipped area until removeClip turns clipping off.
void Dc::clipTo(const Rect& rect) {
  painter_->painter.setTransform(painter_->base);
  painter_->painter.setClipRect(toQRect(rect), painter_->painter.hasClipping() ? Qt::IntersectClip : Qt::ReplaceClip);
}

void Dc::removeClip() { painter_->painter.setClipping(false); }

void Dc::bitBlt(int x, int y, const Bitmap& source, const Rect& sourceRect) {
  ui_graphics_local::ClassicScope scope(*painter_);
  // Source mode copies the pixels together with their alpha instead of blending them over the
  // target.
  scope.p().setCompositionMode(QPainter::CompositionMode_Source);
  scope.p().drawImage(QPoint(x, y), source.impl().image, toQRect(sourceRect));
}

// --- Paths --------------------------------------------------------------------------------------------

void GraphicsPath::addLine(PointF from, PointF to) {
  Element e;
  e.kind = Element::Kind::line;
  e.a = from;
  e.b = to;
  elements_.push_back(e);
}
void GraphicsPath::addArc(const RectF& box, float startAngle, float sweepAngle) {
  Element e;
  e.kind = Element::Kind::arc;
  e.box = box;
  e.startAngle = startAngle;
  e.sweepAngle = sweepAngle;
  elements_.push_back(e);
}
// Records only the top and bottom edges. The top runs left to right and the bottom right to left,
// so toQPath adds the right edge as the joining line and closing the figure adds the left one.
void GraphicsPath::addRectangle(const RectF& r) {
  startFigure();
  addLine({r.x, r.y}, {r.x + r.width, r.y});
  addLine({r.x + r.width, r.y + r.height}, {r.x, r.y + r.height});
  closeFigure();
}
void GraphicsPath::addEllipse(const RectF& box) {
  startFigure();
  addArc(box, 0, 360);
  closeFigure();
}
// Ends the current figure without closing it, so the next element is not joined to what came
// before.
void GraphicsPath::startFigure() {
  Element e;
  e.kind = Element::Kind::start;
  elements_.push_back(e);
}
void GraphicsPath::closeFigure() {
  Element e;
  e.kind = Element::Kind::close;
  elements_.push_back(e);
}

// --- Graphics -----------------------------------------------------------------------------------------

namespace {
namespace ui_graphics_local {
// Starts a vector drawing call with the graphics object's smoothing and pixel-offset modes.
class VectorScope {
 public:
  VectorScope(PainterState& state, SmoothingMode smoothing, PixelOffsetMode offset) : p_(state.painter) {
    p_.save();
    // Has to come before the translation below, which it would otherwise overwrite.
    p_.setTransform(state.base);
    p_.setRenderHint(QPainter::Antialiasing, smoothing == SmoothingMode::antiAlias);
    p_.setRenderHint(QPainter::SmoothPixmapTransform, true);
    // The toolkit puts pixel centres half-way between whole coordinates; without the half-pixel
    // offset they lie on whole coordinates.
    if (offset == PixelOffsetMode::none) p_.translate(0.5, 0.5);
  }
  ~VectorScope() { p_.restore(); }
  QPainter& p() { return p_; }

 private:
  QPainter& p_;
};

// Zero is allowed; Qt draws such a pen one pixel wide regardless of the transform. NaN and
// infinity are refused.
bool validPen(const Pen& pen) { return std::isfinite(pen.width) && pen.width >= 0; }
}  // namespace ui_graphics_local
}  // namespace

Graphics::Graphics(Dc& dc) : dc_(dc) {}

Status Graphics::finish(Status status) {
  // A success does not clear the stored status, so lastStatus_ holds the most recent failure even
  // after later calls succeed.
  if (status != Status::ok) lastStatus_ = status;
  return status;
}

Status Graphics::drawLine(const Pen& pen, PointF from, PointF to) {
  const PointF points[] = {from, to};
  return drawLines(pen, points);
}

// Shared by the open and closed outlines. Parameters are checked before the painter's state, so a
// bad argument is reported as such even when no painting is under way.
Status Graphics::strokePoints(const Pen& pen, std::span<const PointF> points, bool closed) {
  if (points.size() < 2 || !ui_graphics_local::validPen(pen)) return finish(Status::invalidParameter);
  if (!dc_.painter().painter.isActive()) return finish(Status::wrongState);
  ui_graphics_local::VectorScope scope(dc_.painter(), smoothing_, pixelOffset_);
  scope.p().setPen(ui_graphics_local::toQPen(pen));
  scope.p().setBrush(Qt::NoBrush);
  if (closed) {
    scope.p().drawPolygon(ui_graphics_local::toQPolygon(points));
  } else {
    scope.p().drawPolyline(ui_graphics_local::toQPolygon(points));
  }
  return Status::ok;
}

Status Graphics::drawLines(const Pen& pen, std::span<const PointF> points) { return strokePoints(pen, points, false); }

Status Graphics::drawPolygon(const Pen& pen, std::span<const PointF> points) { return strokePoints(pen, points, true); }

Status Graphics::fillPolygon(const Brush& brush, std::span<const PointF> points) {
  if (points.size() < 3) return finish(Status::invalidParameter);
  if (!dc_.painter().painter.isActive()) return finish(Status::wrongState);
  ui_graphics_local::VectorScope scope(dc_.painter(), smoothing_, pixelOffset_);
  scope.p().setPen(Qt::NoPen);
  scope.p().setBrush(ui_graphics_local::toQBrush(brush));
  scope.p().drawPolygon(ui_graphics_local::toQPolygon(points), Qt::OddEvenFill);
  return Status::ok;
}

// Goes through a path so that the outline gets the same joins, dashes and smoothing as drawPath;
// the checks and the Status come from there as well.
Status Graphics::drawRectangle(const Pen& pen, const RectF& rect) {
  GraphicsPath path;
  path.addRectangle(rect);
  return drawPath(pen, path);
}

Status Graphics::fillRectangle(const Brush& brush, const RectF& rect) {
  GraphicsPath path;
  path.addRectangle(rect);
  return fillPath(brush, path);
}

Status Graphics::drawEllipse(const Pen& pen, const RectF& box) {
  GraphicsPath path;
  path.addEllipse(box);
  return drawPath(pen, path);
}

Status Graphics::fillEllipse(const Brush& brush, const RectF& box) {
  GraphicsPath path;
  path.addEllipse(box);
  return fillPath(brush, path);
}

Status Graphics::drawArc(const Pen& pen, const RectF& box, float startAngle, float sweepAngle) {
  if (box.width <= 0 || box.height <= 0) return finish(Status::invalidParameter);
  GraphicsPath path;
  // No figure is closed here, so the stroke covers the curve alone, without a chord or lines to
  // the centre.
  path.addArc(box, startAngle, sweepAngle);
  return drawPath(pen, path);
}

Status Graphics::drawPath(const Pen& pen, const GraphicsPath& path) {
  if (!ui_graphics_local::validPen(pen)) return finish(Status::invalidParameter);
  if (!dc_.painter().painter.isActive()) return finish(Status::wrongState);
  ui_graphics_local::VectorScope scope(dc_.painter(), smoothing_, pixelOffset_);
  scope.p().strokePath(ui_graphics_local::toQPath(path), ui_graphics_local::toQPen(pen));
  return Status::ok;
}

Status Graphics::fillPath(const Brush& brush, const GraphicsPath& path) {
  if (!dc_.painter().painter.isActive()) return finish(Status::wrongState);
  ui_graphics_local::VectorScope scope(dc_.painter(), smoothing_, pixelOffset_);
  // Fills the interior without an outline. Qt closes open figures implicitly when filling.
  scope.p().fillPath(ui_graphics_local::toQPath(path), ui_graphics_local::toQBrush(brush));
  return Status::ok;
}

// origin is the top left corner of the text. The font comes from the argument, not from the Dc's
// selection.
Status Graphics::drawString(std::string_view text, FontHandle font, PointF origin, const Brush* brush) {
  if (font == nullptr || brush == nullptr) return finish(Status::invalidParameter);
  if (!dc_.painter().painter.isActive()) return finish(Status::wrongState);
  const TextMetrics metrics = textMeasurer().metrics(font->logFont());
  // Half mode leaves out the translation in VectorScope, so the object's own pixel offset does not
  // move text.
  ui_graphics_local::VectorScope scope(dc_.painter(), smoothing_, PixelOffsetMode::half);
  scope.p().setFont(toolkitFont(font->logFont()));
  // The pen is made from the whole brush, which lets a gradient colour the text.
  scope.p().setPen(QPen(ui_graphics_local::toQBrush(*brush), 1.0));
  scope.p().drawText(QPointF(origin.x, origin.y + static_cast<float>(metrics.ascent)), ui_graphics_local::toQString(text));
  return Status::ok;
}

namespace {
namespace ui_graphics_local {
// An image enlarged over many device pixels (a frame drawn into a large window) is stretched here,
// only over the pixels that can show, then copied one to one: true when drawn. Images drawn at their
// size or smaller or over a few pixels, and painters that turn or shear, are left to the toolkit.
bool drawEnlarged(QPainter& p, const QImage& image, const QRectF& box) {
  constexpr double kLargeArea = 256.0 * 256.0;
  // Both formats store one 32-bit word per pixel, which the cast of the image data to words below
  // depends on.
  if (image.format() != QImage::Format_ARGB32_Premultiplied && image.format() != QImage::Format_RGB32) return false;
  QPaintDevice* const paintDevice = p.device();
  // Logical coordinates to the pixels of the surface painted (which may hold more than this device).
  const QTransform device = p.deviceTransform();
  // Up to a scaling transform, a rectangle stays axis-aligned on the surface, which the row-by-row
  // stretch needs. An empty box or one with negative size is refused too.
  if (paintDevice == nullptr || device.type() > QTransform::TxScale || !box.isValid()) return false;
  const QRectF target = device.mapRect(box);
  // The comparisons are negated so that a NaN size also ends up in the refusal.
  if (!(target.width() >= image.width()) || !(target.height() >= image.height()) ||
      target.width() * target.height() < kLargeArea || !std::isfinite(target.left()) || !std::isfinite(target.top())) {
    return false;
  }
  // Drawn at its own size, it is copied as it is by the toolkit.
  if (target.width() < image.width() + 0.5 && target.height() < image.height() + 0.5) return false;
  // The surface pixels whose centres lie in the box, within the device and the clip.
  QRect pixels(QPoint(static_cast<int>(std::ceil(std::max(target.left() - 0.5, -1.0e9))),
                      static_cast<int>(std::ceil(std::max(target.top() - 0.5, -1.0e9)))),
               QPoint(static_cast<int>(std::ceil(std::min(target.right() - 0.5, 1.0e9))) - 1,
                      static_cast<int>(std::ceil(std::min(target.bottom() - 0.5, 1.0e9))) - 1));
  // Taking the world transform out leaves the step from the device's own coordinates to surface
  // pixels. If that step doubles, an 800 by 600 device covers 1600 by 1200 pixels. Intersecting
  // with this area keeps the stretch from computing pixels outside the device.
  const QTransform deviceOnly = p.worldTransform().inverted() * device;
  pixels &= deviceOnly.mapRect(QRectF(0, 0, paintDevice->width(), paintDevice->height())).toAlignedRect();
  // Only the clip's bounding rectangle is used, to limit the work; the painter still applies the
  // exact clip when the result is drawn.
  if (p.hasClipping()) pixels &= device.mapRect(p.clipBoundingRect()).toAlignedRect();
  // A paint of part of a window (the toolkit's clip of the paint event, in surface pixels).
  if (const QPaintEngine* engine = p.paintEngine(); engine != nullptr && !engine->systemClip().isEmpty()) {
    pixels &= engine->systemClip().boundingRect();
  }
  // Nothing can show, so the image counts as drawn and the caller must not draw it again.
  if (pixels.isEmpty()) return true;
  // The stretched pixels' buffer stays for the next paint (a window's worth is a hundred megabytes,
  // whose first touch costs more than the stretch), unless it is far larger than needed; it is not
  // cleared, as every word of it that is drawn is written first.
  struct Buffer {
    std::unique_ptr<std::uint32_t[]> words;
    std::size_t size = 0;
  };
  // One buffer per thread, so painting on different threads does not share it.
  static thread_local Buffer buffer;
  const std::size_t words = static_cast<std::size_t>(pixels.width()) * static_cast<std::size_t>(pixels.height());
  // A buffer of 1920 by 1080 words is kept for anything down to a quarter of that, such as 960 by
  // 540; a smaller need replaces it, as does a larger one.
  if (buffer.size < words || buffer.size > 4 * words) {
    // Freed before the new allocation so that the two are not held at once. The size goes to 0
    // with it, so a failed allocation leaves an empty buffer that the next call allocates afresh.
    buffer.words.reset();
    buffer.size = 0;
    buffer.words.reset(new (std::nothrow) std::uint32_t[words]);
    if (!buffer.words) return false;  // the toolkit draws it then, without a buffer of this size
    buffer.size = words;
  }
  std::uint32_t* const stretched = buffer.words.get();
  // The stride is counted in 32-bit words rather than bytes, hence the division by 4.
  const ScaleSource source{reinterpret_cast<const std::uint32_t*>(image.constBits()), image.width(), image.height(),
                           image.bytesPerLine() / 4};
  scaleBilinear(source, target.left(), target.top(), target.width(), target.height(), pixels.left(), pixels.top(),
                pixels.width(), pixels.height(), stretched, pixels.width());
  // Wraps the buffer without copying it, so it must be drawn before the buffer is used again. The
  // format is carried over, so an RGB32 image stays opaque.
  const QImage scaled(reinterpret_cast<const uchar*>(stretched), pixels.width(), pixels.height(),
                      static_cast<qsizetype>(pixels.width()) * 4, image.format());
  // Drawn one to one onto those pixels.
  p.drawImage(device.inverted().mapRect(QRectF(pixels)), scaled);
  return true;
}
}  // namespace ui_graphics_local
}  // namespace

Status Graphics::drawImage(const Bitmap& image, const RectF& box, float opacity) {
  // Checked first because clamp would let a NaN through. Finite values outside 0 to 1 are accepted
  // and limited, so 1.5 draws fully opaque.
  if (!std::isfinite(opacity)) return finish(Status::invalidParameter);
  if (!dc_.painter().painter.isActive()) return finish(Status::wrongState);
  ui_graphics_local::VectorScope scope(dc_.painter(), smoothing_, PixelOffsetMode::half);
  scope.p().setOpacity(std::clamp(opacity, 0.0f, 1.0f));
  // The fallback runs within the same scope, so opacity, smoothing and transform are the same on
  // both routes.
  if (!ui_graphics_local::drawEnlarged(scope.p(), image.impl().image, ui_graphics_local::toQRectF(box))) scope.p().drawImage(ui_graphics_local::toQRectF(box), image.impl().image);
  return Status::ok;
}

}  // namespace platform::ui

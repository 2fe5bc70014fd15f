#pragma once

// Painting for the window and the themed toolkit: a device context in the manner of the system's
// classic drawing calls (integer pixels, no smoothing, brushes, fonts and laid-out text) and, on top
// of it, a vector graphics object in the manner of the system's 2-D graphics library (float
// coordinates, smoothing, pixel-offset modes, pens, brushes, paths, arcs, strings, images).
//
// Colours: ColorRef is 0x00BBGGRR (red in the low byte); ARGB values are 0xAARRGGBB.
// Rectangles of the device context are {left, top, right, bottom} with right and bottom outside.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ui {

using ColorRef = std::uint32_t;

constexpr ColorRef rgb(int red, int green, int blue) {
  return static_cast<ColorRef>((red & 0xFF) | ((green & 0xFF) << 8) | ((blue & 0xFF) << 16));
}
// A colour written as #RRGGBB, given as the number 0xRRGGBB.
constexpr ColorRef hexColor(std::uint32_t rrggbb) {
  return rgb(static_cast<int>((rrggbb >> 16) & 0xFF), static_cast<int>((rrggbb >> 8) & 0xFF),
             static_cast<int>(rrggbb & 0xFF));
}
constexpr int redOf(ColorRef c) { return static_cast<int>(c & 0xFF); }
constexpr int greenOf(ColorRef c) { return static_cast<int>((c >> 8) & 0xFF); }
constexpr int blueOf(ColorRef c) { return static_cast<int>((c >> 16) & 0xFF); }
// The colour as ARGB with the given alpha (255: opaque).
constexpr std::uint32_t argbOf(ColorRef c, int alpha = 255) {
  return (static_cast<std::uint32_t>(alpha & 0xFF) << 24) | (static_cast<std::uint32_t>(redOf(c)) << 16) |
         (static_cast<std::uint32_t>(greenOf(c)) << 8) | static_cast<std::uint32_t>(blueOf(c));
}

struct Point {
  int x = 0;
  int y = 0;
};
struct PointF {
  float x = 0;
  float y = 0;
};
struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool empty() const { return right <= left || bottom <= top; }
};
struct RectF {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

// --- Fonts and text measurement ------------------------------------------------------------------

// A logical font: height < 0 is the character height in pixels, > 0 the cell height, 0 the default.
struct LogFont {
  int height = 0;
  int weight = 400;  // 100 to 900; 0 means 400
  bool italic = false;
  bool underline = false;
  int charset = 1;   // the default character set
  int quality = 0;   // 3: no smoothing; anything else smooths
  std::string faceName;
};
inline constexpr int kNonAntialiasedQuality = 3;
inline constexpr int kClearTypeQuality = 5;

// A font object. Fonts are made with createFont and live until deleteFont; the caches of the
// themed toolkit keep theirs for the life of the process.
class Font {
 public:
  explicit Font(LogFont logFont) : logFont_(std::move(logFont)) {}
  const LogFont& logFont() const { return logFont_; }

 private:
  LogFont logFont_;
};
using FontHandle = const Font*;

// A new font for the logical font; never null.
FontHandle createFont(const LogFont& logFont);
void deleteFont(FontHandle font);
// The system's default font for dialogs and controls (never deleted).
FontHandle defaultGuiFont();
// The families tried, in order, for a face name: the face itself, then the families that stand in
// for the system's UI face on this machine.
std::vector<std::string> fontFamilyChain(std::string_view faceName);
// The family that the chain resolves to on this machine.
std::string resolvedFontFamily(const LogFont& logFont);

struct TextMetrics {
  int height = 0;            // ascent + descent
  int ascent = 0;
  int descent = 0;
  int averageCharWidth = 0;
};

// Measures text in a font. Text is UTF-8; widths are in whole pixels.
class TextMeasurer {
 public:
  virtual ~TextMeasurer() = default;
  virtual TextMetrics metrics(const LogFont& font) const = 0;
  virtual int width(const LogFont& font, std::string_view text) const = 0;
};

// A measurer that does not depend on the installed fonts: with p = the font's pixel size (the
// absolute height, 13 when 0), every character is (p + 1) / 2 pixels wide (one more when the weight
// is 600 or above), the ascent is p and the descent (p + 3) / 4.
class FixedTextMeasurer : public TextMeasurer {
 public:
  TextMetrics metrics(const LogFont& font) const override;
  int width(const LogFont& font, std::string_view text) const override;
  static int pixelSize(const LogFont& font);
  static int charWidth(const LogFont& font);
};

// The measurer in use: the installed fonts' own, unless a test set another (null restores it).
const TextMeasurer& textMeasurer();
void setTextMeasurerForTesting(const TextMeasurer* measurer);

// --- Bitmaps --------------------------------------------------------------------------------------

// A 32-bit premultiplied ARGB pixel buffer, cleared to transparent black.
class Bitmap {
 public:
  Bitmap(int width, int height);
  // A bitmap over the caller's rows of premultiplied ARGB words (width words a row, no gaps), drawn
  // from where they lie: the words must outlive the bitmap. Writing to it copies them first.
  Bitmap(int width, int height, const std::uint32_t* pixels);
  ~Bitmap();
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;
  Bitmap(Bitmap&&) noexcept;
  Bitmap& operator=(Bitmap&&) noexcept;

  int width() const;
  int height() const;
  // The pixel as straight (not premultiplied) ARGB; 0 outside the bitmap.
  std::uint32_t pixel(int x, int y) const;
  void fill(std::uint32_t argb);
  // Rows of premultiplied ARGB words, top to bottom.
  const std::uint32_t* row(int y) const;
  std::uint32_t* row(int y);

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// --- The device context ---------------------------------------------------------------------------

// Text layout flags of drawText (the system's values).
inline constexpr unsigned kDtLeft = 0x0;
inline constexpr unsigned kDtCenter = 0x1;
inline constexpr unsigned kDtRight = 0x2;
inline constexpr unsigned kDtVCenter = 0x4;
inline constexpr unsigned kDtBottom = 0x8;
inline constexpr unsigned kDtWordBreak = 0x10;
inline constexpr unsigned kDtSingleLine = 0x20;
inline constexpr unsigned kDtExpandTabs = 0x40;
inline constexpr unsigned kDtNoClip = 0x100;
inline constexpr unsigned kDtCalcRect = 0x400;
inline constexpr unsigned kDtNoPrefix = 0x800;
inline constexpr unsigned kDtEndEllipsis = 0x8000;
inline constexpr unsigned kDtHidePrefix = 0x100000;

enum class BackgroundMode { transparent = 1, opaque = 2 };

// A solid brush object of the device context.
struct GdiBrush {
  ColorRef color = 0;
};
using BrushHandle = const GdiBrush*;

// One line of text as drawText placed it (for tests and callers that need the layout).
struct TextLine {
  std::string text;  // after prefix handling, tab expansion markers kept as tabs, ellipsis applied
  int x = 0;
  int y = 0;  // top of the line
  int width = 0;
};

struct PainterState;  // the toolkit painter behind a context (defined in the platform only)

class Dc {
 public:
  // Draws into the bitmap for the life of this object.
  explicit Dc(Bitmap& target);
  // Draws through a painter that the window layer opened (platform only).
  explicit Dc(PainterState& painter);
  ~Dc();
  Dc(const Dc&) = delete;
  Dc& operator=(const Dc&) = delete;

  void fillRect(const Rect& rect, BrushHandle brush);
  void fillRect(const Rect& rect, ColorRef color);
  // A one-pixel frame inside the rectangle.
  void frameRect(const Rect& rect, ColorRef color);
  // Connected lines through the points with a solid pen of the given width, without smoothing.
  void polyline(std::span<const Point> points, ColorRef color, int width = 1);

  void setTextColor(ColorRef color) { textColor_ = color; }
  ColorRef textColor() const { return textColor_; }
  void setBackgroundMode(BackgroundMode mode) { backgroundMode_ = mode; }
  void setBackgroundColor(ColorRef color) { backgroundColor_ = color; }
  // Selects the font and returns the one selected before (null: the default GUI font).
  FontHandle selectFont(FontHandle font);
  FontHandle font() const { return font_; }
  TextMetrics textMetrics() const;

  // Lays out and draws UTF-8 text in the rectangle with the flags above; returns the height of the
  // text (from the rectangle's top to the bottom of the text when kDtVCenter or kDtBottom is given).
  // With kDtCalcRect nothing is drawn and the rectangle is set to the text's extent.
  int drawText(std::string_view text, Rect& rect, unsigned flags);
  // The same layout without drawing: the lines as they would be drawn.
  std::vector<TextLine> layoutText(std::string_view text, const Rect& rect, unsigned flags) const;
  // Text at tab stops given in pixels from tabOrigin (the last stop repeats its spacing).
  void tabbedTextOut(int x, int y, std::string_view text, std::span<const int> tabStops, int tabOrigin);

  // Restricts drawing to the rectangle (intersected with the current clip), or removes the clip.
  void clipTo(const Rect& rect);
  void removeClip();
  // Copies the bitmap's area to (x, y) of this context, replacing what is there.
  void bitBlt(int x, int y, const Bitmap& source, const Rect& sourceRect);

  PainterState& painter() const { return *painter_; }

 private:
  std::unique_ptr<PainterState> owned_;
  PainterState* painter_ = nullptr;
  ColorRef textColor_ = 0;
  ColorRef backgroundColor_ = 0xFFFFFF;
  BackgroundMode backgroundMode_ = BackgroundMode::opaque;
  FontHandle font_ = nullptr;
};

// --- Vector graphics ------------------------------------------------------------------------------

// Status of a graphics call (the library's values).
enum class Status { ok = 0, genericError = 1, invalidParameter = 2, outOfMemory = 3, wrongState = 8 };
enum class SmoothingMode { none = 3, antiAlias = 4 };
// none: pixel centres lie on whole coordinates; half: pixel centres lie half-way between them.
enum class PixelOffsetMode { none = 3, half = 4 };
enum class LineCap { flat, square, round };
enum class LineJoin { miter, bevel, round };
enum class DashStyle { solid, dash };  // dash: 3 on, 1 off, in pen widths
enum class WrapMode { tile, tileFlipXY };

struct Pen {
  std::uint32_t argb = 0xFF000000;
  float width = 1.0f;
  LineCap startCap = LineCap::flat;
  LineCap endCap = LineCap::flat;
  LineJoin join = LineJoin::miter;
  DashStyle dash = DashStyle::solid;

  static Pen solid(std::uint32_t argb, float width) {
    Pen pen;
    pen.argb = argb;
    pen.width = width;
    return pen;
  }
  // Round caps at both ends and a round join.
  static Pen round(std::uint32_t argb, float width) {
    Pen pen = solid(argb, width);
    pen.startCap = pen.endCap = LineCap::round;
    pen.join = LineJoin::round;
    return pen;
  }
};

struct Brush {
  enum class Kind { solid, linearGradient };
  Kind kind = Kind::solid;
  std::uint32_t argb = 0xFF000000;
  // Linear gradient: from (colour 1 at point 1) to (colour 2 at point 2), repeated by the wrap mode.
  PointF point1;
  PointF point2;
  std::uint32_t argb2 = 0xFF000000;
  WrapMode wrap = WrapMode::tile;

  static Brush solid(std::uint32_t argb) {
    Brush brush;
    brush.argb = argb;
    return brush;
  }
  static Brush linearGradient(PointF from, PointF to, std::uint32_t fromArgb, std::uint32_t toArgb,
                              WrapMode wrap = WrapMode::tile) {
    Brush brush;
    brush.kind = Kind::linearGradient;
    brush.point1 = from;
    brush.point2 = to;
    brush.argb = fromArgb;
    brush.argb2 = toArgb;
    brush.wrap = wrap;
    return brush;
  }
};

// A path of figures made of lines and arcs (angles in degrees, 0 along +x, clockwise on screen).
class GraphicsPath {
 public:
  struct Element {
    enum class Kind { line, arc, close, start } kind = Kind::line;
    PointF a;
    PointF b;
    RectF box;
    float startAngle = 0;
    float sweepAngle = 0;
  };
  void addLine(PointF from, PointF to);
  void addArc(const RectF& box, float startAngle, float sweepAngle);
  void addRectangle(const RectF& rect);
  void addEllipse(const RectF& box);
  void startFigure();
  void closeFigure();
  const std::vector<Element>& elements() const { return elements_; }
  bool empty() const { return elements_.empty(); }

 private:
  std::vector<Element> elements_;
};

// The graphics object over a device context. Every call that fails stores its status in
// lastStatus (a successful call leaves it as it was).
class Graphics {
 public:
  explicit Graphics(Dc& dc);
  Graphics(const Graphics&) = delete;
  Graphics& operator=(const Graphics&) = delete;

  Status lastStatus() const { return lastStatus_; }
  void clearStatus() { lastStatus_ = Status::ok; }

  void setSmoothingMode(SmoothingMode mode) { smoothing_ = mode; }
  SmoothingMode smoothingMode() const { return smoothing_; }
  void setPixelOffsetMode(PixelOffsetMode mode) { pixelOffset_ = mode; }
  PixelOffsetMode pixelOffsetMode() const { return pixelOffset_; }

  Status drawLine(const Pen& pen, PointF from, PointF to);
  Status drawLines(const Pen& pen, std::span<const PointF> points);
  Status drawPolygon(const Pen& pen, std::span<const PointF> points);
  Status fillPolygon(const Brush& brush, std::span<const PointF> points);
  Status drawRectangle(const Pen& pen, const RectF& rect);
  Status fillRectangle(const Brush& brush, const RectF& rect);
  Status drawEllipse(const Pen& pen, const RectF& box);
  Status fillEllipse(const Brush& brush, const RectF& box);
  Status drawArc(const Pen& pen, const RectF& box, float startAngle, float sweepAngle);
  Status drawPath(const Pen& pen, const GraphicsPath& path);
  Status fillPath(const Brush& brush, const GraphicsPath& path);
  // An unbounded string whose layout box starts at the origin; a null font or brush is refused.
  Status drawString(std::string_view text, FontHandle font, PointF origin, const Brush* brush);
  // The bitmap scaled into the box, multiplied by the opacity (0 to 1).
  Status drawImage(const Bitmap& image, const RectF& box, float opacity = 1.0f);

  Dc& dc() const { return dc_; }

 private:
  Status finish(Status status);
  Status strokePoints(const Pen& pen, std::span<const PointF> points, bool closed);
  Dc& dc_;
  Status lastStatus_ = Status::ok;
  SmoothingMode smoothing_ = SmoothingMode::none;
  PixelOffsetMode pixelOffset_ = PixelOffsetMode::none;
};

}  // namespace platform::ui

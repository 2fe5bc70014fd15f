/*
 * Converts between UTF-8 and UTF-16, folds case, and turns numbers into text and back through
 * std::to_chars and std::from_chars, which ignore the locale. UTF-8 input is read by one decoder,
 * decodeOne, so validation, repair, counting, cutting and conversion agree on what is malformed
 * and how many U+FFFD it gives. Comparisons by UTF-16 order or ordinal case convert both sides
 * first. The prefix parsers report status, value and characters consumed; parseInt and parseDouble
 * build on them and accept a text only when it is consumed to its end. The functions here keep no
 * state between calls.
 */
#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/text_upper.h"

namespace platform {
namespace {
namespace text_local {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[pos]; on malformed input returns U+FFFD and advances over the
// maximal subpart of a valid sequence (at least one byte), as the Unicode standard recommends.
char32_t decodeOne(std::string_view text, std::size_t& pos, bool& bad) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // The caller must ensure pos < text.size(); there is no check here.
  const unsigned char b0 = byte(pos);
  // Reset on each call. The flag is what tells malformed input from a U+FFFD that is validly
  // encoded in the text.
  bad = false;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int need = 0;
  char32_t cp = 0;
  // Bounds for the second byte only. Narrowing them after certain lead bytes rejects overlong
  // forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4) before any value is built.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only begin overlong forms, so they fall to the last branch like stray
  // continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    bad = true;
    return kReplacement;
  }
  std::size_t i = pos + 1;
  for (int k = 0; k < need; ++k, ++i) {
    if (i >= text.size()) {
      // The text ended inside a sequence: the whole cut-off tail counts as one malformed subpart.
      pos = i;
      bad = true;
      return kReplacement;
    }
    const unsigned char b = byte(i);
    const unsigned char l = (k == 0) ? lo : 0x80;
    const unsigned char h = (k == 0) ? hi : 0xBF;
    if (b < l || b > h) {
      // The offending byte is not consumed, since it may start a character of its own: E2 82 41
      // gives U+FFFD and then "A".
      pos = i;
      bad = true;
      return kReplacement;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
    // sign.
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = i;
  return cp;
}

// Does not check cp: callers must replace surrogates first, as decodeOne and utf16ToUtf8 do.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Calls fn with each code point and its byte range [start, pos) until fn returns false. The loop
// ends because decodeOne advances by at least one byte.
template <typename Fn>
void forEachCodePoint(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  bool bad = false;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = decodeOne(text, pos, bad);
    if (!fn(cp, start, pos)) return;
  }
}

// Gives an empty string when the text does not fit the buffer. The largest double has 309 digits
// before the point in fixed form, which leaves room for about 200 decimals.
std::string formatWith(double value, std::chars_format fmt, int precision) {
  char buf[512];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, fmt, precision);
  if (res.ec != std::errc()) return std::string();
  return std::string(buf, res.ptr);
}

// A fixed set instead of std::isspace, whose answer depends on the process locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Skips leading white space and one sign, as the C library's number readers do; returns the position
// of the first digit.
std::size_t skipSpaceAndSign(std::string_view text, bool& negative) {
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  return i;
}

}  // namespace text_local
}  // namespace

// Valid input comes back byte for byte. The result can outgrow the reserve, as one bad byte
// becomes the three bytes of U+FFFD.
std::string repairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  text_local::forEachCodePoint(text, [&](char32_t cp, std::size_t, std::size_t) {
    text_local::appendUtf8(out, cp);
    return true;
  });
  return out;
}

bool isValidUtf8(std::string_view text) {
  std::size_t pos = 0;
  bool bad = false;
  while (pos < text.size()) {
    text_local::decodeOne(text, pos, bad);
    if (bad) return false;
  }
  return true;
}

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for any input: no sequence yields more UTF-16 units than it has bytes.
  out.reserve(text.size());
  text_local::forEachCodePoint(text, [&](char32_t cp, std::size_t, std::size_t) {
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200, give
      // DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    return true;
  });
  return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    // The length test comes before text[i + 1] is read, so a high surrogate at the end falls
    // through to the replacement branch.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      const char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      text_local::appendUtf8(out, cp);
      // Steps over the low surrogate, which would otherwise be seen again as an unpaired one.
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      text_local::appendUtf8(out, text_local::kReplacement);
    } else {
      text_local::appendUtf8(out, u);
    }
  }
  return out;
}

// Equals utf8ToUtf16(text).size() without building the string.
std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  text_local::forEachCodePoint(text, [&](char32_t cp, std::size_t, std::size_t) {
    units += cp >= 0x10000 ? 2 : 1;
    return true;
  });
  return units;
}

std::string utf16Truncate(std::string_view text, std::size_t maxUnits) {
  std::string out;
  std::size_t units = 0;
  text_local::forEachCodePoint(text, [&](char32_t cp, std::size_t, std::size_t) {
    const std::size_t need = cp >= 0x10000 ? 2 : 1;
    // Stops at the first code point that does not fit, even if a later one would. With maxUnits 2,
    // "a" followed by U+1F600 needs 1 + 2 units, so only "a" is kept.
    if (units + need > maxUnits) return false;
    units += need;
    text_local::appendUtf8(out, cp);
    return true;
  });
  return out;
}

// Byte order would differ: U+FF5E sorts before U+1F600 in UTF-8, but after it here, since 0xFF5E
// is greater than the surrogate 0xD83D. Differently malformed texts can compare equal once both
// hold U+FFFD.
int utf16Compare(std::string_view a, std::string_view b) {
  const std::u16string ua = utf8ToUtf16(a);
  const std::u16string ub = utf8ToUtf16(b);
  const int c = ua.compare(ub);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Bytes of multi-byte UTF-8 characters lie outside A..Z, so they pass through intact.
std::string asciiFold(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLowerChar(c);
  return out;
}

std::string asciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

bool asciiEqualsIgnoreCase(std::string_view a, std::string_view b) {
  // ASCII folding keeps the length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLowerChar(a[i]) != asciiLowerChar(b[i])) return false;
  return true;
}

std::u16string ordinalFoldUtf16(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& u : out) {
    // simpleUpperCase takes no surrogates; characters beyond U+FFFF therefore keep their case.
    if (u >= 0xD800 && u <= 0xDFFF) continue;
    u = detail::simpleUpperCase(u);
  }
  return out;
}

// The inner call gets a UTF-16 string and so picks the overload above.
std::string ordinalFoldUtf16(std::string_view text) { return utf16ToUtf8(ordinalFoldUtf16(utf8ToUtf16(text))); }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return ordinalFoldUtf16(utf8ToUtf16(a)) == ordinalFoldUtf16(utf8ToUtf16(b));
}

std::string logSafe(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the < 0x20 test,
    // blanking non-ASCII text.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return out;
}

std::string formatInt(std::int64_t value) {
  // The longest 64-bit value takes 20 characters, so to_chars cannot run out of room and its error
  // is not checked.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

std::string formatUInt(std::uint64_t value) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

std::string formatIntPadded(std::int64_t value, int width, char pad) {
  const bool negative = value < 0;
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude has no
  // signed form.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::string digits = formatUInt(magnitude);
  if (pad == '0') {
    // Zeros go between sign and digits, blanks before the sign: -5 at width 4 gives "-005" or "
    // -5". Width is a minimum; longer numbers are not cut.
    const int room = width - static_cast<int>(digits.size()) - (negative ? 1 : 0);
    if (room > 0) digits.insert(0, static_cast<std::size_t>(room), '0');
    if (negative) digits.insert(0, 1, '-');
    return digits;
  }
  if (negative) digits.insert(0, 1, '-');
  if (static_cast<int>(digits.size()) < width) digits.insert(0, static_cast<std::size_t>(width) - digits.size(), pad);
  return digits;
}

std::string formatHex(std::uint64_t value, int width, bool upper) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, 16);
  std::string out(buf, res.ptr);
  // Letters are raised before padding: 255 at width 4 gives "ff", "FF", then "00FF".
  if (upper) out = asciiUpper(out);
  if (static_cast<int>(out.size()) < width) out.insert(0, static_cast<std::size_t>(width) - out.size(), '0');
  return out;
}

namespace {
namespace text_local {
// A NaN compares false with everything, so its sign has to come from signbit.
std::string nonFinite(double value) {
  if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
  return value < 0 ? "-inf" : "inf";
}
}  // namespace text_local
}  // namespace

std::string formatFixed(double value, int decimals) {
  if (!std::isfinite(value)) return text_local::nonFinite(value);
  return text_local::formatWith(value, std::chars_format::fixed, decimals);
}

std::string formatGeneral(double value, int precision) {
  if (!std::isfinite(value)) return text_local::nonFinite(value);
  // A precision of 0 counts as 1, as in "%g".
  return text_local::formatWith(value, std::chars_format::general, precision == 0 ? 1 : precision);
}

std::string formatScientific(double value, int decimals) {
  if (!std::isfinite(value)) return text_local::nonFinite(value);
  return text_local::formatWith(value, std::chars_format::scientific, decimals);
}

std::string formatShortest(double value) {
  if (!std::isfinite(value)) return text_local::nonFinite(value);
  char buf[64];
  // Without a format, to_chars picks the shorter of fixed and scientific form: 100000 gives
  // "1e+05".
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

std::string formatShortestScientific(double value) {
  if (!std::isfinite(value)) return text_local::nonFinite(value);
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  return std::string(buf, res.ptr);
}

IntParse parseIntPrefix(std::string_view text, int base) {
  IntParse out;
  bool negative = false;
  std::size_t i = text_local::skipSpaceAndSign(text, negative);
  // from_chars does not accept a "0x" prefix, so it is skipped here, but only before a hex digit.
  // "0xg" reads as 0 with one character consumed.
  if (base == 16 && i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    const char next = i + 2 < text.size() ? text[i + 2] : '\0';
    if (std::isxdigit(static_cast<unsigned char>(next))) i += 2;
  }
  // Read unsigned, so that 2^63, the magnitude of the smallest int64, fits.
  std::uint64_t magnitude = 0;
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  const auto res = std::from_chars(first, last, magnitude, base);
  if (res.ptr == first) return out;  // no digits: invalid, nothing consumed
  // Set before the range check, so an out-of-range number still reports where its digits end.
  out.consumed = static_cast<std::size_t>(res.ptr - text.data());
  const std::uint64_t limit = negative ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                                       : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (res.ec == std::errc::result_out_of_range || magnitude > limit) {
    out.status = ParseStatus::outOfRange;
    // Clamps to the nearest limit, as strtoll does.
    out.value = negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return out;
  }
  out.status = ParseStatus::ok;
  out.value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return out;
}

DoubleParse parseDoublePrefix(std::string_view text) {
  DoubleParse out;
  bool negative = false;
  std::size_t i = text_local::skipSpaceAndSign(text, negative);
  // from_chars takes a minus itself, so without this test "+-5" would read as a number.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) return out;  // a second sign
  std::chars_format fmt = std::chars_format::general;
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    const char next = i + 2 < text.size() ? text[i + 2] : '\0';
    if (std::isxdigit(static_cast<unsigned char>(next)) || next == '.') {
      fmt = std::chars_format::hex;
      // The hex format expects no prefix: "0x1.8p1" is passed on as "1.8p1", which is 1.5 * 2 = 3.
      i += 2;
    }
  }
  double magnitude = 0;
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  const auto res = std::from_chars(first, last, magnitude, fmt);
  if (res.ptr == first) {
    if (fmt == std::chars_format::hex) {  // "0x" with nothing valid after it reads as 0
      out.status = ParseStatus::ok;
      out.value = negative ? -0.0 : 0.0;
      // Only the "0" counts as read; i stands after the "x".
      out.consumed = i - 1;
    }
    return out;
  }
  out.consumed = static_cast<std::size_t>(res.ptr - text.data());
  if (res.ec == std::errc::result_out_of_range) {
    out.status = ParseStatus::outOfRange;
    // Like strtod: overflow gives HUGE_VAL, underflow (a negative exponent) gives zero.
    const std::string_view digits(first, static_cast<std::size_t>(res.ptr - first));
    const bool underflow = digits.find("e-") != std::string_view::npos || digits.find("E-") != std::string_view::npos ||
                           digits.find("p-") != std::string_view::npos || digits.find("P-") != std::string_view::npos;
    out.value = underflow ? 0.0 : HUGE_VAL;
    if (negative) out.value = -out.value;
    return out;
  }
  out.status = ParseStatus::ok;
  out.value = negative ? -magnitude : magnitude;
  return out;
}

bool parseInt(std::string_view text, std::int64_t& out) {
  // The prefix parser skips white space and counts it as consumed, so it must be refused here. A
  // leading "+" is accepted; out is left alone on failure.
  if (text.empty() || text_local::isSpace(text.front())) return false;
  const IntParse p = parseIntPrefix(text);
  if (p.status != ParseStatus::ok || p.consumed != text.size()) return false;
  out = p.value;
  return true;
}

bool parseUInt(std::string_view text, std::uint64_t& out) {
  // Requiring a digit first refuses both signs and white space.
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  std::uint64_t value = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return false;
  out = value;
  return true;
}

// Hexadecimal, "inf" and "nan" pass too, as parseDoublePrefix reads them; overflow and underflow
// fail.
bool parseDouble(std::string_view text, double& out) {
  if (text.empty() || text_local::isSpace(text.front())) return false;
  const DoubleParse p = parseDoublePrefix(text);
  if (p.status != ParseStatus::ok || p.consumed != text.size()) return false;
  out = p.value;
  return true;
}

}  // namespace platform

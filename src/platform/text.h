#pragma once

// Text helpers: UTF-8 is the program's text everywhere; these count, cut, compare and fold it in
// UTF-16 code units where the program's rules are stated that way, and turn numbers into text and
// back without regard to the process locale.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// --- UTF-8 and UTF-16 ------------------------------------------------------------------------

// Replaces every malformed UTF-8 sequence (bad lead or continuation bytes, overlong forms,
// surrogates, values above U+10FFFF, cut-off sequences) with U+FFFD, one per maximal bad subpart.
std::string repairUtf8(std::string_view text);
bool isValidUtf8(std::string_view text);

// UTF-8 to UTF-16; malformed input becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);

// Length of the text in UTF-16 code units (after repair of malformed input).
std::size_t utf16Length(std::string_view text);
// The longest prefix of at most maxUnits UTF-16 code units; never splits a surrogate pair.
std::string utf16Truncate(std::string_view text, std::size_t maxUnits);
// Ordinal comparison by UTF-16 code units: negative, zero or positive.
int utf16Compare(std::string_view a, std::string_view b);

// --- Case ------------------------------------------------------------------------------------

// Changes A..Z to a..z only; every other byte stays.
std::string asciiFold(std::string_view text);
// Changes a..z to A..Z only; every other byte stays.
std::string asciiUpper(std::string_view text);
inline char asciiLowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool asciiEqualsIgnoreCase(std::string_view a, std::string_view b);

// Simple upper-case mapping of every UTF-16 code unit (the system's ordinal case-insensitive fold).
std::u16string ordinalFoldUtf16(std::u16string_view text);
std::string ordinalFoldUtf16(std::string_view text);
// Ordinal comparison ignoring case: both sides folded with ordinalFoldUtf16.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Every byte below 0x20 (CR, LF, tab, ...) and DEL becomes one blank: for texts placed in a log line.
std::string logSafe(std::string_view text);

// --- Numbers to text ---------------------------------------------------------------------------

std::string formatInt(std::int64_t value);
std::string formatUInt(std::uint64_t value);
// Zero- or blank-padded whole number of at least width characters ("%04u", "%5d").
std::string formatIntPadded(std::int64_t value, int width, char pad = '0');
// Hexadecimal digits, at least width of them ("%08lX" with upper = true).
std::string formatHex(std::uint64_t value, int width = 0, bool upper = false);
// "%.Nf"
std::string formatFixed(double value, int decimals);
// "%.Ng"
std::string formatGeneral(double value, int precision = 6);
// "%.Ne"
std::string formatScientific(double value, int decimals);
// Shortest text that reads back to the same double.
std::string formatShortest(double value);
// The same shortest digits in scientific form ("2.200000047683716e+00", "1e-05").
std::string formatShortestScientific(double value);

// --- Text to numbers ---------------------------------------------------------------------------

enum class ParseStatus { ok, invalid, outOfRange };

struct IntParse {
  ParseStatus status = ParseStatus::invalid;
  std::int64_t value = 0;
  std::size_t consumed = 0;  // characters read, leading white space included
};
struct DoubleParse {
  ParseStatus status = ParseStatus::invalid;
  double value = 0.0;
  std::size_t consumed = 0;
};

// Reads a whole number at the start of the text the way the C library's strtoll does in the "C"
// locale: leading white space, an optional sign, then digits; the rest of the text is left.
IntParse parseIntPrefix(std::string_view text, int base = 10);
// Reads a number at the start of the text like strtod in the "C" locale (decimal, hexadecimal
// with 0x, inf, nan); the rest of the text is left.
DoubleParse parseDoublePrefix(std::string_view text);

// The whole text must be the number (no white space, nothing after it).
bool parseInt(std::string_view text, std::int64_t& out);
bool parseUInt(std::string_view text, std::uint64_t& out);
bool parseDouble(std::string_view text, double& out);

}  // namespace platform

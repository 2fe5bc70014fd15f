/*
 * Checks the platform text helpers against exact results: UTF-8 repair, conversion, cutting and
 * comparison in UTF-16 units, case folding, blanking of control characters, and number formatting
 * and parsing. Larger sets of cases are tables, and several loops stream the input into the
 * failure text so that a failing row can be found. Non-ASCII UTF-8 text is written as byte
 * escapes, which keeps the expected bytes visible. The process locale is the one piece of shared
 * state; the test that changes it puts it back.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cmath>
#include <limits>

#include "platform/text.h"

namespace text_test {

using namespace platform;

TEST(Utf8, MalformedInputIsRepairedToReplacementCharacters) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\x84", "\xC3\x84"},                               // valid two-byte sequence
      {"a\xFFz", "a\xEF\xBF\xBDz"},                            // invalid byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                // overlong form: two bad bytes
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xE2\x82", "\xEF\xBF\xBD"},                            // cut-off sequence is one bad part
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},       // embedded zero kept
  };
  for (const Case& c : cases) {
    EXPECT_EQ(repairUtf8(c.input), c.expected) << c.input;
    // Text counts as valid exactly when repair leaves it alone, so one table checks both
    // functions: "a\xFFz" changes and must be reported as invalid.
    EXPECT_EQ(isValidUtf8(c.input), c.input == c.expected) << c.input;
  }
}

TEST(Utf16, RoundTripAndUnpairedSurrogates) {
  const std::string text = "A\xC3\x84\xE2\x82\xAC\xF0\x9F\x98\x80";  // A, Ä, €, U+1F600
  const std::u16string wide = utf8ToUtf16(text);
  // The 10 bytes become 5 units: one each for A, Ä and €, two for U+1F600. The first of that pair
  // is 0xD800 + ((0x1F600 - 0x10000) >> 10) = 0xD83D.
  ASSERT_EQ(wide.size(), 5u);
  EXPECT_EQ(wide[3], 0xD83D);
  EXPECT_EQ(utf16ToUtf8(wide), text);
  // A lone high or low surrogate has no UTF-8 form; it becomes one U+FFFD and its neighbours stay.
  EXPECT_EQ(utf16ToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
  EXPECT_EQ(utf16ToUtf8(u"x\xDC00y"), "x\xEF\xBF\xBDy");
  EXPECT_EQ(utf16Length(text), 5u);
}

TEST(Utf16, TruncateNeverSplitsASurrogatePair) {
  // The literal is split because c is a hex digit and would otherwise be read as part of the \x80
  // escape.
  const std::string text = "ab\xF0\x9F\x98\x80" "c";  // a b U+1F600 c = 5 units
  EXPECT_EQ(utf16Truncate(text, 2), "ab");
  EXPECT_EQ(utf16Truncate(text, 3), "ab");  // the pair would be cut: left out whole
  EXPECT_EQ(utf16Truncate(text, 4), "ab\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16Truncate(text, 99), text);
  EXPECT_EQ(utf16Truncate(text, 0), "");
}

TEST(Utf16, CompareOrdersByCodeUnits) {
  // U+FF21 (one unit, 0xFF21) sorts after U+1F600 (0xD83D...) in UTF-16, though not in UTF-8 order.
  EXPECT_GT(utf16Compare("\xEF\xBC\xA1", "\xF0\x9F\x98\x80"), 0);
  EXPECT_LT(utf16Compare("abc", "abd"), 0);
  EXPECT_EQ(utf16Compare("same", "same"), 0);
  EXPECT_LT(utf16Compare("ab", "abc"), 0);
}

TEST(Case, TwoFolds) {
  EXPECT_EQ(asciiFold("ABC-\xC3\x84-xyz"), "abc-\xC3\x84-xyz");  // only A..Z change
  EXPECT_EQ(asciiUpper("abc-\xC3\xA4"), "ABC-\xC3\xA4");
  EXPECT_TRUE(asciiEqualsIgnoreCase("Manifest.JSON", "manifest.json"));
  EXPECT_TRUE(equalsIgnoreCase("\xC3\xA4pfel", "\xC3\x84PFEL"));  // ordinal fold maps ä to Ä
  EXPECT_FALSE(asciiEqualsIgnoreCase("\xC3\xA4", "\xC3\x84"));
  // ß is one unit and SS is two, so a fold that maps unit by unit cannot make these equal.
  EXPECT_FALSE(equalsIgnoreCase("stra\xC3\x9F" "e", "STRASSE"));  // no full case mapping
}

TEST(LogSafe, ControlCharactersBecomeBlanks) {
  // Each control character gives one blank, so \r\n leaves two and the text keeps its length.
  EXPECT_EQ(logSafe("a\r\nb\tc\x01\x7F" "d"), "a  b c  d");
  EXPECT_EQ(logSafe("\xC3\x84"), "\xC3\x84");
}

TEST(Numbers, FormattingIgnoresTheProcessLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // The string behind the pointer may be overwritten by the next setlocale call, so the name is
  // copied before the locale changes.
  const std::string saved = previous ? previous : "C";
  // scripts/setup generates this decimal-comma locale.
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  ASSERT_STREQ(probe, "1,5");  // the C library does follow the locale
  // The formatters run while this table is built, so they work under the decimal-comma locale that
  // the probe has just confirmed.
  struct Case {
    std::string actual, expected;
  } cases[] = {
      {formatFixed(1.5, 3), "1.500"},
      {formatFixed(-0.0004, 3), "-0.000"},
      {formatGeneral(0.1, 6), "0.1"},
      {formatGeneral(1234567.0, 6), "1.23457e+06"},
      {formatGeneral(100000.0, 6), "100000"},
      {formatGeneral(1e-5, 6), "1e-05"},
      {formatScientific(12345.678, 2), "1.23e+04"},
      {formatShortest(0.1), "0.1"},
      {formatInt(-42), "-42"},
      {formatUInt(18446744073709551615ull), "18446744073709551615"},
      {formatIntPadded(7, 4), "0007"},
      {formatIntPadded(-7, 4), "-007"},
      {formatIntPadded(7, 3, ' '), "  7"},
      {formatHex(0x887A0005u, 8, true), "887A0005"},
      {formatHex(0xabu, 4), "00ab"},
      {formatFixed(std::numeric_limits<double>::infinity(), 2), "inf"},
  };
  // Rounding keeps the sign: -0.0004 gives -0.000. With 6 significant digits 100000 (exponent 5)
  // stays plain and 1234567 (exponent 6) turns scientific. A padded width counts the minus sign,
  // so -7 in 4 is -007.
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
  double d = 0;
  EXPECT_TRUE(parseDouble("2.5", d));
  EXPECT_EQ(d, 2.5);
  EXPECT_FALSE(parseDouble("2,5", d));
  // Later tests in the same process would otherwise run with the decimal comma.
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(Numbers, PrefixParsingLikeTheCLibrary) {
  struct IntCase {
    std::string text;
    ParseStatus status;
    std::int64_t value;
    // Counted from the start of the text, with skipped blanks and the sign: "  -17xyz" gives 2 + 3
    // = 5.
    std::size_t consumed;
  } ints[] = {
      {"42", ParseStatus::ok, 42, 2},
      {"  -17xyz", ParseStatus::ok, -17, 5},
      {"+5", ParseStatus::ok, 5, 2},
      {"abc", ParseStatus::invalid, 0, 0},
      {"", ParseStatus::invalid, 0, 0},
      {"-", ParseStatus::invalid, 0, 0},
      {"9223372036854775807", ParseStatus::ok, std::numeric_limits<std::int64_t>::max(), 19},
      {"-9223372036854775808", ParseStatus::ok, std::numeric_limits<std::int64_t>::min(), 20},
      {"9223372036854775808", ParseStatus::outOfRange, std::numeric_limits<std::int64_t>::max(), 19},
      {"99999999999999999999999", ParseStatus::outOfRange, std::numeric_limits<std::int64_t>::max(), 23},
  };
  for (const IntCase& c : ints) {
    const IntParse p = parseIntPrefix(c.text);
    EXPECT_EQ(p.status, c.status) << c.text;
    // The zeros in the invalid rows are not compared. For outOfRange the value stops at the limit,
    // yet the excess digits still count as consumed.
    if (c.status != ParseStatus::invalid) {
      EXPECT_EQ(p.value, c.value) << c.text;
      EXPECT_EQ(p.consumed, c.consumed) << c.text;
    }
  }
  struct DoubleCase {
    std::string text;
    ParseStatus status;
    double value;
    std::size_t consumed;
  } doubles[] = {
      {"1.5", ParseStatus::ok, 1.5, 3},
      {" -2e3s", ParseStatus::ok, -2000.0, 5},
      {"+.5", ParseStatus::ok, 0.5, 3},
      {"0x10", ParseStatus::ok, 16.0, 4},
      {"1e999", ParseStatus::outOfRange, HUGE_VAL, 5},
      {"1e-999", ParseStatus::outOfRange, 0.0, 6},
      {"x1", ParseStatus::invalid, 0.0, 0},
      {"--1", ParseStatus::invalid, 0.0, 0},
  };
  for (const DoubleCase& c : doubles) {
    const DoubleParse p = parseDoublePrefix(c.text);
    EXPECT_EQ(p.status, c.status) << c.text;
    if (c.status != ParseStatus::invalid) {
      // 1e999 gives HUGE_VAL and 1e-999 gives 0, so the status is what tells an underflow from a
      // real zero.
      EXPECT_EQ(p.value, c.value) << c.text;
      EXPECT_EQ(p.consumed, c.consumed) << c.text;
    }
  }
  EXPECT_TRUE(std::isinf(parseDoublePrefix("inf").value));
  std::int64_t i = 0;
  // Unlike the prefix parsers, these need the whole text to be the number, so a blank on either
  // side fails. An unsigned parse refuses a minus sign, where strtoull would wrap it round.
  EXPECT_FALSE(parseInt(" 1", i));
  EXPECT_FALSE(parseInt("1 ", i));
  std::uint64_t u = 0;
  EXPECT_FALSE(parseUInt("-1", u));
  EXPECT_TRUE(parseUInt("18446744073709551615", u));
}

}  // namespace text_test

/*
 * Checks the platform JSON layer from outside: text is parsed, read through typed getters, built
 * up with setters, serialized and parsed again. Failures are compared by numeric code, which
 * errorCode obtains by running a callable and catching JsonError, so one EXPECT_EQ covers both
 * that a call raises and why. Missing keys, wrong types and bad indexes are checked against
 * separate constants. The write tests compare exact text, which makes key order and number format
 * part of the contract. No state is shared between the tests.
 */
#include "platform/json.h"

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

namespace json_test {

namespace {

using platform::Json;
using platform::JsonError;
using platform::JsonKind;

// Gives 0 when f returns normally, so a call that should have raised fails the caller's comparison
// with an error code. What f returns is dropped.
template <typename F>
std::uint32_t errorCode(F&& f) {
  try {
    f();
  } catch (const JsonError& e) {
    // A JsonError without text fails the test even when its code is the expected one.
    EXPECT_FALSE(e.message().empty());
    return e.hresult();
  } catch (...) {
    // ADD_FAILURE records the failure without leaving the function, so a value still has to be
    // returned.
    ADD_FAILURE() << "an exception other than JsonError left the JSON layer";
    return 1;
  }
  return 0;
}

// A handler for std::exception does not catch a JsonError. The static_assert holds this at compile
// time, so a new base class would stop the build, not just fail the test.
TEST(JsonError, IsNotAStandardException) {
  static_assert(!std::is_base_of_v<std::exception, JsonError>);
  JsonError e(platform::kJsonValueNotFound, "Missing.");
  EXPECT_EQ(e.hresult(), 0x83750009u);
  EXPECT_EQ(e.message(), "Missing.");
}

TEST(JsonParse, KeepsInsertionOrderAndReadsNumbersAsDoubles) {
  // The last number is 2^64 - 1, which no double holds. Parser and compiler both round it to 2^64,
  // so the check below compares equal doubles.
  Json doc = platform::parseJsonObject(R"({"z":1,"a":2.5,"m":-3e2,"big":18446744073709551615})");
  std::string keys;
  // Joins the keys in iteration order. A container that sorts its keys would give "abigmz".
  for (auto& item : doc.items()) keys += item.key();
  EXPECT_EQ(keys, "zambig");
  EXPECT_EQ(platform::getNumber(doc, "z"), 1.0);
  EXPECT_EQ(platform::getNumber(doc, "a"), 2.5);
  EXPECT_EQ(platform::getNumber(doc, "m"), -300.0);
  EXPECT_EQ(platform::getNumber(doc, "big"), 18446744073709551615.0);
}

TEST(JsonParse, RefusesBadTextWithTheInvalidStringCode) {
  // Several of these are forms that a lenient parser accepts: a trailing comma, a comment, single
  // quotes, NaN and a leading zero.
  const char* cases[] = {"", "{", "{\"a\":1,}", "{\"a\":1} x", "// c\n{}", "{'a':1}", "[1,2", "{\"a\":NaN}",
                         "{\"a\":01}"};
  for (const char* text : cases) {
    EXPECT_EQ(errorCode([&] { platform::parseJson(text); }), platform::kJsonInvalidString) << text;
  }
  // Valid JSON with the wrong outer type gets the same code as broken text, so a caller cannot
  // tell the two apart by code.
  EXPECT_EQ(errorCode([] { platform::parseJsonObject("[1]"); }), platform::kJsonInvalidString);
  EXPECT_EQ(errorCode([] { platform::parseJsonArray("{}"); }), platform::kJsonInvalidString);
  EXPECT_EQ(platform::arraySize(platform::parseJsonArray("[1,{},\"x\"]")), 3u);
}

TEST(JsonParse, SkipsOneLeadingByteOrderMark) {
  // EF BB BF is the byte order mark in UTF-8. It is skipped only in front; after the value it
  // counts as trailing text.
  EXPECT_TRUE(platform::parseJsonObject("\xEF\xBB\xBF{}").empty());
  EXPECT_EQ(errorCode([] { platform::parseJson("{}\xEF\xBB\xBF"); }), platform::kJsonInvalidString);
}

TEST(JsonParse, RepairsMalformedUtf8) {
  // The literal is split after \xff because a hex escape would take the b as a further digit. FF
  // never occurs in UTF-8, and C3 starts a two-byte sequence that the quote cuts off. Each becomes
  // U+FFFD (EF BF BD), and the quote still ends the string.
  std::string text = "{\"name\":\"a\xff" "b\xc3\"}";
  Json doc = platform::parseJsonObject(text);
  EXPECT_EQ(platform::getString(doc, "name"), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
}

TEST(JsonParse, LimitsNestingDepth) {
  // nested(2) gives "[[]]", so the deepest accepted text has exactly kJsonMaxDepth open brackets
  // at once.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(platform::parseJson(nested(platform::kJsonMaxDepth)));
  EXPECT_EQ(errorCode([&] { platform::parseJson(nested(platform::kJsonMaxDepth + 1)); }),
            platform::kJsonInvalidString);
  EXPECT_EQ(errorCode([] { platform::parseJson(std::string(100000, '{')); }), platform::kJsonInvalidString);
  // Brackets inside strings do not count.
  std::string inString = "[\"" + std::string(1000, '[') + "\\\"\"]";
  // The escaped quote after the brackets belongs to the string, so the value read back is 1000
  // brackets and one quote.
  EXPECT_EQ(platform::stringAt(platform::parseJson(inString), 0), std::string(1000, '[') + "\"");
}

TEST(JsonRead, TellsMissingFromWrongType) {
  Json doc = platform::parseJsonObject(
      R"({"n":2,"s":"t","b":true,"o":{},"a":[],"z":null,"empty":""})");
  struct Case {
    const char* key;
    JsonKind kind;
  } kinds[] = {{"n", JsonKind::number}, {"s", JsonKind::string}, {"b", JsonKind::boolean},
               {"o", JsonKind::object}, {"a", JsonKind::array},  {"z", JsonKind::null},
               {"x", JsonKind::absent}};
  for (const auto& c : kinds) EXPECT_EQ(platform::jsonKindAt(doc, c.key), c.kind) << c.key;

  // A key that holds null is present. That is why getString on "z" below reports a wrong type and
  // not a missing value.
  EXPECT_TRUE(platform::hasKey(doc, "z"));
  EXPECT_FALSE(platform::hasKey(doc, "x"));
  // On a value that is not an object hasKey answers false, while the getters raise.
  EXPECT_FALSE(platform::hasKey(Json(3), "x"));

  // Without default: missing and wrong type give different codes.
  EXPECT_EQ(errorCode([&] { platform::getNumber(doc, "x"); }), platform::kJsonValueNotFound);
  EXPECT_EQ(errorCode([&] { platform::getNumber(doc, "b"); }), platform::kJsonIllegalMethodCall);
  EXPECT_EQ(errorCode([&] { platform::getBool(doc, "n"); }), platform::kJsonIllegalMethodCall);
  EXPECT_EQ(errorCode([&] { platform::getString(doc, "z"); }), platform::kJsonIllegalMethodCall);
  EXPECT_EQ(errorCode([&] { platform::getObject(doc, "a"); }), platform::kJsonIllegalMethodCall);
  EXPECT_EQ(errorCode([&] { platform::getArray(doc, "o"); }), platform::kJsonIllegalMethodCall);
  EXPECT_EQ(errorCode([&] { platform::getArray(doc, "missing"); }), platform::kJsonValueNotFound);

  // With default: missing gives the default, wrong type still raises.
  EXPECT_EQ(platform::getNumber(doc, "x", 7.0), 7.0);
  EXPECT_EQ(platform::getString(doc, "x", "d"), "d");
  EXPECT_EQ(platform::getBool(doc, "x", true), true);
  // An empty string is a value like any other, so the default is not used.
  EXPECT_EQ(platform::getString(doc, "empty", "d"), "");
  EXPECT_EQ(errorCode([&] { platform::getNumber(doc, "s", 1.0); }), platform::kJsonIllegalMethodCall);
  EXPECT_EQ(errorCode([&] { platform::getBool(doc, "n", false); }), platform::kJsonIllegalMethodCall);

  // Finders.
  EXPECT_FALSE(platform::findNumber(doc, "x").has_value());
  EXPECT_EQ(*platform::findNumber(doc, "n"), 2.0);
  // A missing key gives a null pointer here and an empty optional from findNumber. A wrong type
  // still raises, as findArray shows.
  EXPECT_EQ(platform::findObject(doc, "x"), nullptr);
  EXPECT_NE(platform::findObject(doc, "o"), nullptr);
  EXPECT_EQ(errorCode([&] { platform::findArray(doc, "o"); }), platform::kJsonIllegalMethodCall);

  // Getters on something that is not an object.
  EXPECT_EQ(errorCode([] { platform::getNumber(Json::array(), "n"); }), platform::kJsonIllegalMethodCall);
}

// There is no conversion in either direction: true does not read as 1, and 1 does not read as
// true.
TEST(JsonRead, BooleanIsNeverANumber) {
  Json doc = platform::parseJsonArray("[true, 1, false]");
  EXPECT_EQ(errorCode([&] { platform::numberAt(doc, 0); }), platform::kJsonIllegalMethodCall);
  EXPECT_EQ(errorCode([&] { platform::boolAt(doc, 1); }), platform::kJsonIllegalMethodCall);
  EXPECT_EQ(platform::numberAt(doc, 1), 1.0);
  EXPECT_FALSE(platform::boolAt(doc, 2));
  EXPECT_EQ(errorCode([&] { platform::asNumber(doc[0]); }), platform::kJsonIllegalMethodCall);
}

TEST(JsonRead, ArrayBounds) {
  Json doc = platform::parseJsonArray("[1,\"x\",{}]");
  // Index 3 equals the size, so it is the first one out of range.
  EXPECT_EQ(errorCode([&] { platform::elementAt(doc, 3); }), platform::kJsonBounds);
  EXPECT_EQ(errorCode([&] { platform::objectAt(doc, 0); }), platform::kJsonIllegalMethodCall);
  EXPECT_EQ(errorCode([&] { platform::arraySize(Json::object()); }), platform::kJsonIllegalMethodCall);
  EXPECT_EQ(platform::stringAt(doc, 1), "x");
}

TEST(JsonWrite, InsertionReplacesInPlaceAndNumbersAreCompact) {
  Json doc = platform::jsonObject();
  platform::setNumber(doc, "b", 1.0);
  // The float is widened to double before it is written, hence the digits 0.10000000149011612 and
  // not 0.1.
  platform::setNumber(doc, "a", 0.1f);
  platform::setString(doc, "s", "q\"\n");
  platform::setBool(doc, "t", true);
  // Setting "b" again changes its value but keeps its place as the first key.
  platform::setNumber(doc, "b", -2.0);
  Json list = platform::jsonArray();
  platform::appendJson(list, platform::jsonNumber(-0.0));
  platform::appendJson(list, platform::jsonNumber(1e300));
  // 2^53 + 1 has no double of its own; the literal is already 9007199254740992 when jsonNumber
  // gets it.
  platform::appendJson(list, platform::jsonNumber(9007199254740993.0));
  platform::setJson(doc, "l", list);
  EXPECT_EQ(platform::serializeJson(doc),
            R"({"b":-2,"a":0.10000000149011612,"s":"q\"\n","t":true,"l":[-0.0,1e+300,9007199254740992]})");
  // Whole numbers parsed with a fraction are written without it.
  EXPECT_EQ(platform::serializeJson(platform::parseJson("[2.0, 2.5]")), "[2,2.5]");
  EXPECT_EQ(platform::serializeJsonPretty(platform::parseJson("{\"a\":[1]}")), "{\n  \"a\": [\n    1\n  ]\n}");
  platform::removeKey(doc, "a");
  EXPECT_FALSE(platform::hasKey(doc, "a"));
}

TEST(JsonWrite, RefusesNonFiniteNumbersAndWrongContainers) {
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double d : bad) {
    EXPECT_EQ(errorCode([&] { platform::jsonNumber(d); }), platform::kJsonInvalidNumber);
    // This way around jsonNumber is why serializeJson has to check as well. The bad number sits in
    // an object inside an array, so the check must reach nested values.
    Json direct = Json::array({Json::object({{"x", d}})});  // put in through the object model itself
    EXPECT_EQ(errorCode([&] { platform::serializeJson(direct); }), platform::kJsonInvalidNumber);
  }
  Json number = platform::jsonNumber(1);
  EXPECT_EQ(errorCode([&] { platform::setNumber(number, "k", 1); }), platform::kJsonIllegalMethodCall);
  EXPECT_EQ(errorCode([&] { platform::appendJson(number, Json()); }), platform::kJsonIllegalMethodCall);
}

// The test fixes only the final text, not whether setString or serializeJson replaces the byte.
TEST(JsonWrite, InvalidUtf8InBuiltStringsIsReplaced) {
  Json doc = platform::jsonObject();
  platform::setString(doc, "s", "a\xff");
  EXPECT_EQ(platform::serializeJson(doc), "{\"s\":\"a\xef\xbf\xbd\"}");
}

TEST(JsonRoundTrip, TextParsesBackToTheSameValues) {
  // 0.1 and 1/3 have no exact binary form, so they survive only if enough digits are written. The
  // comparison below is exact, without a tolerance.
  const double values[] = {0.1, 1.0 / 3.0, -1e-300, 123456789.125, 3.4028234663852886e38};
  Json list = platform::jsonArray();
  for (double v : values) platform::appendJson(list, platform::jsonNumber(v));
  Json back = platform::parseJsonArray(platform::serializeJson(list));
  for (std::size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(platform::numberAt(back, i), values[i]);
}

}  // namespace

}  // namespace json_test

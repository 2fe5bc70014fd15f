/*
 * Parses text into JSON values, builds and edits them, reads them with type checks, and writes
 * them back as text. Text goes through repair, a NUL check and a depth check before the parser
 * sees it; on the way out, a copy is normalised and then dumped. Reads by key run through lookup
 * and then typed, reads by index through elementAt and then typedAt, so a value of the wrong kind
 * throws a JsonError rather than being converted. The functions share no state, and several
 * readers return references or pointers into the caller's value, which must outlive them and stay
 * unchanged meanwhile.
 */
#include "platform/json.h"

#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include "platform/text.h"

namespace platform {
namespace {
namespace json_local {

// Keys and texts quoted in messages are cut to a readable length.
std::string quoted(std::string_view key) {
  // Repair comes first so that a malformed key cannot put invalid UTF-8 into the message; the cut
  // then counts UTF-16 units, not bytes.
  std::string cut = utf16Truncate(repairUtf8(key), 128);
  // This compares bytes: a key of 200 ASCII letters is cut to 128, which is less than 200, so the
  // dots are added.
  if (cut.size() < key.size()) cut += "...";
  return "\"" + cut + "\"";
}

[[noreturn]] void throwNotObject(const Json& value) {
  throw JsonError(kJsonIllegalMethodCall,
                  std::string("The JSON value is ") + jsonKindName(jsonKind(value)) + ", not an object.");
}

[[noreturn]] void throwNotArray(const Json& value) {
  throw JsonError(kJsonIllegalMethodCall,
                  std::string("The JSON value is ") + jsonKindName(jsonKind(value)) + ", not an array.");
}

[[noreturn]] void throwWrongType(std::string_view key, const Json& value, JsonKind wanted) {
  throw JsonError(kJsonIllegalMethodCall, "The JSON value " + quoted(key) + " is " + jsonKindName(jsonKind(value)) +
                                              ", not " + jsonKindName(wanted) + ".");
}

[[noreturn]] void throwWrongElementType(std::size_t index, const Json& value, JsonKind wanted) {
  throw JsonError(kJsonIllegalMethodCall, "The JSON array element " + formatUInt(index) + " is " +
                                              jsonKindName(jsonKind(value)) + ", not " + jsonKindName(wanted) + ".");
}

[[noreturn]] void throwWrongValueType(const Json& value, JsonKind wanted) {
  throw JsonError(kJsonIllegalMethodCall, std::string("The JSON value is ") + jsonKindName(jsonKind(value)) +
                                              ", not " + jsonKindName(wanted) + ".");
}

// Has three outcomes: a value that is not an object throws, a missing key gives nullptr, and a
// present key gives a pointer into the object. A key holding JSON null is present, so its pointer
// is not nullptr.
const Json* lookup(const Json& object, std::string_view key) {
  if (!object.is_object()) throwNotObject(object);
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// Turns the nullptr of lookup into kJsonValueNotFound, which lets callers tell a missing key from
// a value of the wrong kind (kJsonIllegalMethodCall).
const Json& required(const Json& object, std::string_view key) {
  const Json* value = lookup(object, key);
  if (value == nullptr) throw JsonError(kJsonValueNotFound, "The JSON object has no value " + quoted(key) + ".");
  return *value;
}

// Hands back the same reference it was given, so it can be chained around required. Kinds must
// match exactly: JSON null fails here for every wanted kind other than null.
const Json& typed(const Json& value, std::string_view key, JsonKind wanted) {
  if (jsonKind(value) != wanted) throwWrongType(key, value, wanted);
  return value;
}

// Refuses text nested deeper than the limit before the parser (which recurses) sees it.
void checkDepth(std::string_view text) {
  // Counts open brackets without checking that they pair up; that is left to the parser. "[[1]]"
  // reaches 2. An unmatched closer takes the count below zero, but the parser stops with an error
  // at that closer, so openers after it are never nested.
  int depth = 0;
  // Brackets inside strings are plain text and must not count: "[\"[[\"]" has depth 1.
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Counts before comparing, so exactly kJsonMaxDepth levels pass and one more is refused.
      if (++depth > kJsonMaxDepth) {
        throw JsonError(kJsonInvalidString,
                        "The JSON text is nested deeper than " + formatInt(kJsonMaxDepth) + " levels.");
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

// Integral doubles are held as whole numbers so that they are written without a fraction;
// non-finite numbers are refused.
void prepareForWriting(Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
    case Json::value_t::array:
      // Iterating an object yields its values. The reference matters: the recursion changes the
      // elements in place, and a copy would lose the changes.
      for (auto& element : value) prepareForWriting(element);
      break;
    case Json::value_t::number_float: {
      double d = value.get<double>();
      // The library would write a non-finite number as null, silently changing the data, so it is
      // refused here.
      if (!std::isfinite(d)) {
        throw JsonError(kJsonInvalidNumber, "A JSON number cannot be infinite or not a number.");
      }
      // A double 3.0 becomes the integer 3 and is written as "3" instead of "3.0"; 2.5 stays a
      // double.
      value = jsonNumber(d);
      break;
    }
    default:
      break;
  }
}

std::string dump(const Json& value, int indent) {
  // The caller's value is const and prepareForWriting edits in place, so the work is done on a
  // full copy.
  Json copy = value;
  // Kept outside the try block, so that its JsonError reaches the caller with the code
  // kJsonInvalidNumber.
  prepareForWriting(copy);
  try {
    // An indent of -1 gives compact text on one line. The replace handler puts U+FFFD in place of
    // invalid UTF-8 in strings, where the default handler would throw.
    return copy.dump(indent, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    throw JsonError(kJsonInvalidString, std::string("The JSON value cannot be written: ") + e.what());
  }
}

}  // namespace json_local
}  // namespace

JsonKind jsonKind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return JsonKind::null;
    case Json::value_t::boolean:
      return JsonKind::boolean;
    // The library stores numbers in three ways; they count as one kind, so that 3 and 3.0 both
    // pass a check for a number.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return JsonKind::number;
    case Json::value_t::string:
      return JsonKind::string;
    case Json::value_t::array:
      return JsonKind::array;
    case Json::value_t::object:
      return JsonKind::object;
    default:
      return JsonKind::null;  // binary and discarded values never come from this layer
  }
}

// Unlike lookup, this does not throw on a value that is not an object but answers absent, and
// hasKey therefore answers false. A key holding null gives null, not absent.
JsonKind jsonKindAt(const Json& object, std::string_view key) {
  if (!object.is_object()) return JsonKind::absent;
  auto it = object.find(std::string(key));
  return it == object.end() ? JsonKind::absent : jsonKind(*it);
}

// The names carry their article where one is needed, as they are placed straight after "is" or
// "not" in the messages.
const char* jsonKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::absent:
      return "absent";
    case JsonKind::null:
      return "null";
    case JsonKind::boolean:
      return "a boolean";
    case JsonKind::number:
      return "a number";
    case JsonKind::string:
      return "a string";
    case JsonKind::array:
      return "an array";
    case JsonKind::object:
      return "an object";
  }
  return "unknown";
}

// --- Parsing and writing --------------------------------------------------------------------------

Json parseJson(std::string_view text) {
  // Byte positions in the errors below refer to this repaired text, and can differ from those in
  // the input when the repair changed its length.
  std::string repaired = repairUtf8(text);
  // No valid JSON text holds a raw NUL byte, and the parser would take one as the end of the input.
  if (repaired.find('\0') != std::string::npos)
    throw JsonError(kJsonInvalidString, "The JSON text is not valid (at byte " + formatUInt(repaired.find('\0')) + ").");
  // Must run before the parse call, as it is what bounds the parser's recursion.
  json_local::checkDepth(repaired);
  try {
    // The arguments mean no callback, errors thrown as exceptions, and comments treated as errors.
    return Json::parse(repaired, nullptr, true, false);
  } catch (const Json::parse_error& e) {
    // This handler must precede the one for std::exception, its base class, or the byte position
    // would be lost.
    throw JsonError(kJsonInvalidString, "The JSON text is not valid (at byte " + formatUInt(e.byte) + ").");
  } catch (const std::exception&) {
    // Reached for errors other than syntax, such as 1e999, which is well formed but too large for
    // a double.
    throw JsonError(kJsonInvalidString, "The JSON text is not valid.");
  }
}

Json parseJsonObject(std::string_view text) {
  Json value = parseJson(text);
  // A text such as "3" is valid JSON and passes parseJson; it is refused here with the same code
  // as a syntax error.
  if (!value.is_object()) throw JsonError(kJsonInvalidString, "The JSON text does not hold an object.");
  return value;
}

Json parseJsonArray(std::string_view text) {
  Json value = parseJson(text);
  if (!value.is_array()) throw JsonError(kJsonInvalidString, "The JSON text does not hold an array.");
  return value;
}

std::string serializeJson(const Json& value) { return json_local::dump(value, -1); }

// A negative indent would select the compact form, so it is raised to 0, which still breaks lines
// but does not indent them.
std::string serializeJsonPretty(const Json& value, int indent) { return json_local::dump(value, indent < 0 ? 0 : indent); }

// --- Building ------------------------------------------------------------------------------------

Json jsonObject() { return Json::object(); }
// A default-constructed Json is null, which appendJson refuses, so an empty array has to be made
// explicitly.
Json jsonArray() { return Json::array(); }

Json jsonNumber(double value) {
  if (!std::isfinite(value)) {
    throw JsonError(kJsonInvalidNumber, "A JSON number cannot be infinite or not a number.");
  }
  constexpr double kExact = 9007199254740992.0;  // 2^53: every whole double below is exact
  // The magnitude test keeps the cast within the range of int64: 1e300 is whole but stays a
  // double. Negative zero stays a double too, since an integer would drop its sign.
  if (value == std::floor(value) && std::fabs(value) <= kExact && !(value == 0.0 && std::signbit(value))) {
    return Json(static_cast<std::int64_t>(value));
  }
  return Json(value);
}

Json jsonString(std::string_view value) { return Json(std::string(value)); }
Json jsonBool(bool value) { return Json(value); }

void setJson(Json& object, std::string_view key, Json value) {
  // Without this check the library's operator[] would quietly turn a null value into an object.
  if (!object.is_object()) json_local::throwNotObject(object);
  object[std::string(key)] = std::move(value);
}

// The number is converted before setJson runs, so a non-finite value throws and leaves the object
// unchanged.
void setNumber(Json& object, std::string_view key, double value) { setJson(object, key, jsonNumber(value)); }
void setString(Json& object, std::string_view key, std::string_view value) {
  setJson(object, key, jsonString(value));
}
void setBool(Json& object, std::string_view key, bool value) { setJson(object, key, jsonBool(value)); }

void appendJson(Json& array, Json value) {
  // push_back would turn a null value into an array, so null is refused first. Appending can move
  // the elements, so references from elementAt must not be kept across this call.
  if (!array.is_array()) json_local::throwNotArray(array);
  array.push_back(std::move(value));
}

void removeKey(Json& object, std::string_view key) {
  if (!object.is_object()) json_local::throwNotObject(object);
  // Erasing a key that is missing does nothing.
  object.erase(std::string(key));
}

// --- Reading objects -----------------------------------------------------------------------------

bool hasKey(const Json& object, std::string_view key) { return jsonKindAt(object, key) != JsonKind::absent; }

double getNumber(const Json& object, std::string_view key) {
  // Whole numbers are converted to double, so those beyond 2^53 may be rounded.
  return json_local::typed(json_local::required(object, key), key, JsonKind::number).get<double>();
}
std::string getString(const Json& object, std::string_view key) {
  return json_local::typed(json_local::required(object, key), key, JsonKind::string).get<std::string>();
}
bool getBool(const Json& object, std::string_view key) {
  return json_local::typed(json_local::required(object, key), key, JsonKind::boolean).get<bool>();
}
const Json& getObject(const Json& object, std::string_view key) {
  return json_local::typed(json_local::required(object, key), key, JsonKind::object);
}
const Json& getArray(const Json& object, std::string_view key) {
  return json_local::typed(json_local::required(object, key), key, JsonKind::array);
}

// The fallback stands in for a missing key only. With {"n": null} and a fallback of 5, reading "n"
// throws, because the key is present with the wrong kind.
double getNumber(const Json& object, std::string_view key, double fallback) {
  auto found = findNumber(object, key);
  return found ? *found : fallback;
}
std::string getString(const Json& object, std::string_view key, std::string_view fallback) {
  auto found = findString(object, key);
  return found ? *found : std::string(fallback);
}
bool getBool(const Json& object, std::string_view key, bool fallback) {
  auto found = findBool(object, key);
  return found ? *found : fallback;
}

std::optional<double> findNumber(const Json& object, std::string_view key) {
  const Json* value = json_local::lookup(object, key);
  if (value == nullptr) return std::nullopt;
  return json_local::typed(*value, key, JsonKind::number).get<double>();
}
std::optional<std::string> findString(const Json& object, std::string_view key) {
  const Json* value = json_local::lookup(object, key);
  if (value == nullptr) return std::nullopt;
  return json_local::typed(*value, key, JsonKind::string).get<std::string>();
}
std::optional<bool> findBool(const Json& object, std::string_view key) {
  const Json* value = json_local::lookup(object, key);
  if (value == nullptr) return std::nullopt;
  return json_local::typed(*value, key, JsonKind::boolean).get<bool>();
}
// The result points into the object and is nullptr only for a missing key; a value of another kind
// throws.
const Json* findObject(const Json& object, std::string_view key) {
  const Json* value = json_local::lookup(object, key);
  return value == nullptr ? nullptr : &json_local::typed(*value, key, JsonKind::object);
}
const Json* findArray(const Json& object, std::string_view key) {
  const Json* value = json_local::lookup(object, key);
  return value == nullptr ? nullptr : &json_local::typed(*value, key, JsonKind::array);
}
// Makes no kind check, so a key holding null gives a pointer to that null value, while a missing
// key gives nullptr.
const Json* findValue(const Json& object, std::string_view key) { return json_local::lookup(object, key); }

// --- Reading arrays and plain values ---------------------------------------------------------------

std::size_t arraySize(const Json& array) {
  // The library's size() also answers for other kinds, such as 0 for null and 1 for a number, so
  // the kind is checked first.
  if (!array.is_array()) json_local::throwNotArray(array);
  return array.size();
}

const Json& elementAt(const Json& array, std::size_t index) {
  if (!array.is_array()) json_local::throwNotArray(array);
  // The library's operator[] does not check the index of a const array. A negative index converted
  // to size_t becomes huge and is caught here as well.
  if (index >= array.size()) {
    throw JsonError(kJsonBounds, "The JSON array index " + formatUInt(index) + " is out of bounds (size " +
                                     formatUInt(array.size()) + ").");
  }
  return array[index];
}

namespace {
namespace json_local {
const Json& typedAt(const Json& array, std::size_t index, JsonKind wanted) {
  // elementAt reports a value that is not an array, then an index out of bounds; the kind is
  // compared only after both checks pass.
  const Json& value = elementAt(array, index);
  if (jsonKind(value) != wanted) throwWrongElementType(index, value, wanted);
  return value;
}
}  // namespace json_local
}  // namespace

double numberAt(const Json& array, std::size_t index) {
  return json_local::typedAt(array, index, JsonKind::number).get<double>();
}
std::string stringAt(const Json& array, std::size_t index) {
  return json_local::typedAt(array, index, JsonKind::string).get<std::string>();
}
bool boolAt(const Json& array, std::size_t index) { return json_local::typedAt(array, index, JsonKind::boolean).get<bool>(); }
const Json& objectAt(const Json& array, std::size_t index) { return json_local::typedAt(array, index, JsonKind::object); }
const Json& arrayAt(const Json& array, std::size_t index) { return json_local::typedAt(array, index, JsonKind::array); }

// For a value at hand without a key or index, so the message names just the two kinds. The
// reference returned is the argument itself.
const Json& asObject(const Json& value) {
  if (!value.is_object()) json_local::throwWrongValueType(value, JsonKind::object);
  return value;
}
const Json& asArray(const Json& value) {
  if (!value.is_array()) json_local::throwWrongValueType(value, JsonKind::array);
  return value;
}
double asNumber(const Json& value) {
  if (jsonKind(value) != JsonKind::number) json_local::throwWrongValueType(value, JsonKind::number);
  return value.get<double>();
}
std::string asString(const Json& value) {
  if (jsonKind(value) != JsonKind::string) json_local::throwWrongValueType(value, JsonKind::string);
  return value.get<std::string>();
}
bool asBool(const Json& value) {
  // Nothing is converted: the number 0 and the string "true" both throw.
  if (jsonKind(value) != JsonKind::boolean) json_local::throwWrongValueType(value, JsonKind::boolean);
  return value.get<bool>();
}

}  // namespace platform

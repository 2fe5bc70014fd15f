#pragma once

// JSON documents: parse text into an object model, read typed values with "missing" and "wrong
// type" told apart, build objects and arrays, and turn them back into text.
//
// The object model keeps the order in which keys were inserted; a later insertion under the same
// key replaces the earlier value in place. Every number reads as a double; a boolean is never a
// number. Every failure of this layer is a JsonError (never a std::exception): callers that need
// to tell a JSON fault from their own refusals catch it by name.
//
// Include this header only in files that work with JSON.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform {

using Json = nlohmann::ordered_json;

// Error codes of the JSON layer (HRESULT values, as unsigned 32-bit numbers).
inline constexpr std::uint32_t kJsonInvalidString = 0x83750007u;   // text is not valid JSON
inline constexpr std::uint32_t kJsonInvalidNumber = 0x83750008u;   // number cannot be written
inline constexpr std::uint32_t kJsonValueNotFound = 0x83750009u;   // no value under the key
inline constexpr std::uint32_t kJsonIllegalMethodCall = 0x8000000Eu;  // value of another type
inline constexpr std::uint32_t kJsonBounds = 0x8000000Bu;          // array index out of range
inline constexpr std::uint32_t kJsonInvalidArgument = 0x80070057u;  // e.g. text that is not base64

// The deepest nesting of arrays and objects that parsing accepts.
inline constexpr int kJsonMaxDepth = 256;

// A failure of the JSON layer. Deliberately not derived from std::exception.
class JsonError {
 public:
  JsonError(std::uint32_t hresult, std::string message) : hresult_(hresult), message_(std::move(message)) {}
  std::uint32_t hresult() const { return hresult_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept { return message_.c_str(); }

 private:
  std::uint32_t hresult_;
  std::string message_;
};

// The type of a value, or of the value under a key of an object (absent when there is none).
enum class JsonKind { absent, null, boolean, number, string, array, object };
JsonKind jsonKind(const Json& value);
JsonKind jsonKindAt(const Json& object, std::string_view key);
// "number", "string", ...: for messages.
const char* jsonKindName(JsonKind kind);

// --- Parsing and writing --------------------------------------------------------------------------

// Parses a whole JSON text (any value at the top). Malformed UTF-8 is repaired to U+FFFD first; one
// leading UTF-8 byte order mark is skipped; nesting deeper than kJsonMaxDepth, trailing text and
// comments are refused.
Json parseJson(std::string_view text);
// As parseJson, and the top value must be an object (respectively an array).
Json parseJsonObject(std::string_view text);
Json parseJsonArray(std::string_view text);

// Compact text of a value; integral numbers are written without a fraction. A NaN or infinite
// number anywhere in the value is refused (kJsonInvalidNumber).
std::string serializeJson(const Json& value);
// The same text, indented by `indent` blanks per level.
std::string serializeJsonPretty(const Json& value, int indent = 2);

// --- Building ------------------------------------------------------------------------------------

Json jsonObject();
Json jsonArray();
// A number value; NaN and infinities are refused (kJsonInvalidNumber).
Json jsonNumber(double value);
Json jsonString(std::string_view value);
Json jsonBool(bool value);

// Insertion under a key of an object; a later insertion under the same key replaces the value in
// place. Refused when `object` is not an object.
void setJson(Json& object, std::string_view key, Json value);
void setNumber(Json& object, std::string_view key, double value);
void setString(Json& object, std::string_view key, std::string_view value);
void setBool(Json& object, std::string_view key, bool value);
// Appends to an array; refused when `array` is not an array.
void appendJson(Json& array, Json value);
// Removes the key when present.
void removeKey(Json& object, std::string_view key);

// --- Reading objects -----------------------------------------------------------------------------

// True when the object holds the key, whatever the value's type; false for a non-object.
bool hasKey(const Json& object, std::string_view key);

// Getters without a default: a missing key raises kJsonValueNotFound, a value of another type
// kJsonIllegalMethodCall. `object` must be an object (else kJsonIllegalMethodCall).
double getNumber(const Json& object, std::string_view key);
std::string getString(const Json& object, std::string_view key);
bool getBool(const Json& object, std::string_view key);
const Json& getObject(const Json& object, std::string_view key);
const Json& getArray(const Json& object, std::string_view key);

// Getters with a default: a missing key yields the default, a value of another type raises
// kJsonIllegalMethodCall.
double getNumber(const Json& object, std::string_view key, double fallback);
std::string getString(const Json& object, std::string_view key, std::string_view fallback);
bool getBool(const Json& object, std::string_view key, bool fallback);

// Finders: nothing for a missing key, the value when it has the type, kJsonIllegalMethodCall for
// a value of another type.
std::optional<double> findNumber(const Json& object, std::string_view key);
std::optional<std::string> findString(const Json& object, std::string_view key);
std::optional<bool> findBool(const Json& object, std::string_view key);
const Json* findObject(const Json& object, std::string_view key);
const Json* findArray(const Json& object, std::string_view key);
// Any value under the key, or nullptr.
const Json* findValue(const Json& object, std::string_view key);

// --- Reading arrays and plain values ---------------------------------------------------------------

// Number of elements; `array` must be an array (else kJsonIllegalMethodCall).
std::size_t arraySize(const Json& array);
// Element by index: kJsonBounds beyond the end, kJsonIllegalMethodCall for another type.
const Json& elementAt(const Json& array, std::size_t index);
double numberAt(const Json& array, std::size_t index);
std::string stringAt(const Json& array, std::size_t index);
bool boolAt(const Json& array, std::size_t index);
const Json& objectAt(const Json& array, std::size_t index);
const Json& arrayAt(const Json& array, std::size_t index);

// The value itself as a type: kJsonIllegalMethodCall for another type.
const Json& asObject(const Json& value);
const Json& asArray(const Json& value);
double asNumber(const Json& value);
std::string asString(const Json& value);
bool asBool(const Json& value);

}  // namespace platform

/*
 * Turns bytes into padded base64 text and back, working in groups of three bytes and four
 * characters. Both directions share one alphabet, from which the decode table is built at compile
 * time, so they cannot disagree. Decoding accepts only text that encoding could have produced, and
 * empty input gives empty output both ways.
 */
#include "platform/base64.h"

#include <array>

#include "platform/json.h"

namespace platform {
namespace {
namespace base64_local {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes outside the alphabet stay -1, '=' among them, so padding anywhere but at the end of the
// last group fails the digit test in decodeBase64.
constexpr std::array<int, 256> makeDecodeTable() {
  std::array<int, 256> table{};
  for (int& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}

constexpr std::array<int, 256> kDecode = makeDecodeTable();

[[noreturn]] void notBase64() { throw JsonError(kJsonInvalidArgument, "The text is not valid base64."); }

}  // namespace base64_local
}  // namespace

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned value = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
    out += base64_local::kAlphabet[(value >> 18) & 63];
    out += base64_local::kAlphabet[(value >> 12) & 63];
    out += base64_local::kAlphabet[(value >> 6) & 63];
    out += base64_local::kAlphabet[value & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += base64_local::kAlphabet[(value >> 18) & 63];
    out += base64_local::kAlphabet[(value >> 12) & 63];
    // One left-over byte gives two characters and "==", two give three and "=": the single byte
    // "M" (0x4D) becomes "TQ==".
    out += rest == 2 ? base64_local::kAlphabet[(value >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) base64_local::notBase64();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    unsigned value = 0;
    for (int k = 0; k < 4; ++k) {
      // Padding places shift in zeros, so the value always spans 24 bits and the byte shifts below
      // hold for every group.
      if (k >= 4 - pad) {
        value <<= 6;
        continue;
      }
      int digit = base64_local::kDecode[static_cast<unsigned char>(text[i + k])];
      if (digit < 0) base64_local::notBase64();
      value = (value << 6) | static_cast<unsigned>(digit);
    }
    // Bits below the last whole byte must be zero: "TR==" gives 0x4D1000, whose low 16 bits are
    // set, and is refused.
    if ((pad == 1 && (value & 0xff) != 0) || (pad == 2 && (value & 0xffff) != 0)) base64_local::notBase64();
    out += static_cast<char>((value >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((value >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(value & 0xff);
  }
  return out;
}

}  // namespace platform

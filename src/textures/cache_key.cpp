/*
 * Turns a bitmap's identity and the encoder's id into a repeatable cache file name, and picks the
 * folder for such files. The identity is written out as text, the text is hashed, and the
 * shortened hex digest becomes the name, so two bitmaps share a file only when their texts agree.
 * One changed character in that text gives another name, and files stored under the old one are no
 * longer found. Nothing is kept between calls; the environment is read afresh each time.
 */
#include "textures/cache_key.h"

#include <cmath>

#include "package/data_locations.h"
#include "platform/crypto.h"
#include "platform/environment.h"
#include "platform/text.h"

namespace texsvc {

std::array<std::uint8_t, 32> sha256(const void* bytes, std::size_t length) {
  platform::Sha256Hasher hasher;
  hasher.update(bytes, length);
  return hasher.finish();
}

std::string toHex(const std::uint8_t* bytes, std::size_t length) { return platform::hexLower(bytes, length); }

std::string formatFloatRepr(float value) {
  const double v = value;
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // Shortest round-trip digits d1.d2...dn and the exponent e, from the scientific form.
  const std::string scientific = platform::formatShortestScientific(std::fabs(v));
  const std::size_t mark = scientific.find('e');
  std::string digits;
  for (std::size_t i = 0; i < mark; ++i)
    if (scientific[i] != '.') digits += scientific[i];
  const long long exponent = platform::parseIntPrefix(std::string_view(scientific).substr(mark + 1), 10).value;
  const auto n = static_cast<long long>(digits.size());
  std::string text = std::signbit(v) ? "-" : "";
  // Exponents -4 to 15 are written positionally: 0.0001 stays "0.0001", while 1e16 becomes
  // "1e+16".
  if (exponent < -4 || exponent > 15) {
    text += digits.substr(0, 1);
    if (n > 1) text += "." + digits.substr(1);
    text += exponent < 0 ? "e-" : "e+";
    text += platform::formatIntPadded(exponent < 0 ? -exponent : exponent, 2);
  } else if (exponent < 0) {
    // Digits "25" with exponent -3 get two zeros: "0.0025".
    text += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else if (exponent + 1 < n) {
    // Digits "125" with exponent 1 split after two: "12.5".
    text += digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
            digits.substr(static_cast<std::size_t>(exponent + 1));
  } else {
    // Digits "12" with exponent 3 are padded to "1200.0", so whole numbers keep a decimal point.
    text += digits + std::string(static_cast<std::size_t>(exponent + 1 - n), '0') + ".0";
  }
  return text;
}

std::string cacheKeyText(const BitmapIdentity& identity, const std::string& encoder) {
  using platform::formatUInt;
  // Gamma enters the text only for transfer 1; otherwise 1.0 stands in, so bitmaps that differ
  // only in an unused gamma share one file.
  return "('hbc1', '" + toHex(identity.key.data(), identity.key.size()) + "', " + formatUInt(identity.use) + ", " +
         formatUInt(identity.format) + ", " + formatUInt(identity.transfer) + ", " +
         formatFloatRepr(identity.transfer == 1 ? identity.gamma : 1.0f) + ", " + formatUInt(identity.channel) + ", " +
         formatUInt(identity.maxEdge) + ", '" + encoder + "')";
}

std::string cacheFileName(const BitmapIdentity& identity, const std::string& encoder) {
  const std::string text = cacheKeyText(identity, encoder);
  const auto digest = sha256(text.data(), text.size());
  return toHex(digest.data(), digest.size()).substr(0, 40);
}

std::filesystem::path cacheFilePath(const std::filesystem::path& folder, const std::string& name) {
  return folder / name.substr(0, 2) / (name + ".hbc");
}

std::filesystem::path contentStoreFolder(const std::filesystem::path& cacheRoot) {
  const std::string value = platform::environmentValue("HALVANE_CONTENT_STORE").value_or("");
  if (value == "0") return {};
  if (!value.empty()) return value;
  return cacheRoot / "content";
}

std::filesystem::path cacheFolder() {
  const std::filesystem::path root = k3pkg::resolveCacheFolder().path;
  const std::filesystem::path store = contentStoreFolder(root);
  return store.empty() ? root / "texture-cache" : store / "textures";
}

}  // namespace texsvc

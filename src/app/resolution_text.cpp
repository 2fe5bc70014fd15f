/*
 * Reads a size such as "1920x1080" by taking a number off the front of a shrinking view, then the
 * "x", then the second number.
 */
#include "app/resolution_text.h"

#include <limits>

#include "platform/text.h"

namespace player {
namespace {
namespace resolution_text_local {

bool readNumber(std::string_view& rest, std::uint32_t& out) {
  const platform::IntParse p = platform::parseIntPrefix(rest);
  if (p.status != platform::ParseStatus::ok) return false;
  if (p.value < 0 || p.value > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(p.value);
  rest.remove_prefix(p.consumed);
  return true;
}

}  // namespace resolution_text_local
}  // namespace

bool readResolutionText(std::string_view text, std::uint32_t& width, std::uint32_t& height) {
  std::string_view rest = text;
  std::uint32_t w = 0, h = 0;
  if (!resolution_text_local::readNumber(rest, w)) return false;
  // The "x" must follow the first number directly: "1920 x1080" is refused.
  if (rest.empty() || rest.front() != 'x') return false;
  rest.remove_prefix(1);
  if (!resolution_text_local::readNumber(rest, h)) return false;
  // Written only after both reads succeeded, so a refused text leaves the caller's values alone.
  width = w;
  height = h;
  return true;
}

}  // namespace player

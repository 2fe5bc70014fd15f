/*
 * Moves an index inwards from each end past blank characters and copies what lies between, so
 * empty or all-blank text gives an empty string.
 */
#include "gpu/trim_whitespace.h"

namespace gpu {
namespace {
namespace trim_whitespace_local {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace trim_whitespace_local
}  // namespace

std::string trimWhitespace(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && trim_whitespace_local::isBlank(text[begin])) ++begin;
  while (end > begin && trim_whitespace_local::isBlank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

}  // namespace gpu

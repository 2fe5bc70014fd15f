/*
 * Reads version texts into numbers and prerelease identifiers and puts two of them in order. A
 * comparison parses both texts, settles invalid ones, then walks the numbers and after them the
 * prerelease identifiers, stopping at the first difference. The helpers work on views into text
 * owned by their caller and keep no state.
 */
#include "update/version.h"

#include <algorithm>

#include "gpu/trim_whitespace.h"
#include "platform/text.h"

namespace halvane_update {

namespace {
namespace version_local {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool allDigits(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), isDigit); }

// Returns at least one part and keeps empty ones: "1..2" gives "1", "" and "2", which lets
// parseVersion refuse doubled or trailing dots.
std::vector<std::string_view> splitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

int sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

// Two runs of decimal digits compared by their values, however long they are.
int compareDigitRuns(std::string_view a, std::string_view b) {
  const auto significant = [](std::string_view digits) {
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : digits.substr(first);
  };
  // Leading zeros go first, so "007" equals "7", and "000" becomes empty, the smallest value.
  a = significant(a);
  b = significant(b);
  // With the zeros gone the longer run is the larger number: "10" beats "9", though text order
  // says otherwise.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return sign(a.compare(b));
}

// The length of the run of digits at the end of the text.
std::size_t trailingDigits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && isDigit(text[text.size() - 1 - n])) ++n;
  return n;
}

// An identifier of digits alone is older than any other kind. Two that share the text before their
// final digits compare by those digits, so "beta2" is older than "beta10"; the rest go by text.
int compareIdentifiers(std::string_view a, std::string_view b) {
  const bool aDigits = allDigits(a), bDigits = allDigits(b);
  if (aDigits && bDigits) return compareDigitRuns(a, b);
  if (aDigits) return -1;
  if (bDigits) return 1;
  const std::size_t aRun = trailingDigits(a), bRun = trailingDigits(b);
  if (aRun > 0 && bRun > 0 && a.substr(0, a.size() - aRun) == b.substr(0, b.size() - bRun))
    return compareDigitRuns(a.substr(a.size() - aRun), b.substr(b.size() - bRun));
  return sign(platform::utf16Compare(a, b));
}

}  // namespace version_local
}  // namespace

Version parseVersion(std::string_view input) {
  // Stays invalid until the last check has passed. An early return can leave some numbers filled
  // in, so callers must look at valid first.
  Version v;
  const std::string trimmed = gpu::trimWhitespace(input);
  std::string_view text = trimmed;
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // Cut before the dash is looked for, so the hyphen in "1.2.3+a-b" starts no prerelease.
  text = text.substr(0, text.find('+'));
  std::string_view core = text, prerelease;
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    core = text.substr(0, dash);
    prerelease = text.substr(dash + 1);
    if (prerelease.empty()) return v;
  }
  if (core.empty()) return v;
  const std::vector<std::string_view> parts = version_local::splitDots(core);
  if (parts.size() > 4) return v;
  for (std::string_view part : parts) {
    // Eighteen digits stay below 10^18, so the sum below cannot overflow 64 bits. Leading zeros
    // count toward the limit.
    if (part.empty() || part.size() > 18 || !version_local::allDigits(part)) return v;
    std::uint64_t number = 0;
    for (char c : part) number = number * 10 + static_cast<std::uint64_t>(c - '0');
    v.numbers.push_back(number);
  }
  while (v.numbers.size() < 3) v.numbers.push_back(0);
  if (dash != std::string_view::npos) {
    for (std::string_view id : version_local::splitDots(prerelease)) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return version_local::isDigit(c) || version_local::isLetter(c) || c == '-'; }))
        return Version{};
      // Copied into a string, because the view points into trimmed, which ends with this call.
      v.prerelease.emplace_back(id);
    }
  }
  v.valid = true;
  return v;
}

int compareVersions(std::string_view aText, std::string_view bText) {
  const Version a = parseVersion(aText), b = parseVersion(bText);
  if (!a.valid || !b.valid) return a.valid == b.valid ? 0 : (a.valid ? 1 : -1);
  const std::size_t positions = std::max(a.numbers.size(), b.numbers.size());
  for (std::size_t i = 0; i < positions; ++i) {
    const std::uint64_t x = i < a.numbers.size() ? a.numbers[i] : 0;
    const std::uint64_t y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.prerelease.empty() || b.prerelease.empty()) {
    if (a.prerelease.empty() && b.prerelease.empty()) return 0;
    // With equal numbers the release is newer: "1.0.0" beats "1.0.0-rc.1".
    return a.prerelease.empty() ? 1 : -1;
  }
  const std::size_t shared = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (const int c = version_local::compareIdentifiers(a.prerelease[i], b.prerelease[i])) return c;
  }
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  // All shared identifiers are equal, so the longer list is newer: "beta" comes before "beta.1".
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

}  // namespace halvane_update

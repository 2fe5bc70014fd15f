/*
 * Turns the text of a colour table into a checked CubeLut and flattens that into one block of
 * floats. readCubeLut loads the file and hands its text to parseCubeLut, which walks it line by
 * line and fills a single CubeLut; packCubeLut then works on the finished table. The size line has
 * to come before the data, while domain lines may stand anywhere, because the domain and the entry
 * count are judged only after the last line. Bad input leaves as a std::runtime_error, so a caller
 * gets a whole table or none.
 */
#include "renderer/cube_lut.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "platform/files.h"
#include "platform/text.h"

namespace {
namespace cube_lut_local {

// Entries and domain bounds no larger than this keep every difference the kernels take between two of
// them (the span of the domain, the step between neighbouring entries) a finite float.
constexpr double kLargestLutValue = std::numeric_limits<float>::max() / 2.0;

// A NaN fails this comparison too, so it is rejected together with the infinities.
bool inLutRange(double x) { return std::fabs(x) <= kLargestLutValue; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view firstWord(std::string_view line) {
  std::size_t end = 0;
  while (end < line.size() && !isBlank(line[end])) ++end;
  return line.substr(0, end);
}

// Reads count numbers from the start of text, each after optional white space; false when one is not
// a number. A number too large for a double reads as infinite.
bool readNumbers(std::string_view text, double* out, int count) {
  // The view is a copy, so the caller's text does not move. Whatever follows the last wanted
  // number is ignored: "0 0 0 1" read with a count of 3 succeeds.
  for (int i = 0; i < count; ++i) {
    const platform::DoubleParse p = platform::parseDoublePrefix(text);
    if (p.status == platform::ParseStatus::invalid || p.consumed == 0) return false;
    out[i] = p.value;
    text.remove_prefix(p.consumed);
  }
  return true;
}

// The size of a size line: a whole number in lo..hi, else the message.
std::int32_t sizeValue(std::string_view rest, double lo, double hi, const char* message) {
  double n = 0.0;
  // A fraction such as 2.5 differs from its floor and is refused. The range test comes before the
  // cast, so the conversion to int32 cannot overflow.
  if (!readNumbers(rest, &n, 1) || !std::isfinite(n) || n != std::floor(n) || n < lo || n > hi)
    throw std::runtime_error(message);
  return static_cast<std::int32_t>(n);
}

}  // namespace cube_lut_local
}  // namespace

CubeLut parseCubeLut(std::string_view text) {
  using namespace cube_lut_local;
  CubeLut lut;
  std::uint64_t values = 0;  // numbers of the data lines (stored while they can still match a size)
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may have no newline; find then gives npos, and the rest of the text is removed
    // instead of npos + 1, which would wrap to 0 and loop for ever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t start = 0;
    while (start < line.size() && isBlank(line[start])) ++start;
    line.remove_prefix(start);
    if (line.empty() || line.front() == '#') continue;

    const std::string_view keyword = firstWord(line);
    const std::string_view rest = line.substr(keyword.size());
    if (keyword == "TITLE") continue;
    if (keyword == "LUT_1D_SIZE" || keyword == "LUT_3D_SIZE") {
      // A size of 0 stands for "no size line yet", which works because accepted sizes start at 2.
      // A 1D line after a 3D line counts as a second one.
      if (lut.size != 0) throw std::runtime_error("LUT has more than one size line");
      if (keyword == "LUT_1D_SIZE") {
        lut.size = sizeValue(rest, 2, 65536, "LUT_1D_SIZE must be 2..65536");
        lut.dimension = 1;
      } else {
        lut.size = sizeValue(rest, 2, 128, "LUT_3D_SIZE must be 2..128");
      }
      continue;
    }
    if (keyword == "DOMAIN_MIN" || keyword == "DOMAIN_MAX") {
      double v[3];
      if (!readNumbers(rest, v, 3) || !inLutRange(v[0]) || !inLutRange(v[1]) || !inLutRange(v[2]))
        throw std::runtime_error("Invalid " + std::string(keyword));
      auto& target = keyword == "DOMAIN_MIN" ? lut.domainMinimum : lut.domainMaximum;
      for (int c = 0; c < 3; ++c) target[c] = static_cast<float>(v[c]);
      continue;
    }
    // One pair of numbers sets the same bounds for all three channels. It writes the same fields
    // as the DOMAIN lines, so the later line wins.
    if (keyword == "LUT_1D_INPUT_RANGE" || keyword == "LUT_3D_INPUT_RANGE") {
      double v[2];
      if (!readNumbers(rest, v, 2) || !inLutRange(v[0]) || !inLutRange(v[1]))
        throw std::runtime_error("Invalid " + std::string(keyword));
      lut.domainMinimum.fill(static_cast<float>(v[0]));
      lut.domainMaximum.fill(static_cast<float>(v[1]));
      continue;
    }
    double v[3];
    // A line with only one or two leading numbers is skipped here as well; the entry it fails to
    // give shows up as a count mismatch at the end.
    if (!readNumbers(line, v, 3)) continue;  // unrecognised keywords and other text
    if (lut.size == 0) throw std::runtime_error("LUT data before LUT_3D_SIZE");
    for (double x : v) {
      // Tested after narrowing: 1e39 is finite as a double but infinite as a float. 3e38 passes
      // this test and fails the next, being above half the float maximum.
      if (!std::isfinite(static_cast<float>(x))) throw std::runtime_error("LUT contains a non-finite value");
      if (!inLutRange(x)) throw std::runtime_error("LUT contains a value out of range");
    }
    const std::uint64_t n = static_cast<std::uint64_t>(lut.size);
    // A 3D table of size 33 needs 3 x 35937 = 107811 numbers, a 1D table of size 33 only 99.
    const std::uint64_t expected = 3 * (lut.dimension == 1 ? n : n * n * n);
    // Surplus lines are counted but not stored, so an overlong file fails the final count without
    // growing the entries past the expected number.
    if (values < expected) {
      for (double x : v) lut.entries.push_back(static_cast<float>(x));
    }
    values += 3;
  }
  if (lut.size == 0) throw std::runtime_error("LUT has no LUT_3D_SIZE / LUT_1D_SIZE");
  const std::uint64_t n = static_cast<std::uint64_t>(lut.size);
  if (values != 3 * (lut.dimension == 1 ? n : n * n * n))
    throw std::runtime_error("LUT entry count does not match its size");
  // Done last because minimum and maximum may come in either order; equal bounds are refused too.
  for (int c = 0; c < 3; ++c) {
    if (!(lut.domainMaximum[c] > lut.domainMinimum[c])) throw std::runtime_error("LUT domain is empty");
  }
  return lut;
}

CubeLut readCubeLut(const std::filesystem::path& path) {
  using namespace cube_lut_local;
  int error = 0;
  std::optional<platform::File> file = platform::File::tryOpen(path, platform::File::Mode::read, error);
  if (!file) throw std::runtime_error("Cannot open LUT " + path.string());
  const std::uint64_t size = file->size();
  if (size > kMaxCubeLutFileBytes) throw std::runtime_error("LUT file is too large");
  std::string text(static_cast<std::size_t>(size), '\0');
  const std::size_t read = file->readAt(0, text.data(), text.size());
  // Cuts the text to the bytes really read, so that a short read leaves no trailing zero
  // characters for the parser.
  text.resize(read);
  return parseCubeLut(text);
}

std::vector<float> packCubeLut(const CubeLut& lut) {
  std::vector<float> block;
  // Three rows of four floats come first, then four floats for every three numbers: a 3D table of
  // size 2 holds 24 numbers and gives 12 + 32 = 44 floats.
  block.reserve(12 + lut.entries.size() / 3 * 4);
  block.insert(block.end(), {static_cast<float>(lut.size), static_cast<float>(lut.dimension), 0.0f, 0.0f});
  block.insert(block.end(), {lut.domainMinimum[0], lut.domainMinimum[1], lut.domainMinimum[2], 0.0f});
  block.insert(block.end(), {lut.domainMaximum[0], lut.domainMaximum[1], lut.domainMaximum[2], 0.0f});
  for (std::size_t i = 0; i + 2 < lut.entries.size(); i += 3) {
    block.insert(block.end(), {lut.entries[i], lut.entries[i + 1], lut.entries[i + 2], 0.0f});
  }
  return block;
}

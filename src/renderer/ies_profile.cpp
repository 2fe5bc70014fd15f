/*
 * Turns IES LM-63 text into a distribution the renderer can use, in stages that each take the
 * previous one's result. Parsing gathers the numbers after the TILT= line into one flat list, then
 * cuts header, angles and candela out of it by position. Resampling puts the table on the fixed
 * grid, with one slice when the light is the same all round and 73 otherwise. Packing and the flux
 * integral both divide by the same maximum, so they describe the same normalised shape. No state
 * is kept between calls, and bad input ends in an exception.
 */
#include "renderer/ies_profile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include "platform/files.h"
#include "platform/text.h"

namespace {
namespace ies_profile_local {

constexpr std::uint64_t kMaximumFileBytes = 16777216;
// Both ends count: 0 to 180 degrees in steps of 1 gives 181 samples, and 0 to 360 in steps of 5
// gives 73, the last being the same direction as the first.
constexpr int kVerticalSamples = 181;
constexpr int kHorizontalSamples = 73;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

bool blankOrTab(char c) { return c == ' ' || c == '\t'; }
bool whiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The numbers of one data line: commas separate like blanks; every token must be a number as a whole.
void appendNumbers(std::string_view line, std::vector<double>& numbers) {
  std::string text(line);
  std::replace(text.begin(), text.end(), ',', ' ');
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && whiteSpace(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !whiteSpace(text[end])) ++end;
    // Reached when only white space was left on the line.
    if (end == i) break;
    const std::string_view token = std::string_view(text).substr(i, end - i);
    const platform::DoubleParse parsed = platform::parseDoublePrefix(token);
    // The prefix parser may stop early, so "12abc" is refused here because fewer characters were
    // consumed than the token has.
    if (parsed.status == platform::ParseStatus::invalid || parsed.consumed != token.size())
      fail("Unexpected token in IES data");
    numbers.push_back(parsed.value);
    i = end;
  }
}

// The negated comparison also refuses a NaN angle. Equal neighbours must fail, since interpolate
// divides by their difference.
bool risesStrictly(const std::vector<double>& angles) {
  for (std::size_t i = 1; i < angles.size(); ++i) {
    if (!(angles[i] > angles[i - 1])) return false;
  }
  return true;
}

// The value at angle t of samples at the given angles: between two angles linear; outside the
// angles (beyond 1e-9) `outside`, or the nearest end value when there is none.
double interpolate(const std::vector<double>& angles, const double* values, double t, const double* outside) {
  if (t < angles.front() - 1e-9) return outside ? *outside : values[0];
  if (t > angles.back() + 1e-9) return outside ? *outside : values[angles.size() - 1];
  // The first angle greater than t. With angles 0, 10, 20 and t = 10 this is index 2, so the pair
  // is 10 and 20, f is 0 and the result is the sample at 10.
  const std::size_t above = static_cast<std::size_t>(std::upper_bound(angles.begin(), angles.end(), t) - angles.begin());
  // This and the next line catch a t within the 1e-9 margin, or exactly on the last angle, where
  // one neighbour does not exist.
  if (above == 0) return values[0];
  if (above == angles.size()) return values[angles.size() - 1];
  const double a0 = angles[above - 1], a1 = angles[above];
  const double f = (t - a0) / (a1 - a0);
  return values[above - 1] + (values[above] - values[above - 1]) * f;
}

std::vector<double> resampleVertically(const std::vector<double>& angles, const double* values) {
  // Directions the file does not cover are dark: a table ending at 90 degrees gives 0 from 91 to
  // 180.
  static constexpr double kNoLight = 0.0;
  std::vector<double> out(kVerticalSamples);
  for (int i = 0; i < kVerticalSamples; ++i) out[i] = interpolate(angles, values, i, &kNoLight);
  return out;
}

// Mirrors the slices about the angle x: h[n-2] .. h[0] come back as 2x - h[k] with slice k.
void mirror(std::vector<double>& angles, std::vector<const double*>& slices, double x) {
  const std::size_t n = angles.size();
  // Starts at n - 2, so the slice lying on the mirror axis is not doubled. Angles 0, 45, 90
  // mirrored about 90 gain 135 and 180, still strictly rising.
  for (std::size_t k = n - 1; k-- > 0;) {
    angles.push_back(2.0 * x - angles[k]);
    slices.push_back(slices[k]);
  }
}

double largest(const ResampledIesProfile& p) {
  double m = 0.0;
  for (const double v : p.values) m = std::max(m, v);
  return m;
}

}  // namespace ies_profile_local
}  // namespace

IesProfile readIesFile(const std::filesystem::path& path) {
  using namespace ies_profile_local;
  std::string text;
  try {
    text = platform::readFile(path, kMaximumFileBytes);
  } catch (const platform::SystemError& e) {
    if (e.code() == EFBIG) fail("IES file too large");
    fail("Cannot open the IES file");
  }
  // Outside the try block, so the parser's own messages reach the caller unchanged.
  return parseIesProfile(text);
}

IesProfile parseIesProfile(std::string_view text) {
  using namespace ies_profile_local;
  std::vector<double> numbers;
  std::string tilt;
  bool inData = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || blankOrTab(line.back()))) line.remove_suffix(1);
    if (line.empty()) continue;
    // Line breaks mean nothing after the TILT= line: a table may wrap anywhere, and every later
    // line that is not blank must hold numbers.
    if (inData) {
      appendNumbers(line, numbers);
      continue;
    }
    std::size_t first = 0;
    while (first < line.size() && blankOrTab(line[first])) ++first;
    if (line.substr(first, 5) != "TILT=") continue;  // format and keyword lines
    std::string_view value = line.substr(first + 5);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    tilt = std::string(value);
    inData = true;
  }
  if (!inData) fail("IES file has no TILT= line");

  std::size_t s = 0;
  if (tilt == "INCLUDE") {
    if (numbers.size() < 2) fail("Truncated TILT=INCLUDE block");
    const double count = std::trunc(numbers[1]);
    if (!(count >= 0.0)) fail("Invalid TILT=INCLUDE block");
    // The block is two numbers, then count angles and count factors: a count of 3 skips 8 numbers.
    // Computed as a double so that a huge count cannot overflow before it is compared with the
    // data's length.
    const double length = 2.0 + 2.0 * count;
    // A block longer than the data leaves no header after it.
    s = length > static_cast<double>(numbers.size()) ? numbers.size() : static_cast<std::size_t>(length);
  } else if (tilt != "NONE") {
    fail("TILT=<file> references are not supported");
  }
  // s is never above numbers.size(), so this unsigned subtraction cannot wrap.
  if (numbers.size() - s < 13) fail("Truncated IES header");
  const double multiplier = numbers[s + 2];
  const double nvValue = std::trunc(numbers[s + 3]);
  const double nhValue = std::trunc(numbers[s + 4]);
  const double type = std::trunc(numbers[s + 5]);
  const double ballast = numbers[s + 10];
  const double lampFactor = numbers[s + 11];
  if (type != 1.0) fail("Only type C IES photometry is supported");
  // Written as a negation so that NaN fails too. It must come before the casts, and the upper
  // bounds keep the table size below small.
  if (!(nvValue >= 2 && nvValue <= 4096 && nhValue >= 1 && nhValue <= 4096)) fail("Invalid IES angle counts");
  const auto nv = static_cast<std::size_t>(nvValue);
  const auto nh = static_cast<std::size_t>(nhValue);
  const std::size_t table = s + 13;
  // Numbers beyond the table are ignored.
  if (numbers.size() - table < nv + nh + nv * nh) fail("Truncated IES candela table");

  IesProfile profile;
  const auto at = numbers.begin() + static_cast<std::ptrdiff_t>(table);
  profile.verticalAngles.assign(at, at + static_cast<std::ptrdiff_t>(nv));
  profile.horizontalAngles.assign(at + static_cast<std::ptrdiff_t>(nv), at + static_cast<std::ptrdiff_t>(nv + nh));
  // A ballast or lamp factor that is not positive counts as 1. With ballast 1.2, multiplier 2 and
  // lamp factor 0.9 each candela value is scaled by 2.16.
  const double k = (ballast > 0 ? ballast : 1.0) * multiplier * (lampFactor > 0 ? lampFactor : 1.0);
  profile.candela.reserve(nv * nh);
  for (std::size_t i = 0; i < nv * nh; ++i) {
    const double value = numbers[table + nv + nh + i];
    const double scaled = std::max(0.0, value) * k;
    // A multiplier that is not finite, or a product that overflows, is no usable data either.
    if (!std::isfinite(value) || !std::isfinite(scaled)) fail("Non-finite IES data");
    profile.candela.push_back(scaled);
  }

  if (!risesStrictly(profile.verticalAngles) || (nh > 1 && !risesStrictly(profile.horizontalAngles)))
    fail("IES angles must increase");
  if (profile.verticalAngles.front() < -1e-6 || profile.verticalAngles.back() > 180.000001 ||
      profile.horizontalAngles.front() < -1e-6 || profile.horizontalAngles.back() > 360.000001)
    fail("IES angles out of range");
  return profile;
}

ResampledIesProfile resampleIesProfile(const IesProfile& profile) {
  using namespace ies_profile_local;
  const std::size_t nv = profile.verticalAngles.size();
  const std::size_t nh = profile.horizontalAngles.size();
  std::vector<const double*> slices(nh);
  // Slices are pointers into the profile's candela, so mirroring repeats pointers and copies no
  // samples.
  for (std::size_t j = 0; j < nh; ++j) slices[j] = profile.candela.data() + j * nv;

  bool symmetric = true;
  for (std::size_t j = 1; j < nh && symmetric; ++j) {
    for (std::size_t i = 0; i < nv; ++i) {
      const double first = slices[0][i];
      // The tolerance is relative above 1 candela and absolute below: 5e-6 at 5000, 1e-9 at 0.2. A
      // profile with a single slice skips this loop and counts as symmetric.
      if (!(std::fabs(slices[j][i] - first) <= std::max(first, 1.0) * 1e-9)) {
        symmetric = false;
        break;
      }
    }
  }
  ResampledIesProfile out;
  if (symmetric) {
    out.horizontalCount = 1;
    out.values = resampleVertically(profile.verticalAngles, slices[0]);
    return out;
  }

  std::vector<double> angles = profile.horizontalAngles;
  // Reads the last angle anew at each call, which the next steps rely on: a quadrant ending at 90
  // is mirrored to end at 180, then passes the 180 test and is mirrored again to 360.
  const auto near = [&angles](double x) { return std::fabs(angles.back() - x) <= 1e-6; };
  if (near(90.0)) mirror(angles, slices, 90.0);
  if (near(180.0)) {
    mirror(angles, slices, 180.0);
  } else if (!near(360.0)) {
    fail("Unsupported IES horizontal angle range");
  }
  // Together with the checks above this leaves a full turn from 0 to 360, so the horizontal
  // interpolation has neighbours on both sides.
  if (angles.front() > 1e-6) fail("IES horizontal angles must start at 0");

  std::vector<std::vector<double>> vertical;
  vertical.reserve(slices.size());
  // Vertical first, so that the horizontal pass below can work on whole degrees.
  for (const double* slice : slices) vertical.push_back(resampleVertically(profile.verticalAngles, slice));
  out.horizontalCount = kHorizontalSamples;
  out.values.assign(static_cast<std::size_t>(kVerticalSamples) * kHorizontalSamples, 0.0);
  std::vector<double> across(slices.size());
  for (int i = 0; i < kVerticalSamples; ++i) {
    for (std::size_t s = 0; s < slices.size(); ++s) across[s] = vertical[s][static_cast<std::size_t>(i)];
    // Without an outside value, a last angle a hair short of 360 still yields its own sample for j
    // = 72 rather than darkness.
    for (int j = 0; j < kHorizontalSamples; ++j)
      out.values[static_cast<std::size_t>(j * kVerticalSamples + i)] = interpolate(angles, across.data(), j * 5.0, nullptr);
  }
  return out;
}

std::vector<float> packIesProfile(const ResampledIesProfile& profile) {
  using namespace ies_profile_local;
  const double m = largest(profile);
  if (!(m > 0.0)) fail("IES profile emits no light");
  std::vector<float> block;
  block.reserve(4 + profile.values.size());
  block.push_back(static_cast<float>(profile.verticalCount));
  block.push_back(static_cast<float>(profile.horizontalCount));
  block.push_back(0.0f);
  block.push_back(0.0f);
  // The brightest sample becomes 1, so the absolute intensity is not in the block. Sample i of
  // slice j lies at 4 + j x 181 + i.
  for (const double v : profile.values) block.push_back(static_cast<float>(v / m));
  return block;
}

double iesProfileFlux(const ResampledIesProfile& profile) {
  using namespace ies_profile_local;
  const double m = largest(profile);
  if (!(m > 0.0)) return 0.0;
  constexpr double step = std::numbers::pi / 180.0;
  // Trapezoid rule over the 180 one-degree intervals, weighted by the sine of the vertical angle
  // because rings near the poles cover less of the sphere. A uniform slice gives about 2.
  const auto sliceIntegral = [&](std::size_t j) {
    const double* v = profile.values.data() + j * kVerticalSamples;
    double sum = 0.0;
    for (int i = 0; i < kVerticalSamples - 1; ++i) {
      sum += (std::sin(i * step) * v[i] / m + std::sin((i + 1) * step) * v[i + 1] / m) / 2.0 * step;
    }
    return sum;
  };
  // One slice stands for the whole turn.
  if (profile.horizontalCount == 1) return 2.0 * std::numbers::pi * sliceIntegral(0);
  double flux = 0.0;
  for (std::size_t j = 0; j + 1 < kHorizontalSamples; ++j) {
    // The mean of two neighbouring slices times the 5-degree wedge between them, 2 pi / 72. For a
    // uniform profile the 72 wedges add up to about 4 pi.
    flux += (sliceIntegral(j) + sliceIntegral(j + 1)) / 2.0 * 2.0 * std::numbers::pi / 72.0;
  }
  return flux;
}

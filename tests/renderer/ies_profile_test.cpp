// IES profiles: the parser's subset and refusals, symmetry expansion, the fixed grid, the packed
// block and the flux.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <numbers>
#include <string>

#include "platform/files.h"
#include "platform/text.h"
#include "light_fixtures.h"
#include "renderer/ies_profile.h"

namespace ies_profile_test {

using light_fixtures::failureOf;

namespace {

// Writes one blank-separated line in shortest form, so that angles and candela survive the trip
// through text.
std::string numbers(const std::vector<double>& values) {
  std::string out;
  for (const double v : values) out += platform::formatShortest(v) + " ";
  return out + "\n";
}

// An IES text of type C with the given angles and candela(h, v); header values as given.
std::string iesText(const std::vector<double>& vertical, const std::vector<double>& horizontal,
                    const std::function<double(double, double)>& candela, double multiplier = 1.0,
                    double ballast = 1.0, double lampFactor = 1.0) {
  std::string text = "IESNA:LM-63-2002\n[TEST] generated\nTILT=NONE\n";
  // Ten numbers in the order the parser reads them: lamp count, lumens (-1), multiplier, vertical
  // count, horizontal count, photometric type (1 is type C), units, and three dimensions. The
  // counts come from the vectors, so they agree with the tables written below.
  text += "1 -1 " + platform::formatShortest(multiplier) + " " + platform::formatUInt(vertical.size()) + " " +
          platform::formatUInt(horizontal.size()) + " 1 2 0.1 0.1 0\n";
  text += platform::formatShortest(ballast) + " " + platform::formatShortest(lampFactor) + " 100\n";
  text += numbers(vertical) + numbers(horizontal);
  // The table holds one row per horizontal angle, with the vertical angle running fastest.
  // Swapping the loops would give a file that still parses but describes another light.
  for (const double h : horizontal) {
    std::vector<double> row;
    for (const double v : vertical) row.push_back(candela(h, v));
    text += numbers(row);
  }
  return text;
}

std::vector<double> range(double first, double last, double step) {
  std::vector<double> out;
  // The small tolerance keeps the last angle when repeated addition lands just above it. The end
  // is included only if a whole number of steps reaches it: 0 to 90 by 30 gives 0, 30, 60, 90.
  for (double a = first; a <= last + 1e-9; a += step) out.push_back(a);
  return out;
}

double degrees(double d) { return d * std::numbers::pi / 180.0; }

}  // namespace

// Compares each shortened file with one that spells out the whole circle. Both go through the same
// parser and resampler, so a difference can only come from how the missing slices are filled in.
TEST(IesProfile, SymmetricFilesExpandToTheirFullForm) {
  const std::vector<double> vertical = range(0, 180, 10);
  struct Case {
    const char* what;
    std::vector<double> horizontal;
    std::function<double(double, double)> candela;
  } cases[] = {
      // Symmetric about the 0-90 and 0-180 planes: one quadrant.
      {"quadrant", range(0, 90, 15), [](double h, double v) { return 50 + 30 * std::cos(degrees(2 * h)) * std::sin(degrees(v)); }},
      // Symmetric about the 0-180 plane: one half.
      {"bilateral", range(0, 180, 15), [](double h, double v) { return 60 + 40 * std::cos(degrees(h)) * std::sin(degrees(v)); }},
      // Two angles only: 0 and 90 with different slices.
      {"two quadrant angles", {0, 90}, [](double h, double v) { return (h == 0 ? 10 : 20) + v / 10; }},
  };
  for (const Case& c : cases) {
    const ResampledIesProfile part = resampleIesProfile(parseIesProfile(iesText(vertical, c.horizontal, c.candela)));
    // The full form holds the mirrored slices.
    const auto mirrored = [&](double h, double v) {
      // Folds an angle of the full circle back into the measured part. For the quadrant file 240
      // becomes 120 and then 60; for the bilateral file it stops at 120.
      double folded = h > 180 ? 360 - h : h;
      if (c.horizontal.back() == 90 && folded > 90) folded = 180 - folded;
      return c.candela(folded, v);
    };
    // The two-angle file keeps 90 degree steps, because its candela function returns the 90 degree
    // slice for whatever angle is not 0. With 15 degree steps the full file would describe a
    // different light.
    const std::vector<double> full = c.horizontal.size() == 2 ? std::vector<double>{0, 90, 180, 270, 360} : range(0, 360, 15);
    const ResampledIesProfile whole = resampleIesProfile(parseIesProfile(iesText(vertical, full, mirrored)));
    // 73 columns fit 5 degree steps around the circle with both 0 and 360 present: 360 / 5 + 1.
    // The 181 rows are single degrees from 0 to 180.
    ASSERT_EQ(part.horizontalCount, 73) << c.what;
    ASSERT_EQ(whole.horizontalCount, 73) << c.what;
    ASSERT_EQ(part.values.size(), 181u * 73u);
    for (std::size_t i = 0; i < part.values.size(); ++i) ASSERT_NEAR(part.values[i], whole.values[i], 1e-9) << c.what << " " << i;
  }
  // Rotationally symmetric: one horizontal angle, or many equal slices.
  const auto round = [](double, double v) { return 100 - v / 2; };
  const ResampledIesProfile one = resampleIesProfile(parseIesProfile(iesText(vertical, {0}, round)));
  // Five equal slices must collapse into one column, as the single-angle file gives, so both forms
  // end up with identical values.
  const ResampledIesProfile many = resampleIesProfile(parseIesProfile(iesText(vertical, range(0, 360, 90), round)));
  EXPECT_EQ(one.horizontalCount, 1);
  EXPECT_EQ(many.horizontalCount, 1);
  EXPECT_EQ(one.values, many.values);
  EXPECT_DOUBLE_EQ(one.values[45], 100 - 22.5);  // between the 40 and 50 degree samples
}

// Follows one profile from resampling to packing. The samples at 0, 30, 60 and 90 degrees are 200,
// 170, 140 and 110.
TEST(IesProfile, GridSamplesAndBlock) {
  // Measured from 0 to 90 degrees only: no light beyond.
  const ResampledIesProfile half = resampleIesProfile(parseIesProfile(iesText(range(0, 90, 30), {0}, [](double, double v) {
    return 200 - v;
  })));
  ASSERT_EQ(half.values.size(), 181u);
  EXPECT_DOUBLE_EQ(half.values[0], 200);
  EXPECT_DOUBLE_EQ(half.values[90], 110);
  // Halfway between the samples 200 and 170, which shows linear interpolation.
  EXPECT_DOUBLE_EQ(half.values[15], 185);
  // The last measured angle, 90, still has its light; the cut begins at the next grid row and does
  // not fade out.
  for (int i = 91; i <= 180; ++i) EXPECT_EQ(half.values[static_cast<std::size_t>(i)], 0.0) << i;

  const std::vector<float> block = packIesProfile(half);
  // Four floats of header come before the grid: the vertical count, then the horizontal count.
  // Code that indexes the values has to add this offset.
  ASSERT_EQ(block.size(), 4u + 181u);
  EXPECT_EQ(block[0], 181.0f);
  EXPECT_EQ(block[1], 1.0f);
  EXPECT_EQ(block[2], 0.0f);
  EXPECT_EQ(block[4], 1.0f);  // the largest value
  // Values are stored relative to the largest one, so 110 of 200 becomes 0.55.
  EXPECT_FLOAT_EQ(block[4 + 90], 110.0f / 200.0f);

  // Nothing emitted: refused by the packer, no flux.
  const ResampledIesProfile dark = resampleIesProfile(parseIesProfile(iesText(range(0, 180, 90), {0}, [](double, double) {
    return -5.0;  // clamped to 0
  })));
  // With a peak of 0 there is nothing to scale by, so packing throws. The flux has a meaningful
  // answer and returns 0 instead, so a caller can ask for it without guarding against a dark
  // profile.
  EXPECT_EQ(failureOf([&] { packIesProfile(dark); }), "IES profile emits no light");
  EXPECT_EQ(iesProfileFlux(dark), 0.0);
}

TEST(IesProfile, FluxOfAnIsotropicProfileIsFourPiTimesItsIntensity) {
  const double intensity = 250.0;
  // The second set takes the path with a full circle of columns. Its slice at 90 degrees is
  // 125.0001 instead of 125, because equal slices would collapse to one column; the difference
  // stays well inside the tolerances.
  for (const std::vector<double>& horizontal : {std::vector<double>{0}, std::vector<double>{0, 90}}) {
    // A candela multiplier, ballast factor and lamp factor scale the values: 125 x 0.5 x 2 x 2 = 250.
    const IesProfile parsed = parseIesProfile(
        iesText(range(0, 180, 22.5), horizontal, [](double h, double) { return h == 0 ? 125 : 125.0001; }, 0.5,
                2.0, 2.0));
    const ResampledIesProfile profile = resampleIesProfile(parsed);
    const double peak = *std::max_element(profile.values.begin(), profile.values.end());
    EXPECT_NEAR(peak, intensity, 0.001);
    EXPECT_EQ(profile.horizontalCount, horizontal.size() == 1 ? 1 : 73);
    // The flux is given for a profile scaled to a peak of 1, so it is multiplied by the peak to
    // compare it in absolute terms: about 12.57 x 250 = 3141.6.
    EXPECT_NEAR(iesProfileFlux(profile) * peak, 4 * std::numbers::pi * intensity, 4 * std::numbers::pi * intensity * 1e-3);
  }
  // A light that only shines into the lower hemisphere with a cosine falloff has flux pi.
  std::vector<double> vertical = range(0, 180, 1);
  const ResampledIesProfile lambert = resampleIesProfile(parseIesProfile(
      iesText(vertical, {0}, [](double, double v) { return v <= 90 ? std::cos(degrees(v)) : 0.0; })));
  // Integrating cos(v) sin(v) over 0 to 90 degrees gives 1/2, and the turn around the axis
  // multiplies it by 2 pi. The peak is 1 here, so no scaling is needed.
  EXPECT_NEAR(iesProfileFlux(lambert), std::numbers::pi, std::numbers::pi * 1e-3);
}

TEST(IesProfile, ParserAcceptsItsSubset) {
  // Two vertical angles, one horizontal angle and the values 5 and 7. The variants below wrap or
  // respell this same content, so they must end in the same table.
  const std::string body = "1 -1 1 2 1 1 2 0.1 0.1 0\n1 1 100\n0 90\n0\n5 7\n";
  // Indented tilt line with tabs, keyword lines before, CR LF ends, trailing numbers ignored.
  const IesProfile a = parseIesProfile("IESNA91\r\n[KEY] x\r\n \t TILT=NONE \r\n" + body + "1 2 3\n");
  EXPECT_EQ(a.verticalAngles, (std::vector<double>{0, 90}));
  EXPECT_EQ(a.candela, (std::vector<double>{5, 7}));
  // Commas separate like blanks.
  const IesProfile b = parseIesProfile("TILT=NONE\n1,-1,1,2,1,1,2,0.1,0.1,0\n1, 1 ,100\n0,90\n0\n5,7\n");
  EXPECT_EQ(b.candela, a.candela);
  // A tilt block is skipped: geometry, count 2, two angles, two factors.
  const IesProfile c = parseIesProfile("TILT=INCLUDE\n1\n2\n0 90\n1 1\n" + body);
  EXPECT_EQ(c.candela, a.candela);
}

TEST(IesProfile, EveryRefusalHasItsMessage) {
  const std::string header = "TILT=NONE\n";
  // The counts argument fills three header fields: vertical count, horizontal count and
  // photometric type. The rest holds the angles and the candela table, so a case can spoil one
  // part and keep a valid header around it.
  const auto file = [&](const std::string& counts, const std::string& rest) {
    return header + "1 -1 1 " + counts + " 2 0.1 0.1 0\n1 1 100\n" + rest;
  };
  // The message also pins the order of the checks. The file with 4097 vertical angles has no data
  // after its header, so the count must be refused before the tables are read, or the complaint
  // would be about truncation.
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"IESNA\ntilt=NONE\n1 2 3\n", "IES file has no TILT= line"},
      {"TILT=/lamps/tilt.dat\n", "TILT=<file> references are not supported"},
      {"TILT=INCLUDE\n1\n", "Truncated TILT=INCLUDE block"},
      {"TILT=INCLUDE\n1 -3\n", "Invalid TILT=INCLUDE block"},
      {"TILT=INCLUDE\n1 2 0 90 1 1\n1 -1 1 2 1 1\n", "Truncated IES header"},
      {header + "1 -1 1 2 1 1 2 0.1 0.1 0 1 1\n", "Truncated IES header"},
      {file("2 1 1", "0 90\n0\n1.0x 2\n"), "Unexpected token in IES data"},
      {file("2 1 1", "0 90\n0\n1 -\n"), "Unexpected token in IES data"},
      {file("2 1 2", "0 90\n0\n1 2\n"), "Only type C IES photometry is supported"},
      {file("1 1 1", "0\n0\n1\n"), "Invalid IES angle counts"},
      {file("2 0 1", "0 90\n"), "Invalid IES angle counts"},
      {file("4097 1 1", ""), "Invalid IES angle counts"},
      {file("2 2 1", "0 90\n0 90\n1 2 3\n"), "Truncated IES candela table"},
      {file("2 1 1", "0 90\n0\n1 nan\n"), "Non-finite IES data"},
      {file("2 1 1", "0 90\n0\n1e999 1\n"), "Non-finite IES data"},
      {file("2 1 1", "90 0\n0\n1 2\n"), "IES angles must increase"},
      {file("2 2 1", "0 90\n90 90\n1 2 3 4\n"), "IES angles must increase"},
      {file("2 1 1", "0 181\n0\n1 2\n"), "IES angles out of range"},
      {file("2 1 1", "-1 90\n0\n1 2\n"), "IES angles out of range"},
      {file("2 2 1", "0 90\n0 361\n1 2 3 4\n"), "IES angles out of range"},
  };
  // The text itself labels a failure, since several cases share a message.
  for (const Case& c : cases) EXPECT_EQ(failureOf([&] { parseIesProfile(c.text); }), c.message) << c.text;

  // Horizontal ranges the expansion cannot complete.
  const auto varying = [](double h, double v) { return h + v + 1; };
  // These angles increase and stay within 0 to 360, as the parser demands; it is the expansion
  // that has no rule for a range from 90 to 270. The slices differ, so they cannot pass for a
  // rotationally symmetric light.
  EXPECT_EQ(failureOf([&] { resampleIesProfile(parseIesProfile(iesText({0, 90}, {90, 180, 270}, varying))); }),
            "Unsupported IES horizontal angle range");
  // The range runs 10, 60 and so on up to 360: it reaches the end of the circle but leaves a gap
  // before 10.
  EXPECT_EQ(failureOf([&] { resampleIesProfile(parseIesProfile(iesText({0, 90}, range(10, 360, 50), varying))); }),
            "IES horizontal angles must start at 0");
}

// The limit is inclusive: 16 x 1024 x 1024 bytes are read, and one byte more is refused.
TEST(IesProfile, FilesUpToSixteenMebibytes) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "ies-files";
  std::filesystem::create_directories(dir);
  const std::string text = "TILT=NONE\n1 -1 1 2 1 1 2 0.1 0.1 0\n1 1 100\n0 90\n0\n5 7\n";
  std::string padded = text;
  // Padding with blanks keeps the content valid, so size alone decides between the two files.
  padded.resize(16777216, ' ');  // trailing blanks of the last line
  const auto write = [](const std::filesystem::path& path, const std::string& bytes) {
    // Truncating replaces what an earlier run left in the folder, which is not emptied first.
    platform::File::open(path, platform::File::Mode::createTruncate).write(bytes);
  };
  write(dir / "limit.ies", padded);
  EXPECT_EQ(readIesFile(dir / "limit.ies").candela, (std::vector<double>{5, 7}));
  padded.push_back(' ');
  write(dir / "over.ies", padded);
  EXPECT_EQ(failureOf([&] { readIesFile(dir / "over.ies"); }), "IES file too large");
  EXPECT_EQ(failureOf([&] { readIesFile(dir / "missing.ies"); }), "Cannot open the IES file");
  // A directory exists but cannot be read as a file; it gets the same message as a missing path.
  EXPECT_EQ(failureOf([&] { readIesFile(dir); }), "Cannot open the IES file");
}

}  // namespace ies_profile_test

// The Cube LUT reader: what it accepts, every refusal with its text, and the packed block.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/files.h"
#include "renderer/cube_lut.h"

namespace cube_lut_test {

namespace {

namespace fs = std::filesystem;

// A 3-D LUT of n points a side that maps every colour to itself, in file order (red fastest).
std::string identityCube(int n, const std::string& eol = "\n") {
  std::string text = "TITLE \"identity\"" + eol + "LUT_3D_SIZE " + std::to_string(n) + eol;
  for (int b = 0; b < n; ++b) {
    for (int g = 0; g < n; ++g) {
      for (int r = 0; r < n; ++r) {
        // Grid index i becomes i / (n - 1), so the first point is 0 and the last is 1; n must be
        // at least 2, or the division is 0 / 0. std::to_string writes six decimals, which is exact
        // for n = 33: step 1 is 1/32, written 0.031250.
        const auto v = [n](int i) { return std::to_string(static_cast<double>(i) / (n - 1)); };
        text += v(r) + " " + v(g) + " " + v(b) + eol;
      }
    }
  }
  return text;
}

// Turns the parser's outcome into a string, so that a table of cases can compare it directly. A
// text that parses gives "accepted", which matches none of the expected messages; an exception not
// derived from std::runtime_error escapes and fails the test.
std::string refusal(const std::string& text) {
  try {
    parseCubeLut(text);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "accepted";
}

TEST(CubeLut, EveryRefusalHasItsText) {
  // The eight entries of a complete 2-point cube, red fastest. Cases that append it have enough
  // data, so a wrong entry count cannot be what gets them refused.
  const std::string two = "0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // Messages are compared whole, so rewording one in the parser breaks its row. In the "too large
  // to interpolate" row 3e38 and -3e38 each fit a float, but their difference of 6e38 exceeds the
  // float maximum of about 3.4e38.
  const Case cases[] = {
      {"data before the size", "0 0 0\nLUT_3D_SIZE 2\n" + two, "LUT data before LUT_3D_SIZE"},
      {"two size lines", "LUT_3D_SIZE 2\nLUT_1D_SIZE 2\n", "LUT has more than one size line"},
      {"1-D size too large", "LUT_1D_SIZE 65537\n", "LUT_1D_SIZE must be 2..65536"},
      {"1-D size too small", "LUT_1D_SIZE 1\n", "LUT_1D_SIZE must be 2..65536"},
      {"3-D size too large", "LUT_3D_SIZE 129\n", "LUT_3D_SIZE must be 2..128"},
      {"3-D size not whole", "LUT_3D_SIZE 2.5\n", "LUT_3D_SIZE must be 2..128"},
      {"3-D size missing", "LUT_3D_SIZE\n", "LUT_3D_SIZE must be 2..128"},
      {"domain with two numbers", "LUT_3D_SIZE 2\nDOMAIN_MIN 0 0\n", "Invalid DOMAIN_MIN"},
      {"input range with one number", "LUT_1D_SIZE 2\nLUT_1D_INPUT_RANGE 0\n", "Invalid LUT_1D_INPUT_RANGE"},
      {"not finite", "LUT_1D_SIZE 2\n0 0 0\n0 inf 0\n", "LUT contains a non-finite value"},
      {"too large for a float", "LUT_1D_SIZE 2\n0 0 0\n0 1e39 0\n", "LUT contains a non-finite value"},
      {"too large to interpolate", "LUT_1D_SIZE 2\n3e38 0 0\n-3e38 0 0\n", "LUT contains a value out of range"},
      {"domain without a finite span", "LUT_3D_SIZE 2\nDOMAIN_MIN -3e38 0 0\n", "Invalid DOMAIN_MIN"},
      {"domain too large for a float", "LUT_3D_SIZE 2\nDOMAIN_MAX 1e39 1 1\n", "Invalid DOMAIN_MAX"},
      {"input range not finite", "LUT_1D_SIZE 2\nLUT_1D_INPUT_RANGE -inf inf\n", "Invalid LUT_1D_INPUT_RANGE"},
      {"no size", "TITLE \"x\"\n# nothing\n", "LUT has no LUT_3D_SIZE / LUT_1D_SIZE"},
      {"too few entries", "LUT_3D_SIZE 2\n0 0 0\n", "LUT entry count does not match its size"},
      {"too many entries", "LUT_1D_SIZE 2\n0 0 0\n1 1 1\n1 1 1\n", "LUT entry count does not match its size"},
      {"empty domain", "LUT_3D_SIZE 2\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 0 1\n" + two, "LUT domain is empty"},
  };
  for (const Case& c : cases) {
    // Names the row in the failure output; EXPECT_EQ does not stop the loop, so one run reports
    // every row that differs.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.text), c.message);
  }
}

TEST(CubeLut, AcceptsCommentsWindowsLineEndsAndIgnoredLines) {
  const std::string text =
      "# a comment\r\n   \t \r\n\tTITLE \"x\"\r\nLUT_1D_SIZE 3 # three points\r\nUNKNOWN_KEY 1 2 3 4\r\n"
      "LUT_1D_INPUT_RANGE -1 2\r\n0 0 0 trailing words\r\nnot a data line\r\n0.5 0.25 1\r\n1 2 3\r\n";
  const CubeLut lut = parseCubeLut(text);
  EXPECT_EQ(lut.size, 3);
  EXPECT_EQ(lut.dimension, 1);
  // The single pair of LUT_1D_INPUT_RANGE applies to all three channels.
  EXPECT_EQ(lut.domainMinimum, (std::array<float, 3>{-1, -1, -1}));
  EXPECT_EQ(lut.domainMaximum, (std::array<float, 3>{2, 2, 2}));
  // "UNKNOWN_KEY 1 2 3 4" does not start with three numbers and is ignored, as is the text line.
  EXPECT_EQ(lut.entries, (std::vector<float>{0, 0, 0, 0.5f, 0.25f, 1, 1, 2, 3}));
  // Keywords are case-sensitive: a lower-case size line is an ignored line.
  EXPECT_EQ(refusal("lut_3d_size 2\n"), "LUT has no LUT_3D_SIZE / LUT_1D_SIZE");
}

TEST(CubeLut, PackedBlockHoldsTheHeaderAndOneElementPerEntry) {
  const CubeLut lut = parseCubeLut(identityCube(33, "\r\n"));
  const std::vector<float> block = packCubeLut(lut);
  // Four floats per element: three header elements, then 33 * 33 * 33 = 35937 entries.
  ASSERT_EQ(block.size(), 4u * (3 + 35937));
  // The header holds size and dimension in the first element, the domain minimum in the second and
  // the maximum in the third, each filled up with zeros.
  EXPECT_EQ((std::vector<float>(block.begin(), block.begin() + 12)),
            (std::vector<float>{33, 3, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0}));
  // Entry 1 is the second red step, with the padding float 0.
  EXPECT_NEAR(block[16], 1.0f / 32, 1e-6f);
  // Entry 1 starts at float 4 * (3 + 1) = 16, so its fourth float, the padding, is at 19.
  EXPECT_EQ(block[19], 0.0f);

  std::string oneD = "LUT_1D_SIZE 1024\n";
  for (int i = 0; i < 1024; ++i) oneD += "0.5 0.5 0.5\n";
  // A 1-D table takes one element per point, so its size is not cubed.
  EXPECT_EQ(packCubeLut(parseCubeLut(oneD)).size(), 4u * (3 + 1024));
}

TEST(CubeLut, ReadsFilesAndRefusesMissingOnes) {
  // The folder has a fixed name and stays after the test; a later run reuses it and writes id.cube
  // again.
  const fs::path folder = fs::temp_directory_path() / "cube-lut-test";
  fs::create_directories(folder);
  platform::writeFileAtomically(folder / "id.cube", identityCube(2));
  // 2 * 2 * 2 entries of three floats: the parsed form has no padding, which packCubeLut adds.
  EXPECT_EQ(readCubeLut(folder / "id.cube").entries.size(), 24u);
  const fs::path missing = folder / "missing.cube";
  try {
    readCubeLut(missing);
    FAIL() << "a missing file was read";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open LUT " + missing.string());
  }
}

}  // namespace

}  // namespace cube_lut_test

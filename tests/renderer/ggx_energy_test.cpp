// The GGX energy table: the file the build generates, its strict reader, and when a scene needs it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "package/crc32.h"
#include "platform/files.h"
#include "platform/half_float.h"
#include "gpu/failure.h"
#include "renderer/ggx_energy.h"
#include "scene/load_stage.h"

namespace ggx_energy_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

constexpr int kSize = 64;

std::string generatedTable() { return platform::readFile(fs::path(HALVANE_BINARY_DIR) / "bin" / "ggx-energy.bin"); }

std::uint16_t halfAt(const std::string& file, std::size_t index) {
  const std::size_t at = 16 + 2 * index;
  return static_cast<std::uint16_t>(static_cast<unsigned char>(file[at]) |
                                    static_cast<unsigned char>(file[at + 1]) << 8);
}
void setWord(std::string& file, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) file[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}
void setHalf(std::string& file, std::size_t index, std::uint16_t value) {
  file[16 + 2 * index] = static_cast<char>(value & 0xFF);
  file[16 + 2 * index + 1] = static_cast<char>(value >> 8);
}
void resealChecksum(std::string& file) { setWord(file, 12, k3pkg::crc32Buffer(file.data() + 16, file.size() - 16)); }

// Directional albedo E and average albedo of texel (x = cosine, y = alpha).
double albedo(const std::string& file, int x, int y) {
  return 1.0 - platform::halfToFloat(halfAt(file, (std::size_t(y) * kSize + std::size_t(x)) * 4));
}
double averageAlbedo(const std::string& file, int y) {
  return platform::halfToFloat(halfAt(file, std::size_t(y) * kSize * 4 + 1));
}

class GgxTableFile : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / "ggx-kernels";
    fs::create_directories(folder_);
    path_ = folder_ / "ggx-energy.bin";
  }
  std::string readError(const std::string& bytes) {
    platform::writeFileAtomically(path_, bytes);
    try {
      readGgxEnergyTable(path_);
    } catch (const gpu::PlayerFilesError& e) {  // a file of the installation, whatever is wrong with it
      return e.what();
    }
    return "(no exception)";
  }
  fs::path folder_;
  fs::path path_;
};

TEST_F(GgxTableFile, GeneratedTablePassesTheReaderAndMatchesItsFile) {
  const std::string file = generatedTable();
  ASSERT_EQ(file.size(), 32784u);
  platform::writeFileAtomically(path_, file);
  const std::vector<std::uint16_t> halfs = readGgxEnergyTable(path_);
  ASSERT_EQ(halfs.size(), 16384u);
  for (std::size_t i = 0; i < halfs.size(); i += 997) EXPECT_EQ(halfs[i], halfAt(file, i));
}

TEST(GgxTablePhysics, DirectionalAlbedoIsPhysicallySane) {
  const std::string file = generatedTable();
  ASSERT_EQ(file.size(), 32784u);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const double e = albedo(file, x, y);
      ASSERT_GT(e, 0.0) << x << "," << y;
      ASSERT_LE(e, 1.0) << x << "," << y;
      // For one view angle, a rougher surface never reflects more (beyond integration noise), except
      // at the most grazing angles, where masking of even a smooth surface takes the lead.
      if (y > 0 && x >= 8) {
        ASSERT_LE(e, albedo(file, x, y - 1) + 2e-3) << x << "," << y;
      }
    }
    // The average albedo is the cosine-weighted mean of the row.
    double mean = 0.0;
    for (int x = 0; x < kSize; ++x) mean += 2.0 * albedo(file, x, y) * (x + 0.5) / kSize / kSize;
    EXPECT_NEAR(averageAlbedo(file, y), mean, 2e-3) << y;
  }
  // A nearly smooth mirror loses almost nothing head-on or at a low angle; a rough one loses much more:
  // at alpha 1 head-on, half the facets reflect below the horizon before any masking.
  EXPECT_GT(albedo(file, kSize - 1, 0), 0.995);
  EXPECT_GT(albedo(file, 6, 0), 0.99);
  EXPECT_LT(albedo(file, 6, kSize - 1), albedo(file, 6, 0) - 0.2);
  EXPECT_LT(albedo(file, kSize - 1, kSize - 1), 0.5);
  EXPECT_LT(averageAlbedo(file, kSize - 1), 0.8);
  EXPECT_GT(averageAlbedo(file, kSize - 1), 0.4);
}

TEST_F(GgxTableFile, DamagedCopiesFailWithTheirOwnMessage) {
  const std::string good = generatedTable();
  ASSERT_EQ(good.size(), 32784u);
  const std::string header = "Invalid GGX energy table header";
  const std::string length = "Invalid GGX energy table checksum or length";
  const std::string values = "Invalid GGX energy table values";
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    std::string message;  // a prefix
  } cases[] = {
      {"wrong magic", [](std::string& f) { f[0] = 'X'; }, header},
      {"size 32", [](std::string& f) { setWord(f, 4, 32); }, header},
      {"three channels", [](std::string& f) { setWord(f, 8, 3); }, header},
      {"one byte more", [](std::string& f) { f.push_back('\0'); }, length},
      {"checksum", [](std::string& f) { f[12] = static_cast<char>(f[12] ^ 1); }, length},
      {"data changed", [](std::string& f) { f[100] = static_cast<char>(f[100] ^ 0x10); }, length},
      {"short header", [](std::string& f) { f.resize(10); }, "Incomplete scene file: "},
      {"short data", [](std::string& f) { f.resize(f.size() - 1); }, "Incomplete scene file: "},
      {"empty", [](std::string& f) { f.clear(); }, "Incomplete scene file: "},
      {"random bytes", [](std::string& f) { for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<char>(i * 131 + 7); },
       header},
      {"G = 0", [](std::string& f) { setHalf(f, 4 * 70 + 1, 0x0000); resealChecksum(f); }, values},
      {"G = -0", [](std::string& f) { setHalf(f, 4 * 70 + 1, 0x8000); resealChecksum(f); }, values},
      {"G above 1", [](std::string& f) { setHalf(f, 1, 0x3C01); resealChecksum(f); }, values},
      {"R NaN", [](std::string& f) { setHalf(f, 4 * 4095, 0x7E00); resealChecksum(f); }, values},
      {"R negative", [](std::string& f) { setHalf(f, 0, 0x8001); resealChecksum(f); }, values},
      {"B = -0", [](std::string& f) { setHalf(f, 4 * 9 + 2, 0x8000); resealChecksum(f); }, values},
      {"A below 1", [](std::string& f) { setHalf(f, 4 * 9 + 3, 0x3BFF); resealChecksum(f); }, values},
      {"R = 0, R = -0, R = 1 and G = 1 pass",
       [](std::string& f) {
         setHalf(f, 0, 0x0000);
         setHalf(f, 4, 0x8000);
         setHalf(f, 8, 0x3C00);
         setHalf(f, 9, 0x3C00);
         resealChecksum(f);
       },
       "(no exception)"},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    c.damage(bytes);
    EXPECT_THAT(readError(bytes), StartsWith(c.message)) << c.what;
  }
  // A short file names the file and the table, and the reader leaves the thread's stage as it was.
  LoadStage outer("scene.olr", "the outer stage");
  const std::string shortFile = readError(good.substr(0, 20));
  EXPECT_THAT(shortFile, HasSubstr(path_.string()));
  EXPECT_THAT(shortFile, HasSubstr("the GGX energy table"));
  EXPECT_EQ(currentLoadStage().path, fs::path("scene.olr"));
  EXPECT_STREQ(currentLoadStage().text, "the outer stage");
}

TEST_F(GgxTableFile, MissingFileIsRequired) {
  EXPECT_THROW(
      {
        try {
          readGgxEnergyTable(folder_ / "absent.bin");
        } catch (const gpu::PlayerFilesError& e) {
          EXPECT_STREQ(e.what(), "GGX energy table is required by this material cache");
          throw;
        }
      },
      std::runtime_error);
}

TEST(GgxTableNeed, OnlyWholeMaterialRecordsWithBitFiveOfWord24AskForIt) {
  std::vector<std::uint32_t> words(2 * 28, 0);
  words[24] = 0xFFFFFFDFu;  // every bit but 5
  EXPECT_FALSE(materialsNeedGgxTable(words));
  words[28 + 24] = 1u << 5;
  EXPECT_TRUE(materialsNeedGgxTable(words));
  words.resize(28 + 25);  // the second record is cut short: only whole records count
  EXPECT_FALSE(materialsNeedGgxTable(words));
  EXPECT_FALSE(materialsNeedGgxTable({}));
}

}  // namespace

}  // namespace ggx_energy_test

/*
 * Checks what a scene load does with the optional files reflection-maps.bin and
 * reflection-bitmaps.bin. A small scene is written to a folder, one of these files is added,
 * damaged or left out, and the loaded asset is compared with the log. Refusing such a file does
 * not fail the load: the error stays empty, a degraded line gives the reason and the materials use
 * their constants. Budgets come from environment variables, which belong to the whole process, so
 * a test that sets them has to clear them before it can return early.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/environment.h"
#include "platform/half_float.h"
#include "scene/reflection_payloads.h"
#include "scene_test_outcome.h"
#include "support/reflection_writer.h"

namespace reflection_payloads_test {

using namespace testsupport;
using scenetest::Outcome;
using scenetest::SceneFolder;

namespace {

// The companion files and layer records hold floats as 32-bit words, so values are written and
// compared by their bits.
std::uint32_t f(float v) { return floatBits(v); }

// A scene of N = 2 layers whose reflection file gives layer 1 and 2 these reflection flags.
SceneFolder reflectionScene(const std::string& name, std::uint32_t flags1, std::uint32_t flags2,
                            const char* tag = "OLM2") {
  SceneFolder s(name);
  s.materials.tag = tag;
  s.materials.layers = 2;
  s.write();
  // Comparing the tags as text works because they differ only in one final digit. A two-digit tag
  // such as OLM10 would sort before OLM4 and take the wrong branch.
  if (std::string(tag) >= "OLM4") s.writeSurface(s.surfaceSpec());
  std::vector<std::uint32_t> words;
  // Row 0 comes before the layers and has no flags, so two layers give three rows.
  const std::uint32_t flags[3] = {0, flags1, flags2};
  for (std::uint32_t flag : flags) {
    // Eight words make the 32 bytes passed to writeCompanion below. The first float is the colour
    // value that the missing-map test expects to be halved, and the fifth word holds the flags.
    const std::vector<std::uint32_t> r{f(0.8f), f(0.6f), f(0.4f), f(1.5f), flag, 0, 0, 0};
    words.insert(words.end(), r.begin(), r.end());
  }
  const char* magic = std::string(tag) <= "OLM6" ? "RFL1" : std::string(tag) == "OLM7" ? "RFL2" : "RFL3";
  s.writeCompanion("material-reflection.bin", magic, 32, words);
  return s;
}

// The layer count includes row 0, so a scene of two layers gives 3. The checksum is read from the
// scene, which ties the file to these materials.
RfmSpec mapsFor(const SceneFolder& s, std::uint32_t maps, std::uint32_t size) {
  RfmSpec spec;
  spec.layerCount = s.materials.layers + 1;
  spec.checksum = s.checksum();
  spec.maps = maps;
  spec.size = size;
  return spec;
}

// The layer table starts as zeros, meaning that no layer uses a record. Callers enter record
// numbers counted from 1, so 1 selects records[0].
RfbSpec bitmapsFor(const SceneFolder& s) {
  RfbSpec spec;
  spec.layerCount = s.materials.layers + 1;
  spec.checksum = s.checksum();
  spec.layerTable.assign(spec.layerCount, 0);
  spec.records = {rfbRecord(0)};
  spec.bitmaps = {RfbBitmap{}};
  return spec;
}

// The trailing newline makes a match cover the message to its end, so extra text after it is
// noticed.
std::string degradedLine(const char* file, const std::string& text) {
  return std::string("SCENE PAYLOAD DEGRADED ") + file + ": " + text + "\n";
}

// Also removes the texture service switch, which the bitmap budget test sets. Removing a variable
// that is not set does no harm to the tests that call this first.
void clearBudgets() {
  for (const char* name : {"HALVANE_REFLECTION_MAP_BUDGET_MB", "HALVANE_REFLECTION_BITMAP_BUDGET_MB", "HALVANE_TEXTURE_SERVICE"})
    platform::unsetEnvironment(name);
}

}  // namespace

TEST(ReflectionMaps, DownsamplingRoundsToNearestEven) {
  // Two 2 x 2 maps shrunk to 1 x 1; channel sums / 4 that fall exactly between two half floats.
  // 0x3BFF + 0x3BFE = 4093 x 2^-11: / 4 = 2046.5 x 2^-12, a tie that rounds down to 2046 (0x37FE).
  // 0x3BFF + 0x3BFC = 4091 x 2^-11: / 4 = 2045.5 x 2^-12, a tie that rounds up to 2046 (0x37FE).
  const std::uint16_t source[16] = {0x3BFF, 0x3BFF, 0x3C00, 0x0000, 0x3BFE, 0x3BFC, 0x3C00, 0x0000,
                                    0x0000, 0x0000, 0x3C00, 0x0000, 0x0000, 0x0000, 0x3C00, 0x0000};
  std::uint16_t out[4] = {};
  downsampleReflectionMap(source, 2, 1, out);
  EXPECT_EQ(out[0], 0x37FE);
  EXPECT_EQ(out[1], 0x37FE);
  EXPECT_EQ(out[2], 0x3C00);  // four times 1.0 stays 1.0
  EXPECT_EQ(out[3], 0x0000);

  // Factor 4 over an 8 x 8 map into 2 x 2: each output texel averages its own 4 x 4 block.
  std::vector<std::uint16_t> big(8 * 8 * 4);
  // Fills the upper left quarter with 1.0, the upper right with 0 and the lower half with 0.5. A
  // block read from the wrong place would give a different average.
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 8; ++x)
      for (int c = 0; c < 4; ++c) big[(y * 8 + x) * 4 + static_cast<std::size_t>(c)] = (x < 4 && y < 4) ? 0x3C00 : (y >= 4 ? 0x3800 : 0);
  std::uint16_t small[16] = {};
  downsampleReflectionMap(big.data(), 8, 2, small);
  EXPECT_EQ(small[0], 0x3C00);
  // Four values make a texel, so indexes 0, 4, 8 and 12 are upper left, upper right, lower left
  // and lower right.
  EXPECT_EQ(small[4], 0x0000);
  EXPECT_EQ(small[8], 0x3800);
  EXPECT_EQ(small[12], 0x3800);
  // 0x0001 is the smallest half above zero. It must survive the round trip instead of being
  // flushed to 0.
  EXPECT_EQ(platform::floatToHalf(platform::halfToFloat(0x0001)), 0x0001);
}

TEST(ReflectionMaps, BudgetOverride) {
  platform::setEnvironment("HALVANE_REFLECTION_MAP_BUDGET_MB", "100");
  // 100 x 1048576 = 104857600. The override replaces the result for a 4096 MiB adapter and is not
  // raised to the usual 512 MiB minimum.
  EXPECT_EQ(reflectionMapBudget(4096ull << 20), 104857600u);
  // Zero does not mean a budget of nothing: the result must still lie between 512 MiB and 2 GiB.
  platform::setEnvironment("HALVANE_REFLECTION_MAP_BUDGET_MB", "0");
  EXPECT_GE(reflectionMapBudget(0), 0x20000000u);
  EXPECT_LE(reflectionMapBudget(0), 0x80000000u);
  clearBudgets();
}

TEST(ReflectionMaps, BudgetIsASixteenthOfTheAdapterClampedTo512MiBTo2GiB) {
  // A variable left in the environment would override the computed budget and make the cases
  // meaningless.
  clearBudgets();
  // 4096 / 16 = 256 MiB is raised to 512, 16384 / 16 = 1024 is kept, 32768 / 16 = 2048 meets the
  // upper limit exactly, and 65536 / 16 = 4096 is cut to it.
  const struct {
    std::uint64_t dedicatedMiB;
    std::uint64_t budget;
  } cases[] = {
      {0, 0x20000000u}, {4096, 0x20000000u}, {16384, 0x40000000u}, {32768, 0x80000000u}, {65536, 0x80000000u},
  };
  for (const auto& c : cases) EXPECT_EQ(reflectionMapBudget(c.dedicatedMiB << 20), c.budget) << c.dedicatedMiB;
}

TEST(ReflectionMaps, MissingMapsHalveMappedColours) {
  // The flags differ in bit 3, which marks a layer as reflection-mapped. Layer 1 has it and layer
  // 2 does not, so only layer 1 may change.
  SceneFolder s = reflectionScene("no-maps", 0x09, 0x01);
  const Outcome o = scenetest::loadScene(s);
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.count("SCENE PAYLOAD DEGRADED "), 1u);
  EXPECT_TRUE(o.logs(degradedLine("reflection-maps.bin", "1 reflection-mapped and 0 diffuse-mapped materials shown "
                                                         "without their map (reflection colour x 0.5 / albedo texture)")))
      << o.log;
  // 0.8 x 0.5 = 0.4. The mapped bit is cleared as well, turning 0x09 into 0x01, so the layer no
  // longer asks for a map.
  EXPECT_EQ(o.asset->layerRecords[1].words[20], f(0.4f));
  EXPECT_EQ(o.asset->layerRecords[1].words[24], 0x01u);
  EXPECT_EQ(o.asset->layerRecords[2].words[20], f(0.8f));
  // Without a file the asset still holds one 1 x 1 map with its four channels at 1.0, so size and
  // count are never 0 here.
  EXPECT_EQ(o.asset->reflectionMapTexels, std::vector<std::uint16_t>(4, 0x3C00));
  EXPECT_EQ(o.asset->reflectionMapSize, 1u);
  EXPECT_EQ(o.asset->reflectionMapCount, 1u);
}

TEST(ReflectionMaps, ShrunkToTheBudget) {
  // Two maps of 512 x 512 texels with 4 half floats take 4 MiB. At 256 x 256 they take 2 x 65536 x
  // 8 bytes = 1 MiB, which fits exactly, so one halving is enough.
  platform::setEnvironment("HALVANE_REFLECTION_MAP_BUDGET_MB", "1");
  SceneFolder s = reflectionScene("shrunk", 0x09, 0x09);
  RfmSpec spec = mapsFor(s, 2, 512);
  // Map numbers count from 1 and 0 means none; row 0 stays empty.
  spec.assignments = {{0, 0}, {1, 0}, {2, 0}};
  spec.value = [](std::uint32_t map, std::uint64_t i) -> std::uint16_t {
    // i counts single channel values, so dividing by 4 gives the texel and the remainder by 512
    // its column.
    const std::uint64_t x = (i / 4) % 512;
    return map == 0 ? (x % 2 ? 0x3C00 : 0x0000) : 0x3400;  // stripes of 1 and 0 average to 0.5
  };
  scenetest::writeBytes(s.folder / "reflection-maps.bin", buildReflectionMaps(spec));
  const Outcome o = scenetest::loadScene(s);
  // Done before the assertions, because a failing ASSERT returns at once and would leave the
  // budget set for later tests.
  clearBudgets();
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.count("SCENE PAYLOAD DEGRADED "), 1u) << o.log;
  EXPECT_TRUE(o.logs(degradedLine("reflection-maps.bin",
                                  "2 maps of 512 px exceed the 1 MB reflection-map budget of this GPU; shown at 256 px")))
      << o.log;
  EXPECT_EQ(o.asset->reflectionMapSize, 256u);
  EXPECT_EQ(o.asset->reflectionMapCount, 2u);
  ASSERT_EQ(o.asset->reflectionMapTexels.size(), 256u * 256u * 4u * 2u);
  EXPECT_EQ(o.asset->reflectionMapTexels[0], 0x3800);
  // The second map starts after 256 x 256 x 4 values. Its constant 0x3400 must be unchanged, which
  // shows that the maps are shrunk separately.
  EXPECT_EQ(o.asset->reflectionMapTexels[256 * 256 * 4 + 7], 0x3400);
  EXPECT_EQ(o.asset->layerRecords[1].words[25], 1u);
  EXPECT_EQ(o.asset->layerRecords[2].words[25], 2u);
}

TEST(ReflectionMaps, MoreMapsThanOneArrayHolds) {
  SceneFolder s = reflectionScene("many", 0x09, 0x09);
  RfmSpec spec = mapsFor(s, 2049, 1);
  // Layer 1 uses the first map and layer 2 the last one, which falls just past the limit of 2048
  // and is lost.
  spec.assignments = {{0, 0}, {1, 0}, {2049, 0}};
  scenetest::writeBytes(s.folder / "reflection-maps.bin", buildReflectionMaps(spec));
  const Outcome o = scenetest::loadScene(s);
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.asset->reflectionMapCount, 2048u);
  EXPECT_TRUE(o.logs(degradedLine("reflection-maps.bin",
                                  "2049 maps are more than one texture array holds; maps after 2048 use their constants")));
  EXPECT_TRUE(o.logs(degradedLine("reflection-maps.bin", "1 reflection-mapped and 0 diffuse-mapped materials shown "
                                                         "without their map (reflection colour x 0.5 / albedo texture)")));
  EXPECT_TRUE(o.logs(degradedLine("reflection-maps.bin",
                                  "1 lobe / mask / colour map references without a loaded slice use their constants")));
  // Map 1 is the only one of the 2048 kept maps in use, which leaves 2047. Counting all 2049 less
  // the two named ones gives the same number, so this line does not tell the two ways apart.
  EXPECT_TRUE(o.logs(degradedLine("reflection-maps.bin", "2047 maps are not referenced by any material"))) << o.log;
  EXPECT_EQ(o.count("SCENE PAYLOAD DEGRADED "), 4u);
}

TEST(ReflectionMaps, Refusals) {
  struct Case {
    const char* name;
    std::uint32_t flags1;
    std::function<void(RfmSpec&)> change;
    // Two values are special: an empty reason means the file must be accepted, and "short" selects
    // the truncated file and its own message.
    std::string reason;
  };
  // The half-float cases sit at the edges of the allowed range 0 to 1. 0x3C00 is 1.0 and passes,
  // 0x3C01 is the next value up and is refused; 0x8000 is negative zero and passes, 0x8001 is the
  // first value below zero and is refused.
  const std::vector<Case> cases = {
      {"half above 1", 0x09, [](auto& m) { m.value = [](auto, auto i) -> std::uint16_t { return i == 3 ? 0x3C01 : 0x3800; }; },
       "Invalid reflection texture value"},
      {"smallest negative half", 0x09, [](auto& m) { m.value = [](auto, auto i) -> std::uint16_t { return i == 1 ? 0x8001 : 0x3800; }; },
       "Invalid reflection texture value"},
      {"negative zero and one", 0x09, [](auto& m) { m.value = [](auto, auto i) -> std::uint16_t { return i == 1 ? 0x8000 : 0x3C00; }; }, ""},
      {"map on a layer without reflection", 0x00, [](auto&) {}, "Invalid reflection/diffuse map assignment"},
      {"map without the mapped flag", 0x01, [](auto&) {}, "Missing or unexpected reflection map assignment"},
      {"diffuse map below tag 8", 0x09, [](auto& m) { m.assignments[1] = {1, 1}; }, "Invalid reflection/diffuse map assignment"},
      {"map number above M", 0x09, [](auto& m) { m.assignments[1] = {3, 0}; }, "Invalid reflection/diffuse map assignment"},
      {"one byte more", 0x09, [](auto& m) { m.extraBytes = 1; }, "Unexpected reflection map payload"},
      {"size 3", 0x09, [](auto& m) { m.size = 3; }, "Reflection maps do not match material cache"},
      {"short", 0x09, [](auto& m) { m.maps = 3; m.extraBytes = 0; }, "short"},
  };
  for (const Case& c : cases) {
    SceneFolder s = reflectionScene("refusals", c.flags1, 0);
    RfmSpec spec = mapsFor(s, 2, 2);
    // Only layer 1 names a map, so each case's flags for that layer decide whether the assignment
    // is valid.
    spec.assignments = {{0, 0}, {1, 0}, {0, 0}};
    c.change(spec);
    std::string bytes = buildReflectionMaps(spec);
    // The header still describes the full size, so the reader runs out of data 10 bytes before the
    // end.
    if (c.reason == "short") bytes.resize(bytes.size() - 10);
    scenetest::writeBytes(s.folder / "reflection-maps.bin", bytes);
    const Outcome o = scenetest::loadScene(s);
    ASSERT_EQ(o.error, "") << c.name;
    const std::string prefix =
        "SCENE PAYLOAD DEGRADED reflection-maps.bin: ignored, mapped reflection / diffuse / lobe / mask inputs use their constants (";
    if (c.reason.empty()) {
      // Only the refusal prefix is ruled out. A remark about the second map, which no layer uses,
      // would not fail an accepted file.
      EXPECT_FALSE(o.logs(prefix)) << c.name << o.log;
      EXPECT_EQ(o.asset->reflectionMapCount, 2u) << c.name;
    } else if (c.reason == "short") {
      EXPECT_TRUE(o.logs(prefix + scenetest::e1Short(s.folder / "reflection-maps.bin", "the reflection maps") + ")\n"))
          << c.name << o.log;
    } else {
      EXPECT_TRUE(o.logs(prefix + c.reason + " (reflection-maps.bin))\n")) << c.name << o.log;
      // After a refusal only the single default map is left, and word 25 is 0, so the layer names
      // no slice.
      EXPECT_EQ(o.asset->reflectionMapCount, 1u);
      EXPECT_EQ(o.asset->layerRecords[1].words[25], 0u);
    }
  }
}

TEST(ReflectionBitmaps, ServedByTheTextureService) {
  SceneFolder s = reflectionScene("service", 0x09, 0x01);
  RfbSpec spec = bitmapsFor(s);
  spec.layerTable = {0, 1, 0};
  scenetest::writeBytes(s.folder / "reflection-bitmaps.bin", buildReflectionBitmaps(spec));
  const Outcome o = scenetest::loadScene(s);
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.count("SCENE PAYLOAD DEGRADED "), 0u) << o.log;
  EXPECT_TRUE(o.logs("REFLECTION BITMAPS bitmaps=1 records=1 bytes=84 reduced=0 budget_mb=")) << o.log;
  EXPECT_TRUE(o.logs(" floor=512 served_by=texture-service\n"));
  ASSERT_EQ(o.asset->reflectionBitmaps.size(), 1u);
  // The texture service supplies the pixels, so the asset keeps the description of the bitmap and
  // its mip count but no payload. The log still reports its 84 bytes.
  EXPECT_TRUE(o.asset->reflectionBitmaps[0].payload.empty());
  EXPECT_EQ(o.asset->reflectionBitmaps[0].mipCount, 3u);
  ASSERT_EQ(o.asset->extensionRecords.size(), 12u);
  EXPECT_EQ(o.asset->extensionRecords[4], 0x3F800000u);
  // The top bit sets a bitmap record apart from a map slice, which the map tests find in this same
  // word as a plain 1 or 2. With N = 2 and v = 1 the rest is 7 x 3 + 3 x 0 = 21.
  EXPECT_EQ(o.asset->layerRecords[1].words[25], 21u | 0x80000000u);  // 7 (N + 1) + 3 (v - 1)
}

TEST(ReflectionBitmaps, TopLevelsDroppedToTheBudget) {
  // With the service switched off, the payloads stay in the asset, where their sizes and bytes can
  // be checked.
  platform::setEnvironment("HALVANE_TEXTURE_SERVICE", "0");
  platform::setEnvironment("HALVANE_REFLECTION_BITMAP_BUDGET_MB", "1");
  SceneFolder s = reflectionScene("budget", 0x09, 0x09);
  RfbSpec spec = bitmapsFor(s);
  spec.layerTable = {0, 1, 2};
  spec.records = {rfbRecord(0), rfbRecord(1)};
  spec.bitmaps = {RfbBitmap{4, 1024, 1024}, RfbBitmap{1, 64, 32}};
  spec.flags = 1;  // content keys stored after the entries: the second entry is read where it is
  scenetest::writeBytes(s.folder / "reflection-bitmaps.bin", buildReflectionBitmaps(spec));
  const Outcome o = scenetest::loadScene(s);
  clearBudgets();
  ASSERT_EQ(o.error, "");
  const std::uint64_t full0 = rfbPayloadBytes(spec.bitmaps[0]), full1 = rfbPayloadBytes(spec.bitmaps[1]);
  // The top level of 1024 x 1024 at 4 bytes is 4 MiB. The levels left, from 512 down to 1, still
  // take 1398100 bytes, above the 1048576 allowed, but dropping stops at the floor of 512.
  const std::uint64_t kept0 = full0 - 1024 * 1024 * 4;
  EXPECT_TRUE(o.logs("REFLECTION BITMAPS bitmaps=2 records=2 bytes=" + std::to_string(kept0 + full1) +
                     " reduced=1 budget_mb=1 floor=512\n"))
      << o.log;
  ASSERT_EQ(o.asset->reflectionBitmaps.size(), 2u);
  const ReflectionBitmap& b = o.asset->reflectionBitmaps[0];
  EXPECT_EQ(b.width, 512u);
  EXPECT_EQ(b.height, 512u);
  // Halving 512 down to 1 gives 10 levels, one fewer than the 11 of the full bitmap.
  EXPECT_EQ(b.mipCount, 10u);
  ASSERT_EQ(b.payload.size(), kept0);
  // Byte 5 of the kept data is byte 5 after the dropped level, so the smaller levels are taken
  // over as stored and not computed again.
  EXPECT_EQ(b.payload[5], rfbPayloadByte(0, 1024 * 1024 * 4 + 5));
  EXPECT_EQ(o.asset->reflectionBitmaps[1].payload.size(), full1);
  // Record 2 lies one step of 3 after the first: 21 + 3 = 24, with the top bit set.
  EXPECT_EQ(o.asset->layerRecords[2].words[25], (21u + 3u) | 0x80000000u);
}

TEST(ReflectionBitmaps, Refusals) {
  struct Case {
    const char* name;
    std::uint32_t flags1;
    bool withReflection;
    std::function<void(RfbSpec&)> change;
    std::string reason;
  };
  // Most rows damage the bitmap file by a single value, such as a payload size of 83 where 84 is
  // right. Two rows leave it intact and change the scene instead: one has no reflection file, the
  // other a layer without the mapped bit.
  const std::vector<Case> cases = {
      {"one byte longer", 0x09, true, [](auto& b) { b.extraBytes = 1; }, "Reflection bitmaps do not match material cache"},
      {"no reflection file", 0x09, false, [](auto&) {}, "Reflection bitmaps do not match material cache"},
      {"floor 3", 0x09, true, [](auto& b) { b.floor = 3; }, "Reflection bitmaps do not match material cache"},
      {"layer without the mapped flag", 0x01, true, [](auto&) {}, "Invalid reflection bitmap assignment"},
      {"value above R", 0x09, true, [](auto& b) { b.layerTable[1] = 2; }, "Invalid reflection bitmap assignment"},
      {"record names bitmap B", 0x09, true, [](auto& b) { b.records[0][0] = 1; }, "Invalid reflection bitmap record"},
      {"record word 7", 0x09, true, [](auto& b) { b.records[0][7] = 1; }, "Invalid reflection bitmap record"},
      {"mip count", 0x09, true, [](auto& b) { b.bitmaps[0].mipsOverride = 2; }, "Invalid reflection bitmap"},
      {"format 5", 0x09, true, [](auto& b) { b.bitmaps[0].format = 5; }, "Invalid reflection bitmap"},
      {"payload size", 0x09, true, [](auto& b) { b.bitmaps[0].sizeOverride = 83; }, "Invalid reflection bitmap payload"},
  };
  for (const Case& c : cases) {
    SceneFolder s = reflectionScene("refusals", c.flags1, 0);
    // Removed only after the scene has been written, so the materials and their checksum stay
    // valid and the missing file is the one difference.
    if (!c.withReflection) std::filesystem::remove(s.folder / "material-reflection.bin");
    RfbSpec spec = bitmapsFor(s);
    spec.layerTable = {0, 1, 0};
    c.change(spec);
    scenetest::writeBytes(s.folder / "reflection-bitmaps.bin", buildReflectionBitmaps(spec));
    const Outcome o = scenetest::loadScene(s);
    ASSERT_EQ(o.error, "") << c.name;
    EXPECT_TRUE(o.logs("SCENE PAYLOAD DEGRADED reflection-bitmaps.bin: ignored, reflection-mapped materials use their "
                       "constants (" + c.reason + " (reflection-bitmaps.bin))\n"))
        << c.name << "\n" << o.log;
    // A refused file leaves nothing behind, neither bitmaps nor records, even if only one entry
    // was wrong.
    EXPECT_TRUE(o.asset->reflectionBitmaps.empty());
    EXPECT_TRUE(o.asset->extensionRecords.empty());
  }
}

// The same assignment is stored in two files, and the load reports how many layers differ. A
// difference is only logged; the load itself succeeds in both passes.
TEST(ReflectionBitmaps, MaterialRecordsRowsComparedWithTheLayerTable) {
  for (const bool agree : {true, false}) {
    SceneFolder s = reflectionScene("records", 0x09, 0x01);
    RfbSpec spec = bitmapsFor(s);
    spec.layerTable = {0, 1, 0};
    scenetest::writeBytes(s.folder / "reflection-bitmaps.bin", buildReflectionBitmaps(spec));
    MaterialRecordsSpec records = s.recordsSpec();
    // The top bit with number 1 in the low bits agrees with the 1 that the layer table holds for
    // layer 1.
    records.layers[1].reflection = 0x80000001u;
    // The layer table has 0 for layer 2, so this adds exactly one disagreeing layer, the layers=1
    // of the message.
    if (!agree) records.layers[2].reflection = 0x80000001u;
    s.writeRecords(records);
    const Outcome o = scenetest::loadScene(s);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.logs("MATERIAL RECORDS reflection rows disagree with reflection-bitmaps.bin layers=1\n"), !agree) << o.log;
  }
}

}  // namespace reflection_payloads_test

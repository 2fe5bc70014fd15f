/*
 * Checks how the optics, emission, shadow and reflection companions fill the per-layer records,
 * and what happens when one is absent or malformed. A load has three outcomes here: it succeeds
 * quietly, it succeeds with one degraded line while the refused companion's words keep their
 * defaults, or it fails with an error when the material tag requires a companion or the lobes
 * conflict. The large table writes a scene per case, adds the companion, loads it and sorts the
 * result by the case's expected text. Separate tests cover the defaults, the limits of a rollback
 * and a file that ends too early.
 */
#include <gtest/gtest.h>

#include <functional>

#include "scene/layer_records.h"
#include "scene_test_outcome.h"

namespace layer_records_test {

using namespace testsupport;
using scenetest::Outcome;
using scenetest::SceneFolder;
using scenetest::loadScene;

namespace {

// Flag bits in a face word, above the layer number: 2 | kGlass is a glass face that uses layer 2.
constexpr std::uint32_t kGlass = 1u << 28, kPureDiffuse = 1u << 27;

std::uint32_t f(float v) { return floatBits(v); }

// N + 1 records of the given words, one record per layer.
std::vector<std::uint32_t> records(std::uint32_t count, std::vector<std::uint32_t> each,
                                   std::function<void(std::uint32_t, std::vector<std::uint32_t>&)> change = {}) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t layer = 0; layer < count; ++layer) {
    // A new copy per layer, so an edit to one record does not carry over to the next. The callback
    // may replace the whole vector but must keep its length, or the records after it shift.
    std::vector<std::uint32_t> r = each;
    if (change) change(layer, r);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

// IOR, then three transmission colour components that differ, so that a swapped component would
// show.
const std::vector<std::uint32_t> kOptics{f(1.5f), f(0.5f), f(0.25f), f(1.0f)};
// These eight words land in words 20 to 27 of a layer record: word 3 is the IOR (word 23), word 4
// the flags (word 24) and word 5 the float diffuse value (word 25). The last two are reserved and
// must be 0.
const std::vector<std::uint32_t> kReflection{f(1), f(1), f(1), f(1.5f), 0, 0, 0, 0};

// Callers give the reason without its file suffix. The closing newline makes a match cover the
// line to its end, so extra text after the reason would fail.
std::string degraded(const char* file, const char* consequence, const std::string& reason) {
  return std::string("SCENE PAYLOAD DEGRADED ") + file + ": " + consequence + " (" + reason + " (" + file + "))\n";
}

}  // namespace

TEST(LayerRecords, DefaultsWithoutCompanions) {
  SceneFolder s("defaults");
  s.materials.layers = 2;
  s.write();
  const Outcome o = loadScene(s);
  ASSERT_EQ(o.error, "");
  ASSERT_EQ(o.asset->layerRecords.size(), 3u);
  // Layer 0 gets the same defaults as the others. The two IORs are separate: word 0 comes from the
  // optics and defaults to 1.33, word 23 comes from the reflection and defaults to 1.5.
  for (const LayerRecord& r : o.asset->layerRecords) {
    EXPECT_EQ(r.words[0], f(1.33f));
    EXPECT_EQ(r.words[1], f(1.0f));
    EXPECT_EQ(r.words[7], 0u);
    EXPECT_EQ(r.words[20], f(1.0f));
    EXPECT_EQ(r.words[23], f(1.5f));
    EXPECT_EQ(r.words[24], 0u);
  }
}

TEST(LayerRecords, CompanionFilesTable) {
  struct Case {
    const char* name;
    // The tag decides which companions are required and which magic a companion needs: a
    // reflection file is RFL1 for OLM2 but RFL2 for OLM7.
    const char* tag;
    std::vector<std::uint32_t> faceFlags;
    std::function<void(const SceneFolder&)> write;
    std::string expected;  // "" loads without a degraded line; "D:<line>" degrades; else the fatal error
    std::function<void(const Asset&)> check;
  };
  // Must stay one more than the layer count set in the loop below, because a companion has a
  // record for layer 0 too.
  const std::uint32_t n1 = 3;  // N = 2
  // The companions differ in strictness: one extra byte is accepted after the optics but degrades
  // the emission. Absence differs by tag as well: OLM3 and OLM9 fail without shadows and OLM6
  // fails without reflection, while OLM5 falls back to the default reflection. Reflection flags
  // depend on the tag and on each other: 0x41 is refused for OLM2 and accepted for OLM7, and 0x81
  // is refused where 0xC1 loads, so bit 0x80 needs bit 0x40.
  const std::vector<Case> cases = {
      {"optics", "OLM2", {}, [&](auto& s) { s.writeCompanion("material-optics.bin", "OPT1", 16, records(n1, kOptics)); }, "",
       [](const Asset& a) { EXPECT_EQ(a.layerRecords[2].words[0], f(1.5f)); EXPECT_EQ(a.layerRecords[1].words[2], f(0.25f)); }},
      {"optics one byte more", "OLM2", {},
       [&](auto& s) { s.writeCompanion("material-optics.bin", "OPT1", 16, records(n1, kOptics), 1); }, "", {}},
      {"optics IOR 0.5", "OLM2", {},
       [&](auto& s) { s.writeCompanion("material-optics.bin", "OPT1", 16, records(n1, kOptics, [](auto l, auto& r) { if (l == 1) r[0] = f(0.5f); })); },
       "D:" + degraded("material-optics.bin", "ignored, IOR and transmission colours use their defaults", "Invalid material IOR"),
       [](const Asset& a) { EXPECT_EQ(a.layerRecords[2].words[0], f(1.33f)); }},
      {"optics transmission 2", "OLM2", {},
       [&](auto& s) { s.writeCompanion("material-optics.bin", "OPT1", 16, records(n1, kOptics, [](auto, auto& r) { r[3] = f(2); })); },
       "D:" + degraded("material-optics.bin", "ignored, IOR and transmission colours use their defaults", "Invalid material transmission color"), {}},
      {"optics checksum", "OLM2", {},
       [&](auto& s) { scenetest::writeBytes(s.folder / "material-optics.bin", buildCompanion("OPT1", n1, 16, s.checksum() ^ 1, records(n1, kOptics))); },
       "D:" + degraded("material-optics.bin", "ignored, IOR and transmission colours use their defaults", "Material optics do not match material cache"), {}},
      {"emission", "OLM2", {},
       [&](auto& s) {
         s.writeCompanion("material-emission.bin", "EMI2", 64, records(n1, std::vector<std::uint32_t>(16, 0), [](auto l, auto& r) {
           // Word 3 holds the emission flags and word 0 the first radiance component; they arrive
           // in words 7 and 4 of the layer record.
           if (l == 2) { r[3] = 1; r[0] = f(5); }
         }));
       }, "", [](const Asset& a) { EXPECT_EQ(a.layerRecords[2].words[7], 1u); EXPECT_EQ(a.layerRecords[2].words[4], f(5)); }},
      {"emission one byte more", "OLM2", {},
       [&](auto& s) { s.writeCompanion("material-emission.bin", "EMI2", 64, records(n1, std::vector<std::uint32_t>(16, 0)), 1); },
       "D:" + degraded("material-emission.bin", "ignored, no material emits light", "Unexpected material emission payload"), {}},
      {"emission interior map", "OLM2", {},
       [&](auto& s) {
         s.writeCompanion("material-emission.bin", "EMI2", 64, records(n1, std::vector<std::uint32_t>(16, 0), [](auto l, auto& r) {
           // The flags 96 are 32 + 64; the next case shows that 64 without 32 is refused. Word 11
           // would be a NaN if read as a float, yet this row loads, so its meaning depends on the
           // flags.
           if (l == 1) r = {0, 0, 0, 96, f(2), f(2), f(1), f(0.5f), f(100), f(100), f(7), 0xFFFFFFFF, 0, 0, 0, 0};
         }));
       }, "", {}},
      {"emission flags 64", "OLM2", {},
       [&](auto& s) {
         s.writeCompanion("material-emission.bin", "EMI2", 64, records(n1, std::vector<std::uint32_t>(16, 0), [](auto l, auto& r) { if (l == 1) r[3] = 64; }));
       }, "D:" + degraded("material-emission.bin", "ignored, no material emits light", "Invalid material emission flags"), {}},
      {"emission on layer 0", "OLM2", {},
       [&](auto& s) {
         // The same flag value 1 loads on layer 2 in the first emission case; layer 0 may not
         // emit.
         s.writeCompanion("material-emission.bin", "EMI2", 64, records(n1, std::vector<std::uint32_t>(16, 0), [](auto l, auto& r) { if (l == 0) r[3] = 1; }));
       }, "D:" + degraded("material-emission.bin", "ignored, no material emits light", "Invalid material emission flags"), {}},
      {"emission radiance without flags", "OLM2", {},
       [&](auto& s) {
         // The shorter EMI1 record has four words. Radiance with flags 0 contradicts itself and is
         // refused rather than taken as black.
         s.writeCompanion("material-emission.bin", "EMI1", 16, records(n1, {f(1), 0, 0, 0}));
       }, "D:" + degraded("material-emission.bin", "ignored, no material emits light", "Invalid material emission radiance"), {}},
      {"emission gradient middle", "OLM2", {},
       [&](auto& s) {
         // The flags are 16 + 1, and under them word 11 is the gradient middle, for which 1 is out
         // of range.
         s.writeCompanion("material-emission.bin", "EMI2", 64, records(n1, std::vector<std::uint32_t>(16, 0), [](auto l, auto& r) { if (l == 1) { r[3] = 17; r[11] = f(1); } }));
       }, "D:" + degraded("material-emission.bin", "ignored, no material emits light", "Invalid emission gradient middle"), {}},
      {"emission on tag 1", "OLM1", {},
       [&](auto& s) { s.writeCompanion("material-emission.bin", "EMI1", 16, records(n1, {0, 0, 0, 0})); },
       "D:" + degraded("material-emission.bin", "ignored, no material emits light", "Material emission does not match OLM2 material cache"), {}},
      {"shadows on glass", "OLM2", {2 | kGlass},
       [&](auto& s) { s.writeCompanion("material-shadows.bin", "SHD1", 16, records(n1, {0, 0, 0, 0}, [](auto l, auto& r) { if (l == 2) r = {f(0.5f), f(0.5f), f(0.5f), 1}; })); },
       "", [](const Asset& a) { EXPECT_EQ(a.layerRecords[2].words[19], 1u); EXPECT_EQ(a.layerRecords[2].words[16], f(0.5f)); }},
      {"shadow on a layer without glass", "OLM2", {2},
       [&](auto& s) { s.writeCompanion("material-shadows.bin", "SHD1", 16, records(n1, {0, 0, 0, 0}, [](auto l, auto& r) { if (l == 2) r = {f(0.5f), f(0.5f), f(0.5f), 1}; })); },
       "D:" + degraded("material-shadows.bin", "ignored, glass casts opaque shadows", "Invalid material shadow flags"),
       [](const Asset& a) { EXPECT_EQ(a.layerRecords[2].words[19], 0u); }},
      {"shadow colour without flag", "OLM2", {},
       [&](auto& s) { s.writeCompanion("material-shadows.bin", "SHD1", 16, records(n1, {f(0.1f), 0, 0, 0})); },
       "D:" + degraded("material-shadows.bin", "ignored, glass casts opaque shadows", "Invalid shadow transmission color"), {}},
      {"tag 3 without shadows", "OLM3", {}, [](auto&) {}, "OLM3 requires its material shadow companion (material-shadows.bin)", {}},
      {"tag 9 without shadows", "OLM9", {}, [&](auto& s) { s.writeCompanion("material-reflection.bin", "RFL3", 32, records(n1, kReflection)); },
       "OLM9 requires source shadow companion (material-shadows.bin)", {}},
      {"tag 6 without reflection", "OLM6", {}, [](auto&) {}, "OLM6/7 requires source reflection companion (material-reflection.bin)", {}},
      {"tag 5 without reflection", "OLM5", {}, [](auto&) {}, "",
       [](const Asset& a) { EXPECT_EQ(a.layerRecords[1].words[22], f(1)); EXPECT_EQ(a.layerRecords[1].words[23], f(1.5f)); }},
      {"reflection", "OLM7", {},
       [&](auto& s) { s.writeCompanion("material-reflection.bin", "RFL2", 32, records(n1, kReflection, [](auto l, auto& r) { if (l == 1) { r[4] = 0x81; r[5] = f(0.2f); r[0] = f(0.5f); } })); },
       "D:" + degraded("material-reflection.bin", "ignored, materials use the default reflection", "Invalid float diffuse flags"), {}},
      {"reflection float diffuse", "OLM7", {},
       [&](auto& s) { s.writeCompanion("material-reflection.bin", "RFL2", 32, records(n1, kReflection, [](auto l, auto& r) { if (l == 1) { r[4] = 0xC1; r[5] = f(0.2f); r[0] = f(0.5f); } })); },
       "", [](const Asset& a) { EXPECT_EQ(a.layerRecords[1].words[24], 0xC1u); EXPECT_EQ(a.layerRecords[1].words[25], f(0.2f)); EXPECT_EQ(a.layerRecords[1].words[20], f(0.5f)); }},
      {"reflection magic of another tag", "OLM7", {},
       [&](auto& s) { s.writeCompanion("material-reflection.bin", "RFL1", 32, records(n1, kReflection)); },
       "D:" + degraded("material-reflection.bin", "ignored, materials use the default reflection", "Material reflection does not match material cache"), {}},
      {"reflection flags on layer 0", "OLM2", {},
       [&](auto& s) { s.writeCompanion("material-reflection.bin", "RFL1", 32, records(n1, kReflection, [](auto l, auto& r) { if (l == 0) r[4] = 1; })); },
       "D:" + degraded("material-reflection.bin", "ignored, materials use the default reflection", "Invalid reflection flags"), {}},
      {"reflection flags above tag mask", "OLM2", {},
       [&](auto& s) { s.writeCompanion("material-reflection.bin", "RFL1", 32, records(n1, kReflection, [](auto l, auto& r) { if (l == 1) r[4] = 0x41; })); },
       "D:" + degraded("material-reflection.bin", "ignored, materials use the default reflection", "Invalid reflection flags"), {}},
      {"reflection IOR 0", "OLM2", {},
       [&](auto& s) { s.writeCompanion("material-reflection.bin", "RFL1", 32, records(n1, kReflection, [](auto, auto& r) { r[3] = 0; })); },
       "D:" + degraded("material-reflection.bin", "ignored, materials use the default reflection", "Invalid reflection IOR or reserved data"), {}},
      {"reflection reserved word", "OLM2", {},
       [&](auto& s) { s.writeCompanion("material-reflection.bin", "RFL1", 32, records(n1, kReflection, [](auto, auto& r) { r[6] = f(0.5f); })); },
       "D:" + degraded("material-reflection.bin", "ignored, materials use the default reflection", "Invalid float diffuse or reserved reflection data"), {}},
      {"delta mirror on a pure diffuse face", "OLM7", {kPureDiffuse | 1},
       [&](auto& s) { s.writeCompanion("material-reflection.bin", "RFL2", 32, records(n1, kReflection, [](auto l, auto& r) { if (l == 1) r[4] = 0x41; })); },
       "Delta mirror conflicts with material lobes (materials.bin)", {}},
      {"delta mirror on a plain face", "OLM7", {1},
       [&](auto& s) { s.writeCompanion("material-reflection.bin", "RFL2", 32, records(n1, kReflection, [](auto l, auto& r) { if (l == 1) r[4] = 0x41; })); },
       "", {}},
  };
  for (const Case& c : cases) {
    SceneFolder s("layers");
    s.materials.tag = c.tag;
    s.materials.layers = 2;
    s.materials.faceFlags = c.faceFlags;
    s.write();
    // Comparing as text works because the tags have equal length and differ in one digit: OLM4 to
    // OLM9 get a surface file, OLM1 to OLM3 do not. A two-digit tag such as OLM10 would sort
    // before OLM4.
    if (std::string(c.tag) >= "OLM4") s.writeSurface(s.surfaceSpec());
    c.write(s);
    const Outcome o = loadScene(s);
    // Searching backwards from position 0 can match at the start alone, so this tests for the
    // prefix D:, which substr(2) removes below.
    if (c.expected.rfind("D:", 0) == 0) {
      EXPECT_EQ(o.error, "") << c.name;
      EXPECT_EQ(o.count("SCENE PAYLOAD DEGRADED "), 1u) << c.name;
      EXPECT_NE(o.log.find(c.expected.substr(2)), std::string::npos) << c.name << "\n" << o.log;
      // The expectation on the error does not stop the test, so the asset may still be absent
      // here.
      if (o.asset) {
        EXPECT_EQ(o.asset->notices.size(), 1u) << c.name;
      }
    } else if (c.expected.empty()) {
      EXPECT_EQ(o.error, "") << c.name;
      EXPECT_EQ(o.count("SCENE PAYLOAD DEGRADED "), 0u) << c.name << "\n" << o.log;
    } else {
      // A fatal case compares the whole error text, so a different failure does not pass for the
      // expected one.
      EXPECT_EQ(o.error, c.expected) << c.name;
    }
    if (o.asset && c.check) c.check(*o.asset);
  }
}

TEST(LayerRecords, DegradedShadowsRestoreOnlyTheirOwnState) {
  SceneFolder s("restore");
  s.materials.layers = 2;
  s.materials.faceFlags = {2 | kGlass};
  s.write();
  s.writeCompanion("material-optics.bin", "OPT1", 16, records(3, kOptics));
  // The first record is good, the second claims a shadow on a layer without glass.
  s.writeCompanion("material-shadows.bin", "SHD1", 16, records(3, {0, 0, 0, 0}, [](auto l, auto& r) {
    // Valid, since the scene's one face puts glass on layer 2.
    if (l == 2) r = {f(0.5f), f(0.5f), f(0.5f), 1};
    // Refused, since no glass face uses layer 1. In file order this record comes before the valid
    // one of layer 2.
    if (l == 1) r = {f(0.5f), f(0.5f), f(0.5f), 1};
  }));
  const Outcome o = loadScene(s);
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.count("SCENE PAYLOAD DEGRADED "), 1u);
  EXPECT_EQ(o.asset->layerRecords[1].words[19], 0u);
  // Layer 2 loses its shadow although its own record is valid: one bad record discards the
  // companion as a whole.
  EXPECT_EQ(o.asset->layerRecords[2].words[19], 0u);
  EXPECT_EQ(o.asset->layerRecords[2].words[0], f(1.5f));  // the optics stay
  // A notice is the degraded line without its leading SCENE PAYLOAD DEGRADED and without the
  // newline.
  EXPECT_EQ(o.asset->notices, std::vector<std::string>{"material-shadows.bin: ignored, glass casts opaque shadows "
                                                       "(Invalid material shadow flags (material-shadows.bin))"});
}

TEST(LayerRecords, ShortCompanionDegradesWithTheIncompleteText) {
  SceneFolder s("short");
  s.write();
  // A single record: the file ends before the loader has read the records of the remaining layers.
  s.writeCompanion("material-optics.bin", "OPT1", 16, {f(1.5f), 0, 0, 0});
  const Outcome o = loadScene(s);
  ASSERT_EQ(o.error, "");
  // The reason names the full path here, so the expected text is built from the scene's folder.
  // The match stops before the end of the line and leaves what follows unchecked.
  EXPECT_NE(o.log.find("SCENE PAYLOAD DEGRADED material-optics.bin: ignored, IOR and transmission colours use their "
                       "defaults (Incomplete scene file: " + (s.folder / "material-optics.bin").string() +
                       " (the file ends while reading the material optics)"),
            std::string::npos)
      << o.log;
}

}  // namespace layer_records_test

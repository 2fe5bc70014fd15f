/*
 * Loads small scenes that each carry one companion file of extension records, and pins down what
 * the loader keeps, what it refuses and what it logs. A test is a table of cases: runCases writes
 * a new scene folder per case, lets the case add its companion, loads the scene, compares the log
 * with the expected reason and then hands the asset to the case's own check. A refused companion
 * must not fail the load; the scene still opens, with one degraded line. The payload helpers build
 * 32-bit words for three layers and so depend on the layer count that runCases sets.
 */
#include <gtest/gtest.h>

#include <functional>

#include "scene_test_outcome.h"

namespace extension_records_test {

using namespace testsupport;
using scenetest::Outcome;
using scenetest::SceneFolder;

namespace {

// Payloads mix integers and floats in one array of 32-bit words, so floats are written, and later
// compared, as exact bit patterns.
std::uint32_t f(float v) { return floatBits(v); }

struct Case {
  const char* name;
  std::function<void(const SceneFolder&)> write;
  std::string reason;  // the degrade reason without the file suffix; "" loads; "=" + a whole line that is logged
  // May be empty. It also runs after a degraded load, which lets a case prove that nothing of a
  // refused file stayed in the asset.
  std::function<void(const Asset&)> check;
};

void runCases(const std::vector<Case>& cases, const char* file, const char* consequence) {
  for (const Case& c : cases) {
    SceneFolder s("extension");
    // Two layers give records 0 to 2, because layer 0 has one as well. The payload helpers
    // hard-code three records, so changing this number alone breaks the tables.
    s.materials.layers = 2;
    s.write();
    c.write(s);
    const Outcome o = scenetest::loadScene(s);
    // Being an assertion, this leaves runCases at the first scene that fails to load, so o.asset
    // is not dereferenced below; the rest of the table is then skipped.
    ASSERT_EQ(o.error, "") << c.name;
    if (c.reason.empty()) {
      EXPECT_EQ(o.count("SCENE PAYLOAD DEGRADED "), 0u) << c.name << "\n" << o.log;
    } else if (c.reason[0] == '=') {
      // This form is for a degraded line about another file: the companion under test is accepted,
      // but its map references degrade under reflection-maps.bin.
      EXPECT_EQ(o.count("SCENE PAYLOAD DEGRADED "), 1u) << c.name;
      EXPECT_TRUE(o.logs(c.reason.substr(1) + "\n")) << c.name << "\n" << o.log;
    } else {
      EXPECT_EQ(o.count("SCENE PAYLOAD DEGRADED "), 1u) << c.name;
      EXPECT_TRUE(o.logs(std::string("SCENE PAYLOAD DEGRADED ") + file + ": " + consequence + " (" + c.reason + " (" +
                         file + "))\n"))
          << c.name << "\n" << o.log;
    }
    if (c.check) c.check(*o.asset);
  }
}

// Returns three zeroed records and calls fill with each layer number and a pointer to that layer's
// first word. The length must agree with the byte size given to writeCompanion: 52 words for 208
// bytes, 64 for 256, 128 for 512.
std::vector<std::uint32_t> bsdf(std::uint32_t words, std::function<void(std::uint32_t, std::uint32_t*)> fill) {
  std::vector<std::uint32_t> out(3 * std::size_t{words}, 0);
  for (std::uint32_t layer = 0; layer < 3; ++layer) fill(layer, out.data() + layer * words);
  return out;
}

// Composite indices for layers 0..2, then the entries.
std::vector<std::uint32_t> composite(std::vector<std::uint32_t> index, std::vector<std::array<std::uint32_t, 4>> entries) {
  // The three indices take one word each and the four-word entries follow without a gap. An index
  // counts entries from 1, and 0 marks a layer that is not composite, so {0, 1, 0} ties layer 1 to
  // the first entry.
  std::vector<std::uint32_t> out = index;
  for (auto& e : entries) out.insert(out.end(), e.begin(), e.end());
  return out;
}
// One composite header of kind k with one sub-entry naming layer `named` with mask m.
std::vector<std::array<std::uint32_t, 4>> oneComposite(float kind, std::uint32_t named, float mask) {
  // Three entries for the header, then five for the sub-entry. The cases address them by position:
  // the weight 0.5 is entry 3 word 2, and the mask is entry 5 word 2, which is word 4 * 5 + 2 = 22
  // of the flat array.
  return {{f(kind), f(1), f(0), 0}, {0, 0, 0, 0}, {0, 0, 0, 0},
          {named, f(1), f(0.5f), f(0)}, {0, 0, 0, 0}, {0, 0, f(mask), f(1)}, {0, 0, 0, 0}, {0, 0, 0, 0}};
}

}  // namespace

TEST(ExtensionRecords, Bsdf) {
  const char* consequence = "ignored, materials use the base BSDF (no coat / sheen / metal edge / rough glass records)";
  const std::vector<Case> cases = {
      {"one record", [](auto& s) { s.writeCompanion("material-bsdf.bin", "BSD1", 256, bsdf(64, [](auto l, auto* r) { if (l == 2) { r[0] = 1; r[5] = f(0.5f); } })); },
       "", [](const Asset& a) {
         // One record of 64 words: layers 0 and 1 have no flags in word 0 and take no space.
         EXPECT_EQ(a.extensionRecords.size(), 64u);
         EXPECT_EQ(a.bsdfRecordWords, 64u);
         // Word 24 holds the record's position above its low ten bits, which the shift removes.
         // With N = 2 the expected position is 7 x 3 = 21.
         EXPECT_EQ(a.layerRecords[2].words[24] >> 10, 21u);  // position 7 (N + 1)
         EXPECT_EQ(a.extensionRecords[5], f(0.5f));
       }},
      {"flags 0 only", [](auto& s) { s.writeCompanion("material-bsdf.bin", "BSD1", 208, bsdf(52, [](auto, auto*) {})); },
       "", [](const Asset& a) { EXPECT_TRUE(a.extensionRecords.empty()); EXPECT_EQ(a.bsdfRecordWords, 0u); }},
      {"layer 0", [](auto& s) { s.writeCompanion("material-bsdf.bin", "BSD1", 256, bsdf(64, [](auto l, auto* r) { if (l == 0) r[0] = 1; })); },
       "Invalid BSDF v2 flags", {}},
      {"flags past the mask", [](auto& s) { s.writeCompanion("material-bsdf.bin", "BSD1", 208, bsdf(52, [](auto l, auto* r) { if (l == 1) r[0] = 0x200; })); },
       "Invalid BSDF v2 flags", {}},
      {"non-finite word", [](auto& s) { s.writeCompanion("material-bsdf.bin", "BSD1", 208, bsdf(52, [](auto l, auto* r) { if (l == 1) { r[0] = 1; r[9] = 0x7F800000; } })); },
       "Invalid BSDF v2 record", {}},
      {"size 300", [](auto& s) { s.writeCompanion("material-bsdf.bin", "BSD1", 300, std::vector<std::uint32_t>(225, 0)); },
       "Material BSDF v2 records do not match material cache", {}},
      {"one byte more", [](auto& s) { s.writeCompanion("material-bsdf.bin", "BSD1", 208, bsdf(52, [](auto, auto*) {}), 1); },
       "Unexpected BSDF v2 payload", {}},
      {"lobe slice without maps", [](auto& s) {
         s.writeCompanion("material-bsdf.bin", "BSD1", 512, bsdf(128, [](auto l, auto* r) {
           // Word 64 asks for map slice 3 although the scene has no maps. The low bits of word 67
           // are set so that the check below can see which ones get cleared.
           if (l == 1) { r[0] = 1u << 13; r[64] = f(3); r[65] = f(0); r[66] = f(0); r[67] = 0x1FF; }
         }));
       }, "=SCENE PAYLOAD DEGRADED reflection-maps.bin: 1 lobe / mask / colour map references without a loaded slice use their constants", [](const Asset& a) {
         ASSERT_EQ(a.extensionRecords.size(), 128u);
         EXPECT_EQ(a.extensionRecords[64], f(0));
         // Just the low four bits are cleared: 0x1FF becomes 0x1F0.
         EXPECT_EQ(a.extensionRecords[67], 0x1F0u);
       }},
      {"lobe slice 1.5", [](auto& s) {
         // A slice number must be whole, so 1.5 rejects the file instead of being rounded. Word 24
         // of layer 1 must then be 0, or it would point to a record that was not kept.
         s.writeCompanion("material-bsdf.bin", "BSD1", 512, bsdf(128, [](auto l, auto* r) { if (l == 1) { r[0] = 1u << 13; r[65] = f(1.5f); } }));
       }, "Invalid BSDF v2 lobe map slice", [](const Asset& a) { EXPECT_TRUE(a.extensionRecords.empty()); EXPECT_EQ(a.layerRecords[1].words[24], 0u); }},
  };
  runCases(cases, "material-bsdf.bin", consequence);
}

TEST(ExtensionRecords, Composite) {
  const char* consequence =
      "ignored, composite materials (blend / two-sided / override / wrapper / car paint) show their base layer";
  // The masks have three outcomes: 0 loads as it is, -1 and 4 refer to maps that are not loaded
  // and become 0, and 1.5 rejects the file. With {0, 1, 1} layer 2 is itself composite, so layer 1
  // may not name it. The index 0xFFFFFFFF covers 32-bit wrap-around, where adding to the index
  // could give a small number that passes a range check.
  const std::vector<Case> cases = {
      {"blend", [](auto& s) { s.writeCompanion("material-composite.bin", "CMP1", 8, composite({0, 1, 0}, oneComposite(2, 2, 0))); },
       "", [](const Asset& a) {
         EXPECT_EQ(a.extensionRecords.size(), 32u);
         EXPECT_EQ(a.layerRecords[1].words[27], 21u);
         // Layer 0 cannot be composite, and its word 27 holds no position: it is 1 for this kind 2
         // header and 3 in the next case, with kind 3.
         EXPECT_EQ(a.layerRecords[0].words[27], 1u);
       }},
      {"kind 3", [](auto& s) { s.writeCompanion("material-composite.bin", "CMP1", 8, composite({0, 1, 0}, oneComposite(3, 2, 0))); },
       "", [](const Asset& a) { EXPECT_EQ(a.layerRecords[0].words[27], 3u); }},
      {"negative mask without records", [](auto& s) { s.writeCompanion("material-composite.bin", "CMP1", 8, composite({0, 1, 0}, oneComposite(2, 2, -1))); },
       "=SCENE PAYLOAD DEGRADED reflection-maps.bin: 1 lobe / mask / colour map references without a loaded slice use their constants", [](const Asset& a) { EXPECT_EQ(a.extensionRecords[4 * 5 + 2], f(0)); EXPECT_EQ(a.layerRecords[1].words[27], 21u); }},
      {"map mask without maps", [](auto& s) { s.writeCompanion("material-composite.bin", "CMP1", 8, composite({0, 1, 0}, oneComposite(2, 2, 4))); },
       "=SCENE PAYLOAD DEGRADED reflection-maps.bin: 1 lobe / mask / colour map references without a loaded slice use their constants", [](const Asset& a) { EXPECT_EQ(a.extensionRecords[4 * 5 + 2], f(0)); }},
      {"mask 1.5", [](auto& s) { s.writeCompanion("material-composite.bin", "CMP1", 8, composite({0, 1, 0}, oneComposite(2, 2, 1.5f))); },
       "Invalid composite mask", {}},
      {"layer 0", [](auto& s) { s.writeCompanion("material-composite.bin", "CMP1", 8, composite({1, 0, 0}, oneComposite(2, 2, 0))); },
       "Invalid composite record header", {}},
      {"index near 2^32", [](auto& s) { s.writeCompanion("material-composite.bin", "CMP1", 8, composite({0, 0xFFFFFFFF, 0}, oneComposite(2, 2, 0))); },
       "Invalid composite record header", {}},
      {"sub-entries past the end", [](auto& s) { s.writeCompanion("material-composite.bin", "CMP1", 8, composite({0, 2, 0}, oneComposite(2, 2, 0))); },
       "Invalid composite record header", {}},
      {"kind 6", [](auto& s) { s.writeCompanion("material-composite.bin", "CMP1", 8, composite({0, 1, 0}, oneComposite(6, 2, 0))); },
       "Invalid composite record header", {}},
      {"names a composite layer", [](auto& s) { s.writeCompanion("material-composite.bin", "CMP1", 8, composite({0, 1, 1}, oneComposite(2, 2, 0))); },
       "Invalid composite entry layer", {}},
      {"names layer 3", [](auto& s) { s.writeCompanion("material-composite.bin", "CMP1", 8, composite({0, 1, 0}, oneComposite(2, 3, 0))); },
       "Invalid composite entry layer", {}},
      {"negative weight", [](auto& s) {
         auto e = oneComposite(2, 2, 0);
         e[3][2] = f(-1);
         s.writeCompanion("material-composite.bin", "CMP1", 8, composite({0, 1, 0}, e));
       }, "Invalid composite weight", {}},
      {"non-finite entry", [](auto& s) {
         auto e = oneComposite(2, 2, 0);
         // A NaN in the last word of the last entry shows that the finite check reaches the end of
         // the sub-entry.
         e[7][3] = 0x7FC00000;
         s.writeCompanion("material-composite.bin", "CMP1", 8, composite({0, 1, 0}, e));
       }, "Invalid composite record", {}},
      {"entry count 0", [](auto& s) { s.writeCompanion("material-composite.bin", "CMP1", 0, composite({0, 0, 0}, {})); },
       "Material composite records do not match material cache", {}},
  };
  runCases(cases, "material-composite.bin", consequence);
}

TEST(ExtensionRecords, TextureGraph) {
  const char* consequence = "ignored, vertex-colour / triplanar layers use their UV textures";
  // Puts one eight-word row at the given layer, 0 to 2, and leaves the other rows zero. The
  // writers capture this lambda by reference, which holds because runCases calls them before the
  // test returns.
  auto rows = [](std::uint32_t layer, std::array<std::uint32_t, 8> row) {
    std::vector<std::uint32_t> out(24, 0);
    std::copy(row.begin(), row.end(), out.begin() + 8 * layer);
    return out;
  };
  // Word 3 of a row holds its flags, which reach surfaceSettings at 4 x layer in other bit
  // positions: 1 becomes 0x10, 0x22 becomes 0x420, 0x80 becomes 0x1000. Flags 1 and 2 exclude each
  // other. Under flag 0x80, word 4 is the length of a layer run: 2 from layer 1 covers layers 1
  // and 2, but from layer 2 it would reach layer 3, past N = 2.
  const std::vector<Case> cases = {
      {"vertex colour", [&](auto& s) { s.writeCompanion("material-texgraph.bin", "TXG1", 32, rows(1, {0, 0, 0, 1, 0, 0, 0, 0})); },
       "", [](const Asset& a) { EXPECT_EQ(a.surfaceSettings[4], 0x10u); EXPECT_EQ(a.layerRecords[1].words[11], 1u); }},
      {"triplanar", [&](auto& s) { s.writeCompanion("material-texgraph.bin", "TXG1", 32, rows(2, {f(2), f(0.5f), 0, 0x22, 0, 0, 0, 0})); },
       "", [](const Asset& a) { EXPECT_EQ(a.surfaceSettings[8], 0x420u); }},
      {"flags 3", [&](auto& s) { s.writeCompanion("material-texgraph.bin", "TXG1", 32, rows(1, {0, 0, 0, 3, 0, 0, 0, 0})); },
       "Invalid texture graph flags", [](const Asset& a) { EXPECT_EQ(a.surfaceSettings[4], 0u); }},
      {"row on layer 0", [&](auto& s) { s.writeCompanion("material-texgraph.bin", "TXG1", 32, rows(0, {0, 0, 0, 1, 0, 0, 0, 0})); },
       "Invalid texture graph flags", {}},
      {"data without flags", [&](auto& s) { s.writeCompanion("material-texgraph.bin", "TXG1", 32, rows(1, {f(1), 0, 0, 0, 0, 0, 0, 0})); },
       "Unexpected texture graph data", {}},
      {"tint strengths", [&](auto& s) { s.writeCompanion("material-texgraph.bin", "TXG1", 32, rows(1, {0, 0, 0, 0x40, f(0.5f), f(0.25f), 0, 0})); },
       "Invalid instance tint strength", {}},
      {"tint", [&](auto& s) { s.writeCompanion("material-texgraph.bin", "TXG1", 32, rows(1, {0, 0, 0, 0x440, f(0.25f), f(0.5f), 0, 0})); },
       "", [](const Asset& a) { EXPECT_EQ(a.surfaceSettings[4], 0x800u); }},
      {"layer run past N", [&](auto& s) { s.writeCompanion("material-texgraph.bin", "TXG1", 32, rows(2, {0, 0, 0, 0x80, f(2), 0, 0, 0})); },
       "Invalid texture graph row", {}},
      {"layer run", [&](auto& s) { s.writeCompanion("material-texgraph.bin", "TXG1", 32, rows(1, {0, 0, 0, 0x80, f(2), 0, 0, 0})); },
       "", [](const Asset& a) { EXPECT_EQ(a.surfaceSettings[4], 0x1000u); }},
      {"uvw blend", [&](auto& s) { s.writeCompanion("material-texgraph.bin", "TXG1", 32, rows(1, {0, 0, 0, 0x10800, 0, 0, 0, f(2)})); },
       "Invalid UVW randomizer blend", {}},
      {"triplanar scale", [&](auto& s) { s.writeCompanion("material-texgraph.bin", "TXG1", 32, rows(1, {0, f(0.5f), 0, 2, 0, 0, 0, 0})); },
       "Invalid triplanar scale or blend", {}},
      {"non-finite", [&](auto& s) { s.writeCompanion("material-texgraph.bin", "TXG1", 32, rows(1, {0, 0, 0, 1, 0x7F800000, 0, 0, 0})); },
       "Invalid texture graph row", {}},
      {"one byte more", [&](auto& s) { s.writeCompanion("material-texgraph.bin", "TXG1", 32, rows(1, {0, 0, 0, 1, 0, 0, 0, 0}), 1); },
       "Unexpected texture graph payload", [](const Asset& a) { EXPECT_EQ(a.surfaceSettings[4], 0u); EXPECT_EQ(a.layerRecords[1].words[11], 0u); }},
  };
  runCases(cases, "material-texgraph.bin", consequence);
}

}  // namespace extension_records_test

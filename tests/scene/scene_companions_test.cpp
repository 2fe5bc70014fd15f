/*
 * Loads small scene folders whose companion files are valid, damaged or absent, and checks what
 * the loader makes of them. A test fills a SceneFolder, writes it, replaces or adds one companion
 * file and compares the error, log, notices and asset of the load. Two kinds of outcome are kept
 * apart. Faults in the normals, the lights or the environment map stop the load with an error,
 * while faults in the second UV channel, the environment importance table or the caustics modes
 * drop that file and the scene still loads. Damage is done after write(), which would otherwise
 * replace the scene, materials and normals files again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "scene_test_outcome.h"

namespace scene_companions_test {

using namespace testsupport;
using scenetest::Outcome;
using scenetest::SceneFolder;
using scenetest::e1Missing;
using scenetest::e1Short;

namespace {

// Companion payloads are lists of 32-bit words, so a float goes in as its bit pattern.
std::uint32_t f(float v) { return floatBits(v); }


// Three meshes of 2, 3 and 4 triangles: first triangles 0, 2 and 5.
SceneFolder threeMeshes(const std::string& name) {
  // The 9 is 2 + 3 + 4: the face count given to the materials must equal the triangles of the
  // meshes set below, which replace the constructor's single mesh.
  SceneFolder s(name, 9);
  s.olr.meshes = {stripMesh(2), stripMesh(3), stripMesh(4)};
  s.olr.instances = {OlrInstance{0, {}}, OlrInstance{1, {}}, OlrInstance{2, {}}};
  return s;
}

}  // namespace

TEST(SceneCompanions, SecondUvChannel) {
  struct Case {
    const char* name;
    // An entry holds the first triangle of a mesh, its triangle count and the offset of its data
    // in words, at three words per triangle.
    std::vector<Uv2Entry> table;
    std::int64_t extraWords;
    std::uint32_t faceCountDelta;
    std::string notice;  // "" loads
  };
  // In the valid row the second table starts at word 9, after 3 triangles of 3 words; the same
  // table at word 6 would overlap the first and is out of order. No mesh starts at triangle 3, and
  // the mesh at triangle 2 has 3 triangles, not 4. The last row keeps its offsets consistent (0,
  // 6, 15, 27) so that having four tables for three meshes is what fails.
  const std::vector<Case> cases = {
      {"two meshes", {{2, 3, 0}, {5, 4, 9}}, 0, 0, ""},
      {"out of order", {{2, 3, 0}, {5, 4, 6}}, 0, 0, "face-uv2.bin table out of order"},
      {"mesh mismatch", {{3, 3, 0}}, 0, 0, "face-uv2.bin mesh mismatch"},
      {"count mismatch", {{2, 4, 0}}, 0, 0, "face-uv2.bin mesh mismatch"},
      {"size", {{2, 3, 0}}, 1, 0, "face-uv2.bin size"},
      {"too short", {{2, 3, 0}}, -1, 0, "face-uv2.bin size"},
      {"face count", {{2, 3, 0}}, 0, 1, "face-uv2.bin does not match the face table"},
      {"more tables than meshes", {{0, 2, 0}, {2, 3, 6}, {5, 4, 15}, {0, 2, 27}}, 0, 0,
       "face-uv2.bin does not match the face table"},
  };
  for (const Case& c : cases) {
    SceneFolder s = threeMeshes("uv2");
    s.write();
    std::uint64_t words = 0;
    for (const Uv2Entry& e : c.table) words += 3 * std::uint64_t{e.triangles};
    // The sum is done in signed arithmetic because extraWords can be -1, which leaves the file one
    // word short of what its table asks for.
    scenetest::writeBytes(s.folder / "face-uv2.bin",
                          buildFaceUv2(9 + c.faceCountDelta, s.checksum(), c.table,
                                       static_cast<std::uint64_t>(static_cast<std::int64_t>(words) + c.extraWords)));
    const Outcome o = scenetest::loadScene(s);
    ASSERT_EQ(o.error, "") << c.name;
    if (c.notice.empty()) {
      EXPECT_TRUE(o.asset->notices.empty()) << c.name;
      // One entry per mesh, counted in triangles and not in words: the first mesh has no table and
      // gets 0xFFFFFFFF, and the third starts after 3 triangles although its file offset is 9.
      EXPECT_EQ(o.asset->uv2MeshOffsets, (std::vector<std::uint32_t>{0xFFFFFFFF, 0, 3}));
      ASSERT_EQ(o.asset->uv2Data.size(), 21u);
      // The 21 words are 3 * 3 + 3 * 4. The last one carries its own index, 20 = 0x14, in the low
      // bits, which shows that the payload kept its order.
      EXPECT_EQ(o.asset->uv2Data[20], 0x77000014u);
      EXPECT_TRUE(o.logs("UV2 tables=2 faces=7\n"));
    } else {
      EXPECT_EQ(o.asset->notices, std::vector<std::string>{"Second UV channel ignored: " + c.notice}) << c.name;
      EXPECT_TRUE(o.asset->uv2Data.empty());
      EXPECT_TRUE(o.asset->uv2MeshOffsets.empty());
      // A rejected UV channel reaches the user as a notice; it does not write the log line that
      // other dropped payloads do.
      EXPECT_EQ(o.count("SCENE PAYLOAD DEGRADED"), 0u);
    }
  }
}

TEST(SceneCompanions, ShadingNormals) {
  {
    SceneFolder s("noc1");
    s.materials.tag = "OLM5";
    s.write();
    s.writeSurface(s.surfaceSpec());
    const Outcome o = scenetest::loadScene(s);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.asset->surfaceSettings[1], 1u);
    // Three corners for each of three triangles, loaded with the words unchanged.
    EXPECT_EQ(o.asset->shadingNormals, std::vector<std::uint32_t>(9, 0x40004000u));
  }
  struct Case {
    const char* name;
    std::function<void(const SceneFolder&)> change;
    std::string error;
  };
  // Payload errors concern the file on its own, such as its size or checksum. Assignment errors
  // mean an intact file that belongs to other faces, by word count or by face checksum.
  const std::vector<Case> cases = {
      {"only the old normals", [](auto& s) {
         // A normals file in the old format is no substitute under this tag, even though it has
         // the right number of words.
         std::filesystem::remove(s.folder / "normals-oct16.bin");
         scenetest::writeBytes(s.folder / "normals.bin", buildOldNormals(std::vector<std::uint32_t>(9, 0)));
       }, "OLM5 requires NOC1 normals (normals-oct16.bin)"},
      {"reserved first component", [](auto& s) {
         std::vector<std::uint32_t> n(9, 0x40004000u);
         // The first component is the low half of the word; 0x8000 there is reserved.
         n[4] = 0x40008000u;
         scenetest::writeBytes(s.folder / "normals-oct16.bin", buildNoc1Normals(n, s.checksum()));
       }, "Reserved NOC1 normal component (normals-oct16.bin)"},
      {"reserved second component", [](auto& s) {
         std::vector<std::uint32_t> n(9, 0x40004000u);
         // Here the high half is 0x8000, in the last of the nine words, so the check has to run to
         // the end of the array.
         n[8] = 0x80000001u;
         scenetest::writeBytes(s.folder / "normals-oct16.bin", buildNoc1Normals(n, s.checksum()));
       }, "Reserved NOC1 normal component (normals-oct16.bin)"},
      {"payload checksum", [](auto& s) {
         scenetest::writeBytes(s.folder / "normals-oct16.bin", buildNoc1Normals(std::vector<std::uint32_t>(9, 1), s.checksum(), 5));
       }, "Invalid NOC1 normal payload (normals-oct16.bin)"},
      {"one byte more", [](auto& s) {
         scenetest::writeBytes(s.folder / "normals-oct16.bin", buildNoc1Normals(std::vector<std::uint32_t>(9, 1), s.checksum()) + "x");
       }, "Invalid NOC1 normal payload (normals-oct16.bin)"},
      {"word count", [](auto& s) {
         // Six words cover two triangles while the scene has three; the face checksum is correct,
         // so the count alone is at fault.
         scenetest::writeBytes(s.folder / "normals-oct16.bin", buildNoc1Normals(std::vector<std::uint32_t>(6, 1), s.checksum()));
       }, "Invalid NOC1 normal assignment (normals-oct16.bin)"},
      {"face checksum", [](auto& s) {
         scenetest::writeBytes(s.folder / "normals-oct16.bin", buildNoc1Normals(std::vector<std::uint32_t>(9, 1), s.checksum() + 1));
       }, "Invalid NOC1 normal assignment (normals-oct16.bin)"},
  };
  for (const Case& c : cases) {
    SceneFolder s("noc1");
    s.materials.tag = "OLM5";
    s.write();
    s.writeSurface(s.surfaceSpec());
    c.change(s);
    EXPECT_EQ(s.loadError(), c.error) << c.name;
  }
  {
    SceneFolder s("old-normals");
    s.write();
    std::filesystem::remove(s.folder / "normals.bin");
    EXPECT_EQ(s.loadError(), e1Missing(s.folder / "normals.bin", "the shading normals"));
    // Nine words take 36 bytes, so 35 is one byte short.
    scenetest::writeBytes(s.folder / "normals.bin", std::string(35, '\0'));
    EXPECT_EQ(s.loadError(), e1Short(s.folder / "normals.bin", "the shading normals"));
  }
}

TEST(SceneCompanions, Lights) {
  struct Case {
    const char* name;
    const char* tag;
    bool deltaMirror;
    std::function<void(LightsSpec&)> change;
    // "short" is a marker: the real text contains the path of the folder, which is known only
    // inside the loop.
    std::string error;  // "" loads
  };
  // LGT2 is refused with tag 4 and accepted with tag 5, and a delta mirror needs it. The folder
  // has one instance, so one light link loads and two are too many. One stray byte after the
  // profiles is reported as a short file, whereas four bytes after a complete link section are
  // unexpected payload.
  const std::vector<Case> cases = {
      {"one light", "OLM2", false, [](auto&) {}, ""},
      {"no lights file content", "OLM2", false, [](auto& l) { l.lights.clear(); }, ""},
      {"LGT2 on tag 4", "OLM4", false, [](auto& l) { l.magic = "LGT2"; }, "Invalid scene light cache (lights.bin)"},
      {"LGT2 on tag 5", "OLM5", false, [](auto& l) { l.magic = "LGT2"; }, ""},
      {"LGT1 with a delta mirror", "OLM7", true, [](auto&) {}, "Delta mirrors require LGT2 source light visibility (lights.bin)"},
      {"LGT2 with a delta mirror", "OLM7", true, [](auto& l) { l.magic = "LGT2"; }, ""},
      {"4097 lights", "OLM2", false, [](auto& l) { l.countOverride = 4097; }, "Invalid scene light cache (lights.bin)"},
      {"record size", "OLM2", false, [](auto& l) { l.sizeOverride = 64; }, "Invalid scene light cache (lights.bin)"},
      {"profile count", "OLM2", false, [](auto& l) { l.profileCountOverride = 131073; }, "Invalid light profile count (lights.bin)"},
      {"one byte after the profiles", "OLM2", false, [](auto& l) { l.extraBytes = 1; }, "short"},
      {"links", "OLM2", false, [](auto& l) { l.withLinks = true; l.links = {7}; }, ""},
      {"more links than instances", "OLM2", false, [](auto& l) { l.withLinks = true; l.links = {7, 8}; },
       "Invalid light link section (lights.bin)"},
      {"link header word", "OLM2", false, [](auto& l) { l.withLinks = true; l.linkHeader[3] = 1; }, "Invalid light link section (lights.bin)"},
      {"bytes after the links", "OLM2", false, [](auto& l) { l.withLinks = true; l.links = {7}; l.extraBytes = 4; },
       "Unexpected light cache payload (lights.bin)"},
      {"invalid light", "OLM2", false, [](auto& l) { l.lights[0][19] |= 1u << 4; }, "Invalid analytic light parameters"},
      {"IES profile", "OLM2", false, [](auto& l) {
         // Word 19 of a light holds flag bits. Bit 5 goes with an IES profile, so the profile is
         // supplied too; bit 4, set in the row above, makes the light invalid.
         l.lights[0][19] |= 1u << 5;
         std::array<float, 24> p{};
         p[0] = 2;
         p[1] = 1;
         l.profiles = {p};
       }, ""},
      {"negative IES value", "OLM2", false, [](auto& l) {
         l.lights[0][19] |= 1u << 5;
         std::array<float, 24> p{};
         p[0] = 2;
         p[1] = 1;
         // Differs from the valid profile above by this one value.
         p[5] = -1;
         l.profiles = {p};
       }, "Negative IES profile value"},
  };
  for (const Case& c : cases) {
    SceneFolder s("lights");
    s.materials.tag = c.tag;
    s.materials.layers = 1;
    s.materials.faceFlags = {1};
    s.write();
    // Comparing as text works because the tags differ only in their last digit. Surface maps are
    // written from tag 4 on and the reflection file from tag 6 on.
    if (std::string(c.tag) >= "OLM4") s.writeSurface(s.surfaceSpec());
    if (std::string(c.tag) >= "OLM6") {
      std::vector<std::uint32_t> reflection;
      for (int layer = 0; layer < 2; ++layer) {
        // Eight words make one 32-byte record, and there is one record more than there are layers.
        // The mirror flags go on record 1, not on record 0.
        const std::vector<std::uint32_t> r{f(1), f(1), f(1), f(1.5f), c.deltaMirror && layer == 1 ? 0x41u : 0u, 0, 0, 0};
        reflection.insert(reflection.end(), r.begin(), r.end());
      }
      s.writeCompanion("material-reflection.bin", "RFL2", 32, reflection);
    }
    LightsSpec spec;
    spec.lights = {pointLight()};
    c.change(spec);
    scenetest::writeBytes(s.folder / "lights.bin", buildLights(spec));
    const Outcome o = scenetest::loadScene(s);
    if (c.error == "short") {
      EXPECT_EQ(o.error, e1Short(s.folder / "lights.bin", "the lights")) << c.name;
    } else {
      EXPECT_EQ(o.error, c.error) << c.name;
    }
    // A failed load leaves no asset to look at. Rows without a link section compare against an
    // empty list.
    if (o.asset && c.error.empty()) {
      EXPECT_EQ(o.asset->lights.size(), spec.lights.size()) << c.name;
      EXPECT_EQ(o.asset->lightLinks, spec.links) << c.name;
    }
  }
  // A scene without lights.bin is valid and simply has no lights.
  SceneFolder s("no-lights");
  s.write();
  EXPECT_TRUE(s.load()->lights.empty());
}

TEST(SceneCompanions, Environment) {
  {
    SceneFolder s("environment");
    s.write();
    scenetest::writeBytes(s.folder / "environment-alias.bin", buildEnvironmentAlias(SceneFolder::environment(), {}));
    const Outcome o = scenetest::loadScene(s);
    ASSERT_EQ(o.error, "");
    // 0x80000 texels of four floats; the importance table below has four words for each texel.
    EXPECT_EQ(o.asset->environmentTexels.size(), 2097152u);
    EXPECT_EQ(o.asset->environmentTexels[98], 1.0f / 97.0f);
    EXPECT_EQ(o.asset->hasEnvironmentImportance, 1);
    ASSERT_EQ(o.asset->environmentAlias.size(), 4u * 0x80000);
    EXPECT_EQ(o.asset->environmentAlias[4], 7u);
  }
  struct Case {
    const char* name;
    AliasSpec spec;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"checksum", {}, "Invalid environment importance cache"},
      {"height", {}, "Invalid environment importance cache"},
      {"bad entry", {}, "Invalid environment sampling entry"},
  };
  // Each row damages one field of an otherwise valid table. The first two give the same reason;
  // the third has its own because a sampling entry is at fault.
  cases[0].spec.checksumOverride = 1;
  cases[1].spec.height = 256;
  cases[2].spec.badEntry = 1000;
  for (const Case& c : cases) {
    SceneFolder s("alias");
    s.write();
    scenetest::writeBytes(s.folder / "environment-alias.bin", buildEnvironmentAlias(SceneFolder::environment(), c.spec));
    const Outcome o = scenetest::loadScene(s);
    ASSERT_EQ(o.error, "") << c.name;
    EXPECT_EQ(o.count("SCENE PAYLOAD DEGRADED "), 1u);
    EXPECT_TRUE(o.logs("SCENE PAYLOAD DEGRADED environment-alias.bin: ignored, the environment is sampled without its "
                       "importance table (" + c.reason + " (environment-alias.bin))\n"))
        << o.log;
    // What remains is a single entry of zeros, not an empty array; the flag tells that there is no
    // table to sample.
    EXPECT_EQ(o.asset->environmentAlias, std::vector<std::uint32_t>(4, 0));
    EXPECT_EQ(o.asset->hasEnvironmentImportance, 0);
  }
  {
    // Texels that are not numbers, infinite or negative become black with one line; the importance
    // table still matches the map as stored.
    std::string environment = SceneFolder::environment();
    const float bad[] = {std::nanf(""), INFINITY, -1.0f, -INFINITY};
    // The float indices are 8, 1009, 2018 and 3027, so the bad value sits in channel 0, 1, 2 and 3
    // of its texel in turn. This shows that the loader checks all four channels.
    for (std::size_t k = 0; k < 4; ++k) std::memcpy(&environment[(1000 * k + 8 + k) * 4], &bad[k], 4);
    SceneFolder s("hostile-environment");
    s.write();
    scenetest::writeBytes(s.folder / "environment.bin", environment);
    // Built from the damaged bytes: a table made for the clean map would carry another checksum
    // and be dropped, and the flag below would be 0.
    scenetest::writeBytes(s.folder / "environment-alias.bin", buildEnvironmentAlias(environment, {}));
    const Outcome o = scenetest::loadScene(s);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.asset->hasEnvironmentImportance, 1);
    EXPECT_EQ(o.count("SCENE ENVIRONMENT "), 1u);
    EXPECT_TRUE(o.logs("SCENE ENVIRONMENT sanitised_texels=4\n")) << o.log;
    for (std::size_t k = 0; k < 4; ++k) {
      // Rounds down to the first float of the texel, for example 1009 to 1008. The whole texel
      // turns black, not just the bad channel.
      const std::size_t texel = (1000 * k + 8 + k) / 4 * 4;
      for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(o.asset->environmentTexels[texel + c], 0.0f) << k;
    }
    EXPECT_EQ(o.asset->environmentTexels[98], 1.0f / 97.0f);
    SceneFolder plain("plain-environment");
    plain.write();
    EXPECT_EQ(scenetest::loadScene(plain).count("SCENE ENVIRONMENT "), 0u);
  }
  {
    SceneFolder s("no-environment");
    s.write();
    // One byte less than the 2097152 floats of the map need.
    scenetest::writeBytes(s.folder / "environment.bin", SceneFolder::environment().substr(0, 8388607));
    EXPECT_EQ(s.loadError(), e1Short(s.folder / "environment.bin", "the environment map"));
    std::filesystem::remove(s.folder / "environment.bin");
    // Rewrites the scene file alone, because write() would put environment.bin back.
    scenetest::writeBytes(s.folder / "scene.olr", buildOlr(s.olr));
    EXPECT_EQ(s.loadError(), e1Missing(s.folder / "environment.bin", "the environment map"));
  }
}

TEST(SceneCompanions, CausticsModes) {
  struct Case {
    const char* name;
    std::string text;
    std::string reason;  // "" loads
    std::vector<std::uint8_t> modes;
  };
  // Three layers give modes for indices 0 to 3, so layer 4 is out of range. A line "3 2" sets
  // modes[3] to 2, whatever words follow on it. A line that does not start with a number ends the
  // list without an error, so the later "3 2" has no effect. An invalid entry discards the whole
  // file.
  const std::vector<Case> cases = {
      {"modes", "HalvaneCaustics 1\n3 2 trailing words\n1 1\n", "", {0, 1, 0, 2}},
      {"header only", "HalvaneCaustics\t1", "", {0, 0, 0, 0}},
      {"stops at a word", "HalvaneCaustics 1\n2 1\nend\n3 2\n", "", {0, 0, 1, 0}},
      {"mode 7", "HalvaneCaustics 1\n3 7\n", "invalid layer entry", {}},
      {"layer 4", "HalvaneCaustics 1\n4 1\n", "invalid layer entry", {}},
      {"negative layer", "HalvaneCaustics 1\n-1 1\n", "invalid layer entry", {}},
      {"version 2", "HalvaneCaustics 2\n", "unknown header", {}},
      {"other word", "Caustics 1\n", "unknown header", {}},
      {"empty", "", "unknown header", {}},
  };
  for (const Case& c : cases) {
    SceneFolder s("caustics");
    s.materials.layers = 3;
    s.write();
    scenetest::writeBytes(s.folder / "material-caustics.txt", c.text);
    const Outcome o = scenetest::loadScene(s);
    ASSERT_EQ(o.error, "") << c.name;
    EXPECT_EQ(o.asset->causticsModes, c.modes) << c.name;
    if (c.reason.empty()) {
      EXPECT_EQ(o.count("SCENE PAYLOAD DEGRADED "), 0u) << c.name;
    } else {
      EXPECT_TRUE(o.logs("SCENE PAYLOAD DEGRADED material-caustics.txt: ignored, every material uses the automatic "
                         "caustics rule (" + c.reason + ")\n"))
          << c.name << "\n" << o.log;
      EXPECT_EQ(o.asset->notices.size(), 1u);
    }
  }
  SceneFolder s("no-caustics");
  s.write();
  // Without the file the list is empty, unlike a file with only a header, which gives a zero for
  // each index.
  EXPECT_TRUE(s.load()->causticsModes.empty());
}

}  // namespace scene_companions_test

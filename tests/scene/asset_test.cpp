/*
 * Tests the scene loader end to end. A typical case builds a SceneFolder, adjusts its material,
 * record or surface specs, writes the files and then either inspects the asset from load() or
 * compares the text from loadError(), which is "loaded" on success. Damaged input is made by
 * changing a spec before it is written or by overwriting a file afterwards. Console lines are
 * checked through CaptureOutput, which has to exist before the call that prints. Environment
 * variables are shared by the whole process, so tests that set them mostly unset them again, and
 * switches read once per process are tested in child processes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <functional>

#include "platform/environment.h"
#include "scene/asset.h"
#include "scene/asset_load_options.h"
#include "scene/asset_timing.h"
#include "scene/material_faces.h"
#include "scene_folder.h"

namespace asset_test {

using namespace testsupport;
using scenetest::SceneFolder;
using scenetest::e1Missing;
using scenetest::e1Short;

namespace {
// Flag bits of a face's fourth record word. The low bits of the same word hold a layer number that
// counts from 1, with 0 meaning no layer, so kTextured | 1 is a textured face on the first layer.
constexpr std::uint32_t kPureDiffuse = 1u << 27, kGlass = 1u << 28, kMetal = 1u << 29, kTextured = 1u << 30;

}  // namespace

TEST(Asset, LoadsAMinimalScene) {
  SceneFolder s("minimal");
  s.write();
  // Fixed capacities replace the machine's own figures, so the SCENE CAPACITY line below can be
  // compared word for word.
  platform::setEnvironment("HALVANE_CAPACITY_GPU_MB", "4096");
  platform::setEnvironment("HALVANE_CAPACITY_SHARED_MB", "512");
  platform::setEnvironment("HALVANE_CAPACITY_RAM_MB", "8192");
  scenetest::CaptureOutput out;
  const auto asset = s.load();
  // Unset before the first check: a failing ASSERT returns from the test at once and would
  // otherwise leave the values in place for later tests.
  for (const char* name : {"HALVANE_CAPACITY_GPU_MB", "HALVANE_CAPACITY_SHARED_MB", "HALVANE_CAPACITY_RAM_MB"})
    platform::unsetEnvironment(name);
  EXPECT_EQ(asset->folder, s.folder);
  EXPECT_EQ(asset->positions.size(), 5u);
  EXPECT_EQ(asset->indices.size(), 9u);
  // Four words per face, so 3 faces give 12 words and face 2 starts at word 8.
  EXPECT_EQ(asset->faceRecords.size(), 12u);
  EXPECT_EQ(asset->faceRecords[8], 2u);  // face 2: words 2, 6, 0xABC0002, flags
  EXPECT_EQ(asset->faceRecords[10], 0xABC0002u);
  EXPECT_EQ(asset->materialVersion, 2u);
  EXPECT_EQ(asset->layerSize, 512u);
  EXPECT_EQ(asset->layerCount, 1u);
  // ASSERT rather than EXPECT, because the next line indexes into the vector.
  ASSERT_EQ(asset->albedoTexels.size(), 512u * 512u);
  EXPECT_EQ(asset->albedoTexels[1000], materialsTexel(1000));
  // Four words per entry. Entry 0 is a header that starts with the layer size, and entry 1 belongs
  // to the only layer; it stays zero because this scene has no surface maps.
  EXPECT_EQ(asset->surfaceSettings, (std::vector<std::uint32_t>{512, 0, 0, 0, 0, 0, 0, 0}));
  // Without surface maps the texel array still holds one zero texel instead of being empty.
  EXPECT_EQ(asset->surfaceTexels, std::vector<std::uint32_t>{0});
  EXPECT_FALSE(asset->preview || asset->bcOnly || asset->recordsOnly || asset->textureCache || asset->records);
  EXPECT_TRUE(asset->notices.empty());
  const std::string log = out.text();
  // The need of 1536 MB is below the 4096 MB of the GPU and the 1024 MB of RAM is below 8192 MB,
  // hence verdict=fits.
  EXPECT_NE(log.find("SCENE CAPACITY meshes=1 instances=1 vertices=5 triangles=3 largest_mesh=3 need_gpu_mb=1536 "
                     "need_ram_mb=1024 gpu_mb=4096 shared_mb=512 ram_available_mb=8192 verdict=fits\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Meshes=1 instances=1 unique triangles=3\n"), std::string::npos);
}

// The preview stub counts only when materials.bin is absent. With both files the full cache wins,
// and with neither the error names materials.bin, not the preview.
TEST(Asset, MaterialCacheChoice) {
  {
    SceneFolder s("preview-only");
    s.write();
    std::filesystem::remove(s.folder / "materials.bin");
    scenetest::writeBytes(s.folder / "materials.preview", buildPreviewStub(1, 0));
    scenetest::CaptureOutput out;
    const auto asset = s.load();
    EXPECT_TRUE(asset->preview);
    EXPECT_EQ(asset->layerCount, 1u);
    EXPECT_EQ(asset->materialVersion, 2u);
    // A stub carries no face data, so the 3 faces get 3 * 4 zero words and the single 512 x 512
    // layer is filled with opaque mid grey.
    EXPECT_EQ(asset->faceRecords, std::vector<std::uint32_t>(12, 0));
    EXPECT_EQ(asset->albedoTexels, std::vector<std::uint32_t>(512 * 512, 0xFF808080u));
    EXPECT_NE(out.text().find("PROGRESSIVE PREVIEW scene faces=3 emission_slots=0\n"), std::string::npos);
  }
  {
    SceneFolder s("both");
    s.write();
    scenetest::writeBytes(s.folder / "materials.preview", buildPreviewStub(1, 0));
    EXPECT_FALSE(s.load()->preview);
  }
  {
    SceneFolder s("neither");
    s.write();
    std::filesystem::remove(s.folder / "materials.bin");
    EXPECT_EQ(s.loadError(), e1Missing(s.folder / "materials.bin", "the material faces / texture layers"));
  }
}

// The first argument of buildPreviewStub is accepted as 1 or 2 and refused as 3. The slot count
// may go up to and including 256.
TEST(Asset, PreviewStubs) {
  struct Case {
    std::string stub;
    std::string result;
    std::uint32_t slots;
  };
  // The third case replaces only the first four bytes, so the rest of the stub stays well formed
  // and the refusal must come from the tag.
  const std::vector<Case> cases = {
      {buildPreviewStub(2, 257), "Invalid progressive preview stub", 0},
      {buildPreviewStub(3, 0), "Invalid progressive preview stub", 0},
      {"OLPX" + buildPreviewStub(1, 0).substr(4), "Invalid progressive preview stub", 0},
      {buildPreviewStub(2, 3), "loaded", 3},
      {buildPreviewStub(2, 256), "loaded", 256},
  };
  for (const Case& c : cases) {
    SceneFolder s("preview");
    s.write();
    std::filesystem::remove(s.folder / "materials.bin");
    scenetest::writeBytes(s.folder / "materials.preview", c.stub);
    // loadError() gives back only text, so the accepted stubs are loaded a second time below to
    // look at the asset.
    ASSERT_EQ(s.loadError(), c.result);
    if (c.result == "loaded") {
      const auto asset = s.load();
      EXPECT_EQ(asset->previewEmissionSlots, c.slots);
      EXPECT_EQ(asset->layerCount, 1u);
      // Four words for each emission slot plus two further entries: 3 slots give 4 * 5 = 20 words,
      // 256 slots give 1032.
      EXPECT_EQ(asset->surfaceSettings.size(), 4u * (c.slots + 2));
    }
  }
}

// Each case spoils one header property of an otherwise valid file, and they all end in the same
// message. The face count is checked against the geometry: 4 in the header against 3 triangles in
// the scene.
TEST(Asset, MaterialHeadRefusals) {
  struct Case {
    const char* name;
    std::function<void(MaterialsSpec&)> change;
  };
  // The 65536-layer case leaves out the texels, since 65536 layers of 512 x 512 four-byte texels
  // would be a 64 GiB file. 65535 is the largest count the header check lets through; the next
  // test uses it.
  const std::vector<Case> cases = {
      {"size 1536", [](auto& m) { m.size = 1536; }},
      {"no layers", [](auto& m) { m.layers = 0; }},
      {"65536 layers", [](auto& m) { m.layers = 65536; m.withLayers = false; }},
      {"tag digit 0", [](auto& m) { m.tag = "OLM0"; }},
      {"tag letters", [](auto& m) { m.tag = "OLX2"; }},
      {"face count", [](auto& m) { m.faces = 4; }},
  };
  for (const Case& c : cases) {
    SceneFolder s("head");
    c.change(s.materials);
    s.write();
    EXPECT_EQ(s.loadError(), "Invalid scene material cache (materials.bin)") << c.name;
  }
}

// The file length has to be compared with the size the header implies before buffers are reserved.
// If the order were reversed, a tiny file with a large header would end in a failed or huge
// allocation instead of the short-file message.
TEST(Asset, ShortMaterialFilesFailBeforeAllocating) {
  const std::string materialsStage = "the material faces / texture layers";
  {
    // A 1 KB file that asks for 65,535 layers of 1024 x 1024 texels (256 GiB).
    SceneFolder s("huge-layers");
    s.materials.size = 1024;
    s.materials.layers = 65535;
    // Writes 1000 bytes where the texels would be, while the header keeps its claim of 65535
    // layers.
    s.materials.layerBytesOverride = 1000;
    s.write();
    EXPECT_EQ(s.loadError(), e1Short(s.folder / "materials.bin", materialsStage.c_str()));
  }
  {
    SceneFolder s("short-faces");
    s.write();
    // The header takes 16 bytes and the faces 3 * 16 = 48, so a cut at 40 ends halfway through the
    // second face.
    scenetest::writeBytes(s.folder / "materials.bin", s.materialsBytes().substr(0, 40));
    EXPECT_EQ(s.loadError(), e1Short(s.folder / "materials.bin", materialsStage.c_str()));
  }
  {
    SceneFolder s("short-layers");
    s.write();
    // Header and faces are complete here, but only 100 of the layer's 512 * 512 * 4 = 1048576
    // bytes follow.
    scenetest::writeBytes(s.folder / "materials.bin", s.materialsBytes().substr(0, 16 + 48 + 100));
    EXPECT_EQ(s.loadError(), e1Short(s.folder / "materials.bin", materialsStage.c_str()));
  }
}

// Checks the rules for a face's flag word: the layer number may not exceed the layer count, a
// textured face needs a layer, and pure diffuse needs at least tag OLM2 and excludes metal and
// glass. With several bad faces, the one with the lowest index decides the message.
TEST(Asset, FaceValidation) {
  struct Case {
    const char* name;
    std::string tag;
    std::vector<std::uint32_t> flags;
    std::string result;
  };
  const std::string inv = "Invalid material layer assignment (materials.bin)";
  // With 2 layers, number 2 is valid and 3 is not, because numbering starts at 1. The two cases
  // with two faults swap the same faults to show that face order decides, not the kind of fault.
  // The last case works out to 0xB7FF0000: metal and glass together, with no layer, are accepted,
  // and the other high bits do not count as part of the layer number.
  const std::vector<Case> cases = {
      {"layer N + 1", "OLM2", {0, 3}, inv},
      {"layer N", "OLM2", {0, 2, kTextured | 1}, "loaded"},
      {"textured without layer", "OLM2", {kTextured}, inv},
      {"pure diffuse on tag 1", "OLM1", {kPureDiffuse | 1}, "Pure diffuse material requires a OLM2 cache (materials.bin)"},
      {"pure diffuse glass", "OLM2", {kPureDiffuse | kGlass}, "Pure diffuse material conflicts with metal/glass flags (materials.bin)"},
      {"pure diffuse metal", "OLM2", {kPureDiffuse | kMetal}, "Pure diffuse material conflicts with metal/glass flags (materials.bin)"},
      {"pure diffuse tag 2", "OLM2", {kPureDiffuse | 2}, "loaded"},
      {"first of two faults", "OLM2", {0, kPureDiffuse | kMetal, 7}, "Pure diffuse material conflicts with metal/glass flags (materials.bin)"},
      {"first of two faults reversed", "OLM2", {0, 7, kPureDiffuse | kMetal}, inv},
      {"ignored bits", "OLM2", {0xFFFF0000u & ~(kPureDiffuse | kTextured)}, "loaded"},
  };
  for (const Case& c : cases) {
    SceneFolder s("faces");
    s.materials.tag = c.tag;
    s.materials.layers = 2;
    s.materials.faceFlags = c.flags;
    s.write();
    EXPECT_EQ(s.loadError(), c.result) << c.name;
  }
}

// The faults are set out of order on purpose. The layer fault at 1048000 has a different message
// from the pure diffuse one at 600000, so the result shows that the lower index wins in a table of
// 1049576 faces, even if parts of the table are checked at the same time.
TEST(Asset, FirstBadFaceOfALargeTable) {
  const std::uint32_t faces = 1048576 + 1000;
  SceneFolder s("large", faces);
  s.materials.layers = 1;
  s.materials.faceFlags.assign(faces, 1);
  s.materials.faceFlags[1048000] = 2;                      // invalid layer
  s.materials.faceFlags[1048500] = kPureDiffuse | kGlass;  // a later fault
  s.materials.faceFlags[600000] = kPureDiffuse | kMetal;   // the first fault
  s.write();
  EXPECT_EQ(s.loadError(), "Pure diffuse material conflicts with metal/glass flags (materials.bin)");
}

// Covers where the albedo texels may come from: RGBA8 in materials.bin, the BC cache in
// materials.k3bc, or the fallback colours of the material records. A scene with none of these is
// refused.
TEST(Asset, TextureStorage) {
  {
    SceneFolder s("bc-only-with-cache");
    s.materials.withLayers = false;
    s.write();
    s.writeBcCache();
    scenetest::CaptureOutput out;
    const auto asset = s.load();
    EXPECT_TRUE(asset->bcOnly);
    EXPECT_TRUE(asset->textureCache);
    // The texels live only in the BC cache, so there is nothing to hand out as RGBA8. Asking for
    // the payloads below therefore has to throw, with a message that tells the user what to do.
    EXPECT_TRUE(asset->albedoTexels.empty());
    EXPECT_NE(out.text().find("TEXTURE STORAGE BC-only (RGBA8 payloads dropped)\n"), std::string::npos);
    std::vector<std::uint32_t> albedo, surface;
    try {
      readMaterialPayloads(*asset, albedo, surface);
      // Reached only if nothing was thrown. FAIL records the failure and returns from the test, so
      // the handler below does not see it.
      FAIL();
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(),
                   "The BC texture cache (materials.k3bc) could not be uploaded and this scene has no RGBA8 textures "
                   "(BC-only storage). Lower the texture resolution or update the scene.");
    }
  }
  {
    SceneFolder s("bc-only-without-cache");
    s.materials.withLayers = false;
    s.write();
    EXPECT_EQ(s.loadError(),
              "This scene keeps its textures only in materials.k3bc, which is missing or does not match the scene "
              "files (or K3_TEXTURE_CACHE=0). Update the scene (prepare it again) to rebuild its textures. "
              "(materials.bin)");
  }
  {
    SceneFolder s("records-only");
    s.materials.withLayers = false;
    s.materials.layers = 2;
    s.write();
    MaterialRecordsSpec records = s.recordsSpec();
    // Record layers use the same numbering as the faces, with entry 0 besides the 2 texture
    // layers; that is why the log line says layers=3.
    records.layers[1].baseColour = {0.5f, 0.5f, 0.5f, 0.5f};
    records.layers[2].baseColour = {1.0f, 0.0f, -1.0f, 2.0f};
    s.writeRecords(records);
    scenetest::CaptureOutput out;
    const auto asset = s.load();
    EXPECT_TRUE(asset->recordsOnly);
    EXPECT_EQ(asset->layerSize, 1u);
    // Each layer shrinks to one texel, packed with red in the lowest byte and alpha in the
    // highest. Colour is sRGB encoded and alpha is linear, so 0.5 becomes 0xBC in the colour bytes
    // but 0x80 in alpha. In the second layer -1 is clamped to 0 and 2 to 0xFF.
    EXPECT_EQ(asset->albedoTexels, (std::vector<std::uint32_t>{0x80BCBCBCu, 0xFF0000FFu}));
    EXPECT_EQ(asset->surfaceTexels, std::vector<std::uint32_t>{0xFFFF8080u});
    // The header entry follows the reduced layer size of 1, not the 512 of the material file.
    EXPECT_EQ(asset->surfaceSettings[0], 1u);
    EXPECT_NE(out.text().find("MATERIAL RECORDS layers=3 bitmaps=0 slots=0 programs=0 rfb1=0\n"), std::string::npos);
    EXPECT_NE(out.text().find("TEXTURE STORAGE records-only (2 layers at their fallback colour)\n"), std::string::npos);
  }
  {
    SceneFolder s("rgba8-with-cache");
    s.write();
    s.writeBcCache();
    const auto asset = s.load();
    EXPECT_FALSE(asset->bcOnly);
    EXPECT_TRUE(asset->textureCache);
    // With a matching BC cache the RGBA8 texels are not kept in the asset even though the file has
    // them. readMaterialPayloads fetches them later when they are needed after all.
    EXPECT_TRUE(asset->albedoTexels.empty());
    std::vector<std::uint32_t> albedo, surface;
    readMaterialPayloads(*asset, albedo, surface);
    ASSERT_EQ(albedo.size(), 512u * 512u);
    EXPECT_EQ(albedo[12345], materialsTexel(12345));
    // No surface maps were written, so the surface output stays empty.
    EXPECT_TRUE(surface.empty());
  }
  {
    // The RGBA8 texels are present here, yet at this size they are not enough: 2048 layers load
    // only with a BC cache.
    SceneFolder s("2048");
    s.materials.size = 2048;
    s.write();
    EXPECT_EQ(s.loadError(), "2048 texture layers need the BC texture cache (materials.k3bc) (materials.bin)");
  }
}

// A records file from a newer format version stops the load, whereas a damaged one is dropped with
// a log line and the scene loads from materials.bin alone.
TEST(Asset, MaterialRecordsStep) {
  {
    SceneFolder s("newer");
    s.write();
    MaterialRecordsSpec records = s.recordsSpec();
    records.version = 2;
    s.writeRecords(records);
    EXPECT_EQ(s.loadError(),
              "material-records.bin was written by a newer Halvane (version 2): update the scene (materials.bin)");
  }
  {
    SceneFolder s("damaged");
    s.write();
    MaterialRecordsSpec records = s.recordsSpec();
    // Flipping one bit guarantees a checksum that differs from the right one, whatever that value
    // is.
    records.faceChecksum ^= 1;
    s.writeRecords(records);
    scenetest::CaptureOutput out;
    const auto asset = s.load();
    EXPECT_FALSE(asset->records);
    // The drop is reported in the log only; the user gets no notice.
    EXPECT_TRUE(asset->notices.empty());
    EXPECT_NE(out.text().find("MATERIAL RECORDS ignored (material-records.bin: face checksum differs from materials.bin)\n"),
              std::string::npos);
  }
  {
    SceneFolder s("models");
    s.write();
    s.writeRecords(s.recordsSpec());
    // An empty value counts as the records model, and case and surrounding blanks are ignored.
    for (const char* value : {"", "records", "  RECORDS\t", "prepared", "PREPARED"}) {
      platform::setEnvironment("HALVANE_LOAD_MODEL", value);
      // Leaves out the first letter so that one search fits "prepared" and the other "PREPARED".
      const bool prepared = std::string(value).find("REPARED") != std::string::npos ||
                            std::string(value).find("repared") != std::string::npos;
      EXPECT_EQ(static_cast<bool>(s.load()->records), !prepared) << value;
    }
    platform::unsetEnvironment("HALVANE_LOAD_MODEL");
    EXPECT_TRUE(s.load()->records);
  }
}

TEST(Asset, LoadOptions) {
  // The order here differs from AssetLoadOptions: HALVANE_INPLACE_REFINE is second in this list,
  // but inplaceRefine is the last field of the expected values.
  const char* vars[] = {"HALVANE_LOAD_MODEL", "HALVANE_INPLACE_REFINE", "HALVANE_TEXTURE_SERVICE",
                        "HALVANE_GRAPH_SHADER", "HALVANE_SURFACE_SHADER", "HALVANE_REFLECTION_BITMAPS"};
  struct Case {
    std::vector<const char*> values;  // per variable, nullptr = unset
    AssetLoadOptions expected;
  };
  // Model is 2 for records or unset, 1 for prepared and 0 for another word. Switching off the
  // texture service also switches off the three options after it, even when they are set to "1",
  // and so does the prepared model. "true" does not count as on, while " 1 " does after trimming.
  // Where inplaceRefine is unset or "3" it falls back to 2 for the records model and 1 for the
  // others; a valid value such as "2" wins over that.
  const std::vector<Case> cases = {
      {{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, {2, true, true, true, true, 2}},
      {{" Records ", "0", nullptr, "0", nullptr, nullptr}, {2, true, false, true, true, 0}},
      {{"records", nullptr, "0", "1", "1", "1"}, {2, false, false, false, false, 2}},
      {{"prepared", "2", "1", "1", "1", "1"}, {1, false, false, false, false, 2}},
      {{"prepared", "3", nullptr, nullptr, nullptr, nullptr}, {1, false, false, false, false, 1}},
      {{"other", nullptr, "1", "true", "1", " 1 "}, {0, true, false, true, true, 1}},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 6; ++i) {
      if (c.values[static_cast<std::size_t>(i)]) platform::setEnvironment(vars[i], c.values[static_cast<std::size_t>(i)]);
      else platform::unsetEnvironment(vars[i]);
    }
    const AssetLoadOptions o = assetLoadOptionsFromEnvironment();
    EXPECT_EQ(o.model, c.expected.model);
    EXPECT_EQ(o.textureService, c.expected.textureService);
    EXPECT_EQ(o.graphShader, c.expected.graphShader);
    EXPECT_EQ(o.surfaceShader, c.expected.surfaceShader);
    EXPECT_EQ(o.reflectionBitmapsEnabled, c.expected.reflectionBitmapsEnabled);
    EXPECT_EQ(o.inplaceRefine, c.expected.inplaceRefine);
  }
  // 63 characters is the longest word that is read. One more gives an empty word, so the model
  // falls back to 2 instead of the 0 an unknown word would give.
  platform::setEnvironment("HALVANE_LOAD_MODEL", std::string(63, 'x'));
  EXPECT_EQ(readEnvironmentWord("HALVANE_LOAD_MODEL"), std::string(63, 'x'));
  platform::setEnvironment("HALVANE_LOAD_MODEL", std::string(64, 'x'));
  EXPECT_EQ(readEnvironmentWord("HALVANE_LOAD_MODEL"), "");
  EXPECT_EQ(assetLoadOptionsFromEnvironment().model, 2);
  for (const char* v : vars) platform::unsetEnvironment(v);
}

// Checks surface-maps.bin against its material cache. OLM2 pairs with SFP1 and a zero checksum;
// OLM4 and OLM5 need SFP2, whose checksum has to match. Size and layer count must agree with the
// cache as well.
TEST(Asset, SurfaceMaps) {
  struct Case {
    const char* name;
    const char* tag;
    std::function<void(SurfaceMapsSpec&)> change;
    std::string result;
  };
  const std::string mismatch = "Surface maps do not match material cache (surface-maps.bin)";
  const std::string needsSfp2 = "OLM4/5 requires its SFP2 surface companion (surface-maps.bin)";
  const std::string invalid = "Invalid surface map settings (surface-maps.bin)";
  // A settings entry has four words. Word 0 holds flags: 4 is allowed only in SFP2, while 6 and 8
  // are refused there. Word 1 must be 0. Word 2 is a float from 0 to 128 and word 3 a finite float
  // of at least 0.04, limits included. 0x7FC00000 is a NaN and 0x7F800000 is infinity; a NaN makes
  // ordinary comparisons false, so a check that only looks for values outside the range would miss
  // it.
  const std::vector<Case> cases = {
      {"sfp1 on tag 2", "OLM2", [](auto&) {}, "loaded"},
      {"sfp2 on tag 4", "OLM4", [](auto&) {}, "loaded"},
      {"sfp2 on tag 2", "OLM2", [](auto& s) { s.magic = "SFP2"; }, needsSfp2},
      {"sfp1 on tag 5", "OLM5", [](auto& s) { s.magic = "SFP1"; s.checksum = 0; }, needsSfp2},
      {"other magic tag 2", "OLM2", [](auto& s) { s.magic = "SFPX"; }, mismatch},
      {"other magic tag 4", "OLM4", [](auto& s) { s.magic = "SFPX"; }, needsSfp2},
      {"size", "OLM2", [](auto& s) { s.size = 1024; s.withLayers = false; }, mismatch},
      {"layer count", "OLM2", [](auto& s) { s.layers = 3; }, mismatch},
      {"sfp2 checksum", "OLM4", [](auto& s) { s.checksum ^= 1; }, mismatch},
      {"sfp1 checksum not 0", "OLM2", [](auto& s) { s.checksum = 1; }, mismatch},
      {"sfp2 flags 4", "OLM4", [](auto& s) { s.settings = {{4, 0, floatBits(1), floatBits(0.5f)}}; }, "loaded"},
      {"sfp2 flags 8", "OLM4", [](auto& s) { s.settings = {{8, 0, floatBits(1), floatBits(0.5f)}}; }, invalid},
      {"sfp1 flags 4", "OLM2", [](auto& s) { s.settings = {{4, 0, floatBits(1), floatBits(0.5f)}}; }, invalid},
      {"flags 6", "OLM4", [](auto& s) { s.settings = {{6, 0, floatBits(1), floatBits(0.5f)}}; }, invalid},
      {"reserved word", "OLM2", [](auto& s) { s.settings = {{0, 1, floatBits(1), floatBits(0.5f)}}; }, invalid},
      {"word 2 = 128", "OLM2", [](auto& s) { s.settings = {{0, 0, floatBits(128), floatBits(1)}}; }, "loaded"},
      {"word 2 above 128", "OLM2", [](auto& s) { s.settings = {{0, 0, floatBits(128.5f), floatBits(1)}}; }, invalid},
      {"word 2 negative", "OLM2", [](auto& s) { s.settings = {{0, 0, floatBits(-0.5f), floatBits(1)}}; }, invalid},
      {"word 2 NaN", "OLM2", [](auto& s) { s.settings = {{0, 0, 0x7FC00000u, floatBits(1)}}; }, invalid},
      {"word 3 = 0.04", "OLM2", [](auto& s) { s.settings = {{0, 0, 0, floatBits(0.04f)}}; }, "loaded"},
      {"word 3 below", "OLM2", [](auto& s) { s.settings = {{0, 0, 0, floatBits(0.039f)}}; }, invalid},
      {"word 3 infinite", "OLM2", [](auto& s) { s.settings = {{0, 0, 0, 0x7F800000u}}; }, invalid},
      {"one byte more", "OLM2", [](auto& s) { s.extraBytes = 1; }, "Unexpected surface map payload (surface-maps.bin)"},
      {"texels cut", "OLM2", [](auto& s) { s.withLayers = false; s.extraBytes = 4; }, "incomplete"},
  };
  for (const Case& c : cases) {
    SceneFolder s("surface");
    s.materials.tag = c.tag;
    s.write();
    // Taken after the tag is set, so the spec starts out matching this material cache and the case
    // changes only what it tests.
    SurfaceMapsSpec spec = s.surfaceSpec();
    c.change(spec);
    s.writeSurface(spec);
    const std::string result = s.loadError();
    // "incomplete" is a marker, not a message: the real text contains the folder path, which is
    // known only once the folder exists.
    if (c.result == "incomplete")
      EXPECT_EQ(result, e1Short(s.folder / "surface-maps.bin", "the surface maps")) << c.name;
    else
      EXPECT_EQ(result, c.result) << c.name;
  }
  {
    SceneFolder s("surface-read");
    s.materials.tag = "OLM4";
    s.write();
    SurfaceMapsSpec spec = s.surfaceSpec();
    spec.settings = {{1, 0, floatBits(3.0f), floatBits(0.25f)}};
    s.writeSurface(spec);
    const auto asset = s.load();
    // The header entry comes first, followed by the written settings of layer 1 with their float
    // bits unchanged.
    EXPECT_EQ(asset->surfaceSettings,
              (std::vector<std::uint32_t>{512, 0, 0, 0, 1, 0, floatBits(3.0f), floatBits(0.25f)}));
    ASSERT_EQ(asset->surfaceTexels.size(), 512u * 512u);
    EXPECT_EQ(asset->surfaceTexels[7], 0x55000007u);
    EXPECT_FALSE(asset->surfacePayloadDeferred);
  }
  {
    SceneFolder s("surface-missing");
    s.materials.tag = "OLM4";
    s.write();
    // OLM4 cannot load without its surface file. Rewriting the same folder as OLM2 makes the file
    // optional, and the single zero texel takes its place.
    EXPECT_EQ(s.loadError(), needsSfp2);
    s.materials.tag = "OLM2";
    s.write();
    EXPECT_EQ(s.load()->surfaceTexels, std::vector<std::uint32_t>{0});
  }
  {
    SceneFolder s("surface-deferred");
    s.materials.tag = "OLM4";
    s.write();
    s.writeSurface(s.surfaceSpec());
    // The argument adds surface arrays to the BC cache. That lets the loader put off reading the
    // surface texels, keep one zero texel for now and leave the real read to readMaterialPayloads.
    s.writeBcCache(true);
    const auto asset = s.load();
    ASSERT_TRUE(asset->textureCache);
    EXPECT_TRUE(asset->surfacePayloadDeferred);
    EXPECT_EQ(asset->surfaceTexels, std::vector<std::uint32_t>{0});
    std::vector<std::uint32_t> albedo, surface;
    readMaterialPayloads(*asset, albedo, surface);
    EXPECT_EQ(albedo[5], materialsTexel(5));
    ASSERT_EQ(surface.size(), 512u * 512u);
    EXPECT_EQ(surface[9], 0x55000009u);
  }
  {
    SceneFolder s("surface-bc-only-without-arrays");
    s.materials.tag = "OLM4";
    s.materials.withLayers = false;
    s.write();
    s.writeSurface(s.surfaceSpec());
    // A cache without surface arrays, in a scene whose files hold no plain texels either, leaves
    // no source for the surface maps, so the load is refused.
    s.writeBcCache(false);
    EXPECT_EQ(s.loadError(), "The surface maps of this scene are only in materials.k3bc, which has no surface arrays: "
                             "update the scene (surface-maps.bin)");
  }
}

TEST(Asset, CapacityVerdictInTheLoad) {
  SceneFolder s("capacity");
  s.write();
  // The scene needs 1536 MB of graphics memory. With 1024 MB and no shared memory it is 512 MB
  // short, but ample RAM turns this into a notice and verdict=spills rather than an error.
  platform::setEnvironment("HALVANE_CAPACITY_GPU_MB", "1024");
  platform::setEnvironment("HALVANE_CAPACITY_SHARED_MB", "0");
  platform::setEnvironment("HALVANE_CAPACITY_RAM_MB", "65536");
  {
    scenetest::CaptureOutput out;
    const auto asset = s.load();
    ASSERT_EQ(asset->notices.size(), 1u);
    // rfind with position 0 matches only at the start, so the rest of the notice may change
    // without breaking the test.
    EXPECT_EQ(asset->notices[0].rfind("This scene needs about 1.5 GB of graphics memory; the GPU has 1.0 GB.", 0), 0u);
    EXPECT_NE(out.text().find("gpu_mb=1024 shared_mb=0 ram_available_mb=65536 verdict=spills\n"), std::string::npos);
  }
  // Now RAM is short too, so the same scene that loaded with a notice is refused.
  platform::setEnvironment("HALVANE_CAPACITY_RAM_MB", "1024");
  EXPECT_EQ(s.loadError().rfind("This scene needs more memory than this computer has: about 1.5 GB", 0), 0u);
  platform::unsetEnvironment("HALVANE_CAPACITY_GPU_MB");
  platform::unsetEnvironment("HALVANE_CAPACITY_SHARED_MB");
  platform::unsetEnvironment("HALVANE_CAPACITY_RAM_MB");
}

TEST(Asset, TimingLines) {
  platform::setEnvironment("HALVANE_ASSET_TIMING", "1");
  // The switch keeps the value of its first read, so setting the variable has no effect if an
  // earlier test in this process already loaded a scene.
  if (!assetTimingEnabled()) GTEST_SKIP() << "the switch was read earlier in this process";
  SceneFolder s("timing");
  s.write();
  scenetest::CaptureOutput out;
  s.load();
  const std::string log = out.text();
  std::size_t lines = 0;
  for (std::size_t at = log.find("ASSET TIMING "); at != std::string::npos; at = log.find("ASSET TIMING ", at + 1)) ++lines;
  // Ten stages are required by name below; the upper limit leaves room for one more line.
  EXPECT_LE(lines, 11u);
  EXPECT_GE(lines, 10u);
  for (const char* stage : {"geometry", "materials.bin", "records", "payloads-a", "reflection-bitmaps",
                            "reflection-maps", "bsdf", "composites", "texgraph+", "rest"})
    EXPECT_NE(log.find(std::string("ASSET TIMING ") + stage + " ms="), std::string::npos) << stage;
}

TEST(Asset, DegradedPayloadLineAndNotice) {
  SceneFolder s("degrade");
  s.write();
  // Loaded before the capture starts, because the output is compared as a whole and the loader's
  // own lines would spoil it.
  auto asset = s.load();
  scenetest::CaptureOutput out;
  degradePayload(*asset, s.folder / "material-optics.bin", "ignored, IOR and transmission colours use their defaults",
                 "Invalid material IOR (material-optics.bin)");
  // With an empty detail the line ends after the description, without a pair of brackets.
  degradePayload(*asset, s.folder / "reflection-maps.bin", "reduced", "");
  EXPECT_EQ(out.text(),
            "SCENE PAYLOAD DEGRADED material-optics.bin: ignored, IOR and transmission colours use their defaults "
            "(Invalid material IOR (material-optics.bin))\n"
            "SCENE PAYLOAD DEGRADED reflection-maps.bin: reduced\n");
  EXPECT_EQ(asset->notices.size(), 2u);
  EXPECT_EQ(asset->notices[1], "reflection-maps.bin: reduced");
}

// The callback receives half-open ranges [b, e), which together must cover each index exactly
// once. The counts include zero, one less than 2^20, and 3 * 2^20 + 7, which does not divide
// evenly. Counters are atomic because ranges may run on several threads.
TEST(Asset, ParallelForCoversEveryItemOnce) {
  for (std::size_t count : {std::size_t{0}, std::size_t{10}, std::size_t{1048575}, std::size_t{1048576 * 3 + 7}}) {
    std::vector<std::atomic<int>> seen(count);
    const bool found = parallelFor(count, [&](std::size_t b, std::size_t e, std::atomic<bool>&) {
      for (std::size_t i = b; i < e; ++i) seen[i].fetch_add(1);
    });
    EXPECT_FALSE(found);
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i].load(), 1) << count << " " << i;
  }
  // The return value reports whether a callback raised the shared flag; the loop above never
  // touches it and so expects false.
  EXPECT_TRUE(parallelFor(5, [](std::size_t, std::size_t, std::atomic<bool>& f) { f.exchange(true); }));
}

// Colour channels are clamped, sRGB encoded and rounded, while alpha stays linear. For the second
// case 0.002 * 12.92 * 255 is about 6.6, which gives blue 0x07. In the third, 2 is clamped to
// 0xFF, and both -1 and NaN become 0.
TEST(Asset, FallbackColour) {
  material_records::Layer layer{};
  const float cases[][4] = {{0.5f, 0.5f, 0.5f, 0.5f}, {1, 0, 0.002f, 1}, {2, -1, NAN, 0}};
  const std::uint32_t expected[] = {0x80BCBCBCu, 0xFF0700FFu, 0x000000FFu};
  for (int i = 0; i < 3; ++i) {
    std::memcpy(layer.baseColour, cases[i], sizeof layer.baseColour);
    EXPECT_EQ(fallbackColour(layer), expected[i]) << i;
  }
}

// The switches are read once per process: these run in a fresh child process.
TEST(AssetSwitches, TimingSwitchOfFourCharactersIsOff) {
  // In this style the child runs the test program anew instead of continuing from a fork, so the
  // switch has not been read yet when the variable is set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code, since failed expectations inside it would not reach
  // the parent. The log is copied out and the capture closed before the exit.
  EXPECT_EXIT(
      {
        platform::setEnvironment("HALVANE_ASSET_TIMING", "1111");
        SceneFolder s("timing-off");
        s.write();
        std::string log;
        {
          scenetest::CaptureOutput out;
          s.load();
          log = out.text();
        }
        std::exit(!assetTimingEnabled() && log.find("ASSET TIMING") == std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The value "0x" turns the parallel reader off. The sequential path must still deliver the same
// geometry, checked here by its 5 positions.
TEST(AssetSwitches, SequentialReaderSwitch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::setEnvironment("HALVANE_PARALLEL_SCENE_READ", "0x");
        SceneFolder s("sequential");
        s.write();
        const auto asset = s.load();
        std::exit(!parallelSceneReadEnabled() && asset->positions.size() == 5 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace asset_test

// Material overrides: the checks of a list, the texture-table and material-record passes, the geometry
// edits of the live scene (metal bit, hidden layers, texture placement) and the frame's upload.

#include <bit>
#include <cmath>
#include <limits>

#include "live_scene_fixture.h"
#include "platform/d3d12/cpu_device_test.h"
#include "platform/half_float.h"
#include "renderer/live_scene.h"
#include "renderer/material_override_edits.h"

namespace material_overrides_test {

namespace {

using namespace live_fixture;

// Reads a record word as the float whose bits it holds, without converting the number: 0x3FAA9FBE
// comes back as about 1.333.
float value(std::uint32_t w) { return std::bit_cast<float>(w); }
// Packs a texture coordinate the way the face words hold it: u as a half float in the low 16 bits,
// v in the high 16. The checks below unpack with & 0xFFFF and >> 16, so the two halves must keep
// this order.
std::uint32_t uv(float u, float v) {
  return std::uint32_t{platform::floatToHalf(u)} | std::uint32_t{platform::floatToHalf(v)} << 16;
}

// Leaves every field but the layer at its default, so that a test sets just what it examines.
MaterialOverride onLayer(std::int32_t layer) {
  MaterialOverride o;
  o.layer = layer;
  return o;
}

// The placement works about the centre (0.5, 0.5). Tiling 2 takes 1.0 to (1.0 - 0.5) * 2 + 0.5 =
// 1.5. A quarter turn takes the arm (0.5, 0) to (0, 0.5), which gives (0.5, 1.0). The offset is
// subtracted: 0.25 - 1 = -0.75.
TEST(MaterialOverrideEdits, TexturePlacementOfOneFace) {
  struct Case {
    const char* name;
    UvPlacement placement;
    std::array<float, 2> in;
    std::array<float, 2> out;
  };
  UvPlacement tiling;
  tiling.tilingU = tiling.tilingV = 2.0f;
  UvPlacement turn;
  turn.rotation = 90.0f;
  UvPlacement offset;
  offset.offsetU = 1.0f;
  const Case cases[] = {
      {"tiling keeps the centre", tiling, {0.5f, 0.5f}, {0.5f, 0.5f}},
      {"tiling 2", tiling, {1.0f, 1.0f}, {1.5f, 1.5f}},
      {"rotation 90", turn, {1.0f, 0.5f}, {0.5f, 1.0f}},
      {"offset before the scale", offset, {0.25f, 0.25f}, {-0.75f, 0.25f}},
  };
  // All three corners get the same word, so looking at the first result is enough. The offset case
  // also shows that a slightly negative coordinate is left as it is and not wrapped into [0, 1).
  for (const Case& c : cases) {
    const std::uint32_t w = uv(c.in[0], c.in[1]);
    const std::array<std::uint32_t, 3> out = transformFaceUvs(c.placement, {w, w, w});
    EXPECT_NEAR(platform::halfToFloat(static_cast<std::uint16_t>(out[0] & 0xFFFF)), c.out[0], 1e-3) << c.name;
    EXPECT_NEAR(platform::halfToFloat(static_cast<std::uint16_t>(out[0] >> 16)), c.out[1], 1e-3) << c.name;
  }
  // Far out of range: shifted by whole units so that the smallest u and v lie in [0, 1).
  UvPlacement far;
  // This offset and tiling put u near 3000, where neighbouring half floats are 2 apart and the
  // shape of the face would be lost. Shifting by whole units leaves a repeating texture unchanged
  // and brings the values back to where halves are fine.
  far.offsetU = -1000.0f;
  far.tilingU = 3.0f;
  const std::array<std::uint32_t, 3> out = transformFaceUvs(far, {uv(0.25f, 0.5f), uv(0.75f, 0.5f), uv(0.5f, 0.75f)});
  const float u0 = platform::halfToFloat(static_cast<std::uint16_t>(out[0] & 0xFFFF));
  const float u1 = platform::halfToFloat(static_cast<std::uint16_t>(out[1] & 0xFFFF));
  EXPECT_GE(u0, 0.0f);
  EXPECT_LT(u0, 1.0f);
  // The corners start 0.5 apart, so tiling 3 must leave them 1.5 apart. The same whole shift has
  // to apply to all corners of the face, or this difference would change.
  EXPECT_NEAR(u1 - u0, 1.5f, 1e-3);
}

TEST(MaterialOverrideEdits, CoatTableKeepsItsTellingRowsAndBlendsBetweenThem) {
  // Exact comparison is intended here: these are stored entries, not interpolated ones. The rows
  // cover both ends of each index, 0 and 7 for the first, 0 and 20 for the second, and one node
  // inside.
  EXPECT_EQ(coatResponseEntry(0, 0), (std::array<float, 4>{-0.020767f, 0.223813f, -1.14476f, 1.81146f}));
  EXPECT_EQ(coatResponseEntry(0, 20), (std::array<float, 4>{0.000700361f, 0.0015843f, 0.00161975f, 0.00598977f}));
  EXPECT_EQ(coatResponseEntry(2, 10), (std::array<float, 4>{0.0313599f, 0.0125723f, 0.192186f, -0.054397f}));
  EXPECT_EQ(coatResponseEntry(7, 0), (std::array<float, 4>{0.235299f, 0.145748f, -0.615858f, 1.13824f}));
  EXPECT_EQ(coatResponseEntry(7, 20), (std::array<float, 4>{0.076574f, 0.0459956f, 0.0357833f, 0.00612773f}));
  // The lookup meets the entries at the nodes and lies between neighbours elsewhere.
  const std::array<float, 4> middle = coatResponse(0.5f, 1.45f);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(middle[k], coatResponseEntry(2, 10)[k], 1e-5);
  const std::array<float, 4> a = coatResponseEntry(3, 4), b = coatResponseEntry(3, 5), between = coatResponse(0.225f, 1.6f);
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_GE(between[k], std::min(a[k], b[k]) - 1e-6f);
    EXPECT_LE(between[k], std::max(a[k], b[k]) + 1e-6f);
  }
}

TEST(MaterialOverrideEdits, WaterSeedsBlocksAndMergedRuns) {
  // A named material takes its seed from the name, so the number passed beside it makes no
  // difference.
  EXPECT_EQ(waterSeed("Pool", 3), waterSeed("Pool", 9));
  EXPECT_EQ(waterSeed("", 0x12345), 0x2345u);
  // The seed does not tell é from a question mark, so names that differ in just that letter share
  // one.
  EXPECT_EQ(waterSeed("Bassin é", 1), waterSeed("Bassin ?", 1));

  // Two records; record 1 becomes pool water in a block of its own, "none" takes the water away again.
  std::vector<std::uint32_t> R(2 * 28, 0);
  R[28 + 24] = 3;  // both reflection bits: the second index of refraction follows
  // Type 1 on record 1 of 2, with seed 0x1234. The result reports both that a block was appended
  // and that the water is new; the call grows R itself, so offsets into it stay usable but
  // pointers might not.
  const std::uint32_t bits = applyWaterType(R, 1, 2, 1, 0x1234, 52);
  EXPECT_EQ(bits, kWaterAppended | kWaterNew);
  EXPECT_EQ(R[28], 0x3FAA9FBEu);
  // The second index of refraction gets the same bits as word 0, about 1.333, because the two low
  // bits of word 24 were set beforehand.
  EXPECT_EQ(R[28 + 23], 0x3FAA9FBEu);
  EXPECT_EQ(R[28 + 19], 1u);
  ASSERT_EQ(R.size(), 56u + 192u);
  // The block's position is kept in units of four words above bit 10: word 56 / 4 = 14. The two
  // reflection bits below it must survive the write.
  EXPECT_EQ(R[28 + 24], (14u << 10) | 3u);
  EXPECT_EQ(R[56], 0x200000u);
  // The low 16 bits of this word carry the seed that was passed in.
  EXPECT_EQ(R[56 + 183], 0x00801234u);
  EXPECT_FLOAT_EQ(value(R[56 + 188]), 0.45f);
  // Type 0 still reports an appended block but no new water, and the first word of the last 192 is
  // zero instead of 0x200000.
  EXPECT_EQ(applyWaterType(R, 1, 2, 0, 0, 52), kWaterAppended);
  EXPECT_EQ(R[R.size() - 192], 0u);
  // Record 0 gets no water: the call reports no bits even though the type is the same as the one
  // record 1 accepted.
  EXPECT_EQ(applyWaterType(R, 0, 2, 1, 0, 52), 0u);

  // Runs are pairs of first face and count, given in any order. {0, 3} and {3, 1} merely touch and
  // still join into {0, 4}; {10, 2} and {11, 5} overlap and cover faces 10 to 15, hence {10, 6}.
  EXPECT_EQ(mergeFaceRanges({{10, 2}, {0, 3}, {3, 1}, {11, 5}}), (std::vector<FaceRun>{{0, 4}, {10, 6}}));
}

// The quad scene of the fixture, with its face records read back.
class LiveMaterialOverrides : public LiveScene {
 protected:
  // Returns the face records as the GPU holds them, four words a face. The command list is reset
  // before the readback and closed after it. This is GPU work of its own, so a test that compares
  // fence values must not call it between the two readings.
  static std::vector<std::uint32_t> faces(Renderer& r) {
    r.resetCommandList();
    const std::vector<unsigned char> bytes =
        test_support::readBack(r, r.sceneBuffers().geometry(SceneBuffers::Geometry::faceRecords).Get(),
                               D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    r.commandList->Close();
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
  }
};

TEST_F(LiveMaterialOverrides, ABadListThrowsAndChangesNothingButTheRememberedList) {
  // A valid list goes in first, so that the state to be preserved differs from the built one. A
  // refusal that fell back to the built table would then be noticed.
  auto r = openQuad("overrides-bad");
  r->captureLiveBaseline(*asset);
  MaterialOverride good = onLayer(1);
  good.tint = 0x00FF00;
  good.metalness = 1.0f;
  good.uvTilingU = 2.0f;
  r->applyMaterialOverrides({good}, false);
  // These are copies, taken before the bad lists, because the buffers' own vectors are what might
  // change.
  const std::vector<std::uint32_t> table = r->sceneBuffers().textureTable(), records = r->sceneBuffers().workingMaterialRecords(), before = faces(*r);
  // The table has four words a layer, so this count is also the first layer number past its end.
  const auto entries = static_cast<std::int32_t>(r->sceneBuffers().baseTextureTable().size() / 4);

  struct Case {
    const char* name;
    std::vector<MaterialOverride> list;
  };
  // Puts the valid override first and the bad one second. A pass that edited while it was still
  // checking would already have touched layer 1 by the time it threw.
  const auto with = [&](auto change) {
    MaterialOverride o = onLayer(2);
    change(o);
    return std::vector<MaterialOverride>{good, o};
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"layer 0", with([](MaterialOverride& o) { o.layer = 0; })},
      {"layer past the table", with([&](MaterialOverride& o) { o.layer = entries; })},
      {"a repeated layer", with([](MaterialOverride& o) { o.layer = 1; })},
      {"roughness 0.03", with([](MaterialOverride& o) { o.roughness = 0.03f; })},
      {"tint 0x1000000", with([](MaterialOverride& o) { o.tint = 0x1000000; })},
      {"gamma 0.05", with([](MaterialOverride& o) { o.correction = MaterialCorrection{}; o.correction->gamma = 0.05f; })},
      {"a NaN", with([&](MaterialOverride& o) { o.opacity = nan; })},
      {"an infinite tiling", with([](MaterialOverride& o) { o.uvTilingV = INFINITY; })},
      {"water type 5", with([](MaterialOverride& o) { o.waterType = static_cast<WaterType>(5); })},
  };
  // Taken after the readback above and compared before the next one, so that the fence can only
  // have moved through the refused lists.
  const std::uint64_t fence = r->fenceValue;
  for (const Case& c : cases) {
    EXPECT_THROW(r->applyMaterialOverrides(c.list, false), std::runtime_error) << c.name;
    ASSERT_EQ(r->materialOverrides().size(), 2u) << c.name;  // remembered, for the next emission change
    EXPECT_EQ(r->materialOverrides()[1].layer, c.list[1].layer) << c.name;
    EXPECT_EQ(r->sceneBuffers().textureTable(), table) << c.name;
    EXPECT_EQ(r->sceneBuffers().workingMaterialRecords(), records) << c.name;
  }
  EXPECT_EQ(r->fenceValue, fence);  // no GPU work
  EXPECT_EQ(faces(*r), before);
}

TEST_F(LiveMaterialOverrides, TheTextureTablePassAndAnEmptyListRestoreTheBuiltTable) {
  auto r = openQuad("overrides-table");
  const std::vector<std::uint32_t> base = r->sceneBuffers().baseTextureTable();
  MaterialOverride tinted = onLayer(1);
  tinted.tint = 0x102030;
  tinted.normalStrength = 2.0f;
  tinted.overrideRoughness = true;
  tinted.roughness = 0.3f;
  MaterialOverride plain = onLayer(2);
  plain.normalStrength = 0.5f;
  plain.baseColor = MaterialColour{0.2f, 0.4f, 0.6f};
  MaterialOverride neutral = onLayer(3);
  neutral.correction = MaterialCorrection{};
  // The list is given in descending layer order, while the checks below look the results up by
  // layer.
  r->applyMaterialOverrides({neutral, plain, tinted}, false);
  const std::vector<std::uint32_t>& t = r->sceneBuffers().textureTable();
  ASSERT_EQ(t.size(), base.size() + 12);  // one block: the base colour of layer 2
  EXPECT_EQ(t[4], base[4] | 8u | 4u);
  EXPECT_EQ(t[5], 0x102030u);
  // The strength multiplies the scale already in the entry instead of replacing it, whereas the
  // roughness below is written as given.
  EXPECT_EQ(value(t[6]), 2.0f * value(base[6]));
  EXPECT_EQ(value(t[7]), 0.3f);
  EXPECT_EQ(t[8], base[8] | 0x200u);  // tint 0xFFFFFF: no tint bit, word 1 the block
  // Word 1 now holds the index of the appended block, counted in entries of four words. What stood
  // there before is not lost: it moves to word 11 of the block, checked below.
  EXPECT_EQ(t[9], base.size() / 4);
  EXPECT_EQ(t[11], base[11]);  // no roughness override
  const std::size_t block = base.size();
  EXPECT_EQ(t[block], 1u);
  EXPECT_EQ(value(t[block + 9]), 0.4f);
  EXPECT_EQ(t[block + 11], base[9]);
  EXPECT_EQ(t[12], base[12] | 0u);  // the neutral correction adds nothing
  EXPECT_TRUE(r->sceneBuffers().textureTableDirty());

  // Clears the dirty flag without drawing. Otherwise the flag left by the first list would hide
  // whether the second one changed anything.
  r->sceneBuffers().textureTableUploaded(r->sceneBuffers().textureTableBuffer());  // as if the frame had sent it
  r->applyMaterialOverrides({neutral, plain, tinted}, false);
  EXPECT_FALSE(r->sceneBuffers().textureTableDirty());  // nothing differed
  // An empty list removes the appended block as well: the comparison covers the size of the table,
  // not just its entries.
  r->applyMaterialOverrides({}, false);
  EXPECT_EQ(r->sceneBuffers().textureTable(), base);
  EXPECT_TRUE(r->sceneBuffers().textureTableDirty());

  // The frame uploads the working table.
  r->applyMaterialOverrides({tinted}, false);
  // Drawing a frame is what sends the table and clears the flag; the readback then compares the
  // GPU's bytes with the working copy, appended blocks included.
  r->draw(CameraState{}, {0, 0, 0}, LightingSettings{});
  EXPECT_FALSE(r->sceneBuffers().textureTableDirty());
  r->resetCommandList();
  const std::vector<unsigned char> bytes =
      test_support::readBack(*r, r->sceneBuffers().textureTableBuffer().Get(), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  r->commandList->Close();
  ASSERT_EQ(bytes.size(), 4 * r->sceneBuffers().textureTable().size());
  EXPECT_EQ(std::memcmp(bytes.data(), r->sceneBuffers().textureTable().data(), bytes.size()), 0);
}

TEST_F(LiveMaterialOverrides, MetalAndPlacementEditsRestoreTheExactFacesAndRepeatWithoutGpuWork) {
  auto r = openQuad("overrides-faces");
  r->captureLiveBaseline(*asset);
  const std::vector<std::uint32_t> built = faces(*r);
  MaterialOverride metal = onLayer(1);
  metal.metalness = 0.5f;  // counts as metal
  MaterialOverride placed = onLayer(2);
  placed.uvTilingU = 2.0f;
  placed.uvTilingV = 2.0f;
  r->applyMaterialOverrides({metal, placed}, false);
  std::vector<std::uint32_t> edited = faces(*r);
  // Each face has four words: three packed corner coordinates, then a word with flags. The first
  // face of the quad belongs to layer 1, the second to layer 2.
  const std::size_t face0 = 4 * 12, face1 = 4 * 13;  // after the box's twelve faces
  // A metalness of 0.5 sets bit 29 and leaves the other bits of the word alone. The placed face
  // keeps its flag word entirely.
  EXPECT_EQ(edited[face0 + 3], built[face0 + 3] | (1u << 29));
  EXPECT_EQ(edited[face1 + 3], built[face1 + 3]);
  // The expected corners come from the built coordinates and the stored edit. Edits thus start
  // from the built face and never pile up on an earlier placement.
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(edited[face1 + k], transformFaceUvs(r->sceneInstances.live()->uvEdits.at(2), {built[face1], built[face1 + 1], built[face1 + 2]})[k]);
  EXPECT_EQ(linesStarting("UV PLACEMENT layer=2 faces=1 tiling=2,2 offset=0,0 rotation=0"), 1u);

  const std::uint64_t fence = r->fenceValue;
  r->applyMaterialOverrides({metal, placed}, false);
  EXPECT_EQ(r->fenceValue, fence);

  // The comparison is exact, which undoing the placement by arithmetic could not promise after
  // rounding to half floats.
  r->applyMaterialOverrides({}, false);
  EXPECT_EQ(faces(*r), built);
  EXPECT_TRUE(r->sceneInstances.live()->metalEdits.empty());
  EXPECT_TRUE(r->sceneInstances.live()->uvEdits.empty());
  EXPECT_EQ(linesStarting("UV PLACEMENT layer=2 faces=1 restored"), 1u);
}

TEST_F(LiveMaterialOverrides, OpacityZeroRemovesALayerAndWithoutABaselineFacesStay) {
  auto r = openQuad("overrides-opacity");
  MaterialOverride gone = onLayer(2);
  gone.opacity = 0.0f;
  // Hiding a layer needs the captured baseline. Without it the call does not throw, and no live
  // state comes into being.
  r->applyMaterialOverrides({gone}, false);  // no baseline: ignored
  EXPECT_FALSE(r->sceneInstances.live());
  const auto shown = look(*r, 2, 2, 10, 10);

  r->captureLiveBaseline(*asset);
  r->applyMaterialOverrides({gone}, false);
  EXPECT_EQ(r->sceneInstances.live()->hiddenLayers, (std::set<std::uint32_t>{2}));
  // The accumulated image still shows the removed face, so its history has to be dropped.
  EXPECT_FALSE(r->accumulation().historyValid());
  const auto hidden = look(*r, 2, 2, 10, 10);
  // Compares green, of which the red face reflects little and the sky has much more.
  EXPECT_GT(hidden[1], 5 * shown[1]);  // the sky where the red face was

  MaterialOverride half = onLayer(2);
  half.opacity = 0.5f;  // stays visible
  r->applyMaterialOverrides({half}, false);
  EXPECT_TRUE(r->sceneInstances.live()->hiddenLayers.empty());
  const auto back = look(*r, 2, 2, 10, 10);
  EXPECT_NEAR(back[0], shown[0], 0.2 * shown[0]);
}

TEST_F(LiveMaterialOverrides, AFailedUploadBetweenTwoLayersLeavesEachWholeAndTheNextListConverges) {
  auto r = openQuad("overrides-failure");
  r->captureLiveBaseline(*asset);
  r->applyMaterialOverrides({}, false);
  const std::vector<std::uint32_t> built = faces(*r);
  MaterialOverride first = onLayer(1), second = onLayer(2);
  first.uvRotation = 90.0f;
  second.uvTilingU = 3.0f;
  // Layer 1's readback and upload buffers are made; the readback buffer of layer 2 is refused.
  platform::cpu_device::setFaults(platform::cpu_device::parseFaults("oom=2"));
  EXPECT_THROW(r->applyMaterialOverrides({first, second}, false), std::runtime_error);
  // The faults must be off before the faces are read, since that readback needs a buffer too.
  platform::cpu_device::setFaults(platform::cpu_device::Faults{});
  const std::vector<std::uint32_t> partly = faces(*r);
  const std::size_t face0 = 4 * 12, face1 = 4 * 13;
  // An edit is recorded for a layer only once its faces are written. Layer 1 is therefore both
  // recorded and changed, and layer 2 neither.
  ASSERT_TRUE(r->sceneInstances.live()->uvEdits.count(1));
  EXPECT_FALSE(r->sceneInstances.live()->uvEdits.count(2));
  EXPECT_NE(partly[face0], built[face0]);
  EXPECT_TRUE(std::equal(partly.begin() + face1, partly.begin() + face1 + 4, built.begin() + face1));

  r->applyMaterialOverrides({first, second}, false);
  const std::vector<std::uint32_t> whole = faces(*r);
  // The repeated list must leave layer 1 as it was: turning it by 90 degrees once more would give
  // 180.
  EXPECT_TRUE(std::equal(whole.begin() + face0, whole.begin() + face0 + 4, partly.begin() + face0));
  EXPECT_NE(whole[face1], built[face1]);
  r->applyMaterialOverrides({}, false);
  EXPECT_EQ(faces(*r), built);
}

TEST_F(LiveMaterialOverrides, TintAndColourCorrectionReachThePixelsOfUntexturedFaces) {
  // No baseline is captured here: tint and colour correction take effect without any edit of the
  // faces.
  auto r = openQuad("overrides-colour");
  const auto before = look(*r, 22, 22, 30, 30);
  EXPECT_GT(before[0], 4 * before[1]);
  MaterialOverride turned = onLayer(1);
  turned.correction = MaterialCorrection{};
  turned.correction->hue = 120.0f;  // red becomes green
  MaterialOverride tinted = onLayer(2);
  tinted.tint = 0x808080;  // a middle grey: about a fifth in linear light
  r->applyMaterialOverrides({turned, tinted}, false);
  const auto green = look(*r, 22, 22, 30, 30);
  EXPECT_GT(green[1], 4 * green[0]);
  // The hue turn should move the brightness from red to green, so the new green is held against
  // the old red.
  EXPECT_NEAR(green[1], before[0], 0.25 * before[0]);
  const auto upperLeftBefore = before;  // the same red face colour on both halves
  const auto grey = look(*r, 2, 2, 10, 10);
  // 0x80 is 128 / 255 = 0.502, which the sRGB curve turns into about 0.216 in linear light.
  EXPECT_NEAR(grey[0], 0.216 * upperLeftBefore[0], 0.08 * upperLeftBefore[0]);
}

TEST_F(LiveMaterialOverrides, EmissionIntensityDoublesALampsPixels) {
  auto r = openQuad("overrides-lamp");
  // Layer 1 as a lamp of the scene: its record's emission (grey, largest component 0.5) is active.
  std::vector<std::uint32_t> words = r->sceneBuffers().baselineMaterialRecords();
  // Record 1 starts at word 28. Words 4 to 6 are its emission and bit 0 of word 7 makes it active.
  std::uint32_t* lamp = words.data() + 28;
  lamp[4] = lamp[5] = lamp[6] = std::bit_cast<std::uint32_t>(0.5f);
  lamp[7] |= 1u;
  r->sceneBuffers().rebaseMaterialRecords(std::move(words));
  // Applying an empty list after the rebase gives a picture of the new baseline with no override
  // in it, the reference for the doubling.
  r->applyMaterialOverrides({}, false);
  const auto before = look(*r, 22, 22, 30, 30, true);
  EXPECT_GT(before[1], 0.1);
  MaterialOverride brighter = onLayer(1);
  brighter.emissionIntensity = 1.0f;
  r->applyMaterialOverrides({brighter}, false);
  // The intensity takes the component from 0.5 to 1.0, so the pixels should double as well.
  EXPECT_EQ(value(r->sceneBuffers().workingMaterialRecords()[28 + 5]), 1.0f);
  const auto after = look(*r, 22, 22, 30, 30, true);
  EXPECT_NEAR(after[1], 2 * before[1], 0.05 * before[1]);
}


TEST_F(LiveMaterialOverrides, TilingTwoShowsTwiceTheStripesOfATexturedQuadAndGoesBackWithoutIt) {
  // A quad of layer 1 (x and z within 2, in the plane y = 0) whose texture is black for u below one half
  // and white above, its coordinates 0 .. 1 across it.
  OlrMesh quad;
  quad.positions = {{-2, 0, -2}, {2, 0, -2}, {2, 0, 2}, {-2, 0, 2}};
  quad.triangles = {{0, 1, 2}, {0, 2, 3}};
  quad.colours = {0xFFFFFFFFu, 0xFFFFFFFFu};
  testsupport::OlrSpec olr;
  olr.meshes = {box(0.1f, kRed), quad};
  olr.instances = {at(0, 30, 30, 30), at(1, 0, 0, 0)};
  std::vector<std::uint32_t> flags(12, 2);
  flags.insert(flags.end(), {1 | 1u << 30, 1 | 1u << 30});
  auto r = open(writeScene("overrides-stripes", olr, flags, 2, [&](testsupport::MaterialsSpec& m) {
    // The twelve faces of the box come first and get empty coordinates, which keeps the list in
    // step with the face order. The quad's two triangles follow, with u rising along x.
    m.faceUvs.assign(12, {});
    m.faceUvs.push_back({uv(0, 0), uv(1, 0), uv(1, 1)});
    m.faceUvs.push_back({uv(0, 0), uv(1, 1), uv(0, 1)});
    // One row of texels, repeated over every row of both layers.
    for (std::uint32_t x = 0; x < m.size; ++x) m.texels.push_back(x < m.size / 2 ? 0xFF000000u : 0xFFFFFFFFu);
  }));
  r->captureLiveBaseline(*asset);
  // Black and white changes along the middle row of the quad's pixels.
  const auto changes = [&] {
    look(*r, 6, 16, 26, 17);
    std::vector<double> row;
    for (std::uint32_t x = 6; x < 26; ++x) row.push_back(look(*r, x, 16, x + 1, 17, false, 0)[1]);
    const double top = *std::max_element(row.begin(), row.end());
    int n = 0;
    // Each pixel counts as white when it exceeds half the brightest one, and each switch between
    // neighbours counts as one change.
    for (std::size_t i = 1; i < row.size(); ++i) n += (row[i] > 0.5 * top) != (row[i - 1] > 0.5 * top) ? 1 : 0;
    return n;
  };
  EXPECT_EQ(changes(), 1);
  MaterialOverride tiled = onLayer(1);
  tiled.uvTilingU = 2.0f;
  r->applyMaterialOverrides({tiled}, false);
  // With tiling 2, u runs from -0.5 to 1.5 across the quad. That reads white, black, white, black,
  // with changes at 0, 0.5 and 1: three instead of one.
  EXPECT_EQ(changes(), 3);
  r->applyMaterialOverrides({}, false);
  EXPECT_EQ(changes(), 1);
}

TEST_F(LiveMaterialOverrides, OpacityZeroTakesALayersShadowAwayToo) {
  // A red box (layer 2) over a floor (layer 1), lit by the sun alone from 45 degrees to one side and
  // seen from straight above: the floor beside the box is in its shadow on one side, lit on the other.
  OlrMesh floor;
  floor.positions = {{-20, -20, -3}, {20, -20, -3}, {20, 20, -3}, {-20, 20, -3}};
  floor.triangles = {{0, 1, 2}, {0, 2, 3}};
  floor.colours = {0xFFFFFFFFu, 0xFFFFFFFFu};
  testsupport::OlrSpec olr;
  olr.meshes = {box(0.1f, kRed), floor, box(2.0f, kRed)};
  olr.instances = {at(0, 30, 30, 30), at(1, 0, 0, 0), at(2, 0, 0, 0)};
  // One flag word a face, in the order of the meshes: the far box on layer 3, the floor on layer
  // 1, the box that casts the shadow on layer 2.
  std::vector<std::uint32_t> flags(12, 3);
  flags.insert(flags.end(), {1, 1});
  flags.insert(flags.end(), 12, 2);
  auto r = open(writeScene("overrides-shadow", olr, flags, 3));
  r->captureLiveBaseline(*asset);
  CameraState camera;
  camera.explicitVectors = true;
  camera.eye = {0.0f, 0.0f, 20.0f};
  camera.forward = {0.0f, 0.0f, -1.0f};
  camera.up = {0.0f, 1.0f, 0.0f};
  LightingSettings sun;
  // Without light from the surroundings, the shadowed side stays dark enough for a clear ratio.
  sun.environmentIntensity = 0.0f;
  sun.sunIntensity = 1.0f;
  sun.sunAzimuth = 0.0f;
  sun.sunElevation = 45.0f;
  // The floor on either side of the box: columns 4..10 and 21..27 of rows 13..18.
  const auto sides = [&] {
    return std::array<double, 2>{lookWith(*r, camera, sun, 4, 13, 11, 19)[1], lookWith(*r, camera, sun, 21, 13, 28, 19)[1]};
  };
  const auto shadowed = sides();
  // Taking the brighter side as the lit one keeps the test independent of which side the sun's
  // azimuth puts the shadow on.
  const double lit = std::max(shadowed[0], shadowed[1]);
  ASSERT_GT(lit, 0.05);
  EXPECT_LT(std::min(shadowed[0], shadowed[1]), 0.3 * lit);

  MaterialOverride gone = onLayer(2);
  gone.opacity = 0.0f;
  r->applyMaterialOverrides({gone}, false);
  const auto open = sides();
  // Both sides must agree and also reach the earlier lit level; agreement alone would hold if both
  // had gone dark.
  EXPECT_NEAR(open[0], open[1], 0.05 * lit);
  EXPECT_NEAR(std::max(open[0], open[1]), lit, 0.05 * lit);
}

TEST_F(LiveMaterialOverrides, WaterWithoutWavesOnAGlassSlabTransmitsTheFresnelOfItsSurface) {
  // A glass slab (layer 1, y = 0 .. 0.5, x and z within 1.5) in the middle of the view, in front of a
  // wall of radiance 1 (layer 2) that fills it.
  OlrMesh front, back, wall;
  front.positions = {{-1.5f, 0, -1.5f}, {1.5f, 0, -1.5f}, {1.5f, 0, 1.5f}, {-1.5f, 0, 1.5f}};
  front.triangles = {{0, 1, 2}, {0, 2, 3}};
  back.positions = {{-1.5f, 0.5f, -1.5f}, {1.5f, 0.5f, -1.5f}, {1.5f, 0.5f, 1.5f}, {-1.5f, 0.5f, 1.5f}};
  // Wound the other way round from the front, so that the normals of both faces point out of the
  // slab.
  back.triangles = {{0, 2, 1}, {0, 3, 2}};
  wall.positions = {{-20, 3, -20}, {20, 3, -20}, {20, 3, 20}, {-20, 3, 20}};
  wall.triangles = {{0, 1, 2}, {0, 2, 3}};
  for (OlrMesh* m : {&front, &back, &wall}) m->colours = {0xFF000000u, 0xFF000000u};
  testsupport::OlrSpec olr;
  olr.meshes = {box(0.1f, kRed), front, back, wall};
  olr.instances = {at(0, 30, 30, 30), at(1, 0, 0, 0), at(2, 0, 0, 0), at(3, 0, 0, 0)};
  constexpr std::uint32_t kGlass = 1u << 28;
  std::vector<std::uint32_t> flags(12, 3);
  flags.insert(flags.end(), {kGlass | 1, kGlass | 1, kGlass | 1, kGlass | 1, 2, 2});
  auto r = open(writeScene("overrides-water", olr, flags, 3));
  std::vector<std::uint32_t> words = r->sceneBuffers().baselineMaterialRecords();
  std::uint32_t* glass = words.data() + 28;
  // Word 0 is the index of refraction, words 1 to 3 the colour, set to 1 here so that the glass
  // does not tint what passes through.
  glass[0] = std::bit_cast<std::uint32_t>(1.5f);
  glass[1] = glass[2] = glass[3] = std::bit_cast<std::uint32_t>(1.0f);
  std::uint32_t* wallRecord = words.data() + 56;
  wallRecord[4] = wallRecord[5] = wallRecord[6] = std::bit_cast<std::uint32_t>(1.0f);
  wallRecord[7] |= 1u;
  r->sceneBuffers().rebaseMaterialRecords(std::move(words));
  r->applyMaterialOverrides({}, false);
  // The wall seen past the slab (the left columns) and through it (the middle).
  const auto through = [&] { return look(*r, 10, 10, 22, 22, true, 32)[0] / look(*r, 0, 10, 3, 22, true, 1)[0]; };
  // Sums the reflections back and forth between two faces of reflectance R: (1 - R)² / (1 - R²) =
  // (1 - R) / (1 + R). Index 1.5 gives R = (0.5 / 2.5)² = 0.04, hence about 0.923.
  const auto slab = [](double reflectance) { return (1 - reflectance) / (1 + reflectance); };
  EXPECT_NEAR(through(), slab(0.04), 0.015);

  MaterialOverride water = onLayer(1);
  water.waterType = WaterType::pool;
  // No waves, and a clarity of 1000 against a slab 0.5 thick, leave the reflection at the surfaces
  // to decide the ratio.
  water.waveStrength = 0.0f;
  water.waterColor = MaterialColour{0.0f, 0.0f, 0.0f};
  water.waterClarity = 1000.0f;
  r->applyMaterialOverrides({water}, false);
  EXPECT_EQ(value(r->sceneBuffers().workingMaterialRecords()[28]), 1.333f);
  // Index 1.333 gives a reflectance of about 0.0204 and a ratio of about 0.960. That is 0.037
  // above the glass, more than both tolerances of 0.015 together, so one picture cannot pass both
  // checks.
  const double f = (0.333 / 2.333) * (0.333 / 2.333);
  EXPECT_NEAR(through(), slab(f), 0.015);
}

}  // namespace

}  // namespace material_overrides_test

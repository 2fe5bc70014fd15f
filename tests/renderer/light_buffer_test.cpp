// The light buffer: its regions, counts and data references, the placeholder record, and the staged
// upload read back from the CPU device.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "gpu/gpu_test_support.h"
#include "light_fixtures.h"
#include "renderer/light_buffer.h"
#include "renderer/light_tree.h"
#include "platform/files.h"
#include "renderer/renderer.h"

namespace light_buffer_test {

using namespace light_fixtures;

namespace {

// The regions share one record size, so a record can be read as whatever type its region holds.
// The caller has to know the region, since at() checks only the index.
LightRecord lightAt(const LightBufferContents& c, std::size_t record) {
  return std::bit_cast<LightRecord>(c.records.at(record));
}
LightTreeHeader headerAt(const LightBufferContents& c, std::size_t record) {
  return std::bit_cast<LightTreeHeader>(c.records.at(record));
}
LightDataRecord filled(float value) {
  LightDataRecord r{};
  for (float& v : r.values) v = value;
  return r;
}
bool sameBytes(const LightDataRecord& a, const LightDataRecord& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(LightBuffer, PlaceholderAndDataOnly) {
  // Nothing at all: one placeholder record, every count 0.
  const LightBufferContents empty = assembleLightBuffer({}, {}, {}, {}, {});
  ASSERT_EQ(empty.records.size(), 1u);
  const LightRecord placeholder = lightAt(empty, 0);
  EXPECT_EQ(placeholder.diffuseWeight, 1.0f);
  EXPECT_EQ(placeholder.specularWeight, 1.0f);
  EXPECT_EQ(placeholder.intensity, 0.0f);
  EXPECT_EQ(placeholder.flags, 0u);
  EXPECT_EQ(empty.lightCount + empty.outsideTreeLightCount + empty.visibleLightCount + empty.cameraVisibleLightCount +
                empty.treeRecordCount,
            0u);
  // Data records but no enabled light: regions 3 and 4 only, no header.
  const LightBufferContents data =
      assembleLightBuffer({withFlags(pointLight({0, 0, 0}), light_flag::disabled)}, {}, {filled(1), filled(2)},
                          {filled(3)}, {7, 8});
  // Two scene records and one viewer record; the disabled light and the two link words add
  // nothing.
  ASSERT_EQ(data.records.size(), 3u);
  EXPECT_TRUE(sameBytes(data.records[0], filled(1)));
  EXPECT_TRUE(sameBytes(data.records[2], filled(3)));
  EXPECT_EQ(data.lightCount, 0u);
  EXPECT_EQ(data.treeRecordCount, 0u);
}

TEST(LightBuffer, ListFiltersPartitionsAndCounts) {
  LightRecord black = pointLight({0, 0, 2});
  black.colour[0] = black.colour[1] = black.colour[2] = 0.0f;
  LightRecord hidden = pointLight({0, 0, 4});
  // Assigned rather than added, so the camera-visible flag that pointLight() sets is gone.
  hidden.flags = light_flag::reflectionVisible;
  const LightRecord outside = withFlags(rectangleLight({0, 0, 5}, {0, 0, -1}), light_flag::outsideTree);
  const std::vector<LightRecord> scene = {
      outside,                                                  // moves behind all others
      withFlags(pointLight({0, 0, 1}), light_flag::disabled),  // left out
      pointLight({0, 0, 3}),                                    // index 0
      withIntensity(pointLight({0, 0, 9}), 0.0f),              // left out
      black,                                                    // left out
      hidden,                                                   // index 1
  };
  const std::vector<LightRecord> viewer = {sphereLight({0, 0, 6}, 1), directionalLight({0, 0, 1}, 0.1f)};
  const LightBufferContents c = assembleLightBuffer(scene, viewer, {}, {}, {});
  ASSERT_EQ(c.lightCount, 5u);
  // The z position identifies each light: the scene's 3 and 4 come first, then the viewer's sphere
  // at 6 and the directional light, whose position is the origin. The outside light at 5 goes
  // last, behind the viewer lights too.
  const float expectedZ[] = {3, 4, 6, 0, 5};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(lightAt(c, i).position[2], expectedZ[i]) << i;
    EXPECT_EQ(c.hostLightList[i].position[2], expectedZ[i]) << i;
  }
  EXPECT_EQ(c.outsideTreeLightCount, 1u);
  EXPECT_EQ(c.visibleLightCount, 4u);        // the outside light is not counted
  EXPECT_EQ(c.cameraVisibleLightCount, 3u);  // the reflection-only light is not either
  // Tree over the first four: three tree lights (two interior nodes) and one directional node.
  const LightTreeHeader h = headerAt(c, 5);
  EXPECT_EQ(h.magic, kLightTreeMagic);
  EXPECT_EQ(h.interiorCount, 2u);
  EXPECT_EQ(h.directionalCount, 1u);
  EXPECT_EQ(h.treeLightCount, 3u);
  EXPECT_EQ(c.treeRecordCount, 4u);
  EXPECT_EQ(c.records.size(), 9u);
  EXPECT_EQ(h.recordsBeforeLinks, 0u);  // no link words

  // Only lights outside the tree: the header has no light and a zero root slot.
  const LightBufferContents only = assembleLightBuffer({outside, outside}, {}, {}, {}, {});
  EXPECT_EQ(only.outsideTreeLightCount, 2u);
  const LightTreeHeader empty = headerAt(only, 2);
  EXPECT_EQ(empty.treeLightCount, 0u);
  EXPECT_EQ(empty.root.reference, 0u);
  EXPECT_EQ(only.records.size(), 3u);
}

TEST(LightBuffer, DataReferencesPointBehindTheTree) {
  LightRecord textured = withFlags(rectangleLight({0, 0, 0}, {0, 0, -1}), light_flag::lightTexture);
  textured.dataReference = 0.0f;
  LightRecord ies = withFlags(pointLight({9, 0, 0}), light_flag::iesProfile);
  ies.dataReference = 24.0f;  // the second IES record of the viewer lights
  LightRecord sceneIes = withFlags(pointLight({3, 0, 0}), light_flag::iesProfile);
  sceneIes.dataReference = 24.0f;
  // The values 1 and 2 tell the scene's data from the viewer's when the references are followed
  // below.
  const std::vector<LightDataRecord> sceneData(2, filled(1)), viewerIes(2, filled(2));
  const LightBufferContents c =
      assembleLightBuffer({textured, sceneIes, pointLight({6, 0, 0})}, {ies}, sceneData, viewerIes, {});
  ASSERT_EQ(c.treeRecordCount, 4u);  // 4 lights: header and 3 interior nodes
  // References are float indices, 24 to a record, counted from the end of the lights. Each is
  // moved past the four tree records: light 0 goes from 0 to 96 and light 1 from 24 to 120. The
  // viewer light also skips the two scene records: 24 + 48 + 96 = 168.
  EXPECT_EQ(lightAt(c, 0).dataReference, 24.0f * 4);
  EXPECT_EQ(lightAt(c, 1).dataReference, 24.0f + 24.0f * 4);
  EXPECT_EQ(lightAt(c, 3).dataReference, 24.0f + 24.0f * 2 + 24.0f * 4);
  // The host list keeps the references without the tree.
  EXPECT_EQ(c.hostLightList[3].dataReference, 24.0f + 24.0f * 2);
  // Region 3 and 4 follow the tree where the references point: float index 24 x (record - n).
  const std::size_t n = c.lightCount;
  // Light 3, for example: 168 / 24 = 7, and 4 + 7 = record 11, the last of 4 + 4 + 2 + 2 = 12
  // records, where the viewer's value 2 lies.
  for (std::size_t i = 0; i < 4; ++i) {
    const auto reference = static_cast<std::size_t>(lightAt(c, i).dataReference);
    if (i == 2) continue;  // no data
    const std::size_t record = n + reference / 24;
    EXPECT_EQ(c.records.at(record).values[0], i == 3 ? 2.0f : 1.0f) << i;
  }

  // With five tree records a texture reference of 0 becomes 120.
  std::vector<LightRecord> five = {textured, pointLight({1, 0, 0}), pointLight({2, 0, 0}), pointLight({3, 0, 0}),
                                   pointLight({4, 0, 0})};
  // Five lights need four interior nodes and the header, so 5 x 24 = 120.
  EXPECT_EQ(lightAt(assembleLightBuffer(five, {}, sceneData, {}, {}), 0).dataReference, 120.0f);
}

TEST(LightBuffer, LinkWordsOnlyWithLinkedLights) {
  std::vector<std::uint32_t> words(30);
  for (std::uint32_t i = 0; i < words.size(); ++i) words[i] = 100 + i;
  const std::vector<LightDataRecord> data(1, filled(5));
  // Without a linked light: no region 5.
  const LightBufferContents plain = assembleLightBuffer({pointLight({0, 0, 0})}, {}, data, {}, words);
  // One light, the header and one data record: a single light needs no interior node.
  EXPECT_EQ(plain.records.size(), 3u);
  EXPECT_EQ(headerAt(plain, 1).linkWordCount, 0u);

  // Either link flag alone has to bring in the words, and the header tells whether the first set
  // is used.
  for (const std::uint32_t flag : {light_flag::firstLinkSet, light_flag::secondLinkSet}) {
    const LightBufferContents c =
        assembleLightBuffer({pointLight({0, 0, 0}), withFlags(pointLight({5, 0, 0}), flag)}, {}, data, {}, words);
    const LightTreeHeader h = headerAt(c, 2);
    EXPECT_EQ(h.recordsBeforeLinks, 3u);  // header, one interior node, one data record
    EXPECT_EQ(h.linkWordCount, 30u);
    EXPECT_EQ(h.firstLinkSetUsed, flag == light_flag::firstLinkSet ? 1u : 0u);
    // Two lights, three records up to the links, then the 30 words, which at 24 to a record take
    // two. The 18 words left over must be 0.
    ASSERT_EQ(c.records.size(), 2u + 3u + 2u);
    std::uint32_t packed[48];
    std::memcpy(packed, &c.records[5], sizeof packed);
    for (std::uint32_t i = 0; i < 48; ++i) EXPECT_EQ(packed[i], i < 30 ? 100 + i : 0u) << i;
  }
}

class LightBufferUpload : public ::testing::Test {
 protected:
  // Faults belong to the device, not to a test, so they are cleared on both sides; otherwise the
  // out-of-memory test could make later ones fail.
  void SetUp() override { platform::cpu_device::setFaults({}); }
  void TearDown() override { platform::cpu_device::setFaults({}); }

  // The bytes of the renderer's light buffer, copied back through a readback buffer.
  static std::vector<LightDataRecord> readBack(Renderer& r) {
    ID3D12Resource* lightBuffer = r.lights.buffer();
    const std::uint64_t bytes = lightBuffer->GetDesc().Width;
    ComPtr<ID3D12Resource> readback;
    r.createBuffer(readback, bytes, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false, "Readback");
    r.transitionResource(lightBuffer, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE,
                         D3D12_RESOURCE_STATE_COPY_SOURCE);
    r.commandList->CopyBufferRegion(readback.Get(), 0, lightBuffer, 0, bytes);
    // Put back, so that the state named by the next transition is still true.
    r.transitionResource(lightBuffer, D3D12_RESOURCE_STATE_COPY_SOURCE,
                         D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    r.submitAndWait();
    // The staging buffers may go only now: the upload reads them until the submitted list has
    // finished.
    releaseComVector(r.uploadStaging);
    std::vector<LightDataRecord> out(bytes / sizeof(LightDataRecord));
    void* p = nullptr;
    EXPECT_EQ(readback->Map(0, nullptr, &p), S_OK);
    std::memcpy(out.data(), p, bytes);
    readback->Unmap(0, nullptr);
    return out;
  }
};

TEST_F(LightBufferUpload, RebuildUploadsTheWholeBufferAndReplacesTheOldOne) {
  auto r = gpu_test::makeRenderer();
  r->resetCommandList();
  r->rebuildLightBuffer();
  std::vector<LightDataRecord> got = readBack(*r);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(sameBytes(got[0], placeholderLightRecord()));
  EXPECT_EQ(r->lights.lightCount(), 0u);

  r->lights.loadScene({pointLight({0, 0, 0}), withFlags(rectangleLight({0, 0, 1}, {0, 0, -1}), light_flag::outsideTree)},
                      {filled(1)}, {});
  // One viewer light with an IES profile, so the viewer records and their IES block go up too.
  const std::filesystem::path ies = std::filesystem::path(std::getenv("TMPDIR")) / "light-buffer-down.ies";
  // The lamp names its profile by path, so the file has to exist before setViewerLights().
  platform::writeFileAtomically(ies, downlightIes());
  ViewerLight lamp;
  lamp.type = ViewerLightType::ies;
  lamp.position = {4.0f, 0.0f, 0.0f};
  lamp.power = 100.0f;
  lamp.invisible = false;  // seen by the camera
  lamp.iesFile = ies.string();
  r->lights.setViewerLights({lamp});
  // If the profile were not read, the comparison below could pass without covering the viewer's
  // IES records.
  ASSERT_FALSE(r->lights.viewerIesRecords().empty());
  // The reference keeps the old buffer alive; otherwise the new one could be created at the same
  // address and comparing the pointers would mean nothing.
  ComPtr<ID3D12Resource> previous = r->lights.buffer();
  // readBack() submitted the list, so it has to be opened again before the rebuild records into
  // it.
  r->resetCommandList();
  r->rebuildLightBuffer();
  EXPECT_NE(r->lights.buffer(), previous.Get());
  const SceneLights& l = r->lights;
  // Built from the renderer's own inputs, so this checks the upload and not the layout, which the
  // tests above cover.
  const LightBufferContents expected =
      assembleLightBuffer(l.sceneLights(), l.viewerLightRecords(), l.sceneLightData(), l.viewerIesRecords(), {});
  got = readBack(*r);
  ASSERT_EQ(got.size(), expected.records.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(sameBytes(got[i], expected.records[i])) << i;
  // The point light, the lamp and the rectangle. The rectangle was loaded before the lamp but is
  // outside the tree, so it ends up last and is left out of both visible counts.
  EXPECT_EQ(r->lights.lightCount(), 3u);
  EXPECT_EQ(r->lights.outsideTreeLightCount(), 1u);
  EXPECT_EQ(r->lights.visibleLightCount(), 2u);
  EXPECT_EQ(r->lights.cameraVisibleLightCount(), 2u);
  ASSERT_EQ(r->lights.hostLightList().size(), 3u);
  EXPECT_EQ(r->lights.hostLightList()[2].type, light_type::rectangle);
  EXPECT_EQ(platform::cpu_device::validationMessageCount(), 0u);
}

TEST_F(LightBufferUpload, FailedUploadKeepsTheBufferInPlace) {
  auto r = gpu_test::makeRenderer();
  r->lights.loadScene({pointLight({0, 0, 0})}, {}, {});
  r->resetCommandList();
  r->rebuildLightBuffer();
  ID3D12Resource* before = r->lights.buffer();
  // The scene now has two lights but the buffer still holds one, so a count of 1 after the failure
  // shows that the old buffer, its counts and its host list stay together.
  r->lights.loadScene({pointLight({0, 0, 0}), pointLight({1, 0, 0})}, {}, {});
  platform::cpu_device::Faults faults;
  faults.outOfMemory = true;
  platform::cpu_device::setFaults(faults);
  EXPECT_ANY_THROW(r->rebuildLightBuffer());
  EXPECT_EQ(r->lights.buffer(), before);
  EXPECT_EQ(r->lights.lightCount(), 1u);
  EXPECT_EQ(r->lights.hostLightList().size(), 1u);
}

}  // namespace light_buffer_test

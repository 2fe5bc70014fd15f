// Material records on the device: the four record tables read back byte for byte, their views, the
// bitmap registration that must hand out handle i + 1, and the reflection bitmaps as 2-D textures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "materials_fixture.h"
#include "platform/text.h"
#include "renderer/material_record_tables.h"
#include "scene/material_records.h"
#include "support/reflection_writer.h"
#include "textures/texture_service.h"

namespace material_records_gpu_test {

using ::testing::ElementsAre;

namespace {

using Bytes = std::vector<unsigned char>;

// Stores the value low byte first whatever the host's byte order: 0xAABBCCDD at 24 puts DD, CC,
// BB, AA in bytes 24 to 27. There is no bounds check, so the buffer must already reach at + 4.
void putU32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint32_t u32At(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  // The byte is widened to 32 unsigned bits before the shift; as a promoted int, a top byte of
  // 0x80 or more would shift into the sign bit.
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{b[at + static_cast<std::size_t>(i)]} << (8 * i);
  return v;
}

// Word w holds seed * 1000 + w, so a wrong word in a readback tells both its record and its place:
// 2010 is word 10 of seed 2. The copy takes sizeof layer bytes from 96, so Layer must not grow
// past 24 words without this array growing too.
material_records::Layer layerOf(std::uint32_t seed) {
  std::uint32_t words[24];
  for (std::uint32_t w = 0; w < 24; ++w) words[w] = seed * 1000 + w;
  material_records::Layer layer;
  std::memcpy(&layer, words, sizeof layer);
  return layer;
}

// Everything but the key and the path is fixed, so two calls with the same keyByte describe the
// same bitmap to the texture service. The handle mismatch test depends on that.
material_records::Bitmap bitmapOf(std::uint8_t keyByte, const std::string& path) {
  material_records::Bitmap b;
  b.contentKey.fill(keyByte);
  b.use = texsvc::bitmap_use::albedo;
  b.format = 1;
  b.curve = 2;
  b.exponent = 2.2f;
  b.path = path;
  return b;
}

// Records of every kind: two layers, two slots, two programs (the second starting at op 3), four ops
// and one parameter record.
material_records::Container everyKind() {
  material_records::Container c;
  c.layers = {layerOf(1), layerOf(2)};
  c.bitmaps = {bitmapOf(7, "a.png")};
  material_records::Slot s0{};
  s0.bitmapIndex = 0;
  s0.value4 = 9;
  s0.code5 = 1;
  s0.code6 = 2;
  s0.code7 = 31;
  for (std::uint32_t w = 0; w < 4; ++w) {
    // The three arrays get separate ranges so that swapped fields show. The number in each
    // member's name is also the byte offset at which the packed 64-byte slot is expected to hold
    // it.
    s0.values8[w] = 0x100 + w;
    s0.values32[w] = 0x200 + w;
    s0.values48[w] = 0x300 + w;
  }
  s0.value24[0] = 0xAABBCCDD;
  s0.value24[1] = 0x11223344;
  material_records::Slot s1{};
  s1.bitmapIndex = material_records::kNone;
  c.slots = {s0, s1};
  c.programs = {{0, 1, 5, 6}, {3, 1, 7, 8}};
  for (std::uint16_t k = 1; k <= 4; ++k) {
    material_records::Op op;
    op.opcode = k;
    op.operands = {static_cast<std::uint8_t>(k), 2, 3, 15};
    op.words = {0x10u * k, 0x20u * k, 0x30u * k, 0x40u * k};
    // 0x77 lies far beyond the two slots; the packed op is expected to carry it unchanged.
    op.slot = k == 1 ? 1 : 0x77;
    c.ops.push_back(op);
  }
  c.params = {{{0x3F800000u, 0x40000000u, 0x40400000u, 0x40800000u}}};
  return c;
}

class RecordTables : public test_support::MaterialsFixture {
 protected:
  // The index j follows the order of the packed tables: 0 slots, 1 layers, 2 programs followed by
  // ops, 3 parameters. The readback is told that the buffer rests in the non-pixel shader resource
  // state.
  Bytes table(std::size_t j) {
    return test_support::readBack(*r, r->recordTables().buffers()[j].Get(), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  }
  // Checks the four descriptors in either state. Bound views point at the current buffers with
  // their element counts; null views have no resource but still describe one 16-byte element.
  void expectViews(bool real) {
    for (std::uint32_t j = 0; j < 4; ++j) {
      const auto v = viewAt(base() + 16504 + j);
      EXPECT_EQ(v.view.ViewDimension, D3D12_SRV_DIMENSION_BUFFER) << j;
      EXPECT_EQ(v.view.Format, DXGI_FORMAT_UNKNOWN) << j;
      // The stride is 16 in each table, even where a record is larger, so element counts and the
      // ops table's first-op positions are in 16-byte units, not records.
      EXPECT_EQ(v.view.Buffer.StructureByteStride, 16u) << j;
      EXPECT_EQ(v.view.Buffer.FirstElement, 0u) << j;
      if (real) {
        EXPECT_EQ(v.resource, r->recordTables().buffers()[j].Get()) << j;
        EXPECT_EQ(v.view.Buffer.NumElements, r->recordTables().elements()[j]) << j;
      } else {
        EXPECT_EQ(v.resource, nullptr) << j;
        EXPECT_EQ(v.view.Buffer.NumElements, 1u) << j;
      }
    }
  }
};

TEST_F(RecordTables, EveryKindReadsBackByteForByte) {
  const material_records::Container c = everyKind();
  // Queued beforehand so that the upload has a mark to clear; without this the twinsQueued check
  // below could pass trivially.
  ASSERT_TRUE(r->recordTables().queueTwinsOnce());
  r->uploadRecordTables(c);
  EXPECT_TRUE(r->recordTables().bound());
  EXPECT_FALSE(r->recordTables().twinsQueued());
  // In 16-byte units: two slots of 64 bytes make 8, two layers of 128 make 16, two programs of one
  // unit plus four ops of two make 10, and the parameter record makes 1.
  EXPECT_THAT(r->recordTables().elements(), ElementsAre(8u, 16u, 2u + 8u, 1u));

  Bytes slots(128, 0);
  putU32(slots, 0, 0);
  slots[4] = 9;
  slots[5] = 1;
  slots[6] = 2;
  slots[7] = 31;
  for (std::uint32_t w = 0; w < 4; ++w) {
    putU32(slots, 8 + 4 * w, 0x100 + w);
    putU32(slots, 32 + 4 * w, 0x200 + w);
    putU32(slots, 48 + 4 * w, 0x300 + w);
  }
  putU32(slots, 24, 0xAABBCCDD);
  putU32(slots, 28, 0x11223344);
  // Slot 1 starts at byte 64. Its kNone index reads back as all ones and the rest of the record
  // stays zero.
  putU32(slots, 64, 0xFFFFFFFF);
  EXPECT_EQ(table(0), slots);

  // A layer supplies 96 bytes but takes 128 in the table, so bytes 96 to 127 of each record must
  // read back as zero.
  Bytes layers(256, 0);
  for (std::uint32_t w = 0; w < 24; ++w) {
    putU32(layers, 4 * w, 1000 + w);
    putU32(layers, 128 + 4 * w, 2000 + w);
  }
  // The expected value follows the process's own setting, so the test holds with emission maps on
  // or off.
  const bool emission = emissionMapsEnabled();
  // Replaces word 10 of record 0 only: 1010 becomes 0x800003F2, or 0xC00003F2 with emission maps.
  // Record 1 keeps its plain 2010.
  putU32(layers, 40, (1000 + 10) | 0x80000000u | (emission ? 0x40000000u : 0u));
  EXPECT_EQ(table(1), layers);

  Bytes ops(16 * 2 + 32 * 4, 0);
  // A program's first word is the unit of its first op: the program count plus two units per op
  // before it. Program 0 starts at op 0, hence unit 2, right behind the two programs.
  putU32(ops, 0, 2 + 0);
  putU32(ops, 4, 1);
  putU32(ops, 8, 5);
  putU32(ops, 12, 6);
  putU32(ops, 16, 2 + 6);  // a first op of 3 among 2 programs: unit 8
  putU32(ops, 20, 1);
  putU32(ops, 24, 7);
  putU32(ops, 28, 8);
  for (std::uint32_t k = 1; k <= 4; ++k) {
    // Ops follow the 32 bytes of programs at 32 bytes each, so op 3 begins at byte 96.
    const std::size_t at = 32 + 32 * (k - 1);
    ops[at] = static_cast<unsigned char>(k);
    // The operands start at byte 2. Byte 1 stays zero, as these opcodes fit in one byte.
    ops[at + 2] = static_cast<unsigned char>(k);
    ops[at + 3] = 2;
    ops[at + 4] = 3;
    ops[at + 5] = 15;
    for (std::uint32_t w = 0; w < 4; ++w) putU32(ops, at + 8 + 4 * w, 0x10 * (w + 1) * k);
    // The slot is the last word with content; bytes 28 to 31 of each op stay zero.
    putU32(ops, at + 24, k == 1 ? 1 : 0x77);
  }
  EXPECT_EQ(table(2), ops);

  Bytes params(16, 0);
  putU32(params, 0, 0x3F800000u);
  putU32(params, 4, 0x40000000u);
  putU32(params, 8, 0x40400000u);
  putU32(params, 12, 0x40800000u);
  EXPECT_EQ(table(3), params);
  expectViews(true);
}

TEST_F(RecordTables, EmptyTablesStillGetBuffersAndTheEmissionBit) {
  material_records::Container c;
  c.layers = {layerOf(0)};
  r->uploadRecordTables(c);
  // With no slots, programs, ops or parameters, each of those tables still holds one zeroed
  // record: 4 units for a slot and 1 for each of the other two. The single layer takes 8.
  EXPECT_THAT(r->recordTables().elements(), ElementsAre(4u, 8u, 1u, 1u));
  EXPECT_EQ(table(0), Bytes(64, 0));
  EXPECT_EQ(table(2), Bytes(16, 0));
  EXPECT_EQ(table(3), Bytes(16, 0));
  // Bit 31 of record 0's word 10 always; bit 30 only while emission maps are on.
  for (const bool on : {false, true}) {
    // Packs on the CPU with the switch passed in, which covers both settings in one run; the
    // upload above uses only the current one.
    const MaterialRecordTables packed = packMaterialRecordTables(c, on);
    EXPECT_EQ(u32At(packed.layers, 40), 10u | 0x80000000u | (on ? 0x40000000u : 0u)) << on;
    // The next word must keep its value, so the flags stay within word 10.
    EXPECT_EQ(u32At(packed.layers, 44), 11u);
  }
}

TEST_F(RecordTables, UnbindingReleasesTheTablesAndWritesNullViews) {
  r->uploadRecordTables(everyKind());
  r->setRecordTablesBound(false);
  EXPECT_FALSE(r->recordTables().bound());
  // Unbinding must drop the buffers as well as rewrite the views; otherwise their memory would
  // stay held.
  for (const auto& buffer : r->recordTables().buffers()) EXPECT_EQ(buffer.Get(), nullptr);
  expectViews(false);
}

TEST_F(RecordTables, ASceneWithoutRecordsGetsTheNullViews) {
  std::unique_ptr<Asset> asset = loadScene();
  ASSERT_EQ(asset->records, nullptr);
  // Binds tables first, so that starting the service for a scene without records has something to
  // remove.
  r->uploadRecordTables(everyKind());
  r->startTextureService(*asset);
  EXPECT_FALSE(r->recordTables().bound());
  EXPECT_EQ(r->recordTables().records(), nullptr);
  expectViews(false);
  EXPECT_TRUE(starting("MATERIAL RECORDS").empty());
}

TEST_F(RecordTables, RecordBitmapsGetHandlesAfterTheReflectionBitmaps) {
  std::unique_ptr<Asset> asset = loadScene();
  testsupport::RfbSpec rfb;
  rfb.layerTable = {0};
  rfb.bitmaps = {testsupport::RfbBitmap{}, testsupport::RfbBitmap{}};
  // The folder is set by loadScene, so the file can be written only after that call.
  platform::writeFileAtomically(folder / "reflection-bitmaps.bin", testsupport::buildReflectionBitmaps(rfb));
  auto service = std::make_shared<texsvc::Service>(r->device.Get(), r->queue.Get(), texsvc::ServiceOptions{});
  service->adoptRfb1(folder / "reflection-bitmaps.bin");
  // The service must be in place before bindMaterialRecords, which takes the bitmap handles from
  // it.
  r->sceneTextures().setService(service);

  auto c = std::make_shared<material_records::Container>(everyKind());
  // The first two container bitmaps stand for the adopted ones, which already own handles 1 and 2.
  // Only indices 2 and 3 are registered and must get 3 and 4, hence registered=2 of bitmaps=4.
  c->rfb1BitmapCount = 2;
  c->bitmaps = {bitmapOf(1, ""), bitmapOf(2, ""), bitmapOf(3, "maps/b.png"), bitmapOf(4, "/abs/c.png")};
  asset->records = c;
  r->bindMaterialRecords(*asset);
  EXPECT_TRUE(r->recordTables().bound());
  EXPECT_EQ(r->recordTables().records(), asset->records);
  EXPECT_THAT(starting("MATERIAL RECORDS"),
              ElementsAre("MATERIAL RECORDS bound layers=2 bitmaps=4 registered=2 slots=2 programs=2 ops=4 params=1"));
  expectViews(true);
  EXPECT_THAT(service->logStats(), testing::StartsWith("TEXSVC bitmaps=4 "));

  // A container whose bitmaps all come from reflection-bitmaps.bin registers nothing.
  clearLines();
  service->beginSceneChange();
  service->adoptRfb1(folder / "reflection-bitmaps.bin");
  // The asset shares this container, so shrinking it here changes what the next bind sees: two
  // bitmaps, both counted as reflection bitmaps.
  c->bitmaps.resize(2);
  r->bindMaterialRecords(*asset);
  service->endSceneChange();
  EXPECT_THAT(starting("MATERIAL RECORDS"),
              ElementsAre("MATERIAL RECORDS bound layers=2 bitmaps=2 registered=0 slots=2 programs=2 ops=4 params=1"));
}

TEST_F(RecordTables, AHandleMismatchLeavesTheTablesUnbound) {
  std::unique_ptr<Asset> asset = loadScene();
  r->sceneTextures().setService(std::make_shared<texsvc::Service>(r->device.Get(), r->queue.Get(), texsvc::ServiceOptions{}));
  auto c = std::make_shared<material_records::Container>(everyKind());
  // The same description twice (only the source path differs): the service answers the first
  // bitmap's handle for the second.
  c->bitmaps = {bitmapOf(5, "one.png"), bitmapOf(5, "two.png"), bitmapOf(6, "three.png")};
  asset->records = c;
  // Uploads good tables first, so the failed bind must also take down what was bound before it.
  r->uploadRecordTables(*c);
  r->bindMaterialRecords(*asset);
  EXPECT_THAT(starting("MATERIAL RECORDS"),
              ElementsAre("MATERIAL RECORDS not bound: bitmap 1 got handle 1 (expected 2, RFB1 bitmaps 0)"));
  EXPECT_FALSE(r->recordTables().bound());
  EXPECT_EQ(r->recordTables().records(), nullptr);
  expectViews(false);
  // Binding stops at the first mismatch: index 1 reuses handle 1, and index 2 with its new key is
  // not registered, which leaves one bitmap.
  EXPECT_THAT(r->sceneTextures().service()->logStats(), testing::StartsWith("TEXSVC bitmaps=1 "));
}

TEST_F(RecordTables, TheServiceCountsEqualDescriptionsAsOneBitmap) {
  texsvc::Service service(r->device.Get(), r->queue.Get(), {});
  texsvc::BitmapRegistration a;
  a.key.fill(1);
  a.transfer = 1;
  a.gamma = 2.2f;
  texsvc::BitmapRegistration b = a;
  b.sourcePath = "elsewhere.png";
  EXPECT_EQ(service.registerBitmap(a), 1u);
  // The source path does not count towards equality, so the copy gets the first handle again.
  EXPECT_EQ(service.registerBitmap(b), 1u);
  b.gamma = 1.8f;  // the exponent counts with the power-law transfer only
  EXPECT_EQ(service.registerBitmap(b), 2u);
  a.transfer = b.transfer = 2;
  // Changing the transfer makes a new description, handle 3. The two still differ in gamma, 2.2
  // against 1.8, yet share that handle.
  EXPECT_EQ(service.registerBitmap(a), 3u);
  EXPECT_EQ(service.registerBitmap(b), 3u);
  texsvc::BitmapRegistration normal = a;
  normal.use = texsvc::bitmap_use::normal;  // bc1-srgb does not fit a normal map
  // Handle 0 means the registration was refused; accepted bitmaps count from 1.
  EXPECT_EQ(service.registerBitmap(normal), 0u);
}

class ReflectionBitmapTextures : public test_support::MaterialsFixture {};

// Builds a full payload, largest mip first, with each side halved down to at least 1. For 8 x 2
// with 4 mips and 4 bytes per texel that is 16 + 4 + 2 + 1 = 23 texels, or 92 bytes. The byte
// pattern repeats only after 256 bytes, so a misplaced row or mip shows.
ReflectionBitmap bitmap(std::uint32_t kind, std::uint32_t width, std::uint32_t height, std::uint32_t mips,
                        std::uint32_t texelBytes) {
  ReflectionBitmap b;
  b.format = kind;
  b.width = width;
  b.height = height;
  b.mipCount = mips;
  std::size_t bytes = 0;
  for (std::uint32_t k = 0; k < mips; ++k)
    bytes += std::size_t{std::max(1u, width >> k)} * std::max(1u, height >> k) * texelBytes;
  for (std::size_t i = 0; i < bytes; ++i) b.payload.push_back(static_cast<std::uint8_t>(i * 7 + kind));
  return b;
}

TEST_F(ReflectionBitmapTextures, TwoSizesLandInTexturesOfTheirSizes) {
  std::unique_ptr<Asset> asset = loadScene();
  ReflectionBitmap empty;
  empty.format = 1;
  empty.width = empty.height = empty.mipCount = 1;
  asset->reflectionBitmaps = {bitmap(3, 8, 2, 4, 4), empty, bitmap(2, 4, 4, 3, 2)};
  r->sceneTextures().uploadReflectionBitmaps(r->textureUploadContext(), asset->reflectionBitmaps);
  // The texture list is packed: the bitmap without data takes no entry, so texture 1 belongs to
  // source index 2.
  ASSERT_EQ(r->sceneTextures().reflectionBitmaps().size(), 2u);

  struct Expect {
    // The index is the place in the asset's list, which picks the descriptor; the position in the
    // texture list is counted separately by t.
    std::uint32_t index, width, height, mips;
    DXGI_FORMAT format;
  } expects[] = {{0, 8, 2, 4, DXGI_FORMAT_R8G8B8A8_UNORM}, {2, 4, 4, 3, DXGI_FORMAT_R16_UNORM}};
  std::uint64_t vram = 0;
  for (std::size_t t = 0; t < 2; ++t) {
    const Expect& e = expects[t];
    ID3D12Resource* texture = r->sceneTextures().reflectionBitmaps()[t].Get();
    const D3D12_RESOURCE_DESC desc = texture->GetDesc();
    EXPECT_EQ(desc.Width, e.width);
    EXPECT_EQ(desc.Height, e.height);
    EXPECT_EQ(desc.MipLevels, e.mips);
    EXPECT_EQ(desc.Format, e.format);
    // Sums the allocation sizes the device reports, alignment included, because the log line is
    // compared with these and not with the payload sizes.
    vram += r->device->GetResourceAllocationInfo(0, 1, &desc).SizeInBytes;
    // Views keep the source index, so these two sit at offsets 119 and 121 with a gap at 120.
    const auto view = viewAt(base() + 119 + e.index);
    EXPECT_EQ(view.resource, texture);
    EXPECT_EQ(view.view.ViewDimension, D3D12_SRV_DIMENSION_TEXTURE2D);
    EXPECT_EQ(view.view.Format, e.format);
    EXPECT_EQ(view.view.Texture2D.MipLevels, e.mips);
    // The first and the last mip hold the payload's bytes at their place in the chain.
    const ReflectionBitmap& source = asset->reflectionBitmaps[e.index];
    const std::size_t texel = e.format == DXGI_FORMAT_R16_UNORM ? 2 : 4;
    const std::size_t level0 = std::size_t{e.width} * e.height * texel;
    EXPECT_EQ(test_support::readBack(*r, texture, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, 0),
              Bytes(source.payload.begin(), source.payload.begin() + static_cast<std::ptrdiff_t>(level0)));
    // The last mip of both bitmaps is 1 x 1, so it equals the final texel of the payload.
    EXPECT_EQ(test_support::readBack(*r, texture, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, e.mips - 1),
              Bytes(source.payload.end() - static_cast<std::ptrdiff_t>(texel), source.payload.end()));
  }
  platform::cpu_device::ShaderResourceViewRecord untouched;  // the bitmap without data gets no view
  EXPECT_FALSE(platform::cpu_device::readShaderResourceView(r->device.Get(), r->uavCpuDescriptor(base() + 120), untouched));
  EXPECT_THAT(starting("REFLECTION BITMAPS"),
              ElementsAre("REFLECTION BITMAPS uploaded=2 vram_bytes=" + platform::formatUInt(vram)));

  // A second call replaces the textures; bitmaps from index 16,383 on are left out.
  asset->reflectionBitmaps.assign(16385, empty);
  asset->reflectionBitmaps[16382] = bitmap(1, 1, 1, 1, 1);
  // This one has data too, so a single texture afterwards proves that the index limit dropped it
  // and not an empty payload.
  asset->reflectionBitmaps[16383] = bitmap(1, 1, 1, 1, 1);
  r->sceneTextures().uploadReflectionBitmaps(r->textureUploadContext(), asset->reflectionBitmaps);
  ASSERT_EQ(r->sceneTextures().reflectionBitmaps().size(), 1u);
  // The last accepted bitmap lands at offset 16501, just below the record table views that start
  // at 16504.
  EXPECT_EQ(viewAt(base() + 119 + 16382).resource, r->sceneTextures().reflectionBitmaps()[0].Get());
}

}  // namespace

}  // namespace material_records_gpu_test

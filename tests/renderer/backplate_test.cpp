// Post images and the background plate: the mip chain and its size limits, the watermark's
// premultiplied sRGB form, and the plate texture on the CPU device read back level by level, with
// the cache of recent plates and the once-per-id report of a failing plate.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "documents/lighting_settings.h"
#include "documents/post_path_lists.h"
#include "platform/d3d12/cpu_device.h"
#include "platform/half_float.h"
#include "platform/log_line.h"
#include "renderer/post_images.h"
#include "renderer/renderer.h"
#include "support/byte_writer.h"
#include "support/cpu_renderer.h"

namespace backplate_test {

namespace fs = std::filesystem;

namespace {

// A little-endian colour PFM of the pixels (RGB, rows top to bottom).
fs::path writePfm(const std::string& name, std::uint32_t width, std::uint32_t height, const std::vector<float>& rgb) {
  testsupport::ByteWriter w;
  // In a PFM header the sign of the scale gives the byte order, and a negative one means
  // little-endian, matching what f32 writes.
  w.bytes("PF\n" + std::to_string(width) + " " + std::to_string(height) + "\n-1.0\n");
  // PFM stores its bottom row first, so rows are written from height - 1 down to 0. The test
  // compares before it decrements, which lets the unsigned counter reach row 0 and stop there.
  for (std::uint32_t row = height; row-- > 0;) {
    for (std::uint32_t i = 0; i < width * 3; ++i) w.f32(rgb[row * width * 3 + i]);
  }
  const fs::path folder = fs::temp_directory_path() / "plates";
  fs::create_directories(folder);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a caller can open the returned path.
  std::ofstream(folder / name, std::ios::binary) << w.str();
  return folder / name;
}

// A plate of one colour.
fs::path flatPfm(const std::string& name, std::uint32_t width, std::uint32_t height, float value) {
  // Widening the first factor makes the whole product std::size_t, so a large plate does not
  // overflow 32 bits.
  return writePfm(name, width, height, std::vector<float>(static_cast<std::size_t>(width) * height * 3, value));
}

// The pixels are four floats each, RGBA, unlike the RGB triples that writePfm takes.
PlateImage image(std::int32_t width, std::int32_t height, std::vector<float> pixels) {
  return PlateImage{width, height, std::move(pixels)};
}

}  // namespace

TEST(MipChain, SizesHalveToOnePixelAndTheLimitDropsTheFinerLevels) {
  // The level count is that of the full chain, and firstKept is the index of the first size whose
  // sides both fit the limit. 10000 x 5000 goes to 5000 x 2500, still over 4096, then to 2500 x
  // 1250, so index 2 is kept. 1000 x 3 under a limit of 16 passes 500, 250, 125, 62 and 31 before
  // 15 fits at index 6.
  const struct {
    std::uint32_t width, height, limit;
    std::size_t levels, firstKept;
    MipSize kept;
  } cases[] = {
      {10000, 5000, 4096, 14, 2, {2500, 1250}},  // 12 levels kept
      {4096, 2048, 4096, 13, 0, {4096, 2048}},
      {1, 1, 4096, 1, 0, {1, 1}},
      {1000, 3, 1024, 10, 0, {1000, 3}},
      {1000, 3, 16, 10, 6, {15, 1}},
      {5000, 4, 0, 13, 12, {1, 1}},  // none within the limit: the last level
  };
  for (const auto& c : cases) {
    const std::vector<MipSize> sizes = mipChainSizes(c.width, c.height);
    EXPECT_EQ(sizes.size(), c.levels) << c.width << "x" << c.height;
    EXPECT_EQ(sizes.back(), (MipSize{1, 1}));
    const std::size_t first = firstLevelWithin(sizes, c.limit);
    EXPECT_EQ(first, c.firstKept) << c.width << "x" << c.height;
    EXPECT_EQ(sizes[first], c.kept);
  }
  const std::vector<MipSize> thin = mipChainSizes(1000, 3);
  // Halving rounds down but stops at 1: a height of 3 becomes 1 and stays there while the width
  // goes on to 500 and 250.
  EXPECT_EQ(thin[1], (MipSize{500, 1}));
  EXPECT_EQ(thin[2], (MipSize{250, 1}));
}

TEST(MipChain, EachLevelAveragesFourPixelsWithTheLastRowAndColumnRepeated) {
  // 3 x 3, one channel varying: red = x + 3y, green = 1 everywhere, alpha = 0.5.
  std::vector<float> pixels;
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 3; ++x) pixels.insert(pixels.end(), {static_cast<float>(x + 3 * y), 1.0f, 0.0f, 0.5f});
  }
  // The pixels are copied into the image, so the original vector is still there to compare with
  // level 0.
  const std::vector<MipLevel> chain = buildMipChain(image(3, 3, pixels));
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].pixels, pixels);
  ASSERT_EQ(chain[1].pixels.size(), 4u);
  // The single pixel of level 1 averages columns 0 and 1 of rows 0 and 1, giving 2. The third row
  // and column do not enter, because 3 halves to 1.
  EXPECT_FLOAT_EQ(chain[1].pixels[0], (0 + 1 + 3 + 4) / 4.0f);
  EXPECT_FLOAT_EQ(chain[1].pixels[1], 1.0f);  // a flat channel stays flat
  EXPECT_FLOAT_EQ(chain[1].pixels[3], 0.5f);

  // 3 x 1 to 1 x 1: the clamped row repeats row 0, so the mean of columns 0 and 1 results.
  const std::vector<MipLevel> row = buildMipChain(image(3, 1, {2, 0, 0, 1, 4, 0, 0, 1, 100, 0, 0, 1}));
  ASSERT_EQ(row.size(), 2u);
  EXPECT_FLOAT_EQ(row[1].pixels[0], 3.0f);
}

TEST(PostImages, PremultipliedSrgbClampsEncodesAndScalesByAlpha) {
  // The order matters: colours are clamped to 0..1, encoded, and then multiplied by alpha. Linear
  // 0.5 encodes to about 0.735 and gives about 0.368 at alpha 0.5, whereas multiplying first would
  // encode 0.25 to about 0.537. In the second pixel an alpha of 3 has to be clamped before the
  // multiplication, or it would triple the colours.
  const MipLevel level{2, 1, {0.5f, 2.0f, -1.0f, 0.5f, 0.002f, 1.0f, 0.0f, 3.0f}};
  const MipLevel out = toPremultipliedSrgb(level);
  const float half = 1.055f * std::pow(0.5f, 1.0f / 2.4f) - 0.055f;
  EXPECT_NEAR(out.pixels[0], half * 0.5f, 1e-6f);
  EXPECT_NEAR(out.pixels[1], 0.5f, 1e-6f);
  EXPECT_NEAR(out.pixels[2], 0.0f, 1e-6f);
  EXPECT_NEAR(out.pixels[3], 0.5f, 1e-6f);
  EXPECT_NEAR(out.pixels[4], 12.92f * 0.002f, 1e-6f);  // the linear toe
  EXPECT_NEAR(out.pixels[5], 1.0f, 1e-6f);
  EXPECT_NEAR(out.pixels[7], 1.0f, 1e-6f);  // alpha clamped
}

TEST(PostImages, LoadsTheIdsFileReducedToTheLimit) {
  // The registries outlive a single test, so they are emptied first; paths registered earlier
  // would otherwise stay in the lists.
  clearPathRegistriesForTesting();
  const float id = registerPostImagePath(flatPfm("dirt.pfm", 64, 32, 0.25f).string());
  const MipLevel full = loadPostImage(id, 1024);
  EXPECT_EQ(full.width, 64u);
  EXPECT_EQ(full.height, 32u);
  // 64 x 32 is halved twice to 16 x 8, the first level within the limit. Averaging a flat image
  // leaves its value at 0.25.
  const MipLevel small = loadPostImage(id, 16);
  EXPECT_EQ(small.width, 16u);
  EXPECT_EQ(small.height, 8u);
  EXPECT_FLOAT_EQ(small.pixels[0], 0.25f);
  EXPECT_THROW(loadPostImage(id + 1.0f, 1024), std::runtime_error);  // no path: "Background plate not found: "
}

// --- The plate on the device ----------------------------------------------------------------------

namespace {

// Drives the plate handling of a real Renderer on the CPU device. Each select stands for one
// frame's plate update, and the tests then look at its results: the texture, the descriptor in
// slot 12, the log lines and the text sent to std::cerr. The log sink and the cerr buffer are
// global and point into this fixture, so TearDown has to undo both before the members go.
class Backplate : public ::testing::Test {
 protected:
  void SetUp() override {
    clearPathRegistriesForTesting();
    r = test_support::makeCpuRenderer();
    // The base index 32 has to match the one slot12 adds its 12 to, or the tests would read
    // another descriptor.
    r->postChain.placeDescriptors(32);
    platform::setLogSinkForTesting([this](const std::string& line) { log.push_back(line); });
    previousErr = std::cerr.rdbuf(errors.rdbuf());
    // Both settings must be switched on before a plate is considered. They are floats used as
    // switches, and 0.4 counts as off.
    settings.backgroundOverride = 1.0f;
    settings.backplateMode = 1.0f;
  }
  void TearDown() override {
    // std::cerr must get its own buffer back before errors is destroyed, or later output would be
    // written into a dead stream.
    std::cerr.rdbuf(previousErr);
    platform::setLogSinkForTesting({});
    r.reset();
  }

  void select(float id) {
    settings.backplateId = id;
    // ensureBackplate may record an upload, so the command list has to be open before it and
    // submitted after it.
    r->resetCommandList();
    r->ensureBackplate(settings);
    r->submitAndWait();
    // The recorded copies read from the staging buffers, which therefore have to live until
    // submitAndWait has returned.
    releaseComVector(r->uploadStaging);
  }

  const platform::cpu_device::Descriptor& slot12() {
    // On the CPU device a descriptor handle's ptr is the address of a Descriptor object, so the
    // slot's contents can be read directly.
    return *reinterpret_cast<const platform::cpu_device::Descriptor*>(r->uavCpuDescriptor(32 + 12).ptr);
  }

  std::size_t plateLines() const {
    std::size_t n = 0;
    // rfind with position 0 can match at the start of the line alone, so this adds 1 for each line
    // with the prefix.
    for (const std::string& line : log) n += line.rfind("BACKPLATE ", 0) == 0;
    return n;
  }

  // The texture's level as floats (four per pixel), read back through a copy.
  std::vector<float> readLevel(ID3D12Resource* texture, std::uint32_t mip, std::uint32_t& width, std::uint32_t& height) {
    const D3D12_RESOURCE_DESC desc = texture->GetDesc();
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint{};
    UINT64 total = 0;
    // Asks for the layout of this one level: total sizes the readback buffer, and the footprint
    // gives the row pitch needed to find the rows again.
    r->device->GetCopyableFootprints(&desc, mip, 1, 0, &footprint, nullptr, nullptr, &total);
    ComPtr<ID3D12Resource> readback;
    r->resetCommandList();
    r->createBuffer(readback, total, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false, "readback");
    // The texture rests in the shader-readable state between uses. It is moved to the copy source
    // state for the copy and back again afterwards, so the renderer's next use and a second
    // readLevel find the state they expect.
    r->transitionResource(texture, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COPY_SOURCE);
    D3D12_TEXTURE_COPY_LOCATION target{};
    target.pResource = readback.Get();
    target.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    target.PlacedFootprint = footprint;
    D3D12_TEXTURE_COPY_LOCATION source{};
    source.pResource = texture;
    source.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    source.SubresourceIndex = mip;
    r->commandList->CopyTextureRegion(&target, 0, 0, 0, &source, nullptr);
    r->transitionResource(texture, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    // The copy has to be finished before the buffer is mapped, otherwise the values read could be
    // from before it.
    r->submitAndWait();
    width = footprint.Footprint.Width;
    height = footprint.Footprint.Height;
    void* mapped = nullptr;
    EXPECT_EQ(readback->Map(0, nullptr, &mapped), S_OK);
    std::vector<float> values;
    for (std::uint32_t y = 0; y < height; ++y) {
      // Rows in the buffer are RowPitch bytes apart, not width * 8, because D3D12 aligns the pitch
      // to 256 bytes. The two rows of a 2 x 2 level hold 16 bytes each but start 256 bytes apart.
      const auto* row = static_cast<const std::uint8_t*>(mapped) + footprint.Footprint.RowPitch * y;
      for (std::uint32_t i = 0; i < width * 4; ++i) {
        std::uint16_t half = 0;
        // Each channel is a two-byte half float, copied out by memcpy so that no differently typed
        // pointer is read through.
        std::memcpy(&half, row + i * 2, 2);
        values.push_back(platform::halfToFloat(half));
      }
    }
    readback->Unmap(0, nullptr);
    return values;
  }

  std::unique_ptr<Renderer> r;
  LightingSettings settings;
  std::vector<std::string> log;
  std::ostringstream errors;
  // Not owned: it is the buffer std::cerr had before SetUp, kept to be put back.
  std::streambuf* previousErr = nullptr;
};

}  // namespace

TEST_F(Backplate, UploadsEveryLevelAsClampedHalfFloats) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float big = 3e38f;
  // 2 x 2: (1e6, -5, 0.5) (big, nan, 1) / (big, 2, 3) (big, 1, 1). The reader turns NaN into 0; the
  // sum of three big values overflows to infinity in the 1 x 1 level.
  registerPostImagePath(writePfm("window.pfm", 2, 2, {1e6f, -5, 0.5f, big, nan, 1, big, 2, 3, big, 1, 1}).string());
  // The id is rounded to the nearest whole number with halves going up, and plateId reports the
  // rounded 1.0.
  select(0.5f);  // 0.5 is id 1
  ASSERT_NE(r->postChain.plateTexture(), nullptr);
  EXPECT_EQ(r->postChain.plateId(), 1.0f);
  const D3D12_RESOURCE_DESC desc = r->postChain.plateTexture()->GetDesc();
  EXPECT_EQ(desc.Format, DXGI_FORMAT_R16G16B16A16_FLOAT);
  EXPECT_EQ(desc.MipLevels, 2);

  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const std::vector<float> top = readLevel(r->postChain.plateTexture(), 0, width, height);
  ASSERT_EQ(width, 2u);
  ASSERT_EQ(height, 2u);
  // 65504 is the largest finite half float, so 1e6 and 3e38 both end there. The -5 and the NaN
  // come out as 0, and alpha is filled in as 1.
  const std::vector<float> expected = {65504, 0, 0.5f, 1, 65504, 0, 1, 1, 65504, 2, 3, 1, 65504, 1, 1, 1};
  EXPECT_EQ(top, expected);
  const std::vector<float> last = readLevel(r->postChain.plateTexture(), 1, width, height);
  ASSERT_EQ(width, 1u);
  // Red overflowed to infinity and is stored as 0, not as 65504. Green is (0 + 0 + 2 + 1) / 4 =
  // 0.75, so the -5 was already 0 when the level was averaged; otherwise the mean would be
  // negative. Blue is (0.5 + 1 + 3 + 1) / 4 = 1.375.
  EXPECT_EQ(last, (std::vector<float>{0.0f, 0.75f, 1.375f, 1.0f}));

  EXPECT_EQ(slot12().kind, platform::cpu_device::DescriptorKind::srv);
  EXPECT_EQ(slot12().resource, r->postChain.plateTexture());
  EXPECT_EQ(slot12().srv.Texture2D.MipLevels, 2u);
  ASSERT_EQ(plateLines(), 1u);
  // The comparison stops at "ms=", since the measured time differs from run to run.
  EXPECT_EQ(log.back().rfind("BACKPLATE window.pfm size=2x2 mips=2 ms=", 0), 0u) << log.back();
}

TEST_F(Backplate, KeepsTheThreeMostRecentPlates) {
  for (int i = 1; i <= 4; ++i) registerPostImagePath(flatPfm("p" + std::to_string(i) + ".pfm", 4, 2, 0.1f * i).string());
  select(1);
  ID3D12Resource* first = r->postChain.plateTexture();
  select(2);
  select(3);
  select(1);  // from the cache: the same texture, no new load
  EXPECT_EQ(r->postChain.plateTexture(), first);
  EXPECT_EQ(plateLines(), 3u);
  EXPECT_EQ(slot12().resource, first);
  // 4 x 2 shrinks to 2 x 1 and 1 x 1, which makes three levels. The cached plate's view has to be
  // written again, as the slot last showed plate 3.
  EXPECT_EQ(slot12().srv.Texture2D.MipLevels, 3u);

  select(4);  // drops the oldest load (plate 1)
  ASSERT_EQ(r->postChain.plateCache().size(), 3u);
  select(1);
  // Plate 1 was selected just before plate 4 but is gone all the same, because a cache hit does
  // not renew a plate's place. The five lines are the loads of 1, 2, 3 and 4 and the second load
  // of 1, which now stands at the front.
  EXPECT_EQ(plateLines(), 5u);
  EXPECT_EQ(r->postChain.plateCache().front().id, 1.0f);
}

TEST_F(Backplate, IdZeroAndSwitchedOffSettings) {
  registerPostImagePath(flatPfm("a.pfm", 2, 2, 1.0f).string());
  select(1);
  ID3D12Resource* plate = r->postChain.plateTexture();
  // Off (either switch): nothing changes, even for another id.
  for (const auto& [override, mode] : {std::pair{0.4f, 1.0f}, std::pair{1.0f, 0.4f}}) {
    settings.backgroundOverride = override;
    settings.backplateMode = mode;
    select(0.0f);
    EXPECT_EQ(r->postChain.plateTexture(), plate);
    EXPECT_EQ(r->postChain.plateId(), 1.0f);
  }
  settings.backgroundOverride = 1.0f;
  settings.backplateMode = 1.0f;
  select(0.4f);  // below 0.5: no plate, a null view
  EXPECT_EQ(r->postChain.plateId(), 0.0f);
  EXPECT_EQ(r->postChain.plateTexture(), nullptr);
  // The slot keeps a shader resource view with no resource behind it, so the descriptor stays
  // valid to bind and no longer refers to the former plate.
  EXPECT_EQ(slot12().kind, platform::cpu_device::DescriptorKind::srv);
  EXPECT_EQ(slot12().resource, nullptr);
}

TEST_F(Backplate, AFailingPlateIsReportedOnceAndRetriedOnlyAfterAnotherId) {
  registerPostImagePath((fs::temp_directory_path() / "missing.hdr").string());
  registerPostImagePath(flatPfm("good.pfm", 2, 2, 1.0f).string());
  select(1);
  // The failed id is kept as the current plateId with no texture, so selecting it again is not
  // taken as a change and does not try the file again.
  select(1);
  EXPECT_EQ(r->postChain.plateId(), 1.0f);
  EXPECT_EQ(r->postChain.plateTexture(), nullptr);
  EXPECT_EQ(slot12().resource, nullptr);
  select(2);
  EXPECT_NE(r->postChain.plateTexture(), nullptr);
  // Back to the failing id: tried again (the plate goes), but the message is not repeated.
  select(1);
  EXPECT_EQ(r->postChain.plateTexture(), nullptr);
  // The whole captured text is compared, so a second message from any of the later selects would
  // make this fail.
  EXPECT_EQ(errors.str(), "Background plate disabled: Background plate not found: " +
                              (fs::temp_directory_path() / "missing.hdr").string() + "\n");
}

}  // namespace backplate_test

// The snapshot: the output texture read back as BGRA with opaque alpha, and the watermark of stills
// (its reduction, its composite and when it applies).

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "documents/post_path_lists.h"
#include "kernels/post_parameters.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/imaging.h"
#include "platform/log_line.h"
#include "renderer/renderer.h"
#include "renderer/watermark.h"
#include "support/cpu_renderer.h"

namespace renderer_snapshot_test {

namespace fs = std::filesystem;

namespace {

struct CapturedLog {
  std::vector<std::string> lines;
  CapturedLog() {
    platform::setLogSinkForTesting([this](const std::string& line) { lines.push_back(line); });
  }
  ~CapturedLog() { platform::setLogSinkForTesting({}); }
};

// Fills the renderer's output texture (made here, as the constructor makes it) with the RGBA bytes.
void makeOutputTexture(Renderer& r, std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba) {
  const D3D12_RESOURCE_DESC desc = d3d12::texture2DDesc(DXGI_FORMAT_R8G8B8A8_UNORM, width, height, 1, 1,
                                                        D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
  ASSERT_EQ(r.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                                              nullptr, IID_PPV_ARGS(r.rayOutput.ReleaseAndGetAddressOf())),
            S_OK);
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint{};
  UINT64 total = 0;
  r.device->GetCopyableFootprints(&desc, 0, 1, 0, &footprint, nullptr, nullptr, &total);
  ComPtr<ID3D12Resource> upload;
  r.createBuffer(upload, total, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false);
  void* mapped = nullptr;
  ASSERT_EQ(upload->Map(0, nullptr, &mapped), S_OK);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(static_cast<std::uint8_t*>(mapped) + footprint.Offset + y * footprint.Footprint.RowPitch,
                rgba.data() + std::size_t{y} * width * 4, std::size_t{width} * 4);
  }
  upload->Unmap(0, nullptr);
  r.resetCommandList();
  r.transitionResource(r.rayOutput.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_DEST);
  d3d12::copyFootprintsToTexture(r.commandList.Get(), r.rayOutput.Get(), upload.Get(), &footprint, 1);
  r.transitionResource(r.rayOutput.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  r.submitAndWait();
}

}  // namespace

TEST(Snapshot, TheOutputTextureComesBackByteForByteAsOpaqueBgra) {
  // 37 pixels make a row of 148 bytes, which the texture keeps 256 bytes apart.
  constexpr std::uint32_t kWidth = 37, kHeight = 5;
  auto r = test_support::makeCpuRenderer(kWidth, kHeight);
  std::vector<std::uint8_t> rgba(kWidth * kHeight * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7 + i / 148);
  makeOutputTexture(*r, kWidth, kHeight, rgba);
  std::vector<std::uint8_t> expected(rgba.size());
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    expected[i] = rgba[i + 2];
    expected[i + 1] = rgba[i + 1];
    expected[i + 2] = rgba[i];
    expected[i + 3] = 255;
  }
  EXPECT_EQ(r->readImagePixels(), expected);
  // Without a still being made the snapshot carries no watermark, even when one is set.
  LightingSettings marked = r->stills().frameLighting();
  marked.watermarkEnabled = 1.0f;
  marked.watermarkId = 1.0f;
  r->stills().noteFrameLighting(marked);
  EXPECT_EQ(r->snapshot(), expected);
  // The texture is back in unordered access: a second readback gives the same.
  EXPECT_EQ(r->readImagePixels(), expected);
}

TEST(Snapshot, AStillCarriesTheWatermarkInItsRectangle) {
  const fs::path folder = fs::path(std::getenv("TMPDIR")) / "snapshot_watermark";
  fs::create_directories(folder);
  // A 40 x 20 opaque white mark.
  std::vector<std::uint8_t> mark(40 * 20 * 4, 255);
  platform::writeImageFile(folder / "mark.png", {40, 20, platform::PixelLayout::rgba8, mark.data(), 0});
  clearPathRegistriesForTesting();
  const float id = registerPostImagePath((folder / "mark.png").string());

  Renderer r(100, 50);  // mid grey
  r.stills().setProducing(true, false);
  LightingSettings s = r.stills().frameLighting();
  s.watermarkEnabled = 1.0f;
  s.watermarkId = id;
  s.watermarkPosition = 8.0f;
  s.watermarkSize = 0.2f;  // 20 x 10 pixels
  s.watermarkMargin = 0.1f;  // 10 pixels: the rectangle is (70, 30, 90, 40)
  s.watermarkOpacity = 1.0f;
  r.stills().noteFrameLighting(s);
  CapturedLog log;
  const std::vector<std::uint8_t> pixels = r.snapshot();
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "WATERMARK applied id=1 rect=70,30,90,40 opacity=1");
  const auto at = [&](int x, int y) { return pixels[(static_cast<std::size_t>(y) * 100 + x) * 4]; };
  EXPECT_EQ(at(75, 35), 255);
  EXPECT_EQ(at(89, 39), 255);
  EXPECT_EQ(at(69, 35), 0x80);
  EXPECT_EQ(at(75, 29), 0x80);
  EXPECT_EQ(at(90, 35), 0x80);
  for (std::size_t i = 3; i < pixels.size(); i += 4) ASSERT_EQ(pixels[i], 255);

  // Opacity 0, or the preview drawing it already: untouched and silent.
  s.watermarkOpacity = 0.0f;
  r.stills().noteFrameLighting(s);
  EXPECT_EQ(r.snapshot(), r.readImagePixels());
  s.watermarkOpacity = 1.0f;
  r.stills().noteFrameLighting(s);
  r.postChain.takeParameterFlags(kPostWatermark);  // the composite draws the watermark preview
  EXPECT_EQ(r.snapshot(), r.readImagePixels());
  EXPECT_EQ(log.lines.size(), 1u);
  clearPathRegistriesForTesting();
}

TEST(Watermark, AWideImageIsReducedByWholeBlocks) {
  MipLevel source;
  source.width = 4000;
  source.height = 13;
  source.pixels.resize(std::size_t{source.width} * source.height * 4);
  for (std::size_t i = 0; i < source.pixels.size(); ++i) source.pixels[i] = static_cast<float>((i / 4) % 4000);
  // floor(4000 / 576) = 6: 666 x 2 pixels, each the mean of its 6 x 6 block.
  const MipLevel reduced = reduceWatermark(source, 288.0f);
  EXPECT_EQ(reduced.width, 666u);
  EXPECT_EQ(reduced.height, 2u);
  EXPECT_FLOAT_EQ(reduced.pixels[0], 2.5f);
  EXPECT_FLOAT_EQ(reduced.pixels[(666 + 10) * 4], 62.5f);
  // A narrow image (n = 1) stays as it is.
  EXPECT_EQ(reduceWatermark(source, 2000.0f).width, 4000u);
}

TEST(Watermark, TheCompositeBlendsPremultipliedColourByOpacity) {
  MipLevel red;  // premultiplied red at alpha 1
  red.width = red.height = 2;
  red.pixels = {1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1};
  std::vector<std::uint8_t> bgra(4 * 4 * 4, 0);
  for (std::size_t i = 3; i < bgra.size(); i += 4) bgra[i] = 255;
  std::vector<float> rgba(4 * 4 * 4, 0.0f);
  compositeWatermark(red, {1.0f, 1.0f, 3.0f, 3.0f}, 0.5f, 4, 4, bgra.data(), rgba.data());
  const std::size_t inside = (1 * 4 + 2) * 4, outside = 0;
  EXPECT_EQ(bgra[inside + 2], 128);  // red is byte 2
  EXPECT_EQ(bgra[inside + 1], 0);
  EXPECT_EQ(bgra[inside], 0);
  EXPECT_EQ(bgra[inside + 3], 255);
  EXPECT_FLOAT_EQ(rgba[inside], 0.5f);
  EXPECT_EQ(bgra[outside + 2], 0);
}

// The overlay decodes an id once, also when the decode fails (reported once, an empty image), decodes
// again when the id changes, and reduces once per rectangle width.
TEST(Watermark, TheOverlayDecodesAnIdOnceAndReducesOncePerWidth) {
  WatermarkOverlay overlay;
  int decodes = 0, reports = 0;
  const auto decode = [&](float id) {
    ++decodes;
    if (id == 2.0f) throw std::runtime_error("unreadable");
    MipLevel level;
    level.width = 40;
    level.height = 2;
    level.pixels.assign(40 * 2 * 4, id);
    return level;
  };
  const auto report = [&](float id, const char* message) {
    ++reports;
    EXPECT_EQ(id, 2.0f);
    EXPECT_STREQ(message, "unreadable");
  };
  struct Step {
    float id;
    std::uint32_t width;  // of the image handed back
    int decodes, reports;
  };
  for (const Step& s : {Step{1.0f, 40, 1, 0}, Step{1.0f, 40, 1, 0}, Step{2.0f, 0, 2, 1}, Step{2.0f, 0, 2, 1},
                        Step{1.0f, 40, 3, 1}}) {
    EXPECT_EQ(overlay.image(s.id, decode, report).width, s.width) << s.id;
    EXPECT_EQ(decodes, s.decodes) << s.id;
    EXPECT_EQ(reports, s.reports) << s.id;
  }
  // floor(40 / 10) = 4: 10 x 1 pixels; at another width the reduction is redone.
  EXPECT_EQ(overlay.reducedFor(5.0f).width, 10u);
  EXPECT_EQ(overlay.reducedFor(20.0f).width, 40u);
  EXPECT_EQ(overlay.reducedFor(5.0f).width, 10u);
}

}  // namespace renderer_snapshot_test

// The selection outline's constant block and ranges buffer.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "documents/lighting_settings.h"
#include "renderer/selection_outline.h"

namespace selection_outline_test {

TEST(SelectionOutline, TheRangesBufferIsNeverWrittenPastItsEnd) {
  struct Case {
    std::size_t ranges;
    std::uint32_t written;
  };
  for (const Case& c : {Case{0, 0}, Case{3, 3}, Case{4096, 4096}, Case{5000, 4096}}) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    for (std::uint32_t i = 0; i < c.ranges; ++i) ranges.push_back({i * 10 + 1, i + 2});
    // The buffer followed by guard bytes.
    std::vector<std::uint8_t> buffer(kOutlineRangesBytes + 64, 0xAB);
    writeOutlineRanges(buffer.data(), ranges);
    EXPECT_EQ(outlineRangesToWrite(c.ranges), c.written);
    for (std::size_t i = kOutlineRangesBytes; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xAB) << c.ranges;
    if (c.written > 0) {
      std::uint32_t last[2];
      std::memcpy(last, buffer.data() + (c.written - 1) * 8, 8);
      EXPECT_EQ(last[0], (c.written - 1) * 10 + 1);
      EXPECT_EQ(last[1], c.written + 1);
    }
    // The flags tell the kernels how many ranges the buffer holds.
    OutlineFrame frame;
    frame.furtherRanges = outlineRangesToWrite(c.ranges);
    EXPECT_EQ(outlineBlock(OutlineBlock{}, frame)[27] >> 8, c.written);
  }
}

TEST(SelectionOutline, TheConstantBlockLayout) {
  OutlineCamera camera;
  camera.origin = {1, 2, 3};
  camera.directionDv = {4, 5, 6};
  camera.forward = {0, 0, -1};
  camera.nearClip = 0.5f;
  camera.farClip = 90.0f;
  OutlineFrame frame;
  frame.width = 320;
  frame.height = 180;
  frame.key = 17;
  frame.count = 1;
  frame.furtherRanges = 2;
  frame.boundsValid = true;
  frame.boundsMin = {-1, -2, -3};
  frame.boundsMax = {1, 2, 3};
  frame.strength = 0.45f;
  frame.rowPitchPixels = 384;
  const OutlineBlock block = outlineBlock(outlineCameraBlock(camera), frame);
  const auto f = [&](std::size_t word) { return std::bit_cast<float>(block[word]); };
  EXPECT_EQ(f(0), 1.0f);
  EXPECT_EQ(block[3], 320u);
  EXPECT_EQ(block[7], 180u);
  EXPECT_EQ(block[11], 17u);
  EXPECT_EQ(block[15], 1u);
  EXPECT_EQ(f(19), 0.5f);
  EXPECT_EQ(f(20), 4.0f);
  EXPECT_EQ(f(23), 90.0f);
  EXPECT_EQ(f(26), -1.0f);
  EXPECT_EQ(block[27], (2u << 8) | 1u);
  EXPECT_EQ(f(28), -1.0f);
  EXPECT_EQ(f(31), 0.45f);
  EXPECT_EQ(f(34), 3.0f);
  EXPECT_EQ(block[35], 384u);
  EXPECT_EQ(f(36), 232.0f / 255.0f);
  EXPECT_EQ(f(39), 1.0f);
  // Without bounds the bounds rows stay zero and bit 0 clear.
  frame.boundsValid = false;
  const OutlineBlock unbounded = outlineBlock(outlineCameraBlock(camera), frame);
  EXPECT_EQ(unbounded[27], 2u << 8);
  EXPECT_EQ(unbounded[28], 0u);
  EXPECT_EQ(unbounded[34], 0u);
}

// A GPU pick request at the start of a frame of 64 x 32: taken once, and only when no pick is in flight
// and the frame is not a high-quality still; a pixel inside the client area is mapped to the output.
TEST(SelectionOutline, AGpuPickRequestIsTakenOnceAndMappedToTheOutput) {
  struct Case {
    const char* name;
    std::int32_t x, y, clientWidth, clientHeight;
    bool pickInFlight, highQuality;
    bool traced;                // the frame picks the mapped pixel
    std::uint64_t answeredNow;  // answered at once (no hit), else 0
    std::uint32_t pixel;        // the pick pixel after the take
  };
  for (const Case& c : {Case{"inside", 64, 31, 128, 64, false, false, true, 0, 32 + 65536u * 15},
                        Case{"right edge", 128, 10, 128, 64, false, false, false, 9, SelectionOutline::kNoPick},
                        Case{"negative", -1, 10, 128, 64, false, false, false, 9, SelectionOutline::kNoPick},
                        Case{"no client area", 0, 0, 0, 64, false, false, false, 9, SelectionOutline::kNoPick},
                        Case{"a pick in flight", 64, 31, 128, 64, true, false, false, 0, 5u},
                        Case{"a high-quality still", 64, 31, 128, 64, false, true, false, 0, SelectionOutline::kNoPick}}) {
    SelectionOutline s;
    if (c.pickInFlight) s.requestPick(5u);
    const GpuPickRequest request{true, c.x, c.y, c.clientWidth, c.clientHeight, 9};
    EXPECT_EQ(s.takeGpuPick(request, 64, 32, c.highQuality), c.traced) << c.name;
    EXPECT_EQ(s.pickPixel(), c.pixel) << c.name;
    EXPECT_EQ(s.gpuPick().answered, c.answeredNow) << c.name;
    EXPECT_EQ(s.gpuPick().taken, c.pickInFlight || c.highQuality ? 0u : 9u) << c.name;
    EXPECT_FALSE(s.gpuPick().hit) << c.name;
    if (!c.traced) continue;
    // The same request in the next frame is not taken again; its answer ends the pick.
    s.answerGpuPick(true, {1.0f, 2.0f, 3.0f});
    EXPECT_FALSE(s.takeGpuPick(request, 64, 32, false)) << c.name;
    EXPECT_FALSE(s.pickPending()) << c.name;
    EXPECT_EQ(s.gpuPick().answered, 9u) << c.name;
    EXPECT_TRUE(s.gpuPick().hit) << c.name;
    EXPECT_EQ(s.gpuPick().point[2], 3.0f) << c.name;
  }
  SelectionOutline idle;
  EXPECT_FALSE(idle.takeGpuPick(GpuPickRequest{false, 1, 1, 128, 64, 3}, 64, 32, false)) << "not pending";
  EXPECT_EQ(idle.gpuPick().taken, 0u);
}

TEST(SelectionOutline, ASelectionPickBecomesTheResult) {
  SelectionOutline s;
  s.requestPick(3 + 65536u * 4);
  ASSERT_TRUE(s.pickPending());
  EXPECT_FALSE(s.recordSelection({7, 1, 2, 3}, NAN)) << "the outline is available: no restart";
  EXPECT_FALSE(s.pickPending());
  EXPECT_EQ(s.result().words[0], 7u);
  EXPECT_EQ(s.result().depth, -1.0f) << "a depth that is not finite";
  EXPECT_EQ(s.selectionCount(), 1u);
  EXPECT_EQ(s.resultValid(), 1u);
  s.recordSelection({8, 0, 0, 0}, 2.5f);
  EXPECT_EQ(s.result().depth, 2.5f);
  EXPECT_EQ(s.selectionCount(), 2u);
}

// The outline is drawn only with a selection, an intensity, the highlight on, a camera (no panorama),
// the scene's top levels and outside high-quality stills.
TEST(SelectionOutline, TheOutlineIsWantedOnlyWhenEverythingIsThere) {
  struct Case {
    const char* name;
    std::uint32_t key, count;
    float intensity;
    bool highlight, panorama, highQuality, topLevels, wanted;
  };
  for (const Case& c : {Case{"all there", 4, 2, 1.0f, true, false, false, true, true},
                        Case{"no selection", 0xFFFFFFFFu, 2, 1.0f, true, false, false, true, false},
                        Case{"no instances", 4, 0, 1.0f, true, false, false, true, false},
                        Case{"no intensity", 4, 2, 0.0f, true, false, false, true, false},
                        Case{"highlight off", 4, 2, 1.0f, false, false, false, true, false},
                        Case{"a panorama", 4, 2, 1.0f, true, true, false, true, false},
                        Case{"a high-quality still", 4, 2, 1.0f, true, false, true, true, false},
                        Case{"no top levels", 4, 2, 1.0f, true, false, false, false, false}}) {
    SelectionOutline s;
    EXPECT_FALSE(s.wanted(false, true)) << c.name << ": nothing before a selection and a camera";
    s.select(c.key, c.count, {});
    s.setIntensity(c.intensity);
    s.setHighlight(c.highlight);
    const std::array<float, 3> eye{0, 0, 0}, forward{0, 1, 0}, right{1, 0, 0}, up{0, 0, 1};
    s.prepareCamera(LightingSettings{}, eye, forward, right, up, 1.0f, 2.0f, c.panorama);
    EXPECT_EQ(s.wanted(c.highQuality, c.topLevels), c.wanted) << c.name;
  }
}

}  // namespace selection_outline_test

// The selection outline's constant block and ranges buffer.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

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

}  // namespace selection_outline_test

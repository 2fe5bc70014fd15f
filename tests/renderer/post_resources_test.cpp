// Which post resources a frame needs and how large the glare buffer grows.

#include <gtest/gtest.h>

#include "documents/lighting_settings.h"
#include "renderer/post_resources.h"

namespace post_resources_test {

namespace {

// Each row sets the effects and the point-spread function's presence, then lists the expected
// needs. The element counts are for 1920 by 1080 at standard glare resolution.
TEST(PostResources, EffectsDecideTheResources) {
  struct Case {
    const char* name;
    float bloom, glare, glareMode, aberration, sharpen;
    bool psf;
    bool hdr, bloomBuffer, glareBuffer, fft;
    std::uint64_t elements;
  };
  // Streak glare needs the bloom buffer even with bloom off, while FFT glare does not. Without a
  // point-spread function, mode 2 falls back to the streak path and its 2073600 elements, one per
  // pixel.
  const Case cases[] = {
      {"nothing", 0, 0, 2, 0, 0, true, false, false, false, false, 0},
      {"sharpen only", 0, 0, 2, 0, 0.3f, true, true, false, false, false, 0},
      {"aberration only", 0, 0, 2, 0.1f, 0, true, true, false, false, false, 0},
      {"bloom", 1, 0, 2, 0, 0, true, true, true, false, false, 0},
      {"streak glare", 0, 1, 1, 0, 0, true, true, true, true, false, 2073600},
      {"fft glare", 0, 1, 2, 0, 0, true, true, false, true, true, 1178176},
      {"fft glare without psf", 0, 1, 2, 0, 0, false, true, true, true, false, 2073600},
      {"bloom and fft glare", 1, 1, 2, 0, 0, true, true, true, true, true, 1178176},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh settings for each row keep one case's effects out of the next.
    LightingSettings s;
    s.bloomEnabled = c.bloom;
    s.glareEnabled = c.glare;
    s.glareMode = c.glareMode;
    s.chromaticAberration = c.aberration;
    s.sharpenAmount = c.sharpen;
    const PostResourceNeeds n = postResourceNeeds(s, 1920, 1080, c.psf, false);
    EXPECT_EQ(n.hdrInput, c.hdr);
    EXPECT_EQ(n.bloomBuffer, c.bloomBuffer);
    EXPECT_EQ(n.glareBuffer, c.glareBuffer);
    EXPECT_EQ(n.fftGlare, c.fft);
    EXPECT_EQ(n.glareElements, c.elements);
  }
}

TEST(PostResources, GlareBufferOnlyGrowsAndResolutionRule) {
  // Streak to FFT keeps the larger buffer; FFT to streak grows it.
  EXPECT_EQ(grownGlareCapacity(2073600, 1178176), 2073600u);
  EXPECT_EQ(grownGlareCapacity(1178176, 2073600), 2073600u);
  EXPECT_EQ(grownGlareCapacity(0, 16), 16u);
  // The bloom buffer has half as many elements as the frame has pixels: 2073600 / 2 = 1036800.
  EXPECT_EQ(bloomBufferElements(1920, 1080), 1036800u);
  EXPECT_EQ(bloomBufferElements(3, 3), 4u);

  // A first argument of 1 or 0 decides alone, whatever the flags say. With -1 and the second
  // argument false, the last one decides.
  EXPECT_TRUE(glareHighResolution(1, false, false));
  EXPECT_FALSE(glareHighResolution(0, true, true));
  EXPECT_FALSE(glareHighResolution(-1, false, false));
  EXPECT_TRUE(glareHighResolution(-1, false, true));
  LightingSettings s;
  s.glareEnabled = 1.0f;
  // Mode 2 is the default, so enabling glare is enough here. High resolution gives 960 * 540 + 2 *
  // 2048 * 1024 = 4712704 elements.
  EXPECT_EQ(postResourceNeeds(s, 1920, 1080, true, true).glareElements, 4712704u);
}

}  // namespace

}  // namespace post_resources_test

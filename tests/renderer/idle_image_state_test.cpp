// The idle image's own rules, without a device: what entering and leaving the idle view clear, and the
// capture's snapshot, taken only from a recorded capture and handed over once.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "documents/lighting_settings.h"
#include "renderer/idle_image.h"

namespace idle_image_state_test {

namespace {

// Both ways out of a shown, fading image, leaving and entering a second time, must drop the image
// and its fade. Only active() tells the two cases apart afterwards.
TEST(IdleImageState, EnteringAndLeavingClearWhatIsShownAndFading) {
  LightingSettings settings;
  settings.exposure = 1.5f;
  struct Case {
    const char* what;
    bool enterAgain;  // else the view leaves
  };
  for (const Case& k : {Case{"leave", false}, Case{"enter again", true}}) {
    IdleImage idle;
    idle.setIdleEnabled(true);
    idle.enter(settings, 7);
    EXPECT_TRUE(idle.active()) << k.what;
    EXPECT_EQ(idle.imageGeneration(), 7u) << k.what;
    EXPECT_EQ(idle.baseline().exposure, 1.5f) << k.what;
    // These two calls build the state that the later checks expect to be cleared. Without them
    // showing() and fadePending() could be false from the start and prove nothing.
    idle.resultWritten();
    // The 9 comes back as the denoised generation and the 8 as the live one; different numbers
    // make a swap visible.
    idle.startFade(settings, 9, 8);
    EXPECT_TRUE(idle.showing() && idle.fadePending()) << k.what;
    EXPECT_EQ(idle.fadeWeight(), 0.0f) << k.what;
    EXPECT_EQ(idle.denoisedGeneration(), 9u) << k.what;
    EXPECT_EQ(idle.liveGeneration(), 8u) << k.what;
    if (k.enterAgain) {
      idle.enter(settings, 11);
    } else {
      idle.leave();
    }
    EXPECT_EQ(idle.active(), k.enterAgain) << k.what;
    EXPECT_FALSE(idle.showing()) << k.what;
    EXPECT_FALSE(idle.fadePending()) << k.what;
    EXPECT_TRUE(idle.idleEnabled()) << k.what << ": the controller's switch is its own";
  }
}

TEST(IdleImageState, ASnapshotComesOnlyFromARecordedCaptureAndIsHandedOverOnce) {
  constexpr std::uint64_t kPixels = 4;
  // 48 bytes a pixel are three planes of four floats each, so 4 pixels take 192 bytes.
  std::vector<std::uint8_t> mapped(kPixels * 48);
  IdleImage idle;
  EXPECT_FALSE(idle.takeSnapshot(2, 2, 4, 1)) << "no readback";
  idle.adoptReadback(nullptr, mapped.data(), kPixels);

  idle.requestCapture();
  idle.captureRecorded(false);
  EXPECT_FALSE(idle.captureRequested()) << "the request is answered";
  EXPECT_FALSE(idle.takeSnapshot(2, 2, 4, 1)) << "nothing recorded";
  EXPECT_EQ(idle.snapshot().color, nullptr);

  idle.requestCapture();
  idle.captureRecorded(true);
  ASSERT_TRUE(idle.takeSnapshot(2, 2, 4, 3));
  // Asks with 5 samples, while the shot below must still report 4: a refused call leaves the
  // waiting snapshot as it was.
  EXPECT_FALSE(idle.takeSnapshot(2, 2, 5, 3)) << "one snapshot a recorded capture";
  const auto* base = reinterpret_cast<const float*>(mapped.data());
  const IdleImage::Snapshot shot = idle.handOverSnapshot();
  EXPECT_EQ(shot.color, base);
  // The planes follow one another: with 4 pixels, albedo starts at float 16 and normal at float
  // 32.
  EXPECT_EQ(shot.albedo, base + kPixels * 4);
  EXPECT_EQ(shot.normal, base + kPixels * 8);
  EXPECT_EQ(shot.width, 2);
  EXPECT_EQ(shot.samples, 4u);
  EXPECT_EQ(shot.epoch, 3u);
  EXPECT_EQ(idle.snapshot().color, nullptr) << "handed over once";
  EXPECT_EQ(idle.handOverSnapshot().color, nullptr);

  idle.forgetRecordedCapture();
  EXPECT_EQ(idle.traceGpuMs(), -1.0) << "no timestamps";
}

}  // namespace

}  // namespace idle_image_state_test

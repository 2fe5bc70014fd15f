// The accumulation's and the resting frames' own rules, without a device: the sample count's bounds and
// blends, the band passes, the restart bookkeeping and its idle epochs, texture arrival, the viewport
// denoiser's hold at rest and the picture held over a depth restart.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "documents/lighting_settings.h"
#include "platform/log_line.h"
#include "platform/ui_application.h"
#include "renderer/accumulation.h"
#include "renderer/resting_frames.h"
#include "support/log_lines.h"

namespace accumulation_test {

namespace {

using test_support::LogLines;

// A new Accumulation already counts one sample, so the loop adds samples - 1 of them:
// withSamples(3) calls addSample twice. Asking for 0 or 1 gives the same fresh object.
Accumulation withSamples(std::uint32_t samples) {
  Accumulation a;
  for (std::uint32_t i = 1; i < samples; ++i) a.addSample();
  return a;
}

TEST(Accumulation, SamplesStopAtOneMillionRestartAtOneAndBlendBackWithinBounds) {
  // The first addSample reaches the limit of 1000000 exactly and the second has to leave it there,
  // so both the step onto the bound and the step past it are covered.
  Accumulation a = withSamples(999999);
  a.addSample();
  a.addSample();
  EXPECT_EQ(a.sampleCount(), 1000000u);
  a.restart();
  EXPECT_EQ(a.sampleCount(), 1u);

  // Arrived material-record kernels keep three quarters of the samples, within 8..384.
  struct Case {
    std::uint32_t before, after;
    std::uint64_t blends;
  };
  // Three quarters of 9 is 6.75, which the lower bound lifts to 8; of 100 it is 75; of 1000 it is
  // 750, which the upper bound cuts to 384. A count of 8 stands at the lower bound already, so
  // nothing changes and no blend is counted.
  for (const Case& k : {Case{8, 8, 0}, Case{9, 8, 1}, Case{100, 75, 1}, Case{1000, 384, 1}}) {
    Accumulation b = withSamples(k.before);
    b.blendForKernels();
    EXPECT_EQ(b.sampleCount(), k.after) << k.before;
    EXPECT_EQ(b.blendCount(), k.blends) << k.before;
  }
}

TEST(Accumulation, BandWindowsCoverEveryRowOnceAndThePassEndsWhole) {
  // Pins the answer about pending input, so the band plan does not depend on the machine that runs
  // the test. The -1 at the end replaces this 0 before other tests run.
  platform::ui::setInputPendingForTesting(0);
  LogLines log;
  Accumulation a = withSamples(3);
  constexpr std::uint32_t kHeight = 100;
  std::uint32_t nextRow = 0, frames = 0;
  // bandIndex is back at 0 once the last band is traced, which ends the loop. The limit of 16
  // frames stops a plan that makes no progress from hanging the test.
  do {
    // With 32 rows to a band, the four bands are 0..32, 32..64, 64..96 and a short last one,
    // 96..100. The first frame gets one band and the second gets 32..100 as one merged window.
    const Accumulation::BandWindow w = a.planPass(40.0f, kHeight, 4, 4, "still", false, true);
    ASSERT_TRUE(w.banded);
    EXPECT_EQ(w.firstRow, nextRow) << "frame " << frames;
    EXPECT_GT(w.endRow, w.firstRow);
    EXPECT_LE(w.endRow, kHeight);
    nextRow = w.endRow;
    // Asked after planPass and before bandsTraced, because the answer is about the window just
    // planned and bandsTraced then closes that frame.
    const bool ends = a.passEnds(true);
    // The first band reports 10 ms. Three more at that cost come to about 30 ms, under the budget
    // of 40, which is why the next plan can merge them.
    const std::uint32_t whole = a.bandsTraced(10.0, true, false);
    EXPECT_EQ(whole, ends ? 3u : 2u) << "the pass's newest sample is whole only at its end";
    ++frames;
  } while (a.bands().bandIndex != 0 && frames < 16);
  EXPECT_EQ(nextRow, kHeight);
  // The first band measures the sample's cost; the three bands left then fit the budget in one frame.
  EXPECT_EQ(frames, 2u);
  EXPECT_EQ(a.bands().mergedFrames, 1u);
  EXPECT_GT(a.bands().idleSampleMs, 0.0) << "the bands measure the sample's cost";
  // The first plan is logged before a band has been timed, hence sample_ms=0 and no merged frames
  // yet.
  EXPECT_EQ(log.lines().front(), "STILL BANDS bands=4 rows=32 sample_ms=0 budget_ms=40 merged_frames=0");

  // A pick keeps the frame whole unless the frame guard answers it beside the band.
  EXPECT_FALSE(a.planPass(40.0f, kHeight, 4, 4, "idle", true, false).banded);
  EXPECT_TRUE(a.planPass(40.0f, kHeight, 4, 4, "still", true, true).banded);
  platform::ui::setInputPendingForTesting(-1);
}

TEST(Accumulation, RestartsKeepTheirReasonAndAnIdleRestartStartsANewEpoch) {
  struct Case {
    const char* reason;
    bool idle, idleTransition;
    std::uint32_t samplesBefore;
    bool epochMoved, newEpoch, keepsBands;
    const char* line;  // "" when none is logged
    bool textures;
  };
  // A new epoch needs an idle restart that is not the idle transition, in a frame whose epoch has
  // not moved since it began. That is the fourth case alone, and it is also the one where
  // finishRestart returns false, so the bands are not kept. In the fifth case the epoch went from
  // 1 to 2 beforehand, so the line still says epoch=2 but nothing is advanced again.
  for (const Case& k : {
           Case{"camera", false, false, 20, false, false, true, "", false},
           Case{"lighting", false, false, 9, false, false, true,
                "ACCUM RESTART reason=lighting samples_before=9 idle=0 epoch=1", false},
           Case{"textures", false, false, 4, false, false, true, "", true},
           Case{"object", true, false, 5, false, true, false, "ACCUM RESTART reason=object samples_before=5 idle=1 epoch=2",
                false},
           Case{"object", true, false, 5, true, false, true, "ACCUM RESTART reason=object samples_before=5 idle=1 epoch=2",
                false},
           Case{"idle-enter", true, true, 1, true, false, true, "", false},
       }) {
    // Made anew for each case, so that the line counts below cover one restart and not the cases
    // before it.
    LogLines log;
    Accumulation a;
    // Moves the epoch from 0 to 1, the value handed to finishRestart as its last argument. The
    // optional second call makes the two differ, as when something else starts an epoch during the
    // frame.
    a.newEpoch();  // the frame began in epoch 1
    if (k.epochMoved) a.newEpoch();
    const std::uint64_t epochBefore = a.epoch();
    EXPECT_EQ(a.finishRestart(k.reason, k.idle, k.idleTransition, k.samplesBefore, 1), k.keepsBands) << k.reason;
    EXPECT_EQ(a.lastRestartReason(), k.reason);
    EXPECT_EQ(a.lastRestartWasTextures(), k.textures) << k.reason;
    EXPECT_EQ(a.epoch(), epochBefore + (k.newEpoch ? 1 : 0)) << k.reason;
    if (std::string(k.line).empty()) {
      EXPECT_TRUE(log.lines().empty()) << k.reason;
    } else {
      ASSERT_EQ(log.lines().size(), 1u) << k.reason;
      EXPECT_EQ(log.lines()[0], k.line);
    }
  }
  // A frame that did not restart changes nothing.
  Accumulation a = withSamples(4);
  // The count stands at 4 here, not at 1 as after a restart, so the reason passed in is ignored
  // and the bands are kept.
  EXPECT_TRUE(a.finishRestart("camera", false, false, 3, 0));
  EXPECT_EQ(a.lastRestartReason(), "");
}

TEST(Accumulation, ArrivedTexturesCapTheSamplesAndSpaceTheirRestarts) {
  Accumulation a = withSamples(40);
  // A cap lowers the count without a restart: 40 becomes 32, then 4. Both calls are counted as
  // caps.
  a.texturesArrived(TextureArrival::capAt32);
  EXPECT_EQ(a.sampleCount(), 32u);
  a.texturesArrived(TextureArrival::capAt4);
  EXPECT_EQ(a.sampleCount(), 4u);
  EXPECT_EQ(a.textureArrival().caps, 2u);

  // A restart waits 2 s after the last one, then twice as long each time, until the view changes.
  using namespace std::chrono_literals;
  // Times are passed in, so the test needs no sleeping. With no restart made yet the wait runs
  // from the clock's zero point, which makes the first one due at 2000 ms.
  const std::chrono::steady_clock::time_point t0{};
  a.texturesArrived(TextureArrival::restart);
  struct Step {
    std::chrono::milliseconds at;
    bool due;
  };
  // The first restart at 2000 ms doubles the wait to 4 s, so the second is due at 6000 ms. Each
  // bound is tried one millisecond early as well.
  for (const Step& s : {Step{1999ms, false}, Step{2000ms, true}, Step{5999ms, false}, Step{6000ms, true}}) {
    // A restart leaves one sample, and a single sample is not restarted, so one more is needed
    // before the question can be answered with true.
    a.addSample();
    EXPECT_EQ(a.textureRestartDue(t0 + s.at), s.due) << s.at.count();
    if (s.due) {
      a.restart();
      a.settleTextureRestart();
      EXPECT_FALSE(a.textureRestartDue(t0 + s.at + 1h)) << "answered";
      // Settling answers the arrival for good, as the check an hour ahead shows, so a further
      // arrival has to be reported before another restart can become due.
      a.texturesArrived(TextureArrival::restart);
    }
  }
  EXPECT_EQ(a.textureArrival().restarts, 2u);
  // Without this the wait would have doubled to 8 s, making the next restart due at 14000 ms.
  // After it, 2 s from the restart at 6000 ms gives 8000 ms.
  a.resetTextureSpacing();
  a.addSample();
  EXPECT_TRUE(a.textureRestartDue(t0 + 8000ms)) << "2 s again after a change of the view";
  a.restart();
  EXPECT_FALSE(a.textureRestartDue(t0 + 1h)) << "no restart of a single sample";
}

TEST(RestingFrames, TheDenoiserIsHeldAfterItsFramesWhileSettingsAndExposureStay) {
  LightingSettings settings;
  LightingSettings other = settings;
  other.exposure += 1.0f;
  struct Case {
    const char* what;
    bool still;
    std::uint32_t denoised, samples;
    const LightingSettings* settings;
    float exposure;
    bool hold, restartsAtRest;
  };
  // The first case meets all the conditions and most of the others break one of them. An exposure
  // of 0.504 is 0.004 away from the denoised 0.5 and still holds, while 0.51 is 0.01 away and does
  // not. A still frame with one sample is reported as a restart at rest.
  for (const Case& k : {
           Case{"held", true, RestingFrames::kDenoisedFrames, 20, &settings, 0.5f, true, false},
           Case{"too few frames", true, RestingFrames::kDenoisedFrames - 1, 20, &settings, 0.5f, false, false},
           Case{"other settings", true, RestingFrames::kDenoisedFrames, 20, &other, 0.5f, false, false},
           Case{"exposure within 0.005", true, RestingFrames::kDenoisedFrames, 20, &settings, 0.504f, true, false},
           Case{"other exposure", true, RestingFrames::kDenoisedFrames, 20, &settings, 0.51f, false, false},
           Case{"restarted at rest", true, RestingFrames::kDenoisedFrames, 1, &settings, 0.5f, false, true},
           Case{"moving", false, RestingFrames::kDenoisedFrames, 20, &settings, 0.5f, false, false},
       }) {
    RestingFrames r;
    for (std::uint32_t i = 0; i < k.denoised; ++i) r.denoisedAtRest(settings, 0.5f);
    const RestingFrames::DenoiserHold hold = r.holdDenoiser(k.still, k.samples, *k.settings, k.exposure);
    EXPECT_EQ(hold.hold, k.hold) << k.what;
    EXPECT_EQ(hold.restartsAtRest, k.restartsAtRest) << k.what;
    // holdDenoiser itself clears the count when the frame moves or has a single sample. Changed
    // settings or exposure refuse the hold but leave the count as it was.
    EXPECT_EQ(r.denoisedFrames(), k.samples > 1 && k.still ? k.denoised : 0u) << k.what << ": a frame not at rest ends the count";
  }
}

TEST(RestingFrames, TheRestStartsWithItsFirstFrameAndHeldSamplesOnlyGrowUntilReleased) {
  using namespace std::chrono_literals;
  const std::chrono::steady_clock::time_point t0{};
  RestingFrames r;
  // endRest ends the running rest and its result, passed on to rest, lets the rest continue from
  // its first frame. A frame that drops the result breaks that chain, so the next one measures 0
  // again.
  EXPECT_EQ(r.rest(t0 + 5s, r.endRest()), 0.0);
  EXPECT_EQ(r.rest(t0 + 6s, r.endRest()), 1000.0);
  r.endRest();  // a frame that does not rest
  EXPECT_EQ(r.rest(t0 + 7s, r.endRest()), 0.0);

  r.holdUntil(12);
  r.holdUntil(5);
  EXPECT_EQ(r.heldSamples(), 12u) << "an earlier hold's count stays";
  r.releaseHeld();
  EXPECT_EQ(r.heldSamples(), 0u);
}

}  // namespace

}  // namespace accumulation_test

// The accumulation's own steps: restarts, blends, the jitter, the band passes and texture arrival.

#include "renderer/accumulation.h"

#include <cmath>

#include "platform/log_line.h"
#include "platform/text.h"
#include "platform/ui_application.h"
#include "renderer/post_constants.h"

namespace {
namespace accumulation_local {

double msBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace accumulation_local
}  // namespace

void Accumulation::requestRestart(bool soft) {
  // A soft request only raises a flag that compareSettings reads. historyValid_ stays as it is, so
  // the frame's history can still be used until then.
  if (soft) {
    restartRequested_ = true;
  } else {
    historyValid_ = false;
  }
}

void Accumulation::blendForKernels() {
  if (sampleCount_ <= 8) return;
  // Counts of 8 or fewer have already returned, so the clamp never raises a count. 100 becomes 75,
  // 9 becomes 8 rather than 6, and anything above 512 lands on 384.
  sampleCount_ = std::clamp<std::uint32_t>(3 * sampleCount_ / 4, 8, 384);
  ++blendCount_;
}

Accumulation::SettingsChange Accumulation::compareSettings(const LightingSettings& settings, bool highQuality,
                                                           bool materialsUploaded) {
  SettingsChange c;
  c.same = sameExceptPost(previousSettings_, settings);
  // Taken before the flag can be cleared below, so the frame that answers the request still
  // reports changed and resetHistory.
  const bool requested = restartRequested_;
  if (!c.same && !highQuality && !(settings.localLightGain == previousSettings_.localLightGain)) {
    // The gain is the only difference if a copy carrying the old gain compares equal to the
    // previous settings. High-quality frames skip this test, so there a gain change counts as a
    // full change.
    LightingSettings copy = settings;
    copy.localLightGain = previousSettings_.localLightGain;
    c.gainOnly = sameExceptPost(previousSettings_, copy);
  }
  c.changed = c.gainOnly || !c.same || requested;
  // While the settings keep changing the request stays raised; the first frame with equal settings
  // clears it.
  if (c.same && !c.gainOnly) restartRequested_ = false;
  // A change of gain alone keeps the history, but not when a soft restart was asked for or
  // materials were uploaded in the same frame.
  const bool gainSoft = c.gainOnly && !requested && !materialsUploaded;
  c.resetHistory = c.changed && !gainSoft;
  previousSettings_ = settings;
  return c;
}

void Accumulation::historyTaken(const std::array<float, 16>& cameraBlock) {
  previousCameraBlock_ = cameraBlock;
  havePreviousCameraBlock_ = true;
  historyValid_ = true;
}

// Each call overwrites the remembered state, so ask once per frame: a second call in the same
// frame answers false.
bool Accumulation::highQualityBegins(bool highQuality) {
  const bool begins = highQuality && !previousFrameHighQuality_;
  previousFrameHighQuality_ = highQuality;
  return begins;
}

bool Accumulation::finishRestart(const std::string& frameReason, bool idle, bool idleTransition,
                                 std::uint32_t samplesAtStart, std::uint64_t epochAtStart) {
  // Nothing to record unless the count is 1 now and the frame either started with more samples or
  // has just entered or left idle.
  if (sampleCount_ != 1 || !(samplesAtStart > 1 || idleTransition)) return true;
  const std::string reason = frameReason.empty() ? std::string("unknown") : frameReason;
  lastRestartReason_ = reason;
  lastRestartWasTextures_ = !idle && reason == "textures";
  bool keepsBands = true;
  // If the epoch already moved during this frame, the restart is covered and the epoch is not
  // raised twice.
  if (idle && epoch_ == epochAtStart && !idleTransition) {
    ++epoch_;
    // Pointing at the last band makes the next step in bandsTraced wrap to 0: with 6 bands the
    // index goes to 5, then 6, then 0. With passBands at 1, the whole frame's time counts as the
    // cost of one full sample.
    bands_.bandIndex = bands_.bandCount > 0 ? bands_.bandCount - 1 : 0;
    bands_.passBands = bands_.bandsThisFrame = 1;
    keepsBands = false;
  }
  if (reason == "idle-enter") return keepsBands;
  // Idle restarts are logged whatever they lose. Moving frames are logged only when at least 8
  // samples are lost for a reason other than the camera, which would otherwise fill the log.
  if (idle || (samplesAtStart >= 8 && reason != "camera" && reason != "idle-leave:camera")) {
    platform::writeLogLine("ACCUM RESTART reason=" + reason + " samples_before=" + platform::formatUInt(samplesAtStart) +
                           " idle=" + (idle ? "1" : "0") + " epoch=" + platform::formatUInt(epoch_));
  }
  return keepsBands;
}

void Accumulation::advanceJitter(bool newSample, bool idle) {
  // Later bands of a sample keep its index, so all its rows share one offset. For the same reason
  // idleFrames_ counts samples begun, not frames drawn.
  if (newSample) {
    ++jitterIndex_;
    if (idle) ++idleFrames_;
  }
  frameJitter_ = haltonJitter(jitterIndex_);
}

void Accumulation::enterIdle(bool finalDepthStage, std::uint64_t cameraMark) {
  ++epoch_;
  idleFrames_ = 0;
  finalDepthStage_ = finalDepthStage;
  idleCameraMark_ = cameraMark;
}

void Accumulation::leaveIdle(bool highQuality) {
  if ((idleFrames_ & 1u) != 0 && historyValid_ && !highQuality) ++jitterIndex_;
}

double Accumulation::idleMs(bool idleTransition, std::chrono::steady_clock::time_point now) {
  // The start time moves only while idleFrames_ is still 0, so a call made after advanceJitter has
  // counted the first idle sample would keep the older start.
  if (idleFrames_ == 0 && idleTransition) idleStartTime_ = now;
  return accumulation_local::msBetween(idleStartTime_, now);
}

void Accumulation::offerBlend(std::uint32_t step, const std::string& reason, std::uint32_t level) {
  // A blendStep_ of 0 means that nothing is waiting. On a tie the earlier offer keeps its reason
  // and level.
  if (blendStep_ != 0 && step >= blendStep_) return;
  blendStep_ = step;
  blendReason_ = reason;
  blendLevel_ = level;
}

void Accumulation::applyBlend() {
  if (blendStep_ == 0) return;
  // One blend gives up at most three quarters of the samples: 400 samples with step 32 become 100,
  // with step 200 they become 200. If the result is not below the current count, the waiting blend
  // is dropped without effect.
  const std::uint32_t n = std::max(blendStep_, sampleCount_ / 4);
  if (n < sampleCount_) {
    platform::writeLogLine("ACCUM BLEND reason=" + blendReason_ + " step=" + platform::formatUInt(blendLevel_) +
                           " samples=" + platform::formatUInt(sampleCount_) + "->" + platform::formatUInt(n) +
                           " idle=1 epoch=" + platform::formatUInt(epoch_));
    sampleCount_ = n;
    ++blendCount_;
  }
  blendStep_ = 0;
}

bool Accumulation::fogChanged(std::uint64_t hash, bool idle) {
  if (hash == bands_.fogHash) return false;
  bands_.fogHash = hash;
  // The old cost no longer holds, so the next pass to start is planned with the probe bands. An
  // idle pass starts over at once; a resting one finishes its bands first.
  bands_.costUnknown = true;
  bands_.idleSampleMs = 0.0;
  if (idle) bands_.bandIndex = 0;
  return true;
}

Accumulation::BandWindow Accumulation::planPass(float budget, std::uint32_t height, std::uint32_t plannedBands,
                                                std::uint32_t probeBands, const std::string& kind, bool pickPending,
                                                bool frameGuard) {
  Bands& bands = bands_;
  // Count and rows are settled only at the first band and then stay fixed, so the windows of one
  // pass meet without gaps or overlaps even if the budget changes midway.
  if (bands.bandIndex == 0) {
    std::uint32_t count = plannedBands;
    bands.lastIdleBudget = budget;
    if (bands.costUnknown && budget > 0.0f) {
      bands.costUnknown = false;
      count = probeBands;
      platform::writeLogLine("FRAME GUARD " + kind + " probe bands=" + platform::formatUInt(count) +
                             " reason=cost-unknown");
    }
    std::uint32_t rows = 0, newCount = 0;
    idleBandRows(height, count, rows, newCount);
    bands.bandRows = rows;
    if (newCount != bands.bandCount) {
      bands.bandCount = newCount;
      platform::writeLogLine(platform::asciiUpper(kind) + " BANDS bands=" + platform::formatUInt(bands.bandCount) +
                             " rows=" + platform::formatUInt(bands.bandRows) +
                             " sample_ms=" + platform::formatGeneral(bands.idleSampleMs) +
                             " budget_ms=" + platform::formatGeneral(budget) +
                             " merged_frames=" + platform::formatUInt(bands.mergedFrames));
    }
  }
  bands.passBands = bands.bandCount;
  bands.bandsThisFrame = 1;
  // A pick keeps the frame whole, unless the frame guard answers it beside the band (recordTrace).
  if (bands.bandCount <= 1 || (pickPending && !frameGuard)) return {};
  const double bandMs = bands.idleSampleMs / bands.bandCount;
  // Merging needs a known cost and more than the last band left. Waiting input or a pick holds the
  // frame to one band, which keeps it short.
  if (!pickPending && bands.bandIndex + 1 < bands.bandCount && bandMs > 0.0 && !platform::ui::inputPending()) {
    // An 80 ms sample in 8 bands costs 10 ms a band, so a 35 ms budget fits 3; at band 6 only 2
    // are left. At least one band is traced even when it exceeds the budget.
    double fit = std::max(1.0, std::floor(budget / bandMs));
    fit = std::min(fit, static_cast<double>(bands.bandCount - bands.bandIndex));
    // Whatever the budget, merged bands stay within an estimated 1000 ms: at 300 ms a band, at
    // most 3 are joined.
    fit = std::min(fit, std::max(1.0, std::floor(1000.0 / bandMs)));
    bands.bandsThisFrame = static_cast<std::uint32_t>(fit);
  }
  if (bandMs > 1000.0 && bands.guardLines < 8) {
    ++bands.guardLines;
    platform::writeLogLine("FRAME GUARD " + kind + " band_ms=" + platform::formatGeneral(bandMs) +
                           " bands=" + platform::formatUInt(bands.bandCount) + " (at the band maximum)");
  }
  if (bands.bandsThisFrame > 1) ++bands.mergedFrames;
  // The end is cut to the height because the last band may be shorter: with 155 rows a band and a
  // height of 1080, band 6 covers rows 930 to 1080, not 1085.
  return {true, bands.bandIndex * bands.bandRows,
          std::min((bands.bandIndex + bands.bandsThisFrame) * bands.bandRows, height)};
}

void Accumulation::measureFixedMs(double fixedMs) {
  // The first measurement is taken as it is; later ones weigh 0.3, so 10 ms followed by 20 ms
  // gives 13 ms.
  bands_.restFixedMs = bands_.restFixedMs > 0.0 ? 0.3 * fixedMs + 0.7 * bands_.restFixedMs : fixedMs;
}

std::uint32_t Accumulation::bandsTraced(double gpuMs, bool banded, bool denoisedPassEnd) {
  Bands& bands = bands_;
  const double divisor = std::max<double>(banded ? bands.bandsThisFrame : bands.passBands, 1.0);
  // Scales the frame's time up to a whole sample: 2 of 8 bands in 20 ms make 80 ms. An unbanded
  // frame divides by passBands, which leaves its own time.
  const double cost = bands.passBands * gpuMs / divisor;
  // The frame that ends a banded resting pass also denoises the whole image: its time is no band's cost.
  if (cost > 0.0 && !denoisedPassEnd) bands.idleSampleMs = smoothIdleCost(bands.idleSampleMs, cost);
  bands.bandIndex += banded ? bands.bandsThisFrame : 1;
  if (bands.bandIndex >= bands.bandCount) bands.bandIndex = 0;
  // sampleCount_ already includes the sample being traced, so it is left out until the index wraps
  // to 0.
  return bands.bandIndex != 0 ? sampleCount_ - 1 : sampleCount_;
}

void Accumulation::texturesArrived(TextureArrival action) {
  if (action == TextureArrival::restart) {
    // The count is left alone here; textureRestartDue decides when the restart may happen.
    textureArrival_.pendingRestart = true;
    return;
  }
  const std::uint32_t cap = action == TextureArrival::capAt4 ? 4 : 32;
  if (sampleCount_ > cap) {
    sampleCount_ = cap;
    ++textureArrival_.caps;
  }
}

bool Accumulation::textureRestartDue(std::chrono::steady_clock::time_point now) {
  TextureArrivalState& arrival = textureArrival_;
  if (!arrival.pendingRestart || sampleCount_ <= 1) return false;
  const std::uint32_t stage = std::min<std::uint32_t>(arrival.stage, 4);
  // The wait doubles with each restart, from 2 s at stage 0 to 32 s from stage 4 on, so a long
  // stream of textures cannot keep the image at few samples. resetTextureSpacing brings it back to
  // 2 s.
  if (accumulation_local::msBetween(arrival.lastRestart, now) < 2000.0 * (1u << stage)) return false;
  arrival.lastRestart = now;
  ++arrival.restarts;
  ++arrival.stage;
  // pendingRestart stays set until settleTextureRestart sees a count of 1, so the caller has to
  // restart in this frame.
  return true;
}

void Accumulation::frameEnded(bool restarted, bool newestPartial, std::uint32_t passFrames) {
  figures_.samples = sampleCount_;
  if (restarted) ++figures_.restarts;
  figures_.newestPartial = newestPartial;
  figures_.passFrames = passFrames;
}

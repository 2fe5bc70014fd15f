#pragma once

// The renderer's accumulation: the samples of the view added frame after frame, what restarts them
// and why, the history the frames carry, the sub-pixel jitter, the passes traced in bands (idle and
// resting), the blends back of arrived textures and the figures the loop reads.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "documents/lighting_settings.h"
#include "renderer/frame_rules.h"

// The renderer's accumulation, its one owner: the sample count (1 after a restart, at most
// kMaxSamples), whether the history of the previous frame is valid and whether a soft restart is
// asked for, the epoch of the idle refinement, the last restart's reason, the jitter index and the
// frame's jitter, the camera block and the settings of the previous frame, the texture blend waiting
// for the idle view, the idle frames and the final-depth stage, the band passes, the texture arrival
// caps, and the figures the loop and the idle denoiser read after each frame. The Renderer holds one
// and none of these fields; its frame steps (decideAccumulation, decideIdle, restartAccumulation, ...)
// bring what they know of the frame and call these members.
//
// Threads: the thread that draws calls every member; no locks.
//
// Guarantees: the sample count is never 0 nor above kMaxSamples; a restart sets it to 1; the jitter
// index moves only forward and the frame's jitter is the one of its index unless the upscaler gives
// its own; a band pass's window stays within its rows and the band index below the band count (0
// when there is no pass under way); the epoch only grows; the figures change only as a whole.
class Accumulation {
 public:
  static constexpr std::uint32_t kMaxSamples = 1000000;

  // The passes traced in bands: the band of the pass due next, the bands and rows of the pass, the
  // bands traced this frame, the frames that traced more than one, the measured cost of a whole
  // sample, and the budget and log state of the planning.
  struct Bands {
    std::uint32_t bandIndex = 0;
    std::uint32_t bandCount = 0;
    std::uint32_t bandRows = 0;
    std::uint32_t passBands = 1;
    std::uint32_t bandsThisFrame = 1;
    std::uint64_t mergedFrames = 0;
    float lastIdleBudget = 0.0f;
    double idleSampleMs = 0.0;
    // A resting (in a window also an idle) frame's work beside its trace (image passes, present), in ms:
    // its band leaves room for it.
    double restFixedMs = 0.0;
    std::uint64_t fogHash = 0;
    bool costUnknown = false;
    std::uint32_t guardLines = 0;
  };
  // The caps and restarts arrived textures make of a moving or resting accumulation.
  struct TextureArrivalState {
    bool pendingRestart = false;
    std::chrono::steady_clock::time_point lastRestart{};
    std::uint32_t stage = 0;
    std::uint64_t caps = 0;
    std::uint64_t restarts = 0;
  };
  // What the loop reads of the last frame: its samples, whether the newest of them is still being
  // traced in bands (its pass has rows to go), the frames such a pass takes at most (its bands; 1 for a
  // pass traced whole), and the frames whose accumulation restarted so far (the idle denoiser's still
  // period starts again with each).
  struct Figures {
    std::uint32_t samples = 0;
    bool newestPartial = false;
    std::uint32_t passFrames = 1;
    std::uint64_t restarts = 0;
  };
  // How the frame's settings compare with the previous frame's: changed at all (or a soft restart was
  // asked for), beyond the post settings, only in the local light gain, and whether the history goes.
  struct SettingsChange {
    bool same = false;
    bool gainOnly = false;
    bool changed = false;
    bool resetHistory = false;
  };
  // The rows a frame of a band pass traces.
  struct BandWindow {
    bool banded = false;
    std::uint32_t firstRow = 0;
    std::uint32_t endRow = 0;
  };

  // --- The samples and the history ---
  std::uint32_t sampleCount() const { return sampleCount_; }
  bool historyValid() const { return historyValid_; }
  bool restartRequested() const { return restartRequested_; }
  // The next frame starts a new accumulation.
  void dropHistory() { historyValid_ = false; }
  // The frame's accumulation goes on from the history.
  void keepHistory() { historyValid_ = true; }
  // A soft restart (the next frame restarts with the history kept), else the history is dropped.
  void requestRestart(bool soft);
  // The frame restarts: one sample.
  void restart() { sampleCount_ = 1; }
  // The frame adds a sample to the accumulation.
  void addSample() { sampleCount_ = std::min(sampleCount_ + 1, kMaxSamples); }
  // Arrived material-record kernels blend the accumulation back to three quarters, kept within 8..384.
  void blendForKernels();
  // Compares the frame's settings with the previous frame's, which they then become; an unchanged frame
  // answers a soft restart asked for.
  SettingsChange compareSettings(const LightingSettings& settings, bool highQuality, bool materialsUploaded);
  const LightingSettings& previousSettings() const { return previousSettings_; }
  // The previous frame's camera block; null before the first frame that carried history.
  const std::array<float, 16>* previousCameraBlock() const {
    return havePreviousCameraBlock_ ? &previousCameraBlock_ : nullptr;
  }
  // The frame's camera block becomes the previous one and the history is valid again.
  void historyTaken(const std::array<float, 16>& cameraBlock);
  // Whether the frame is of high quality and the previous one was not.
  bool highQualityBegins(bool highQuality);

  // --- Restarts and the idle epoch ---
  std::uint64_t epoch() const { return epoch_; }
  // A new epoch of the idle refinement: results of an older one are stale.
  void newEpoch() { ++epoch_; }
  const std::string& lastRestartReason() const { return lastRestartReason_; }
  bool lastRestartWasTextures() const { return lastRestartWasTextures_; }
  // After every restart of the frame: its bookkeeping and the "ACCUM RESTART" line. An idle frame that
  // restarted within its epoch starts a new one and ends its band pass (the frame is then traced whole:
  // answers false, else true when the frame stays banded as it was).
  bool finishRestart(const std::string& frameReason, bool idle, bool idleTransition, std::uint32_t samplesAtStart,
                     std::uint64_t epochAtStart);

  // --- The jitter ---
  std::int32_t jitterIndex() const { return jitterIndex_; }
  const std::array<float, 2>& frameJitter() const { return frameJitter_; }
  // The frame's jitter: a frame that begins a sample (not a later band of it) moves the index on.
  void advanceJitter(bool newSample, bool idle);
  // The upscaler's jitter for a frame it brings to the output: the camera moves by the negated offset.
  void takeUpscalerJitter(const std::array<float, 2>& jitter) { frameJitter_ = {-jitter[0], -jitter[1]}; }

  // --- Idle refinement ---
  std::uint32_t idleFrames() const { return idleFrames_; }
  bool finalDepthStage() const { return finalDepthStage_; }
  std::uint64_t idleCameraMark() const { return idleCameraMark_; }
  // The view goes idle: a new epoch, no idle frames yet, the final-depth stage as given.
  void enterIdle(bool finalDepthStage, std::uint64_t cameraMark);
  // The view leaves idle: an odd count of idle frames moves the jitter on, so that the next moving
  // frame does not repeat the last idle one's.
  void leaveIdle(bool highQuality);
  // The two-stage switch reached its final path depth.
  void reachFinalDepth() { finalDepthStage_ = true; }
  // The milliseconds since the idle frames began (restarting with the first frame of an idle entry).
  double idleMs(bool idleTransition, std::chrono::steady_clock::time_point now);
  // Arrived textures ask the idle accumulation to blend back to a step (the smallest asked for wins).
  void offerBlend(std::uint32_t step, const std::string& reason, std::uint32_t level);
  // An idle frame that begins a pass blends a waiting blend into the sample count.
  void applyBlend();
  // A frame that ends the pass under way drops the waiting blend.
  void dropBlend() { blendStep_ = 0; }
  std::uint64_t blendCount() const { return blendCount_; }

  // --- Band passes ---
  const Bands& bands() const { return bands_; }
  // A fog change makes the sample's cost unknown again; answers whether the fog changed.
  bool fogChanged(std::uint64_t hash, bool idle);
  // A band pass under way ends: the next begins at its first band.
  void startPass() { bands_.bandIndex = 0; }
  // The next pass probes the sample's cost unless it is known.
  void probeUnknownCost() {
    if (!(bands_.idleSampleMs > 0.0)) bands_.costUnknown = true;
  }
  // A sample's cost as a device measured it (ms for the whole image).
  void assumeSampleCost(double ms) { bands_.idleSampleMs = ms; }
  // At the start of a pass its bands (the planned count, or probeBands while the sample cost is unknown);
  // then the band window of the frame, merging bands that fit the budget while no input waits. kind
  // names the pass in the log lines.
  BandWindow planPass(float budget, std::uint32_t height, std::uint32_t plannedBands, std::uint32_t probeBands,
                      const std::string& kind, bool pickPending, bool frameGuard);
  // The frame's bands end the pass under way (or the frame is traced whole).
  bool passEnds(bool banded) const {
    return !banded || bands_.bandIndex + bands_.bandsThisFrame >= bands_.bandCount;
  }
  // The work of a resting or idle frame beside its trace, smoothed.
  void measureFixedMs(double fixedMs);
  // After the submit of a banded (or idle) frame: its cost joins the sample's unless the frame also
  // denoised the whole image, and the band index moves on. Answers the samples the accumulation holds
  // whole (a pass under way has not given every row its newest sample).
  std::uint32_t bandsTraced(double gpuMs, bool banded, bool denoisedPassEnd);

  // --- Texture arrival ---
  const TextureArrivalState& textureArrival() const { return textureArrival_; }
  // A change of the view or the settings: the restart spacing starts again.
  void resetTextureSpacing() { textureArrival_.stage = 0; }
  // Arrived textures: a restart waits for its spacing, or the sample count is capped.
  void texturesArrived(TextureArrival action);
  // A waiting texture restart whose spacing has passed, for a frame beyond one sample: due now (the
  // caller restarts).
  bool textureRestartDue(std::chrono::steady_clock::time_point now);
  // After the frame's restarts: one sample answers a waiting texture restart.
  void settleTextureRestart() {
    if (sampleCount_ == 1) textureArrival_.pendingRestart = false;
  }

  // --- The figures of the loop ---
  const Figures& figures() const { return figures_; }
  // The frame has ended with the accumulation's samples.
  void frameEnded(bool restarted, bool newestPartial, std::uint32_t passFrames);
  // The figures as a frame left them, for a stand-in of the frames.
  void setFigures(const Figures& figures) { figures_ = figures; }

 private:
  std::uint32_t sampleCount_ = 1;
  bool historyValid_ = false;
  bool restartRequested_ = false;
  std::uint64_t epoch_ = 0;
  std::string lastRestartReason_;
  bool lastRestartWasTextures_ = false;
  std::int32_t jitterIndex_ = 0;
  std::array<float, 2> frameJitter_{};
  std::array<float, 16> previousCameraBlock_{};
  bool havePreviousCameraBlock_ = false;
  LightingSettings previousSettings_;
  bool previousFrameHighQuality_ = false;
  std::uint32_t blendStep_ = 0;
  std::string blendReason_;
  std::uint32_t blendLevel_ = 0;
  std::uint64_t blendCount_ = 0;
  std::uint32_t idleFrames_ = 0;
  bool finalDepthStage_ = false;
  std::uint64_t idleCameraMark_ = 0;
  std::chrono::steady_clock::time_point idleStartTime_{};
  Bands bands_;
  TextureArrivalState textureArrival_;
  Figures figures_;
};

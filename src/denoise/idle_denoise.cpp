// The idle-denoise controller on the UI thread: when a resting view is due for the idle image, the
// denoiser's memory, the idle epochs, the milestones at which snapshots are denoised, the results
// shown through the renderer and faded in, and the status word.

#include "denoise/idle_denoise.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <exception>

#include "denoise/idle_denoise_impl.h"
#include "documents/lighting_settings.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/renderer.h"

namespace idle_denoise {
namespace {
namespace idle_denoise_local {

using Time = std::chrono::steady_clock::time_point;

// Off at start and set through enableSlowFade; slowFade() reads it together with the environment
// switch, so both must be on.
std::atomic<bool> g_slowFade{false};

// Sample counts at which snapshots are denoised, in ascending order, which both milestone searches
// depend on. Beyond 2048 nextIdleMilestone grows the series by half each time.
constexpr std::array<std::uint32_t, 16> kMilestones{4,   8,   16,  32,  48,   64,   96,   128,
                                                     192, 256, 384, 512, 768, 1024, 1536, 2048};
// The largest value that may still be multiplied by 3/2: 715827882 / 2 * 3 = 1073741823, well
// inside 32 bits.
constexpr std::uint32_t kLastGrowingMilestone = 715827882;

// Signed: negative when from is later than to.
double msBetween(Time from, Time to) { return std::chrono::duration<double, std::milli>(to - from).count(); }
// Milliseconds since the clock's own epoch, so that a negative number is free to mean "not set" in
// interactionSinceMs.
double msOf(Time t) { return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count(); }
std::string wholeMs(double ms) { return platform::formatInt(std::llround(ms)); }
std::string general(double value) { return platform::formatGeneral(value); }

// A switch that is on unless its variable is "0" (read once).
bool onUnlessZero(const char* name) { return platform::environmentValue(name).value_or("") != "0"; }
bool progressiveFades() {
  static const bool on = onUnlessZero("HALVANE_IDLE_PROGRESSIVE");
  return on;
}
bool detailHold() {
  static const bool on = onUnlessZero("HALVANE_IDLE_DETAIL_HOLD");
  return on;
}
// The variable is read once, but the process-wide switch is loaded on every call, so
// enableSlowFade takes effect between two results.
bool slowFade() {
  static const bool on = onUnlessZero("HALVANE_IDLE_SLOW_FADE");
  return on && g_slowFade.load();
}

// The largest milestone not above samples (samples at least 4).
std::uint32_t milestoneAtOrBelow(std::uint32_t samples) {
  // Walks the series upwards and keeps the last value that fits: for 100 samples it passes 4 to
  // 96, stops at 128 and returns 96. The test for 0 ends the walk when the series runs out; below
  // 4 samples the result is 0.
  std::uint32_t found = 0;
  for (std::uint32_t m = kMilestones.front(); m != 0 && m <= samples; m = nextIdleMilestone(m)) found = m;
  return found;
}

// Values other than 1 and 2 read as "high".
const char* qualityName(std::int32_t quality) { return quality == 2 ? "fast" : quality == 1 ? "balanced" : "high"; }

// Unset, empty and unparsable values give the fallback; numbers outside the 32-bit range are
// clamped to its ends instead of wrapping in the cast.
std::int32_t integerSetting(const char* name, std::int32_t fallback) {
  const std::optional<std::string> text = platform::environmentValue(name);
  if (!text || text->empty()) return fallback;
  const platform::IntParse parsed = platform::parseIntPrefix(*text);
  if (parsed.status == platform::ParseStatus::invalid) return fallback;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(parsed.value, INT32_MIN, INT32_MAX));
}

}  // namespace idle_denoise_local
}  // namespace

// Searches the table first, then extends it by value / 2 * 3: 2048 is followed by 3072, then 4608.
// The result is strictly above samples, so 0 gives 4 and 64 gives 96. Callers must treat 0 as "no
// further milestone".
std::uint32_t nextIdleMilestone(std::uint32_t samples) {
  for (const std::uint32_t m : idle_denoise_local::kMilestones) {
    if (m > samples) return m;
  }
  std::uint32_t value = idle_denoise_local::kMilestones.back();
  while (value <= samples) {
    if (value > idle_denoise_local::kLastGrowingMilestone) return 0;
    value = value / 2 * 3;
  }
  return value;
}

// Without the slow fade, or for a step below 0.015 either way, the base time stands; the negated
// comparison sends a NaN step there too. Otherwise 0.02 of step counts as one second, at least the
// base and at most 3000 ms: with a base of 250, a step of -0.04 gives 2000 ms.
double idleFadeMs(std::uint32_t baseMs, float step, bool slow) {
  const double a = std::fabs(static_cast<double>(step));
  if (!slow || !(a >= 0.015)) return baseMs;
  return std::min(std::max(a / 0.02 * 1000.0, static_cast<double>(baseMs)), 3000.0);
}

Controller::Controller() : impl_(std::make_shared<Impl>()) {
  Impl& s = *impl_;
  // Looks at the first character alone, so "1" and "1x" both switch it on.
  s.keep = platform::environmentValue("HALVANE_OIDN_KEEP").value_or("").rfind('1', 0) == 0;
  s.releaseDelayMs = idle_denoise_local::integerSetting("HALVANE_OIDN_RELEASE_MS", 3000);
  const std::int32_t limit = idle_denoise_local::integerSetting("HALVANE_IDLE_OIDN_MAX_MB", 0);
  s.memoryLimitMb = limit < 1 ? 0 : limit;
  s.libraryAvailable = isOidnAvailable();
}

// Does work beyond storing the settings just when they go from enabled to disabled. A new
// controller's settings start enabled, so a first attach with disabled settings also takes the
// release path.
void Controller::attach(const IdleDenoiseSettings& settings) {
  Impl& s = *impl_;
  const bool wasEnabled = s.settings.enabled;
  s.settings = settings;
  if (settings.enabled || !wasEnabled) return;
  {
    std::lock_guard lock(s.mutex);
    s.pendingJob.reset();
    // The flag is shared with the job already handed over, so a run in progress can see the
    // cancellation; clearing pendingJob alone would not reach it.
    if (s.cancelFlag) s.cancelFlag->store(true);
  }
  s.fading = false;
  // The release is a request left in the shared state, so a worker has to exist before it is
  // posted.
  ensureWorker();
  {
    std::lock_guard lock(s.mutex);
    s.releaseDevice = true;
  }
  s.cv.notify_all();
  s.memoryState = 0;
}

// Called before the frame. It acts on the still time, epoch and capture request that update() left
// behind after the previous frame, and leaves the new idle flag for the renderer.
bool Controller::updateMemory(Renderer& renderer, bool allow) {
  Impl& s = *impl_;
  const idle_denoise_local::Time now = platform::steadyNow();
  const double nowMs = idle_denoise_local::msOf(now);
  const bool allowed = allow && s.libraryAvailable && !s.denoiserFailed.load();
  const bool wanted = allowed && s.settings.enabled;
  // Once an epoch has begun, the view stays due without looking at the delay again; before that,
  // it must have been still for delayMs. With a delay of 250, a view still for 249 ms is not yet
  // due.
  const bool due =
      s.settings.enabled && allowed &&
      (s.currentEpoch != 0 || (s.stillValid && idle_denoise_local::msBetween(s.stillSince, now) >= s.settings.delayMs));

  std::uint8_t target = s.memoryState;
  const char* reason = "";
  // With keep set, the memory is created as soon as it is wanted, without waiting for the delay,
  // and the release timer stays off.
  if (s.keep) {
    s.interactionSinceMs = -1.0;
    if (s.memoryState == 0 && wanted) target = 2, reason = "start";
  } else if (due) {
    s.interactionSinceMs = -1.0;
    if (s.memoryState != 2 && wanted) target = 2, reason = "idle-due";
  } else {
    // The timer starts on the first frame that is not due and runs until a due frame resets it to
    // -1. With a delay of 3000 ms, short interactions therefore keep the filters, and a longer one
    // drops to state 1, which keeps the device for a quick return.
    if (s.interactionSinceMs < 0.0) s.interactionSinceMs = nowMs;
    if (s.memoryState == 2 && nowMs - s.interactionSinceMs >= s.releaseDelayMs) target = 1, reason = "interaction";
  }
  const auto [width, height] = renderer.frameOutputSize();
  setMemoryState(target, reason, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));

  renderer.idleImage().setIdleEnabled(due);
  // A request from update() is passed on only while the view is still due. Otherwise it is dropped
  // below; lastMilestone has not moved, so update() can ask again.
  if (due && s.captureRequested) {
    renderer.idleImage().requestCapture();
    s.captureRequestedAt = now;
  }
  s.captureRequested = false;
  s.idleDue = due;
  return due;
}

// Called on every frame, so an unchanged target must return before anything is posted or logged.
// The state changes here at once, while the release itself is only requested from the worker.
void Controller::setMemoryState(std::uint8_t target, const char* reason, std::int32_t width, std::int32_t height) {
  Impl& s = *impl_;
  if (target == s.memoryState) return;
  const std::uint8_t old = s.memoryState;
  if (target == 0 || target == 1) {
    ensureWorker();
    {
      // Dropping the queued job, cancelling the newest one and setting the release flag happen
      // under one lock, so the worker cannot see the release together with a job that should be
      // gone.
      std::lock_guard lock(s.mutex);
      s.pendingJob.reset();
      if (s.cancelFlag) s.cancelFlag->store(true);
      (target == 0 ? s.releaseDevice : s.releaseFilters) = true;
    }
    s.cv.notify_all();
    s.memoryState = target;
  } else if (old == 1) {
    s.memoryState = 2;  // the device is still there; the filters come back with the next job
  } else {
    // From state 0 a job without images has the filters built for the output size ahead of the
    // first snapshot. It uses the same quality rule as an epoch's first job in update(), so the
    // filters match that job.
    IdleDenoiseJob warmUp;
    warmUp.warmUp = true;
    warmUp.width = width;
    warmUp.height = height;
    warmUp.quality = std::max(s.settings.firstQuality, s.settings.quality);
    submitJob(std::move(warmUp));
  }
  platform::writeLogLine(std::string("IDLE DENOISE memory ") + (target == 2 ? "create" : "release") +
                         " from=" + platform::formatUInt(old) + " to=" + platform::formatUInt(target) +
                         " reason=" + reason);
}

// The one way jobs reach the worker. There is a single slot, so a job still waiting there is
// replaced.
void Controller::submitJob(IdleDenoiseJob job) {
  Impl& s = *impl_;
  ensureWorker();
  s.memoryState = 2;
  {
    std::lock_guard lock(s.mutex);
    // Withdraws a release that has not been carried out yet; otherwise it could take away what
    // this job needs.
    s.releaseDevice = s.releaseFilters = false;
    // A fresh flag for each job: reusing the old one would either start this job cancelled or
    // revive a cancelled one.
    s.cancelFlag = std::make_shared<std::atomic<bool>>(false);
    job.cancel = s.cancelFlag;
    s.pendingJob = std::move(job);
  }
  s.cv.notify_all();
}

// Called after the frame. The order of the steps matters: the epoch is settled first, so that
// results, fades and snapshots are judged against the current one, and a finished result is taken
// before the check for a free worker.
void Controller::update(Renderer& renderer, const LightingSettings& lighting) {
  Impl& s = *impl_;
  const idle_denoise_local::Time now = platform::steadyNow();
  const std::uint32_t samples = renderer.accumulatedSamples();
  const std::uint64_t epoch = renderer.accumulation().epoch();
  const bool resting = renderer.idleImage().active();

  // 1. Epoch tracking.
  const std::uint64_t previousEpoch = s.currentEpoch;
  if (!resting) {
    // Leaving an epoch restarts the still period, so the full delay must pass again before the
    // idle image returns.
    if (s.currentEpoch != 0) s.stillSince = now;
    s.currentEpoch = 0;
    s.lastMilestone = 0;
    // A restart starts the still period again. One sample alone means a restart too, unless its pass
    // is traced in bands (a resting pass in a window), where the first sample stays for many frames.
    const bool restarted = renderer.accumulationRestarts() != s.lastRestarts || (samples <= 1 && renderer.passFrames() <= 1);
    // The first call always starts the period. Later, a restart caused by textures leaves it
    // running, so such a restart does not postpone the idle image.
    if (!s.stillValid || ((restarted || samples < s.lastSamples) && !renderer.accumulation().lastRestartWasTextures())) {
      s.stillSince = now;
      s.stillValid = true;
    }
  } else if (epoch != s.currentEpoch) {
    s.currentEpoch = epoch;
    s.lastMilestone = 0;
    // Set on entry from a moving view only; an epoch that replaces another while resting keeps the
    // earlier entry time.
    if (previousEpoch == 0) s.enteredAt = now;
  } else if (samples < s.lastSamples) {
    // The same epoch has lost samples, so the mark moves back and the milestones above it can come
    // due again: with a mark of 128 and 50 samples left it becomes 48, and the next is 64.
    s.lastMilestone = std::min(s.lastMilestone, samples < 4 ? 0u : idle_denoise_local::milestoneAtOrBelow(samples));
  }
  s.lastSamples = samples;
  s.lastRestarts = renderer.accumulationRestarts();

  // 2. A replaced or ended epoch cancels its work; a new resting view is entered.
  if (previousEpoch != 0 && s.currentEpoch != previousEpoch) {
    {
      std::lock_guard lock(s.mutex);
      s.pendingJob.reset();
      if (s.cancelFlag) s.cancelFlag->store(true);
    }
    if (s.fading && resting) {
      try {
        // The epoch was replaced in mid-fade while still resting: the blend jumps to its end
        // instead of stopping half way. A failure here is ignored, as the fade is over in either
        // case.
        renderer.blendIdleImage(1.0f);
      } catch (const std::exception&) {
      }
    }
    s.fading = false;
    const std::string& last = renderer.accumulation().lastRestartReason();
    const std::string reason = last.empty() ? std::string("unknown") : last;
    platform::writeLogLine("IDLE DENOISE cancel epoch=" + platform::formatUInt(previousEpoch) +
                           " shown_samples=" + platform::formatUInt(s.shownSamples) + " reason=" + reason);
    // Makes the next result count as the first of its epoch in showResult, with that case's
    // thresholds and fade time.
    s.shownEpoch = 0;
    s.shownSamples = 0;
  }
  if (resting && previousEpoch == 0 && s.currentEpoch != 0) {
    platform::writeLogLine("IDLE DENOISE enter epoch=" + platform::formatUInt(s.currentEpoch) + " still_ms=" +
                           idle_denoise_local::wholeMs(idle_denoise_local::msBetween(s.stillSince, now)));
  }

  // 3, 4. A finished result: shown, stale or failed.
  std::optional<IdleDenoiseResult> result;
  {
    std::lock_guard lock(s.mutex);
    // Taken out under the lock and handled outside it, so the worker is not held up while the
    // renderer uploads.
    result.swap(s.result);
  }
  // A warm-up's result has epoch 0: there is nothing to show, but its buffer is still passed on
  // below.
  if (result && result->epoch != 0) {
    if (result->ok && resting && result->epoch == s.currentEpoch && result->epoch == epoch) {
      showResult(renderer, *result, lighting);
    } else if (result->ok) {
      platform::writeLogLine("IDLE DENOISE stale result dropped epoch=" + platform::formatUInt(result->epoch) +
                             " current=" + platform::formatUInt(s.currentEpoch));
    } else if (result->error != "cancelled") {
      platform::writeLogLine("IDLE DENOISE job failed: " + result->error);
    }
  }
  if (result) {
    std::lock_guard lock(s.mutex);
    s.spareResult = std::move(result->pixels);
  }

  // 5. The fade.
  if (s.fading) {
    // Read anew because showResult may just have set fadeStart later than this call's now, which
    // would make the fraction negative.
    const idle_denoise_local::Time stepNow = platform::steadyNow();
    const double t =
        s.fadeDurationMs > 0.0 ? idle_denoise_local::msBetween(s.fadeStart, stepNow) / s.fadeDurationMs : 1.0;
    const idle_denoise_local::Time start = platform::steadyNow();
    bool blended = false;
    try {
      blended = renderer.blendIdleImage(static_cast<float>(t));
    } catch (const std::exception& e) {
      platform::writeLogLine(std::string("IDLE DENOISE blend failed: ") + e.what());
    }
    s.blendMs += idle_denoise_local::msBetween(start, platform::steadyNow());
    ++s.blendSteps;
    // A refused or throwing blend ends the fade as well, so it is not tried again on the next
    // frame; the "clean" line is logged only after a blend that worked.
    if (!blended || t >= 1.0) {
      s.fading = false;
      if (blended) {
        platform::writeLogLine(
            "IDLE DENOISE clean samples=" + platform::formatUInt(s.fadeSamples) +
            " since_still_ms=" + idle_denoise_local::wholeMs(idle_denoise_local::msBetween(s.stillSince, stepNow)) +
            " blend_steps=" + platform::formatUInt(s.blendSteps) +
            " ui_blend_ms=" + idle_denoise_local::wholeMs(s.blendMs));
      }
    }
  }

  // 6. The snapshot of a capture, and the next one asked for at its milestone.
  const IdleImage::Snapshot snapshot = renderer.idleImage().handOverSnapshot();
  // A snapshot from an earlier epoch, or one that arrives after the view has moved, is dropped
  // here.
  const bool kept = snapshot.color != nullptr && resting && snapshot.epoch == s.currentEpoch;
  // Without progressive fades, no new snapshot is asked for until the running fade has ended.
  if (!kept && !(s.fading && !idle_denoise_local::progressiveFades()) && resting && s.currentEpoch == epoch &&
      s.currentEpoch != 0) {
    bool free = false;
    {
      std::lock_guard lock(s.mutex);
      // Running, waiting and finished but unhandled work each block a new capture, so snapshots do
      // not pile up behind a slow denoiser.
      free = !s.busy && !s.pendingJob && !s.result;
    }
    if (free) {
      // With firstSamples at 10, an epoch's first capture waits for 10 samples and the next for
      // 16; with 0 the first waits for 4.
      const std::uint32_t due = s.lastMilestone == 0 && s.settings.firstSamples != 0
                                    ? static_cast<std::uint32_t>(s.settings.firstSamples)
                                    : nextIdleMilestone(s.lastMilestone);
      if (due != 0 && samples >= due) s.captureRequested = true;
    }
  }
  if (kept) {
    // Must be read before lastMilestone is overwritten on the next line.
    const bool firstJob = s.lastMilestone == 0;
    // Holds the snapshot's real sample count, not the milestone that triggered it: a snapshot
    // taken at 70 samples makes 96 the next target.
    s.lastMilestone = snapshot.samples;
    s.submittedAt = platform::steadyNow();
    s.captureMs = idle_denoise_local::msBetween(s.captureRequestedAt, s.submittedAt);
    IdleDenoiseJob job;
    // Assigns just the snapshot part of the job; its quality, cancel flag and warm-up mark are
    // left alone.
    static_cast<IdleImage::Snapshot&>(job) = snapshot;
    // Larger numbers mean faster, coarser filtering, so the maximum lets firstQuality make the
    // first image quicker but not finer than the normal setting.
    job.quality = firstJob ? std::max(s.settings.firstQuality, s.settings.quality) : s.settings.quality;
    s.submittedQuality = job.quality;
    submitJob(std::move(job));
  }
}

// Offers the result to the renderer with limits below which it may be held back, then picks the
// fade time from the measures of that upload. The fade itself is advanced by update().
void Controller::showResult(Renderer& renderer, const IdleDenoiseResult& result, const LightingSettings& lighting) {
  Impl& s = *impl_;
  const bool firstOfEpoch = s.shownEpoch != s.currentEpoch;
  const bool progressive = idle_denoise_local::progressiveFades(), slow = idle_denoise_local::slowFade();
  // The limit on the step applies to an epoch's first image below 32 samples under the slow fade;
  // -1.0e9 stands for no limit.
  const float minimumStep = slow && firstOfEpoch && result.samples < 32 ? -0.03f : -1.0e9f;
  const float minimumDetail =
      !progressive && idle_denoise_local::detailHold() && firstOfEpoch && result.samples < 64 ? 0.85f : 0.0f;
  const idle_denoise_local::Time start = platform::steadyNow();
  bool shown = false;
  try {
    shown = renderer.uploadIdleDenoised(result.pixels, result.epoch, lighting, minimumStep, minimumDetail,
                                        progressive && s.fading);
  } catch (const std::exception& e) {
    platform::writeLogLine(std::string("IDLE DENOISE show failed: ") + e.what());
  }
  const idle_denoise_local::Time now = platform::steadyNow();
  const double uiShowMs = idle_denoise_local::msBetween(start, now);
  const IdleImage::Measures& m = renderer.idleImage().measures();
  if (!shown) {
    // Logs a hold only when one of the limits explains the refusal; a threshold at or below -1 is
    // the "no limit" value.
    if ((minimumStep > -1.0f && minimumStep > m.holdStep) || minimumDetail > m.detail) {
      platform::writeLogLine("IDLE DENOISE held samples=" + platform::formatUInt(result.samples) + " step=" +
                             idle_denoise_local::general(m.step) + " detail=" + idle_denoise_local::general(m.detail) +
                             " detail_shown=" + idle_denoise_local::wholeMs(m.liveDetail));
    }
    // shownEpoch stays as it was, so the next result is again treated as the epoch's first, and a
    // fade already running continues.
    return;
  }
  s.fading = true;
  s.fadeStart = now;
  s.fadeSamples = result.samples;
  s.blendMs = 0.0;
  s.blendSteps = 0;
  const auto base = static_cast<std::uint32_t>(std::max(s.settings.fadeBaseMs, 0));
  const double fade = idleFadeMs(base, m.step, slow);
  const double change = static_cast<double>(m.change) * 200.0;
  if (progressive && firstOfEpoch) {
    // The first image fades over change * 200 ms, kept between 1000 and 2500 ms: a change of 3
    // gives 600, raised to 1000. The time from idleFadeMs can lengthen it further.
    s.fadeDurationMs = std::max(std::clamp(change, 1000.0, 2500.0), fade);
    s.firstFadeDeadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double, std::milli>(s.fadeDurationMs));
  } else if (progressive) {
    // A later image has no one-second minimum, but must not finish before the first fade would
    // have: if that was set to 2000 ms and this result comes after 500, a computed 400 ms becomes
    // 1500.
    s.fadeDurationMs = std::max(std::min(change, 2500.0), fade);
    if (s.firstFadeDeadline > now) {
      s.fadeDurationMs = std::max(
          {s.fadeDurationMs, idle_denoise_local::msBetween(now, s.firstFadeDeadline), static_cast<double>(base)});
    }
  } else {
    s.fadeDurationMs = fade;
    if (firstOfEpoch && idle_denoise_local::detailHold()) {
      // An epoch's first image takes at least 1000 ms, or 1500 when its detail is below 0.92.
      s.fadeDurationMs = std::max({s.fadeDurationMs, 1000.0, m.detail < 0.92f ? 1500.0 : 0.0});
    }
  }
  s.shownEpoch = result.epoch;
  s.shownSamples = result.samples;
  std::string device;
  {
    // The worker's status text is guarded by the mutex, so it is copied before the log line is
    // built.
    std::lock_guard lock(s.mutex);
    device = s.statusText;
  }
  platform::writeLogLine(
      "IDLE DENOISE shown samples=" + platform::formatUInt(result.samples) + " oidn_ms=" +
      idle_denoise_local::wholeMs(result.denoiseMs) + " job_ms=" + idle_denoise_local::wholeMs(result.jobMs) +
      " capture_to_show_ms=" + idle_denoise_local::wholeMs(idle_denoise_local::msBetween(s.submittedAt, now)) +
      " since_still_ms=" + idle_denoise_local::wholeMs(idle_denoise_local::msBetween(s.stillSince, now)) +
      " since_enter_ms=" + idle_denoise_local::wholeMs(idle_denoise_local::msBetween(s.enteredAt, now)) +
      " device=" + device + " quality=" + idle_denoise_local::qualityName(s.submittedQuality) + " ui_show_ms=" +
      idle_denoise_local::wholeMs(uiShowMs) + " capture_ms=" + idle_denoise_local::wholeMs(s.captureMs) +
      " step=" + idle_denoise_local::general(m.step) + " detail=" + idle_denoise_local::general(m.detail) +
      " detail_shown=" + idle_denoise_local::wholeMs(m.liveDetail) +
      " change=" + idle_denoise_local::general(m.change) + " fade_ms=" + idle_denoise_local::wholeMs(s.fadeDurationMs) +
      " energy=" + idle_denoise_local::general(result.energyScale));
}

// The order decides: disabled wins over unavailable, and both win over a running epoch. Until an
// epoch's first result is shown, the text is "idle:0".
std::string Controller::statusText() const {
  const Impl& s = *impl_;
  if (!s.settings.enabled) return "off";
  if (!s.libraryAvailable || s.denoiserFailed.load()) return "unavailable";
  if (s.currentEpoch != 0) return "idle:" + platform::formatUInt(s.shownSamples);
  return "waiting";
}

void enableSlowFade(bool on) { idle_denoise_local::g_slowFade.store(on); }
// Reports the switch alone; with HALVANE_IDLE_SLOW_FADE at "0" it can be true while fades still
// use the normal times.
bool slowFadeEnabled() { return idle_denoise_local::g_slowFade.load(); }

}  // namespace idle_denoise

// The per-frame denoiser rules: the DLSS Ray Reconstruction gate and its back-off on the program's
// clock, the DLSS render size, the adaptive DLSS switch and the frame-generation decision.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "denoise/denoiser_choice.h"
#include "denoise/denoiser_frame_rules.h"
#include "gpu/gpu_test_support.h"
#include "platform/clock.h"
#include "renderer/renderer.h"
#include "support/frame_request_edit.h"

namespace denoiser_frame_rules_test {

namespace {

using gpu_test::LogCapture;
using namespace std::chrono_literals;

// The program's clock, moved by hand while it lives.
struct TestClock : platform::ManualClock {
  TestClock() { platform::setClockForTesting(this); }
  ~TestClock() override { platform::setClockForTesting(nullptr); }
};

// The back-off step the renderer's failure paths give the session: its own named step.
DenoiserSession::RrBackoff backoffOf(Renderer& r) {
  return [&r](std::string& status, const std::string& reason) { r.noteDlssRrFailure(status, reason); };
}

// The session only says when a back-off step is due: from the third failure in a row, of creation or
// of evaluation, it runs the step it is given, and never steps the back-off itself.
TEST(DlssRrBackoff, TheThirdFailureInARowTakesTheStepItIsGiven) {
  struct Case {
    const char* name;
    bool evaluate;
    const char* line;
  };
  const Case cases[] = {
      {"creation", false, "DLSS-RR failed, using NRD (retry in 30 s): no feature failures=3"},
      {"evaluation", true, "DLSS-RR failed, using NRD (retry in 30 s): no feature trace=40x24 feature=0x0 min=0x0 failures=3"},
  };
  for (const Case& c : cases) {
    TestClock clock;
    Renderer r(64, 32);
    std::vector<std::string> reasons;
    bool named = true;  // the step runs the renderer's named one; false: a step that does nothing
    const DenoiserSession::RrBackoff step = [&](std::string& status, const std::string& reason) {
      reasons.push_back(reason);
      if (named) r.noteDlssRrFailure(status, reason);
    };
    const auto fail = [&] {
      if (c.evaluate) {
        r.denoiserSession().noteRrEvaluateFailure(r.rayReconstruction(), "no feature", 40, 24, step);
      } else {
        r.denoiserSession().noteRrCreateFailure(r.rayReconstruction(), "no feature", step);
      }
    };
    fail();
    fail();
    EXPECT_TRUE(reasons.empty()) << c.name;
    LogCapture log;
    fail();
    EXPECT_EQ(reasons, std::vector<std::string>{"no feature"}) << c.name;
    EXPECT_EQ(r.rayReconstruction().backoffCount(), 1u) << c.name;
    EXPECT_TRUE(r.rayReconstruction().failed()) << c.name;
    EXPECT_EQ(r.denoiserSession().rrStatus(), "DLSS-RR failed, using NRD (retry in 30 s): no feature") << c.name;
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.name;

    // A step that does nothing leaves the back-off where it was: the session takes none itself.
    named = false;
    fail();
    EXPECT_EQ(reasons.size(), 2u) << c.name;
    EXPECT_EQ(r.rayReconstruction().backoffCount(), 1u) << c.name;
  }
}

TEST(DlssRrBackoff, RetriesThenBacksOffThreeTimesAndGivesUpAtTheFourth) {
  TestClock clock;
  Renderer r(64, 32);
  test_support::editFrameRequest(r, [](FrameRequest& q) { q.denoiserChoice.mode = 0; });
  setDlssRrAvailability(1);
  r.setDenoiserEnabled(true);
  EXPECT_TRUE(r.dlssRrUsableThisFrame());

  LogCapture log;
  r.denoiserSession().noteRrCreateFailure(r.rayReconstruction(), "no feature", backoffOf(r));
  r.denoiserSession().noteRrCreateFailure(r.rayReconstruction(), "no feature", backoffOf(r));
  EXPECT_TRUE(r.dlssRrUsableThisFrame()) << "a retry frame";
  r.denoiserSession().noteRrCreateFailure(r.rayReconstruction(), "no feature", backoffOf(r));
  EXPECT_FALSE(r.dlssRrUsableThisFrame());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"DLSS-RR retrying after: no feature failures=1",
                                                   "DLSS-RR retrying after: no feature failures=2",
                                                   "DLSS-RR failed, using NRD (retry in 30 s): no feature failures=3"}));

  // The delay of each step, then the retry, then one failure takes the next step at once.
  struct Step {
    std::chrono::seconds delay;
    std::string retry, failure;
  };
  const Step steps[] = {
      {30s, "DLSS-RR retrying after 30 s on NRD (give-up 1)", "DLSS-RR failed, using NRD (retry in 120 s): lost failures=3"},
      {120s, "DLSS-RR retrying after 120 s on NRD (give-up 2)", "DLSS-RR failed, using NRD (retry in 600 s): lost failures=3"},
      {600s, "DLSS-RR retrying after 600 s on NRD (give-up 3)",
       "DLSS-RR failed 4 times, using NRD for the rest of the session: lost trace=40x24 feature=0x0 min=0x0 failures=3"},
  };
  for (const Step& s : steps) {
    clock.advance(s.delay - 1s);
    EXPECT_FALSE(r.denoiserSession().rrRetryWhenDue(r.viewportDenoiser().rayReconstruction()));
    EXPECT_FALSE(r.dlssRrUsableThisFrame());
    clock.advance(1s);
    EXPECT_TRUE(r.dlssRrUsableThisFrame());
    LogCapture step;
    EXPECT_TRUE(r.denoiserSession().rrRetryWhenDue(r.viewportDenoiser().rayReconstruction()));
    EXPECT_EQ(r.rayReconstruction().consecutiveFailures(), 2);
    if (s.delay == 600s) {
      r.denoiserSession().noteRrEvaluateFailure(r.rayReconstruction(), "lost", 40, 24, backoffOf(r));
    } else {
      r.denoiserSession().noteRrCreateFailure(r.rayReconstruction(), "lost", backoffOf(r));
    }
    EXPECT_EQ(step.lines(), (std::vector<std::string>{s.retry, s.failure}));
  }
  clock.advance(std::chrono::hours(24));
  EXPECT_FALSE(r.dlssRrBackoffElapsed());
  EXPECT_FALSE(r.dlssRrUsableThisFrame()) << "given up for this renderer";
  setDlssRrAvailability(-1);
}

TEST(DlssRrBackoff, EvaluationFailuresBelowThreeAskForARecreationWithAFreshHistory) {
  Renderer r(64, 32);
  // A feature built and evaluated once, so that the flags below come from the failure alone.
  r.rayReconstruction().noteBuilt(nullptr, 0, 32, 16, 16, 8);
  r.rayReconstruction().noteEvaluated();
  ASSERT_FALSE(r.rayReconstruction().resetHistory());
  LogCapture log;
  r.denoiserSession().noteRrEvaluateFailure(r.rayReconstruction(), "evaluate failed", 32, 16, backoffOf(r));
  const RayReconstructionDenoiser& rr = r.rayReconstruction();
  EXPECT_TRUE(rr.recreateRequested());
  EXPECT_TRUE(rr.resetHistory());
  EXPECT_FALSE(rr.failed());
  EXPECT_EQ(rr.lastError(), "evaluate failed");
  EXPECT_EQ(r.denoiserSession().rrStatus(), "DLSS-RR retrying after: evaluate failed");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"DLSS-RR retrying after: evaluate failed trace=32x16 feature=32x16 min=16x8 failures=1"}));
}

// The status text belongs to the session it was written in: the probe's outcome and the failures of
// one renderer leave another's as it began.
TEST(DlssRrStatus, EachSessionKeepsItsOwn) {
  struct Case {
    bool available;
    const char* text;
    const char* status;
    const char* line;
  };
  const Case cases[] = {
      {true, "", "DLSS Ray Reconstruction available", "DLSS-RR available"},
      {false, "not an NVIDIA adapter", "not an NVIDIA adapter", "DLSS-RR unavailable: not an NVIDIA adapter"},
  };
  for (const Case& c : cases) {
    Renderer r(64, 32), other(64, 32);
    LogCapture log;
    r.denoiserSession().noteRrProbe(c.available, c.text);
    EXPECT_EQ(r.denoiserSession().rrStatus(), c.status);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    r.denoiserSession().noteRrCreateFailure(r.rayReconstruction(), "no feature", backoffOf(r));
    EXPECT_EQ(r.denoiserSession().rrStatus(), "DLSS-RR retrying after: no feature");
    EXPECT_EQ(other.denoiserSession().rrStatus(), "DLSS Ray Reconstruction not probed yet");
    EXPECT_EQ(other.rayReconstruction().consecutiveFailures(), 0);
  }
}

TEST(DlssRrGate, EachConditionKeepsItFromTheFrame) {
  struct Case {
    const char* name;
    void (*set)(Renderer&);
  };
  const Case cases[] = {
      {"own denoiser",
       [](Renderer& r) { test_support::editFrameRequest(r, [](FrameRequest& q) { q.denoiserChoice.mode = 2; }); }},
      {"denoiser off", [](Renderer& r) { r.setDenoiserEnabled(false); }},
      {"bypass", [](Renderer& r) { r.setViewportDenoiser(std::make_unique<PassThroughDenoiser>(NrdOptions{true, 0.0f, true})); }},
      {"high-quality still",
       [](Renderer& r) { test_support::editFrameRequest(r, [](FrameRequest& q) { q.highQualityFrame = true; }); }},
      {"unavailable", [](Renderer&) { setDlssRrAvailability(0); }},
      {"released for memory", [](Renderer& r) { r.vramMonitor().markDlssReleased(); }},
  };
  for (const Case& c : cases) {
    Renderer r(64, 32);
    test_support::editFrameRequest(r, [](FrameRequest& q) { q.denoiserChoice.mode = 1; });
    setDlssRrAvailability(-1);  // not probed yet passes
    r.setDenoiserEnabled(true);
    EXPECT_TRUE(r.dlssRrUsableThisFrame()) << c.name;
    c.set(r);
    EXPECT_FALSE(r.dlssRrUsableThisFrame()) << c.name;
  }
  setDlssRrAvailability(-1);
}

// The viewport denoiser's forms: only an NRD instance with its compose kernel carries a frame, and
// wiring a new carrier in (as the switch-on and a resize do) keeps Ray Reconstruction's back-off.
TEST(ViewportDenoiserForms, TheCarrierChangesAndTheBackoffStays) {
  struct Case {
    const char* name;
    std::unique_ptr<ViewportDenoiser> form;
    bool bypass;
  };
  Case cases[] = {
      {"pass-through", std::make_unique<PassThroughDenoiser>(), false},
      {"NRD without an instance", std::make_unique<NrdViewportDenoiser>(NrdDenoiserPtr{nullptr, &deleteNrdDenoiser},
                                                                         NrdResources{}, NrdOptions{}), false},
      {"pass-through keeping bypass", std::make_unique<PassThroughDenoiser>(NrdOptions{true, 0.0f, false}), true},
  };
  for (Case& c : cases) {
    EXPECT_EQ(c.form->kind(), 0u) << c.name;
    EXPECT_FALSE(c.form->nrd()) << c.name;
    EXPECT_FALSE(c.form->rayReconstruction()) << c.name;
    c.form->requestHistoryReset();  // nothing to reset, and no fault
  }

  TestClock clock;
  Renderer r(64, 32);
  test_support::editFrameRequest(r, [](FrameRequest& q) { q.denoiserChoice.mode = 0; });
  setDlssRrAvailability(1);
  r.setDenoiserEnabled(true);
  EXPECT_FALSE(r.viewportDenoiser().rayReconstruction()) << "made on first use only";
  LogCapture log;
  for (int i = 0; i < 3; ++i) r.denoiserSession().noteRrCreateFailure(r.rayReconstruction(), "no feature", backoffOf(r));
  const RayReconstructionDenoiser* rr = &r.rayReconstruction();
  ASSERT_TRUE(rr->failed());
  for (Case& c : cases) {
    r.setViewportDenoiser(std::move(c.form));
    EXPECT_EQ(&r.rayReconstruction(), rr) << c.name;
    EXPECT_EQ(r.viewportDenoiser().options().bypass, c.bypass) << c.name;
    EXPECT_TRUE(rr->failed()) << c.name;
    EXPECT_EQ(rr->backoffCount(), 1u) << c.name;
    EXPECT_FALSE(r.dlssRrUsableThisFrame()) << c.name;
  }
  // No carrier given: the options stay with a pass-through one.
  r.setViewportDenoiser(nullptr);
  EXPECT_EQ(r.viewportDenoiser().kind(), 0u);
  EXPECT_TRUE(r.viewportDenoiser().options().bypass);
  setDlssRrAvailability(-1);
}

// The switch, the time NRD last ran and the denoiser kind of the frame last bound stay with the form
// the renderer holds through every form that replaces it: the switch-on's NRD form, the wrap in the
// Ray Reconstruction form, a new carrier under it and none.
TEST(ViewportDenoiserForms, TheSwitchTheLastNrdUseAndTheFramesKindOutliveEveryReplacement) {
  Renderer r(64, 32);
  EXPECT_FALSE(r.denoiserEnabled());
  EXPECT_EQ(r.viewportDenoiser().lastNrdUseMs(), 0.0);
  r.setDenoiserEnabled(true);  // no device: only the switch turns
  r.viewportDenoiser().noteNrdUse(1234.5);
  r.viewportDenoiser().noteFrameKind(2);
  const struct {
    const char* name;
    void (*replace)(Renderer&);
  } steps[] = {
      {"NRD form",
       [](Renderer& r) {
         r.setViewportDenoiser(std::make_unique<NrdViewportDenoiser>(NrdDenoiserPtr{nullptr, &deleteNrdDenoiser},
                                                                     NrdResources{}, NrdOptions{}));
       }},
      {"wrapped", [](Renderer& r) { r.rayReconstruction(); }},
      {"new carrier", [](Renderer& r) { r.setViewportDenoiser(std::make_unique<PassThroughDenoiser>()); }},
      {"no carrier", [](Renderer& r) { r.setViewportDenoiser(nullptr); }},
  };
  for (const auto& step : steps) {
    step.replace(r);
    EXPECT_TRUE(r.denoiserEnabled()) << step.name;
    EXPECT_EQ(r.viewportDenoiser().lastNrdUseMs(), 1234.5) << step.name;
    EXPECT_EQ(r.viewportDenoiser().frameKind(), 2u) << step.name;
  }
  r.setDenoiserEnabled(false);
  EXPECT_FALSE(r.denoiserEnabled());
}

TEST(DlssRenderSize, FloorsAndTheGovernorsScale) {
  EXPECT_EQ(dlssRrBackoffSeconds(0), 0u);
  EXPECT_EQ(dlssRrBackoffSeconds(3), 600u);
  EXPECT_EQ(dlssRrBackoffSeconds(4), 0u);
  // Rounded to the nearest, low bits cleared, at least 64 (or the value when smaller).
  EXPECT_EQ(scaledRenderDimension(1000, 0.9999f), 1000u);
  EXPECT_EQ(scaledRenderDimension(1000, 0.5f), 496u);
  EXPECT_EQ(scaledRenderDimension(1000, 0.0555f), 64u);
  EXPECT_EQ(scaledRenderDimension(40, 0.5f), 40u);
  // A 3840-pixel output never traces below 1280 per row, nor below a smaller render width.
  DlssTraceSize s = dlssTraceSize(1920, 1080, 3840, 2160, 0, 0, 0.35f, true, true);
  EXPECT_EQ(s.width, 1280u);
  EXPECT_EQ(s.height, 720u);
  EXPECT_FLOAT_EQ(s.minimumScale, 720.0f / 1080.0f);
  s = dlssTraceSize(1000, 560, 3840, 2160, 0, 0, 0.35f, true, true);
  EXPECT_EQ(s.width, 1000u);
  // The runtime's minimum when larger; without adaptive DLSS the render size stands.
  s = dlssTraceSize(1920, 1080, 1920, 1080, 1000, 300, 0.5f, true, true);
  EXPECT_EQ(s.width, 1000u);
  EXPECT_EQ(s.height, 536u);
  s = dlssTraceSize(1920, 1080, 1920, 1080, 0, 0, 0.5f, true, false);
  EXPECT_EQ(s.width, 1920u);
  EXPECT_EQ(s.minimumScale, 1.0f);
}

TEST(AdaptiveDlss, OnlyALeadingZeroWithinFourCharactersTurnsItOff) {
  const struct {
    std::optional<std::string_view> value;
    bool on;
  } cases[] = {{std::nullopt, true}, {"", true}, {"0", false}, {"01", false}, {"1", true}, {"0000", true}, {"off", true}};
  for (const auto& c : cases) EXPECT_EQ(adaptiveDlssFromText(c.value), c.on) << (c.value ? *c.value : "unset");
  EXPECT_EQ(frameGenerationMinimumFpsFromText(std::nullopt), 25.0);
  EXPECT_EQ(frameGenerationMinimumFpsFromText("500"), 240.0);
}

TEST(FrameGeneration, DecisionWordsInTheirOrder) {
  const auto active = [] {
    FrameGenerationFrameInfo i;
    i.viewportSession = true;
    i.supportedMultiplier = 2;
    i.dlssRrCarried = true;
    i.cameraMoving = true;
    i.frameTimeMs = 20.0;
    return i;
  };
  FrameGenerationSettings on;
  on.requestedMultiplier = 3;
  struct Case {
    const char* word;
    void (*change)(FrameGenerationSettings&, FrameGenerationFrameInfo&);
  };
  const Case cases[] = {
      {"off", [](FrameGenerationSettings& s, FrameGenerationFrameInfo&) { s.requestedMultiplier = 1; }},
      {"not a viewport session", [](FrameGenerationSettings&, FrameGenerationFrameInfo& i) { i.viewportSession = false; }},
      {"unsupported", [](FrameGenerationSettings&, FrameGenerationFrameInfo& i) { i.supportedMultiplier = 1; }},
      {"final render", [](FrameGenerationSettings&, FrameGenerationFrameInfo& i) { i.finalRender = true; }},
      {"needs DLSS Ray Reconstruction", [](FrameGenerationSettings&, FrameGenerationFrameInfo& i) { i.dlssRrCarried = false; }},
      {"idle", [](FrameGenerationSettings&, FrameGenerationFrameInfo& i) { i.idleImageShown = true; }},
      {"special frame", [](FrameGenerationSettings&, FrameGenerationFrameInfo& i) { i.specialFrame = true; }},
      {"still", [](FrameGenerationSettings&, FrameGenerationFrameInfo& i) { i.cameraMoving = false; }},
      {"still", [](FrameGenerationSettings& s, FrameGenerationFrameInfo& i) { s.stillMode = 1, i.cameraMoving = false, i.stillMs = 1000; }},
      {"starting", [](FrameGenerationSettings& s, FrameGenerationFrameInfo& i) { s.stillMode = 1, i.cameraMoving = false, i.stillMs = 999; }},
      {"starting", [](FrameGenerationSettings& s, FrameGenerationFrameInfo& i) { s.stillMode = 2, i.cameraMoving = false; }},
      {"low frame rate", [](FrameGenerationSettings&, FrameGenerationFrameInfo& i) { i.frameTimeMs = 0.0; }},
      {"low frame rate", [](FrameGenerationSettings&, FrameGenerationFrameInfo& i) { i.frameTimeMs = 41.0; }},
      {"starting", [](FrameGenerationSettings&, FrameGenerationFrameInfo& i) { i.frameTimeMs = 40.0; }},
      {"starting", [](FrameGenerationSettings&, FrameGenerationFrameInfo& i) { i.frameTimeMs = -1.0, i.minimumFrameRate = 0; }},
  };
  for (const Case& c : cases) {
    FrameGenerationSettings s = on;
    FrameGenerationFrameInfo i = active();
    c.change(s, i);
    FrameGenerationRunningState running;
    const FrameGenerationDecision d = frameGenerationDecision(s, i, running);
    EXPECT_EQ(d.status, c.word);
    EXPECT_EQ(running.activeLastFrame, d.active) << c.word;
  }

  // Running: 3 asked, 2 supported: one generated frame; the limit grows by 1.15 while active.
  FrameGenerationRunningState running;
  EXPECT_EQ(frameGenerationDecision(on, active(), running).status, "starting");
  FrameGenerationDecision d = frameGenerationDecision(on, active(), running);
  EXPECT_EQ(d.status, "active");
  EXPECT_EQ(d.generatedFrames, 1);
  FrameGenerationFrameInfo i = active();
  i.frameTimeMs = 46.0;
  EXPECT_EQ(frameGenerationDecision(on, i, running).status, "active");
  i.cameraCut = true;
  d = frameGenerationDecision(on, i, running);
  EXPECT_EQ(d.status, "camera cut");
  EXPECT_TRUE(d.resetHistory);
  i.cameraCut = false;
  i.historyReset = true;
  EXPECT_EQ(frameGenerationDecision(on, i, running).status, "history reset");
  i.historyReset = false;
  i.frameTimeMs = 47.0;
  EXPECT_EQ(frameGenerationDecision(on, i, running).status, "low frame rate");
  EXPECT_FALSE(running.activeLastFrame);
  EXPECT_EQ(running.activeFrames, 5u);
  EXPECT_EQ(running.resets, 3u);
  EXPECT_EQ(running.generatedFrames, 2u);
}

}  // namespace

}  // namespace denoiser_frame_rules_test

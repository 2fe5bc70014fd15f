// The viewport-denoiser choice (K3_VIEWPORT_DENOISER, setDenoiserModes, the GPU safe mode, the RTX
// test) and the background start-up on a CPU renderer: its lines, what its record ends with, the
// join when the renderer goes away while the job runs, and the join of a finished job by a process that
// ends without destroying the renderer.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "denoise/denoiser_choice.h"
#include "denoise/denoiser_startup.h"
#include "gpu/gpu_test_support.h"
#include "platform/environment.h"
#include "support/cpu_renderer.h"
#include "support/frame_request_edit.h"

namespace denoiser_startup_test {

namespace {

using gpu_test::LogCapture;

// The table fixes the parsing rules. Matching is case-sensitive: "DLSS" falls back to mode 2 and
// "dlss:Quality" to quality 3. "auto" must be the whole value ("autox" gives mode 2), while "dlss"
// is only a prefix: "dlssfoo:balanced" still gives mode 1, with quality 2 taken from after the
// colon.
TEST(ViewportDenoiserChoice, ReadFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    std::uint32_t mode, quality;
  };
  // Named so that the pointer from c_str() in the table stays valid through the loop.
  const std::string longValue(64, 'a');
  const Case cases[] = {
      {nullptr, 2, 3},          {"auto", 0, 3},           {"dlss", 1, 3},          {"dlss:dlaa", 1, 0},
      {"dlss:ultra", 1, 4},     {"dlss:Quality", 1, 3},   {"DLSS", 2, 3},          {"dlssfoo:balanced", 1, 2},
      {"dlss:performance", 1, 3}, {"dlss:quality", 1, 1}, {"autox", 2, 3},         {"", 2, 3},
      {"dls", 2, 3},            {longValue.c_str(), 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // The variable belongs to the whole process, so each row sets or removes it; otherwise the
    // value of the row before would be read again.
    if (c.value)
      platform::setEnvironment("K3_VIEWPORT_DENOISER", c.value);
    else
      platform::unsetEnvironment("K3_VIEWPORT_DENOISER");
    const ViewportDenoiserChoice choice = readViewportDenoiserChoice();
    EXPECT_EQ(choice.mode, c.mode);
    EXPECT_EQ(choice.dlssQuality, c.quality);
  }
  // "dlss:dlaa" with 63 characters still counts.
  platform::setEnvironment("K3_VIEWPORT_DENOISER", "dlss:" + std::string(58, 'x'));
  // The 5 characters of "dlss:" and 58 more make 63. Only the mode is checked here.
  EXPECT_EQ(readViewportDenoiserChoice().mode, 1u);
}

// Out-of-range requests go to the nearest bound, 0 to 2 for the mode and 0 to 4 for the quality:
// {7, 9} is stored as {2, 4} and {-1, -1} as {0, 0}. The return value is the stored quality, not
// the requested one.
TEST(ViewportDenoiserChoice, SetModesClampsAndReturnsTheQuality) {
  struct Case {
    std::int32_t mode, quality;
    std::uint32_t storedMode, storedQuality;
  };
  const Case cases[] = {{7, 9, 2, 4}, {-1, -1, 0, 0}, {1, 2, 1, 2}, {0, 0, 0, 0}, {INT32_MIN, INT32_MAX, 0, 4}};
  // One choice serves all rows, so each call has to overwrite both fields left by the row before.
  ViewportDenoiserChoice choice;
  for (const Case& c : cases) {
    EXPECT_EQ(setDenoiserModes(choice, c.mode, c.quality), static_cast<std::int32_t>(c.storedQuality));
    EXPECT_EQ(choice.mode, c.storedMode);
    EXPECT_EQ(choice.dlssQuality, c.storedQuality);
    EXPECT_EQ(ownDenoiserChosen(choice), c.storedMode == 2);
  }
}

// The safe mode is never cleared in a process, so it runs in a child of its own.
TEST(ViewportDenoiserChoice, SafeModeHoldsTheOwnDenoiser) {
  // The child answers through its exit code, 0 only if every check held. The choice starts in mode
  // 0, so its reading as the own denoiser afterwards comes from the safe mode alone. The single
  // expected line ends in "reason=-", from the first call with a null reason; the second call logs
  // nothing, even with a reason of its own.
  EXPECT_EXIT(
      {
        LogCapture log;
        ViewportDenoiserChoice choice;
        setDenoiserModes(choice, 0, 1);
        bool ok = !ownDenoiserChosen(choice);
        enterGpuSafeMode(nullptr);
        enterGpuSafeMode("second GPU device loss");
        // A choice made before reads as the own denoiser; one made after stores it.
        ok = ok && ownDenoiserChosen(choice) && gpuSafeMode();
        ok = ok && setDenoiserModes(choice, 0, 0) == 0 && choice.mode == 2;
        const auto lines = log.starting("GPU SAFE MODE");
        ok = ok && lines.size() == 1 &&
             lines[0] == "GPU SAFE MODE on (DLSS / NGX and frame generation off for this session) reason=-";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Both the vendor and the name must fit: an AMD adapter with "RTX" in its name is refused, and so
// is a GTX one from NVIDIA. The letters match in any case, and names shorter than the word, even
// empty ones, give false.
TEST(ViewportDenoiserChoice, NvidiaRtx) {
  struct Case {
    std::uint32_t vendor;
    const char* name;
    bool rtx;
  };
  const Case cases[] = {
      {0x10DE, "NVIDIA GeForce RTX 4070", true}, {0x10DE, "NVIDIA GeForce rtx 3060", true},
      {0x10DE, "NVIDIA GeForce GTX 1080", false}, {0x1002, "AMD Radeon RTX", false},
      {0x10DE, "Rt", false},                      {0x10DE, "", false},
      {0x10DE, "Quadro Rtx 6000", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isNvidiaRtx(c.vendor, c.name), c.rtx) << c.name;
}

class DenoiserStartupTest : public ::testing::Test {
 protected:
  std::unique_ptr<Renderer> r = test_support::makeCpuRenderer(32, 16);
  // Built after the renderer, so it captures what the start-up logs but nothing from the fixture
  // renderer's construction.
  LogCapture log;

  // Returns null when no job was started. Otherwise the job has been joined, so its log lines are
  // complete and its results can be checked at once.
  std::shared_ptr<DenoiserStartup> startAndJoin() {
    r->startDenoiserStartup();
    std::shared_ptr<DenoiserStartup> record = r->denoiserSession().startup();
    if (record) r->joinDenoiserStartup();
    return record;
  }

  // The denoiser choice in the renderer's frame request, which the start-up reads.
  void chooseDenoiser(std::int32_t mode, std::int32_t quality) {
    // Call this before the start-up begins.
    test_support::editFrameRequest(*r, [&](FrameRequest& q) { setDenoiserModes(q.denoiserChoice, mode, quality); });
  }
};

TEST_F(DenoiserStartupTest, OwnDenoiserModeBuildsNrdAndSkipsDlss) {
  chooseDenoiser(2, 3);
  const auto record = startAndJoin();
  ASSERT_TRUE(record);
  EXPECT_EQ(log.starting("DENOISER STARTUP background"), std::vector<std::string>{"DENOISER STARTUP background nrd=1 dlss=0"});
  EXPECT_FALSE(r->denoiserStartupRunning());
  std::lock_guard lock(record->mutex);
  EXPECT_TRUE(record->nrdDone && record->fsrDone && record->allDone);
  // allDone does not imply this flag: with DLSS skipped, the status step never reports.
  EXPECT_FALSE(record->ngxStatusDone);
  ASSERT_TRUE(record->nrd);
  EXPECT_EQ(record->nrd->width(), 32u);
  EXPECT_EQ(record->nrd->height(), 16u);
  // The upscaler for the output: traces of up to 24 x 16 brought to 32 x 16.
  ASSERT_TRUE(record->fsr);
  EXPECT_TRUE(record->fsr->isCreated());
  EXPECT_EQ(record->fsr->desc().maxRenderWidth, 24u);
  EXPECT_EQ(record->fsr->desc().maxRenderHeight, 16u);
  EXPECT_EQ(record->fsr->desc().displayWidth, 32u);
  EXPECT_FALSE(record->fsr->desc().debugChecking);
  // The steps log in order, the NRD step without a failure.
  const auto lines = log.starting("DENOISER STARTUP");
  // The line from the start comes first, then NRD, FSR and the end. The last three carry measured
  // times, so only their beginnings are compared.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].rfind("DENOISER STARTUP nrd_s=", 0), 0u);
  EXPECT_EQ(lines[1].find("failed"), std::string::npos);
  EXPECT_EQ(lines[2].rfind("DENOISER STARTUP fsr_s=", 0), 0u);
  EXPECT_EQ(lines[3].rfind("DENOISER STARTUP done s=", 0), 0u);
}

TEST_F(DenoiserStartupTest, AutoModeRecordsWhyDlssIsUnavailable) {
  chooseDenoiser(0, 0);
  const auto record = startAndJoin();
  ASSERT_TRUE(record);
  EXPECT_EQ(log.starting("DENOISER STARTUP background"), std::vector<std::string>{"DENOISER STARTUP background nrd=1 dlss=1"});
  std::lock_guard lock(record->mutex);
  // Done means the step has finished, not that DLSS works; the outcome is in ngxStatus.
  EXPECT_TRUE(record->ngxStatusDone);
  EXPECT_FALSE(record->ngxStatus.ok);
  EXPECT_EQ(record->ngxStatus.rrText, "not an NVIDIA adapter");
}

TEST_F(DenoiserStartupTest, AFailedNrdStepIsLoggedAndLeavesNoResult) {
  // This replaces the fixture's renderer, which has not started a job yet.
  r = test_support::makeCpuRenderer(70000, 1);  // beyond the denoiser's size limit
  const auto record = startAndJoin();
  ASSERT_TRUE(record);
  const auto lines = log.starting("DENOISER STARTUP nrd_s=");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" failed (built on the UI thread later)"), std::string::npos);
  std::lock_guard lock(record->mutex);
  // A failed step still sets its done flag, so a reader must also check the pointer before using
  // the result.
  EXPECT_TRUE(record->nrdDone && record->allDone);
  EXPECT_FALSE(record->nrd);
}

TEST_F(DenoiserStartupTest, OneJobPerRendererAndNoneWithAnNrdInstance) {
  const auto first = startAndJoin();
  r->startDenoiserStartup();
  // The same record, although its job has already ended: a finished job is not started again.
  EXPECT_EQ(r->denoiserSession().startup(), first);
  EXPECT_EQ(log.starting("DENOISER STARTUP background").size(), 1u);

  auto other = test_support::makeCpuRenderer(8, 8);
  // The NRD form goes in before the start, which then makes no record. The log hears both
  // renderers, so the count below stays at the first one's single line.
  other->setViewportDenoiser(std::make_unique<NrdViewportDenoiser>(NrdDenoiser::create(other->device.Get(), 8, 8, 0.0f),
                                                                    NrdResources{}, NrdOptions{}));
  other->startDenoiserStartup();
  EXPECT_FALSE(other->denoiserSession().startup());
  EXPECT_FALSE(other->denoiserStartupRunning());
  EXPECT_EQ(log.starting("DENOISER STARTUP background").size(), 1u);
}

TEST_F(DenoiserStartupTest, DestroyingTheRendererWaitsForTheJob) {
  r->startDenoiserStartup();
  // This reference keeps the record alive after the renderer is gone.
  std::shared_ptr<DenoiserStartup> record = r->denoiserSession().startup();
  ASSERT_TRUE(record);
  r.reset();
  std::lock_guard lock(record->mutex);
  EXPECT_TRUE(record->allDone);
  EXPECT_FALSE(record->thread.joinable());
}

TEST_F(DenoiserStartupTest, AProcessThatEndsAtOnceJoinsAFinishedJobAndKeepsItsResults) {
  r->startDenoiserStartup();
  std::shared_ptr<DenoiserStartup> record = r->denoiserSession().startup();
  ASSERT_TRUE(record);
  {
    std::unique_lock lock(record->mutex);
    // The predicate covers a job that finished before the wait began, as well as spurious
    // wake-ups. The lock ends with this block, so the mutex is free again before the join.
    record->change.wait(lock, [&] { return record->allDone; });
  }
  r->joinFinishedThreads();
  // allDone alone does not make the thread unjoinable; the call above did that.
  EXPECT_FALSE(record->thread.joinable());
  // The frame still takes what the job built.
  std::lock_guard lock(record->mutex);
  EXPECT_TRUE(record->nrd);
}

}  // namespace

}  // namespace denoiser_startup_test

// The updater UI on the offscreen message window with a scripted check and download: the start-up,
// the phases and status lines of check results, the download outcomes, a download left behind for a
// newer version, threads that cannot be made, restart to install, the exit hook and the report of
// the last apply.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"
#include "platform/process_start.h"
#include "platform/ui_application.h"
#include "update/offer.h"
#include "update/update_json.h"
#include "update/update_settings.h"
#include "update/update_ui_state.h"
#include "update_ui_fixture.h"
#include "update_test_keys.h"

namespace update_ui_test {

namespace {

namespace fs = std::filesystem;
using updatetest::manifestOf;
using updatetest::readAll;
using updatetest::writeText;
namespace ui = platform::ui;
using halvane_update::CheckResult;
using halvane_update::CheckStatus;
using halvane_update_ui::Phase;

// The scripted check puts this into the settings it is given, so a test can tell a lastCheck
// handed back by a check from an empty one.
constexpr const char* kLastCheck = "133800000000000000";

// A scripted download per installer name: it reports some progress, then waits until the test lets it
// end or its cancel flag is set. Like the engine, a second download of the same file while one runs
// fails as "in use".
class FakeDownloads {
 public:
  // Runs on a worker thread while the test steers it from its own. The order is: claim the name,
  // report half the size, wait to be let go, record the outcome, then throw or return the path.
  fs::path run(const halvane_update::ManifestFile& entry, const halvane_update::ProgressCallback& progress,
               const std::atomic<bool>* cancel) {
    {
      // The inner block drops the lock before the progress callback runs, so code called from
      // there cannot block on this mutex.
      std::lock_guard lock(mutex_);
      // Thrown before anything is inserted, so a refused second download leaves the first one's
      // claim alone and appears in neither started_ nor outcomes_.
      if (running_.count(entry.name)) throw std::runtime_error("the download file is in use");
      running_.insert(entry.name);
      started_.push_back(entry.name);
    }
    // The manifest entries used here have size 1000, so this reports 500 of 1000, which the
    // download test looks for in the worker.
    progress(halvane_update::Progress{entry.size / 2, entry.size});
    std::unique_lock lock(mutex_);
    // Three ways out: released by name, auto release, or canceled. Neither the cancel flag nor
    // setAutoRelease() notifies changed_, so the wait is cut into 5 ms slices to poll them.
    while (!released_.count(entry.name) && !autoRelease_ && !cancel->load())
      changed_.wait_for(lock, std::chrono::milliseconds(5));
    // Done before either throw, so a canceled or failed download also frees its name for another
    // try.
    running_.erase(entry.name);
    // Read once, so the recorded outcome and the exception agree even if the flag is set in
    // between. A cancel wins over a scripted failure.
    const bool canceled = cancel->load();
    outcomes_[entry.name] = canceled ? "canceled" : failure_;
    if (canceled) throw std::runtime_error("canceled");
    if (!failure_.empty()) throw std::runtime_error(failure_);
    // Only a path is made up; no file is written there.
    return fs::path("/updates") / entry.name;
  }
  // The name stays in released_ until reset(), so releasing it before its download starts works
  // too.
  void release(const std::string& name) {
    std::lock_guard lock(mutex_);
    released_.insert(name);
    changed_.notify_all();
  }
  // The failure text is replaced on each call, and leaving it out means success again. Downloads
  // already waiting pick up the change at their next 5 ms turn.
  void setAutoRelease(bool on, const std::string& failure = "") {
    std::lock_guard lock(mutex_);
    autoRelease_ = on;
    failure_ = failure;
  }
  // Forgets running names as well, so call it once the downloads have ended; otherwise a second
  // download of a name still in use would no longer be refused.
  void reset() {
    std::lock_guard lock(mutex_);
    running_.clear();
    released_.clear();
    started_.clear();
    outcomes_.clear();
    autoRelease_ = true;
    failure_.clear();
  }
  // Returns a copy made under the lock, so the caller can inspect it while workers go on adding
  // names.
  std::vector<std::string> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // A name without an entry has not ended yet; tests use that to show a download is still waiting.
  std::map<std::string, std::string> outcomes() {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }

 private:
  // Guards all the members below, which the test thread and the workers share.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> running_, released_;
  // Accepted downloads in the order they began, so its size tells a test how many jobs have really
  // entered run().
  std::vector<std::string> started_;
  // By installer name: empty for success, "canceled", or the scripted failure text.
  std::map<std::string, std::string> outcomes_;
  bool autoRelease_ = true;
  std::string failure_;
};

// Checks and downloads run on worker threads and their results come back as messages, so state
// such as checkRunning or phase moves on only while the test handles messages. A test calls
// start(), scripts a result, starts a check and pumps until the flag it waits for drops.
class UpdateUi : public ::testing::Test, protected updatetest::UpdaterUiHolder {
 protected:
  void SetUp() override {
    ui::setHiddenRun(true);
    ui::ensureApplication();
    root = fs::path(std::getenv("TMPDIR")) / "updui";
    // An update.ini or last-apply.json left by an earlier test would otherwise be read by the next
    // start().
    fs::remove_all(root);
    context = updatetest::installedPlayer(root);
    halvane_update_ui::EngineForTesting engine;
    // Called on the check's thread, so scripted must be set before startCheck() and left alone
    // until checkRunning is false. Writing lastCheck here lets tests see for which results the
    // change reaches the UI's settings.
    engine.check = [this](const halvane_update::Context&, halvane_update::Settings& settings, bool) {
      settings.lastCheck = kLastCheck;
      return scripted;
    };
    engine.download = [this](const halvane_update::Context&, const halvane_update::Settings&,
                             const halvane_update::ManifestFile& entry, const halvane_update::ProgressCallback& p,
                             const std::atomic<bool>* cancel) { return downloads.run(entry, p, cancel); };
    setEngine(engine);
    reset();
  }
  void TearDown() override {
    // A test that stopped at a failed ASSERT may leave a download waiting. It has to be let go
    // first, or the wait for zero workers would run to its limit; the workers use downloads and
    // scripted, which die with the fixture.
    downloads.setAutoRelease(true);
    waitForJobs(0);
    release();
    platform::setClockForTesting(nullptr);
    platform::setProcessStarterForTesting({});
  }

  // The callbacks read the fixture's members when called, so a test can flip busy after the start.
  // A close request is only counted and nothing is closed.
  void start() {
    halvane_update_ui::HostCallbacks callbacks;
    callbacks.isBusy = [this](std::string& reason) {
      if (busy) reason = "a scene is loading";
      return busy;
    };
    callbacks.requestClose = [this] { ++closeRequests; };
    halvane_update_ui::start(updater(), context, callbacks);
  }

  // Handles messages until the condition holds (or a generous number of turns has passed).
  template <class Condition>
  bool pumpUntil(Condition condition) {
    // The limit of 2000 turns makes a condition that never comes true fail the test instead of
    // hanging it.
    for (int i = 0; i < 2000 && !condition(); ++i) ui::waitForMessages(10);
    // Asked once more, so a condition met in the very last turn still counts as success.
    return condition();
  }
  // Waits until only the given number of worker threads runs, then handles what the others posted.
  void waitForJobs(int running) {
    pumpUntil([&] { return halvane_update_ui::runningWorkerThreads() <= running; });
    ui::drainMessages();
    // The second pass picks up anything posted while the first one was handling messages.
    ui::drainMessages();
  }
  // A check with the scripted result, run to its end.
  void check(const CheckResult& result, bool manual = false, bool startup = false) {
    // Set before the start because the worker thread returns this member.
    scripted = result;
    halvane_update_ui::startCheck(updater(), manual, startup);
    // An ASSERT in a helper leaves only the helper, so the calling test goes on after a timeout.
    // When this returns, an available result may already have started its download.
    ASSERT_TRUE(pumpUntil([this] { return !s().checkRunning; }));
  }
  // Every status gets a manifest, even upToDate and error. The mandatory flag goes into both the
  // manifest and the result, so the two cannot disagree.
  static CheckResult resultOf(CheckStatus status, const std::string& version = "1.1.0", const std::string& message = "",
                              bool mandatory = false) {
    CheckResult r;
    r.status = status;
    r.manifest = manifestOf(version, mandatory);
    r.mandatory = mandatory;
    r.message = message;
    return r;
  }
  // Matches any part of a line, so callers may pass just a beginning or a fragment.
  bool logged(const std::string& text) {
    for (const std::string& line : log.lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  fs::path root;
  // Tests edit this between reset() and start() to play another installation.
  halvane_update::Context context;
  CheckResult scripted;
  FakeDownloads downloads;
  bool busy = false;
  // Counts over the whole test and is not set back between rows.
  int closeRequests = 0;
  updatetest::MainLog log;
};

TEST_F(UpdateUi, StartUpLineMessageWindowAndTimers) {
  start();
  EXPECT_TRUE(halvane_update_ui::isEnabled(updater()));
  EXPECT_TRUE(logged("UPDATE start player version=1.0.0 channel=stable enabled=yes"));
  // The file carries the same text without the UPDATE prefix, hence the leading space in the
  // search.
  EXPECT_NE(readAll(context.settingsFolder / "update.log").find(" start player version=1.0.0"), std::string::npos);
  const ui::MessageWindow window = s().messageWindow;
  EXPECT_TRUE(ui::isMessageWindow(window));
  // Workers post through their own atomic copy of the window handle, which the exit hook later
  // sets to zero to stop them.
  EXPECT_EQ(s().worker->window.load(), window);
  EXPECT_TRUE(ui::messageTimerRunning(window, halvane_update_ui::kStartupCheckTimer));
  EXPECT_TRUE(ui::messageTimerRunning(window, halvane_update_ui::kPeriodicCheckTimer));
  EXPECT_FALSE(s().settings.installId.empty()) << "the settings were read from the data folder";

  // A second start takes the new callbacks and nothing else.
  halvane_update_ui::HostCallbacks other;
  // Busy with a different reason from the fixture's callback, so the answer below shows which of
  // the two is in use.
  other.isBusy = [](std::string& reason) {
    reason = "other";
    return true;
  };
  halvane_update_ui::start(updater(), context, other);
  EXPECT_EQ(s().messageWindow, window);
  std::string reason;
  EXPECT_TRUE(halvane_update_ui::applicationBusy(updater(), reason));
  EXPECT_EQ(reason, "other");

  // Updates off, or no data folder: the window exists, no timer runs and the start counts.
  struct Row {
    // An empty version is logged as "dev".
    std::string version;
    bool enabled;
    bool folder;
    std::string line;
  } rows[] = {
      {"", false, true, "UPDATE start player version=dev channel=stable enabled=no (Updates are turned off.)"},
      {"1.0.0", true, false, "UPDATE start player version=1.0.0 channel=stable enabled=yes"},
  };
  for (const Row& row : rows) {
    reset();
    // Without this, a line logged by an earlier start could satisfy the check for this row.
    log.clear();
    context.installedVersion = row.version;
    context.enabled = row.enabled;
    context.disabledReason = row.enabled ? "" : "Updates are turned off.";
    // The folder is not restored afterwards, so the row without one has to stay last.
    if (!row.folder) context.settingsFolder.clear();
    start();
    EXPECT_TRUE(logged(row.line)) << row.line;
    EXPECT_TRUE(halvane_update_ui::isEnabled(updater()));
    EXPECT_TRUE(ui::isMessageWindow(s().messageWindow));
    // Holds for the second row too: it is enabled, but without a data folder no check is
    // scheduled.
    EXPECT_FALSE(ui::messageTimerRunning(s().messageWindow, halvane_update_ui::kStartupCheckTimer));
    EXPECT_FALSE(ui::messageTimerRunning(s().messageWindow, halvane_update_ui::kPeriodicCheckTimer));
  }
}

TEST_F(UpdateUi, TimersCheckOnlyWhenDue) {
  start();
  // One hour in the 100 ns ticks of nowFileTime(): 3600 seconds times 10,000,000.
  const std::uint64_t hour = 36000000000ull;
  // With automatic checks on, an empty lastCheck counts as due. The periodic timer does nothing 5
  // hours after the last check and checks after 7, so its limit lies between the two. With
  // autoCheck off neither timer checks.
  struct Row {
    unsigned timer;
    bool autoCheck;
    std::string lastCheck;
    bool checks;
  } rows[] = {
      {halvane_update_ui::kStartupCheckTimer, true, "", true},
      {halvane_update_ui::kStartupCheckTimer, false, "", false},
      {halvane_update_ui::kPeriodicCheckTimer, true, "", true},
      {halvane_update_ui::kPeriodicCheckTimer, true, std::to_string(halvane_update::nowFileTime() - 5 * hour), false},
      {halvane_update_ui::kPeriodicCheckTimer, true, std::to_string(halvane_update::nowFileTime() - 7 * hour), true},
      {halvane_update_ui::kPeriodicCheckTimer, false, "", false},
  };
  scripted = resultOf(CheckStatus::upToDate);
  for (const Row& row : rows) {
    s().settings.autoCheck = row.autoCheck;
    // Set again for each row because a finished check replaces it with kLastCheck.
    s().settings.lastCheck = row.lastCheck;
    halvane_update_ui::onTimer(updater(), row.timer);
    // Read before any message is handled, so the result of a check just started cannot have
    // cleared the flag yet.
    EXPECT_EQ(s().checkRunning, row.checks) << row.timer << " " << row.lastCheck;
    ASSERT_TRUE(pumpUntil([this] { return !s().checkRunning; }));
  }
  EXPECT_FALSE(ui::messageTimerRunning(s().messageWindow, halvane_update_ui::kStartupCheckTimer)) << "fires once";
}

TEST_F(UpdateUi, CheckResultsSetThePhaseAndTheStatusLine) {
  const std::string upToDate = "Halvane Player is up to date (1.0.0, stable channel).";
  const std::string title = "Halvane Player updates";
  // A manual check answers with a notice and popup where an automatic one only changes the status
  // line, as the two upToDate rows show. An expired manifest gives a notice even for an automatic
  // check, and an available version raises the popup without a notice title.
  struct Row {
    CheckStatus status;
    bool manual;
    std::string message;
    Phase phase;
    std::string statusText;
    bool popup;
    std::string noticeTitle;
  } rows[] = {
      {CheckStatus::upToDate, false, "(same)", Phase::idle, upToDate + " (same)", false, ""},
      {CheckStatus::upToDate, true, "", Phase::notice, upToDate, true, title},
      {CheckStatus::skipped, false, "", Phase::idle, "Halvane Player 1.1.0 is available (skipped).", false, ""},
      {CheckStatus::deferred, false, "", Phase::idle, "Halvane Player 1.1.0 is available (reminder postponed).", false,
       ""},
      {CheckStatus::notInRollout, true, "", Phase::notice,
       "Halvane Player 1.1.0 is rolling out gradually; it reaches this computer later.", true, title},
      {CheckStatus::error, false, "boom", Phase::idle,
       "Could not check for updates. Check the internet connection and try again later.", false, ""},
      {CheckStatus::disabled, true, "Updates are off here.", Phase::notice, "Updates are off here.", true, title},
      {CheckStatus::expired, false, "", Phase::notice, halvane_update::unconfirmedUpdateText(), true, title},
      {CheckStatus::available, false, "", Phase::available, "Halvane Player 1.1.0 is available.", true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.status));
    reset();
    // Otherwise the previous row's update.ini would supply kLastCheck, and the error and disabled
    // rows, which expect it empty, would fail.
    fs::remove_all(context.settingsFolder);
    start();
    // Keeps the available row in Phase::available; with automatic download on it would move
    // straight to downloading.
    s().settings.autoDownload = false;
    CheckResult result = resultOf(row.status, "1.1.0", row.message);
    // Differs from kLastCheck, so mixing up the two stored values would show.
    result.newestSigned = "133700000000000000";
    scripted = result;
    halvane_update_ui::startCheck(updater(), row.manual, false);
    EXPECT_EQ(s().phase, Phase::checking);
    EXPECT_EQ(s().statusText, "Checking for updates...");
    ASSERT_TRUE(pumpUntil([this] { return !s().checkRunning; }));

    EXPECT_EQ(s().phase, row.phase);
    EXPECT_EQ(s().statusText, row.statusText);
    EXPECT_EQ(s().popupPending, row.popup);
    EXPECT_EQ(s().noticeTitle, row.noticeTitle);
    if (row.phase == Phase::notice) { EXPECT_EQ(s().noticeBody, row.statusText); }
    // The check's lastCheck comes back behind U+0001 for all but errors and disabled checks.
    const bool handedBack = row.status != CheckStatus::error && row.status != CheckStatus::disabled;
    EXPECT_EQ(s().settings.lastCheck, handedBack ? kLastCheck : "");
    const fs::path ini = context.settingsFolder / "update.ini";
    // The fallback "none" differs from both expected values, so an empty result means the key was
    // written with an empty value, not that it is absent.
    EXPECT_EQ(halvane_update::readIniString(ini, "lastCheck", "none"), handedBack ? kLastCheck : "");
    // Unlike lastCheck, this is kept for every status in the table, errors included.
    EXPECT_EQ(s().settings.newestSigned, "133700000000000000");
    EXPECT_EQ(halvane_update::readIniString(ini, "newestSigned", "none"), "133700000000000000");
    EXPECT_FALSE(s().downloadRunning);
  }

  // The expired notice of automatic checks shows once per run.
  reset();
  start();
  check(resultOf(CheckStatus::expired));
  EXPECT_EQ(s().phase, Phase::notice);
  // Puts the state back as if the notice had been dismissed, so a second notice would be visible
  // below.
  s().phase = Phase::idle;
  s().popupPending = false;
  check(resultOf(CheckStatus::expired));
  EXPECT_EQ(s().phase, Phase::idle);
  EXPECT_FALSE(s().popupPending);
}

TEST_F(UpdateUi, AnAvailableVersionDownloadsAndEndsByTheOutcome) {
  struct Row {
    std::string failure;  // empty: the download succeeds
    bool mandatory;
    bool startup;
    Phase phase;
    bool popup;
  } rows[] = {
      {"", false, false, Phase::ready, true},
      {"canceled", false, false, Phase::available, true},
      {"HTTP 404 for https://updates.test/halvane/setup.run", false, false, Phase::downloadFailed, true},
      // A required update found at start-up opens the prompt in place of the popup.
      {"", true, true, Phase::ready, true},
      {"HTTP 500 for https://updates.test/x", true, true, Phase::downloadFailed, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.failure + (row.mandatory ? " mandatory" : ""));
    reset();
    log.clear();
    start();
    // Has to come before the check, since an available version starts its download at once and the
    // downloading phase must last long enough to be inspected.
    downloads.setAutoRelease(false);
    check(resultOf(CheckStatus::available, "1.1.0", "", row.mandatory), false, row.startup);
    EXPECT_EQ(s().phase, Phase::downloading);
    EXPECT_TRUE(s().downloadRunning);
    EXPECT_EQ(s().popupPending, !row.startup) << "the prompt clears the popup";
    EXPECT_EQ(s().worker->total.load(), 1000u);
    // Waits until the job is inside run(), so the cancel or failure below meets a download that is
    // under way.
    ASSERT_TRUE(pumpUntil([&] { return downloads.started().size() == 1; }));

    if (row.failure == "canceled") halvane_update_ui::cancelCurrentDownload(*s().worker);
    else downloads.setAutoRelease(true, row.failure);
    ASSERT_TRUE(pumpUntil([this] { return !s().downloadRunning; }));
    EXPECT_EQ(s().phase, row.phase);
    EXPECT_EQ(s().popupPending, row.popup);
    // True for the canceled row as well, because run() reports progress before it looks at the
    // cancel flag.
    EXPECT_EQ(s().worker->received.load(), 500u) << "the job's progress reached the worker";
    if (row.phase == Phase::ready) { EXPECT_EQ(s().downloadedInstaller, fs::path("/updates/setup-1.1.0.run")); }
    if (row.phase == Phase::downloadFailed) {
      // The text for the user names "the update server" in place of the address, while the log
      // line keeps the full failure.
      EXPECT_EQ(s().downloadError.find("https://"), std::string::npos) << s().downloadError;
      EXPECT_NE(s().downloadError.find("the update server"), std::string::npos);
      EXPECT_TRUE(logged("UPDATE download failed: " + row.failure));
    }
    // Empties the list of started downloads, so the next row can again wait for exactly one.
    downloads.reset();
  }

  // A manual check that finds the skipped version forgets the skip.
  reset();
  start();
  s().settings.skippedVersion = "1.1.0";
  check(resultOf(CheckStatus::available), true);
  EXPECT_EQ(s().settings.skippedVersion, "");
  EXPECT_EQ(halvane_update::readIniString(context.settingsFolder / "update.ini", "skippedVersion", "none"), "");
}

TEST_F(UpdateUi, ADownloadLeftBehindForANewerVersionNeitherRunsOnNorEndsTheNewOne) {
  start();
  downloads.setAutoRelease(false);
  check(resultOf(CheckStatus::available, "1.1.0"));
  ASSERT_TRUE(pumpUntil([&] { return downloads.started().size() == 1; }));

  // Arrives while the 1.1.0 download is still held, so the new version has to replace a running
  // job.
  check(resultOf(CheckStatus::available, "1.2.0"));
  EXPECT_EQ(s().pendingManifest.version, "1.2.0");
  ASSERT_TRUE(pumpUntil([&] { return downloads.started().size() == 2; }));
  // The old job stops on its own flag while the new one goes on; its late result is dropped.
  waitForJobs(1);
  // at() throws if the old job has recorded no outcome, so this also proves that it ended.
  EXPECT_EQ(downloads.outcomes().at("setup-1.1.0.run"), "canceled");
  EXPECT_EQ(downloads.outcomes().count("setup-1.2.0.run"), 0u);
  EXPECT_TRUE(s().downloadRunning);
  EXPECT_EQ(s().phase, Phase::downloading);

  // "Retry" while it runs starts nothing, so nothing fails as in use.
  halvane_update_ui::startDownload(updater());
  EXPECT_EQ(downloads.started().size(), 2u);
  downloads.release("setup-1.2.0.run");
  ASSERT_TRUE(pumpUntil([this] { return !s().downloadRunning; }));
  EXPECT_EQ(s().phase, Phase::ready);
  EXPECT_EQ(s().downloadedInstaller, fs::path("/updates/setup-1.2.0.run"));
  EXPECT_EQ(s().downloadError, "");
  // The canceled job's exception must not be reported as a failure of the new download.
  EXPECT_FALSE(logged("download failed"));
}

TEST_F(UpdateUi, ProgressIsPostedAtMostEvery200Milliseconds) {
  // Time moves only when the test advances it, so each report falls on an exact millisecond.
  platform::ManualClock clock;
  platform::setClockForTesting(&clock);
  start();
  std::vector<std::uint64_t> received;
  std::vector<bool> posted;
  halvane_update_ui::EngineForTesting engine;
  engine.check = [](const halvane_update::Context&, halvane_update::Settings&, bool) {
    return resultOf(CheckStatus::available);
  };
  // Runs on the worker and fills the test's local vectors. The test reads them only after
  // Phase::ready, which needs this function to have returned.
  engine.download = [&](const halvane_update::Context&, const halvane_update::Settings&,
                        const halvane_update::ManifestFile& entry, const halvane_update::ProgressCallback& progress,
                        const std::atomic<bool>*) {
    // Milliseconds after the first report: reports closer than 200 ms to the last posted one post nothing.
    std::uint64_t before = 0;
    // These are absolute times, so the clock advances by the differences 0, 100, 99, 1, 150 and
    // 50. Posts happen at 0, 200 and 400; 350 is only 150 ms after the post at 200.
    for (const std::uint64_t at : {0u, 100u, 199u, 200u, 350u, 400u}) {
      clock.advance(std::chrono::milliseconds(at - before));
      before = at;
      // A changed lastProgressPost is the sign that the report was posted.
      const std::uint64_t last = s().worker->lastProgressPost.load();
      progress(halvane_update::Progress{at, entry.size});
      received.push_back(s().worker->received.load());
      posted.push_back(s().worker->lastProgressPost.load() != last);
    }
    return fs::path("/updates") / entry.name;
  };
  setEngine(engine);
  halvane_update_ui::startCheck(updater(), false, false);
  ASSERT_TRUE(pumpUntil([this] { return s().phase == Phase::ready; }));
  // The byte count is stored for every report; only the posting is held back.
  EXPECT_EQ(received, (std::vector<std::uint64_t>{0, 100, 199, 200, 350, 400}));
  EXPECT_EQ(posted, (std::vector<bool>{true, false, false, true, false, true}));
}

TEST_F(UpdateUi, WithoutAThreadNoFlagStaysSet) {
  start();
  halvane_update_ui::EngineForTesting failing;
  // No check or download function is scripted, since no thread gets far enough to call one.
  failing.failThreadStart = true;
  setEngine(failing);
  halvane_update_ui::startCheck(updater(), false, false);
  // Checked without handling messages: startCheck() itself must undo the flag, because no worker
  // exists to post a result.
  EXPECT_FALSE(s().checkRunning);
  EXPECT_EQ(s().phase, Phase::idle);
  EXPECT_EQ(s().statusText, "Could not check for updates. Check the internet connection and try again later.");
  EXPECT_TRUE(logged("UPDATE check thread not started: "));

  // Set by hand, as no check can deliver a manifest here.
  s().pendingManifest = manifestOf("1.1.0");
  s().hasPendingManifest = true;
  halvane_update_ui::startDownload(updater());
  EXPECT_FALSE(s().downloadRunning);
  EXPECT_EQ(s().phase, Phase::downloadFailed);
  EXPECT_FALSE(s().downloadError.empty());
}

TEST_F(UpdateUi, RestartToInstallWaitsRefusesOrClosesTheApplication) {
  platform::ManualClock clock;
  platform::setClockForTesting(&clock);
  start();
  // Builds the state a finished download leaves, without running one.
  s().pendingManifest = manifestOf("1.1.0");
  s().hasPendingManifest = true;
  s().downloadedInstaller = "/updates/setup-1.1.0.run";
  s().phase = Phase::ready;
  s().popupPending = true;

  busy = true;
  halvane_update_ui::restartToInstall(updater());
  EXPECT_TRUE(logged("UPDATE ui restart deferred: a scene is loading"));
  EXPECT_FALSE(s().restartRequested);
  EXPECT_EQ(closeRequests, 0);

  busy = false;
  halvane_update_ui::restartToInstall(updater());
  EXPECT_TRUE(s().restartRequested);
  // 120000 ms, two minutes from the request. The manual clock stands still, so the comparison is
  // exact.
  EXPECT_EQ(s().restartDeadline, halvane_update_ui::tickCount() + 120000);
  EXPECT_FALSE(s().popupPending);
  EXPECT_EQ(closeRequests, 1);
  EXPECT_TRUE(logged("UPDATE restart requested to install 1.1.0"));

  // An expired manifest: a notice, nothing left to install.
  s().restartRequested = false;
  // Twice the grace period in the past, so the manifest is expired even after the grace is allowed
  // for.
  s().pendingManifest.expires = halvane_update::nowFileTime() - 2 * halvane_update::kExpiryGraceTicks;
  halvane_update_ui::restartToInstall(updater());
  EXPECT_TRUE(logged("UPDATE ui restart refused: the manifest of 1.1.0 has expired"));
  EXPECT_FALSE(s().restartRequested);
  EXPECT_EQ(s().phase, Phase::notice);
  EXPECT_EQ(s().noticeTitle, "Halvane Player updates");
  EXPECT_EQ(s().noticeBody, halvane_update::unconfirmedUpdateText());
  EXPECT_EQ(s().statusText, halvane_update::unconfirmedUpdateText());
  EXPECT_TRUE(s().downloadedInstaller.empty());
  EXPECT_FALSE(s().hasPendingManifest);
  EXPECT_EQ(closeRequests, 1);

  // A download that ends while the user waits for it restarts at once, or logs why it cannot.
  for (const bool isBusy : {true, false}) {
    SCOPED_TRACE(isBusy);
    busy = isBusy;
    log.clear();
    downloads.reset();
    downloads.setAutoRelease(false);
    check(resultOf(CheckStatus::available, "1.2.0"));
    ASSERT_TRUE(pumpUntil([&] { return downloads.started().size() == 1; }));
    // Must be set while the download is still held, because its end is the moment this flag is
    // looked at.
    s().restartWhenReady = true;
    downloads.setAutoRelease(true);
    ASSERT_TRUE(pumpUntil([this] { return !s().downloadRunning; }));
    EXPECT_EQ(s().phase, Phase::ready);
    // The count carries on from the 1 above: the busy round adds nothing and the idle one makes it
    // 2.
    EXPECT_EQ(closeRequests, isBusy ? 1 : 2);
    EXPECT_EQ(logged("UPDATE ui restart deferred: a scene is loading (installs when idle or at exit)"), isBusy);
    EXPECT_EQ(logged("UPDATE restart requested to install 1.2.0"), !isBusy);
    // Drops the finished installer, so the second round starts with nothing to install, like the
    // first.
    s().hasPendingManifest = false;
    s().downloadedInstaller.clear();
  }
}

TEST_F(UpdateUi, TheExitHookInstallsByRestartTimeSettingAndSkip) {
  platform::ManualClock clock;
  platform::setClockForTesting(&clock);
  std::vector<platform::ProcessStartRequest> starts;
  // Records each request and reports success without starting a process.
  platform::setProcessStarterForTesting([&](const platform::ProcessStartRequest& r) {
    starts.push_back(r);
    return platform::ProcessStartResult{true, 4242, 0};
  });
  // A restart request holds for 120 seconds: at 119 the installer starts with relaunch on, at 121
  // the exit counts as an ordinary one. That installs without relaunch if installOnExit is on, and
  // a required update installs even with it off. A skipped version is not installed, even right
  // after a restart request.
  struct Row {
    const char* name;
    bool restart;
    int secondsLater;
    bool installOnExit;
    bool mandatory;
    std::string skipped;
    bool installer;
    int relaunch;  // -1: nothing is started
    std::string line;
  } rows[] = {
      {"restart within the deadline", true, 119, false, false, "", true, 1, ""},
      {"restart too late, install on exit", true, 121, true, false, "", true, 0, ""},
      {"restart too late, no install on exit", true, 121, false, false, "", true, -1, "exit: installOnExit is off"},
      {"required", false, 0, false, true, "", true, 0, ""},
      {"skipped", true, 0, true, false, "1.1.0", true, -1, "exit: 1.1.0 skipped, not installed"},
      {"nothing downloaded", false, 0, true, false, "", false, -1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    // An apply-request.json from an earlier row must not be taken for this row's.
    fs::remove_all(context.settingsFolder);
    starts.clear();
    log.clear();
    start();
    s().pendingManifest = manifestOf("1.1.0", row.mandatory);
    s().hasPendingManifest = true;
    s().mandatory = row.mandatory;
    // Set after start(), which loads the settings and would replace these values.
    s().settings.installOnExit = row.installOnExit;
    s().settings.skippedVersion = row.skipped;
    s().downloadedInstaller = "/updates/setup-1.1.0.run";
    if (row.restart) halvane_update_ui::restartToInstall(updater());
    // Cleared only after the possible restart request, which needs an installer to act on.
    if (!row.installer) s().downloadedInstaller.clear();
    // Stands for the flag of a running download, so the test can see whether the hook sets it.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    s().worker->currentCancel = cancel;
    clock.advance(std::chrono::seconds(row.secondsLater));

    halvane_update_ui::onAppExit(updater());
    ASSERT_EQ(starts.size(), row.relaunch < 0 ? 0u : 1u);
    if (row.relaunch >= 0) {
      const platform::Json request =
          halvane_update::parseJsonObject(readAll(context.settingsFolder / "apply-request.json"), "request");
      // The fallback is the opposite of the expected value, so a missing "relaunch" key fails the
      // check instead of passing by luck.
      EXPECT_EQ(halvane_update::jsonBool(request, "relaunch", row.relaunch == 0), row.relaunch == 1);
      EXPECT_EQ(halvane_update::jsonString(request, "setup", ""), "/updates/setup-1.1.0.run");
    }
    if (!row.line.empty()) { EXPECT_TRUE(logged("UPDATE " + row.line)); }
    // Once the hook acts, no worker posts any more and the download stops.
    EXPECT_EQ(s().worker->window.load() == 0, row.installer);
    EXPECT_EQ(cancel->load(), row.installer);
  }

  // The installer cannot be started.
  platform::setProcessStarterForTesting(
      [](const platform::ProcessStartRequest&) { return platform::ProcessStartResult{false, 0, ENOENT}; });
  reset();
  start();
  s().pendingManifest = manifestOf("1.1.0");
  s().hasPendingManifest = true;
  s().downloadedInstaller = "/updates/setup-1.1.0.run";
  halvane_update_ui::onAppExit(updater());
  EXPECT_TRUE(logged("UPDATE exit: could not start the installer: cannot start the update helper (error 2)"));
}

TEST_F(UpdateUi, TheLastApplyIsReportedAtStart) {
  // The outcome is judged by comparing the reported version with the running 1.0.0, not by "ok"
  // alone: 1.1.0 with ok=true still counts as failed. An empty message becomes "Unknown error."
  struct Row {
    std::string json;
    std::string title;
    std::string body;
    std::string line;
  } rows[] = {
      {R"({"ok":true,"version":"1.0.0","from":"0.9.0","message":""})", "Halvane Player was updated to 1.0.0",
       "Updated from 0.9.0.", "last apply: ok=1 0.9.0 -> 1.0.0 "},
      // Reported as installed, yet this copy is still older.
      {R"({"ok":true,"version":"1.1.0","from":"1.0.0","message":""})", "The update to 1.1.0 could not be installed",
       "Unknown error. It is retried when you close the app.", "last apply: ok=1 1.0.0 -> 1.1.0 "},
      {R"({"ok":false,"version":"1.1.0","from":"1.0.0","message":"installer exit code 3"})",
       "The update to 1.1.0 could not be installed", "installer exit code 3 It is retried when you close the app.",
       "last apply: ok=0 1.0.0 -> 1.1.0 installer exit code 3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.title);
    reset();
    log.clear();
    // Written before start(), which reads it.
    writeText(context.settingsFolder / "last-apply.json", row.json);
    start();
    EXPECT_EQ(s().phase, Phase::notice);
    EXPECT_EQ(s().noticeTitle, row.title);
    EXPECT_EQ(s().noticeBody, row.body);
    EXPECT_TRUE(s().popupPending);
    EXPECT_TRUE(logged("UPDATE " + row.line));
    // Removed once reported, so the next start does not show the same result again.
    EXPECT_FALSE(fs::exists(context.settingsFolder / "last-apply.json"));
  }
}

}  // namespace

}  // namespace update_ui_test

// The updater's popup, release notes, required-update prompt and settings dialog on the offscreen
// platform with a fixed text measurer: the content by phase, the layout at two scales, the painter,
// the clicks, the notes' address and text, and both dialogs driven with their own buttons.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/process_start.h"
#include "platform/ui_application.h"
#include "platform/ui_dialog.h"
#include "platform/ui_message_box.h"
#include "support/dialog_driver.h"
#include "update/offer.h"
#include "update/update_settings.h"
#include "update/update_ui_state.h"
#include "update_ui_fixture.h"
#include "update_test_keys.h"

namespace update_ui_popup_test {

namespace {

namespace fs = std::filesystem;
namespace ui = platform::ui;
using halvane_update_ui::Phase;
using halvane_update_ui::PopupContent;

// The fixed size is 5 * 1048576 bytes, which is where "5.0 MB" in the expected texts comes from.
// Changing it means changing those texts too.
halvane_update::Manifest manifestOf(const std::string& version, bool mandatory = false) {
  return updatetest::manifestOf(version, mandatory, 5242880);
}

using testsupport::click;
using testsupport::whenShown;

class MainWindowEvents : public ui::WindowEvents {};

// Most steps write the updater's state directly through s() and then call one function of the UI,
// so a phase can be tested without running the check or download that leads to it. Work that does
// reach a worker thread uses the scripted engine set up here, and its result comes back as a
// message, so a test has to pump messages to see it.
class UpdatePopup : public ::testing::Test, protected updatetest::UpdaterUiHolder {
 protected:
  void SetUp() override {
    ui::setHiddenRun(true);
    ui::ensureApplication();
    // The UI layer is handed the address of a member of this fixture, so TearDown has to take it
    // back before the fixture is destroyed.
    ui::setTextMeasurerForTesting(&measurer);
    root = fs::path(std::getenv("TMPDIR")) / "popup";
    // Leftovers of an earlier run go first: a stored update.ini would otherwise satisfy or spoil
    // the checks made through ini().
    fs::remove_all(root);
    context = updatetest::installedPlayer(root);
    halvane_update_ui::EngineForTesting engine;
    // The scripted check runs on a worker thread. It records the channel it was given, with "
    // manual" added for a check the user asked for (so "beta manual"), then waits for as long as
    // holdChecks is set and reports that nothing newer exists.
    engine.check = [this](const halvane_update::Context&, halvane_update::Settings& settings, bool manual) {
      checks.push_back(settings.channel + (manual ? " manual" : ""));
      while (holdChecks.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      halvane_update::CheckResult r;
      r.status = halvane_update::CheckStatus::upToDate;
      return r;
    };
    // The download succeeds at once with a path made from the entry's name. It writes no file and
    // reports no progress, so tests set the byte counts themselves.
    engine.download = [](const halvane_update::Context&, const halvane_update::Settings&,
                         const halvane_update::ManifestFile& entry, const halvane_update::ProgressCallback&,
                         const std::atomic<bool>*) { return fs::path("/updates") / entry.name; };
    // There is no updater yet, so setEngine() just stores the engine, and reset() then makes the
    // updater and hands the engine over.
    setEngine(engine);
    reset();
    ui::WindowOptions options;
    options.bounds = {100, 100, 900, 700};
    mainWindow = ui::createWindow(mainEvents, options);
    ui::showWindow(mainWindow, true);
  }
  void TearDown() override {
    // The order matters. The engine's functions use members of this fixture, so the worker threads
    // are given time to end first. Their posted results are then handled while the updater still
    // exists, and the updater is freed before the main window that owns its popup.
    pumpUntil([] { return halvane_update_ui::runningWorkerThreads() == 0; });
    ui::drainMessages();
    release();
    ui::destroyWindow(mainWindow);
    (void)ui::endMessageBoxScript();
    // The release notes test installs a starter that refers to its own local variables, so it must
    // not stay installed for a later test.
    platform::setProcessStarterForTesting({});
    ui::setTextMeasurerForTesting(nullptr);
  }

  // Handles messages until the condition holds, for at most 2000 rounds. Sleeping instead would
  // not do, because worker results are delivered as messages to this thread. The condition is
  // evaluated once more for the return value, so it should have no side effects.
  template <class Condition>
  bool pumpUntil(Condition condition) {
    for (int i = 0; i < 2000 && !condition(); ++i) ui::waitForMessages(10);
    return condition();
  }

  // Starts the updater with callbacks that read the fixture's members at the time of each call, so
  // a test can change busy between two steps without starting again.
  void start() {
    halvane_update_ui::HostCallbacks callbacks;
    callbacks.mainWindow = [this]() -> void* { return mainWindow; };
    // The reason is filled in just while busy; its text reappears in the popup, as in "Waiting: a
    // scene is loading."
    callbacks.isBusy = [this](std::string& reason) {
      if (busy) reason = "a scene is loading";
      return busy;
    };
    // A close request is counted and not carried out, so the main window stays alive and a test
    // can go on after a restart was requested.
    callbacks.requestClose = [this] { ++closeRequests; };
    halvane_update_ui::start(updater(), context, callbacks);
  }
  // A pending version in the phase, as a check and a download leave it.
  void pending(Phase phase, bool mandatory = false) {
    // The manifest is replaced as a whole, which also drops release notes set by an earlier step.
    // restartWhenReady and popupPending keep their values, so a test that depends on them sets
    // them itself.
    s().pendingManifest = manifestOf("1.1.0", mandatory);
    s().hasPendingManifest = true;
    s().mandatory = mandatory;
    s().phase = phase;
    if (phase == Phase::ready) s().downloadedInstaller = "/updates/setup-1.1.0.run";
  }
  // Searches every line logged since the fixture was made, not just those of the last step. A
  // second expectation of the same text could therefore be met by the earlier line.
  bool logged(const std::string& text) {
    for (const std::string& line : log.lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // Reads the file on disk and not the settings in memory, so it proves that a value was stored. A
  // missing key and an empty value both give "".
  std::string ini(const char* key) {
    return halvane_update::readIniString(context.settingsFolder / "update.ini", key, "");
  }
  // The popup of an available version, shown; null when it is not alive.
  ui::WindowHandle shownPopup() {
    start();
    pending(Phase::available);
    halvane_update_ui::showPopup(updater());
    return halvane_update_ui::popupAlive(updater()) ? s().popupWindow : nullptr;
  }
  // A press on one element and its release on another (the same for a click).
  void press(int down, int up) {
    // The events go straight to the popup's handler, aimed at the middle of the rectangles from
    // its last layout, so tests need no pixel positions. The popup must have been laid out before.
    // Different values for down and up imitate a pointer dragged off the pressed button.
    const auto centre = [](const ui::Rect& r) { return ui::Point{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; };
    ui::MouseMessage mouse;
    mouse.position = centre(s().popupElements.rects[down]);
    halvane_update_ui::popupProc(updater()).mouseDown(mouse);
    mouse.position = centre(s().popupElements.rects[up]);
    halvane_update_ui::popupProc(updater()).mouseUp(mouse);
  }

  ui::FixedTextMeasurer measurer;  // 13 px: 7 pixels a character, 8 in the semibold font
  fs::path root;
  halvane_update::Context context;
  MainWindowEvents mainEvents;
  ui::WindowHandle mainWindow = nullptr;
  std::vector<std::string> checks;  // written by the check thread while the test waits for it
  // Atomic because the test thread changes it while the check thread is polling it.
  std::atomic<bool> holdChecks{false};
  bool busy = false;
  int closeRequests = 0;
  updatetest::MainLog log;
};

// popupContent() is tested on its own, from the state alone; no popup is shown.
TEST_F(UpdatePopup, ContentFollowsThePhase) {
  start();
  // The text begins with a line break because it is added as a second line below the progress,
  // when a restart was asked for but the player is busy.
  const std::string waiting = "\nInstalls when you close Halvane Player (a scene is loading).";
  // The first four fields are the input and the others the expected content. The primary button is
  // disabled in two situations: a restart is already promised for the end of the download, or the
  // update is ready while the player is busy. A required update has no skip button, and a notice
  // has just "OK".
  struct Row {
    Phase phase;
    bool mandatory;
    bool restartWhenReady;
    bool busy;
    std::string title, body, primary, secondary, tertiary;
    bool progress, disabled;
  } rows[] = {
      {Phase::available, false, false, false, "Halvane Player 1.1.0 is available",
       "You have 1.0.0. Download size 5.0 MB.", "Update now", "Later", "Skip this version", false, false},
      {Phase::idle, true, false, false, "Required update: Halvane Player 1.1.0",
       "You have 1.0.0. Download size 5.0 MB. This version is no longer supported.", "Update now", "Later", "", false,
       false},
      {Phase::downloading, false, false, false, "Halvane Player 1.1.0 is available",
       "Downloading in the background...  25 %  (1.2 MB of 5.0 MB)", "Update now", "Later", "Skip this version", true,
       false},
      {Phase::downloading, false, true, true, "Halvane Player 1.1.0 is available",
       "Downloading in the background...  25 %  (1.2 MB of 5.0 MB)" + waiting, "Update when ready", "Later",
       "Skip this version", true, true},
      {Phase::downloading, true, true, false, "Required update: Halvane Player 1.1.0",
       "Downloading in the background...  25 %  (1.2 MB of 5.0 MB)\nRestarts to install as soon as it is downloaded.",
       "Update when ready", "Later", "", true, true},
      {Phase::ready, false, false, false, "Halvane Player 1.1.0 is ready to install",
       "It installs when you close Halvane Player, or restart now. Your Max / Blender toolbars are updated too.",
       "Restart and update", "Later", "Skip this version", false, false},
      {Phase::ready, true, false, true, "Required update: Halvane Player 1.1.0",
       "Waiting: a scene is loading. The update installs when you close Halvane Player, or restart once it is idle.",
       "Restart and update", "Later", "", false, true},
      {Phase::downloadFailed, false, false, false, "The update could not be downloaded",
       "HTTP 404 from the update server. Halvane tries again later.", "Retry", "Close", "", false, false},
      {Phase::notice, false, false, false, "Halvane Player updates", "Halvane Player is up to date.", "", "OK", "",
       false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.title + " / " + row.primary);
    pending(row.phase, row.mandatory);
    s().restartWhenReady = row.restartWhenReady;
    busy = row.busy;
    // 1310720 of 5242880 bytes is 25 %. It is exactly 1.25 MB, which is shown with one decimal as
    // "1.2 MB".
    s().worker->received = 1310720;
    s().worker->total = 5242880;
    // The error and the notice texts are set for every row, so the rows of other phases also prove
    // that these texts do not leak into them.
    s().downloadError = "HTTP 404 from the update server.";
    s().noticeTitle = "Halvane Player updates";
    s().noticeBody = "Halvane Player is up to date.";
    const PopupContent c = halvane_update_ui::popupContent(updater());
    EXPECT_EQ(c.title, row.title);
    EXPECT_EQ(c.body, row.body);
    EXPECT_EQ(c.primary, row.primary);
    EXPECT_EQ(c.secondary, row.secondary);
    EXPECT_EQ(c.tertiary, row.tertiary);
    EXPECT_EQ(c.hasProgress, row.progress);
    EXPECT_EQ(c.primaryDisabled, row.disabled);
    EXPECT_FALSE(c.hasWhatsNew) << "no release notes";
  }

  // Release notes: a text or an address makes the link; a notice keeps it only with a pending version.
  s().pendingManifest.releaseNotesEn = "Faster loading.";
  // The last row left the phase at notice, so these three checks look at a notice whose version is
  // still pending.
  EXPECT_TRUE(halvane_update_ui::popupContent(updater()).hasWhatsNew);
  s().pendingManifest.releaseNotesEn.clear();
  s().pendingManifest.releaseNotesUrl = "https://halvane.test/notes/1.1.0";
  EXPECT_TRUE(halvane_update_ui::popupContent(updater()).hasWhatsNew);
  // The address is still set here; the link disappears because no version is pending any more.
  s().hasPendingManifest = false;
  EXPECT_FALSE(halvane_update_ui::popupContent(updater()).hasWhatsNew);
  // A total below 2 counts as 1.
  pending(Phase::downloading);
  // With the total counted as 1 the share is 0 / 1, so 0 %, where a plain division would be by
  // zero. The text still shows the real total of 0.0 MB and does not fall back to the size in the
  // manifest.
  s().worker->received = 0;
  s().worker->total = 0;
  EXPECT_EQ(halvane_update_ui::popupContent(updater()).body, "Downloading in the background...  0 %  (0.0 MB of 0.0 MB)");
}

TEST_F(UpdatePopup, SizesInMegabytes) {
  // One decimal is shown below 10485760 bytes and none from there on. The limit is tested on the
  // bytes before rounding: 10485759 is one byte short and rounds to "10.0 MB", while 10485760
  // gives "10 MB".
  const std::pair<std::uint64_t, const char*> cases[] = {
      {5242880, "5.0 MB"}, {10485760, "10 MB"}, {10485759, "10.0 MB"}, {0, "0.0 MB"}, {157286400, "150 MB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(halvane_update_ui::formatSize(bytes), text) << bytes;
}

// Each length is scaled and rounded on its own before it is added, so the expected sums have to be
// built the same way; scaling a finished sum could differ by a pixel.
TEST_F(UpdatePopup, LayoutScalesEveryLength) {
  PopupContent c;
  c.title = "Halvane Player 1.1.0 is available";
  c.body = "You have 1.0.0.";
  c.primary = "Update now";
  c.secondary = "Later";
  c.tertiary = "Skip this version";
  c.hasWhatsNew = true;
  for (const float scale : {1.0f, 1.5f}) {
    SCOPED_TRACE(scale);
    // Rounds to the nearest pixel with halves going up: 13 at scale 1.5 is 19.5 and becomes 20.
    const auto k = [scale](int v) { return static_cast<int>(v * scale + 0.5f); };
    const halvane_update_ui::PopupLayout l = halvane_update_ui::computePopupLayout(c, scale);
    EXPECT_EQ(l.width, scale == 1.0f ? 384 : 576);
    // One body line of the fixed measurer: ascent + descent of the 13-pixel font at the scale.
    const int lineHeight = k(13) + (k(13) + 3) / 4;
    // The top of the button row. The body takes at least 18 units: at scale 1 its line is 13 + 4 =
    // 17 pixels, so 18 counts and y is 8 + 14 + 22 + 18 + 6 + 22 = 90, with a height of 132. At
    // 1.5 the line is 25 against 27, which gives y = 135 and a height of 198.
    const int y = k(8) + k(14) + k(22) + std::max(lineHeight, k(18)) + k(6) + k(22);
    EXPECT_EQ(l.height, k(14) + k(28) + y);
    const ui::Rect& primary = l.rects[halvane_update_ui::kPopupPrimary];
    const ui::Rect& secondary = l.rects[halvane_update_ui::kPopupSecondary];
    // Widths are checked as minimums, and the positions below are measured from the actual edges,
    // so a caption that needs a wider button does not break the test.
    EXPECT_GE(primary.width(), scale == 1.0f ? 96 : 144);
    EXPECT_GE(secondary.width(), scale == 1.0f ? 72 : 108);
    EXPECT_EQ(primary.right, l.width - k(16));
    EXPECT_EQ(primary.top, y);
    EXPECT_EQ(primary.bottom, y + k(28));
    EXPECT_EQ(secondary.right, primary.left - k(8));
    EXPECT_EQ(l.rects[halvane_update_ui::kPopupTertiary].left, k(16));
    EXPECT_EQ(l.rects[halvane_update_ui::kPopupWhatsNew].bottom, y - k(4));
    EXPECT_EQ(l.rects[halvane_update_ui::kPopupClose].left, l.width - k(30));
    // The content above fills all three buttons and the link, and the cross needs no content, so
    // all five elements are active.
    for (bool active : l.active) EXPECT_TRUE(active);
  }
  // Without buttons or link only the close cross is active.
  const halvane_update_ui::PopupLayout bare = halvane_update_ui::computePopupLayout(PopupContent{}, 1.0f);
  EXPECT_EQ(bare.active, (std::array<bool, 5>{false, false, false, false, true}));
}

// Paints into a bitmap and reads single pixels back, once for an ordinary and once for a required
// update; the accent bar at the top is where the expected colours differ.
TEST_F(UpdatePopup, PainterColoursAndProgressShare) {
  PopupContent c;
  c.title = "Halvane Player 1.1.0 is available";
  c.body = "Downloading";
  c.primary = "Update now";
  c.hasProgress = true;
  const halvane_update_ui::PopupLayout l = halvane_update_ui::computePopupLayout(c, 1.0f);
  halvane_update_ui::PopupElements e;
  e.rects = l.rects;
  e.active = l.active;
  for (const bool mandatory : {false, true}) {
    ui::Bitmap image(l.width, l.height);
    {
      // The inner scope ends the painting before the pixels are read.
      ui::Dc dc(image);
      halvane_update_ui::PopupPaint paint;
      paint.content = &c;
      paint.elements = &e;
      paint.mandatory = mandatory;
      paint.received = 300;
      paint.total = 1000;
      halvane_update_ui::drawPopup(dc, l.width, l.height, paint);
    }
    EXPECT_EQ(image.pixel(0, l.height / 2), 0xFF525252u) << "border";
    EXPECT_EQ(image.pixel(l.width / 2, 1), mandatory ? 0xFFF0A030u : 0xFFE87D0Du) << "accent bar";
    // Eight pixels in lies between the border and the content, which starts at 16, so nothing but
    // the background is painted there.
    EXPECT_EQ(image.pixel(8, l.height / 2), 0xFF272727u) << "background";
    // The bar's row: the filled share of the track is 30 %.
    int filled = 0, track = 0;
    // Finds the bar by its unfilled colour at the last pixel inside the right margin, which a bar
    // at 30 % leaves unfilled. One row is counted, from x = 16 to width - 17, and the outer loop
    // stops as soon as track is above 0. At a width of 384 that is 352 pixels, about 106 of them
    // filled.
    for (int y = 0; y < l.height && track == 0; ++y) {
      if (image.pixel(l.width - 17, y) != 0xFF303030u) continue;
      for (int x = 16; x < l.width - 16; ++x) {
        ++track;
        if (image.pixel(x, y) == 0xFFE87D0Du) ++filled;
      }
    }
    // Stops here if no bar was found, since the share below divides by track.
    ASSERT_GT(track, 0);
    // The tolerance of 0.01 is about three pixels of 352, enough for rounding at the end of the
    // fill.
    EXPECT_NEAR(static_cast<double>(filled) / track, 0.3, 0.01);
  }
}

// One popup window goes through all the steps, and each step starts from what the one before left
// in the state and in update.ini. Adding or moving a step can therefore change what later checks
// prove.
TEST_F(UpdatePopup, ShownAtTheCornerAndClickedOnItsElements) {
  const ui::WindowHandle popup = shownPopup();
  ASSERT_NE(popup, nullptr);
  EXPECT_TRUE(ui::isWindowVisible(popup));
  // The popup must appear without taking the keyboard focus from whatever the user is doing.
  EXPECT_NE(ui::focusWindow(), popup);
  EXPECT_EQ(ui::windowStyle(popup) & ui::kWsPopup, ui::kWsPopup) << "frameless";
  EXPECT_EQ(ui::windowOwner(popup), mainWindow);
  EXPECT_TRUE(logged("UPDATE ui popup: Halvane Player 1.1.0 is available | Update now"));
  EXPECT_TRUE(ui::messageTimerRunning(s().messageWindow, halvane_update_ui::kPopupTimer));
  // The two windows have different client origins, so their bottom right corners are compared in
  // screen coordinates. The popup sits 18 pixels in from the right and 40 up from the bottom.
  const ui::Rect client = ui::clientRect(mainWindow);
  const ui::Point corner = ui::clientToScreen(mainWindow, {client.right, client.bottom});
  const ui::Point popupCorner = ui::clientToScreen(popup, {ui::clientRect(popup).right, ui::clientRect(popup).bottom});
  EXPECT_EQ(popupCorner.x, corner.x - 18);
  EXPECT_EQ(popupCorner.y, corner.y - 40);
  EXPECT_EQ(ui::clientRect(popup).width(), 384);

  // A press released over another element does nothing.
  press(halvane_update_ui::kPopupSecondary, halvane_update_ui::kPopupTertiary);
  EXPECT_TRUE(s().popupPending);
  EXPECT_EQ(ini("remindAfter"), "");
  EXPECT_EQ(ini("skippedVersion"), "");

  // "Later": reminded in 24 hours, the popup hidden.
  const std::uint64_t before = halvane_update::nowFileTime();
  press(halvane_update_ui::kPopupSecondary, halvane_update_ui::kPopupSecondary);
  EXPECT_FALSE(s().popupPending);
  EXPECT_FALSE(ui::isWindowVisible(popup));
  const std::uint64_t remind = halvane_update::ticksFromText(ini("remindAfter"));
  // A day in ticks of 100 nanoseconds: 24 * 3600 * 10000000 = 864000000000.
  EXPECT_GE(remind, before + 864000000000ull);
  EXPECT_LE(remind, halvane_update::nowFileTime() + 864000000000ull);

  // "Later" or the cross on a required update changes no setting.
  halvane_update::writeSettings(context.settingsFolder, s().settings = halvane_update::Settings{});
  pending(Phase::available, true);
  halvane_update_ui::showPopup(updater());
  EXPECT_EQ(s().popupWindow, popup) << "the same window, shown again";
  press(halvane_update_ui::kPopupClose, halvane_update_ui::kPopupClose);
  EXPECT_FALSE(s().popupPending);
  EXPECT_EQ(ini("remindAfter"), "");

  // "Skip this version" stores the version and stops the download.
  pending(Phase::available);
  halvane_update_ui::showPopup(updater());
  // Takes the place of a running download's cancel flag. The test shares ownership, so it can
  // still read the flag if the worker lets go of it.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  s().worker->currentCancel = cancel;
  s().restartWhenReady = true;
  press(halvane_update_ui::kPopupTertiary, halvane_update_ui::kPopupTertiary);
  EXPECT_EQ(ini("skippedVersion"), "1.1.0");
  EXPECT_TRUE(logged("UPDATE skip version 1.1.0"));
  EXPECT_TRUE(cancel->load());
  EXPECT_FALSE(s().restartWhenReady);
  EXPECT_FALSE(s().popupPending);

  // A click on the disabled "Restart and update" does nothing; once idle it restarts.
  pending(Phase::ready);
  // Set before the popup is shown, because the logged line is expected to end in "(disabled)".
  busy = true;
  halvane_update_ui::showPopup(updater());
  EXPECT_TRUE(logged("UPDATE ui popup: Halvane Player 1.1.0 is ready to install | Restart and update (disabled)"));
  press(halvane_update_ui::kPopupPrimary, halvane_update_ui::kPopupPrimary);
  // The missing log line shows that the click was dropped at the disabled button and did not get
  // as far as a restart that is then put off.
  EXPECT_FALSE(logged("ui restart deferred"));
  EXPECT_EQ(closeRequests, 0);
  // The popup is not shown again in between, so the next press has to take the changed busy state
  // into account by itself.
  busy = false;
  press(halvane_update_ui::kPopupPrimary, halvane_update_ui::kPopupPrimary);
  EXPECT_EQ(closeRequests, 1);
  EXPECT_TRUE(logged("UPDATE restart requested to install 1.1.0"));
  EXPECT_FALSE(ui::isWindowVisible(popup));

  // A notice's "OK" returns to the phase the update is in.
  s().phase = Phase::notice;
  s().noticeTitle = "Halvane Player updates";
  halvane_update_ui::showPopup(updater());
  press(halvane_update_ui::kPopupSecondary, halvane_update_ui::kPopupSecondary);
  EXPECT_EQ(s().phase, Phase::ready);
  EXPECT_EQ(s().noticeTitle, "");

  // A minimised main window hides the popup; a new main window replaces it.
  halvane_update_ui::showPopup(updater());
  ui::WindowPlacement placement = ui::windowPlacement(mainWindow);
  placement.minimized = true;
  // layoutPopup() is called by hand after the main window is minimised, so the hiding is tested
  // without relying on a window event.
  ui::setWindowPlacement(mainWindow, placement);
  halvane_update_ui::layoutPopup(updater());
  EXPECT_FALSE(ui::isWindowVisible(popup));
}

TEST_F(UpdatePopup, FreeingTheUpdaterUiDestroysItsWindowsAndLeavesTheMainWindow) {
  const ui::WindowHandle popup = shownPopup();
  ASSERT_NE(popup, nullptr);
  // The state goes away with the updater, so the handles and a share of the worker are copied out
  // first.
  const ui::MessageWindow window = s().messageWindow;
  const std::shared_ptr<halvane_update_ui::Worker> worker = s().worker;
  release();
  EXPECT_FALSE(ui::isWindow(popup));
  EXPECT_FALSE(ui::isMessageWindow(window));
  // The worker object can outlive the updater while a job holds it. Its window is set to 0 so that
  // a late result has no destination.
  EXPECT_EQ(worker->window.load(), 0u) << "a job still running posts nowhere";
  EXPECT_TRUE(ui::isWindow(mainWindow));
}

// A single click has to carry the update through: the scripted download ends on a worker thread,
// its result arrives as a message, and restartWhenReady then turns it into a close request without
// a second click.
TEST_F(UpdatePopup, UpdateNowDownloadsAndRestartsWhenReady) {
  start();
  pending(Phase::available);
  halvane_update_ui::showPopup(updater());
  press(halvane_update_ui::kPopupPrimary, halvane_update_ui::kPopupPrimary);
  EXPECT_TRUE(logged("UPDATE ui update now (phase 2)"));
  EXPECT_TRUE(s().restartWhenReady);
  ASSERT_TRUE(pumpUntil([this] { return closeRequests == 1; })) << "restarted once the download ended";
  EXPECT_TRUE(logged("UPDATE restart requested to install 1.1.0"));
}

TEST_F(UpdatePopup, ReleaseNotesOpenOnlyHttpsAddressesElseShowTheText) {
  start();
  const fs::path bin = root / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  platform::setEnvironment("PATH", bin.string());
  std::vector<std::vector<std::string>> started;
  // Records the argument list of each start and reports success, so the test sees exactly what
  // would have been run.
  platform::setProcessStarterForTesting([&](const platform::ProcessStartRequest& request) {
    started.push_back(request.arguments);
    return platform::ProcessStartResult{true, 42, 0};
  });
  pending(Phase::available);
  std::string hugeLines;
  // 100 lines of 6 bytes are 600 characters, well under the limit of 2000, so it is the limit of
  // 30 lines that cuts this text.
  for (int i = 0; i < 100; ++i) hugeLines += "line.\n";
  // An address is opened if it is https, in upper or lower case, and has no line break; otherwise
  // the notes are shown as plain text, or a fixed sentence when there are none. The text follows
  // the user's language and falls back to the other one when it is empty. The expected cut at 30
  // lines is 30 * 6 - 1 = 179 bytes, which leaves out the last line break before the ellipsis.
  struct Row {
    std::string url, en, vi, language;
    std::string opened;  // empty: nothing is started
    std::string shown;   // the box's text; empty: no box
  } rows[] = {
      {"https://halvane.test/notes?v=1.1.0&x=$(id)", "", "", "", "https://halvane.test/notes?v=1.1.0&x=$(id)", ""},
      {"HTTPS://halvane.test/n", "", "", "", "HTTPS://halvane.test/n", ""},
      {"http://halvane.test/n", "Plain.", "", "", "", "Plain."},
      {"file:///etc/passwd", "", "", "", "", "No release notes were published for this version."},
      {"https://halvane.test/a\nb", "", "", "", "", "No release notes were published for this version."},
      {"", "English.", "Ti\xE1\xBA\xBFng Vi\xE1\xBB\x87t.", "vi_VN.UTF-8", "", "Ti\xE1\xBA\xBFng Vi\xE1\xBB\x87t."},
      {"", "English.", "", "vi_VN.UTF-8", "", "English."},
      {"", "English.", "Ti\xE1\xBA\xBFng Vi\xE1\xBB\x87t.", "en_GB.UTF-8", "", "English."},
      {"", "", "Ti\xE1\xBA\xBFng Vi\xE1\xBB\x87t.", "", "", "Ti\xE1\xBA\xBFng Vi\xE1\xBB\x87t."},
      {"", "<b>bold</b> &amp;", "", "", "", "<b>bold</b> &amp;"},
      // A huge text is cut after a screenful: 2000 UTF-16 units, or 30 lines.
      {"", std::string(1048576, 'x'), "", "", "", std::string(2000, 'x') + "\n\xE2\x80\xA6"},
      {"", hugeLines, "", "", "", hugeLines.substr(0, 30 * 6 - 1) + "\n\xE2\x80\xA6"},
  };
  // These variables take precedence over LANG, so they are removed to let each row's language
  // decide.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) platform::unsetEnvironment(name);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url + row.en.substr(0, 40) + row.language);
    started.clear();
    platform::setEnvironment("LANG", row.language);
    s().pendingManifest.releaseNotesUrl = row.url;
    s().pendingManifest.releaseNotesEn = row.en;
    s().pendingManifest.releaseNotesVi = row.vi;
    // The scripted answer closes the box at once, so showWhatsNew() does not wait for a user.
    // Ending the script returns the boxes that were shown.
    ui::scriptMessageBoxAnswers({ui::kIdOk});
    halvane_update_ui::showWhatsNew(updater());
    const std::vector<ui::ShownMessageBox> boxes = ui::endMessageBoxScript();
    if (row.opened.empty()) {
      EXPECT_TRUE(started.empty());
    } else {
      ASSERT_EQ(started.size(), 1u);
      // The address is a single argument, passed on unchanged and without a shell, so "$(id)"
      // stays plain text.
      EXPECT_EQ(started[0], (std::vector<std::string>{(bin / "xdg-open").string(), row.opened}));
    }
    ASSERT_EQ(boxes.size(), row.shown.empty() ? 0u : 1u);
    if (!row.shown.empty()) {
      EXPECT_EQ(boxes[0].text, row.shown);
      EXPECT_EQ(boxes[0].caption, "What's new in Halvane Player 1.1.0");
      // The mask keeps the icon bits of the type and leaves out the buttons.
      EXPECT_EQ(boxes[0].type & 0xF0u, ui::kMbIconInformation);
    }
  }
  // The first variable that is set and not empty decides.
  platform::setEnvironment("LANGUAGE", "");
  // LANGUAGE is set but empty and is passed over, so LC_ALL decides for English although LANG is
  // Vietnamese. Below, "vi:en" in LANGUAGE wins over LC_ALL, and the first entry of its list
  // counts.
  platform::setEnvironment("LC_ALL", "en_US.UTF-8");
  platform::setEnvironment("LANG", "vi_VN.UTF-8");
  EXPECT_FALSE(platform::userUiLanguageIsVietnamese());
  platform::setEnvironment("LANGUAGE", "vi:en");
  EXPECT_TRUE(platform::userUiLanguageIsVietnamese());
  // Without text and address there is nothing to open.
  s().pendingManifest.releaseNotesUrl.clear();
  s().pendingManifest.releaseNotesEn.clear();
  s().pendingManifest.releaseNotesVi.clear();
  EXPECT_FALSE(halvane_update_ui::releaseNotesExist(updater()));
}

// showMandatoryPrompt() returns when the dialog has closed, so what happens meanwhile is done in
// the function given to whenShown(), which stores what it sees in local variables for checking
// afterwards.
TEST_F(UpdatePopup, RequiredPromptFollowsTheDownloadAndClosesTheApplicationWhenDeclined) {
  start();
  pending(Phase::available, true);
  s().pendingManifest.releaseNotesEn = "Security fixes.";
  s().popupPending = true;
  std::vector<std::string> notes;
  // Starts with the value that fails the check, so the test cannot pass if the function below did
  // not run.
  bool updateEnabledWhileDownloading = true;
  std::string failedButton;
  whenShown([&](ui::WindowHandle dialog) {
    EXPECT_EQ(s().blockingDialog, dialog);
    EXPECT_NE(ui::controlById(dialog, halvane_update_ui::kPromptWhatsNew), nullptr);
    notes.push_back(ui::windowText(ui::controlById(dialog, halvane_update_ui::kPromptMessageNote)));
    notes.push_back(ui::windowText(ui::controlById(dialog, halvane_update_ui::kPromptProgressNote)));
    // No download is running: the phase and the byte counts are written by hand, and 2621440 of
    // 5242880 bytes gives the expected 50 % and 2.5 MB.
    s().phase = Phase::downloading;
    s().worker->received = 2621440;
    s().worker->total = 5242880;
    // Updates the dialog directly, so its text can be read on the next line. onProgress() further
    // down only posts a message, and the messages have to be drained before reading.
    halvane_update_ui::showDownloadProgress(updater(), dialog);
    notes.push_back(ui::windowText(ui::controlById(dialog, halvane_update_ui::kPromptProgressNote)));
    updateEnabledWhileDownloading = ui::isControlEnabled(ui::controlById(dialog, 1));
    s().phase = Phase::downloadFailed;
    s().downloadError = "The connection was reset.";
    halvane_update_ui::onProgress(updater());  // posts the refresh
    ui::drainMessages();
    notes.push_back(ui::windowText(ui::controlById(dialog, halvane_update_ui::kPromptProgressNote)));
    failedButton = ui::windowText(ui::controlById(dialog, 1));
    // Button 1 is the update button, which turns into "Retry" after a failure; button 2 declines.
    // Declining ends the dialog and lets showMandatoryPrompt() return.
    click(dialog, 2);
  });
  halvane_update_ui::showMandatoryPrompt(updater());
  EXPECT_FALSE(s().popupPending);
  // The entries are read by index below, so a wrong count has to stop the test here.
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes[0],
            "Halvane Player 1.1.0 is a required update: version 1.0.0 is no longer supported. Update now to continue, "
            "or quit.");
  EXPECT_EQ(notes[1], "Download size 5.0 MB.");
  EXPECT_EQ(notes[2], "Downloading...  50 %  (2.5 MB of 5.0 MB)");
  EXPECT_FALSE(updateEnabledWhileDownloading);
  EXPECT_EQ(notes[3], "Download failed: The connection was reset.");
  EXPECT_EQ(failedButton, "Retry");
  EXPECT_EQ(s().blockingDialog, nullptr);
  EXPECT_TRUE(logged("UPDATE mandatory update 1.1.0: blocking prompt"));
  EXPECT_TRUE(logged("UPDATE mandatory update declined: closing"));
  EXPECT_EQ(closeRequests, 1);

  // "Update now" downloads, and the prompt ends by itself once the installer is ready: restart.
  pending(Phase::available, true);
  whenShown([&](ui::WindowHandle dialog) {
    click(dialog, 1);
    // Keeps handling messages until the prompt is no longer the active modal window. The handle is
    // just compared and not used, since the dialog may be gone by then.
    pumpUntil([dialog] { return QApplication::activeModalWidget() != dialog; });
  });
  halvane_update_ui::showMandatoryPrompt(updater());
  EXPECT_EQ(s().phase, Phase::ready);
  // One request from declining above and one from the restart here.
  EXPECT_EQ(closeRequests, 2);
  EXPECT_TRUE(logged("UPDATE restart requested to install 1.1.0"));
}

// The dialog is modal, so its controls are read and clicked from inside whenShown() and the
// results are compared after it has closed.
TEST_F(UpdatePopup, SettingsDialogStoresChoicesAndChecksNow) {
  // In a POSIX TZ value the sign counts westwards, so -7 means ahead of UTC.
  platform::setEnvironment("TZ", "XYZ-7");  // seven hours east of UTC, no zone files needed
  ::tzset();
  // Months count from 0 and years from 1900, so this is 7 March 2025, 02:05 UTC. The dialog shows
  // local time, hence 09:05 in the expected note.
  std::tm utc{};
  utc.tm_year = 2025 - 1900;
  utc.tm_mon = 2;
  utc.tm_mday = 7;
  utc.tm_hour = 2;
  utc.tm_min = 5;
  // Converts Unix seconds to file time: 11644473600 seconds lie between 1601 and 1970, and each
  // second has 10000000 ticks. timegm() reads the fields as UTC, so the TZ set above does not
  // shift the value.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(::timegm(&utc)) + 11644473600ull) * 10000000ull;
  start();
  s().settings.lastCheck = std::to_string(ticks);
  s().settings.channel = "nightly";
  s().settings.proxy = "proxy.test:3128";
  s().statusText = "Halvane Player is up to date (1.0.0, nightly channel).";

  std::string installed, latest, lastChecked, checking, statusAfterSave;
  // No list entry has the index -1, so the check for 0 fails if the dialog function did not run.
  int channel = -1;
  bool checkNowDisabledWhileChecking = false;
  whenShown([&](ui::WindowHandle dialog) {
    installed = ui::windowText(ui::controlById(dialog, halvane_update_ui::kSettingsInstalled));
    latest = ui::windowText(ui::controlById(dialog, halvane_update_ui::kSettingsLatest));
    channel = ui::listSelection(ui::controlById(dialog, halvane_update_ui::kSettingsChannel));
    ui::setWindowText(ui::controlById(dialog, halvane_update_ui::kSettingsProxy), "");
    ui::setListSelection(ui::controlById(dialog, halvane_update_ui::kSettingsChannel), 1);
    // The status of the old channel is cleared, so the note shows the last check until the new one runs.
    halvane_update_ui::saveSettingsDialog(updater(), dialog);
    statusAfterSave = s().statusText;
    halvane_update_ui::onProgress(updater());
    ui::drainMessages();
    lastChecked = ui::windowText(ui::controlById(dialog, halvane_update_ui::kSettingsNote));
    // Set before the click; otherwise the check could end before the note and the disabled button
    // are read.
    holdChecks = true;
    click(dialog, halvane_update_ui::kSettingsCheckNow);
    ui::drainMessages();
    checking = ui::windowText(ui::controlById(dialog, halvane_update_ui::kSettingsNote));
    checkNowDisabledWhileChecking =
        !ui::isControlEnabled(ui::controlById(dialog, halvane_update_ui::kSettingsCheckNow));
    holdChecks = false;
    // The flag is cleared when the result has been handled on this thread. Until then the check
    // thread may still be working, so the list of checks is not compared earlier.
    pumpUntil([this] { return !s().checkRunning; });
    click(dialog, 1);
  });
  halvane_update_ui::showSettingsDialog(updater(), nullptr);
  EXPECT_EQ(installed, "1.0.0");
  // No version is pending in this test, so there is no latest version to show.
  EXPECT_EQ(latest, "-");
  EXPECT_EQ(channel, 0) << "an unknown channel selects Stable";
  EXPECT_EQ(statusAfterSave, "");
  EXPECT_EQ(lastChecked, "Last checked: 2025-03-07 09:05");
  EXPECT_EQ(checking, "Checking for updates...");
  EXPECT_TRUE(checkNowDisabledWhileChecking);
  // Exactly one check ran, and with the channel chosen in the dialog, not the one the updater
  // started with.
  EXPECT_EQ(checks, std::vector<std::string>{"beta manual"});
  EXPECT_EQ(ini("channel"), "beta");
  EXPECT_EQ(ini("proxy"), "system") << "an empty proxy is stored as system";
  EXPECT_EQ(s().settingsDialog, nullptr);
  EXPECT_EQ(s().phase, Phase::idle) << "no notice while the dialog was open";
  EXPECT_FALSE(s().popupPending);

  // "Cancel" stores nothing; updates off: the reason, "Check now" stays disabled.
  s().context.enabled = false;
  s().context.disabledReason = "Updates are turned off.";
  std::string note;
  // Starts as true so that the expected false must come from the dialog.
  bool checkNowEnabled = true;
  whenShown([&](ui::WindowHandle dialog) {
    // Typed but then cancelled: the file must still say "system" from the first part of the test.
    ui::setWindowText(ui::controlById(dialog, halvane_update_ui::kSettingsProxy), "none");
    ui::drainMessages();
    note = ui::windowText(ui::controlById(dialog, halvane_update_ui::kSettingsNote));
    checkNowEnabled = ui::isControlEnabled(ui::controlById(dialog, halvane_update_ui::kSettingsCheckNow));
    click(dialog, 2);
  });
  halvane_update_ui::showSettingsDialog(updater(), mainWindow);
  // The reason why updates are off is what the note shows, in place of a status or the time of the
  // last check.
  EXPECT_EQ(note, "Updates are turned off.");
  EXPECT_FALSE(checkNowEnabled);
  EXPECT_EQ(ini("proxy"), "system");
}

}  // namespace

}  // namespace update_ui_popup_test

#pragma once

// The updater UI's state and its parts: the one state record of the UI thread, the phases, the
// worker record shared with the worker threads, the jobs and the messages they post back, and the
// handlers. Everything here runs on the UI thread except the two worker bodies.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/ui_graphics.h"
#include "platform/ui_message_window.h"
#include "platform/ui_window.h"
#include "update/check_result.h"
#include "update/download.h"
#include "update/manifest.h"
#include "update/update_context.h"
#include "update/update_settings.h"
#include "update/update_ui.h"

namespace halvane_update_ui {

enum class Phase : std::int32_t {
  idle = 0,
  checking = 1,
  available = 2,
  downloading = 3,
  ready = 4,
  downloadFailed = 5,
  notice = 6,
};

// Messages of the message window.
inline constexpr unsigned kCheckResultMessage = platform::ui::kWmApp + 0x51;
inline constexpr unsigned kProgressMessage = platform::ui::kWmApp + 0x52;
inline constexpr unsigned kDownloadResultMessage = platform::ui::kWmApp + 0x53;

// Timers of the message window: the start-up check, the periodic check, the popup's refresh.
inline constexpr unsigned kStartupCheckTimer = 1;
inline constexpr unsigned kPeriodicCheckTimer = 2;
inline constexpr unsigned kPopupTimer = 3;
inline constexpr unsigned kStartupCheckDelayMs = 4000;
inline constexpr unsigned kPeriodicCheckMs = 600000;
inline constexpr unsigned kPopupRefreshMs = 1000;
inline constexpr std::uint64_t kProgressPostMs = 200;
inline constexpr std::uint64_t kRestartGraceMs = 120000;

// Shared by the UI and every running job. The numbers are atomics the threads write with exchanges.
struct Worker {
  std::atomic<std::uint64_t> received{0};  // installer bytes received so far
  std::atomic<std::uint64_t> total{0};     // the installer's size
  // Where results are posted; 0 once the exit hook has run, so no result is posted any more.
  std::atomic<platform::ui::MessageWindow> window{0};
  std::atomic<std::uint64_t> lastProgressPost{0};  // tick count (ms) of the last progress message
  // The cancel flag of the current download job. Each job has its own, so that a job the UI has left
  // behind stays cancelled when the next one starts. UI thread only.
  std::shared_ptr<std::atomic<bool>> currentCancel;
};

// Asks the current download job to stop.
void cancelCurrentDownload(Worker& worker);

// A check's result as the check thread posts it.
struct CheckMessage : platform::ui::MessagePayload {
  halvane_update::CheckResult result;
  bool manual = false;
  bool startup = false;
};

// A download's result as the download thread posts it.
struct DownloadResult : platform::ui::MessagePayload {
  bool ok = false;
  std::filesystem::path installer;
  std::string error;
  std::string version;
  std::uint64_t job = 0;  // the job that produced it
};

// The engine's check and download, replaceable for tests.
using CheckFunction =
    std::function<halvane_update::CheckResult(const halvane_update::Context&, halvane_update::Settings&, bool manual)>;
using DownloadFunction = std::function<std::filesystem::path(
    const halvane_update::Context&, const halvane_update::Settings&, const halvane_update::ManifestFile&,
    const halvane_update::ProgressCallback&, const std::atomic<bool>* cancel)>;

struct CheckJob {
  std::shared_ptr<Worker> worker;
  halvane_update::Context context;
  halvane_update::Settings settings;
  bool manual = false;
  bool startup = false;
  CheckFunction check;
};

struct DownloadJob {
  std::shared_ptr<Worker> worker;
  halvane_update::Context context;
  halvane_update::Settings settings;
  halvane_update::ManifestFile entry;
  std::string version;
  std::uint64_t id = 0;
  std::shared_ptr<std::atomic<bool>> cancel;
  DownloadFunction download;
};

// Hit-test data of the popup.
struct PopupElements {
  std::array<platform::ui::Rect, 5> rects{};
  std::array<bool, 5> active{};
  int hot = -1;
  int pressed = -1;
};

struct State {
  bool started = false;
  halvane_update::Context context;
  halvane_update::Settings settings;  // written back into update.ini at every change
  HostCallbacks callbacks;
  platform::ui::MessageWindow messageWindow = 0;
  platform::ui::WindowHandle popupWindow = nullptr;
  platform::ui::WindowHandle popupOwner = nullptr;
  std::shared_ptr<Worker> worker;
  bool checkRunning = false;
  bool downloadRunning = false;
  Phase phase = Phase::idle;
  halvane_update::Manifest pendingManifest;  // the newest available version found by a check
  bool hasPendingManifest = false;
  bool mandatory = false;
  std::filesystem::path downloadedInstaller;  // the verified installer of the pending version
  std::string downloadError;                  // the last download failure, web addresses masked
  std::string noticeTitle;
  std::string noticeBody;
  bool popupPending = false;  // the popup is to be shown (it waits while there is no main window)
  bool restartWhenReady = false;
  bool expiredNoticeShown = false;
  bool restartRequested = false;
  std::uint64_t restartDeadline = 0;  // tick count (ms) until which the exit hook relaunches
  std::string statusText;
  platform::ui::WindowHandle settingsDialog = nullptr;
  platform::ui::WindowHandle blockingDialog = nullptr;
  PopupElements popupElements;
  // The download job whose result counts; a result of another job is dropped.
  std::uint64_t currentDownloadJob = 0;
  std::uint64_t lastDownloadJob = 0;
};

// The one state record (UI thread only).
State& state();

// The steady clock in milliseconds.
std::uint64_t tickCount();

// The main window when the callback names a live one, else null.
platform::ui::WindowHandle mainWindowHandle();
// Whether the pending version is the one the user skipped.
bool isPendingVersionSkipped();
// True with the reason while the application asks a restart to wait.
bool applicationBusy(std::string& reason);
// Writes the settings into update.ini in the context's data folder.
void saveSettings();
// The product's display name.
std::string productName();
// The running version's text ("dev" without one).
std::string currentVersionText();

// The message window's timers and messages.
void onTimer(unsigned id);
void onCheckResult(std::unique_ptr<CheckMessage> message);
void onProgress();
void onDownloadResult(std::unique_ptr<DownloadResult> result);

// The status line of a check result.
std::string statusTextFor(const halvane_update::CheckResult& result);

// The report of the last apply (at start).
void reportLastApply();

// The popup and the mandatory prompt.
void showPopup();
void hidePopup();
void layoutPopup();
void showMandatoryPrompt();
bool popupAlive();

// The worker bodies.
void checkWorker(std::unique_ptr<CheckJob> job);
void downloadWorker(std::unique_ptr<DownloadJob> job);

// Test seams: the engine's check and download (empty: the engine's own), worker threads that cannot be
// made, and a fresh state (the old message window is destroyed, so results of old jobs are dropped).
struct EngineForTesting {
  CheckFunction check;
  DownloadFunction download;
  bool failThreadStart = false;
};
void setEngineForTesting(EngineForTesting engine);
void resetForTesting();
// The worker threads whose bodies have not ended yet.
int runningWorkerThreads();

}  // namespace halvane_update_ui

#pragma once

// The updater UI's context and its parts: the state record of the UI thread, the phases, the worker
// record shared with the worker threads, the jobs and the messages they post back, the window
// procedures and the handlers. Everything here runs on the UI thread except the two worker bodies.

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
#include "ui/themed_dialog.h"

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

// The engine's check and download; empty: the engine's own (tests put scripted ones).
struct EngineForTesting {
  CheckFunction check;
  DownloadFunction download;
  bool failThreadStart = false;  // worker threads cannot be made
};

// The context of the updater UI (UI thread only): the state, the engine, and the procedures of the
// message window, the popup and the two dialogs, which act on this context. Freeing it destroys the
// popup and the message window, so results of jobs still running are dropped.
struct UiContext {
  UiContext();
  ~UiContext();
  UiContext(const UiContext&) = delete;
  UiContext& operator=(const UiContext&) = delete;

  State state;
  EngineForTesting engine;
  std::unique_ptr<platform::ui::MessageWindowEvents> messageProcedure;
  std::unique_ptr<platform::ui::WindowEvents> popupProcedure;
  std::unique_ptr<player::DialogProcedure> promptProcedure;
  std::unique_ptr<player::DialogProcedure> settingsProcedure;
};

// The procedures of the popup and the two dialogs, acting on the context.
std::unique_ptr<platform::ui::WindowEvents> makePopupProcedure(UiContext& ui);
std::unique_ptr<player::DialogProcedure> makeMandatoryPromptProcedure(UiContext& ui);
std::unique_ptr<player::DialogProcedure> makeSettingsDialogProcedure(UiContext& ui);

// The steady clock in milliseconds.
std::uint64_t tickCount();

// The main window when the callback names a live one, else null.
platform::ui::WindowHandle mainWindowHandle(const UiContext& ui);
// Whether the pending version is the one the user skipped.
bool isPendingVersionSkipped(const UiContext& ui);
// True with the reason while the application asks a restart to wait.
bool applicationBusy(const UiContext& ui, std::string& reason);
// Writes the settings into update.ini in the context's data folder.
void saveSettings(const UiContext& ui);
// The product's display name.
std::string productName(const UiContext& ui);
// The running version's text ("dev" without one).
std::string currentVersionText(const UiContext& ui);

// The message window's timers and messages.
void onTimer(UiContext& ui, unsigned id);
void onCheckResult(UiContext& ui, std::unique_ptr<CheckMessage> message);
void onProgress(UiContext& ui);
void onDownloadResult(UiContext& ui, std::unique_ptr<DownloadResult> result);

// The status line of a check result.
std::string statusTextFor(const UiContext& ui, const halvane_update::CheckResult& result);

// The report of the last apply (at start).
void reportLastApply(UiContext& ui);

// --- The popup -----------------------------------------------------------------------------------

// Popup elements by index.
inline constexpr int kPopupPrimary = 0;
inline constexpr int kPopupSecondary = 1;
inline constexpr int kPopupTertiary = 2;
inline constexpr int kPopupWhatsNew = 3;
inline constexpr int kPopupClose = 4;

// What the popup shows, rebuilt from the state whenever it is needed.
struct PopupContent {
  std::string title;
  std::string body;       // wrapped below the title
  std::string primary;    // button 0 (right-most, accent style); empty: no such button
  std::string secondary;  // button 1, left of the primary
  std::string tertiary;   // button 2, at the left edge
  bool hasWhatsNew = false;
  bool hasProgress = false;
  bool primaryDisabled = false;
};
PopupContent popupContent(const UiContext& ui);

// The popup's size and element rectangles (client pixels) for a content at a scale.
struct PopupLayout {
  int width = 0;
  int height = 0;
  std::array<platform::ui::Rect, 5> rects{};
  std::array<bool, 5> active{};
};
PopupLayout computePopupLayout(const PopupContent& content, float scale);

// What the painter needs besides the content.
struct PopupPaint {
  const PopupContent* content = nullptr;
  const PopupElements* elements = nullptr;
  float scale = 1.0f;
  bool mandatory = false;
  std::uint64_t received = 0;  // the download's bytes, for the progress bar
  std::uint64_t total = 0;
};
// Paints the popup's client area (width x height) into the context.
void drawPopup(platform::ui::Dc& dc, int width, int height, const PopupPaint& paint);

void showPopup(UiContext& ui);
void hidePopup(UiContext& ui);
void layoutPopup(UiContext& ui);
// Paints the popup window through a buffer of its client size.
void paintPopup(const UiContext& ui, platform::ui::WindowHandle popup, platform::ui::Dc& dc);
// The popup window's events.
platform::ui::WindowEvents& popupProc(UiContext& ui);
// The lowest index of an active element whose rectangle holds the client point, else -1.
int hitTestPopup(const UiContext& ui, platform::ui::Point client);
// The action of an element (0 to 4).
void onPopupButton(UiContext& ui, int index);
bool popupAlive(const UiContext& ui);

// A byte count in megabytes ("5.0 MB", "10 MB").
std::string formatSize(std::uint64_t bytes);

// --- Release notes and the mandatory prompt ---------------------------------------------------------

// Whether the pending version has release notes: an address to open or a text for the user's language.
bool releaseNotesExist(const UiContext& ui);
// Opens the release notes: the address in the browser, else the text in a message box.
void showWhatsNew(const UiContext& ui);

// Dialog item ids of the mandatory prompt.
inline constexpr std::uint16_t kPromptMessageNote = 3101;
inline constexpr std::uint16_t kPromptProgressNote = 3102;
inline constexpr std::uint16_t kPromptWhatsNew = 3103;
inline constexpr unsigned kPromptTimerMs = 250;

void showMandatoryPrompt(UiContext& ui);
player::DialogProcedure& mandatoryPromptProc(UiContext& ui);
// Refreshes the prompt's progress line and its button; ends the prompt once the update is ready to
// install and the user asked for it.
void showDownloadProgress(const UiContext& ui, platform::ui::WindowHandle prompt);

// --- The settings dialog -------------------------------------------------------------------------------

inline constexpr std::uint16_t kSettingsInstalled = 3201;
inline constexpr std::uint16_t kSettingsChannel = 3202;
inline constexpr std::uint16_t kSettingsAutoCheck = 3203;
inline constexpr std::uint16_t kSettingsAutoDownload = 3204;
inline constexpr std::uint16_t kSettingsProxy = 3205;
inline constexpr std::uint16_t kSettingsNote = 3206;
inline constexpr std::uint16_t kSettingsCheckNow = 3207;
inline constexpr std::uint16_t kSettingsLatest = 3208;
inline constexpr unsigned kSettingsTimerMs = 500;
// The timer id of both dialogs' refresh.
inline constexpr unsigned kDialogRefreshTimer = 1;

// The frame both update dialogs share: while it is open the dialog is the context's settings or
// blocking dialog, its refresh timer runs at the dialog's period, Cancel ends it, and the other
// commands go to the dialog.
class UpdateDialogProcedure : public player::DialogProcedure {
 public:
  UpdateDialogProcedure(UiContext& ui, platform::ui::WindowHandle State::*openDialog, unsigned refreshMs)
      : ui_(ui), openDialog_(openDialog), refreshMs_(refreshMs) {}
  bool initDialog(platform::ui::WindowHandle dialog) final;
  void command(platform::ui::WindowHandle dialog, int id) final;
  void timer(platform::ui::WindowHandle dialog, unsigned id) final;
  void destroy(platform::ui::WindowHandle dialog) final;

 protected:
  // The controls exist: fills them.
  virtual void fill(platform::ui::WindowHandle dialog) = 0;
  // The first refresh once the timer runs: at once, unless the dialog posts it.
  virtual void firstRefresh(platform::ui::WindowHandle dialog) { refresh(dialog); }
  virtual void refresh(platform::ui::WindowHandle dialog) = 0;
  // A command other than Cancel.
  virtual void dialogCommand(platform::ui::WindowHandle dialog, int id) = 0;

  UiContext& ui_;

 private:
  platform::ui::WindowHandle State::*openDialog_;
  unsigned refreshMs_;
};

player::DialogProcedure& settingsDialogProc(UiContext& ui);
// Stores the dialog's controls into the settings and writes update.ini.
void saveSettingsDialog(UiContext& ui, platform::ui::WindowHandle dialog);

// The worker bodies.
void checkWorker(std::unique_ptr<CheckJob> job);
void downloadWorker(std::unique_ptr<DownloadJob> job);

// The worker threads whose bodies have not ended yet.
int runningWorkerThreads();

}  // namespace halvane_update_ui

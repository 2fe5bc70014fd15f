// The updater UI's worker threads: the update check and the installer download, each on a detached
// thread with its own copies, reporting only by posting to the message window.

#include <system_error>
#include <thread>

#include "update/download.h"
#include "update/update_check.h"
#include "update/update_log.h"
#include "update/update_ui_state.h"

namespace halvane_update_ui {

namespace {
namespace update_ui_workers_local {

// Trivially destructible, so they may be used while the process ends.
std::atomic<bool> g_threadsStarted{false};
std::atomic<int> g_threadsRunning{0};

// Runs the body with the job on a new detached thread; the thread owns the job from then on. False
// with the reason when no thread can be made (the job stays with the caller).
template <class Job>
bool launch(const EngineForTesting& engine, std::unique_ptr<Job>& job, void (*body)(std::unique_ptr<Job>),
            std::string& error) {
  if (engine.failThreadStart) {
    error = std::make_error_code(std::errc::resource_unavailable_try_again).message();
    return false;
  }
  try {
    g_threadsStarted.store(true);
    g_threadsRunning.fetch_add(1);
    std::thread(
        [body](Job* owned) {
          body(std::unique_ptr<Job>(owned));
          g_threadsRunning.fetch_sub(1);
        },
        job.get())
        .detach();
    job.release();
    return true;
  } catch (const std::system_error& e) {
    g_threadsRunning.fetch_sub(1);
    error = e.what();
    return false;
  }
}

std::string exceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace update_ui_workers_local
}  // namespace

bool workerThreadsStarted() { return update_ui_workers_local::g_threadsStarted.load(); }

int runningWorkerThreads() { return update_ui_workers_local::g_threadsRunning.load(); }

void cancelCurrentDownload(Worker& worker) {
  if (worker.currentCancel) worker.currentCancel->exchange(true);
}

void startCheck(UiContext& ui, bool manual, bool startup) {
  State& s = ui.state;
  if (s.checkRunning || !platform::ui::isMessageWindow(s.messageWindow)) return;
  s.checkRunning = true;
  if (s.phase == Phase::idle || s.phase == Phase::downloadFailed) s.phase = Phase::checking;
  s.statusText = "Checking for updates...";

  auto job = std::make_unique<CheckJob>();
  job->worker = s.worker;
  job->context = s.context;
  job->settings = s.settings;
  job->manual = manual;
  job->startup = startup;
  job->check = ui.engine.check;
  std::string error;
  if (update_ui_workers_local::launch(ui.engine, job, &checkWorker, error)) return;
  // Without a thread the check ends at once as a failed one, which clears the flag.
  halvane_update::appendLog("check thread not started: " + error);
  auto message = std::make_unique<CheckMessage>();
  message->result.message = error;
  message->manual = manual;
  message->startup = startup;
  onCheckResult(ui, std::move(message));
}

void checkWorker(std::unique_ptr<CheckJob> job) {
  auto message = std::make_unique<CheckMessage>();
  message->manual = job->manual;
  message->startup = job->startup;
  try {
    message->result = job->check ? job->check(job->context, job->settings, job->manual)
                                 : halvane_update::checkForUpdate(job->context, job->settings, job->manual);
  } catch (...) {
    message->result = halvane_update::CheckResult{};
    message->result.message = update_ui_workers_local::exceptionText();
  }
  const halvane_update::CheckStatus status = message->result.status;
  if (status != halvane_update::CheckStatus::error && status != halvane_update::CheckStatus::disabled)
    message->result.message += '\x01' + job->settings.lastCheck;
  // A result that cannot be posted is freed here.
  platform::ui::postMessage(job->worker->window.load(), kCheckResultMessage, std::move(message));
}

void startDownload(UiContext& ui) {
  State& s = ui.state;
  if (s.downloadRunning || !s.hasPendingManifest || !platform::ui::isMessageWindow(s.messageWindow)) return;
  const std::optional<halvane_update::ManifestFile> entry = halvane_update::installerFile(s.pendingManifest);
  if (!entry) return;
  const std::filesystem::path cached = halvane_update::cachedDownload(s.context, *entry);
  if (!cached.empty()) {
    s.downloadedInstaller = cached;
    s.phase = Phase::ready;
    return;
  }

  s.downloadRunning = true;
  s.phase = Phase::downloading;
  s.downloadError.clear();
  auto job = std::make_unique<DownloadJob>();
  job->cancel = std::make_shared<std::atomic<bool>>(false);
  s.worker->currentCancel = job->cancel;
  s.worker->received.exchange(0);
  s.worker->total.exchange(entry->size);
  job->worker = s.worker;
  job->context = s.context;
  job->settings = s.settings;
  job->entry = *entry;
  job->version = s.pendingManifest.version;
  job->id = ++s.lastDownloadJob;
  job->download = ui.engine.download;
  s.currentDownloadJob = job->id;
  const std::uint64_t id = job->id;
  std::string error;
  if (update_ui_workers_local::launch(ui.engine, job, &downloadWorker, error)) return;
  // Without a thread the download fails at once, which clears the flag.
  auto result = std::make_unique<DownloadResult>();
  result->error = error;
  result->version = s.pendingManifest.version;
  result->job = id;
  onDownloadResult(ui, std::move(result));
}

void downloadWorker(std::unique_ptr<DownloadJob> job) {
  auto result = std::make_unique<DownloadResult>();
  result->version = job->version;
  result->job = job->id;
  const std::shared_ptr<Worker> worker = job->worker;
  const std::shared_ptr<std::atomic<bool>> cancel = job->cancel;
  const halvane_update::ProgressCallback progress = [worker, cancel](halvane_update::Progress p) {
    // A job the UI has left behind no longer reports.
    if (cancel->load()) return;
    worker->received.exchange(p.received);
    worker->total.exchange(p.total);
    const std::uint64_t now = tickCount();
    if (now - worker->lastProgressPost.load() < kProgressPostMs) return;
    worker->lastProgressPost.exchange(now);
    if (const platform::ui::MessageWindow window = worker->window.load())
      platform::ui::postMessage(window, kProgressMessage, nullptr);
  };
  try {
    result->installer = job->download ? job->download(job->context, job->settings, job->entry, progress, cancel.get())
                                      : halvane_update::downloadUpdate(job->context, job->settings, job->entry,
                                                                       progress, cancel.get());
    result->ok = true;
  } catch (...) {
    result->error = update_ui_workers_local::exceptionText();
  }
  platform::ui::postMessage(worker->window.load(), kDownloadResultMessage, std::move(result));
}

}  // namespace halvane_update_ui

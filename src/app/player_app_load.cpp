// The scene open request from the package's own file on: the held package file, cover and logo,
// the GPU check, the graphics-memory question, and the start of the load thread.

#include <iostream>
#include <system_error>

#include "app/load_thread.h"
#include "app/package_entry.h"
#include "app/player_app.h"
#include "scene/text_helpers.h"
#include "navigation/thumbnail_bitmap.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "platform/ui_message_box.h"
#include "ui/themed_message_box.h"

namespace player {

namespace {
namespace player_app_load_local {

// This exit code goes with a failed GPU check; onLoadFailed uses the same 4 for its GPU-class
// errors and 5 for package errors.
constexpr std::int32_t kGpuExitCode = 4;

// An empty entry, a read error and a decoding exception all end as a null image, so a damaged
// cover or logo does not stop the project from opening.
std::unique_ptr<UiImage> packageImage(const std::filesystem::path& path, const std::string& member) {
  try {
    const std::vector<std::uint8_t> bytes = readPackageEntry(path, member);
    if (bytes.empty()) return nullptr;
    return decodeThumbnailBitmap(bytes, 0, 0);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace player_app_load_local
}  // namespace

// Adapter name and driver version pass through logSafe because they come from the system. Feature
// level and shader model are written in hex, the DXR tier in decimal. The caller adds the line
// break.
std::string gpuCheckLogLine(const GpuCheckResult& check) {
  return "PLAYER GPU adapter=\"" + platform::logSafe(check.adapterName) +
         "\" vram_mb=" + platform::formatUInt(check.dedicatedVideoMemoryMb) +
         " driver=" + platform::logSafe(check.driverVersion) + " feature_level=0x" +
         platform::formatHex(check.featureLevel) + " dxr=" + platform::formatInt(check.dxrTier) + " sm=0x" +
         platform::formatHex(static_cast<std::uint32_t>(check.shaderModel));
}

std::string graphicsMemoryQuestion(std::uint64_t requiredMb, const std::string& adapterName, std::uint64_t availableMb) {
  return "This project needs about " + platform::formatUInt(requiredMb) + " MB of graphics memory; \"" + adapterName +
         "\" has " + platform::formatUInt(availableMb) +
         " MB.\n\nHalvane Player will reduce texture resolution to fit, but it may run slowly or fail. Open it "
         "anyway?";
}

// Returns false when no load may start; by then the error page or the start page has been chosen,
// so startLoad has nothing left to do. A reload does not come through here.
bool PlayerApp::prepareLoad(const std::filesystem::path& path, const k3pkg::Manifest& manifest) {
  // The package file is held from here to the next request that gets this far.
  packageFile = platform::File();
  std::error_code ec;
  // The error_code overload reports a failed lookup as "not a folder" instead of throwing. Folders
  // are not held, and a file that cannot be opened here leaves packageFile empty without ending
  // the request.
  if (!std::filesystem::is_directory(path, ec)) {
    int code = 0;
    if (std::optional<platform::File> held = platform::File::tryOpen(path, platform::File::Mode::read, code)) {
      packageFile = std::move(*held);
    }
  }

  uiState.title = manifest.title;
  if (window) window->setTitle(manifest.title);

  uiState.coverImage = player_app_load_local::packageImage(path, manifest.cover);
  // startLoad has already reset logoImage, so a manifest without a logo file leaves it null.
  if (!manifest.logo.file.empty()) {
    uiState.logoImage = player_app_load_local::packageImage(path, manifest.logo.file);
    uiState.logo.file = manifest.logo.file;
    uiState.logo.corner = manifest.logo.corner;
    uiState.logo.sizePercent = manifest.logo.sizePercent;
    uiState.logo.opacity = manifest.logo.opacity;
    uiState.logo.onLoading = manifest.logo.onLoading;
    uiState.logo.watermark = manifest.logo.watermark;
  }

  // The GPU check, once per run (a failed check is made again by the next request).
  if (gpuCheckPending) {
    // The pending flag is cleared only at the end of this method, so declining the memory question
    // also causes a new check on the next request.
    gpuCheck = checkGpuRequirements();
    std::cout << gpuCheckLogLine(gpuCheck) + "\n" << std::flush;
  }
  if (!gpuCheck.ok) {
    reportError(gpuCheck.errorCode, "This PC cannot run Halvane Player.", gpuCheck.userMessage, player_app_load_local::kGpuExitCode);
    return false;
  }

  const std::uint64_t requiredMb = manifest.minVramMb;
  const std::uint64_t availableMb = gpuCheck.dedicatedVideoMemoryMb;
  // A zero on either side skips the question, since there is nothing to compare. With 8192 MB
  // required, an adapter with 6144 MB leads to the question and one with exactly 8192 MB does not.
  if (requiredMb > 0 && availableMb > 0 && availableMb < requiredMb) {
    const std::string question = graphicsMemoryQuestion(requiredMb, gpuCheck.adapterName, availableMb);
    writeEvent(eventLog, "vram_warning",
               {EventField::fromInt("required_mb", static_cast<std::int64_t>(requiredMb)),
                EventField::fromInt("adapter_mb", static_cast<std::int64_t>(availableMb))});
    // A scripted or hidden run goes on without the question, which would wait for an answer from a
    // user; the event above records the shortage in either case.
    if (options.inputScript.empty() && !options.hidden) {
      const int answer = themedMessageBox(window ? window->handle() : nullptr, question, "Halvane Player",
                                                  platform::ui::kMbYesNo | platform::ui::kMbIconWarning);
      // Only an explicit Yes continues; every other result returns to the start page.
      if (answer != platform::ui::kIdYes) {
        uiState.mode = kUiModeStartPage;
        if (window) window->layout();
        return false;
      }
    }
  }
  gpuCheckPending = false;
  return true;
}

// startLoad calls this with the parsed manifest for a new package and without one for a reload.
void PlayerApp::launchLoad(const std::filesystem::path& path, bool reload,
                           std::shared_ptr<const k3pkg::ParsedManifest> manifest) {
  if (window) window->layout();
  // announceSceneReady measures load_seconds from this moment, so reading the manifest and waiting
  // for the memory question are not counted.
  loadStartTime = platform::steadyNow();
  loadJob = std::make_unique<LoadJob>();

  auto args = std::make_unique<LoadThreadArgs>();
  // The thread gets a plain pointer while loadJob keeps ownership, so the job must outlive the
  // thread's work; onSceneReady joins the thread before it takes the job.
  args->job = loadJob.get();
  // If the job returns this package with the same content folder, onSceneReady skips
  // takeOverProject and the current edits survive the reload.
  if (reload && openedPackage) args->package = openedPackage;
  args->cacheFolder = options.cacheFolder;
  args->verifyHashes = options.verifyHashes;
  args->packagePath = path;
  args->manifest = std::move(manifest);
  // For a new package this is the default project startLoad has just set; for a reload it is the
  // project in use.
  args->project = project;
  args->width = static_cast<std::uint32_t>(renderWidth);
  args->height = static_cast<std::uint32_t>(renderHeight);
  args->kernelFolder = executablePath().parent_path();
  args->viewportWindow = window ? window->viewportHandle() : nullptr;
  loadThread = startLoadThread(std::move(args));
}

}  // namespace player

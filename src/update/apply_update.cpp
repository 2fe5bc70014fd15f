/*
 * Hands a downloaded installer over to a separate Python helper process. applyUpdate first refuses
 * an expired manifest, then writes the helper script, then the request that describes the job, and
 * last starts the helper with the request's path. The order matters, because the helper needs both
 * files on disk when it starts. All files it names, apart from the installer and the program
 * itself, lie in the settings folder. Failures inside are thrown as exceptions and turned into one
 * error text, a log line and a false result.
 */
#include "update/apply_update.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "apply_update_script.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process_start.h"
#include "platform/text.h"
#include "update/download.h"
#include "update/offer.h"
#include "update/update_json.h"
#include "update/update_log.h"
#include "update/update_settings.h"

namespace halvane_update {

namespace fs = std::filesystem;
namespace {
namespace apply_update_local {

constexpr const char* kPython = "/usr/bin/python3";

// The program's own arguments, without the program itself.
std::vector<std::string> ownArguments() {
  // The first element is the program itself, so it is dropped; an unreadable or empty command line
  // gives no arguments.
  std::optional<std::vector<std::string>> commandLine = platform::ownCommandLine();
  if (!commandLine || commandLine->empty()) return {};
  return {commandLine->begin() + 1, commandLine->end()};
}

}  // namespace apply_update_local
}  // namespace

std::string_view applyHelperScript() { return kApplyHelperScript; }

std::vector<std::string> installerArguments(const Context& context, bool visibleProgress, const fs::path& logPath) {
  // Each switch is one element of a vector, so a folder with spaces after "/DIR=" needs no quotes
  // of its own.
  std::vector<std::string> arguments = {visibleProgress ? "/SILENT" : "/VERYSILENT", "/SUPPRESSMSGBOXES",
                                        "/NORESTART", "/NOCANCEL", "/DIR=" + context.installRoot.string()};
  if (!logPath.empty()) arguments.push_back("/LOG=" + logPath.string());
  return arguments;
}

bool applyUpdate(const Context& context, const Manifest& manifest, const fs::path& installer, bool relaunch,
                 bool visibleProgress, std::string& error) {
  const Settings settings = readSettings(context.settingsFolder);
  // Expiry is judged by trustedNow from the stored settings and before anything is written, so a
  // refused update leaves no script or request behind.
  if (isManifestExpired(manifest, trustedNow(settings))) {
    error = "the update manifest has expired; the update is not installed";
    appendLog("apply refused: " + manifest.version + " " + error);
    return false;
  }
  const std::string slug = productSlug(context.product);
  try {
    platform::createDirectories(context.settingsFolder);
    const fs::path script = context.settingsFolder / "apply-update.py";
    try {
      // The script is written anew for each update, so the helper always matches the running
      // program; mode 0600 limits it to the user.
      platform::writeFileAtomically(script, applyHelperScript(), 0600);
    } catch (const std::exception&) {
      // The inner handlers replace the low-level error with a text that tells which of the two
      // files failed.
      throw std::runtime_error("cannot write the update helper");
    }

    ApplyRequest request;
    // The helper needs this process id to know which program must end before the installer runs.
    request.pid = platform::currentProcessId();
    request.product = slug;
    request.from = context.installedVersion;
    request.version = manifest.version;
    request.setup = installer.string();
    const std::optional<ManifestFile> entry = installerFile(manifest);
    request.sha256 = entry ? entry->sha256 : std::string();
    request.setupLog = (context.settingsFolder / setupLogName(slug, manifest.version)).string();
    // The same log path goes into the request and into the installer's "/LOG=" switch, so the two
    // must be set from one value.
    request.arguments = installerArguments(context, visibleProgress, request.setupLog);
    request.installRoot = context.installRoot.string();
    request.exe = context.exePath.string();
    request.exeArguments = apply_update_local::ownArguments();
    request.relaunch = relaunch;
    // readLastApply looks for exactly this file name in the settings folder, so both places must
    // change together.
    request.result = (context.settingsFolder / "last-apply.json").string();
    request.log = (context.settingsFolder / "update.log").string();
    const fs::path requestPath = context.settingsFolder / "apply-request.json";
    try {
      platform::writeFileAtomically(requestPath, applyRequestText(request), 0600);
    } catch (const std::exception&) {
      throw std::runtime_error("cannot write the update request");
    }

    // An argument vector: no shell and no command line; the helper outlives the program in a
    // session of its own, from the settings folder, with nothing on its standard streams.
    platform::ProcessStartRequest start;
    start.program = apply_update_local::kPython;
    // The interpreter path appears again as the first argument, the usual place of the program
    // name. "-I" isolates Python from the user's environment and site packages, and "-B" keeps it
    // from writing bytecode files.
    start.arguments = {apply_update_local::kPython, "-I", "-B", script.string(), "-Request", requestPath.string()};
    start.workingFolder = context.settingsFolder;
    start.newSession = true;
    start.nullStandardStreams = true;
    platform::ProcessStartResult started = platform::startProcess(start);
    if (!started.started) {
      // A start that fails with a new session is tried once more without one; the error reported
      // below is that of the second try.
      start.newSession = false;
      started = platform::startProcess(start);
    }
    if (!started.started)
      throw std::runtime_error("cannot start the update helper (error " + platform::formatInt(started.error) + ")");
  } catch (const std::exception& e) {
    error = e.what();
    appendLog("apply failed: " + error);
    return false;
  }
  appendLog("apply " + slug + " " + context.installedVersion + " -> " + manifest.version +
            " helper started (relaunch=" + (relaunch ? "yes" : "no") + ")");
  // True means only that the helper is running; the outcome of the installation is known later,
  // through readLastApply.
  return true;
}

}  // namespace halvane_update

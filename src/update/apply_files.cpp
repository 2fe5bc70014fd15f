/*
 * Turns an update request into JSON text, names the installer's log, and reads back the outcome
 * left by an earlier update. The writing side builds its text member by member through
 * appendJsonMember, which quotes keys but expects values already encoded. The reading side deletes
 * the record once it has the content, then tidies the updates and settings folders. The deletions
 * ignore errors, so a file that cannot be removed does not stop the caller.
 */
#include "update/apply_update.h"

#include <algorithm>
#include <system_error>

#include "platform/files.h"
#include "platform/text.h"
#include "update/update_json.h"

namespace halvane_update {

namespace fs = std::filesystem;
namespace {
namespace apply_files_local {

constexpr std::uint64_t kLastApplyLimit = 1048576;

// The separator goes before every item but the first, so a and b give ["a", "b"] and an empty list
// gives [].
std::string jsonArray(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + jsonQuote(items[i]);
  return text + "]";
}

// Deletes every ".run" and ".partial" entry of the folder (errors ignored).
void removeInstallers(const fs::path& folder) {
  // A folder that cannot be opened sets error, and the loop then ends before its first pass.
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string extension = it->path().extension().string();
    std::error_code ignored;
    if (extension == ".run" || extension == ".partial") fs::remove(it->path(), ignored);
  }
}

// Keeps the three newest "setup-*.log" files of the folder; a time that cannot be read is older than any.
void keepNewestSetupLogs(const fs::path& folder) {
  std::vector<std::pair<std::uint64_t, fs::path>> logs;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    if (path.filename().string().rfind("setup-", 0) != 0 || path.extension().string() != ".log") continue;
    logs.emplace_back(platform::lastWriteFileTime(path).value_or(0), path);
  }
  // Logs with equal times keep their listing order; with five logs, indexes 3 and 4 are the ones
  // removed below.
  std::stable_sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 3; i < logs.size(); ++i) {
    std::error_code ignored;
    fs::remove(logs[i].second, ignored);
  }
}

}  // namespace apply_files_local
}  // namespace

// The value goes in unchanged, so strings must pass through jsonQuote first, while numbers,
// booleans and arrays go in as they are.
void appendJsonMember(std::string& text, std::string_view key, std::string_view encodedValue, bool last) {
  text += "  ";
  text += jsonQuote(key);
  text += ": ";
  text += encodedValue;
  text += last ? "\n" : ",\n";
}

std::string applyRequestText(const ApplyRequest& r) {
  std::string text = "{\n";
  appendJsonMember(text, "pid", platform::formatUInt(r.pid), false);
  appendJsonMember(text, "product", jsonQuote(r.product), false);
  appendJsonMember(text, "from", jsonQuote(r.from), false);
  appendJsonMember(text, "version", jsonQuote(r.version), false);
  appendJsonMember(text, "setup", jsonQuote(r.setup), false);
  appendJsonMember(text, "sha256", jsonQuote(r.sha256), false);
  appendJsonMember(text, "arguments", apply_files_local::jsonArray(r.arguments), false);
  appendJsonMember(text, "setupLog", jsonQuote(r.setupLog), false);
  appendJsonMember(text, "installRoot", jsonQuote(r.installRoot), false);
  appendJsonMember(text, "exe", jsonQuote(r.exe), false);
  appendJsonMember(text, "exeArguments", apply_files_local::jsonArray(r.exeArguments), false);
  appendJsonMember(text, "relaunch", r.relaunch ? "true" : "false", false);
  appendJsonMember(text, "result", jsonQuote(r.result), false);
  // The closing member passes true because JSON allows no comma before the brace; a member added
  // after it must take over that flag.
  appendJsonMember(text, "log", jsonQuote(r.log), true);
  return text + "}\n";
}

std::string setupLogName(std::string_view product, std::string_view version) {
  // The name stays one file name in the settings folder, whatever the version text holds.
  std::string name = "setup-" + std::string(product) + "-" + std::string(version) + ".log";
  // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and would
  // be replaced too.
  for (char& c : name)
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  return name;
}

LastApply readLastApply(const Context& context) {
  LastApply last;
  const fs::path file = context.settingsFolder / "last-apply.json";
  const std::string content = readFileLimited(file, apply_files_local::kLastApplyLimit);
  // With no content to read, the function returns before any tidying, so both folders stay as they
  // are.
  if (content.empty()) return last;
  std::error_code ignored;
  // Removal comes before parsing, so a malformed record is not met again at the next start.
  fs::remove(file, ignored);
  try {
    const platform::Json object = parseJsonObject(content, "last-apply.json");
    last.found = true;
    last.ok = jsonBool(object, "ok", false);
    last.version = jsonString(object, "version", "");
    last.from = jsonString(object, "from", "");
    last.message = jsonString(object, "message", "");
    last.time = jsonString(object, "time", "");
    const double code = jsonNumber(object, "exitCode", -1);
    // The range is tested before the cast because converting a double outside it is undefined;
    // 3000000000 gives -1, as a missing code does.
    last.exitCode = code >= -2147483648.0 && code <= 2147483647.0 ? static_cast<std::int32_t>(code) : -1;
  } catch (const std::runtime_error&) {
    // found is set before the members are read, so a member that throws must reset the whole
    // record.
    last = LastApply{};
  }
  if (last.found && !context.updatesFolder.empty()) apply_files_local::removeInstallers(context.updatesFolder);
  apply_files_local::keepNewestSetupLogs(context.settingsFolder);
  return last;
}

}  // namespace halvane_update

#pragma once

// Applying a verified installer: the program writes the update helper and its request into the
// settings folder and starts the helper, which waits for the program to end, checks the installer
// again, runs it and records the outcome in last-apply.json; the next start reads that record once.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "update/manifest.h"
#include "update/update_context.h"

namespace halvane_update {

struct LastApply {
  bool found = false;
  bool ok = false;
  std::string version;
  std::string from;
  std::string message;
  std::string time;
  std::int32_t exitCode = -1;
};

// Starts the helper for the installer of the manifest; false with the error text when the update is
// refused (an expired manifest) or the helper cannot be written or started.
bool applyUpdate(const Context& context, const Manifest& manifest, const std::filesystem::path& installer,
                 bool relaunch, bool visibleProgress, std::string& error);

// The installer's arguments: "/SILENT" (visible progress) or "/VERYSILENT", the fixed switches, the
// install folder and, when given, the installer's log file.
std::vector<std::string> installerArguments(const Context& context, bool visibleProgress,
                                            const std::filesystem::path& logPath);

// Appends the member line "  <key>: <value>" with ",\n" (or "\n" after the last member).
void appendJsonMember(std::string& text, std::string_view key, std::string_view encodedValue, bool last);

// The text of apply-request.json.
struct ApplyRequest {
  unsigned long pid = 0;
  std::string product, from, version, setup, sha256;
  std::vector<std::string> arguments;
  std::string setupLog, installRoot, exe;
  std::vector<std::string> exeArguments;
  bool relaunch = false;
  std::string result, log;
};
std::string applyRequestText(const ApplyRequest& request);

// "setup-<product>-<version>.log"; a "/" or control character in it becomes "_".
std::string setupLogName(std::string_view product, std::string_view version);

// Reads last-apply.json once (it is deleted), tidies the updates folder after a result and keeps the
// three newest installer logs.
LastApply readLastApply(const Context& context);

// The helper's fixed text.
std::string_view applyHelperScript();

}  // namespace halvane_update

// The hand-over record of a relaunch: seven "key=value" lines that the parent writes and the child reads.

#include <algorithm>
#include <climits>
#include <string_view>

#include "gpu/relaunch_handoff.h"
#include "platform/files.h"
#include "platform/text.h"

namespace fs = std::filesystem;

// Saves and reloads a small text record that passes paths, the parent's process id and restart
// details between two runs. Writing joins the fields into one string and hands it over for an
// atomic write; parsing reads the file back line by line and fills the same structure. An
// exception from the file calls becomes false or an empty optional, so callers test the result
// instead of catching.
bool writeRelaunchHandoff(const fs::path& file, const RelaunchHandoff& record) {
  const std::string text = "snapshot=" + record.snapshotPath.string() + "\n" +
                           "journal=" + record.journalPath.string() + "\n" +
                           "project=" + record.projectPath.string() + "\n" +
                           "parent=" + platform::formatUInt(record.parentProcessId) + "\n" +
                           "reason=" + record.reason + "\n" +
                           "safe=" + (record.safeMode ? "1" : "0") + "\n" +
                           "attempt=" + platform::formatInt(record.attempt) + "\n";
  try {
    platform::writeFileAtomically(file, text, 0600);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

std::optional<RelaunchHandoff> parseRelaunchHandoff(const fs::path& file) {
  std::string text;
  try {
    text = platform::readFile(file, 1 << 20);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  RelaunchHandoff record;
  // A record without an attempt line keeps this 1, whereas an attempt line that cannot be read
  // gives 0 below.
  record.attempt = 1;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack its line feed; it then runs to the end of the text, and start moves
    // past the size and ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The split is at the first '=', so a path that itself contains '=' stays whole in the value.
    const std::size_t eq = line.find('=');
    if (line.empty() || eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "snapshot") {
      record.snapshotPath = fs::path(std::string(value));
    } else if (key == "journal") {
      record.journalPath = fs::path(std::string(value));
    } else if (key == "project") {
      record.projectPath = fs::path(std::string(value));
    } else if (key == "parent") {
      std::uint64_t pid = 0;
      // Text that is no number, or one above 32 bits such as 4294967296, becomes 0 instead of
      // being cut down to another process's id.
      record.parentProcessId =
          platform::parseUInt(value, pid) && pid <= UINT32_MAX ? static_cast<std::uint32_t>(pid) : 0;
    } else if (key == "reason") {
      record.reason = std::string(value);
    } else if (key == "safe") {
      record.safeMode = value == "1";
    } else if (key == "attempt") {
      // Leading blanks, a sign and digits; anything else reads as 0.
      const platform::IntParse n = platform::parseIntPrefix(value);
      record.attempt = n.status == platform::ParseStatus::invalid
                           ? 0
                           : static_cast<std::int32_t>(std::clamp<std::int64_t>(n.value, INT32_MIN, INT32_MAX));
    }
  }
  // The snapshot path is the one required field; without it the whole record is rejected.
  if (record.snapshotPath.empty()) return std::nullopt;
  return record;
}

/*
 * Ties the program into a Linux desktop: it finds the per-user folders for application entries and
 * MIME data, edits key files, quotes and unquotes Exec values, and opens targets or shows files
 * through desktop tools. KeyFile holds a file as plain lines, so comments, order and unknown keys
 * survive the way from load through set or remove to save. Its methods look only at the first
 * group of a given name. Helper tools are optional; the database updates are waited for, while
 * xdg-open is only started.
 */
#include "platform/shell.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process_start.h"

extern char** environ;

namespace platform::shell {
namespace fs = std::filesystem;

namespace {
namespace shell_local {

fs::path xdgFolder(const char* variable, const char* underHome) {
  // The XDG rules require absolute paths, so a relative or empty value counts as unset and the
  // default under the home folder applies. Without a home folder the result is an empty path,
  // which the callers pass on.
  if (auto value = environmentValue(variable); value && !value->empty() && value->front() == '/') return fs::path(*value);
  const fs::path home = knownFolder(KnownFolder::profile, false);
  return home.empty() ? fs::path() : home / underHome;
}

std::string trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::string();
  return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

bool isGroupHeader(std::string_view line) {
  const std::string t = trimmed(line);
  // The size test keeps a lone "[" from being taken as both brackets.
  return t.size() >= 2 && t.front() == '[' && t.back() == ']';
}

bool isGroup(std::string_view line, std::string_view group) {
  const std::string t = trimmed(line);
  // Blanks around the header are ignored, those inside the brackets are not: "[ A ]" is not the
  // group "A".
  return isGroupHeader(t) && std::string_view(t).substr(1, t.size() - 2) == group;
}

// The value of a "key=value" line (blanks around "=" allowed) when the line sets key.
std::optional<std::string> lineValue(std::string_view line, std::string_view key) {
  // Only the first "=" separates, so "Exec = a=b" gives "a=b" for Exec.
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  // A comment such as "#Exec=a" does not match Exec, because the "#" stays part of the compared
  // key.
  if (trimmed(line.substr(0, eq)) != key) return std::nullopt;
  std::string value(line.substr(eq + 1));
  const std::size_t first = value.find_first_not_of(" \t");
  // A key without a value gives an empty string, which callers can tell from a missing key. Blanks
  // at the end of a value are kept.
  return first == std::string::npos ? std::string() : value.substr(first);
}

// Empty lines are kept, but a final newline adds none: "a\r\n\nb\n" becomes "a", "" and "b". Since
// the carriage return is dropped, a saved file has plain newlines.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(pos, end - pos));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = end + 1;
  }
  return lines;
}

// [begin, end) of the lines of the first group of that name (after its header); nothing when missing.
std::optional<std::pair<std::size_t, std::size_t>> groupRange(const std::vector<std::string>& lines,
                                                              std::string_view group) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!isGroup(lines[i], group)) continue;
    std::size_t end = i + 1;
    while (end < lines.size() && !isGroupHeader(lines[end])) ++end;
    // The end is the next header of whatever name, or the end of the file. An empty group gives
    // two equal indexes.
    return std::make_pair(i + 1, end);
  }
  return std::nullopt;
}

// Runs the program with the arguments, standard streams on /dev/null; waits for it.
void runQuietly(const fs::path& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> args;
  args.push_back(program.string());
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into args, which must stay unchanged until the program has been spawned.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return;
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // A failed start is dropped silently; callers get no result from this function.
  if (rc != 0) return;
  int status = 0;
  // A signal can interrupt the wait. Without the retry the function would return early and leave
  // the ended child unreaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace shell_local
}  // namespace

fs::path applicationsFolder() {
  const fs::path data = shell_local::xdgFolder("XDG_DATA_HOME", ".local/share");
  return data.empty() ? fs::path() : data / "applications";
}

fs::path mimeFolder() {
  const fs::path data = shell_local::xdgFolder("XDG_DATA_HOME", ".local/share");
  return data.empty() ? fs::path() : data / "mime";
}

fs::path mimeAppsListPath() {
  const fs::path config = shell_local::xdgFolder("XDG_CONFIG_HOME", ".config");
  return config.empty() ? fs::path() : config / "mimeapps.list";
}

// Quotes one argument for an Exec line in two passes, whose order matters: the second also escapes
// the backslashes the first has added. The argument $5% becomes "\$5%%" after the first pass and
// "\\$5%%" after the second, quotes included. A single backslash ends up as four.
std::string execQuotedArgument(std::string_view argument) {
  // Quoting rule: inside double quotes, '"', '`', '$' and '\' take a backslash; "%%" is a literal '%'.
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
    if (c == '%') quoted.push_back('%');
  }
  quoted.push_back('"');
  // String rule, applied on top: backslash and control characters as escapes.
  std::string value;
  for (const char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value.push_back(c);
    }
  }
  return value;
}

// Reverses execQuotedArgument for the first argument of an Exec value: string escapes are undone
// first, then the quoting. It gives nothing when the value does not begin with a double quote or
// the quote is never closed; whatever follows the closing quote is ignored.
std::optional<std::string> execQuotedProgram(std::string_view execValue) {
  std::string text;  // the string escapes undone
  for (std::size_t i = 0; i < execValue.size(); ++i) {
    const char c = execValue[i];
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (c != '\\' || i + 1 == execValue.size()) {
      text.push_back(c);
      continue;
    }
    const char next = execValue[++i];
    switch (next) {
      case 's': text.push_back(' '); break;
      case 'n': text.push_back('\n'); break;
      case 't': text.push_back('\t'); break;
      case 'r': text.push_back('\r'); break;
      case '\\': text.push_back('\\'); break;
      // An unknown escape keeps its backslash, so the quoting pass below can still interpret it.
      default:
        text.push_back('\\');
        text.push_back(next);
    }
  }
  if (text.empty() || text.front() != '"') return std::nullopt;
  std::string program;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      // The escaped character is taken literally, so an escaped quote does not end the program
      // name.
      program.push_back(text[++i]);
    } else if (c == '"') {
      std::string literal;  // "%%" stands for one '%'
      for (std::size_t k = 0; k < program.size(); ++k) {
        literal.push_back(program[k]);
        // Skipping the second sign of a pair turns "%%%%" into "%%"; a single "%" stays.
        if (program[k] == '%' && k + 1 < program.size() && program[k + 1] == '%') ++k;
      }
      return literal;
    } else {
      program.push_back(c);
    }
  }
  return std::nullopt;
}

// A missing file, group or key and a failed load all look the same to the caller: nothing.
std::optional<std::string> readKeyFileValue(const fs::path& file, std::string_view group, std::string_view key) {
  try {
    return KeyFile::load(file).value(group, key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> splitList(std::string_view value) {
  std::vector<std::string> items;
  std::size_t pos = 0;
  while (pos < value.size()) {
    std::size_t end = value.find(';', pos);
    if (end == std::string_view::npos) end = value.size();
    std::string item = shell_local::trimmed(value.substr(pos, end - pos));
    // Drops empty items, so the usual closing semicolon adds none: "a; b;;" gives "a" and "b".
    if (!item.empty()) items.push_back(std::move(item));
    pos = end + 1;
  }
  return items;
}

KeyFile KeyFile::load(const fs::path& file) {
  KeyFile keyFile;
  struct stat st {};
  // Only a file that does not exist counts as empty. Other stat errors go on to readFile, so that
  // an existing file with a problem is not mistaken for an empty one and then overwritten.
  if (::stat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return keyFile;
  keyFile.lines_ = shell_local::splitLines(readFile(file, 16u << 20));
  return keyFile;
}

std::optional<std::string> KeyFile::value(std::string_view group, std::string_view key) const {
  const auto range = shell_local::groupRange(lines_, group);
  if (!range) return std::nullopt;
  for (std::size_t i = range->first; i < range->second; ++i) {
    // The first line that sets the key wins; later duplicates are ignored.
    if (auto v = shell_local::lineValue(lines_[i], key)) return v;
  }
  return std::nullopt;
}

// Replaces the first line that sets the key, or adds one. A missing group is appended at the end
// of the file, after a blank line if the last line has text.
void KeyFile::set(std::string_view group, std::string_view key, std::string_view value) {
  const std::string line = std::string(key) + "=" + std::string(value);
  const auto range = shell_local::groupRange(lines_, group);
  if (!range) {
    if (!lines_.empty() && !lines_.back().empty()) lines_.emplace_back();
    lines_.push_back("[" + std::string(group) + "]");
    lines_.push_back(line);
    changed_ = true;
    return;
  }
  std::size_t insertAt = range->first;
  for (std::size_t i = range->first; i < range->second; ++i) {
    if (shell_local::lineValue(lines_[i], key)) {
      // Whole lines are compared, so rewriting "k = v" as "k=v" counts as a change although the
      // value is the same.
      if (lines_[i] != line) changed_ = true;
      lines_[i] = line;
      return;
    }
    // Remembers the place after the last line with text, so a new key joins its group before the
    // blank lines that separate it from the next header.
    if (!shell_local::trimmed(lines_[i]).empty()) insertAt = i + 1;
  }
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insertAt), line);
  changed_ = true;
}

// Removes only the first line that sets the key. The group's header stays even when nothing is
// left below it.
void KeyFile::remove(std::string_view group, std::string_view key) {
  const auto range = shell_local::groupRange(lines_, group);
  if (!range) return;
  for (std::size_t i = range->first; i < range->second; ++i) {
    if (shell_local::lineValue(lines_[i], key)) {
      lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
      changed_ = true;
      return;
    }
  }
}

// Writes the lines whether or not changed_ is set, each ending in a newline, and creates the
// parent folder first. Failing to create it throws.
void KeyFile::save(const fs::path& file) const {
  std::string text;
  for (const std::string& line : lines_) text += line + "\n";
  if (const int e = createDirectories(file.parent_path()))
    throw SystemError(e, "Cannot create \"" + file.parent_path().string() + "\"" + systemErrorSuffix(e));
  // The user's file (mimeapps.list) may be a link into their own folders: it stays one, and the
  // file keeps its permissions.
  const ReplaceTarget target = replaceTargetOf(file);
  writeFileAtomically(target.path, text, target.permissions);
}

// Has the MIME and desktop databases rebuilt, so it belongs after the files in those folders have
// been written. A tool that is not installed is skipped, and each one that runs is waited for.
void notifyAssociationsChanged() {
  if (const auto tool = findProgram("update-mime-database"); tool && !mimeFolder().empty())
    shell_local::runQuietly(*tool, {mimeFolder().string()});
  if (const auto tool = findProgram("update-desktop-database"); tool && !applicationsFolder().empty())
    shell_local::runQuietly(*tool, {applicationsFolder().string()});
}

std::string fileUri(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char c : path.string()) {
    // char may be signed; without the cast, bytes from 0x80 up could give a negative index into
    // kHex.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
        std::string_view("-._~/").find(c) != std::string_view::npos) {
      uri += c;
    } else {
      // Encoding goes byte by byte: a blank becomes %20, and a two-byte UTF-8 character becomes
      // two escapes, such as %C3%A9.
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 15];
    }
  }
  return uri;
}

bool openWithDesktop(const std::string& target) {
  const auto tool = findProgram("xdg-open");
  if (!tool) return false;
  // True means only that xdg-open was started, not that it managed to open the target.
  return startProcess({*tool, {tool->string(), target}}).started;
}

bool showInFileManager(const fs::path& file) {
  // A file URI needs an absolute path, and the parent folder used as the fallback is taken from it
  // too.
  const fs::path absolute = fs::absolute(file);
  const std::optional<std::string> bus = environmentValue("DBUS_SESSION_BUS_ADDRESS");
  // Without a session bus address the call is not tried and the fallback is used at once.
  if (const auto tool = findProgram("dbus-send"); tool && bus && !bus->empty()) {
    // The URI has no comma (percent-encoded), so the array holds exactly this one item.
    const ChildOutcome outcome = runChildProcess(
        {tool->string(), "--session", "--print-reply", "--dest=org.freedesktop.FileManager1", "--type=method_call",
         "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
         "array:string:" + fileUri(absolute), "string:"},
        std::chrono::milliseconds(5000));
    // With --print-reply, dbus-send waits for the answer, so exit code 0 means the file manager
    // accepted the call. A timeout or an error leads to the fallback, which opens the folder
    // without selecting the file.
    if (outcome.exited && outcome.exitCode == 0) return true;
  }
  return openWithDesktop(absolute.parent_path().string());
}

}  // namespace platform::shell

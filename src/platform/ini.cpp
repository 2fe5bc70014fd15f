#include "platform/ini.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

namespace platform {
namespace fs = std::filesystem;

namespace {
namespace ini_local {

// The profile functions serialise their file access within the process; so do we, so that two
// threads writing the same file never lose each other's key.
std::mutex& iniMutex() {
  static std::mutex m;
  return m;
}

constexpr std::string_view kBlanks = " \t\v\f\r";

std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::string_view trimEnd(std::string_view text) {
  const std::size_t last = text.find_last_not_of(kBlanks);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

IniEncoding encodingOf(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE)
    return IniEncoding::utf16LeBom;
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return IniEncoding::utf8Bom;
  return IniEncoding::utf8;
}

std::string decode(std::string_view bytes, IniEncoding encoding) {
  switch (encoding) {
    case IniEncoding::utf16LeBom: {
      std::u16string units;
      units.reserve((bytes.size() - 2) / 2);
      for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                              (static_cast<unsigned char>(bytes[i + 1]) << 8)));
      return utf16ToUtf8(units);
    }
    // UTF-8 stays as it is, so that a write keeps other lines byte for byte even when they are not
    // valid UTF-8; names compare and values come back repaired.
    case IniEncoding::utf8Bom: return std::string(bytes.substr(3));
    case IniEncoding::utf8: break;
  }
  return std::string(bytes);
}

std::string encode(std::string_view text, IniEncoding encoding) {
  switch (encoding) {
    case IniEncoding::utf16LeBom: {
      const std::u16string units = utf8ToUtf16(text);
      std::string out("\xFF\xFE", 2);
      out.reserve(2 + units.size() * 2);
      for (const char16_t u : units) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
      }
      return out;
    }
    case IniEncoding::utf8Bom: return "\xEF\xBB\xBF" + std::string(text);
    case IniEncoding::utf8: break;
  }
  return std::string(text);
}

// One line of the file as the profile functions see it.
struct Line {
  std::string_view raw;  // without its line end
  std::string_view end;  // "\r\n", "\n", or empty for a last line without one
  enum class Kind { other, section, key } kind = Kind::other;
  std::string_view name;   // section or key name, trimmed
  std::string_view value;  // key value, trimmed
};

Line classify(std::string_view raw) {
  Line line;
  line.raw = raw;
  const std::string_view text = trim(raw);
  if (text.empty() || text.front() == ';') return line;
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    line.kind = Line::Kind::section;
    line.name = trim(text.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    return line;
  }
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return line;
  line.kind = Line::Kind::key;
  line.name = trim(text.substr(0, eq));
  line.value = trim(text.substr(eq + 1));
  return line;
}

// Splits the text into lines; "\r" before "\n" belongs to the line end. The last line may lack an end.
std::vector<Line> splitLines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    lines.push_back(classify(raw));
    lines.back().end = text.substr(pos + raw.size(), next - pos - raw.size());
    pos = next;
  }
  return lines;
}

struct Lookup {
  std::optional<std::size_t> keyLine;      // the key's line
  std::optional<std::size_t> sectionLine;  // the first header of the section
  std::size_t sectionEnd = 0;              // one past the last non-blank line of that first section
};

Lookup find(const std::vector<Line>& lines, std::string_view section, std::string_view key) {
  Lookup found;
  bool inSection = false;
  bool inFirstSection = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    if (line.kind == Line::Kind::section) {
      inSection = equalsIgnoreCase(line.name, section);
      inFirstSection = inSection && !found.sectionLine;
      if (inFirstSection) {
        found.sectionLine = i;
        found.sectionEnd = i + 1;
      }
      continue;
    }
    if (inFirstSection && !trim(line.raw).empty()) found.sectionEnd = i + 1;
    if (inSection && line.kind == Line::Kind::key && equalsIgnoreCase(line.name, key)) {
      found.keyLine = i;
      return found;
    }
  }
  return found;
}

std::string_view unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}


// An exclusive lock on the file's folder for one read, change and replace of the file, so that
// another process writing the same file cannot replace it in between and drop this key (the file
// itself is replaced at every write, so it cannot carry the lock). Without the folder the write
// fails anyway; a folder that cannot be locked leaves the write unguarded, as before.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& file) {
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

bool holdsLineBreak(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

}  // namespace ini_local
}  // namespace

IniEncoding iniFileEncoding(const fs::path& file) {
  try {
    return ini_local::encodingOf(readFile(file));
  } catch (const SystemError&) {
    return IniEncoding::utf8;
  }
}

struct IniSnapshot::Lines {
  std::string text;
  std::vector<ini_local::Line> lines;  // views into text
};

IniSnapshot::IniSnapshot(const fs::path& file, std::uint64_t maxBytes) {
  std::string bytes;
  try {
    std::lock_guard lock(ini_local::iniMutex());
    bytes = readFile(file, maxBytes);
  } catch (const SystemError& e) {
    status_ = e.code() == ENOENT ? Status::missing : e.code() == EFBIG ? Status::tooLarge : Status::unreadable;
    return;
  }
  status_ = Status::read;
  lines_ = std::make_unique<Lines>();
  lines_->text = ini_local::decode(bytes, ini_local::encodingOf(bytes));
  lines_->lines = ini_local::splitLines(lines_->text);
}

IniSnapshot::~IniSnapshot() = default;
IniSnapshot::IniSnapshot(IniSnapshot&&) noexcept = default;
IniSnapshot& IniSnapshot::operator=(IniSnapshot&&) noexcept = default;

std::string IniSnapshot::readString(std::string_view section, std::string_view key, std::string_view defaultValue,
                                    std::size_t bufferChars) const {
  if (bufferChars == 0) return std::string();
  std::string_view result = ini_local::trimEnd(defaultValue);
  if (lines_) {
    const ini_local::Lookup found = ini_local::find(lines_->lines, ini_local::trim(section), ini_local::trim(key));
    if (found.keyLine) result = ini_local::unquote(lines_->lines[*found.keyLine].value);
  }
  return utf16Truncate(result, bufferChars - 1);  // also repairs malformed UTF-8
}

std::string iniReadString(const fs::path& file, std::string_view section, std::string_view key,
                          std::string_view defaultValue, std::size_t bufferChars) {
  if (bufferChars == 0) return std::string();
  return IniSnapshot(file).readString(section, key, defaultValue, bufferChars);
}

std::uint32_t iniReadUInt(const fs::path& file, std::string_view section, std::string_view key,
                          std::uint32_t defaultValue) {
  const std::string value = iniReadString(file, section, key, "", 32);
  if (value.empty()) return defaultValue;
  std::size_t i = 0;
  if (value[i] == '+' || value[i] == '-') ++i;
  if (value[0] == '-') return 0;
  std::uint64_t number = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i)
    number = (number * 10 + static_cast<unsigned>(value[i] - '0')) & 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(number);
}

namespace {
namespace ini_local {

bool refusedName(std::string_view section, std::string_view key, std::string_view value) {
  return section.empty() || key.empty() || holdsLineBreak(section) || holdsLineBreak(key) || holdsLineBreak(value) ||
         section.find(']') != std::string_view::npos || key.find('=') != std::string_view::npos ||
         key.front() == '[' || key.front() == ';';
}

// The text with the key stored: its line replaced, or a line added at the end of its section, or the
// section added at the end.
std::string withKey(const std::string& text, std::string_view section, std::string_view key, std::string_view value) {
  // New lines take the file's own line end; a new file gets the system's "\r\n".
  const std::string_view eol = (text.find('\n') != std::string::npos && text.find("\r\n") == std::string::npos)
                                   ? std::string_view("\n")
                                   : std::string_view("\r\n");
  const std::vector<Line> lines = splitLines(text);
  const Lookup found = find(lines, section, key);

  const std::string newLine = std::string(key) + "=" + std::string(value);
  std::string out;
  out.reserve(text.size() + newLine.size() + section.size() + 8);
  // Appends a line of our own; the line before it gets a line end when it had none.
  const auto addLine = [&](std::string_view line) {
    if (!out.empty() && out.back() != '\n') out += eol;
    out += line;
    out += eol;
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (found.keyLine && i == *found.keyLine) {
      out += lines[i].name;
      out += '=';
      out += value;
      out += lines[i].end;
    } else {
      out += lines[i].raw;
      out += lines[i].end;
    }
    if (!found.keyLine && found.sectionLine && i + 1 == found.sectionEnd) addLine(newLine);
  }
  if (!found.sectionLine) {
    addLine("[" + std::string(section) + "]");
    addLine(newLine);
  }
  return out;
}

}  // namespace ini_local
}  // namespace

int iniWriteString(const fs::path& file, std::string_view section, std::string_view key, std::string_view value,
                   IniEncoding newFileEncoding) {
  return iniWriteStrings(file, section, {{std::string(key), std::string(value)}}, newFileEncoding);
}

int iniWriteStrings(const fs::path& file, std::string_view section,
                    const std::vector<std::pair<std::string, std::string>>& values, IniEncoding newFileEncoding,
                    std::uint64_t maxBytes) {
  section = ini_local::trim(section);
  std::vector<std::pair<std::string_view, std::string_view>> stored;
  for (const auto& [key, value] : values)
    if (!ini_local::refusedName(section, ini_local::trim(key), value)) stored.emplace_back(ini_local::trim(key), value);
  const int refused = stored.size() < values.size() ? EINVAL : 0;
  if (stored.empty()) return refused;

  std::lock_guard lock(ini_local::iniMutex());

  // Writing through a link writes its target, as the system does.
  const ReplaceTarget replace = replaceTargetOf(file);
  const fs::path& target = replace.path;
  const ini_local::FolderLock folderLock(target);

  std::string bytes;
  bool exists = true;
  try {
    bytes = readFile(target, maxBytes);
  } catch (const SystemError& e) {
    if (e.code() != ENOENT) return e.code();
    exists = false;
  }
  const IniEncoding encoding = exists ? ini_local::encodingOf(bytes) : newFileEncoding;
  std::string text = exists ? ini_local::decode(bytes, encoding) : std::string();
  for (const auto& [key, value] : stored) text = ini_local::withKey(text, section, key, value);

  try {
    writeFileAtomically(target, ini_local::encode(text, encoding), replace.permissions);
  } catch (const SystemError& e) {
    return e.code();
  }
  return refused;
}

}  // namespace platform

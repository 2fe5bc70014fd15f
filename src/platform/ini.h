#pragma once

// Initialisation files with the semantics of the system's profile functions: one key is read or
// written at a time, nothing is cached; or, for a caller that needs several keys of one file, one
// reading for all of them (IniSnapshot) and one replacement for all of them (iniWriteStrings).
//
// Reading: section and key names compare ignoring case (ordinal fold), names and values are trimmed
// of blanks, one pair of matching single or double quotes around a value is dropped, and the result
// is cut to bufferChars - 1 UTF-16 units. A missing file, section or key gives the default (with its
// trailing blanks cut). The file may be UTF-16LE with a byte-order mark, UTF-8 with a byte-order mark,
// or UTF-8 without one.
//
// Writing: every other line of the file stays as it is; the key's line is replaced, or a line is added
// at the end of its section, or the section is added at the end of the file. The file is replaced
// through a temporary file. An existing file keeps its encoding; a new file gets the encoding the
// caller asks for (UTF-8 without byte-order mark unless told otherwise).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

enum class IniEncoding {
  utf8,        // no byte-order mark
  utf8Bom,     // EF BB BF
  utf16LeBom,  // FF FE, then UTF-16 little-endian
};

// The encoding of the file as the profile functions see it: by its byte-order mark, else UTF-8.
// A missing or unreadable file counts as UTF-8.
IniEncoding iniFileEncoding(const std::filesystem::path& file);

// The value of the key, or the default (trailing blanks cut), cut to bufferChars - 1 UTF-16 units.
std::string iniReadString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                          std::string_view defaultValue, std::size_t bufferChars = 1024);

// The key's value read as a whole number: the default when the key is missing or empty; otherwise the
// decimal digits at the start of the value (0 when there are none or the number is negative), kept to
// its lowest 32 bits as the system does.
std::uint32_t iniReadUInt(const std::filesystem::path& file, std::string_view section, std::string_view key,
                          std::uint32_t defaultValue);

// One reading of the file, for looking up many keys as iniReadString does. A file larger than
// maxBytes is not read: it is tooLarge, and every key reads as its default, as for a missing file.
class IniSnapshot {
 public:
  enum class Status { read, missing, tooLarge, unreadable };

  explicit IniSnapshot(const std::filesystem::path& file, std::uint64_t maxBytes = UINT64_MAX);
  ~IniSnapshot();
  IniSnapshot(IniSnapshot&&) noexcept;
  IniSnapshot& operator=(IniSnapshot&&) noexcept;

  Status status() const { return status_; }
  std::string readString(std::string_view section, std::string_view key, std::string_view defaultValue,
                         std::size_t bufferChars = 1024) const;

  struct Lines;

 private:
  Status status_ = Status::missing;
  std::unique_ptr<Lines> lines_;
};

// Stores the value; returns 0 or the error code (the file is then unchanged). A section, key or value
// holding a line break or a zero character, a key holding "=" or beginning with "[" or ";", a section
// holding "]", and an empty section or key are refused with EINVAL: they would change other lines.
int iniWriteString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                   std::string_view value, IniEncoding newFileEncoding = IniEncoding::utf8);

// Stores the keys in one replacement of the file, with the result of storing them one after the other
// with iniWriteString: a key that it would refuse is left out, and the result is then EINVAL. A file
// larger than maxBytes is left as it is (EFBIG).
int iniWriteStrings(const std::filesystem::path& file, std::string_view section,
                    const std::vector<std::pair<std::string, std::string>>& values,
                    IniEncoding newFileEncoding = IniEncoding::utf8, std::uint64_t maxBytes = UINT64_MAX);

}  // namespace platform

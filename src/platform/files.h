#pragma once

// Files: every descriptor close-on-exec, positional reads and writes that finish or fail, replacement
// through a temporary file, rename without replace, free space, file times as FILETIME values
// (100-ns ticks since 1601-01-01 UTC), and a seam that makes the next call of an operation fail.

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

// Text of a system error code in English, whatever the process locale ("Permission denied").
std::string systemErrorText(int code);
// " (system error 13: Permission denied)"
std::string systemErrorSuffix(int code);

// A failed system call: the operation's text, the path and the error code.
class SystemError : public std::runtime_error {
 public:
  SystemError(int code, const std::string& message);
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// Operations that tests can make fail once through failNext.
enum class FileOp { open, read, write, sync, rename, remove, createDirectory, lock, stat };

// The next call of this operation (in any thread) fails with this error code.
void failNext(FileOp op, int errorCode);
// Clears every pending injected failure.
void clearInjectedFailures();
// Returns the injected error for the operation and consumes it, or 0. For the platform layer.
int takeInjectedFailure(FileOp op);

// The error of an open for reading that found a named pipe, a socket or a device (ENXIO, "No such
// device or address"): only regular files are read.
inline constexpr int kNotARegularFile = ENXIO;

class File {
 public:
  enum class Mode {
    read,            // existing regular file (or folder), read only, opened without waiting
    readWrite,       // existing file, read and write
    createTruncate,  // create or empty, write only
    createNew,       // create; fails when the file exists
    append,          // create or open, every write at the end
    readWriteCreate,  // create or open, read and write, kept as it is
    appendOwn,  // as append, but only a regular file at the path itself: a link there is not followed
    readWriteCreateOwn,  // as readWriteCreate, with the same rule as appendOwn
  };

  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Throws SystemError ("Cannot open <path>").
  static File open(const std::filesystem::path& path, Mode mode, unsigned permissions = 0644);
  // Returns nothing and sets errorCode on failure.
  static std::optional<File> tryOpen(const std::filesystem::path& path, Mode mode, int& errorCode,
                                     unsigned permissions = 0644);

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  // Reads up to size bytes at offset; returns the count read (less only at the end of the file).
  std::size_t readAt(std::uint64_t offset, void* data, std::size_t size) const;
  // Reads exactly size bytes at offset or throws (EIO-like "short read" when the file ends early).
  void readExactAt(std::uint64_t offset, void* data, std::size_t size) const;
  // Writes all bytes at offset or throws.
  void writeAt(std::uint64_t offset, const void* data, std::size_t size) const;
  // Writes all bytes at the current position (at the end for the append modes) or throws.
  void write(const void* data, std::size_t size) const;
  void write(std::string_view text) const { write(text.data(), text.size()); }
  std::uint64_t size() const;
  void sync() const;
  void truncate(std::uint64_t size) const;

  // Advisory whole-file locks (flock). With wait = false, returns false when another holder blocks it.
  bool lockShared(bool wait) const;
  bool lockExclusive(bool wait) const;
  void unlock() const;
  // True when path names this very open file (same device and inode): a lock on a file that was
  // renamed away or replaced protects nothing at path.
  bool isLinkedAt(const std::filesystem::path& path) const;
  // True for a regular file (not a folder, link target of another kind, pipe or device).
  bool isRegularFile() const;
  // The absolute path of the open file with every link resolved, as it is named now; throws
  // SystemError when the system cannot tell.
  std::filesystem::path finalPath() const;

  void close();

 private:
  File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  [[noreturn]] void fail(const char* what, int code) const;
  int fd_ = -1;
  std::filesystem::path path_;
};

// Reads a whole file; throws SystemError, with EFBIG when it is larger than maxBytes.
std::string readFile(const std::filesystem::path& path, std::uint64_t maxBytes = UINT64_MAX);
// The same for a file opened for reading, from its start.
std::string readFile(const File& file, std::uint64_t maxBytes = UINT64_MAX);

// Writes data to "<target>.tmp-<pid>", syncs it, renames it over target and syncs the folder. On any
// failure the temporary file is removed, the old target is untouched and SystemError is thrown.
void writeFileAtomically(const std::filesystem::path& target, std::string_view data, unsigned permissions = 0644);

// Where a replacing write of a file the user may have linked elsewhere goes: the link's final target
// (so that the link stays a link and its target gets the change), else the path itself; and the
// permission bits that file has, or newFilePermissions when it does not exist yet.
struct ReplaceTarget {
  std::filesystem::path path;
  unsigned permissions = 0644;
};
ReplaceTarget replaceTargetOf(const std::filesystem::path& path, unsigned newFilePermissions = 0644);

// A file kept open without delete sharing: its holder takes a shared lock on it for as long as it
// keeps the file open, and a deleter that honours it asks isHeldOpen first. A file system without
// locks holds nothing.
void holdOpen(const File& file);
bool isHeldOpen(const std::filesystem::path& path);
// True when another open file holds a lock on the file; a file system without locks holds none.
bool lockedByAnother(const File& file);

// Renames; fails with EEXIST when the target exists. Returns 0 or the error code.
int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames over an existing target. Returns 0 or the error code.
int renameReplace(const std::filesystem::path& from, const std::filesystem::path& to);
// Creates the folder and its parents. Returns 0 (also when it exists) or the error code.
int createDirectories(const std::filesystem::path& path, unsigned permissions = 0755);
// The same; a failure throws std::filesystem::filesystem_error for "create_directories" with the path.
void createDirectoriesOrThrow(const std::filesystem::path& path, unsigned permissions = 0755);
// Syncs a folder so that renames in it are durable.
void syncDirectory(const std::filesystem::path& folder);

// Bytes available to this user on the file system that holds path; nothing when unknown.
std::optional<std::uint64_t> freeSpace(const std::filesystem::path& path);

// True when the file system that holds path (or its nearest existing parent) is a network file
// system (NFS, SMB/CIFS, AFS, Coda, NCP, 9P, Ceph).
bool isNetworkFileSystem(const std::filesystem::path& path);
// True when path (or its nearest existing parent) lies on the file system of "/".
bool isOnRootFileSystem(const std::filesystem::path& path);

// --- File times ---------------------------------------------------------------------------------

// FILETIME of 1970-01-01 00:00:00 UTC.
inline constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

std::uint64_t fileTimeFromUnix(std::int64_t seconds, std::int64_t nanoseconds);
void unixFromFileTime(std::uint64_t fileTime, std::int64_t& seconds, std::int64_t& nanoseconds);
std::uint64_t fileTimeFromSystemClock(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point systemClockFromFileTime(std::uint64_t fileTime);
// The replaceable wall clock as a FILETIME.
std::uint64_t fileTimeNow();
// Last-write time of a file, or nothing when it cannot be read.
std::optional<std::uint64_t> lastWriteFileTime(const std::filesystem::path& path);
// Sets the last-write (and access) time; returns 0 or the error code.
int setLastWriteFileTime(const std::filesystem::path& path, std::uint64_t fileTime);
// Sets the last-write time only (the access time stays); returns 0 or the error code.
int setOnlyLastWriteFileTime(const std::filesystem::path& path, std::uint64_t fileTime);

}  // namespace platform

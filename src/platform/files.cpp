/*
 * Wraps the POSIX file calls in an owning File handle and builds whole-file, rename, folder, lock
 * and timestamp helpers beside it. File's reads and writes throw SystemError, while tryOpen, the
 * renames and createDirectories hand back an error code. Several operations first ask a
 * process-wide table of injected failures, and a code found there takes the place of the real
 * call. An atomic replacement runs through open, write, sync, close, rename and folder sync, in
 * that order.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/text.h"

namespace platform {
namespace fs = std::filesystem;

namespace {
namespace files_local {

// FileOp values index the table directly, so this must stay above the largest of them.
constexpr std::size_t kOpCount = 9;
std::array<std::atomic<int>, kOpCount> g_injected{};
std::atomic<bool> g_anyInjected{false};

// The flag spares the usual case an atomic exchange on the slot. It stays set after a failure has
// been taken, until clearInjectedFailures.
int injected(FileOp op) { return g_anyInjected.load(std::memory_order_relaxed) ? takeInjectedFailure(op) : 0; }

int openFlags(File::Mode mode) {
  switch (mode) {
    case File::Mode::read: return O_RDONLY;
    case File::Mode::readWrite: return O_RDWR;
    case File::Mode::createTruncate: return O_WRONLY | O_CREAT | O_TRUNC;
    case File::Mode::createNew: return O_WRONLY | O_CREAT | O_EXCL;
    case File::Mode::append: return O_WRONLY | O_CREAT | O_APPEND;
    case File::Mode::readWriteCreate: return O_RDWR | O_CREAT;
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; links in
    // the folders above it are still followed.
    case File::Mode::appendOwn: return O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW;
    case File::Mode::readWriteCreateOwn: return O_RDWR | O_CREAT | O_NOFOLLOW;
  }
  return O_RDONLY;
}

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

}  // namespace files_local
}  // namespace

std::string systemErrorText(int code) {
  // Null for a code the C library does not know, hence the numbered text below.
  const char* text = ::strerrordesc_np(code);
  if (text) return text;
  return "Unknown error " + formatInt(code);
}

// Begins with a space so that it can be appended to a message: code 2 gives " (system error 2: No
// such file or directory)".
std::string systemErrorSuffix(int code) {
  return " (system error " + formatInt(code) + ": " + systemErrorText(code) + ")";
}

SystemError::SystemError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}

// One slot per operation: a second call before the first failure is taken replaces its code, and
// code 0 leaves nothing to fail.
void failNext(FileOp op, int errorCode) {
  files_local::g_injected[static_cast<std::size_t>(op)].store(errorCode);
  files_local::g_anyInjected.store(true);
}

void clearInjectedFailures() {
  for (auto& slot : files_local::g_injected) slot.store(0);
  files_local::g_anyInjected.store(false);
}

// The exchange reads and clears in one step, so with several threads a failure set once is taken
// by one of them.
int takeInjectedFailure(FileOp op) { return files_local::g_injected[static_cast<std::size_t>(op)].exchange(0); }

// --- File -----------------------------------------------------------------------------------------

File::~File() { close(); }

// The source gives up its descriptor; otherwise its destructor would close the file under the new
// owner.
File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  // Without this check a self-assignment would close the descriptor it is about to keep.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

// Failures come back in errorCode, which is 0 on success. The permissions matter just when the
// open creates a file, and the process umask is taken off them.
std::optional<File> File::tryOpen(const fs::path& path, Mode mode, int& errorCode, unsigned permissions) {
  if (const int e = files_local::injected(FileOp::open)) {
    errorCode = e;
    return std::nullopt;
  }
  // Reading never waits on a named pipe or a device: the open does not block, and what it opened
  // must be a regular file (or a folder, which callers refuse by their own rules). An own file is
  // only ever a regular file.
  const bool reading = mode == Mode::read;
  const bool regularOnly = reading || mode == Mode::appendOwn || mode == Mode::readWriteCreateOwn;
  int fd;
  do {
    fd = ::open(path.c_str(), files_local::openFlags(mode) | O_CLOEXEC | (regularOnly ? O_NONBLOCK : 0), permissions);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    errorCode = errno;
    return std::nullopt;
  }
  // Owns the descriptor from here on, so the early returns below close it. They copy errno first,
  // before that close can change it.
  File file(fd, path);
  if (regularOnly) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      errorCode = errno;
      return std::nullopt;
    }
    if (!S_ISREG(st.st_mode) && !(reading && S_ISDIR(st.st_mode))) {
      errorCode = kNotARegularFile;
      return std::nullopt;
    }
    // O_NONBLOCK was wanted for the open alone; it is taken off again so that the caller gets an
    // ordinary blocking descriptor.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  errorCode = 0;
  return file;
}

File File::open(const fs::path& path, Mode mode, unsigned permissions) {
  int code = 0;
  std::optional<File> f = tryOpen(path, mode, code, permissions);
  if (!f) throw SystemError(code, "Cannot open " + files_local::quoted(path) + systemErrorSuffix(code));
  return std::move(*f);
}

void File::fail(const char* what, int code) const {
  throw SystemError(code, std::string(what) + " " + files_local::quoted(path_) + systemErrorSuffix(code));
}

// Repeats pread until the buffer is full or the file ends, so a result below size means the end
// was reached. The descriptor's own position is neither used nor moved.
std::size_t File::readAt(std::uint64_t offset, void* data, std::size_t size) const {
  if (const int e = files_local::injected(FileOp::read)) fail("Cannot read", e);
  auto* out = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot read", errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void File::readExactAt(std::uint64_t offset, void* data, std::size_t size) const {
  // There is no errno for a file that is too short, so EIO stands for it.
  if (readAt(offset, data, size) != size) fail("Unexpected end of file reading", EIO);
}

// Not for files opened in an append mode: on Linux, pwrite on an O_APPEND descriptor adds the data
// at the end whatever the offset. When a later part fails, the parts already written stay in the
// file.
void File::writeAt(std::uint64_t offset, const void* data, std::size_t size) const {
  if (const int e = files_local::injected(FileOp::write)) fail("Cannot write", e);
  const auto* in = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd_, in + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

// Writes at the descriptor's position, or at the end of the file in the append modes, and moves on
// past partial writes. An injected failure is taken once per call, before any byte is written.
void File::write(const void* data, std::size_t size) const {
  if (const int e = files_local::injected(FileOp::write)) fail("Cannot write", e);
  const auto* in = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, in + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

std::uint64_t File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) fail("Cannot read the size of", errno);
  return static_cast<std::uint64_t>(st.st_size);
}

void File::sync() const {
  if (const int e = files_local::injected(FileOp::sync)) fail("Cannot flush", e);
  if (::fsync(fd_) != 0) fail("Cannot flush", errno);
}

void File::truncate(std::uint64_t size) const {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) fail("Cannot resize", errno);
}

// A flock lock belongs to the open file, not to the process: two Files opened separately on one
// path can block each other even within a process. False means that another holder is in the way;
// other errors throw.
bool File::lockShared(bool wait) const {
  if (const int e = files_local::injected(FileOp::lock)) {
    if (e == EWOULDBLOCK) return false;
    fail("Cannot lock", e);
  }
  while (::flock(fd_, LOCK_SH | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    fail("Cannot lock", errno);
  }
  return true;
}

// Asking for this while holding the shared lock converts it, and flock does not promise that as
// one atomic step: another holder may get in between.
bool File::lockExclusive(bool wait) const {
  if (const int e = files_local::injected(FileOp::lock)) {
    if (e == EWOULDBLOCK) return false;
    fail("Cannot lock", e);
  }
  while (::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    fail("Cannot lock", errno);
  }
  return true;
}

void File::unlock() const {
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

// Compares device and inode, so it turns false once another file has been renamed over the path,
// although the descriptor still works. The path is followed through links, and a file without any
// name left never matches.
bool File::isLinkedAt(const fs::path& path) const {
  struct stat mine {}, named {};
  if (fd_ < 0 || ::fstat(fd_, &mine) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino && mine.st_nlink > 0;
}

bool File::isRegularFile() const {
  struct stat st {};
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

fs::path File::finalPath() const {
  std::error_code error;
  // The kernel keeps a link for each open descriptor here. For a pipe or socket its text is not an
  // absolute path, which is reported as ENOENT below.
  const fs::path resolved = fs::read_symlink("/proc/self/fd/" + formatInt(fd_), error);
  if (error || !resolved.is_absolute()) {
    const int code = error ? error.value() : ENOENT;
    throw SystemError(code, "Cannot resolve " + files_local::quoted(path_) + systemErrorSuffix(code));
  }
  return resolved;
}

void File::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second close do nothing; the number may by then belong to another file.
    fd_ = -1;
  }
}

// --- Whole files ----------------------------------------------------------------------------------

std::string readFile(const fs::path& path, std::uint64_t maxBytes) {
  return readFile(File::open(path, File::Mode::read), maxBytes);
}

std::string readFile(const File& f, std::uint64_t maxBytes) {
  const fs::path& path = f.path();
  const std::uint64_t size = f.size();
  // Checked before the allocation, so a huge file costs no memory. A file of exactly maxBytes is
  // accepted.
  if (size > maxBytes) throw SystemError(EFBIG, "File too large " + files_local::quoted(path) + systemErrorSuffix(EFBIG));
  std::string data(static_cast<std::size_t>(size), '\0');
  std::size_t n = f.readAt(0, data.data(), data.size());
  // Drops the zero bytes at the end when the file became shorter after its size was read.
  data.resize(n);
  // Files whose size is not known in advance (/proc) report 0 or too little: read on to the end.
  char chunk[65536];
  // The condition holds on each pass, and the loop ends at a read of 0 bytes. A /proc file of 100
  // bytes that reports size 0 gives 0 bytes above, then 100 here, then 0. An ordinary file costs
  // one extra read that confirms its end.
  while (n == data.size()) {
    const std::size_t got = f.readAt(data.size(), chunk, sizeof(chunk));
    if (got == 0) break;
    if (data.size() + got > maxBytes) throw SystemError(EFBIG, "File too large " + files_local::quoted(path) + systemErrorSuffix(EFBIG));
    data.append(chunk, got);
    n = data.size();
  }
  return data;
}

void writeFileAtomically(const fs::path& target, std::string_view data, unsigned permissions) {
  fs::path temp = target;
  // The temporary file lies in the target's folder because rename cannot cross file systems.
  temp += ".tmp-" + formatInt(::getpid());
  try {
    {
      File f = File::open(temp, File::Mode::createTruncate, permissions);
      f.write(data.data(), data.size());
      // The data must be on disk before the rename; otherwise a crash could leave the target's
      // name on an incomplete file. The block then closes the file.
      f.sync();
    }
    if (const int e = renameReplace(temp, target))
      throw SystemError(e, "Cannot replace " + files_local::quoted(target) + systemErrorSuffix(e));
  } catch (...) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw;
  }
  // Makes the rename itself durable. The new content is already in place, so a failure here is not
  // reported.
  syncDirectory(target.has_parent_path() ? target.parent_path() : fs::path("."));
}

// Resolves a link to the file behind it, since a rename onto the link would replace the link and
// leave that file as it was. An existing target's permissions win over newFilePermissions.
ReplaceTarget replaceTargetOf(const fs::path& path, unsigned newFilePermissions) {
  ReplaceTarget target{path, newFilePermissions};
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    const fs::path resolved = fs::weakly_canonical(path, ec);
    if (!ec) target.path = resolved;
  }
  struct stat st {};
  // The mask drops the file type bits: 0100644 becomes 0644.
  if (::stat(target.path.c_str(), &st) == 0) target.permissions = st.st_mode & 07777;
  return target;
}

// Marks the file as in use with a shared lock, which lasts until the File is closed or unlocked
// and which isHeldOpen detects. Failing to get it is ignored.
void holdOpen(const File& file) {
  try {
    file.lockShared(false);
  } catch (const SystemError&) {
  }
}

// Tests by trying to take the exclusive lock, so after a false result the file may hold that lock
// itself. Errors other than a conflict count as not locked.
bool lockedByAnother(const File& file) {
  try {
    return !file.lockExclusive(false);
  } catch (const SystemError&) {
    return false;
  }
}

bool isHeldOpen(const fs::path& path) {
  int error = 0;
  const std::optional<File> file = File::tryOpen(path, File::Mode::read, error);
  // The probe's own lock goes when the local File closes on return. A file that cannot be opened
  // counts as not held.
  return file && lockedByAnother(*file);
}

int renameNoReplace(const fs::path& from, const fs::path& to) {
  if (const int e = files_local::injected(FileOp::rename)) return e;
#ifdef SYS_renameat2
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1u /* RENAME_NOREPLACE */) == 0) return 0;
  // Just these two codes mean that the call or its flag is unsupported here; others, such as
  // EEXIST, are the real answer.
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  // File systems without renameat2: a hard link fails on an existing target; folders cannot be linked.
  struct stat st {};
  // lstat rather than stat, so that a link whose target is gone still counts as existing.
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  return 0;
}

int renameReplace(const fs::path& from, const fs::path& to) {
  if (const int e = files_local::injected(FileOp::rename)) return e;
  // Only a file (or a link) is replaced: a device, pipe or socket in the target's place is refused as
  // access denied, as the file system of the platform this layer stands in for refuses it.
  struct stat st {};
  // Folders are let through to rename, which applies its own rules: it puts a folder in place of
  // an empty folder and refuses other mixes.
  if (::lstat(to.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return EACCES;
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  return 0;
}

// Works upwards by recursion until a folder exists, then creates on the way back: for "a/b/c" with
// just "a" present, it makes "a/b" and then "a/b/c". The folders it makes get the same
// permissions, less the umask.
int createDirectories(const fs::path& path, unsigned permissions) {
  if (const int e = files_local::injected(FileOp::createDirectory)) return e;
  if (path.empty()) return ENOENT;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : EEXIST;
  // A file stands where a parent folder should be, so going further up cannot help.
  if (errno == ENOTDIR) return ENOTDIR;
  const fs::path parent = path.parent_path();
  // Ends the climb: a single relative name has an empty parent, and the root is its own parent.
  if (!parent.empty() && parent != path) {
    if (const int e = createDirectories(parent, permissions)) return e;
  }
  // EEXIST is accepted because another thread or process may have made the folder since the stat
  // above.
  if (::mkdir(path.c_str(), permissions) != 0 && errno != EEXIST) return errno;
  return 0;
}

void createDirectoriesOrThrow(const fs::path& path, unsigned permissions) {
  if (const int error = createDirectories(path, permissions))
    throw fs::filesystem_error("create_directories", path, std::error_code(error, std::generic_category()));
}

void syncDirectory(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

std::optional<std::uint64_t> freeSpace(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // f_bavail leaves out the blocks reserved for the superuser, and it counts in units of f_frsize,
  // not f_bsize: 1000 blocks of 4096 bytes give 4096000.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

namespace {
namespace files_local {

// The path itself when it exists, else its nearest existing parent; empty when none exists.
fs::path nearestExisting(const fs::path& path) {
  fs::path p = path.lexically_normal();
  struct stat st {};
  while (!p.empty()) {
    if (::stat(p.c_str(), &st) == 0) return p;
    // Stops at the root. A relative path such as "x/y" shrinks to "x" and then to the empty path,
    // which ends the loop.
    if (!p.has_relative_path() || p == p.parent_path()) break;
    p = p.parent_path();
  }
  return fs::path();
}

}  // namespace files_local
}  // namespace

bool isNetworkFileSystem(const fs::path& path) {
  // A path still to be created is judged by the folder it would go into. When nothing can be
  // examined the answer is false.
  const fs::path existing = files_local::nearestExisting(path);
  struct statfs st {};
  if (existing.empty() || ::statfs(existing.c_str(), &st) != 0) return false;
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x5346414FUL:  // AFS
    case 0x73757245UL:  // Coda
    case 0x564CUL:      // NCP
    case 0x01021997UL:  // 9P
    case 0x00C36400UL:  // Ceph
      return true;
    default:
      return false;
  }
}

bool isOnRootFileSystem(const fs::path& path) {
  const fs::path existing = files_local::nearestExisting(path);
  struct stat here {}, root {};
  if (existing.empty() || ::stat(existing.c_str(), &here) != 0 || ::stat("/", &root) != 0) return false;
  // Equal device numbers mean the same mounted file system.
  return here.st_dev == root.st_dev;
}

// --- File times -----------------------------------------------------------------------------------

std::uint64_t fileTimeFromUnix(std::int64_t seconds, std::int64_t nanoseconds) {
  // One tick is 100 ns, and smaller parts are cut off. Times before 1970 work through unsigned
  // wrap-around: seconds -1 with 999999900 ns gives -1 tick, one below the epoch value.
  const std::int64_t ticks = seconds * 10000000 + nanoseconds / 100;
  return kFileTimeUnixEpoch + static_cast<std::uint64_t>(ticks);
}

void unixFromFileTime(std::uint64_t fileTime, std::int64_t& seconds, std::int64_t& nanoseconds) {
  const std::int64_t ticks = static_cast<std::int64_t>(fileTime - kFileTimeUnixEpoch);
  seconds = ticks / 10000000;
  std::int64_t rest = ticks % 10000000;
  // Division rounds towards zero, but the nanoseconds must not be negative. For one tick before
  // 1970, 0 s and -1 tick become -1 s and 9999999 ticks, so 999999900 ns.
  if (rest < 0) {
    rest += 10000000;
    seconds -= 1;
  }
  nanoseconds = rest * 100;
}

std::uint64_t fileTimeFromSystemClock(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t s = ns / 1000000000, rest = ns % 1000000000;
  // Borrows a second as unixFromFileTime does: -1 ns becomes -1 s and 999999999 ns, which then
  // falls in the tick before the epoch instead of being rounded up to it.
  if (rest < 0) {
    rest += 1000000000;
    s -= 1;
  }
  return fileTimeFromUnix(s, rest);
}

std::chrono::system_clock::time_point systemClockFromFileTime(std::uint64_t fileTime) {
  std::int64_t s = 0, ns = 0;
  unixFromFileTime(fileTime, s, ns);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(s) + std::chrono::nanoseconds(ns)));
}

std::uint64_t fileTimeNow() { return fileTimeFromSystemClock(systemNow()); }

std::optional<std::uint64_t> lastWriteFileTime(const fs::path& path) {
  // The injected code itself is lost; like a failed stat, it shows as no value.
  if (files_local::injected(FileOp::stat)) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return fileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

int setLastWriteFileTime(const fs::path& path, std::uint64_t fileTime) {
  std::int64_t s = 0, ns = 0;
  unixFromFileTime(fileTime, s, ns);
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(s);
  times[0].tv_nsec = static_cast<long>(ns);
  // The access time is set to the same moment; setOnlyLastWriteFileTime leaves it alone.
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return errno;
  return 0;
}

int setOnlyLastWriteFileTime(const fs::path& path, std::uint64_t fileTime) {
  std::int64_t s = 0, ns = 0;
  unixFromFileTime(fileTime, s, ns);
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Tells utimensat to keep the access time; tv_sec is then ignored.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(s);
  times[1].tv_nsec = static_cast<long>(ns);
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return errno;
  return 0;
}

}  // namespace platform

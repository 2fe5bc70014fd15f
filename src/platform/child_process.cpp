/*
 * Runs a program to its end under a deadline and looks programs up in PATH. The child is spawned
 * into its own process group, then waited for in a loop that alternates a non-blocking reap with a
 * short wait, on a process descriptor where the kernel offers one. A child still running at the
 * deadline is killed with its group and reaped.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/environment.h"

extern char** environ;

namespace platform {
namespace fs = std::filesystem;

namespace {
namespace child_process_local {

// A descriptor that becomes readable when the process ends; -1 when the kernel offers none.
int processDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

// Reaps the child when it has ended; true then, with its status.
bool reaped(pid_t pid, int& status) {
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    return r < 0;  // ECHILD: nothing left to wait for
  }
}

// Waits up to the limit for the child to end; true when it did (status filled).
bool waitWithin(pid_t pid, std::chrono::milliseconds timeLimit, int& status) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeLimit;
  const int fd = processDescriptor(pid);
  for (;;) {
    // Reaping comes before the deadline test, so a child that ended during the last wait, or
    // before a zero limit, still counts as ended.
    if (reaped(pid, status)) {
      if (fd >= 0) ::close(fd);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    if (fd >= 0) {
      // The result of poll is not needed: readiness, timeout and interruption all lead back to the
      // reap above. The cap of 1000 ms also keeps a long limit within poll's int argument.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    } else {
      // Without a descriptor nothing wakes the thread, so the end is looked for about every 10 ms.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
  if (fd >= 0) ::close(fd);
  return false;
}

}  // namespace child_process_local
}  // namespace

ChildOutcome runChildProcess(const std::vector<std::string>& arguments, std::chrono::milliseconds timeLimit) {
  ChildOutcome outcome;
  if (arguments.empty()) {
    outcome.startError = EINVAL;
    return outcome;
  }
  // posix_spawn takes mutable char pointers. These point into args, which must stay unchanged
  // until the spawn is done.
  std::vector<std::string> args = arguments;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (::posix_spawn_file_actions_init(&actions) != 0) {
    outcome.startError = ENOMEM;
    return outcome;
  }
  if (::posix_spawnattr_init(&attributes) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    outcome.startError = ENOMEM;
    return outcome;
  }
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Blocked and ignored signals survive an exec, so the child gets an empty mask and the default
  // action for these two signals, whatever the caller had set.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // The error comes back as the return value, not through errno. argv[0] is taken as a path, with
  // no search of PATH.
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    outcome.startError = rc;
    return outcome;
  }
  outcome.started = true;

  int status = 0;
  if (!child_process_local::waitWithin(pid, timeLimit, status)) {
    // The negative pid addresses the whole group, whose id equals the child's pid. The child has
    // not been reaped yet, so its pid cannot have passed to another process.
    outcome.timedOut = true;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return outcome;
  }
  // A child ended by a signal leaves exited false and exitCode at -1; one that calls exit(3)
  // reports 3.
  if (WIFEXITED(status)) {
    outcome.exited = true;
    outcome.exitCode = WEXITSTATUS(status);
  }
  return outcome;
}

std::optional<fs::path> findProgram(std::string_view name) {
  const std::string path = environmentValue("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t pos = 0;
  // Setting pos past the separator ends the loop: for "/a:/b" (size 5) it goes 0, 3, 6.
  while (pos <= path.size()) {
    std::size_t end = path.find(':', pos);
    if (end == std::string::npos) end = path.size();
    const std::string folder = path.substr(pos, end - pos);
    pos = end + 1;
    // Empty and relative entries would make the result depend on the current folder.
    if (folder.empty() || folder.front() != '/') continue;
    const fs::path candidate = fs::path(folder) / std::string(name);
    struct stat st {};
    // Folders can pass the X_OK test too, hence the check for a regular file.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

}  // namespace platform

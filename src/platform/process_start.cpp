/*
 * Starts programs through posix_spawn, reads this process's argument vector from /proc and ends
 * the process without cleanup. startProcess and endProcessNow first look for a test replacement;
 * both copy it under the shared mutex and call it after unlocking, so a replacement may itself use
 * these functions without deadlock.
 */
#include "platform/process_start.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/files.h"

extern char** environ;

namespace platform {

namespace {
namespace process_start_local {

// Guards both g_starter and g_end.
std::mutex g_seamMutex;
ProcessStarter g_starter;
std::function<void(int)> g_end;

ProcessStartResult spawn(const ProcessStartRequest& request) {
  ProcessStartResult result;
  if (request.arguments.empty()) {
    result.error = EINVAL;
    return result;
  }
  // posix_spawn takes non-const char pointers, hence the copy. argv points into these strings, so
  // args must not change until the spawn is done.
  std::vector<std::string> args = request.arguments;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Every descriptor is close-on-exec already; closing from 3 on also covers one a library opened
  // without the flag.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child carries out file actions in the order they were added: descriptors from 3 up are
  // closed first, then 0 to 2 are replaced. Without this request, 0 to 2 pass through unchanged.
  if (request.nullStandardStreams) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  const std::string folder = request.workingFolder.string();
  // The change of folder takes place in the child only; this process keeps its own.
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // Blocked and ignored signals survive an exec. The empty mask and the default actions for
  // SIGPIPE and SIGXFSZ keep this process's settings from reaching the new program.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The mask and the default set take effect only with their flags set.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);

  pid_t pid = 0;
  // posix_spawn returns the error number itself, so errno is not consulted.
  const int rc = posix_spawn(&pid, request.program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    result.error = rc;
    return result;
  }
  result.started = true;
  result.pid = static_cast<unsigned long>(pid);
  return result;
}

}  // namespace process_start_local
}  // namespace

ProcessStartResult startProcess(const ProcessStartRequest& request) {
  ProcessStarter starter;
  {
    std::lock_guard lock(process_start_local::g_seamMutex);
    starter = process_start_local::g_starter;
  }
  return starter ? starter(request) : process_start_local::spawn(request);
}

void setProcessStarterForTesting(ProcessStarter starter) {
  std::lock_guard lock(process_start_local::g_seamMutex);
  process_start_local::g_starter = std::move(starter);
}

std::optional<std::vector<std::string>> ownCommandLine() {
  std::string bytes;
  try {
    bytes = readFile("/proc/self/cmdline");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (bytes.empty()) return std::nullopt;
  std::vector<std::string> arguments;
  std::size_t start = 0;
  // Each argument ends in a NUL, and empty ones are kept: "a", NUL, NUL, "b", NUL gives "a", ""
  // and "b". The last NUL adds no further entry.
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    arguments.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

void endProcessNow(int exitCode) {
  std::function<void(int)> end;
  {
    std::lock_guard lock(process_start_local::g_seamMutex);
    end = process_start_local::g_end;
  }
  // Should a replacement return after all, _exit still follows, which keeps the [[noreturn]]
  // promise.
  if (end) end(exitCode);
  ::_exit(exitCode);
}

void setProcessEndForTesting(std::function<void(int exitCode)> end) {
  std::lock_guard lock(process_start_local::g_seamMutex);
  process_start_local::g_end = std::move(end);
}

}  // namespace platform

/*
 * Runs a program as a child process and returns its exit code and what it wrote. Its output goes
 * to temporary files, not pipes, so the child cannot block on a full pipe while the parent merely
 * waits. runProgram builds the environment and arguments, starts the child, waits for its end or
 * stops it early through waitUntilStopped, then reads and removes the files. runOnVirtualDisplay
 * wraps a shell command line in xvfb-run and hands it to runProgram.
 */
#include "support/program_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {
namespace {

// A file that cannot be opened gives an empty text, not an exception.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The process id keeps test processes apart and the counter keeps the files of one process apart.
// The counter is a plain int, so runs must not start from two threads at once.
std::filesystem::path captureFile(const char* what) {
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path folder = tmp && *tmp ? tmp : "/tmp";
  static int counter = 0;
  return folder / ("program-run-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "." + what);
}

// Waits for the child, reading what it writes to outPath as it comes; once stopWhen answers true the
// child gets SIGTERM (and SIGKILL when it is still there ten seconds later). True when it was stopped.
bool waitUntilStopped(pid_t pid, const std::filesystem::path& outPath,
                      const std::function<bool(const std::string&)>& stopWhen, int& status) {
  std::string seen;
  // The length of the text at the last stopWhen call; the condition is asked again only after more
  // output has come, and then gets everything from the start.
  std::uint64_t judged = 0;
  // If this open fails, stopWhen is never asked and the loop just waits for the child to end.
  const int fd = ::open(outPath.c_str(), O_RDONLY | O_CLOEXEC);
  bool stopped = false;
  int waited = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // A child that ends by itself leaves here before its last output is judged, so the result can
    // be false even if that output would have met the condition.
    if (done == pid) break;
    if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    if (!stopped && fd >= 0) {
      char buffer[65536];
      // At the end of the file read returns 0, but the descriptor keeps its position, so the next
      // round picks up only what was added since.
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<std::size_t>(n));
      if (seen.size() != judged) {
        judged = seen.size();
        if (stopWhen(seen)) {
          ::kill(pid, SIGTERM);
          stopped = true;
        }
      }
    }
    ::usleep(20000);
    // Counts rounds only after SIGTERM: 500 rounds of 20 ms make the ten seconds. The test for
    // equality sends SIGKILL once, and the loop goes on until waitpid has collected the child.
    if (stopped && ++waited == 500) ::kill(pid, SIGKILL);
  }
  if (fd >= 0) ::close(fd);
  return stopped;
}

}  // namespace

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const ProgramRunOptions& options) {
  // A map lets an option replace or remove an inherited variable without leaving a duplicate; an
  // option without a value removes the name.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.environment) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> envText;
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  // Pointers are taken only once envText is complete, because a growing vector may move its
  // strings and leave earlier pointers dangling. argText below follows the same order.
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argText;
  argText.push_back(program);
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::filesystem::path outPath = captureFile("out");
  const std::filesystem::path errPath = captureFile("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its standard input gets end of file at once and cannot wait on the
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.closeStdout) {
    // The descriptor is really closed, not sent to /dev/null, so the child's writes to it fail.
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (options.closeStderr) {
    posix_spawn_file_actions_addclose(&actions, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = 0;
  int rc = 0;
  // posix_spawn has no attribute for resource limits, so a run with either limit takes the fork
  // path.
  if (options.addressSpaceLimit == 0 && options.fileSizeLimit == 0) {
    rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  } else {
    // The same start by hand, with the limits set in the child before it runs the program (the
    // child calls only functions that are safe after fork).
    const int out = options.closeStdout ? -1 : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = options.closeStderr ? -1 : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The close-on-exec flag does not pass to the dup2 copies, so the program keeps only
    // descriptors 0 to 2 of these.
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const rlimit limit{options.addressSpaceLimit, options.addressSpaceLimit};
    const rlimit fileLimit{options.fileSizeLimit, options.fileSizeLimit};
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in, 0);
      if (out >= 0) {
        ::dup2(out, 1);
      } else {
        ::close(1);
      }
      if (err >= 0) {
        ::dup2(err, 2);
      } else {
        ::close(2);
      }
      // A limit of 0 means that none is set, so one can be used without the other.
      if (options.addressSpaceLimit != 0) ::setrlimit(RLIMIT_AS, &limit);
      if (options.fileSizeLimit != 0) ::setrlimit(RLIMIT_FSIZE, &fileLimit);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    // errno is read before the close calls can change it. A failed execve does not show here: that
    // child ends with exit code 127.
    rc = pid < 0 ? errno : 0;
    for (int fd : {out, err, in}) {
      if (fd >= 0) ::close(fd);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));

  int status = 0;
  ProgramResult result;
  // With standard output closed there is no text to judge, so stopWhen is ignored and the run
  // waits for the child's own end.
  if (options.stopWhen && !options.closeStdout) {
    result.stopped = waitUntilStopped(pid, outPath, options.stopWhen, status);
  } else {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
  }
  // A child ended by a signal gives 128 plus its number, so SIGTERM (15) gives 143. A program that
  // handles SIGTERM reports its own code.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::error_code ignored;
  if (!options.closeStdout) result.out = readAll(outPath);
  if (!options.closeStderr) result.err = readAll(errPath);
  // The error code overload keeps a failed removal from throwing away the result.
  std::filesystem::remove(outPath, ignored);
  std::filesystem::remove(errPath, ignored);
  return result;
}

}  // namespace testsupport

namespace testsupport {

// Start numbers run from 100 to 899; process id 1000 gives 7000 % 800 + 100 = 700.
ProgramResult runOnVirtualDisplay(const std::string& screen, const std::string& commandLine,
                                  const std::vector<std::string>& words, const ProgramRunOptions& options) {
  // xvfb-run takes the first free display from its start number on: each test process starts from a
  // number of its own, so that two runs that start together rarely try the same one.
  const int start = 100 + static_cast<int>((static_cast<unsigned>(getpid()) * 7u) % 800u);
  const char* tmp = std::getenv("TMPDIR");
  const std::string errors = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/xvfb-errors.txt";
  // bash takes the word after the command line as $0, so the given words begin at $1.
  std::vector<std::string> args = {"-e", errors, "-n", std::to_string(start), "-a", "-s", "-screen 0 " + screen,
                                   "bash", "-c", commandLine, "virtual-display"};
  args.insert(args.end(), words.begin(), words.end());
  ProgramResult result = runProgram("/usr/bin/xvfb-run", args, options);
  if (result.exitCode != 0) result.err += "\nThe virtual display's server said: " + readAll(errors);
  return result;
}

}  // namespace testsupport

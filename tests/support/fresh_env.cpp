// Runs one test program with a fresh home: HOME, the XDG folders, LOCALAPPDATA, APPDATA and TMPDIR all
// point into a new folder that is removed afterwards, so no test touches the real home. CTest starts
// every test case through it; fresh-env.sh does the same by hand. A small static program, because a
// shell and the four tools it would start cost more processor time than most test cases themselves.
//
//   fresh_env PROGRAM [ARGUMENT...]
//
// Exits with the program's code, 128 + the signal that ended it, 127 when it could not be started and
// 1 when the folder could not be made.

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

pid_t child = -1;

// A signal that would end this program is passed on to the test, which then ends and is waited for, so
// the folder is still removed.
void passOn(int signal) {
  if (child > 0) kill(child, signal);
}

bool makeFolder(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) != 0) {
    std::perror(path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fresh_env PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/halvane-test.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    std::perror(pattern.c_str());
    return 1;
  }
  const std::string root = name.data();
  const std::string home = root + "/home";
  bool made = true;
  for (const std::string& folder : {home, home + "/.local", home + "/.local/share", home + "/.config", home + "/.cache",
                                    home + "/.local/state"}) {
    made = made && makeFolder(folder, 0755);
  }
  made = made && makeFolder(root + "/runtime", 0700) && makeFolder(root + "/tmp", 0700);

  int code = 1;
  if (made) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
    setenv("LOCALAPPDATA", (home + "/.local/share").c_str(), 1);
    setenv("APPDATA", (home + "/.config").c_str(), 1);
    setenv("TMPDIR", (root + "/tmp").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // One device thread per test, so that parallel test runs do not oversubscribe the machine.
    setenv("HALVANE_CPU_DEVICE_THREADS", "1", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // No proxy of the machine's reaches a test: tests that want one set it themselves.
    for (const char* proxy : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                              "no_proxy", "NO_PROXY"}) {
      unsetenv(proxy);
    }

    struct sigaction action {};
    action.sa_handler = passOn;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal, &action, nullptr);

    child = fork();
    if (child == 0) {
      execvp(argv[1], argv + 1);
      std::perror(argv[1]);
      _exit(127);
    }
    if (child < 0) {
      std::perror("fork");
    } else {
      int status = 0;
      pid_t waited = -1;
      while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
      }
      if (waited == child) {
        code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
      }
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return code;
}

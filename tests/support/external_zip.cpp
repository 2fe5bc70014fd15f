#include "support/external_zip.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {
namespace fs = std::filesystem;

int runProgram(const std::vector<std::string>& argv, const fs::path& workingFolder, std::string* output) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  if (output && ::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
  if (output) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output) {
    ::close(pipeFds[1]);
    if (rc == 0) {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) output->append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
  }
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void writeZipWithPython(const fs::path& archive, const std::vector<std::pair<std::string, std::string>>& entries,
                        bool zip64) {
  const fs::path staging = archive.string() + ".staging";
  fs::create_directories(staging);
  static const char* kScript =
      "import sys, zipfile\n"
      "archive, zip64, rest = sys.argv[1], sys.argv[2] == '1', sys.argv[3:]\n"
      "with zipfile.ZipFile(archive, 'w', compression=zipfile.ZIP_STORED, allowZip64=True) as z:\n"
      "    for i in range(0, len(rest), 2):\n"
      "        data = open(rest[i + 1], 'rb').read()\n"
      "        info = zipfile.ZipInfo(rest[i], date_time=(2024, 1, 1, 0, 0, 0))\n"
      "        with z.open(info, 'w', force_zip64=zip64) as out:\n"
      "            out.write(data)\n";
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", kScript, archive.string(), zip64 ? "1" : "0"};
  int index = 0;
  for (const auto& [name, data] : entries) {
    const fs::path file = staging / std::to_string(index++);
    std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    argv.push_back(name);
    argv.push_back(file.string());
  }
  const int rc = runProgram(argv);
  fs::remove_all(staging);
  if (rc != 0) throw std::runtime_error("python3 zipfile failed for " + archive.string());
}

void writeZipWithZipTool(const fs::path& folder, const fs::path& archive) {
  const int rc = runProgram({"/usr/bin/zip", "-q", "-0", "-r", "-X", fs::absolute(archive).string(), "."}, folder);
  if (rc != 0) throw std::runtime_error("zip -0 failed for " + archive.string());
}

}  // namespace testsupport

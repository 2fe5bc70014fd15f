/*
 * Produces archives by running outside programs and turns a failed run into an exception. The
 * Python path hands entry data over through temporary files, while the zip path packs a folder as
 * it stands.
 */
#include "support/external_zip.h"

#include "support/child_process.h"
#include "support/program_run.h"

#include <fstream>
#include <stdexcept>

namespace testsupport {
namespace fs = std::filesystem;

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
  // With -c, Python sets sys.argv[0] to "-c", so the archive is argv[1], the flag argv[2], and
  // name and file pairs follow.
  std::vector<std::string> args = {"-c", kScript, archive.string(), zip64 ? "1" : "0"};
  int index = 0;
  for (const auto& [name, data] : entries) {
    // Files are numbered, so entry names with slashes or duplicates cannot clash on disk.
    const fs::path file = staging / std::to_string(index++);
    std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    args.push_back(name);
    args.push_back(file.string());
  }
  const int rc = runProgram("/usr/bin/python3", args).exitCode;
  // Runs before the exit code is checked, so a failed script leaves no staging folder either.
  fs::remove_all(staging);
  if (rc != 0) throw std::runtime_error("python3 zipfile failed for " + archive.string());
}

void writeZipWithZipTool(const fs::path& folder, const fs::path& archive) {
  // The child runs inside folder, so a relative archive path must be made absolute first.
  const pid_t pid =
      startProgram({"/usr/bin/zip", "-q", "-0", "-r", "-X", fs::absolute(archive).string(), "."}, folder);
  const int rc = pid < 0 ? -1 : waitProgram(pid);
  if (rc != 0) throw std::runtime_error("zip -0 failed for " + archive.string());
}

}  // namespace testsupport

// Reading update.ini at start: the settings read once for all their keys (readSettings) against the
// same eleven keys read one by one from the file, each reading and parsing the whole file again, as
// the start once did. Timed side by side in alternating order (medians), on an update.ini of the
// program's own (its eleven keys), on one of 64 KiB (the most that is read) and on a large one (4 MiB
// of other keys, or HALVANE_BENCH_INI_MB).
//
//   bench_update_settings [--benchmark_...]

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "paired_timing.h"
#include "platform/ini.h"
#include "update/update_settings.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kKeys[] = {"channel",     "autoCheck",      "autoDownload", "installOnExit",
                                 "intervalHours", "proxy",        "skippedVersion", "remindAfter",
                                 "installId",   "lastCheck",      "newestSigned"};

std::size_t largeBytes() {
  const char* mb = std::getenv("HALVANE_BENCH_INI_MB");
  return (mb && *mb ? std::stoull(mb) : 4) << 20;
}

fs::path settingsFolder(const char* name) {
  const fs::path folder = fs::temp_directory_path() / ("bench-update-settings-" + std::to_string(::getpid())) / name;
  fs::create_directories(folder);
  return folder;
}

void writeIni(const fs::path& folder, std::size_t padding) {
  std::ofstream out(folder / "update.ini", std::ios::binary | std::ios::trunc);
  out << "[update]\r\nchannel=stable\r\nautoCheck=1\r\nautoDownload=1\r\ninstallOnExit=1\r\nintervalHours=6\r\n"
         "proxy=system\r\nskippedVersion=\r\nremindAfter=\r\ninstallId={5F0C1B7E-2D4A-4C8B-9E61-0A7D3B2C4E19}\r\n"
         "lastCheck=133800000000000000\r\nnewestSigned=133800000000000000\r\n";
  // Short lines of other keys after the program's own, until the padding is filled.
  std::string line;
  for (std::size_t written = 0, i = 0; written < padding; written += line.size(), ++i) {
    line = "other" + std::to_string(i) + "=value\r\n";
    out << line;
  }
}

void readKeyByKey(const fs::path& folder) {
  std::size_t total = 0;
  for (const char* key : kKeys) total += halvane_update::readIniString(folder / "update.ini", key, "").size();
  benchmark::DoNotOptimize(total);
}

// Times both ways of reading on an update.ini of the program's keys followed by padding bytes of
// other keys.
void readBothWays(benchmark::State& state, const char* name, std::size_t padding) {
  const fs::path folder = settingsFolder(name);
  writeIni(folder, padding);
  bench::paired(
      state, "key_by_key_ms", [&] { readKeyByKey(folder); }, "once_ms",
      [&] { benchmark::DoNotOptimize(halvane_update::readSettings(folder)); }, "once_over_key_by_key");
  fs::remove_all(folder.parent_path());
}

void BM_OwnFile(benchmark::State& state) { readBothWays(state, "own", 0); }
BENCHMARK(BM_OwnFile)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

// The largest file that is still read: 64 KiB, most of it other keys.
void BM_FileAtTheLimit(benchmark::State& state) {
  readBothWays(state, "limit", halvane_update::kSettingsFileLimit - 400);
}
BENCHMARK(BM_FileAtTheLimit)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LargeFile(benchmark::State& state) { readBothWays(state, "large", largeBytes()); }
BENCHMARK(BM_LargeFile)->Iterations(9)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The installer download: a 512 MiB installer fetched from the loopback HTTPS server and verified
// (size and SHA-256) by the updater in a process of its own, against `curl -o` followed by
// `sha256sum`, whole processes timed side by side in alternating order (medians). The updater's
// process also reports how much its resident memory grew during the download.
//
//   bench_update_download [--benchmark_...]        the paired timing (HALVANE_BENCH_INSTALLER_MB: another size)
//   bench_update_download --child <ca> <base url> <folder> <size> <sha256>   (internal: one download)

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "paired_timing.h"
#include "platform/http.h"
#include "platform/text.h"
#include "support/https_server.h"
#include "support/manifest_builder.h"
#include "support/program_run.h"
#include "update/download.h"
#include "update/update_service.h"

namespace {

namespace fs = std::filesystem;

// 512 MiB, or HALVANE_BENCH_INSTALLER_MB.
std::size_t installerSize() {
  const char* mb = std::getenv("HALVANE_BENCH_INSTALLER_MB");
  return (mb && *mb ? std::stoull(mb) : 512) << 20;
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

int child(char** argv) {
  platform::setHttpExtraCaFileForTesting(argv[2]);
  halvane_update::ServiceSettings service;
  service.hosts = {argv[3], "https://fallback.invalid"};
  halvane_update::ScopedServiceSettings scoped(service);
  halvane_update::Context context;
  context.updatesFolder = argv[4];
  halvane_update::Settings settings;
  settings.proxy = "none";
  halvane_update::ManifestFile entry;
  entry.kind = "installer";
  entry.name = "setup.run";
  entry.url = std::string(argv[3]) + "/setup.run";
  entry.size = std::stoull(argv[5]);
  entry.sha256 = argv[6];
  const long before = residentKiB();
  try {
    halvane_update::downloadUpdate(context, settings, entry, {}, nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("\n%ld\n", residentKiB() - before);
  return 0;
}

void BM_DownloadAndVerify(benchmark::State& state) {
  testsupport::TestCertificateAuthority ca;
  testsupport::TestHttpsServer server(ca);
  const std::size_t size = installerSize();
  std::string body(size, '\0');
  for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>(i / 4096);
  const std::string sha = testsupport::sha256HexOf(body);
  testsupport::HttpsRoute route;
  route.body = std::move(body);
  server.route("/setup.run", std::move(route));

  const fs::path folder = fs::temp_directory_path() / ("bench-update-download-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<double> growthKiB;
  bool failed = false;
  bench::paired(
      state, "updater_ms",
      [&] {
        fs::remove_all(folder / "updates");
        const testsupport::ProgramResult r =
            testsupport::runProgram(self, {"--child", ca.caFile().string(), server.baseUrl(),
                                           (folder / "updates").string(), std::to_string(size), sha});
        if (r.exitCode != 0 || r.out.empty()) {
          std::fprintf(stderr, "the updater's download failed (%d): %s\n", r.exitCode, r.err.c_str());
          failed = true;
        } else {
          // The last line (the update log's lines come before it).
          const std::string out = r.out.substr(0, r.out.find_last_not_of('\n') + 1);
          growthKiB.push_back(std::stod(out.substr(out.find_last_of('\n') + 1)));
        }
      },
      "curl_sha256sum_ms",
      [&] {
        const std::string file = (folder / "curl.run").string();
        const testsupport::ProgramResult c = testsupport::runProgram(
            "/usr/bin/curl", {"-s", "--cacert", ca.caFile().string(), "-o", file, server.baseUrl() + "/setup.run"});
        const testsupport::ProgramResult h = testsupport::runProgram("/usr/bin/sha256sum", {file});
        failed |= c.exitCode != 0 || h.out.rfind(sha, 0) != 0;
      },
      "speed_vs_curl");
  fs::remove_all(folder);
  if (failed) state.SkipWithError("a download failed");
  state.counters["rss_growth_MiB"] = bench::medianOf(growthKiB) / 1024.0;
}

}  // namespace

BENCHMARK(BM_DownloadAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child") return argc == 7 ? child(argv) : 2;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

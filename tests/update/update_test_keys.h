#pragma once

// Two throw-away manifest keys ("a1", "b2") and local update hosts in place of the built ones, a
// manifest with an installer, the main log's lines, and whole-file reads and writes, for the updater's tests.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log_line.h"
#include "support/update_signing.h"
#include "update/manifest.h"
#include "update/update_context.h"
#include "update/update_service.h"

namespace updatetest {

inline constexpr const char* kPrimaryHost = "https://updates.test";
inline constexpr const char* kFallbackHost = "https://fallback.test:8443";
inline constexpr const char* kManifestUrl = "https://updates.test/halvane/stable/player/latest.json";

inline halvane_update::ServiceSettings testService(const testsupport::UpdateSigningKey& a,
                                                   const testsupport::UpdateSigningKey& b) {
  halvane_update::ServiceSettings s;
  s.hosts = {kPrimaryHost, kFallbackHost};
  s.manifestKeys = {{"a1", a.publicBlobBase64()}, {"b2", b.publicBlobBase64()}};
  s.webSite = "https://www.example.test";
  return s;
}

// A player manifest of the version with one installer entry of the size.
inline halvane_update::Manifest manifestOf(const std::string& version, bool mandatory = false,
                                           std::uint64_t installerSize = 1000) {
  halvane_update::Manifest m;
  m.product = "player";
  m.version = version;
  m.mandatory = mandatory;
  halvane_update::ManifestFile file;
  file.kind = "installer";
  file.name = "setup-" + version + ".run";
  file.url = "https://updates.test/halvane/stable/player/" + file.name;
  file.size = installerSize;
  file.sha256 = std::string(64, 'b');
  m.files.push_back(file);
  return m;
}

// An installed player 1.0.0 below root with updates on.
inline halvane_update::Context installedPlayer(const std::filesystem::path& root) {
  halvane_update::Context context;
  context.product = halvane_update::ProductKind::player;
  context.installedVersion = "1.0.0";
  context.installRoot = root / "install";
  context.exePath = context.installRoot / "halvane-player";
  context.settingsFolder = root / "settings";
  context.updatesFolder = root / "updates";
  context.enabled = true;
  return context;
}

inline std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the text as the whole file, its folders made.
inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Collects the main log's lines while it lives.
class MainLog {
 public:
  MainLog() {
    platform::setLogSinkForTesting([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~MainLog() { platform::setLogSinkForTesting({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace updatetest

// Linked only into the test build of the player (update_road_player), never into halvane-player: the
// update service of a test in place of the built one. When HALVANE_TEST_UPDATE_ROAD names a file of
// "name=value" lines, its hosts, keys and certificate authority are put in force before main runs:
//
//   host=<primary update host>        fallback=<fallback update host>
//   manifestKey=<id>:<base64 blob>    codeSigningKey=<signer>=<base64 blob>    ca=<PEM file>
//   quitWhen=<text>                   log=<update.log path>
//
// and, as a user who closes the window once the popup says so, the program is asked to quit when a
// line of the update log holds the text (or after a minute, so that a test that goes wrong ends).

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/http.h"
#include "platform/ui_application.h"
#include "update/update_service.h"

namespace {

bool logHolds(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

struct UpdateRoadSeam {
  UpdateRoadSeam() {
    const char* file = std::getenv("HALVANE_TEST_UPDATE_ROAD");
    if (!file || !*file) return;
    halvane_update::ServiceSettings service;
    service.webSite = "https://www.example.test";
    std::string host, fallback, quitWhen, log;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      const std::size_t at = line.find('=');
      if (at == std::string::npos) continue;
      const std::string name = line.substr(0, at), value = line.substr(at + 1);
      const std::size_t split = value.find(name == "manifestKey" ? ':' : '=');
      const std::string first = value.substr(0, split);
      const std::string second = split == std::string::npos ? std::string() : value.substr(split + 1);
      if (name == "host") {
        host = value;
      } else if (name == "fallback") {
        fallback = value;
      } else if (name == "manifestKey") {
        service.manifestKeys.emplace_back(first, second);
      } else if (name == "codeSigningKey") {
        service.codeSigningKeys.emplace_back(first, second);
        service.expectedSigners.push_back(first);
      } else if (name == "ca") {
        platform::setHttpExtraCaFileForTesting(value);
      } else if (name == "quitWhen") {
        quitWhen = value;
      } else if (name == "log") {
        log = value;
      }
    }
    service.hosts = {host, fallback};
    // Kept for the whole process: the updater's workers read it.
    new halvane_update::ScopedServiceSettings(service);
    if (quitWhen.empty()) return;
    std::thread([quitWhen, log] {
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (!logHolds(log, quitWhen) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      platform::ui::postQuit();
    }).detach();
  }
};

const UpdateRoadSeam g_updateRoadSeam;

}  // namespace

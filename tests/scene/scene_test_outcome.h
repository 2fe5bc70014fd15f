#pragma once

// Loading a scene folder and keeping the error, the log and the asset.

#include <memory>
#include <string>

#include "scene_folder.h"

namespace scenetest {

struct Outcome {
  std::string error;
  std::string log;
  std::unique_ptr<Asset> asset;

  std::size_t count(const std::string& part) const {
    std::size_t n = 0;
    for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  }
  bool logs(const std::string& part) const { return log.find(part) != std::string::npos; }
};

inline Outcome loadScene(const SceneFolder& s) {
  Outcome o;
  CaptureOutput out;
  try {
    o.asset = s.load();
  } catch (const std::exception& e) {
    o.error = e.what();
  }
  o.log = out.text();
  return o;
}

}  // namespace scenetest

#pragma once

// The hand-over between the UI thread and the load thread of one scene load.

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "package/package_model.h"
#include "renderer/renderer.h"

namespace player {

struct LoadJob {
  std::mutex mutex;               // guards progressText and progressFraction
  std::string progressText;       // what the load is doing now
  double progressFraction = -1.0;  // 0..1, or -1 for indeterminate
  std::atomic<bool> done{false};  // set by exchange as the load thread's last act
  std::exception_ptr error;       // the exception that ended the load
  std::unique_ptr<Renderer> renderer;
  std::optional<k3pkg::OpenedPackage> package;
  bool visibility = false;
  double totalSeconds = 0.0;
  double assetSeconds = 0.0;
  double rendererSeconds = 0.0;
};

}  // namespace player

#pragma once

// The hand-over between the UI thread and the load thread of one scene load: the UI thread reads the
// progress while the thread runs and takes the result after joining it.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "documents/project_settings.h"
#include "package/package_model.h"
#include "renderer/renderer.h"

struct SceneObjects;

namespace walk {
struct WorldJob;
}

namespace player {

struct LoadJob {
  // Declared so that a job goes in this order: walk job, owners index, project settings, opened
  // package, renderer, stored exception, progress text.
  std::mutex mutex;               // guards progressText and progressFraction
  std::string progressText;       // what the load is doing now
  double progressFraction = -1.0;  // 0..1, or -1 for indeterminate
  std::atomic<bool> done{false};  // set by exchange as the load thread's last act
  std::exception_ptr error;       // the exception that ended the load
  std::unique_ptr<Renderer> renderer;
  std::optional<k3pkg::OpenedPackage> package;
  ProjectSettings project;
  std::shared_ptr<SceneObjects> sceneObjects;  // only when the project hides objects
  bool visibility = false;  // the renderer's live scene state is ready, so objects can be hidden
  double totalSeconds = 0.0;
  double assetSeconds = 0.0;
  double rendererSeconds = 0.0;
  std::shared_ptr<walk::WorldJob> walkJob;  // fresh opens only
};

// Stores both progress values under the job's mutex.
void storeLoadProgress(LoadJob& job, const std::string& text, double fraction);

// "Unpacking project  <done MiB> / <total MiB> MB" (whole MiB, two blanks after "project").
std::string unpackProgressText(std::uint64_t doneBytes, std::uint64_t totalBytes);
// The byte progress of the package opener: the text above with done / total, or -1 when the total
// is 0.
void reportUnpackProgress(LoadJob& job, std::uint64_t doneBytes, std::uint64_t totalBytes);

}  // namespace player

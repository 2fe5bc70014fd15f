#pragma once

// The load thread of one scene load: opens and unpacks the package, reads the project document and
// the scene data, checks the prepared-data stamp, frames the default camera, queues the kernel
// warm-up, builds the renderer with its clippers, emitter sampling and live baseline, and starts the
// walk world. Everything it makes goes into the LoadJob; a failure is stored there.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "app/load_job.h"
#include "documents/project_settings.h"
#include "package/package_model.h"

namespace player {

// The values the thread receives, copied when it starts and destroyed when it ends.
struct LoadThreadArgs {
  LoadJob* job = nullptr;                       // not owned
  std::optional<k3pkg::OpenedPackage> package;  // present only for a reload of the open package
  std::filesystem::path cacheFolder;            // --cache-dir
  bool verifyHashes = false;
  std::filesystem::path packagePath;
  std::shared_ptr<const k3pkg::ParsedManifest> manifest;  // as the request read it, or nothing
  ProjectSettings project;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::filesystem::path kernelFolder;  // the executable's folder
  void* viewportWindow = nullptr;
};

// The load body in its order; throws what ends the load.
void runLoadBody(LoadThreadArgs& args);

// The thread's whole work: the body, then the total time and the done flag, also after a failure,
// whose exception is stored in the job. Never throws.
void runLoadThread(std::unique_ptr<LoadThreadArgs> args) noexcept;

// Starts the thread; std::system_error when it cannot be started.
std::thread startLoadThread(std::unique_ptr<LoadThreadArgs> args);

}  // namespace player

/*
 * Runs one scene load on its own thread and leaves the outcome in the LoadJob. startLoadThread
 * moves the arguments into the thread, runLoadThread catches whatever the body throws, and
 * runLoadBody does the steps in order. The scene data stays local to the body, where the
 * decisions, the warm-up and the renderer read it. The finished renderer moves into the job only
 * near the end, so a load that fails earlier leaves job.renderer untouched.
 */
#include "app/load_thread.h"

#include <chrono>
#include <iostream>
#include <exception>
#include <string>
#include <system_error>

#include "app/load_decisions.h"
#include "app/prepare_version.h"
#include "app/project_stage.h"
#include "app/start_folder.h"
#include "gpu/kernel_sets.h"
#include "gpu/open_warmup.h"
#include "gpu/pipeline_registry.h"
#include "navigation/default_framing.h"
#include "navigation/walk_world.h"
#include "package/package_open.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "renderer/process_switches.h"
#include "renderer/renderer.h"
#include "scene/scene_objects.h"

namespace player {

namespace fs = std::filesystem;

namespace {
namespace load_thread_local {

// One log line in one insertion, so that lines of the threads do not mix.
void logLine(const std::string& line) { std::cout << (line + "\n") << std::flush; }

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(platform::steadyNow() - start).count();
}

// Opens the package and reads its project document (a fresh open).
void openPackageAndProject(LoadThreadArgs& args, LoadJob& job) {
  k3pkg::OpenOptions options;
  options.cacheFolder = args.cacheFolder;
  options.verifyHashes = args.verifyHashes;
  // Status texts carry no amount, so they store -1, the indeterminate fraction.
  options.onStatus = [&job](const std::string& text) { storeLoadProgress(job, text, -1.0); };
  options.onProgress = [&job](std::uint64_t done, std::uint64_t total) { reportUnpackProgress(job, done, total); };
  // The manifest is moved out of the arguments, so args.manifest must not be relied on after this.
  options.parsedManifest = std::move(args.manifest);
  job.package = k3pkg::openPackage(args.packagePath, options);

  const fs::path projectFile = job.package->contentFolder / fs::path(job.package->manifest.project);
  // Relative paths of the project resolve against its folder.
  std::error_code ignored;
  // The current folder belongs to the whole process, not to this thread. An error is dropped and
  // the load goes on with the old folder.
  fs::current_path(projectFile.parent_path(), ignored);
  job.project = loadProjectStage("Project file", projectFile);
}

bool wantsShadowKernels(const Asset& asset, bool glassShadows) {
  return asset.materialVersion == 3 || asset.materialVersion == 9 || glassShadows;
}

void queueKernelWarmup(const LoadThreadArgs& args, const Asset& asset, bool glassShadows) {
  try {
    const bool shadows = wantsShadowKernels(asset, glassShadows);
    const std::int32_t variant = kernelVariantOf(sceneFeatureMask(asset));
    // The two version flags are separate steps: version 3 sets neither, version 6 only the first,
    // version 9 both.
    const std::vector<fs::path> files = gpu::kernelFilesForWarmup(args.kernelFolder, asset.materialVersion > 4,
                                                                  asset.materialVersion > 7, shadows, false, variant);
    gpu::PipelineRegistry::enqueue(files, 0, 0);
    gpu::startOpenWarmup(args.kernelFolder, asset, shadows, files);
  } catch (const std::exception& e) {
    // A standard exception costs only the warm-up; the load carries on without it.
    logLine("SHADER WARMUP skipped: " + platform::logSafe(e.what()));
  }
}

void enableEmitterSampling(Renderer& renderer, const Asset& asset, bool glassShadows) {
  if (asset.materialVersion == 3 || asset.materialVersion == 9) {
    // The same call as in the branch below, but here an exception is let through and ends the
    // load. Below, a standard exception is logged and the load continues.
    renderer.enableEmitterSampling(asset, false, true, true, false);
  } else if (glassShadows || sceneHasShadowLayers(asset)) {
    try {
      renderer.enableEmitterSampling(asset, false, true, true, false);
    } catch (const std::exception& e) {
      logLine("GLASS SHADOWS off: " + platform::logSafe(e.what()));
    }
  }
}

}  // namespace load_thread_local
}  // namespace

void runLoadBody(LoadThreadArgs& args) {
  LoadJob& job = *args.job;

  // 1. Package and project.
  if (args.package) {
    // A reload copies the package and project it was given, so it neither opens anything nor
    // changes the current folder.
    job.package = args.package;
    job.project = args.project;
  } else {
    load_thread_local::openPackageAndProject(args, job);
  }

  // 2. Process-wide switches of the project.
  setCameraClippingEnabled(job.project.cameraClipping);
  setCausticsEnabled(job.project.caustics);

  // 3 to 5. The scene data and the prepared-data stamp.
  storeLoadProgress(job, "Reading scene data", -1.0);
  const auto assetStart = platform::steadyNow();
  const fs::path scenePath(job.project.scenePath);
  std::unique_ptr<Asset> asset = makeAsset("Scene data", scenePath);
  // The stamp is looked for beside the scene file. Its status is only logged here and does not
  // stop the load.
  const PrepareVersionStatus stamp = checkPrepareVersion(scenePath.parent_path());
  load_thread_local::logLine(prepareVersionLogLine(stamp));
  job.assetSeconds = load_thread_local::secondsSince(assetStart);

  // 6. Default framing.
  const double aspect = (args.width != 0 && args.height != 0)
                            ? static_cast<double>(args.width) / static_cast<double>(args.height)
                            : 1.7777778;
  // With a width or height of 0 the aspect is 16:9, which avoids dividing by zero.
  const std::string framing = defaultCameraFraming(job.project, *asset, aspect);
  if (!framing.empty()) load_thread_local::logLine("PLAYER " + framing);

  // 7. Kernel warm-up.
  const bool glassShadows = sceneHasGlassShadows(*asset);
  load_thread_local::queueKernelWarmup(args, *asset, glassShadows);

  // 8 to 11. The renderer, which builds the scene.
  storeLoadProgress(job, "Building GPU scene", -1.0);
  const auto rendererStart = platform::steadyNow();
  setDefaultPresentMode(1);
  // Must stay ahead of the constructor below, so that the renderer reads the instances after they
  // have been marked.
  if (!job.project.clippers.empty()) markClipperInstances(job.project.clippers, asset->instances);
  auto renderer =
      std::make_unique<Renderer>(args.viewportWindow, *asset, args.kernelFolder / "ray.dxil", args.width, args.height);

  // 12. Clippers.
  renderer->setClippers(job.project.clippers, false);
  renderer->setExtraClipper(job.project.sectionPlane);
  // Follows both setters, so the clippers and the section plane are already in place when it
  // decides.
  renderer->loadClipKernelsIfActive();

  // 13. Emitter sampling and glass shadows.
  load_thread_local::enableEmitterSampling(*renderer, *asset, glassShadows);

  // 14. Fog and aerial perspective.
  if (projectNeedsAtmosphere(job.project)) {
    if (!renderer->hasAtmosphereKernels()) renderer->ensureAtmosphereKernels(false);
    load_thread_local::logLine("SHADER WARMUP fog kernels queued at load");
  }

  // 15. Live edits and hidden objects.
  const bool hides = projectHidesObjects(job.project);
  // Hidden objects need the live baseline too, even when no material has a live edit.
  if (hides || projectHasLiveOverrides(job.project)) renderer->captureLiveBaseline(*asset);
  if (hides) {
    job.sceneObjects = std::make_shared<SceneObjects>(loadSceneObjects(
        scenePath, instanceKeys(*asset), static_cast<std::uint32_t>(asset->meshes.size())));
    // Stays false when nothing is hidden, because the renderer is then not asked.
    job.visibility = renderer->liveSceneReady();
  }

  // 16 to 18.
  job.rendererSeconds = load_thread_local::secondsSince(rendererStart);
  // Started only after the renderer steps have succeeded, so a load that fails before this leaves
  // no walk job behind.
  if (!args.package) job.walkJob = walk::buildWorldInBackground(*asset);
  job.renderer = std::move(renderer);
  asset.reset();
}

void runLoadThread(std::unique_ptr<LoadThreadArgs> args) noexcept {
  LoadJob& job = *args->job;
  const auto start = platform::steadyNow();
  try {
    runLoadBody(*args);
  } catch (...) {
    // An exception leaving a noexcept function would end the program, so it is kept here for the
    // thread that joins.
    job.error = std::current_exception();
  }
  job.totalSeconds = load_thread_local::secondsSince(start);
  // Releases the package and project copies before done is set. The job reference stays valid
  // because the arguments do not own the job.
  args.reset();
  // Must come last: a thread that reads done as true also sees the plain fields written before it,
  // such as error and totalSeconds.
  job.done.exchange(true);
}

std::thread startLoadThread(std::unique_ptr<LoadThreadArgs> args) {
  // The start folder is fixed before any load changes the current folder.
  startFolder();
  // If the thread can't be started, the arguments are already moved and are freed with the
  // closure. done is then never set, so the caller must not wait for it.
  return std::thread([owned = std::move(args)]() mutable { runLoadThread(std::move(owned)); });
}

}  // namespace player

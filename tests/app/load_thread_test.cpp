/*
 * Runs the load thread to its end on generated packages and inspects what it leaves in the
 * LoadJob. A thread test writes a package folder, builds LoadThreadArgs with separate cache and
 * kernel folders, starts the thread and joins it; the job then holds either the loaded parts, such
 * as package, project and renderer, or a stored exception. A load also touches state of the whole
 * process, such as the current folder, the present mode and the pipeline registry, so the tests
 * restore it or compare it with its earlier value. The last test calls the progress report
 * directly, without a thread.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/load_job.h"
#include "app/load_thread.h"
#include "documents/project_stage.h"
#include "gpu/open_warmup.h"
#include "gpu/pipeline_registry.h"
#include "log_files_util.h"
#include "navigation/walk_world.h"
#include "support/walk_scene.h"
#include "package/package_error.h"
#include "renderer/process_switches.h"
#include "scene/scene_objects.h"
#include "support/cpu_renderer.h"
#include "support/scene_package_writer.h"

namespace load_thread_test {

namespace {

namespace fs = std::filesystem;
using player::LoadJob;
using player::LoadThreadArgs;
using testsupport::ScenePackageSpec;

// Collects what the code under test writes to the standard output, line by line.
class LogLines {
 public:
  // buffer_ must stay declared before old_, because members are constructed in that order and this
  // initializer already uses the buffer.
  LogLines() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
  // The body runs before the members are destroyed, so std::cout never points at a buffer that is
  // gone.
  ~LogLines() { std::cout.rdbuf(old_); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(buffer_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool has(const std::string& line) const {
    for (const std::string& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }
  // Gives the first line with this beginning, or an empty string when there is none, so the tests
  // compare with "" both for presence and for absence. rfind with position 0 tries only the start
  // of the line.
  std::string startingWith(const std::string& prefix) const {
    for (const std::string& l : lines()) {
      if (l.rfind(prefix, 0) == 0) return l;
    }
    return std::string();
  }

 private:
  std::ostringstream buffer_;
  std::streambuf* old_;
};

// A fresh sub-folder of the running test's own folder (the test's folder is not cleared).
fs::path testFolder(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const fs::path folder = fs::path(tmp ? tmp : "/tmp") /
                          ("load-" + std::string(info->test_suite_name()) + "-" + info->name()) / name;
  // Asking for the same name twice in one test empties the folder, so a second argsFor starts
  // again with an empty cache and fresh kernel copies.
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

fs::path writePackage(const ScenePackageSpec& spec, const std::string& name = "package") {
  const fs::path folder = testFolder(name);
  testsupport::scenePackageManifest(spec).writeFolder(folder);
  return folder;
}

// Leaves package and project unset, so the thread opens packagePath; the reload test fills them
// in. The job is passed as a plain pointer and has to outlive the thread.
std::unique_ptr<LoadThreadArgs> argsFor(LoadJob& job, const fs::path& package) {
  auto args = std::make_unique<LoadThreadArgs>();
  args->job = &job;
  args->packagePath = package;
  args->cacheFolder = testFolder("cache");
  args->width = 320;
  args->height = 180;
  args->kernelFolder = testFolder("kernels");
  test_support::copyBuiltKernels(args->kernelFolder);
  return args;
}

void runToEnd(LoadJob& job, std::unique_ptr<LoadThreadArgs> args) {
  std::thread thread = player::startLoadThread(std::move(args));
  // The join orders the thread's writes before the reads that follow, so the plain fields of the
  // job can be inspected without a lock. done must be set after a failed load too, since the
  // failure tests also come through here.
  thread.join();
  EXPECT_TRUE(job.done.load());
}

// Rethrows the stored exception, the way to reach the text behind an exception_ptr. Gives an empty
// string when the load stored no error.
std::string errorText(const LoadJob& job) {
  try {
    if (job.error) std::rethrow_exception(job.error);
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::string();
}

TEST(LoadThread, AFreshOpenReachesTheHandOver) {
  const fs::path package = writePackage(ScenePackageSpec{});
  // A load that reads a project changes the current folder of the whole process, so the old one is
  // kept to be put back.
  const fs::path start = fs::current_path();
  LogLines log;
  LoadJob job;
  // Set to 0 first, so that the 1 expected further down shows that the load changed it.
  setDefaultPresentMode(0);
  auto args = argsFor(job, package);
  log_files_test::writeBytes(args->kernelFolder / "notes.txt", "not a kernel");
  // The registry counts for the whole process and not per load, so only the growth of the number
  // can be checked.
  const std::uint64_t queuedBefore = gpu::PipelineRegistry::stats().queued;
  runToEnd(job, std::move(args));
  ASSERT_FALSE(job.error) << errorText(job);

  ASSERT_TRUE(job.package);
  EXPECT_EQ(job.package->contentFolder, package);
  EXPECT_FALSE(job.package->archive);
  EXPECT_EQ(fs::path(job.project.scenePath), package / "scene" / "scene.olr");
  ASSERT_TRUE(job.renderer);
  EXPECT_EQ(job.renderer->instanceCount(), 1u);
  EXPECT_EQ(job.renderer->triangleCount(), 1u);
  EXPECT_EQ(job.renderer->width(), 320u);
  EXPECT_GT(job.renderer->sceneInstances.boundsDiagonal(), 0.0f);
  ASSERT_TRUE(job.walkJob);
  // The walk world belongs to a job of its own that may still be running when the load thread has
  // ended, so world and error are read only after this wait.
  ASSERT_TRUE(walk_test::waitForWorld(*job.walkJob));
  ASSERT_TRUE(job.walkJob->world) << job.walkJob->error;
  EXPECT_EQ(job.walkJob->world->instanceCount, 1u);
  EXPECT_EQ(job.walkJob->world->triangleCount, 1u);
  EXPECT_FALSE(job.visibility);
  EXPECT_FALSE(job.sceneObjects);  // nothing hidden: no owners index
  EXPECT_EQ(job.progressText, "Building GPU scene");
  EXPECT_GE(job.totalSeconds, job.assetSeconds);
  EXPECT_EQ(defaultPresentMode(), 1);
  // The project's relative paths resolve in its folder from now on.
  EXPECT_EQ(fs::current_path(), package / "scene");
  fs::current_path(start);

  EXPECT_TRUE(log.has("PREPARE VERSION stale stamped=0 stages=geometry v0 -> 1, materials v0 -> 3, environment v0 -> 1")) << log.lines().size();
  // The kernel files of the kernel folder were queued (the text file is no kernel).
  EXPECT_GT(gpu::PipelineRegistry::stats().queued, queuedBefore);
  // The worker compiles it in the background, and the renderer took the compiled pipeline; the reset
  // joins the worker.
  gpu::PipelineRegistry::waitAll();
  gpu::PipelineRegistry::reset();
  EXPECT_EQ(log.startingWith("SHADER WARMUP skipped"), "");
  EXPECT_EQ(log.startingWith("SHADER WARMUP FAILED"), "");
  EXPECT_EQ(log.startingWith("GLASS SHADOWS"), "");
}

TEST(LoadThread, ProjectSwitchesHiddenObjectsFogAndFraming) {
  ScenePackageSpec spec;
  // The members each drive a check below: "high" must arrive as quality 2, fog at distance 25 must
  // queue the fog kernels, and the clipper must bring in the clip kernels.
  spec.projectMembers =
      R"("cameraClipping":false,"caustics":{"enabled":true,"quality":"high"},)"
      R"("objects":{"hidden":["h1"]},"lighting":{"fogEnabled":1,"fogDistance":25},)"
      R"("clippers":[{"normal":[1,0,0],"listMode":"include","instances":[[0,1]]}])";
  // These stamps are the versions that the unstamped package of the test above is measured
  // against, 1, 3 and 1, so here the log must call the package current and list no stages.
  spec.sceneFiles = {{"prepare-version.json",
                      R"({"format":"HalvanePrepareVersion","stages":{"geometry":{"version":1},)"
                      R"("materials":{"version":3},"environment":{"version":1}}})"}};
  const fs::path package = writePackage(spec);
  const fs::path start = fs::current_path();
  LogLines log;
  LoadJob job;
  runToEnd(job, argsFor(job, package));
  // Put back before the ASSERT, which leaves the test at once on failure; later tests would
  // otherwise start in this package's folder.
  fs::current_path(start);
  ASSERT_FALSE(job.error) << errorText(job);

  EXPECT_FALSE(cameraClippingEnabled());
  EXPECT_TRUE(causticsSettings().enabled);
  EXPECT_EQ(causticsSettings().quality, 2);
  ASSERT_TRUE(job.renderer);
  EXPECT_TRUE(job.renderer->liveSceneReady());
  EXPECT_TRUE(job.visibility);
  // The project hides objects, so the owners index is loaded (here the mesh-based one: no owners file).
  ASSERT_TRUE(job.sceneObjects);
  EXPECT_EQ(job.sceneObjects->instanceCount, 1u);
  // The mesh-based index has no owner called "h1", so the lookup gives -1. A hidden name that
  // matches nothing does not fail the load.
  EXPECT_EQ(job.sceneObjects->findOwner("h1"), -1);
  // The fog kernels are installed: the request without wait queues them and finds none missing.
  EXPECT_FALSE(job.renderer->kernelSets().atmosphere().missing);
  EXPECT_EQ(job.renderer->clippers().size(), 1u);
  // The clipper is active and the clip kernels are installed: they are loaded with the scene.
  EXPECT_TRUE(job.renderer->clipKernelsLoaded());
  EXPECT_FALSE(job.renderer->kernelSets().clipper().missing);
  EXPECT_TRUE(log.has("SHADER WARMUP fog kernels queued at load"));
  EXPECT_TRUE(log.has("PREPARE VERSION current stamped=1 stages=-"));
  // The project names no camera: the orbit camera is framed on the triangle, and the request is done.
  EXPECT_FALSE(job.project.frameSceneOnLoad);
  EXPECT_NE(log.startingWith("PLAYER DEFAULT CAMERA framed=1 giants_skipped=0 bounds=[0.00 0.00 0.00]..[1.00 1.00 0.00]"),
            "");
  EXPECT_GE(job.project.camera.distance, 1.0f);
  EXPECT_LE(job.project.camera.distance, 200.0f);
}

TEST(LoadThread, AWarmUpFailureIsLoggedAndTheRendererReportsTheMissingKernel) {
  const fs::path package = writePackage(ScenePackageSpec{});
  const fs::path start = fs::current_path();
  LogLines log;
  LoadJob job;
  auto args = argsFor(job, package);
  // A kernel folder whose name is too long for the file system cannot be tested for its kernels, and
  // the renderer cannot read its main kernel there.
  args->kernelFolder /= std::string(300, 'k');
  runToEnd(job, std::move(args));
  fs::current_path(start);
  // The two failures weigh differently: the warm-up only logs its own and the load goes on, while
  // the renderer's error ends the load and is stored in the job.
  EXPECT_NE(log.startingWith("SHADER WARMUP skipped: "), "");
  EXPECT_FALSE(job.renderer);
  EXPECT_EQ(errorText(job).rfind("Cannot open compute shader ", 0), 0u) << errorText(job);
}

TEST(LoadThread, AReloadNeitherOpensThePackageNorReadsTheProject) {
  const fs::path package = writePackage(ScenePackageSpec{});
  const fs::path start = fs::current_path();
  LoadJob first;
  runToEnd(first, argsFor(first, package));
  fs::current_path(start);
  ASSERT_FALSE(first.error) << errorText(first);

  // The project document is gone now: a reload must not need it.
  fs::remove(package / "scene" / "project.ostudio");
  LoadJob job;
  // The path is missing on purpose. Opening it would fail the load, so a success shows that the
  // package handed over in the arguments was used.
  auto args = argsFor(job, package / "missing");
  args->package = first.package;
  args->project = first.project;
  // Changed by hand after the copy; the same value must come out of the job, as the settings are
  // taken from the arguments and not from a document.
  args->project.cameraClipping = false;
  runToEnd(job, std::move(args));
  ASSERT_FALSE(job.error) << errorText(job);
  EXPECT_TRUE(job.renderer);
  // A reload starts no walk job, and as it reads no project it also leaves the current folder
  // alone.
  EXPECT_FALSE(job.walkJob);
  EXPECT_FALSE(job.project.cameraClipping);
  EXPECT_EQ(job.package->contentFolder, package);
  EXPECT_EQ(fs::current_path(), start);
}

TEST(LoadThread, FailuresAreStoredWithTheirStage) {
  struct Case {
    const char* what;
    ScenePackageSpec spec;
    bool missingPackage;
    // The beginning of the stored message, which names the stage that failed. It is compared only
    // for a SceneDataError; the package error is told by its kind, so its row leaves this empty.
    std::string prefix;
    bool sceneDataError;
  };
  ScenePackageSpec badScene;
  badScene.olr.magic = "XXXX";
  ScenePackageSpec badProject;
  badProject.projectOverride = "{\"format\":\"MerrowStudio\",";
  ScenePackageSpec noScene;
  noScene.projectOverride = R"({"format":"MerrowStudio","version":2,"scene":"other.olr"})";
  const std::vector<Case> cases = {
      {"damaged scene data", badScene, false, "Scene data: ", true},
      {"a project document that is not JSON", badProject, false, "Project file: ", true},
      {"a project naming a missing scene file", noScene, false, "Project file: Project scene cache is missing", true},
      {"a missing package", ScenePackageSpec{}, true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The pointer difference is the index of the row, 0 to 3, and gives each row its own folder.
    // It works only while c is a reference into cases and not a copy.
    const fs::path package = writePackage(c.spec, "package-" + std::to_string(&c - cases.data()));
    const fs::path start = fs::current_path();
    LoadJob job;
    runToEnd(job, argsFor(job, c.missingPackage ? package / "nothing-here" : package));
    fs::current_path(start);
    ASSERT_TRUE(job.error);
    EXPECT_FALSE(job.renderer);
    EXPECT_FALSE(job.walkJob);
    try {
      // Rethrown to tell the two expected types apart. An exception of another type is not caught
      // here and fails the test.
      std::rethrow_exception(job.error);
    } catch (const SceneDataError& e) {
      EXPECT_TRUE(c.sceneDataError);
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
    } catch (const k3pkg::PackageError& e) {
      EXPECT_FALSE(c.sceneDataError) << e.what();
      EXPECT_EQ(e.kind, k3pkg::kNotFound);
    }
  }
}

TEST(LoadJob, UnpackProgress) {
  LoadJob job;
  // The shift by 20 turns megabytes into bytes, so 1536 of 3072 MB must show as a fraction of 0.5.
  player::reportUnpackProgress(job, 1536ull << 20, 3072ull << 20);
  EXPECT_EQ(job.progressText, "Unpacking project  1536 / 3072 MB");
  EXPECT_DOUBLE_EQ(job.progressFraction, 0.5);
  // One byte short of 5 MB shows as 4, because the amount is rounded down. With a total of 0 there
  // is nothing to divide by, and the fraction becomes -1.
  player::reportUnpackProgress(job, (5ull << 20) - 1, 0);
  EXPECT_EQ(job.progressText, "Unpacking project  4 / 0 MB");
  EXPECT_DOUBLE_EQ(job.progressFraction, -1.0);
}

}  // namespace

}  // namespace load_thread_test

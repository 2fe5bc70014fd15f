// The UI thread's poll of the collision-world build and the hidden objects in the collision world:
// the world reaches the navigation camera once, a failure is reported once and ends a waiting walk,
// and hidden owners stop colliding whenever the world arrives.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app_capture_util.h"
#include "app/dispatcher_fixture.h"
#include "navigation/walk_world.h"
#include "scene/scene_objects.h"
#include "support/walk_scene.h"

namespace walk_world_poll_test {

namespace {

using dispatcher_test::action;
using dispatcher_test::ShownScene;
using player::kActionWalk;
using walk_test::translation;

void failingProbe(std::uint32_t) { throw std::runtime_error("no memory for the mesh hierarchy"); }

// A finished job as the world thread leaves it, built from a scene of a floor and a wall across +x
// (scene instances 0 and 1).
std::shared_ptr<walk::WorldJob> finishedJob(walk::MeshBuildProbe probe = nullptr) {
  walk_test::WalkScene scene;
  scene.place(scene.addQuad(-10, -10, 10, 10, 0), translation(0, 0, 0));
  scene.place(scene.addBox({4, -2, 0}, {4.2f, 2, 2.5f}), translation(0, 0, 0));
  auto job = std::make_shared<walk::WorldJob>();
  walk::setMeshBuildProbe(probe);
  walk::worldThread(job, scene.toOwned());
  walk::setMeshBuildProbe(nullptr);
  return job;
}

bool wallCollides(const player::PlayerApp& app) {
  const walk::RayHit hit = app.navigation.world->raycast({0, 0, 1}, {1, 0, 0}, 100.0f);
  return hit.hit && hit.instance == 1;
}

// An owners index with the floor (instance 0) and the wall (instance 1).
std::shared_ptr<SceneObjects> floorAndWall() {
  auto objects = std::make_shared<SceneObjects>();
  objects->owners.resize(2);
  objects->owners[0].key = "Floor";
  objects->owners[0].ranges = {{0, 1}};
  objects->owners[1].key = "Wall";
  objects->owners[1].ranges = {{1, 1}};
  objects->instanceCount = 2;
  return objects;
}

TEST(WalkWorldPoll, AFailedBuildIsReportedOnceAndEndsAWaitingWalk) {
  ShownScene scene;
  scene.app->walkWorldJob = finishedJob(failingProbe);
  ASSERT_TRUE(scene.app->walkWorldJob->done.load());
  EXPECT_EQ(scene.dispatch(action(kActionWalk, 0, 0, 1)), "PLAYER WALK pending (collision world still building)\n");

  const app_capture::Captured run = app_capture::capture(scene.folder, [&](player::EventLog* log) {
    scene.app->eventLog = log;
    scene.app->pollWalkWorld();
    scene.app->pollWalkWorld();
    scene.app->eventLog = nullptr;
  });
  EXPECT_EQ(run.out, "PLAYER WALK WORLD failed: no memory for the mesh hierarchy\n");
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_NE(run.events[0].find(R"("event":"error","code":"walk-world","detail":"no memory for the mesh hierarchy")"),
            std::string::npos)
      << run.events[0];
  EXPECT_FALSE(scene.app->walkWorldJob);
  EXPECT_FALSE(scene.app->navigation.world);
  EXPECT_FALSE(scene.app->navigation.walkPending);
  EXPECT_FALSE(scene.app->uiState.walkMode);
  EXPECT_EQ(scene.app->uiState.statusLine, "Walk mode is not available for this scene (collision data failed)");
  // With the job released, walk mode is refused at once.
  scene.dispatch(action(kActionWalk, 0, 0, 1));
  EXPECT_EQ(scene.app->uiState.statusLine, "Walk mode is not available for this scene");
}

TEST(WalkWorldPoll, AWallHiddenBeforeTheWorldArrivesDoesNotCollide) {
  ShownScene scene;
  player::PlayerApp& app = *scene.app;
  app.sceneObjects = floorAndWall();
  app.sceneVisibility = true;
  std::shared_ptr<walk::WorldJob> job = finishedJob();
  ASSERT_TRUE(job->world) << job->error;

  // The renderer of this build refuses hides: the line says so and the list still applies.
  testing::internal::CaptureStdout();
  app.applyHiddenObjects({"Wall", "Nobody"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "PLAYER hidden objects not applied (no visibility support)\n");
  EXPECT_EQ(app.hiddenObjects, (std::vector<std::string>{"Wall", "Nobody"}));

  app.walkWorldJob = job;
  scene.dispatch(action(kActionWalk, 0, 0, 1));
  ASSERT_TRUE(app.navigation.walkPending);
  const app_capture::Captured run = app_capture::capture(scene.folder, [&](player::EventLog* log) {
    app.eventLog = log;
    app.pollWalkWorld();
    app.pollWalkWorld();
    app.eventLog = nullptr;
  });
  const std::vector<std::string> lines = log_files_test::splitLines(run.out);
  ASSERT_GE(lines.size(), 2u) << run.out;
  EXPECT_EQ(lines[0].rfind("PLAYER WALK WORLD build_s=", 0), 0u);
  EXPECT_NE(lines[0].find(" meshes=2 triangles=14 instances=2 scatter_skipped=0 scatter_floor_cells=0 mb="),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("PLAYER WALK ready after ", 0), 0u) << lines[1];
  EXPECT_EQ(run.names(), (std::vector<std::string>{"walk_world", "walk"})) << "the waited-for walk mode starts";
  EXPECT_NE(run.events[0].find(R"("triangles":14,"instances":2,"scatter_skipped":0,"mb":)"), std::string::npos)
      << run.events[0];
  EXPECT_FALSE(app.navigation.walkPending);
  ASSERT_EQ(app.navigation.world, job->world);
  EXPECT_EQ(app.walkWorldJob, job);  // held on; the camera's world keeps the poll quiet
  EXPECT_FALSE(wallCollides(app));

  // An empty list brings the wall back; names that match no owner hide nothing.
  app.applyHiddenObjects({});
  EXPECT_TRUE(wallCollides(app));
  app.applyHiddenObjects({"Nobody"});
  EXPECT_TRUE(wallCollides(app));

  // Without an owners index the list is kept but not applied, and a later sync shows everything.
  app.applyHiddenObjects({"Wall"});
  EXPECT_FALSE(wallCollides(app));
  app.sceneObjects.reset();
  testing::internal::CaptureStdout();
  app.applyHiddenObjects({"Wall"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "PLAYER hidden objects not applied (no visibility support)\n");
  EXPECT_EQ(app.hiddenObjects, (std::vector<std::string>{"Wall"}));
  app.syncCollisionVisibility();
  EXPECT_TRUE(wallCollides(app));
}

}  // namespace

}  // namespace walk_world_poll_test

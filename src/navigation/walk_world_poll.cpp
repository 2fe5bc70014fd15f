// The UI thread's side of the collision-world build: once the build is done, the world goes to the
// navigation camera (or the failure to the log), once per scene.

#include <chrono>
#include <iostream>

#include "app/player_app.h"
#include "navigation/walk_world.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace player {

// Acts as a poll that does its work once: it returns at once while there is no job, while the
// build still runs, or when a world is already installed. A finished build leaves either a world,
// which is installed, reported and, if walk mode was requested meanwhile, followed by the switch
// into it, or an error, which is reported and drops the job. Either outcome makes the guard return
// early on later calls.
void PlayerApp::pollWalkWorld() {
  // The done flag is tested before world and error are read, so neither is touched while the build
  // is still running.
  if (!walkWorldJob || !walkWorldJob->done.load() || navigation.world) return;

  if (walkWorldJob->world) {
    navigation.world = walkWorldJob->world;
    const walk::CollisionWorld& world = *navigation.world;
    // Bytes to MiB: an estimate of 3145728 is reported as mb=3.
    const double mb = static_cast<double>(world.byteEstimate) / 1048576.0;
    const auto g = [](double v) { return platform::formatGeneral(v, 6); };
    std::cout << "PLAYER WALK WORLD build_s=" + g(world.buildSeconds) + " meshes=" + platform::formatUInt(world.meshCount) +
                     " triangles=" + platform::formatUInt(world.triangleCount) +
                     " instances=" + platform::formatUInt(world.instanceCount) +
                     " scatter_skipped=" + platform::formatUInt(world.scatterSkipped) +
                     " scatter_floor_cells=" + platform::formatUInt(world.floorCellCount) + " mb=" + g(mb) + "\n"
              << std::flush;
    writeEvent(eventLog, "walk_world",
               {EventField::fromNumber("build_seconds", world.buildSeconds),
                EventField::fromInt("triangles", static_cast<std::int64_t>(world.triangleCount)),
                EventField::fromInt("instances", static_cast<std::int64_t>(world.instanceCount)),
                EventField::fromInt("scatter_skipped", static_cast<std::int64_t>(world.scatterSkipped)),
                EventField::fromNumber("mb", mb)});
    syncCollisionVisibility();
    if (navigation.walkPending) {
      const double waited = std::chrono::duration<double>(platform::steadyNow() - walkPendingSince).count();
      std::cout << "PLAYER WALK ready after " + g(waited) + " s wait\n" << std::flush;
      // Cleared before the switch, so the request is already settled when toggleWalkMode runs.
      navigation.walkPending = false;
      toggleWalkMode(true, "pending");
    }
    return;
  }

  const std::string error = walkWorldJob->error;
  std::cout << "PLAYER WALK WORLD failed: " + platform::logSafe(error) + "\n" << std::flush;
  writeEvent(eventLog, "error", {EventField::fromText("code", "walk-world"), EventField::fromText("detail", error)});
  // With the job gone the guard at the top ends later polls, so one failure is logged once.
  walkWorldJob.reset();
  if (navigation.walkPending) {
    navigation.walkPending = false;
    uiState.walkMode = false;
    uiState.statusLine = "Walk mode is not available for this scene (collision data failed)";
    if (window) window->invalidate(false);
  }
}

}  // namespace player

// Hiding objects of the scene by owner name: the renderer stops drawing their instances and the walk
// collision world stops colliding with them. Each application starts from everything shown.

#include <iostream>

#include "app/player_app.h"
#include "navigation/collision_world.h"
#include "scene/scene_objects.h"

namespace player {

namespace {
namespace hidden_objects_local {

// The owners of the names found in the index, in list order (a repeated name repeats its owner).
std::vector<std::uint32_t> ownersOf(const SceneObjects& objects, const std::vector<std::string>& names) {
  std::vector<std::uint32_t> owners;
  for (const std::string& name : names) {
    const int owner = objects.findOwner(name);
    if (owner >= 0) owners.push_back(static_cast<std::uint32_t>(owner));
  }
  return owners;
}

// The renderer's form of instance ranges: the first instance in the low, the count in the high 32 bits.
std::vector<std::uint64_t> packedRanges(const std::vector<SceneObjects::Range>& ranges) {
  std::vector<std::uint64_t> packed;
  packed.reserve(ranges.size());
  for (const SceneObjects::Range& range : ranges) packed.push_back((std::uint64_t{range.count} << 32) | range.first);
  return packed;
}

}  // namespace hidden_objects_local
}  // namespace

void PlayerApp::applyHiddenObjects(const std::vector<std::string>& names) {
  if (&names != &hiddenObjects) hiddenObjects = names;
  if (!sceneObjects || !sceneVisibility || !renderer) {
    if (!hiddenObjects.empty()) std::cout << "PLAYER hidden objects not applied (no visibility support)\n" << std::flush;
    return;
  }

  std::vector<std::uint32_t> everyOwner(sceneObjects->owners.size());
  for (std::uint32_t i = 0; i < everyOwner.size(); ++i) everyOwner[i] = i;
  const std::vector<std::uint32_t> hidden = hidden_objects_local::ownersOf(*sceneObjects, hiddenObjects);
  try {
    renderer->setViewerVisibility(hidden_objects_local::packedRanges(sceneObjects->instanceRanges(everyOwner)), false);
    if (!hidden.empty()) renderer->setViewerVisibility(hidden_objects_local::packedRanges(sceneObjects->instanceRanges(hidden)), true);
  } catch (const std::exception&) {
    // The renderer refuses what it cannot do; the collision world still follows the list.
    std::cout << "PLAYER hidden objects not applied (no visibility support)\n" << std::flush;
  }
  syncCollisionVisibility();
}

void PlayerApp::syncCollisionVisibility() {
  if (!navigation.world) return;
  walk::CollisionWorld& world = *navigation.world;
  world.showAllInstances();
  if (!sceneObjects || hiddenObjects.empty()) return;
  for (const SceneObjects::Range& range : sceneObjects->instanceRanges(hidden_objects_local::ownersOf(*sceneObjects, hiddenObjects))) {
    world.setInstanceVisibility(range.first, range.count, 0);
  }
}

}  // namespace player

#pragma once

// The character controller of walk mode: moves the walker's capsule through the collision world with
// acceleration, gravity, wall sliding, steps, slopes, crouching and jumping, and puts it on the floor
// below a point. The world is only read.

#include <vector>

#include "navigation/collision_queries.h"
#include "navigation/navigation_camera.h"

namespace walk {

// Advances the walker by one frame of dt seconds (at most 0.25 are used; no time, a negative one or
// not a number changes nothing). The stats, when given, describe the step.
void stepCharacter(Character& character, const CollisionWorld& world, const MoveInput& input, float dt,
                   StepStats* stats);

// Puts the walker on the floor below the point, or on an invisible floor an eye height below it when
// there is none within floorSearchDepth; false only when the world has no bounds.
bool placeOnFloor(Character& character, const CollisionWorld& world, Vec3 point);

// Moves the capsule (height H) from start by the motion in up to five sweeps, sliding along what it
// touches and staying 2 mm off it; the motion left over is written back. In ground mode steep
// surfaces push only sideways. Every contact normal is appended to the contacts when given.
Vec3 slideAlongWalls(const Character& character, WorldQuery& query, Vec3 start, Vec3& motion, float height,
                     bool groundMode, std::vector<Vec3>* contacts);

// Whether a sweep's contact is floor the walker can stand on: a walkable surface, or the edge of a
// ledge with walkable floor just behind it.
bool checkFloor(const Character& character, WorldQuery& query, const SweepHit& hit);

// Pushes the capsule (height H) at the character's position out of any geometry it overlaps; returns
// the total distance pushed.
float probeGround(Character& character, WorldQuery& query, float height);

}  // namespace walk

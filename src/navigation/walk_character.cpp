#include "navigation/walk_character.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace walk {

namespace {
namespace walk_character_local {

constexpr float kPi = 3.14159265358979323846f;

Vec3 toVec(const Vector3f& a) { return {a[0], a[1], a[2]}; }
Vector3f toArray(Vec3 v) { return {v.x, v.y, v.z}; }
float horizontalLength(Vec3 v) { return std::sqrt(v.x * v.x + v.y * v.y); }
float cosSlope(const Character& character) { return std::cos(character.maxSlopeDegrees * kPi / 180.0f); }

// Contact planes of one slide: a second conflicting plane leaves the crease, a third a corner.
struct SlidePlanes {
  Vec3 normals[4];
  int count = 0;

  void add(Vec3 n) {
    if (count < 4) normals[count++] = n;
  }
  void constrain(Vec3 n, Vec3& motion) {
    if (count == 0) {
      add(n);
      return;
    }
    int conflicting = -1;
    for (int i = 0; i < count && conflicting < 0; ++i) {
      if (dot(motion, normals[i]) < -1e-7f) conflicting = i;
    }
    if (conflicting < 0) {
      add(n);
    } else if (count == 1) {
      const Vec3 crease = normalizedOrZero(cross(n, normals[conflicting]));
      add(n);
      motion = crease * dot(motion, crease);
    } else {
      motion = {};
      add(n);
    }
  }
};

// The earliest hit of the capsule moving from start by the motion.
SweepHit sweep(const Character& character, WorldQuery& query, Vec3 start, Vec3 motion, float height) {
  SweepHit hit;
  sweepCapsule(character.radius, hit, query, start, motion, height);
  return hit;
}

// Whether the feet (world) have nothing below them: five rays straight down from just above the feet,
// at the centre and at +-radius along x and y, reaching a little below the world's lowest point.
bool nothingBelow(const Character& character, const CollisionWorld& world) {
  const Vec3 feet = toVec(character.position);
  const float length = feet.z - world.bounds.min.z + 1.05f;
  const float r = character.radius;
  const Vec3 offsets[5] = {{0, 0, 0}, {r, 0, 0}, {-r, 0, 0}, {0, r, 0}, {0, -r, 0}};
  for (const Vec3& o : offsets) {
    if (world.raycast(feet + o + Vec3{0.0f, 0.0f, 0.05f}, {0.0f, 0.0f, -1.0f}, length).hit) return false;
  }
  return true;
}

// Whether a capsule of the height standing at the base point (query coordinates) overlaps the world.
bool capsuleOverlaps(const Character& character, WorldQuery& query, Vec3 base, float height) {
  const float r = character.radius;
  sampleCapsuleHeights(r, height, query.sphereOffsets);
  return query.overlapsCapsule({base - Vec3{r, r, 0.0f}, base + Vec3{r, r, height}}, {&query, base, r});
}

// A standing walker with no room to stand where it is (a ceiling, a shelf or a table top lower than
// its head) crouches when a crouched walker fits there, and stands up again where there is room. The
// push-out of the ground probe cannot free a capsule caught between a floor and a ceiling: it would
// carry it through one of them.
void crouchWhereNoRoomToStand(Character& character, WorldQuery& query, Vec3 base) {
  if (character.crouched || !(character.crouchEyeHeight < character.eyeHeight)) return;
  if (!capsuleOverlaps(character, query, base, character.eyeHeight + character.headClearance)) return;
  if (capsuleOverlaps(character, query, base, character.crouchEyeHeight + character.headClearance)) return;
  character.crouched = true;
}

// The horizontal velocity a step asks for: the input's direction scaled to how far it is pushed (at
// most 1), times the target speed, which a crouched walker halves. A crouch request crouches first.
struct Wish {
  float amount = 0.0f;
  float targetSpeed = 0.0f;
  Vec3 velocity{};
};

Wish wantedVelocity(Character& c, const MoveInput& input) {
  if (input.crouch) c.crouched = true;
  Wish wish;
  const float inputLength = std::sqrt(input.moveX * input.moveX + input.moveY * input.moveY);
  wish.amount = std::min(inputLength, 1.0f);
  wish.targetSpeed = std::max(input.speed, 0.0f) * (c.crouched ? 0.5f : 1.0f);
  if (wish.amount > 1e-4f) {
    wish.velocity = Vec3{input.moveX, input.moveY, 0.0f} * (wish.amount / inputLength * wish.targetSpeed);
  }
  return wish;
}

// At least one sub-step per 1/60 s up to four, and about one per unit of distance travelled, at most 64.
int subStepCount(float step, Vec3 v, float targetSpeed) {
  const float byTime = std::min(std::ceil(60.0f * step), 4.0f);
  const float byDistance = std::ceil(step * (length(v) + targetSpeed));
  return static_cast<int>(std::clamp(std::max(byTime, byDistance), 1.0f, 64.0f));
}

// What the sub-steps of one step share: the walker, its world and input, the query (its origin moves
// to the walker at each sub-step), the velocity and the stats gathered so far.
struct SubStep {
  Character& c;
  const CollisionWorld& world;
  const MoveInput& input;
  const Wish& wish;
  WorldQuery& query;
  Vec3 v{};
  float h = 0.0f;
  std::vector<Vec3> contacts;
  StepStats result;
};

// The eye height of a sub-step: crouched while asked to, and standing up again only where a standing
// capsule fits.
float subStepEyeHeight(SubStep& s) {
  Character& c = s.c;
  if (!c.crouched) return c.eyeHeight;
  if (s.input.crouch) return c.crouchEyeHeight;
  if (capsuleOverlaps(c, s.query, {}, c.eyeHeight + c.headClearance)) return c.crouchEyeHeight;
  c.crouched = false;
  return c.eyeHeight;
}

// The horizontal velocity eases toward the wanted one, faster on the ground than in the air; with no
// input, what is left of it below 1 mm/s stops.
void steerHorizontally(SubStep& s) {
  Vec3& v = s.v;
  const float response = 1.0f - std::exp(-(s.c.grounded ? s.c.groundResponse : s.c.airResponse) * s.h);
  v.x += (s.wish.velocity.x - v.x) * response;
  v.y += (s.wish.velocity.y - v.y) * response;
  if (s.wish.amount < 1e-4f) {
    if (std::fabs(v.x) < 0.001f) v.x = 0.0f;
    if (std::fabs(v.y) < 0.001f) v.y = 0.0f;
  }
}

// A jump leaves the ground; asked for in the air, it does nothing.
void jumpWhenAsked(SubStep& s) {
  if (!s.input.jump || !s.c.grounded) return;
  s.v.z = s.c.jumpSpeed;
  s.c.grounded = false;
}

// In the air: gravity, a slide along what the walker meets (losing the velocity into it), and a
// landing where a floor is just below. Returns the offset moved.
Vec3 moveInAir(SubStep& s, float height) {
  Character& c = s.c;
  Vec3& v = s.v;
  v.z = std::max(v.z - c.gravity * s.h, -c.maxFallSpeed);
  s.contacts.clear();
  Vec3 motion = v * s.h;
  Vec3 offset = slideAlongWalls(c, s.query, {}, motion, height, false, &s.contacts);
  for (const Vec3& normal : s.contacts) {
    const float into = dot(v, normal);
    if (into < 0.0f) v = v - normal * into;
  }
  if (v.z <= 0.0f && !s.contacts.empty()) {
    const SweepHit probe = sweep(c, s.query, offset, {0.0f, 0.0f, -0.02f}, height);
    if (probe.hit && checkFloor(c, s.query, probe)) {
      c.grounded = true;
      s.result.landed = true;
      v.z = 0.0f;
      offset.z -= std::max(probe.timeOfImpact * 0.02f - 0.002f, 0.0f);
    }
  }
  return offset;
}

// Up a step in the walker's way: lift by up to the step height, slide by the motion, settle down
// again. The step is taken only onto floor no higher than the step height, and only when it gets
// further than the flat slide did; the camera then rises with the eye smoothing, not at once.
bool stepUp(SubStep& s, Vec3 motion, Vec3 flat, float height, Vec3& offset) {
  Character& c = s.c;
  const SweepHit up = sweep(c, s.query, {}, {0.0f, 0.0f, c.stepHeight}, height);
  const float lift = up.hit ? std::max(c.stepHeight * up.timeOfImpact - 0.002f, 0.0f) : c.stepHeight;
  if (!(lift > 0.01f)) return false;
  Vec3 raisedMotion = motion;
  const Vec3 raised = slideAlongWalls(c, s.query, {0.0f, 0.0f, lift}, raisedMotion, height, true, nullptr);
  const float down = lift + 0.004f;
  const SweepHit settle = sweep(c, s.query, raised, {0.0f, 0.0f, -down}, height);
  const float drop = settle.hit ? std::max(settle.timeOfImpact * down - 0.002f, 0.0f) : down;
  const bool allowed =
      !settle.hit || (checkFloor(c, s.query, settle) && settle.contactPoint.z <= c.stepHeight + 0.005f);
  if (!(allowed && horizontalLength(raised) > horizontalLength(flat) + 0.001f)) return false;
  offset = raised - Vec3{0.0f, 0.0f, drop};
  const float rise = offset.z;
  if (rise > 0.01f) {
    s.result.steppedUp = true;
    c.eyeOffset = std::max(c.radius, c.eyeOffset - rise);
  }
  return true;
}

// After a flat slide the velocity into each wall (a contact too steep to stand on) is removed.
void stopAtWalls(SubStep& s, float floorCos) {
  Vec3& v = s.v;
  for (const Vec3& normal : s.contacts) {
    if (!(normal.z < floorCos)) continue;
    const float l = horizontalLength(normal);
    if (l < 0.001f) continue;
    const Vec3 m{normal.x / l, normal.y / l, 0.0f};
    const float into = v.x * m.x + v.y * m.y;
    if (into < 0.0f) {
      v.x -= m.x * into;
      v.y -= m.y * into;
    }
  }
}

// Keep to the ground down steps and slopes, the camera following smoothly; past an edge the walker falls.
void snapToGround(SubStep& s, float height, Vec3& offset) {
  Character& c = s.c;
  const float reach = c.stepHeight + 0.002f;
  const SweepHit ground = sweep(c, s.query, offset, {0.0f, 0.0f, -reach}, height);
  if (ground.hit && checkFloor(c, s.query, ground)) {
    const float drop = std::max(ground.timeOfImpact * reach - 0.002f, 0.0f);
    if (drop > 0.01f) c.eyeOffset = std::min(height - 0.02f, c.eyeOffset + drop);
    offset.z -= drop;
    s.v.z = 0.0f;
  } else {
    c.grounded = false;
    s.v.z = std::min(s.v.z, 0.0f);
  }
}

// On the ground: a flat slide by the horizontal motion, or up a step where a wall stops it, then down
// to the ground again. Returns the offset moved.
Vec3 moveOnGround(SubStep& s, float height) {
  Vec3 offset{};
  const Vec3 motion{s.v.x * s.h, s.v.y * s.h, 0.0f};
  if (length(motion) > 1e-7f) {
    const float floorCos = cosSlope(s.c);
    s.contacts.clear();
    Vec3 flatMotion = motion;
    const Vec3 flat = slideAlongWalls(s.c, s.query, {}, flatMotion, height, true, &s.contacts);
    bool wall = false;
    for (const Vec3& normal : s.contacts) wall = wall || normal.z < floorCos;
    if (!(wall && stepUp(s, motion, flat, height, offset))) {
      offset = flat;
      stopAtWalls(s, floorCos);
    }
  }
  snapToGround(s, height, offset);
  return offset;
}

// Fallen out of the world: far below its lowest point, or falling with nothing at all below (and not
// standing on the invisible floor).
bool fallenOutOfWorld(const SubStep& s) {
  const Character& c = s.c;
  if (!s.world.bounds.valid()) return false;
  const float feet = c.position[2], lowest = s.world.bounds.min.z;
  if (feet < lowest - 30.0f) return true;
  if (c.grounded || !(s.v.z < 0.0f)) return false;
  const bool onVirtualFloor = std::isfinite(c.virtualFloorZ) && feet >= c.virtualFloorZ - 0.05f;
  return !onVirtualFloor && feet - lowest >= -1.0f && nothingBelow(c, s.world);
}

// One sub-step of h seconds from the walker's position; false when the walker fell out of the world
// and was put back where it last stood, which ends the step.
bool runSubStep(SubStep& s) {
  Character& c = s.c;
  ++s.result.subSteps;
  s.query.origin = toVec(c.position);
  s.query.virtualFloorZ = c.virtualFloorZ;
  s.query.sweeps = 0;
  s.query.triangleTests = 0;

  const float height = subStepEyeHeight(s) + c.headClearance;
  steerHorizontally(s);
  jumpWhenAsked(s);
  const Vec3 offset = c.grounded ? moveOnGround(s, height) : moveInAir(s, height);

  c.position = toArray(s.query.origin + offset);
  s.result.depenetration += probeGround(c, s.query, height);
  if (c.grounded) {
    c.lastGroundedPosition = c.position;
    c.hasLastGrounded = true;
  }
  s.result.triangleTests += s.query.triangleTests;
  s.result.capsuleSweeps += s.query.sweeps;

  if (!fallenOutOfWorld(s)) return true;
  if (c.hasLastGrounded) c.position = c.lastGroundedPosition;
  s.v = {};
  c.grounded = c.hasLastGrounded;
  s.result.restored = true;
  return false;
}

// The eye eases toward the standing or crouched height, kept within a step's height of it and under
// the head clearance; returns that height.
float smoothEye(Character& c, float step) {
  const float target = c.crouched ? c.crouchEyeHeight : c.eyeHeight;
  c.eyeOffset += (target - c.eyeOffset) * (1.0f - std::exp(-12.0f * step));
  if (std::fabs(target - c.eyeOffset) <= 1e-4f) c.eyeOffset = target;
  c.eyeOffset = std::clamp(c.eyeOffset, target - c.stepHeight, target + c.stepHeight);
  c.eyeOffset = std::min(c.eyeOffset, target + c.headClearance - 0.02f);
  return target;
}

}  // namespace walk_character_local
}  // namespace

Vec3 slideAlongWalls(const Character& character, WorldQuery& query, Vec3 start, Vec3& motion, float height,
                     bool groundMode, std::vector<Vec3>* contacts) {
  const float floorCos = walk_character_local::cosSlope(character);
  Vec3 p = start;
  walk_character_local::SlidePlanes planes;
  for (int pass = 0; pass < 5; ++pass) {
    if (length(motion) < 1e-6f) return p;
    const SweepHit hit = walk_character_local::sweep(character, query, p, motion, height);
    if (!hit.hit) return p + motion;
    const float t = hit.timeOfImpact;
    Vec3 n = hit.normal;
    p = p + n * 0.002f + motion * t;
    if (contacts) contacts->push_back(n);
    if (groundMode && n.z < floorCos) {
      const Vec3 side{n.x, n.y, 0.0f};
      if (walk_character_local::horizontalLength(side) > 0.001f) n = side / walk_character_local::horizontalLength(side);
    }
    const Vec3 rest = motion * (1.0f - t);
    motion = rest - n * dot(rest, n);
    planes.constrain(n, motion);
  }
  return p;
}

bool checkFloor(const Character& character, WorldQuery& query, const SweepHit& hit) {
  if (!hit.hit) return false;
  const float floorCos = walk_character_local::cosSlope(character);
  if (hit.normal.z >= floorCos) return true;
  if (hit.normal.z <= 0.02f) return false;
  // A ledge edge: look for walkable floor just past the edge, away from the normal.
  const Vec3 away{-hit.normal.x, -hit.normal.y, 0.0f};
  const float l = walk_character_local::horizontalLength(away);
  const Vec3 d = l > 1e-4f ? away / l : Vec3{};
  for (const float along : {0.01f, 0.03f}) {
    const Vec3 origin = hit.contactPoint + d * along + Vec3{0.0f, 0.0f, 0.05f};
    float nearest = 0.1f;
    bool rayHit = false;
    Vec3 normal{};
    const Box box{{origin.x - 0.001f, origin.y - 0.001f, origin.z - 0.1f}, {origin.x + 0.001f, origin.y + 0.001f, origin.z}};
    query.castRayInBox(box, {{0.0f, 0.0f, -1.0f}, origin, &nearest, &rayHit, &normal});
    if (rayHit && normal.z >= floorCos) return true;
  }
  return false;
}

float probeGround(Character& character, WorldQuery& query, float height) {
  const float r = character.radius;
  float total = 0.0f;
  for (int pass = 0; pass < 6 && total < 0.3f; ++pass) {
    sampleCapsuleHeights(r, height, query.sphereOffsets);
    const Vec3 base = walk_character_local::toVec(character.position) - query.origin;
    float deepest = 0.0f;
    Vec3 push{};
    query.deepestPenetration({base - Vec3{r, r, 0.0f}, base + Vec3{r, r, height}}, {&query, base, r, &deepest, &push});
    if (deepest < 1e-4f) break;
    character.position = walk_character_local::toArray(walk_character_local::toVec(character.position) + push);
    total += length(push);
  }
  return total;
}

bool placeOnFloor(Character& character, const CollisionWorld& world, Vec3 point) {
  if (!world.bounds.valid()) return false;
  const float r = character.radius, depth = character.floorSearchDepth;
  character.virtualFloorZ = std::numeric_limits<float>::quiet_NaN();
  WorldQuery query;
  query.world = &world;
  query.origin = point;
  SweepHit hit;
  query.sweepSphere({{-r - 0.1f, -r - 0.1f, -depth - r}, {r + 0.1f, r + 0.1f, r}}, {r, {0.0f, 0.0f, -depth}, &hit});
  float floor = 0.0f;
  if (hit.hit) {
    floor = point.z - depth * hit.timeOfImpact - r;
  } else {
    floor = point.z - character.eyeHeight;
    character.virtualFloorZ = floor;
  }
  character.position = {point.x, point.y, floor + 0.002f};
  character.velocity = {0.0f, 0.0f, 0.0f};
  character.crouched = false;
  query.virtualFloorZ = character.virtualFloorZ;
  walk_character_local::crouchWhereNoRoomToStand(character, query, walk_character_local::toVec(character.position) - query.origin);
  const float eye = character.crouched ? character.crouchEyeHeight : character.eyeHeight;
  probeGround(character, query, character.headClearance + eye);
  character.grounded = true;
  character.settled = false;
  character.lastGroundedPosition = character.position;
  character.hasLastGrounded = true;
  character.eyeOffset = eye;
  return true;
}

void stepCharacter(Character& c, const CollisionWorld& world, const MoveInput& input, float dt, StepStats* stats) {
  // Written so that a time step that is not a number changes nothing, like a negative one.
  if (!(dt > 0.0f)) return;
  const float step = std::min(dt, 0.25f);
  const auto startTime = std::chrono::steady_clock::now();
  const Vec3 startPosition = walk_character_local::toVec(c.position);

  WorldQuery query;
  query.world = &world;
  query.origin = startPosition;
  query.virtualFloorZ = c.virtualFloorZ;
  walk_character_local::crouchWhereNoRoomToStand(c, query, {});
  const walk_character_local::Wish wish = walk_character_local::wantedVelocity(c, input);

  walk_character_local::SubStep sub{c, world, input, wish, query};
  sub.v = walk_character_local::toVec(c.velocity);
  const int n = walk_character_local::subStepCount(step, sub.v, wish.targetSpeed);
  sub.h = step / static_cast<float>(n);
  for (int i = 0; i < n; ++i) {
    if (!walk_character_local::runSubStep(sub)) break;
  }
  releaseQueryBuffer(query);
  c.velocity = walk_character_local::toArray(sub.v);

  const float target = walk_character_local::smoothEye(c, step);
  c.settled = c.grounded && length(walk_character_local::toVec(c.position) - startPosition) < 1e-5f &&
              c.eyeOffset == target && wish.amount < 1e-4f;

  if (stats) {
    sub.result.elapsedMs =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - startTime).count()) /
        1e6;
    *stats = sub.result;
  }
}

}  // namespace walk

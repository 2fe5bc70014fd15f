/*
 * Turns JSON clippers and transforms into plain records and throws at the first value it cannot
 * accept, so a caller gets a whole result or none. readClippers takes one object or an array and
 * passes each object to readClipper, which fills a default Clipper with the help of the checks in
 * clippers_local. readTransformSet reads its two lists through readArrayElements, with
 * readTransformMatrix checking each delta, and normalises only after both are read. The sets that
 * detect repeated keys and ids live for one list read, so nothing is shared between calls.
 */
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include "documents/clippers_json.h"
#include "documents/json_access.h"
#include "platform/text.h"
#include "documents/identity_transform.h"

namespace {
namespace clippers_local {

// The finite test is needed because the floor of an infinity equals itself and would pass as
// whole. 3.0 passes; 3.5 and NaN do not.
bool isWhole(double value) { return std::isfinite(value) && std::floor(value) == value; }

// The kind is tested before the value is taken, so a string or null gives false and the caller can
// raise its own message.
bool isClipperNumber(const platform::Json& value) {
  if (platform::jsonKind(value) != platform::JsonKind::number) return false;
  const double v = platform::asNumber(value);
  return std::isfinite(v) && std::fabs(v) <= 10000000.0;
}

// Callers index the elements straight after this test, so it has to confirm both the array kind
// and the exact size.
bool isArrayOf(const platform::Json& value, std::size_t size) {
  return platform::jsonKind(value) == platform::JsonKind::array && value.size() == size;
}

// The comparison is exact: a missing key, an unknown word and "Exclude" with a capital all end as
// every.
ClipperListMode readListMode(const platform::Json& object) {
  const std::string mode = platform::getString(object, "listMode", "every");
  if (mode == "exclude") return ClipperListMode::exclude;
  if (mode == "include") return ClipperListMode::include;
  return ClipperListMode::every;
}

std::vector<ClipperSpan> readSpans(const platform::Json& array) {
  const std::size_t count = platform::arraySize(array);
  // The count is bounded before the reserve, so an oversized array is refused before memory is
  // taken for it.
  if (count > 4000000) refuse("Too many clipper instance spans");
  std::vector<ClipperSpan> spans;
  spans.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const platform::Json& span = platform::elementAt(array, i);
    if (!isArrayOf(span, 2)) refuse("A clipper instance span is [first, count]");
    const double first = platform::numberAt(span, 0);
    const double length = platform::numberAt(span, 1);
    // The sum is made in double, where it cannot wrap as a 32-bit sum would. [4294967294, 1] ends
    // at 4294967295 and passes; [4294967295, 1] is refused. Both casts below rely on this test.
    if (!isWhole(first) || !isWhole(length) || first < 0.0 || length < 1.0 || first + length > 4294967295.0) {
      refuse("Invalid clipper instance span");
    }
    spans.push_back({static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(length)});
  }
  return spans;
}

std::vector<ClipperPlane> readPlanes(const platform::Json& array) {
  const std::size_t count = platform::arraySize(array);
  if (count > 24) refuse("A mesh clipper has at most 24 planes");
  std::vector<ClipperPlane> planes;
  planes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const platform::Json& plane = platform::elementAt(array, i);
    if (!isArrayOf(plane, 4)) refuse("A clipper plane is [nx, ny, nz, d]");
    // Kinds are checked for the whole plane before ranges, so a plane with both a string and a
    // huge number gets the message about its shape.
    for (const platform::Json& entry : plane) {
      if (platform::jsonKind(entry) != platform::JsonKind::number) refuse("A clipper plane is [nx, ny, nz, d]");
    }
    for (const platform::Json& entry : plane) {
      if (!isClipperNumber(entry)) refuse("Invalid clipper plane");
    }
    planes.push_back({platform::numberAt(plane, 0), platform::numberAt(plane, 1), platform::numberAt(plane, 2),
                      platform::numberAt(plane, 3)});
  }
  return planes;
}

// Expands along the first row of the linear part. Indices 3, 7 and 11 hold the translation and are
// left out. A diagonal of 2, 3, 4 gives 24; a mirrored axis makes the result negative.
double determinant3x3(const TransformMatrix& m) {
  const double a = m[0], b = m[1], c = m[2];
  const double d = m[4], e = m[5], f = m[6];
  const double g = m[8], h = m[9], k = m[10];
  return a * (e * k - f * h) - b * (d * k - f * g) + c * (d * h - e * g);
}

}  // namespace clippers_local
}  // namespace

// Only a missing key gives the fallback. A value that is there but has the wrong size, kind or
// range is refused, not replaced.
std::array<double, 3> readClipperVector(const platform::Json& object, std::string_view key,
                                        const std::array<double, 3>& fallback) {
  const platform::Json* value = platform::findValue(object, key);
  if (value == nullptr) return fallback;
  if (!clippers_local::isArrayOf(*value, 3)) refuse("A clipper vector needs 3 numbers");
  std::array<double, 3> vector{};
  for (std::size_t i = 0; i < 3; ++i) {
    const platform::Json& entry = platform::elementAt(*value, i);
    if (!clippers_local::isClipperNumber(entry)) refuse("Invalid clipper number");
    vector[i] = platform::asNumber(entry);
  }
  return vector;
}

// The defaults of a new Clipper serve as the fallbacks for its vectors, so changing a default in
// the struct changes how documents without that key are read.
Clipper readClipper(const platform::Json& object) {
  Clipper c;
  c.present = true;
  c.enabled = platform::getBool(object, "enabled", true);
  c.origin = readClipperVector(object, "origin", c.origin);
  c.normal = readClipperVector(object, "normal", c.normal);
  const double length = std::sqrt(c.normal[0] * c.normal[0] + c.normal[1] * c.normal[1] + c.normal[2] * c.normal[2]);
  // A zero normal is refused only when there is no planes key, because a mesh clipper is described
  // by its planes. The length is used for this test alone; a normal of 0, 0, 5 is stored as it is.
  if (length < 0.000000001 && !platform::hasKey(object, "planes")) refuse("The clipper normal is zero");
  c.color = readClipperVector(object, "color", c.color);
  c.cameraOnly = platform::getBool(object, "cameraOnly", false);
  c.objectMaterial = platform::getBool(object, "objectMaterial", false);
  c.clipLights = platform::getBool(object, "clipLights", false);
  c.caps = platform::getBool(object, "caps", true);
  c.listMode = clippers_local::readListMode(object);
  if (const platform::Json* spans = platform::findArray(object, "instances")) c.instances = clippers_local::readSpans(*spans);
  // A long name is cut to the limit, not refused.
  c.name = platform::utf16Truncate(platform::getString(object, "name", ""), 256);
  if (const platform::Json* planes = platform::findArray(object, "planes")) {
    c.planes = clippers_local::readPlanes(*planes);
    c.mesh = !c.planes.empty();
  }
  c.removeInside = platform::getBool(object, "removeInside", true);
  const double capLayer = platform::getNumber(object, "capLayer", 0.0);
  const double capScale = platform::getNumber(object, "capScale", 1.0);
  // Tested before the cast, since converting a NaN or an out-of-range double to an integer is
  // undefined. 65535 passes; 65536 and 1.5 do not.
  if (!clippers_local::isWhole(capLayer) || capLayer < 0.0 || capLayer >= 65536.0) refuse("Invalid clipper cap layer");
  // Stated as a negated range so that NaN is refused too. Both bounds are themselves excluded.
  if (!(capScale > 0.0001 && capScale < 100000.0)) refuse("Invalid clipper cap scale");
  c.capLayer = static_cast<std::int64_t>(capLayer);
  c.capScale = capScale;
  return c;
}

std::vector<Clipper> readClippers(const platform::Json& value) {
  if (platform::jsonKind(value) == platform::JsonKind::object) return {readClipper(value)};
  const std::size_t count = platform::arraySize(value);
  // The message spells out the limit, so a change to kMaxClippers needs a new text here.
  if (count > kMaxClippers) refuse("At most 8 clippers");
  std::vector<Clipper> clippers;
  clippers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) clippers.push_back(readClipper(platform::objectAt(value, i)));
  return clippers;
}

TransformMatrix readTransformMatrix(const platform::Json& array) {
  if (platform::arraySize(array) != 12) refuse("A transform needs 12 numbers");
  TransformMatrix m{};
  for (std::size_t i = 0; i < 12; ++i) {
    const platform::Json& entry = platform::elementAt(array, i);
    if (platform::jsonKind(entry) != platform::JsonKind::number) refuse("Invalid transform number");
    m[i] = static_cast<float>(platform::asNumber(entry));
  }
  // The checks run on the floats that will be stored, not on the doubles that were read.
  const bool entriesOk = std::all_of(m.begin(), m.end(), [](float v) {
    return std::isfinite(v) && std::fabs(static_cast<double>(v)) <= 10000000.0;
  });
  const double det = entriesOk ? clippers_local::determinant3x3(m) : 0.0;
  // The determinant must be positive, which rules out flattened and mirrored matrices. A uniform
  // scale of 10 gives 1000 and passes, a scale of -1 on one axis gives -1 and is refused, and a
  // uniform scale of 1000 gives exactly 1000000000, which is already outside.
  if (!entriesOk || !(det > 0.000000001 && det < 1000000000.0)) {
    refuse("Invalid transform (singular, mirrored or out of range)");
  }
  return m;
}

std::vector<ObjectTransform> readObjectTransforms(const platform::Json& array) {
  std::unordered_set<std::string> keys;
  // The elements are taken with elementAt instead of the default objectAt, so one that is not an
  // object reaches the kind test below and gets this reader's message.
  return readArrayElements(
      array, 100000, "Too many object transforms",
      [&](const platform::Json& element) {
        if (platform::jsonKind(element) != platform::JsonKind::object) refuse("Invalid object transform");
        ObjectTransform t;
        t.key = platform::getString(element, "key", "");
        const std::size_t units = platform::utf16Length(t.key);
        // The insert comes last, so only keys of valid length are recorded; it reports false for a
        // key seen before. Keys are compared exactly, so "a" and "A" are two keys.
        if (units < 1 || units > 4096 || !keys.insert(t.key).second)
          refuse("Invalid or duplicate object transform key");
        t.delta = readTransformMatrix(platform::getArray(element, "delta"));
        return t;
      },
      platform::elementAt);
}

std::vector<LightTransform> readLightTransforms(const platform::Json& array) {
  std::unordered_set<std::int32_t> ids;
  return readArrayElements(
      array, 100000, "Too many light transforms",
      [&](const platform::Json& element) {
        if (platform::jsonKind(element) != platform::JsonKind::object) refuse("Invalid light transform");
        LightTransform t;
        // A missing id reads as -1 and so fails the range test below.
        const double id = platform::getNumber(element, "id", -1.0);
        // The order matters: the cast inside the insert is reached only by whole values from 0 to
        // 16777215.
        if (!clippers_local::isWhole(id) || id < 0.0 || id > 16777215.0 ||
            !ids.insert(static_cast<std::int32_t>(id)).second) {
          refuse("Invalid or duplicate light transform id");
        }
        t.id = static_cast<std::int32_t>(id);
        t.source = platform::getString(element, "source", "");
        if (platform::utf16Length(t.source) > 4096) refuse("Invalid light transform source");
        t.delta = readTransformMatrix(platform::getArray(element, "delta"));
        return t;
      },
      platform::elementAt);
}

// A missing list stays empty. Since the result is normalised, two documents that list the same
// transforms in a different order give equal sets.
TransformSet readTransformSet(const platform::Json& object) {
  TransformSet set;
  if (const platform::Json* objects = platform::findArray(object, "objects")) {
    set.objects = readObjectTransforms(*objects);
  }
  if (const platform::Json* lights = platform::findArray(object, "lights")) set.lights = readLightTransforms(*lights);
  normalizeTransformSet(set);
  return set;
}

// Works in place. The stable sort matters only for sets not built by the readers above, where keys
// or ids may repeat: such entries keep their relative order.
void normalizeTransformSet(TransformSet& set) {
  std::stable_sort(set.objects.begin(), set.objects.end(), [](const ObjectTransform& a, const ObjectTransform& b) {
    // UTF-16 order is not UTF-8 byte order: a character above U+FFFF starts with a surrogate and
    // sorts before U+FFFF. Replacing this with a plain string comparison would change the order of
    // such keys.
    return platform::utf16Compare(a.key, b.key) < 0;
  });
  std::stable_sort(set.lights.begin(), set.lights.end(),
                   [](const LightTransform& a, const LightTransform& b) { return a.id < b.id; });
  // Removal keeps the order of the remaining entries. The test has a tolerance, so a shift of
  // 0.000005 is dropped while one of 0.001 stays.
  std::erase_if(set.objects, [](const ObjectTransform& t) { return isIdentityTransform(t.delta); });
  std::erase_if(set.lights, [](const LightTransform& t) { return isIdentityTransform(t.delta); });
}

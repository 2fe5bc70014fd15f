/*
 * Turns the owner list beside a scene into owners, groups and a sorted instance index, and falls
 * back to one owner per mesh in use when that list cannot be used. loadSceneObjects drives it: it
 * checks the file and its stated instance count, then parseOwners fills the owners and a parallel
 * list of layer names. Groups and the instance index are built last, because both store positions
 * in the owners array and need its final order. Problems found while parsing travel as exceptions,
 * which loadSceneObjects turns into the reason text.
 */
#include "scene/scene_objects.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <numeric>

#include "scene/text_helpers.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"

namespace {
namespace scene_objects_local {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string trimEnd(std::string text) {
  while (!text.empty() && isSpace(text.back())) text.pop_back();
  return text;
}

// Names compared after lower-casing, by UTF-16 code unit; a text that begins another comes first.
bool nameLess(const std::string& a, const std::string& b) { return platform::utf16Compare(player::lowerCase(a), player::lowerCase(b)) < 0; }

// A refusal of the file: its message becomes the reason.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A whole number from 0 to 4,294,967,295 under the key (default -1), else the range refusal.
std::uint32_t rangeValue(const platform::Json& owner, std::string_view key) {
  const double v = platform::getNumber(owner, key, -1.0);
  // Written as a negated comparison so that NaN is refused too; a missing key arrives as -1 and
  // fails here as well.
  if (!(v >= 0.0) || v > 4294967295.0 || std::floor(v) != v)
    throw Refusal("scene.owners.json owner has an invalid instance range");
  return static_cast<std::uint32_t>(v);
}

// A string key whose value has another type counts as absent.
std::string stringOr(const platform::Json& object, std::string_view key, const std::string& fallback) {
  if (platform::jsonKindAt(object, key) != platform::JsonKind::string) return fallback;
  return platform::getString(object, key);
}

// Flattens the ranges of the owners into spans sorted by first instance. Empty ranges are left
// out, overlapping ones stay separate, and the stable sort keeps owner order among spans that
// start at the same instance.
void buildInstanceIndex(SceneObjects& objects) {
  objects.instanceIndex.clear();
  for (std::uint32_t o = 0; o < objects.owners.size(); ++o)
    for (const SceneObjects::Range& r : objects.owners[o].ranges)
      if (r.count > 0) objects.instanceIndex.push_back({r.first, r.count, o});
  std::stable_sort(objects.instanceIndex.begin(), objects.instanceIndex.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

// Puts one group per instancer first, then one group per layer, each part sorted by name. layers
// must run parallel to objects.owners, one name per owner.
void buildGroups(SceneObjects& objects, const std::vector<std::string>& layers) {
  std::vector<SceneObjects::Group> instancerGroups, layerGroups;
  std::vector<std::uint32_t> instancerOwners;
  std::map<std::string, std::size_t> layerIndex;  // lower-cased layer name -> index in layerGroups
  for (std::uint32_t o = 0; o < objects.owners.size(); ++o) {
    if (objects.owners[o].kind == 1) {
      instancerOwners.push_back(o);
      continue;
    }
    // Layers whose names differ only in the case of A to Z share a group, which shows the spelling
    // of the first owner met: "Chair" followed by "chair" gives one group "Chair".
    const std::string folded = player::lowerCase(layers[o]);
    auto found = layerIndex.find(folded);
    if (found == layerIndex.end()) {
      found = layerIndex.emplace(folded, layerGroups.size()).first;
      layerGroups.push_back({layers[o], {}});
    }
    layerGroups[found->second].members.push_back(o);
  }
  // Names that differ only in letter case compare equal both ways, so the owner index decides and
  // the order stays the same from load to load.
  auto byOwnerName = [&objects](std::uint32_t a, std::uint32_t b) {
    const std::string& na = objects.owners[a].displayName;
    const std::string& nb = objects.owners[b].displayName;
    if (nameLess(na, nb)) return true;
    if (nameLess(nb, na)) return false;
    return a < b;
  };
  std::stable_sort(instancerOwners.begin(), instancerOwners.end(), byOwnerName);
  // Two instancers with the same name still get a group each, unlike objects on the same layer.
  for (std::uint32_t o : instancerOwners) instancerGroups.push_back({objects.owners[o].displayName, {o}});
  std::stable_sort(layerGroups.begin(), layerGroups.end(),
                   [](const auto& a, const auto& b) { return nameLess(a.displayName, b.displayName); });
  for (auto& g : layerGroups) std::stable_sort(g.members.begin(), g.members.end(), byOwnerName);
  objects.groups = std::move(instancerGroups);
  for (auto& g : layerGroups) objects.groups.push_back(std::move(g));
  // Group numbers are final only after the two lists are joined: with 2 instancer groups, the
  // first layer group becomes group 2.
  for (std::uint32_t g = 0; g < objects.groups.size(); ++g)
    for (std::uint32_t o : objects.groups[g].members) objects.owners[o].groupIndex = g;
}

// n is the instance count of the scene. A malformed entry refuses the whole document, while an
// entry that covers no instance below n is just skipped, so the result can have no owners; the
// caller has to check for that.
SceneObjects parseOwners(const platform::Json& document, std::uint32_t n) {
  if (platform::jsonKindAt(document, "format") != platform::JsonKind::string ||
      platform::getString(document, "format") != "OrlentoExportOwners")
    throw Refusal("scene.owners.json has an unknown format");
  if (!platform::hasKey(document, "owners")) throw Refusal("scene.owners.json has no owners");
  const platform::Json& owners = platform::getArray(document, "owners");
  SceneObjects objects;
  objects.source = "scene.owners.json";
  objects.instanceCount = n;
  std::vector<std::string> layers;
  for (std::size_t i = 0; i < platform::arraySize(owners); ++i) {
    const platform::Json& owner = platform::elementAt(owners, i);
    if (platform::jsonKind(owner) != platform::JsonKind::object) throw Refusal("scene.owners.json owner is not an object");
    const std::uint64_t first = rangeValue(owner, "first");
    const std::uint64_t count = rangeValue(owner, "count");
    // The sum is made in 64 bits, so two large 32-bit values cannot wrap. With n = 100, first 90
    // and count 20 end at 100 and keep 10 instances; first 100 leaves nothing and is skipped
    // before its other keys are looked at.
    const std::uint64_t end = std::min<std::uint64_t>(n, first + count);
    if (first >= end) continue;
    const std::string key = stringOr(owner, "export_node", "");
    if (key.empty()) throw Refusal("scene.owners.json owner has no export_node");
    // Without a host_name the key up to its first '@' serves as the name, "Chair@3" giving
    // "Chair"; a key without '@' is taken whole, since substr then runs to the end.
    const std::string name = stringOr(owner, "host_name", key.substr(0, key.find('@')));
    const bool instancer = platform::getBool(owner, "instancer", false);
    const std::string layer = stringOr(owner, "layer", "");
    SceneObjects::Owner o;
    o.key = key;
    o.displayName = name;
    o.kind = instancer ? 1 : 0;
    o.ranges.push_back({static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end - first)});
    o.instanceTotal = end - first;
    objects.owners.push_back(std::move(o));
    // Added in the same pass as its owner, which keeps both lists at the same index; skipped
    // entries reach neither.
    layers.push_back(layer.empty() ? derivedLayerName(name) : layer);
  }
  buildGroups(objects, layers);
  buildInstanceIndex(objects);
  return objects;
}

// Gives every mesh that has an instance one owner and joins consecutive instances into one range.
// Instance meshes 2, 2, 0, 2 give mesh 2 the ranges (0, 2) and (3, 1) and mesh 0 the range (2, 1);
// mesh 0 then becomes owner 0 and mesh 2 owner 1.
SceneObjects meshBasedIndex(const std::vector<std::uint32_t>& instanceMeshes, std::uint32_t meshCount) {
  SceneObjects objects;
  objects.source = "meshes";
  objects.instanceCount = static_cast<std::uint32_t>(instanceMeshes.size());
  std::map<std::uint32_t, std::size_t> ownerOfMesh;
  for (std::uint32_t i = 0; i < instanceMeshes.size(); ++i) {
    const std::uint32_t m = instanceMeshes[i];
    // An instance with a mesh number out of range gets no owner, though instanceCount still
    // includes it.
    if (m >= meshCount) continue;
    auto found = ownerOfMesh.find(m);
    if (found == ownerOfMesh.end()) {
      found = ownerOfMesh.emplace(m, objects.owners.size()).first;
      SceneObjects::Owner o;
      o.displayName = "Mesh " + platform::formatUInt(m);
      o.key = "mesh:" + platform::formatUInt(m);
      o.kind = 2;
      objects.owners.push_back(std::move(o));
    }
    SceneObjects::Owner& o = objects.owners[found->second];
    if (!o.ranges.empty() && std::uint64_t{o.ranges.back().first} + o.ranges.back().count == i) ++o.ranges.back().count;
    else o.ranges.push_back({i, 1});
    ++o.instanceTotal;
  }
  // Owners by mesh number (the order of the map's keys).
  std::vector<SceneObjects::Owner> ordered;
  // This moves the owners out of their old places, so the indices held in the map are stale
  // afterwards. Groups and the instance index are therefore built from the new order.
  for (const auto& [mesh, index] : ownerOfMesh) ordered.push_back(std::move(objects.owners[index]));
  objects.owners = std::move(ordered);
  for (std::uint32_t o = 0; o < objects.owners.size(); ++o) {
    objects.groups.push_back({objects.owners[o].displayName, {o}});
    objects.owners[o].groupIndex = o;
  }
  buildInstanceIndex(objects);
  return objects;
}

}  // namespace scene_objects_local
}  // namespace

// Drops a bracketed number at the end first, then trailing digits with the separators before them:
// "Chair_012 [3]" becomes "Chair_012", then "Chair". Where nothing would remain, as with "007" or
// "_12", the text is kept.
std::string derivedLayerName(const std::string& name) {
  std::string text = scene_objects_local::trimEnd(name);
  if (!text.empty() && text.back() == ']') {
    const std::size_t open = text.rfind('[');
    // At least one character must stand between the brackets, so "Chair []" keeps them.
    if (open != std::string::npos && open + 1 < text.size() - 1) {
      const std::string inside = text.substr(open + 1, text.size() - 1 - open - 1);
      if (std::all_of(inside.begin(), inside.end(), scene_objects_local::isDigit)) text = scene_objects_local::trimEnd(text.substr(0, open));
    }
  }
  std::size_t digitsStart = text.size();
  while (digitsStart > 0 && scene_objects_local::isDigit(text[digitsStart - 1])) --digitsStart;
  // The text is empty here when the name was blank or only a bracketed number such as "[12]"; the
  // name is then returned unchanged.
  if (digitsStart == text.size()) return text.empty() ? name : text;
  if (digitsStart == 0) return text;
  // Separators go only when digits followed them: "Chair_" has already returned whole above.
  std::size_t end = digitsStart;
  while (end > 0 && (text[end - 1] == '_' || text[end - 1] == '-' || text[end - 1] == '.' || scene_objects_local::isSpace(text[end - 1]))) --end;
  return end > 0 ? text.substr(0, end) : text;
}

int SceneObjects::findOwner(const std::string& key) const {
  for (std::size_t i = 0; i < owners.size(); ++i)
    if (owners[i].key == key) return static_cast<int>(i);
  return -1;
}

std::vector<SceneObjects::Range> SceneObjects::instanceRanges(const std::vector<std::uint32_t>& ownerIndices) const {
  std::vector<Range> all;
  for (std::uint32_t o : ownerIndices)
    if (o < owners.size()) all.insert(all.end(), owners[o].ranges.begin(), owners[o].ranges.end());
  // Sorting by first instance lets the loop below compare each range with the last merged one
  // only.
  std::sort(all.begin(), all.end(), [](const Range& a, const Range& b) {
    return a.first != b.first ? a.first < b.first : a.count < b.count;
  });
  std::vector<Range> merged;
  std::uint64_t lastEnd = 0;
  for (const Range& r : all) {
    if (r.count == 0) continue;
    const std::uint64_t end = std::uint64_t{r.first} + r.count;
    // Ranges that merely touch are joined too: (0, 5) and (5, 3) become (0, 8), while a range
    // inside the last one changes nothing.
    if (merged.empty() || r.first > lastEnd) {
      merged.push_back(r);
      lastEnd = end;
    } else if (end > lastEnd) {
      lastEnd = end;
      // A joined length can pass 32 bits, so the stored count is capped while lastEnd keeps the
      // true end.
      merged.back().count = static_cast<std::uint32_t>(std::min<std::uint64_t>(lastEnd - merged.back().first, UINT32_MAX));
    }
  }
  return merged;
}

SceneObjects loadSceneObjects(const std::filesystem::path& scenePath, const std::vector<std::uint32_t>& instanceMeshes,
                              std::uint32_t meshCount, std::string* reason) {
  const std::uint32_t n = static_cast<std::uint32_t>(instanceMeshes.size());
  const std::filesystem::path path = scenePath.parent_path() / "scene.owners.json";
  std::string why;
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link under this name counts as no file and
  // leads to the mesh-based index.
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
  if (ec || status.type() != std::filesystem::file_type::regular) {
    why = "no scene.owners.json next to the scene";
  } else {
    try {
      platform::Json document;
      try {
        document = platform::parseJsonObject(platform::readFile(path));
      } catch (const platform::JsonError&) {
        throw scene_objects_local::Refusal("scene.owners.json is not valid JSON");
      }
      // A missing count reads as -1, which can never equal n, so the file is refused.
      const double stated = platform::getNumber(document, "instance_count", -1.0);
      if (stated != static_cast<double>(n)) {
        // Converting a double outside the 64-bit range to an integer is undefined, hence the clamp
        // before the cast in the message.
        const double whole = std::trunc(std::clamp(stated, -9.2e18, 9.2e18));
        throw scene_objects_local::Refusal("scene.owners.json describes " + platform::formatInt(static_cast<std::int64_t>(whole)) +
                      " instances, the cache has " + platform::formatUInt(n));
      }
      SceneObjects parsed = scene_objects_local::parseOwners(document, n);
      if (parsed.owners.empty()) throw scene_objects_local::Refusal("scene.owners.json lists no objects");
      return parsed;
    } catch (const platform::JsonError& e) {
      why = e.message();
    } catch (const std::exception& e) {
      why = e.what();
    }
  }
  // Reached only on the fallback path; after a successful parse the caller's string is left
  // untouched.
  if (reason) *reason = why;
  return scene_objects_local::meshBasedIndex(instanceMeshes, meshCount);
}

/*
 * Checks how loadSceneObjects divides a scene's instances among named owners and sorts those
 * owners into groups. The names come from scene.owners.json beside the scene; if that file is
 * absent or unusable, owners are built from the mesh numbers and a reason is handed back.
 * OwnersScene supplies the folder and document the JSON text, while the instances' mesh numbers
 * are passed in directly. The last two tests cover the name rule behind default layers and the
 * merging of ranges.
 */
#include <gtest/gtest.h>

#include "scene/scene_objects.h"
#include "scene_test_util.h"

namespace scene_objects_test {

namespace {

using Range = SceneObjects::Range;

// Holds just the folder. No scene.olr is written here: its path serves to find the owners file
// next to it, and the instance data goes in through load.
struct OwnersScene {
  std::filesystem::path folder;
  explicit OwnersScene(const std::string& name) : folder(scenetest::freshFolder(name)) {}
  std::filesystem::path scene() const { return folder / "scene.olr"; }
  void owners(const std::string& json) const { scenetest::writeBytes(folder / "scene.owners.json", json); }
  SceneObjects load(const std::vector<std::uint32_t>& meshes, std::uint32_t meshCount, std::string* reason) const {
    return loadSceneObjects(scene(), meshes, meshCount, reason);
  }
};

// Pastes the owners text in unchecked, so a test can pass malformed entries inside an otherwise
// valid document.
std::string document(std::uint32_t instances, const std::string& owners) {
  return R"({"format":"OrlentoExportOwners","instance_count":)" + std::to_string(instances) + R"(,"owners":[)" +
         owners + "]}";
}

}  // namespace

TEST(SceneObjects, MeshBasedIndexWithoutTheFile) {
  OwnersScene s("meshes");
  std::string reason;
  // Mesh 12 is outside the 10 meshes, so the last instance gets no owner but still counts towards
  // the 7. Owners are ordered by mesh number: 3, 7, 9. Mesh 7 has instances 0 to 2 and 4, hence
  // two ranges and a total of 4. The index holds one entry per range, ordered by first instance:
  // 0, 3, 4 and 5.
  const SceneObjects o = s.load({7, 7, 7, 3, 7, 9, 12}, 10, &reason);
  EXPECT_EQ(reason, "no scene.owners.json next to the scene");
  EXPECT_EQ(o.source, "meshes");
  EXPECT_EQ(o.instanceCount, 7u);
  ASSERT_EQ(o.owners.size(), 3u);
  EXPECT_EQ(o.owners[0].key, "mesh:3");
  EXPECT_EQ(o.owners[1].displayName, "Mesh 7");
  EXPECT_EQ(o.owners[1].kind, 2u);
  EXPECT_EQ(o.owners[1].ranges, (std::vector<Range>{{0, 3}, {4, 1}}));
  EXPECT_EQ(o.owners[1].instanceTotal, 4u);
  EXPECT_EQ(o.owners[2].key, "mesh:9");
  ASSERT_EQ(o.groups.size(), 3u);
  EXPECT_EQ(o.groups[1].displayName, "Mesh 7");
  EXPECT_EQ(o.owners[2].groupIndex, 2u);
  ASSERT_EQ(o.instanceIndex.size(), 4u);
  EXPECT_EQ(o.instanceIndex[1].first, 3u);
  EXPECT_EQ(o.instanceIndex[1].owner, 0u);
  EXPECT_EQ(o.findOwner("mesh:3"), 0);
  EXPECT_EQ(o.findOwner("Mesh:3"), -1);
}

TEST(SceneObjects, Fallbacks) {
  struct Case {
    const char* name;
    std::string json;
    std::string reason;
  };
  // Each document has one defect, set against a scene of 12 instances. A missing instance_count
  // reads as -1 and so fails the same comparison as a wrong one. In the last case the owner starts
  // at 12, past the final instance 11; it is skipped before its missing export_node matters, which
  // leaves no objects.
  const std::vector<Case> cases = {
      {"not JSON", "{\"format\":", "scene.owners.json is not valid JSON"},
      {"array at the top", "[]", "scene.owners.json is not valid JSON"},
      {"instance count", document(10, R"({"first":0,"count":1,"export_node":"A"})"),
       "scene.owners.json describes 10 instances, the cache has 12"},
      {"no instance count", R"({"format":"OrlentoExportOwners","owners":[]})",
       "scene.owners.json describes -1 instances, the cache has 12"},
      {"format", R"({"format":"Other","instance_count":12,"owners":[]})", "scene.owners.json has an unknown format"},
      {"no owners key", R"({"format":"OrlentoExportOwners","instance_count":12})", "scene.owners.json has no owners"},
      {"owner not an object", document(12, "1"), "scene.owners.json owner is not an object"},
      {"first 1.5", document(12, R"({"first":1.5,"count":1,"export_node":"A"})"),
       "scene.owners.json owner has an invalid instance range"},
      {"count -1", document(12, R"({"first":0,"count":-1,"export_node":"A"})"),
       "scene.owners.json owner has an invalid instance range"},
      {"count 2^32", document(12, R"({"first":0,"count":4294967296,"export_node":"A"})"),
       "scene.owners.json owner has an invalid instance range"},
      {"no export_node", document(12, R"({"first":0,"count":1})"), "scene.owners.json owner has no export_node"},
      {"export_node of another type", document(12, R"({"first":0,"count":1,"export_node":5})"),
       "scene.owners.json owner has no export_node"},
      {"only an owner outside", document(12, R"({"first":12,"count":3})"), "scene.owners.json lists no objects"},
  };
  for (const Case& c : cases) {
    OwnersScene s("fallback");
    s.owners(c.json);
    std::string reason;
    // Twelve instances of mesh 0 give the fallback a valid scene, so the source has to be meshes
    // whatever the file's defect.
    const SceneObjects o = s.load(std::vector<std::uint32_t>(12, 0), 1, &reason);
    EXPECT_EQ(reason, c.reason) << c.name;
    EXPECT_EQ(o.source, "meshes") << c.name;
  }
  {
    // A number key of another type makes the file unusable: the JSON layer's message is the reason.
    OwnersScene s("wrong-type");
    s.owners(document(12, R"({"first":"0","count":1,"export_node":"A"})"));
    std::string reason;
    EXPECT_EQ(s.load(std::vector<std::uint32_t>(12, 0), 1, &reason).source, "meshes");
    EXPECT_FALSE(reason.empty());
    // A number in place of a boolean also rejects the whole file, not just this owner.
    s.owners(document(12, R"({"first":0,"count":1,"export_node":"A","instancer":1})"));
    EXPECT_EQ(s.load(std::vector<std::uint32_t>(12, 0), 1, &reason).source, "meshes");
  }
  {
    OwnersScene s("folder");
    // A folder with the right name counts as no file, and so does the symbolic link below,
    // although its target would be valid for this one instance.
    std::filesystem::create_directories(s.folder / "scene.owners.json");
    std::string reason;
    s.load({0}, 1, &reason);
    EXPECT_EQ(reason, "no scene.owners.json next to the scene");
    std::filesystem::remove(s.folder / "scene.owners.json");
    scenetest::writeBytes(s.folder / "real.json", document(1, R"({"first":0,"count":1,"export_node":"A"})"));
    std::filesystem::create_symlink(s.folder / "real.json", s.folder / "scene.owners.json");
    s.load({0}, 1, &reason);
    EXPECT_EQ(reason, "no scene.owners.json next to the scene");
  }
}

TEST(SceneObjects, OwnersGroupsAndIndex) {
  OwnersScene s("owners");
  // Six of the eight entries become owners: the one starting at 12 lies outside and the one with
  // count 0 is empty. Without host_name the display name is export_node up to the @. Without a
  // text layer, as for Table and the chair with layer 7, the layer is derived from the display
  // name. Walls and WALLS share one group under the first spelling, while each instancer gets a
  // group of its own.
  s.owners(document(12, R"(
    {"first":0,"count":2,"export_node":"Table@17"},
    {"first":2,"count":1,"export_node":"w1","host_name":"Wall.001","layer":"Walls"},
    {"first":3,"count":1,"export_node":"w2","host_name":"wall 2","layer":"WALLS"},
    {"first":12,"count":5},
    {"first":4,"count":3,"export_node":"Forest@1","instancer":true},
    {"first":7,"count":100,"export_node":"chair","host_name":"Chair_012","layer":7},
    {"first":9,"count":0,"export_node":"empty"},
    {"first":10,"count":1,"export_node":"a@x","host_name":"Aspen","instancer":true}
  )"));
  std::string reason = "unchanged";
  const SceneObjects o = s.load(std::vector<std::uint32_t>(12, 0), 1, &reason);
  // The reason is written on a fallback alone; a successful load leaves the caller's string as it
  // was.
  EXPECT_EQ(reason, "unchanged");
  EXPECT_EQ(o.source, "scene.owners.json");
  ASSERT_EQ(o.owners.size(), 6u);
  EXPECT_EQ(o.owners[0].displayName, "Table");
  EXPECT_EQ(o.owners[0].key, "Table@17");
  EXPECT_EQ(o.owners[3].kind, 1u);
  EXPECT_EQ(o.owners[4].ranges, (std::vector<Range>{{7, 5}}));  // cut at the instance count
  EXPECT_EQ(o.owners[4].instanceTotal, 5u);
  // Groups: instancers by name (Aspen, Forest), then layers by name (Chair, Table, Walls).
  ASSERT_EQ(o.groups.size(), 5u);
  EXPECT_EQ(o.groups[0].displayName, "Aspen");
  EXPECT_EQ(o.groups[1].displayName, "Forest");
  EXPECT_EQ(o.groups[2].displayName, "Chair");
  EXPECT_EQ(o.groups[3].displayName, "Table");
  EXPECT_EQ(o.groups[4].displayName, "Walls");
  // Case is ignored in this order, so the names first differ at the space and the full stop, and
  // the space sorts lower.
  EXPECT_EQ(o.groups[4].members, (std::vector<std::uint32_t>{2, 1}));  // "wall 2" before "Wall.001"
  EXPECT_EQ(o.owners[1].groupIndex, 4u);
  EXPECT_EQ(o.owners[5].groupIndex, 0u);
  ASSERT_EQ(o.instanceIndex.size(), 6u);
  EXPECT_EQ(o.instanceIndex[3].first, 4u);
  EXPECT_EQ(o.instanceIndex[3].owner, 3u);
  EXPECT_EQ(o.findOwner("Forest@1"), 3);
  EXPECT_EQ(o.findOwner("forest@1"), -1);
  EXPECT_EQ(o.findOwner("empty"), -1);
}

TEST(SceneObjects, DerivedLayerNames) {
  // A trailing number goes, along with separators before it or square brackets around it. Brackets
  // without digits stay, and a name that would be left empty, such as 123 or __7, is kept whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Chair_012", "Chair"}, {"Lamp 3 [2]", "Lamp"}, {"Wall.001", "Wall"}, {"123", "123"}, {"Box", "Box"},
      {"Box  ", "Box"},       {"[12]", "[12]"},        {"Lamp [x]", "Lamp [x]"}, {"Lamp []", "Lamp []"},
      {"__7", "__7"},         {"A-b-3", "A-b"},        {"", ""},           {"  ", "  "},
  };
  for (const auto& [name, layer] : cases) EXPECT_EQ(derivedLayerName(name), layer) << name;
}

TEST(SceneObjects, InstanceRangesSortedAndMerged) {
  SceneObjects o;
  o.owners.resize(5);
  // Ranges are first instance and count. {0, 5} and {5, 3} touch and become {0, 8}, whereas {0, 2}
  // and {3, 1} stay apart because instance 2 is missing.
  o.owners[0].ranges = {{5, 3}};
  o.owners[1].ranges = {{0, 5}};
  o.owners[2].ranges = {{0, 2}, {3, 1}};
  o.owners[3].ranges = {{9, 0}, {10, 4}, {11, 1}};
  // Both ranges end at 4294967295, the largest 32-bit value, so the second lies inside the first.
  o.owners[4].ranges = {{4294967290u, 5}, {4294967293u, 2}};
  EXPECT_EQ(o.instanceRanges({0, 1}), (std::vector<Range>{{0, 8}}));
  EXPECT_EQ(o.instanceRanges({2}), (std::vector<Range>{{0, 2}, {3, 1}}));
  EXPECT_EQ(o.instanceRanges({3}), (std::vector<Range>{{10, 4}}));
  // Owner 99 does not exist and is passed over.
  EXPECT_EQ(o.instanceRanges({2, 99, 1}), (std::vector<Range>{{0, 5}}));
  EXPECT_EQ(o.instanceRanges({4}), (std::vector<Range>{{4294967290u, 5}}));
  EXPECT_TRUE(o.instanceRanges({}).empty());
}

}  // namespace scene_objects_test

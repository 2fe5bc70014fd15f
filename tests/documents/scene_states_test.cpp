/*
 * Checks how scene states are read from JSON and how normalizeSceneStates brings them in line with
 * the state sets. A set holds one list of category states for each part, plus masters that refer
 * to those entries by name; a master belongs to the scene state of the same name. Normalizing
 * changes both arguments in place: a state without a master is split into category states, and a
 * state with one is rebuilt from what its master refers to. The reference slots are, in order,
 * environment, lights, post, objects and materials.
 */
#include <gtest/gtest.h>

#include "documents/lighting_json.h"
#include "documents/scene_states_json.h"
#include "section_test_support.h"

namespace scene_states_test {

namespace {

using namespace sectiontest;

// Repeats a whole string, which the count constructor of std::string cannot do for characters of
// several bytes.
std::string repeat(const std::string& piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

// Twelve numbers in three rows of four with ones on the diagonal: a transform that changes
// nothing.
const std::string kId = "[1,0,0,0, 0,1,0,0, 0,0,1,0]";

// A scene state object with the given extra members after name and lighting.
std::string stateText(const std::string& name, const std::string& extra = "", const std::string& lighting = "{}") {
  // Both extra and lighting are pasted in as raw JSON. The extra text carries no leading comma,
  // since one is added here when needed.
  return R"({"name":")" + name + R"(","lighting":)" + lighting + (extra.empty() ? "" : "," + extra) + "}";
}

TEST(SceneStateReader, TableOfStates) {
  // The limit for a name is 128 UTF-16 units. 128 two-byte letters pass with 256 bytes; 64 emoji
  // take two units each and fill the limit, so one more "x" is refused. The last row repeats an id
  // with identity transforms and still fails, so dropping identities does not hide a duplicate.
  const Case cases[] = {
      {stateText("Day"), ""},
      {stateText(std::string(128, 'n')), ""},
      {stateText(std::string(129, 'n')), "Invalid scene state name"},
      {stateText(repeat("\xC3\xA9", 128)), ""},  // lengths count UTF-16 units, not bytes
      {stateText(repeat("\xF0\x9F\x98\x80", 64)), ""},
      {stateText(repeat("\xF0\x9F\x98\x80", 64) + "x"), "Invalid scene state name"},
      {stateText(""), "Invalid scene state name"},
      {R"({"lighting":{}})", kJsonFault},
      {R"({"name":"a"})", kJsonFault},
      {R"({"name":"a","lighting":[]})", kJsonFault},
      {stateText("a", "", R"({"exposure":99})"), "Project contains an invalid numeric value"},
      {stateText("a", R"("lights":[{"id":5000}])"), "Invalid light identity or tint"},
      {stateText("a", R"("lights":{})"), kJsonFault},
      {stateText("a", R"("post":1)"), kJsonFault},
      {stateText("a", R"("hiddenObjects":["x","x"])"), "Invalid or duplicate hidden object key"},
      {stateText("a", R"("materials":[{"layer":0}])"), "Invalid material identity or color"},
      {stateText("a", R"("assignments":[{"object":"o","from":"","to":"b"}])"), "Invalid material assignment"},
      {stateText("a", R"("objectTransforms":[{"key":"k","delta":[1]}])"), "A transform needs 12 numbers"},
      {stateText("a", R"("lightTransforms":[{"id":1,"delta":)" + kId + R"(},{"id":1,"delta":)" + kId + "}]"),
       "Invalid or duplicate light transform id"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf([&] { readSceneState(json(c.text)); }), c.failure) << c.text.substr(0, 100);
  }
}

TEST(SceneStateReader, ValuesFlagsAndSortedLists) {
  const SceneState plain = readSceneState(json(stateText("Plain")));
  // Without flags in the text, the first three parts apply and objects and materials do not.
  EXPECT_TRUE(plain.environment && plain.lightsPart && plain.post);
  EXPECT_FALSE(plain.objectsPart || plain.materialsPart);
  // An absent list differs from an empty one; the second state below has an empty list that must
  // count as present.
  EXPECT_FALSE(plain.objectTransforms.has_value());
  EXPECT_FALSE(plain.lightTransforms.has_value());
  EXPECT_EQ(plain.lighting, readLightingSettings(json("{}")));

  // Each of the five flags is set to the opposite of its default, so a reader that ignored one
  // would be noticed.
  const SceneState s = readSceneState(json(stateText(
      "Dusk",
      R"("lights":[{"id":2}],"environment":false,"lightsPart":false,"post":false,"objectsPart":true,)"
      R"("materialsPart":true,"hiddenObjects":["b","a","B"],"materials":[{"layer":3}],)"
      R"("assignments":[{"object":"o","from":"f","to":"t"}],"objectTransforms":[],)"
      R"("lightTransforms":[{"id":3,"delta":[1,0,0,1, 0,1,0,0, 0,0,1,0]},{"id":1,"delta":)" + kId + "}]",
      R"({"exposure":2})")));
  EXPECT_EQ(s.name, "Dusk");
  EXPECT_EQ(s.lighting.exposure, 2.0f);
  ASSERT_EQ(s.lights.size(), 1u);
  EXPECT_FALSE(s.environment || s.lightsPart || s.post);
  EXPECT_TRUE(s.objectsPart && s.materialsPart);
  // The order is by byte value, which puts the capital B before both small letters.
  EXPECT_EQ(s.hiddenObjects, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(s.materials.size(), 1u);
  EXPECT_EQ(s.assignments.size(), 1u);
  ASSERT_TRUE(s.objectTransforms.has_value());  // present even though empty
  EXPECT_TRUE(s.objectTransforms->empty());
  ASSERT_TRUE(s.lightTransforms.has_value());
  ASSERT_EQ(s.lightTransforms->size(), 1u);  // the identity was dropped
  EXPECT_EQ((*s.lightTransforms)[0].id, 3);
}

TEST(SceneStateSetsReader, TableOfDocuments) {
  // Names are compared with case, so "A" and "a" can share a list, and they need to be unique only
  // within one list. The rows with 257 equal names report the number, not the duplicate, which
  // shows that the count is tested first.
  const Case cases[] = {
      {R"({})", ""},
      {R"({"environment":[)" + stateText("A") + "," + stateText("a") + "]}", ""},
      {R"({"environment":[)" + stateText("A") + "," + stateText("A") + "]}", "Duplicate category state name"},
      {R"({"environment":[)" + stateText("A") + R"(],"post":[)" + stateText("A") + "]}", ""},
      {R"({"lights":{}})", kJsonFault},
      {R"({"post":[3]})", kJsonFault},
      {R"({"objects":[)" + stateText("") + "]}", "Invalid scene state name"},
      {R"({"masters":[{"name":"M"},{"name":"m"}]})", ""},
      {R"({"masters":[{"name":"M"},{"name":"M"}]})", "Duplicate scene state name"},
      {R"({"masters":[{"name":""}]})", "Invalid scene state name"},
      {R"({"masters":[{}]})", kJsonFault},
      {R"({"masters":[{"name":"M","post":")" + std::string(128, 'r') + R"("}]})", ""},
      {R"({"masters":[{"name":"M","post":")" + std::string(129, 'r') + R"("}]})", "Invalid category state reference"},
      {R"({"masters":[{"name":"M","lights":5}]})", kJsonFault},
      {R"({"masters":)" + arrayOf(R"({"name":"x"})", 257) + "}", "Too many scene states"},
      {R"({"materials":)" + arrayOf(stateText("x"), 257) + "}", "Too many category states"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf([&] { readSceneStateSets(json(c.text)); }), c.failure) << c.text.substr(0, 100);
  }
}

TEST(SceneStateSetsReader, CategoryStatesKeepOnlyTheirPartFlag) {
  // The text turns on environment and objects for a post state, and lights would be on by default.
  // The list a state stands in overrides all of that.
  const SceneStateSets sets = readSceneStateSets(json(
      R"({"post":[)" + stateText("P", R"("environment":true,"objectsPart":true)") + R"(],"masters":[{"name":"M",)"
      R"("environment":"E","post":"P","materials":"nowhere"}]})"));
  ASSERT_EQ(sets.list(StatePart::post).size(), 1u);
  const SceneState& p = sets.list(StatePart::post)[0];
  EXPECT_TRUE(p.post);
  EXPECT_FALSE(p.environment || p.lightsPart || p.objectsPart || p.materialsPart);
  ASSERT_EQ(sets.masters.size(), 1u);
  EXPECT_EQ(sets.masters[0].references[0], "E");
  EXPECT_EQ(sets.masters[0].references[2], "P");
  EXPECT_EQ(sets.masters[0].references[4], "nowhere");  // not looked up while reading
  // A slot the master does not mention stays an empty string, which means that the part is not
  // applied.
  EXPECT_TRUE(sets.masters[0].references[1].empty());
}

// A state with a value of its own in each part.
SceneState sampleState(const std::string& name, float value) {
  // The flags for environment, lights and post are left at the record's defaults, which are on.
  // Values derive from the number and the name, so a test can tell which state a result came from.
  SceneState s;
  s.name = name;
  s.lighting.sunIntensity = value;       // environment part
  s.lighting.exposure = value / 10;      // post part
  s.lighting.localLightGain = value;     // lights part
  s.lighting.fieldOfView = 20 + value;   // in no part: always the state's own
  s.lights = {LightOverride{.id = static_cast<std::int32_t>(value)}};
  // Present but empty, so that a test can see whether presence itself is carried over.
  s.lightTransforms = std::vector<LightTransform>{};
  s.hiddenObjects = {name + "-hidden"};
  s.materials = {MaterialOverride{.layer = static_cast<std::int32_t>(value)}};
  s.assignments = {MaterialAssignment{"o", "a", name}};
  s.objectsPart = true;
  s.materialsPart = true;
  return s;
}

TEST(SceneStateReconciliation, StatesWithoutSetsAreSplitAndComeBackUnchanged) {
  SceneState a = sampleState("Day", 5);
  SceneState b = sampleState("Night", 7);
  // With two parts off, Night should yield three category states, while Day yields five.
  b.environment = false;
  b.objectsPart = false;
  std::vector<SceneState> states = {a, b};
  SceneStateSets sets;
  normalizeSceneStates(sets, states);
  ASSERT_EQ(states.size(), 2u);
  // Both states have been split and put together again from the pieces, which must give back the
  // same content and flags.
  EXPECT_EQ(states[0], a);
  EXPECT_EQ(states[1], b);
  // Only Day has the environment part on; both states have lights, and only Day has objects.
  EXPECT_EQ(sets.list(StatePart::environment).size(), 1u);
  EXPECT_EQ(sets.list(StatePart::lights).size(), 2u);
  EXPECT_EQ(sets.list(StatePart::objects).size(), 1u);
  ASSERT_EQ(sets.masters.size(), 2u);
  EXPECT_EQ(sets.masters[1].name, "Night");
  // The category states take the name of their scene state, and the two empty slots are the parts
  // that Night has switched off.
  EXPECT_EQ(sets.masters[1].references, (std::array<std::string, 5>{"", "Night", "Night", "", "Night"}));
  // Each category state applies only its own part.
  EXPECT_TRUE(sets.list(StatePart::post)[1].post);
  EXPECT_FALSE(sets.list(StatePart::post)[1].lightsPart);
}

TEST(SceneStateReconciliation, MasterDecidesWhichPartsApplyAndFromWhere) {
  SceneStateSets sets;
  SceneState env = sampleState("Sunny", 50);
  SceneState post = sampleState("Warm", 80);
  sets.list(StatePart::environment).push_back(env);
  sets.list(StatePart::post).push_back(post);
  // The slots for environment and post are filled; lights, objects and materials stay empty.
  sets.masters.push_back({"Mood", {"Sunny", "", "Warm", "", ""}});
  sets.masters.push_back({"Orphan", {"Sunny", "", "", "", ""}});

  SceneState own = sampleState("Mood", 3);
  std::vector<SceneState> states = {own};
  normalizeSceneStates(sets, states);

  ASSERT_EQ(states.size(), 1u);
  const SceneState& r = states[0];
  EXPECT_TRUE(r.environment && r.post);
  // The state came in with these parts switched on. The empty slots of its master outweigh its own
  // flags.
  EXPECT_FALSE(r.lightsPart || r.objectsPart || r.materialsPart);
  EXPECT_EQ(r.lighting.sunIntensity, 50.0f);  // from Sunny
  EXPECT_EQ(r.lighting.exposure, 8.0f);       // from Warm
  EXPECT_EQ(r.lighting.localLightGain, 3.0f);  // lights not applied: its own value stays
  EXPECT_EQ(r.lighting.fieldOfView, 23.0f);   // outside every part
  EXPECT_EQ(r.lights, own.lights);             // kept in the record, not flagged
  EXPECT_EQ(r.hiddenObjects, own.hiddenObjects);
  ASSERT_EQ(sets.masters.size(), 1u);  // Orphan names no scene state
  EXPECT_EQ(sets.masters[0].name, "Mood");
}

TEST(SceneStateReconciliation, MissingReferencesAreClearedAndNotApplied) {
  SceneStateSets sets;
  sets.list(StatePart::lights).push_back(sampleState("Lamps", 9));
  // Neither "Gone" nor "AlsoGone" exists in its list, so both references must disappear while
  // "Lamps" stays.
  sets.masters.push_back({"S", {"Gone", "Lamps", "", "", "AlsoGone"}});
  SceneState own = sampleState("S", 1);
  std::vector<SceneState> states = {own};
  normalizeSceneStates(sets, states);
  // The master itself is corrected, not just the state built from it.
  EXPECT_EQ(sets.masters[0].references, (std::array<std::string, 5>{"", "Lamps", "", "", ""}));
  const SceneState& r = states[0];
  EXPECT_FALSE(r.environment || r.post || r.materialsPart || r.objectsPart);
  EXPECT_TRUE(r.lightsPart);
  EXPECT_EQ(r.lights, sets.list(StatePart::lights)[0].lights);
  EXPECT_EQ(r.lighting.localLightGain, 9.0f);
  EXPECT_EQ(r.lightTransforms, sets.list(StatePart::lights)[0].lightTransforms);
  // With the environment reference cleared, the state keeps its own value of 1.
  EXPECT_EQ(r.lighting.sunIntensity, 1.0f);
}

TEST(SceneStateReconciliation, TransformPresenceTravelsWithItsPart) {
  SceneStateSets sets;
  SceneState objects = sampleState("Layout", 2);
  objects.objectTransforms = std::nullopt;
  sets.list(StatePart::objects).push_back(objects);
  SceneState lights = sampleState("Rig", 4);
  lights.lightTransforms = std::nullopt;
  sets.list(StatePart::lights).push_back(lights);
  sets.masters.push_back({"S", {"", "Rig", "", "Layout", ""}});
  SceneState own = sampleState("S", 1);
  // The state starts with both transform lists present, since sampleState already sets the one for
  // lights.
  own.objectTransforms = std::vector<ObjectTransform>{};
  std::vector<SceneState> states = {own};
  normalizeSceneStates(sets, states);
  // Absence is copied as well: Layout and Rig have no list, so the state loses the empty ones it
  // had.
  EXPECT_FALSE(states[0].objectTransforms.has_value());
  EXPECT_FALSE(states[0].lightTransforms.has_value());
  EXPECT_EQ(states[0].hiddenObjects, (std::vector<std::string>{"Layout-hidden"}));
}

TEST(SceneStateReconciliation, UniqueNamesAndFullLists) {
  std::vector<SceneState> list(3);
  list[0].name = "Dusk";
  list[1].name = "Dusk 2";
  list[2].name = std::string(120, 'x');
  EXPECT_EQ(uniqueStateName(list, "Dawn"), "Dawn");
  // The suffix is a space and a number starting at 2. "Dusk" and "Dusk 2" are taken, so 3 is the
  // first free one.
  EXPECT_EQ(uniqueStateName(list, "Dusk"), "Dusk 3");
  // A name of 128 characters is cut to 120 even though nothing clashes, and a suffix is added
  // after the cut.
  EXPECT_EQ(uniqueStateName(list, std::string(128, 'y')), std::string(120, 'y'));
  EXPECT_EQ(uniqueStateName(list, std::string(128, 'x')), std::string(120, 'x') + " 2");

  SceneStateSets sets;
  SceneState dusk = sampleState("Dusk", 1);
  sets.list(StatePart::environment).push_back(dusk);  // a category state of the same name exists
  // Fills the post list to its limit of 256, so that the split finds no room there.
  for (int i = 0; i < 256; ++i) {
    SceneState filler;
    filler.name = "p" + std::to_string(i);
    sets.list(StatePart::post).push_back(filler);
  }
  std::vector<SceneState> states = {dusk};
  normalizeSceneStates(sets, states);
  ASSERT_EQ(sets.masters.size(), 1u);
  // The state has no master yet, so it gets a category state of its own under a new name instead
  // of taking over the existing "Dusk".
  EXPECT_EQ(sets.masters[0].references[0], "Dusk 2");
  EXPECT_TRUE(sets.masters[0].references[2].empty());  // the post list was full
  EXPECT_EQ(sets.list(StatePart::post).size(), 256u);
  EXPECT_TRUE(states[0].environment);
  // Without a category state there is nothing to refer to, and the part is switched off in the
  // state too.
  EXPECT_FALSE(states[0].post);
}

TEST(SceneStateReconciliation, ReadDocumentRoundTrip) {
  // States read from a document without stateSets keep their content and flags.
  std::vector<SceneState> states = {
      readSceneState(json(stateText("One", R"("objectsPart":true,"hiddenObjects":["z","y"])", R"({"exposure":1})"))),
      readSceneState(json(stateText("Two", R"("post":false,"lights":[{"id":1,"multiplier":2}])")))};
  // Normalizing works in place, so the comparison needs a copy made beforehand.
  const std::vector<SceneState> before = states;
  // An empty document gives no masters, so both states take the path of being split and rebuilt.
  SceneStateSets sets = readSceneStateSets(json("{}"));
  normalizeSceneStates(sets, states);
  EXPECT_EQ(states, before);
  EXPECT_EQ(sets.masters.size(), 2u);
}

}  // namespace

}  // namespace scene_states_test

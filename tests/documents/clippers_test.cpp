/*
 * Checks the readers for clippers and for object and light transforms, with the exact message each
 * bad input gives. Tables pair a JSON text with its expected failure, and an empty failure means
 * the text is accepted. Clippers are tested singly and then as lists. Transforms go from one
 * matrix to lists of keyed entries to a whole set, which is normalised by dropping identities and
 * sorting. The last test fixes the tolerances that decide what counts as an identity.
 */
#include <gtest/gtest.h>

#include "documents/clippers_json.h"
#include "documents/identity_transform.h"
#include "section_test_support.h"

namespace clippers_test {

namespace {

using namespace sectiontest;

TEST(Clippers, TableOfClipperObjects) {
  // A zero normal is accepted as soon as a planes member is present, even an empty one. A span's
  // first + count may reach 4294967295 but not pass it: 4294967294 + 1 is accepted, 4294967294 + 2
  // is not. The cap scale must lie strictly between 0.0001 and 100000, since both ends are
  // refused.
  const Case cases[] = {
      {R"({})", ""},
      {R"({"normal":[0,0,0],"planes":[[1,0,0,0]]})", ""},
      {R"({"normal":[0,0,0],"planes":[]})", ""},
      {R"({"normal":[0,0,0]})", "The clipper normal is zero"},
      {R"({"normal":[0,0,1e-10]})", "The clipper normal is zero"},
      {R"({"origin":[1,2]})", "A clipper vector needs 3 numbers"},
      {R"({"color":5})", "A clipper vector needs 3 numbers"},
      {R"({"origin":[1,"2",3]})", "Invalid clipper number"},
      {R"({"origin":[10000001,0,0]})", "Invalid clipper number"},
      {R"({"origin":[-10000000,0,10000000]})", ""},
      {R"({"enabled":"yes"})", kJsonFault},
      {R"({"listMode":3})", kJsonFault},
      {R"({"instances":[[4294967294,1]]})", ""},
      {R"({"instances":[[4294967294,2]]})", "Invalid clipper instance span"},
      {R"({"instances":[[0,0]]})", "Invalid clipper instance span"},
      {R"({"instances":[[1.5,2]]})", "Invalid clipper instance span"},
      {R"({"instances":[[-1,2]]})", "Invalid clipper instance span"},
      {R"({"instances":[[0,1,2]]})", "A clipper instance span is [first, count]"},
      {R"({"instances":[5]})", "A clipper instance span is [first, count]"},
      {R"({"instances":[["0",1]]})", kJsonFault},
      {R"({"instances":{}})", kJsonFault},
      {R"({"planes":[[0,0,1]]})", "A clipper plane is [nx, ny, nz, d]"},
      {R"({"planes":[[0,0,1,"d"]]})", "A clipper plane is [nx, ny, nz, d]"},
      {R"({"planes":[[0,0,1,10000001]]})", "Invalid clipper plane"},
      {R"({"planes":5})", kJsonFault},
      {R"({"capLayer":65535})", ""},
      {R"({"capLayer":65536})", "Invalid clipper cap layer"},
      {R"({"capLayer":-1})", "Invalid clipper cap layer"},
      {R"({"capLayer":1.5})", "Invalid clipper cap layer"},
      {R"({"capScale":0.0001})", "Invalid clipper cap scale"},
      {R"({"capScale":0.00011})", ""},
      {R"({"capScale":100000})", "Invalid clipper cap scale"},
      {R"({"capScale":99999.9})", ""},
      {R"({"capLayer":65536,"capScale":0})", "Invalid clipper cap layer"},
      {R"({"name":5})", kJsonFault},
  };
  // Messages are compared, not just failure, so the order of the checks matters: the row with a
  // bad cap layer and a bad cap scale must report the layer.
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf([&] { readClipper(json(c.text)); }), c.failure) << c.text;
  }
  std::string planes25 = R"({"planes":)" + sectiontest::arrayOf("[0,0,1,0]", 25) + "}";
  EXPECT_EQ(failureOf([&] { readClipper(json(planes25)); }), "A mesh clipper has at most 24 planes");
  std::string planes24 = R"({"planes":)" + sectiontest::arrayOf("[0,0,1,0]", 24) + "}";
  EXPECT_EQ(readClipper(json(planes24)).planes.size(), 24u);
}

TEST(Clippers, DefaultsAndValues) {
  const Clipper d = readClipper(json("{}"));
  Clipper expected;
  // A clipper read from {} differs from a default-constructed one in this flag, which tells the
  // two apart.
  expected.present = true;
  EXPECT_EQ(d, expected);
  EXPECT_EQ(d.color, (std::array<double, 3>{0.6, 0.03, 0.03}));
  EXPECT_EQ(d.normal, (std::array<double, 3>{0, 0, 1}));

  const Clipper c = readClipper(json(R"({"enabled":false,"origin":[1,2,3],"normal":[0,2,0],"color":[1,0,0],
      "cameraOnly":true,"objectMaterial":true,"clipLights":true,"caps":false,"listMode":"include",
      "instances":[[5,2],[0,10]],"name":"Cut","removeInside":false,"planes":[[0,0,2,-1],[1,0,0,3]],
      "capLayer":12,"capScale":2.5})"));
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(c.origin, (std::array<double, 3>{1, 2, 3}));
  EXPECT_EQ(c.normal, (std::array<double, 3>{0, 2, 0}));  // not normalised
  EXPECT_TRUE(c.cameraOnly && c.objectMaterial && c.clipLights);
  EXPECT_FALSE(c.caps);
  EXPECT_EQ(c.listMode, ClipperListMode::include);
  // Spans keep the order of the text and are neither sorted nor merged, although 5 to 6 lies
  // inside 0 to 9.
  EXPECT_EQ(c.instances, (std::vector<ClipperSpan>{{5, 2}, {0, 10}}));
  EXPECT_EQ(c.name, "Cut");
  EXPECT_FALSE(c.removeInside);
  EXPECT_TRUE(c.mesh);
  EXPECT_EQ(c.planes, (std::vector<ClipperPlane>{{0, 0, 2, -1}, {1, 0, 0, 3}}));
  EXPECT_EQ(c.capLayer, 12);
  EXPECT_EQ(c.capScale, 2.5);

  EXPECT_EQ(readClipper(json(R"({"listMode":"exclude"})")).listMode, ClipperListMode::exclude);
  // The list mode is matched with its exact case, and an unknown word falls back to every without
  // an error. A value that is not a string does fail, as the table above shows.
  EXPECT_EQ(readClipper(json(R"({"listMode":"Include"})")).listMode, ClipperListMode::every);
  EXPECT_EQ(readClipper(json(R"({"listMode":"every"})")).listMode, ClipperListMode::every);
  // An empty planes array lets a zero normal through but does not make the clipper a mesh; that
  // takes at least one plane.
  EXPECT_FALSE(readClipper(json(R"({"planes":[]})")).mesh);

  const Clipper named = readClipper(json("{\"name\":\"" + std::string(300, 'x') + "\"}"));
  EXPECT_EQ(named.name, std::string(256, 'x'));
  // Cut by UTF-16 units without splitting a pair: 255 letters and a four-byte character need 257 units.
  const Clipper pair = readClipper(json("{\"name\":\"" + std::string(255, 'x') + "\xF0\x9F\x98\x80\"}"));
  EXPECT_EQ(pair.name, std::string(255, 'x'));
}

TEST(Clippers, Lists) {
  // A single object is accepted in place of an array and becomes a list of one.
  EXPECT_EQ(readClippers(json(R"({"name":"one"})")).size(), 1u);
  EXPECT_EQ(readClippers(json("[]")).size(), 0u);
  const auto two = readClippers(json(R"([{"name":"a"},{"name":"b"}])"));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].name, "b");
  EXPECT_EQ(readClippers(json(sectiontest::arrayOf("{}", 8))).size(), 8u);
  EXPECT_EQ(failureOf([&] { readClippers(json(sectiontest::arrayOf("{}", 9))); }), "At most 8 clippers");
  EXPECT_EQ(failureOf([&] { readClippers(json("[3]")); }), kJsonFault);
  EXPECT_EQ(failureOf([&] { readClippers(json("\"x\"")); }), kJsonFault);
  // One bad clipper fails the whole list; the valid one before it is not returned.
  EXPECT_EQ(failureOf([&] { readClippers(json(R"([{},{"normal":[0,0,0]}])")); }), "The clipper normal is zero");
}

// Three rows of four numbers, with the translation last in each row, at indices 3, 7 and 11.
constexpr const char* kIdentity = "[1,0,0,0, 0,1,0,0, 0,0,1,0]";

TEST(Transforms, TableOfMatrices) {
  // The determinant must be positive and within bounds: 1000 * 1000 * 1000 = 1e9 is refused and
  // 999 * 1000 * 1000 accepted, while 0.0009 * 0.001 * 0.001 = 9e-10 is too small. A translation
  // may reach 10000000. The row with both 1e39 and a string reports a bad number, not a range
  // error.
  const Case cases[] = {
      {kIdentity, ""},
      {"[2,0,0,5, 0,2,0,0, 0,0,2,0]", ""},
      {"[1,0,0,0, 0,1,0,0, 0,0,-1,0]", "Invalid transform (singular, mirrored or out of range)"},
      {"[1,0,0,0, 0,1,0,0, 0,0,0,0]", "Invalid transform (singular, mirrored or out of range)"},
      {"[1000,0,0,0, 0,1000,0,0, 0,0,1000,0]", "Invalid transform (singular, mirrored or out of range)"},
      {"[999,0,0,0, 0,1000,0,0, 0,0,1000,0]", ""},
      {"[0.0009,0,0,0, 0,0.001,0,0, 0,0,0.001,0]", "Invalid transform (singular, mirrored or out of range)"},
      {"[1,0,0,10000001, 0,1,0,0, 0,0,1,0]", "Invalid transform (singular, mirrored or out of range)"},
      {"[1,0,0,10000000, 0,1,0,0, 0,0,1,0]", ""},
      {"[1,0,0,1e39, 0,1,0,0, 0,0,1,\"x\"]", "Invalid transform number"},
      {"[1,0,0,0, 0,1,0,0, 0,0,1]", "A transform needs 12 numbers"},
      {"[1,0,0,0, 0,1,0,0, 0,0,1,0,0]", "A transform needs 12 numbers"},
      {"[1,0,0,0, 0,1,0,0, 0,0,1,null]", "Invalid transform number"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf([&] { readTransformMatrix(json(c.text)); }), c.failure) << c.text;
  }
  const TransformMatrix m = readTransformMatrix(json("[2,0,0,5, 0,2,0,0, 0,0,2,0.1]"));
  EXPECT_EQ(m[3], 5.0f);
  EXPECT_EQ(m[11], 0.1f);  // stored as a 32-bit float
}

TEST(Transforms, ObjectAndLightLists) {
  const std::string id = kIdentity;
  // Keys are compared with their case, so a and A are two objects. A missing key, one over 4096
  // characters and a repeated one share a single message.
  const Case objectCases[] = {
      {R"([{"key":"a","delta":)" + id + R"(},{"key":"A","delta":)" + id + "}]", ""},
      {R"([{"key":"a","delta":)" + id + R"(},{"key":"a","delta":)" + id + "}]",
       "Invalid or duplicate object transform key"},
      {R"([{"delta":)" + id + "}]", "Invalid or duplicate object transform key"},
      {R"([{"key":")" + std::string(4097, 'k') + R"(","delta":)" + id + "}]",
       "Invalid or duplicate object transform key"},
      {R"([{"key":")" + std::string(4096, 'k') + R"(","delta":)" + id + "}]", ""},
      {R"([{"key":"a"}])", kJsonFault},
      {R"([{"key":"a","delta":{}}])", kJsonFault},
      {R"([{"key":3,"delta":)" + id + "}]", kJsonFault},
      {R"([[1]])", "Invalid object transform"},
      {R"([{"key":"a","delta":[1,0,0,0, 0,1,0,0, 0,0,-1,0]}])",
       "Invalid transform (singular, mirrored or out of range)"},
  };
  for (const Case& c : objectCases) {
    EXPECT_EQ(failureOf([&] { readObjectTransforms(json(c.text)); }), c.failure) << c.text.substr(0, 80);
  }
  // Ids run from 0 to 16777215, and a missing id is refused rather than read as 0. The source is
  // optional and may be empty.
  const Case lightCases[] = {
      {R"([{"id":16777215,"delta":)" + id + "}]", ""},
      {R"([{"id":0,"source":"","delta":)" + id + "}]", ""},
      {R"([{"id":16777216,"delta":)" + id + "}]", "Invalid or duplicate light transform id"},
      {R"([{"id":7,"delta":)" + id + R"(},{"id":7,"delta":)" + id + "}]", "Invalid or duplicate light transform id"},
      {R"([{"delta":)" + id + "}]", "Invalid or duplicate light transform id"},
      {R"([{"id":1.5,"delta":)" + id + "}]", "Invalid or duplicate light transform id"},
      {R"([{"id":-2,"delta":)" + id + "}]", "Invalid or duplicate light transform id"},
      {R"([{"id":"1","delta":)" + id + "}]", kJsonFault},
      {R"([{"id":1,"source":")" + std::string(4097, 's') + R"(","delta":)" + id + "}]",
       "Invalid light transform source"},
      {R"([{"id":1,"source":")" + std::string(4096, 's') + R"(","delta":)" + id + "}]", ""},
      {R"([{"id":1}])", kJsonFault},
      {R"(["x"])", "Invalid light transform"},
  };
  for (const Case& c : lightCases) {
    EXPECT_EQ(failureOf([&] { readLightTransforms(json(c.text)); }), c.failure) << c.text.substr(0, 80);
  }
}

TEST(Transforms, CountLimits) {
  // The same key is repeated, and the lights below lack an id, so either list would also fail on
  // its entries. The expected messages show that the count is checked before any entry is read.
  const std::string delta = R"({"key":"k","delta":[1,0,0,0, 0,1,0,0, 0,0,1,0]})";
  EXPECT_EQ(failureOf([&] { readObjectTransforms(json(sectiontest::arrayOf(delta, 100001))); }),
            "Too many object transforms");
  EXPECT_EQ(failureOf([&] { readLightTransforms(json(sectiontest::arrayOf("{}", 100001))); }),
            "Too many light transforms");
}

TEST(Transforms, SetIsSortedAndIdentitiesDropped) {
  // The shift of 0.000005 in a is within the identity tolerance, so that entry is dropped, while
  // 0.00002 in b is kept. Light 9 is an exact identity and goes too. Lights are ordered by id, not
  // by source: the lamp with id 2 lands between 1 and 3, which have no source.
  const TransformSet set = readTransformSet(json(R"({
      "objects":[
        {"key":"b","delta":[1,0,0,0.00002, 0,1,0,0, 0,0,1,0]},
        {"key":"a","delta":[1,0,0,0.000005, 0,1,0,0, 0,0,1,0]},
        {"key":"B","delta":[2,0,0,0, 0,2,0,0, 0,0,2,0]}],
      "lights":[
        {"id":3,"delta":[1,0,0,1, 0,1,0,0, 0,0,1,0]},
        {"id":1,"delta":[1,0,0,2, 0,1,0,0, 0,0,1,0]},
        {"id":9,"delta":[1,0,0,0, 0,1,0,0, 0,0,1,0]},
        {"id":2,"source":"lamp","delta":[1,0,0,3, 0,1,0,0, 0,0,1,0]}]})"));
  ASSERT_EQ(set.objects.size(), 2u);
  EXPECT_EQ(set.objects[0].key, "B");  // code-unit order: capitals first
  EXPECT_EQ(set.objects[1].key, "b");
  ASSERT_EQ(set.lights.size(), 3u);
  EXPECT_EQ(set.lights[0].id, 1);
  EXPECT_EQ(set.lights[1].id, 2);
  EXPECT_EQ(set.lights[1].source, "lamp");
  EXPECT_EQ(set.lights[2].id, 3);
  EXPECT_EQ(readTransformSet(json("{}")), TransformSet{});
  EXPECT_EQ(failureOf([&] { readTransformSet(json(R"({"objects":{}})")); }), kJsonFault);
}

TEST(Transforms, SortIsByUtf16Units) {
  // U+FF5E (three UTF-8 bytes) sorts after U+1F600 in UTF-8 bytes but before it in UTF-16 units.
  TransformSet set;
  // A scale of 2 keeps both entries from being dropped as identities, so the test is about order
  // alone.
  const TransformMatrix moved = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0};
  set.objects = {{"\xF0\x9F\x98\x80", moved}, {"\xEF\xBD\x9E", moved}};
  normalizeTransformSet(set);
  // In UTF-16 the first character starts with the unit D83D, which is below FF5E, so it stays in
  // front. A comparison of UTF-8 bytes would see F0 against EF and swap the two.
  EXPECT_EQ(set.objects[0].key, "\xF0\x9F\x98\x80");
}

TEST(IdentityTransform, LinearAndTranslationTolerances) {
  struct Entry {
    int index;
    float value;
    bool identity;
  };
  // Linear entries may be off by 1e-7 and translations by 1e-5. At index 10, 0.9999999f is stored
  // as 1 - 2^-23, about 1.19e-7 away, and so is no identity.
  const Entry entries[] = {
      {3, 0.000005f, true},  {7, -0.00001f, true},   {11, 0.00002f, false}, {3, 0.0000001f, true},
      {0, 1.0000001f, false},  // the float nearest 1.0000001 is 1 + 2^-23, more than 1e-7 away
      {1, 0.00000009f, true}, {1, 0.0000002f, false}, {10, 0.9999999f, false},
  };
  for (const Entry& e : entries) {
    // Each row starts again from the exact identity, so one changed entry decides the result.
    std::array<float, 12> m = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    m[static_cast<std::size_t>(e.index)] = e.value;
    EXPECT_EQ(isIdentityTransform(m), e.identity) << e.index << " " << e.value;
  }
  // Comparisons with NaN are false, so a check that looks for a difference above the tolerance
  // would take this matrix for an identity. The test has to require that each difference is within
  // it.
  std::array<float, 12> nan = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, std::numeric_limits<float>::quiet_NaN()};
  EXPECT_FALSE(isIdentityTransform(nan));
}

}  // namespace

}  // namespace clippers_test

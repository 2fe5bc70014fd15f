/*
 * Checks the readers for lists of object keys and for the objects section, which combines hidden
 * keys, deleted keys and display names. Tables pair JSON texts with expected failures, an empty
 * one meaning success, and direct comparisons confirm order and contents.
 */
#include <gtest/gtest.h>

#include "documents/object_lists_json.h"
#include "section_test_support.h"

namespace object_lists_test {

namespace {

using namespace sectiontest;

// Two messages are told apart: an element that is not text is an invalid key, while empty,
// repeated or over 4096 characters gives the longer message. Keys are case-sensitive, so "a" and
// "A" are not duplicates.
TEST(ObjectKeyLists, TableOfLists) {
  const Case cases[] = {
      {R"([])", ""},
      {R"(["a","A"])", ""},
      {R"(["a","b","a"])", "Invalid or duplicate hidden object key"},
      {R"([""])", "Invalid or duplicate hidden object key"},
      {R"(["a",3])", "Invalid hidden object key"},
      {R"([null])", "Invalid hidden object key"},
      {R"([["a"]])", "Invalid hidden object key"},
      {"[\"" + std::string(4096, 'k') + "\"]", ""},
      {"[\"" + std::string(4097, 'k') + "\"]", "Invalid or duplicate hidden object key"},
      {R"({"a":1})", kJsonFault},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf([&] { readObjectKeyList(json(c.text)); }), c.failure) << c.text.substr(0, 80);
  }
  // Document order is kept; this reader does not sort.
  EXPECT_EQ(readObjectKeyList(json(R"(["b","a","C"])")), (ObjectKeyList{"b", "a", "C"}));
}

// Members may be absent, unknown ones are ignored, and a key may be both hidden and deleted. The
// deleted list fails with the "hidden" wording too. A display name may be empty and may reach 256
// characters, but its key may not be empty.
TEST(ObjectsSection, TableOfSections) {
  const Case cases[] = {
      {R"({})", ""},
      {R"({"hidden":["a"],"deleted":["a"],"names":{"a":"Door","b":""},"other":5})", ""},
      {R"({"deleted":["x","x"]})", "Invalid or duplicate hidden object key"},
      {R"({"deleted":[1]})", "Invalid hidden object key"},
      {R"({"hidden":"a"})", kJsonFault},
      {R"({"names":[]})", kJsonFault},
      {R"({"names":{"":"x"}})", "Invalid object name"},
      {R"({"names":{"a":3}})", kJsonFault},
      {R"({"names":{"a":")" + std::string(256, 'n') + R"("}})", ""},
      {R"({"names":{"a":")" + std::string(257, 'n') + R"("}})", "Invalid object name"},
      {R"([])", kJsonFault},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf([&] { readObjectsSection(json(c.text)); }), c.failure) << c.text.substr(0, 80);
  }
  const ObjectsSection s = readObjectsSection(json(R"({"hidden":["h2","h1"],"deleted":["d"],"names":{"k":"Name"}})"));
  EXPECT_EQ(s.hiddenObjects, (ObjectKeyList{"h2", "h1"}));
  EXPECT_EQ(s.deletedObjects, (ObjectKeyList{"d"}));
  EXPECT_EQ(s.objectNames, (ObjectNames{{"k", "Name"}}));
}

TEST(ObjectKeyLists, LimitOfFourMillion) {
  // Built directly: four million JSON strings would make a slow text fixture.
  platform::Json big = platform::jsonArray();
  // One element over the limit. Nulls are invalid keys, so the expected message also shows that
  // the count is checked before the elements.
  for (int i = 0; i < 4000001; ++i) big.push_back(nullptr);
  EXPECT_EQ(failureOf([&] { readObjectKeyList(big); }), "Too many hidden objects");
  platform::Json section = platform::jsonObject();
  // The list is moved to avoid a second huge copy, so big must not be used after this line.
  platform::setJson(section, "deleted", std::move(big));
  EXPECT_EQ(failureOf([&] { readObjectsSection(section); }), "Too many hidden objects");
}

}  // namespace

}  // namespace object_lists_test

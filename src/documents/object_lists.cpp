/*
 * Reads the lists of hidden and deleted object keys and the display names given to objects. Both
 * key lists go through readObjectKeyList, which keeps document order in a vector and uses a set
 * beside it only to find repeats.
 */
#include <stdexcept>
#include <unordered_set>

#include "documents/object_lists_json.h"
#include "platform/text.h"

ObjectKeyList readObjectKeyList(const platform::Json& array) {
  const std::size_t count = platform::arraySize(array);
  // Checked before the reserves below, so an oversized array is refused before memory is taken for
  // it.
  if (count > 4000000) throw std::runtime_error("Too many hidden objects");
  ObjectKeyList keys;
  keys.reserve(count);
  std::unordered_set<std::string> seen;
  seen.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const platform::Json& element = platform::elementAt(array, i);
    if (platform::jsonKind(element) != platform::JsonKind::string) {
      throw std::runtime_error("Invalid hidden object key");
    }
    std::string key = platform::asString(element);
    const std::size_t units = platform::utf16Length(key);
    // The insert runs last, so only keys of valid length enter the set. It copies the key, which
    // can then be moved into the result.
    if (units < 1 || units > 4096 || !seen.insert(key).second) {
      throw std::runtime_error("Invalid or duplicate hidden object key");
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

ObjectsSection readObjectsSection(const platform::Json& objects) {
  ObjectsSection section;
  // An absent key leaves its list empty. The two lists are checked separately, so one object may
  // be both hidden and deleted.
  if (const platform::Json* hidden = platform::findArray(objects, "hidden")) {
    section.hiddenObjects = readObjectKeyList(*hidden);
  }
  if (const platform::Json* deleted = platform::findArray(objects, "deleted")) {
    section.deletedObjects = readObjectKeyList(*deleted);
  }
  if (const platform::Json* names = platform::findObject(objects, "names")) {
    if (names->size() > 1000000) throw std::runtime_error("Too many renamed objects");
    section.objectNames.reserve(names->size());
    for (const auto& member : names->items()) {
      // Only emptiness is tested for the key, while the display name may be empty but not longer
      // than 256 units.
      if (member.key().empty()) throw std::runtime_error("Invalid object name");
      std::string name = platform::asString(member.value());
      if (platform::utf16Length(name) > 256) throw std::runtime_error("Invalid object name");
      section.objectNames.emplace_back(member.key(), std::move(name));
    }
  }
  return section;
}

#pragma once

// Object keys of the exported scene used by the project document: hidden and deleted objects and
// display names given to objects.

#include <string>
#include <utility>
#include <vector>

// Object keys, each 1..4096 UTF-16 units, no two equal, in document order.
using ObjectKeyList = std::vector<std::string>;

// (object key, display name): the key is not empty, the name at most 256 UTF-16 units.
using ObjectNames = std::vector<std::pair<std::string, std::string>>;

// The project's `objects` section.
struct ObjectsSection {
  ObjectKeyList hiddenObjects;
  ObjectKeyList deletedObjects;
  ObjectNames objectNames;

  bool operator==(const ObjectsSection&) const = default;
};

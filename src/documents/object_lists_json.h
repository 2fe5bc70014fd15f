#pragma once

// Readers of object-key lists and of the project's `objects` section. They raise a
// std::runtime_error with a full-sentence message at the first invalid entry.

#include "documents/object_lists.h"
#include "platform/json.h"

// At most 4,000,000 keys (hidden or deleted lists alike).
ObjectKeyList readObjectKeyList(const platform::Json& array);

// The value of the project's `objects` key, which must be an object: `hidden`, `deleted` and
// `names`, each only when present.
ObjectsSection readObjectsSection(const platform::Json& objects);

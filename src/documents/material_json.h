#pragma once

// Readers of material overrides, material assignments, viewer materials and the stand-alone
// material object ("HalvaneMaterial"). Each raises a std::runtime_error with a full-sentence
// message at the first invalid value; missing required keys and wrong JSON types raise the JSON
// layer's error, except inside a material object, where they become "Invalid Halvane Material: ...".

#include <string_view>
#include <vector>

#include "documents/material_overrides.h"
#include "platform/json.h"

// At most 65,535 overrides; layers unique within the list. Document order.
std::vector<MaterialOverride> readMaterialOverrides(const platform::Json& array);
// The correction, optional colours and numbers and the water type of one override.
void readMaterialOverrideExtras(const platform::Json& object, MaterialOverride& out);
// A present colour key: an array of three numbers within 0..1.
MaterialColour readOverrideColour(const platform::Json& object, std::string_view key);

// At most 100,000 assignments; repeats are kept.
std::vector<MaterialAssignment> readMaterialAssignments(const platform::Json& array);

// At most 4096 material objects with distinct names (exact comparison).
std::vector<ViewerMaterial> readViewerMaterials(const platform::Json& array);

// One material object given as UTF-8 text, or already parsed.
ViewerMaterial parseHalvaneMaterial(std::string_view text);
ViewerMaterial readHalvaneMaterial(const platform::Json& object);
MaterialColour readHalvaneMaterialColour(const platform::Json& object, std::string_view key,
                                         const MaterialColour& fallback);
float readHalvaneMaterialNumber(const platform::Json& object, std::string_view key, float fallback, float minimum,
                                float maximum);

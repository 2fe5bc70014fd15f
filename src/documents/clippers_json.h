#pragma once

// Readers of clippers and transforms. Each raises a std::runtime_error with a full-sentence
// message at the first invalid value (the JSON layer's error for a value of the wrong JSON type
// where an array, object or number is taken directly).

#include <array>
#include <string_view>
#include <vector>

#include "documents/clippers.h"
#include "platform/json.h"

Clipper readClipper(const platform::Json& object);
// An object gives a list of one clipper; otherwise an array of at most 8 clipper objects.
std::vector<Clipper> readClippers(const platform::Json& value);
std::array<double, 3> readClipperVector(const platform::Json& object, std::string_view key,
                                        const std::array<double, 3>& fallback);

TransformMatrix readTransformMatrix(const platform::Json& array);
// Not normalised.
std::vector<ObjectTransform> readObjectTransforms(const platform::Json& array);
std::vector<LightTransform> readLightTransforms(const platform::Json& array);
// `objects` and `lights`, each when present; the result is normalised.
TransformSet readTransformSet(const platform::Json& object);

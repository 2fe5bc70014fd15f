#pragma once

// Validation of light records (scene lights and converted viewer lights) and of the light data
// blocks they reference (light textures, IES profiles, 3ds Max light extras).

#include <cstdint>
#include <vector>

#include "scene/light_record.h"

// Throws std::runtime_error with the first rule the record breaks; availableFloats is the number of
// floats in the light data records.
void validateSceneLights(const LightRecord& light, std::uint64_t availableFloats);

// Throws std::runtime_error with the first rule the data blocks break.
void validateSceneLightExtras(const std::vector<LightRecord>& lights, const std::vector<LightDataRecord>& data);

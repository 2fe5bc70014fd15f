#pragma once

// The number reader that the timeline and host-animation readers share.

#include <string_view>

#include "platform/json.h"

// The number under the key, or the default when the key is missing (a value of another JSON type is
// the JSON layer's error). Read or default, it must be finite and within [min - 0.0001, max + 0.0001],
// else std::runtime_error "Animation contains an invalid numeric value"; a value inside that tolerance
// is returned as it is, not clamped.
double readAnimNumber(const platform::Json& object, std::string_view key, double fallback, double min, double max);

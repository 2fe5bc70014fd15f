/*
 * Reads one number from a JSON object and throws when it is not finite or out of range.
 */
#include "timeline/anim_number.h"

#include <cmath>
#include <stdexcept>

double readAnimNumber(const platform::Json& object, std::string_view key, double fallback, double min, double max) {
  const double value = platform::getNumber(object, key, fallback);
  constexpr double kTolerance = 0.0001;
  // NaN compares false with both bounds, so only isfinite refuses it.
  if (!std::isfinite(value) || value < min - kTolerance || value > max + kTolerance) {
    throw std::runtime_error("Animation contains an invalid numeric value");
  }
  return value;
}

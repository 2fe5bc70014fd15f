#include "navigation/solar_position.h"

#include <cmath>
#include <numbers>

namespace {

constexpr double kDegree = std::numbers::pi / 180.0;

bool leapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int dayOfYear(int year, int month, int day) {
  static constexpr int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int m = month < 1 ? 1 : (month > 12 ? 12 : month);
  return kBefore[m - 1] + day + (m > 2 && leapYear(year) ? 1 : 0);
}

double wrapDegrees(double value) {
  double wrapped = std::fmod(value, 360.0);
  if (wrapped < 0.0) wrapped += 360.0;
  return wrapped;
}

}  // namespace

// The fractional-year approximation of the sun's declination and the equation of time (accurate to
// a fraction of a degree, which is all a viewer's sun needs).
SolarPosition solarPosition(const SolarPositionInput& in) {
  const double daysInYear = leapYear(in.year) ? 366.0 : 365.0;
  const double gamma = 2.0 * std::numbers::pi / daysInYear * (dayOfYear(in.year, in.month, in.day) - 1 + (in.hour - 12.0) / 24.0);
  const double equationOfTime =
      229.18 * (0.000075 + 0.001868 * std::cos(gamma) - 0.032077 * std::sin(gamma) - 0.014615 * std::cos(2 * gamma) -
                0.040849 * std::sin(2 * gamma));
  const double declination = 0.006918 - 0.399912 * std::cos(gamma) + 0.070257 * std::sin(gamma) -
                             0.006758 * std::cos(2 * gamma) + 0.000907 * std::sin(2 * gamma) -
                             0.002697 * std::cos(3 * gamma) + 0.00148 * std::sin(3 * gamma);
  const double trueSolarMinutes = in.hour * 60.0 + equationOfTime + 4.0 * in.longitude - 60.0 * in.timeZone;
  const double hourAngle = (trueSolarMinutes / 4.0 - 180.0) * kDegree;
  const double latitude = in.latitude * kDegree;

  double cosZenith = std::sin(latitude) * std::sin(declination) +
                     std::cos(latitude) * std::cos(declination) * std::cos(hourAngle);
  cosZenith = cosZenith < -1.0 ? -1.0 : (cosZenith > 1.0 ? 1.0 : cosZenith);
  SolarPosition out;
  out.elevation = 90.0 - std::acos(cosZenith) / kDegree;
  const double fromSouth = std::atan2(std::sin(hourAngle), std::cos(hourAngle) * std::sin(latitude) -
                                                               std::tan(declination) * std::cos(latitude));
  out.azimuth = wrapDegrees(fromSouth / kDegree + 180.0);
  out.sceneAzimuth = wrapDegrees(90.0 - (out.azimuth + in.northOffset));
  out.aboveHorizon = out.elevation > 0.0;
  return out;
}

/*
 * Computes where the sun stands for a place, date and clock time from a truncated Fourier series
 * in the day of the year, and inverts that to find the hour at which the sun reaches a wanted
 * elevation. The inverse has no closed formula here: it runs the forward calculation for each
 * minute of the day and picks the closest match on one side of the highest point. Angles go in and
 * come out in degrees, with radians used only inside, and no state is kept between calls.
 */
#include "navigation/solar_position.h"

#include <cmath>
#include <numbers>

#include "documents/settings_records.h"

namespace {
namespace solar_position_local {

constexpr double kDegree = std::numbers::pi / 180.0;

bool leapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Whole days of the year before the day; a month of 0 or below counts as January (never shifted by
// the leap day), a month above 12 as December.
double daysBefore(int year, int month, int day) {
  static constexpr int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const bool january = month <= 0;
  const int m = january ? 1 : (month > 12 ? 12 : month);
  // March 1 gives 59 + 1 - 0 = 60 in a leap year and 59 + 1 - 1 = 59 otherwise.
  const double shift = leapYear(year) && !january && m >= 3 ? 0.0 : 1.0;
  return kBefore[m - 1] + day - shift;
}

double roundHalfAway(float value) { return std::round(static_cast<double>(value)); }

}  // namespace solar_position_local
}  // namespace

SolarPosition solarPosition(double latitude, double longitude, double timeZone, double hour, double northOffset,
                            int year, int month, int day) {
  const double daysInYear = solar_position_local::leapYear(year) ? 366.0 : 365.0;
  // The year as an angle in radians, zero at noon on January 1.
  const double gamma = 2.0 * std::numbers::pi / daysInYear * (solar_position_local::daysBefore(year, month, day) + (hour - 12.0) / 24.0);
  const double declination = 0.006918 - 0.399912 * std::cos(gamma) + 0.070257 * std::sin(gamma) -
                             0.006758 * std::cos(2 * gamma) + 0.000907 * std::sin(2 * gamma) -
                             0.002697 * std::cos(3 * gamma) + 0.00148 * std::sin(3 * gamma);
  const double equationOfTime =
      229.18 * (0.000075 + 0.001868 * std::cos(gamma) - 0.032077 * std::sin(gamma) - 0.014615 * std::cos(2 * gamma) -
                0.040849 * std::sin(2 * gamma));
  // Four minutes per degree of longitude, east positive: at longitude 15 in time zone 1 the two
  // corrections cancel (60 - 60).
  const double trueSolarMinutes = equationOfTime + 60.0 * hour + 4.0 * longitude - 60.0 * timeZone;
  const double hourAngle = (trueSolarMinutes / 4.0 - 180.0) * solar_position_local::kDegree;
  const double phi = latitude * solar_position_local::kDegree;

  double cosZenith =
      std::sin(phi) * std::sin(declination) + std::cos(phi) * std::cos(declination) * std::cos(hourAngle);
  // Rounding can push the cosine just past 1, where acos would return NaN.
  cosZenith = cosZenith < -1.0 ? -1.0 : (cosZenith > 1.0 ? 1.0 : cosZenith);
  SolarPosition out;
  out.elevation = 90.0 - std::acos(cosZenith) / solar_position_local::kDegree;
  const double fromSouth = std::atan2(std::sin(hourAngle),
                                      std::cos(hourAngle) * std::sin(phi) - std::tan(declination) * std::cos(phi));
  // Turns the angle from south, negative in the morning, into a compass bearing clockwise from
  // north.
  out.azimuth = std::fmod(fromSouth / solar_position_local::kDegree + 180.0 + 360.0, 360.0);
  // Counterclockwise from east: with no north offset, south (180) becomes 270. The 720 keeps the
  // fmod operand from going negative for offsets up to 450.
  out.sceneAzimuth = std::fmod(90.0 - (out.azimuth + northOffset) + 720.0, 360.0);
  out.aboveHorizon = out.elevation > 0.0;
  return out;
}

SolarPosition solarPosition(const SolarPositionInput& in) {
  return solarPosition(in.latitude, in.longitude, in.timeZone, in.hour, in.northOffset, in.year, in.month, in.day);
}

float solarHourForElevation(const SunLocation& location, double targetElevation, bool afternoon) {
  // Minutes 0 to 1440, both midnights included.
  constexpr int kSamples = 1441;
  const int year = static_cast<int>(solar_position_local::roundHalfAway(location.year));
  const int month = static_cast<int>(solar_position_local::roundHalfAway(location.month));
  const int day = static_cast<int>(solar_position_local::roundHalfAway(location.day));
  double elevations[kSamples];
  int noon = 0;
  for (int i = 0; i < kSamples; ++i) {
    elevations[i] = solarPosition(location.latitude, location.longitude, location.timeZone, i / 60.0,
                                  location.northOffset, year, month, day)
                        .elevation;
    if (elevations[i] > elevations[noon]) noon = i;
  }
  const float noonHour = static_cast<float>(noon / 60.0);
  // Unreachable targets get the hour of the highest sun; the negated test also catches NaN.
  if (!(targetElevation < elevations[noon])) return noonHour;
  int best = -1;
  double bestDistance = 1e9;
  for (int i = 0; i < kSamples; ++i) {
    // The highest minute itself belongs to the morning side.
    if ((i > noon) != afternoon) continue;
    const double distance = std::fabs(elevations[i] - targetElevation);
    // On a tie the earlier minute stays.
    if (distance < bestDistance) {
      bestDistance = distance;
      best = i;
    }
  }
  // Nothing is found when the afternoon is asked for and the peak is the last sample.
  return best < 0 ? noonHour : static_cast<float>(best / 60.0);
}

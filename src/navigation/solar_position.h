#pragma once

// The sun's place in the sky for a place on earth and a local date and time, and the hour at which
// the sun reaches a given elevation on one side of noon.

struct SunLocation;

struct SolarPositionInput {
  double latitude = 0.0;   // degrees, north positive
  double longitude = 0.0;  // degrees, east positive
  double timeZone = 0.0;   // hours east of UTC
  int year = 2026;
  int month = 6;
  int day = 21;
  double hour = 12.0;        // local clock time in hours
  double northOffset = 0.0;  // degrees between the scene's north and its +Y axis
};

struct SolarPosition {
  double azimuth = 0.0;       // compass degrees, clockwise from north, 0..360
  double elevation = 0.0;     // degrees above the horizon (no refraction)
  double sceneAzimuth = 0.0;  // the renderer's sun azimuth: 90 - (azimuth + north offset), wrapped to 0..360
  bool aboveHorizon = false;
};

// The fractional-year approximation of the declination and the equation of time, in double precision.
SolarPosition solarPosition(double latitude, double longitude, double timeZone, double hour, double northOffset,
                            int year, int month, int day);
SolarPosition solarPosition(const SolarPositionInput& input);

// The hour (sampled at every minute of the location's day) at which the sun's elevation is nearest to
// the target on the afternoon side (afternoon set) or the morning side of noon; the hour of the
// highest sun when the target is not below it or no sample lies on that side.
float solarHourForElevation(const SunLocation& location, double targetElevation, bool afternoon);

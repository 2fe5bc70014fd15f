#pragma once

// The sun's place in the sky for a place on earth and a local date and time.

struct SolarPositionInput {
  double latitude = 0.0;   // degrees, north positive
  double longitude = 0.0;  // degrees, east positive
  double timeZone = 0.0;   // hours east of UTC
  int year = 2026;
  int month = 6;
  int day = 21;
  double hour = 12.0;        // local time in hours
  double northOffset = 0.0;  // degrees between the scene's north and its +Y axis
};

struct SolarPosition {
  double azimuth = 0.0;       // compass degrees, clockwise from north
  double elevation = 0.0;     // degrees above the horizon
  double sceneAzimuth = 0.0;  // 90 - (azimuth + north offset), wrapped to 0..360
  bool aboveHorizon = false;
};

SolarPosition solarPosition(const SolarPositionInput& input);

/*
 * Turns a sun position and sky turbidity into a light colour. The model number picks a table, a
 * bilinear lookup reads the colour from it, and the requested temperature tints that colour. The
 * result is then fitted to the nearest point of a linear temperature ramp and scaled to keep its
 * luminance, so the returned temperature, scale and RGB describe one and the same light. Nothing
 * here keeps state between calls.
 */
#include "renderer/sun_color.h"

#include <algorithm>
#include <cmath>

// Each source line is one elevation, with turbidity rising from left to right;
// sunColorFromElevation relies on this order.
const SunColorTable sunColorTableA = {{
    {8.095f, 2.052f, 0.0f}, {3.373f, 0.706f, 0.0f}, {0.5872f, 0.08286f, 0.0f}, {0.04361f, 0.00314f, 0.0f},
    {48.56f, 22.28f, 4.429f}, {30.85f, 12.79f, 1.991f}, {12.35f, 4.202f, 0.3394f}, {3.094f, 0.7879f, 0.0f},
    {116.4f, 72.3f, 30.89f}, {91.9f, 53.89f, 20.94f}, {57.0f, 29.87f, 9.509f}, {27.54f, 12.26f, 2.797f},
    {158.6f, 110.4f, 60.91f}, {135.4f, 90.58f, 47.01f}, {98.49f, 60.87f, 27.88f}, {60.66f, 33.4f, 12.57f},
    {192.7f, 144.6f, 93.93f}, {173.0f, 126.1f, 78.63f}, {139.2f, 95.94f, 54.98f}, {100.0f, 63.49f, 31.98f},
    {214.8f, 168.1f, 119.8f}, {198.2f, 151.8f, 104.9f}, {168.6f, 123.8f, 80.39f}, {132.0f, 90.99f, 53.76f},
    {235.9f, 191.7f, 148.2f}, {223.0f, 178.4f, 135.0f}, {199.1f, 154.5f, 112.0f}, {167.8f, 124.5f, 84.43f},
    {245.8f, 203.0f, 162.9f}, {234.8f, 191.5f, 150.9f}, {214.2f, 170.4f, 129.6f}, {186.4f, 142.9f, 103.0f},
    {250.5f, 208.5f, 170.1f}, {240.4f, 197.9f, 158.9f}, {221.5f, 178.2f, 138.6f}, {195.6f, 152.2f, 112.8f},
    {251.9f, 210.1f, 172.2f}, {242.1f, 199.8f, 161.3f}, {223.7f, 180.6f, 141.3f}, {198.4f, 155.1f, 115.9f},
}};

// Same order as table A, but each elevation takes two source lines.
const SunColorTable sunColorTableB = {{
    {17.875f, 4.986f, 0.033234f}, {5.8924f, 1.2718f, 0.0f}, {0.74721f, 0.098538f, 0.0f},
    {0.026171f, 0.0013136f, 0.0f},
    {73.848f, 37.044f, 9.6432f}, {46.613f, 20.843f, 4.3288f}, {18.555f, 6.7245f, 0.8638f},
    {4.4128f, 1.1296f, 0.021067f},
    {142.58f, 95.029f, 46.93f}, {114.11f, 71.575f, 32.252f}, {72.537f, 40.482f, 15.157f},
    {36.218f, 16.915f, 4.5815f},
    {181.68f, 133.14f, 81.485f}, {156.71f, 110.43f, 63.772f}, {116.34f, 75.659f, 38.582f},
    {74.04f, 42.559f, 17.835f},
    {211.54f, 164.89f, 116.43f}, {191.32f, 145.22f, 98.523f}, {156.25f, 112.13f, 69.776f},
    {115.34f, 75.954f, 41.5f},
    {230.59f, 186.0f, 142.31f}, {213.9f, 169.1f, 125.6f}, {184.0f, 139.47f, 97.116f},
    {147.26f, 104.64f, 66.109f},
    {248.29f, 206.23f, 169.66f}, {235.74f, 193.02f, 155.44f}, {212.3f, 168.75f, 129.8f},
    {182.15f, 138.35f, 99.229f},
    {255.9f, 215.51f, 183.58f}, {245.64f, 204.4f, 170.98f}, {225.59f, 183.17f, 147.69f},
    {199.21f, 156.09f, 119.09f},
    {260.35f, 220.14f, 190.05f}, {250.79f, 209.9f, 178.43f}, {232.26f, 190.27f, 156.61f},
    {207.76f, 165.01f, 129.36f},
    {262.04f, 222.01f, 192.28f}, {252.87f, 212.05f, 180.84f}, {234.83f, 192.91f, 159.48f},
    {211.12f, 168.3f, 132.63f},
}};

// Green stays fixed while red falls and blue rises: e = 0 gives (3.8, 3.45, 2.95) and e = 1 gives
// (3.2, 3.45, 3.65).
std::array<double, 3> temperatureTint(double e) { return {3.8 - 0.6 * e, 3.45, 2.95 + 0.7 * e}; }

// The middle constant is the green share, 0.7152 x 3.45, which does not depend on e.
double tintLuminance(double e) { return 0.2126 * (3.8 - 0.6 * e) + 2.4674401 + 0.0722 * (2.95 + 0.7 * e); }

// Elevation 12 and turbidity 3 give e0 = 2, v = 0.4, t0 = 1 and g = 0.5. In table A, red is then
// 74.45 at 10 degrees and 116.945 at 15, which blends to about 91.45.
std::array<float, 3> sunColorFromElevation(const SunColorTable& table, float elevation, float turbidity) {
  static constexpr float kElevations[10] = {2, 5, 10, 15, 22, 30, 45, 60, 75, 90};
  static constexpr float kTurbidities[4] = {2.0f, 2.5f, 3.5f, 5.0f};
  float el = std::isfinite(elevation) ? elevation : 45.0f;
  el = std::clamp(el, 2.0f, 90.0f);
  float t = std::isfinite(turbidity) ? turbidity : 2.5f;
  t = std::clamp(t, 2.0f, 5.0f);
  // Finds the upper row, kept within 1..9 so that e0 is valid too. An elevation exactly on a row,
  // such as 5, stays below it with v = 1.
  int e1 = 1;
  while (e1 < 9 && el > kElevations[e1]) ++e1;
  const int t1 = t <= 2.5f ? 1 : (t <= 3.5f ? 2 : 3);
  const int e0 = e1 - 1;
  const int t0 = t1 - 1;
  const float g = (t - kTurbidities[t0]) / (kTurbidities[t1] - kTurbidities[t0]);
  const float v = (el - kElevations[e0]) / (kElevations[e1] - kElevations[e0]);
  std::array<float, 3> out{};
  for (int c = 0; c < 3; ++c) {
    const float l0 = table[e0 * 4 + t0][c];
    const float l1 = table[e0 * 4 + t1][c];
    const float u0 = table[e1 * 4 + t0][c];
    const float u1 = table[e1 * 4 + t1][c];
    const float lo = l0 + (l1 - l0) * g;
    const float hi = u0 + (u1 - u0) * g;
    out[c] = lo + (hi - lo) * v;
  }
  return out;
}

const SunColorTable& sunColorTableForModel(int model) {
  return model == 0 || model == 3 ? sunColorTableA : sunColorTableB;
}

SunLight sunLightColor(float elevation, float turbidity, float intensity, float temperature, int model) {
  const std::array<float, 3> rgb = sunColorFromElevation(sunColorTableForModel(model), elevation, turbidity);
  SunLight out;
  // Written as negated comparisons so that a NaN intensity also returns the default light; the
  // green test also protects the divisions by g below.
  if (!(intensity > 0.0f) || !(rgb[1] > 0.0f)) return out;
  // Temperatures from 2000 to 9000 map to -1..1, and those outside are clamped.
  const double a = std::clamp((static_cast<double>(temperature) - 5500.0) / 3500.0, -1.0, 1.0);
  // Tints are relative to the ramp at 5500, where both factors are 1 and the table colour passes
  // unchanged.
  const double r = (3.8 - 0.6 * a) / 3.8 * rgb[0];
  const double g = rgb[1];
  const double b = (0.7 * a + 2.95) / 2.95 * rgb[2];
  // Least-squares fit to the ramp after scaling the colour to green 3.45; 0.85 is 0.6² + 0.7². An
  // untinted (251.9, 210.1, 172.2) gives about -0.338, hence a temperature of about 4316.
  const double w = (0.6 * (3.8 - 3.45 * r / g) - 0.7 * (2.95 - 3.45 * b / g)) / 0.85;
  // At -4.2 the ramp's blue is still 0.01; a little lower it would turn negative.
  const double A = std::clamp(w, -4.2, 1.0);
  // Dividing by the luminance at the clamped A keeps the brightness even when the clamp shifts the
  // hue.
  const double scale = (0.7152 * g + 0.2126 * r + 0.0722 * b) / tintLuminance(A) * intensity;
  const std::array<double, 3> tint = temperatureTint(A);
  out.intensity = static_cast<float>(scale);
  out.temperature = static_cast<float>(3500.0 * A + 5500.0);
  out.red = static_cast<float>(tint[0] * scale);
  out.green = static_cast<float>(tint[1] * scale);
  out.blue = static_cast<float>(tint[2] * scale);
  return out;
}

/*
 * Gets a sky correction by two bilinear interpolations in turn. The first blends four tables of a
 * model's dataset by elevation and turbidity; the second reads the blended table at the angles
 * theta and gamma. Both clamp their input to the range of the nodes, so nothing is extrapolated.
 * The node arrays also fix the data layout: a table is indexed by theta node × 11 + gamma node, a
 * dataset by elevation node × 4 + turbidity node, so nodes, strides and data must change together.
 */
#include "renderer/sky_correction.h"

#include <algorithm>
#include <cmath>

namespace {
namespace sky_correction_local {

constexpr double kThetaNodes[8] = {0, 2, 5, 10, 20, 35, 55, 90};
constexpr double kGammaNodes[11] = {0, 3, 8, 15, 25, 40, 60, 90, 120, 150, 180};
constexpr float kElevationNodes[10] = {2, 5, 10, 15, 22, 30, 45, 60, 75, 90};
constexpr float kTurbidityNodes[4] = {2.0f, 2.5f, 3.5f, 5.0f};

// The upper node of the segment that holds the (clamped) value: the first node at least as large,
// never the first node.
template <std::size_t N, typename T>
std::size_t upperNode(const T (&nodes)[N], T value) {
  // Starting at 1 keeps the callers' "upper node minus one" from wrapping below zero. A value on a
  // node ends its segment: theta 20 gives index 4, the segment 10 to 20 with weight 1.
  std::size_t i = 1;
  while (i + 1 < N && value > nodes[i]) ++i;
  return i;
}

}  // namespace sky_correction_local
}  // namespace

const std::array<SkyCorrectionDataset, 3>& skyCorrectionDatasets() {
  // Built once, on the first call, and kept for the rest of the program, so the references handed
  // out stay valid. With each entry at 1, interpolation gives 1 everywhere.
  static const std::array<SkyCorrectionDataset, 3> datasets = [] {
    std::array<SkyCorrectionDataset, 3> out;
    for (SkyCorrectionDataset& dataset : out) {
      for (SkyCorrectionTable& table : dataset) table.fill({1.0f, 1.0f, 1.0f});
    }
    return out;
  }();
  return datasets;
}

const SkyCorrectionDataset& skyCorrectionDatasetForModel(std::int32_t model) {
  const auto& all = skyCorrectionDatasets();
  // Model 3 takes the last dataset and model 0 the middle one; any other value, negative ones
  // included, falls back to the first.
  return model == 3 ? all[2] : (model == 0 ? all[1] : all[0]);
}

SkyCorrectionTable skyCorrectionTable(const SkyCorrectionDataset& dataset, float elevation, float turbidity) {
  // The finite test must come before the clamp, since std::clamp lets a NaN through.
  const float el = std::clamp(std::isfinite(elevation) ? elevation : 45.0f, 2.0f, 90.0f);
  const float t = std::clamp(std::isfinite(turbidity) ? turbidity : 2.5f, 2.0f, 5.0f);
  const std::size_t e1 = sky_correction_local::upperNode(sky_correction_local::kElevationNodes, el);
  const std::size_t t1 = t <= 2.5f ? 1 : (t <= 3.5f ? 2 : 3);
  const std::size_t e0 = e1 - 1;
  const std::size_t t0 = t1 - 1;
  const float u = (t - sky_correction_local::kTurbidityNodes[t0]) / (sky_correction_local::kTurbidityNodes[t1] - sky_correction_local::kTurbidityNodes[t0]);
  const float v = (el - sky_correction_local::kElevationNodes[e0]) / (sky_correction_local::kElevationNodes[e1] - sky_correction_local::kElevationNodes[e0]);
  // Example: elevation 26 and turbidity 3 lie halfway between 22 and 30 and between 2.5 and 3.5,
  // so u and v are 0.5 and the tables are 17, 18, 21 and 22.
  const SkyCorrectionTable& a = dataset[4 * e0 + t0];
  const SkyCorrectionTable& b = dataset[4 * e0 + t1];
  const SkyCorrectionTable& c = dataset[4 * e1 + t0];
  const SkyCorrectionTable& d = dataset[4 * e1 + t1];
  SkyCorrectionTable out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (int k = 0; k < 3; ++k) {
      // Turbidity is blended first, at the lower and the upper elevation; v then blends the two
      // results.
      const float lo = a[i][k] + (b[i][k] - a[i][k]) * u;
      const float hi = c[i][k] + (d[i][k] - c[i][k]) * u;
      out[i][k] = lo + (hi - lo) * v;
    }
  }
  return out;
}

SkyCorrectionTable skyCorrectionTable(float elevation, float turbidity, std::int32_t model) {
  return skyCorrectionTable(skyCorrectionDatasetForModel(model), elevation, turbidity);
}

std::array<double, 3> skyCorrectionAt(const SkyCorrectionTable& table, double theta, double gamma) {
  // Angles outside the table take its edge: a theta of 95 reads the row for 90.
  theta = std::clamp(theta, 0.0, 90.0);
  gamma = std::clamp(gamma, 0.0, 180.0);
  const std::size_t r1 = sky_correction_local::upperNode(sky_correction_local::kThetaNodes, theta);
  const std::size_t c1 = sky_correction_local::upperNode(sky_correction_local::kGammaNodes, gamma);
  const std::size_t r0 = r1 - 1;
  const std::size_t c0 = c1 - 1;
  const double v = (theta - sky_correction_local::kThetaNodes[r0]) / (sky_correction_local::kThetaNodes[r1] - sky_correction_local::kThetaNodes[r0]);
  const double u = (gamma - sky_correction_local::kGammaNodes[c0]) / (sky_correction_local::kGammaNodes[c1] - sky_correction_local::kGammaNodes[c0]);
  std::array<double, 3> out{};
  for (int k = 0; k < 3; ++k) {
    // Example: theta 15 and gamma 50 give rows 3 and 4 and columns 5 and 6, so the entries are 38,
    // 39, 49 and 50, each weighted by a quarter.
    const double lo = table[r0 * 11 + c0][k] + (table[r0 * 11 + c1][k] - table[r0 * 11 + c0][k]) * u;
    const double hi = table[r1 * 11 + c0][k] + (table[r1 * 11 + c1][k] - table[r1 * 11 + c0][k]) * u;
    out[k] = lo + (hi - lo) * v;
  }
  return out;
}

// Forty triples, as many as there are pairs of elevation and turbidity nodes. The functions above
// do not read them.
const SunColorTable skyNormalisationTable = {{
    {0.1124f, 0.1187f, 0.1611f}, {0.1580f, 0.1605f, 0.2113f}, {0.1885f, 0.1927f, 0.2572f}, {0.2012f, 0.2167f, 0.3045f},
    {0.1978f, 0.2138f, 0.2653f}, {0.2950f, 0.2955f, 0.3442f}, {0.3618f, 0.3459f, 0.3960f}, {0.3647f, 0.3524f, 0.4218f},
    {0.2869f, 0.3092f, 0.3579f}, {0.4349f, 0.4348f, 0.4684f}, {0.5444f, 0.5153f, 0.5322f}, {0.5514f, 0.5162f, 0.5405f},
    {0.3436f, 0.3594f, 0.3891f}, {0.5121f, 0.5012f, 0.5083f}, {0.6327f, 0.5921f, 0.5784f}, {0.6382f, 0.5958f, 0.5895f},
    {0.3938f, 0.3930f, 0.3939f}, {0.5655f, 0.5331f, 0.5055f}, {0.6764f, 0.6184f, 0.5717f}, {0.6745f, 0.6241f, 0.5914f},
    {0.4340f, 0.4161f, 0.3946f}, {0.5966f, 0.5432f, 0.4900f}, {0.6893f, 0.6129f, 0.5422f}, {0.6794f, 0.6156f, 0.5623f},
    {0.4884f, 0.4566f, 0.4248f}, {0.6252f, 0.5537f, 0.4883f}, {0.6896f, 0.5908f, 0.5056f}, {0.6740f, 0.5812f, 0.5085f},
    {0.5339f, 0.5050f, 0.4883f}, {0.6442f, 0.5724f, 0.5195f}, {0.6891f, 0.5803f, 0.5006f}, {0.6751f, 0.5565f, 0.4798f},
    {0.5702f, 0.5411f, 0.5330f}, {0.6521f, 0.5792f, 0.5342f}, {0.6774f, 0.5640f, 0.4904f}, {0.6633f, 0.5306f, 0.4559f},
    {0.5279f, 0.4766f, 0.4346f}, {0.5780f, 0.4933f, 0.4275f}, {0.5874f, 0.4777f, 0.3988f}, {0.5774f, 0.4573f, 0.3850f},
}};

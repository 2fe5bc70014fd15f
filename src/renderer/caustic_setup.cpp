/*
 * Turns a scene's materials, faces, instances and lights into the 16-byte rows that describe a
 * frame's caustic photons. Material words become class bits, classifyCausticMesh ORs those over a
 * mesh's faces, meshFlag adds the water layers, and classifyCausticInstance decides from that flag
 * whether photons are aimed at an instance. The boxes of such instances become spheres in
 * clusterCausticSpheres, and buildCausticSetupRows weighs them against the sources of
 * causticSources. The functions share no state; the random generator is passed by reference, so
 * the order of its draws is part of the result.
 */
#include "renderer/caustic_setup.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "platform/lighting_settings_record.h"

namespace caustics {

namespace {
namespace caustic_setup_local {

constexpr std::size_t kRecordWords = 28;
constexpr float kPi = 3.14159265358979f;

// An index past the end reads as 0, so a short table or a stray extension index yields clear bits
// instead of an out-of-bounds read.
std::uint32_t word(const std::vector<std::uint32_t>& table, std::uint64_t index) {
  return index < table.size() ? table[static_cast<std::size_t>(index)] : 0u;
}

float asFloat(std::uint32_t w) { return std::bit_cast<float>(w); }
std::uint32_t asWord(float f) { return std::bit_cast<std::uint32_t>(f); }

float luminance(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

// Spreads the ten low bits of v to every third bit.
std::uint32_t spread3(std::uint32_t v) {
  // Bits above the tenth would overlap other bits in the shifts below. For v = 5, bits 0 and 2 end
  // at 0 and 6, giving 0x41.
  v &= 0x3FFu;
  v = (v | (v << 16)) & 0x030000FFu;
  v = (v | (v << 8)) & 0x0300F00Fu;
  v = (v | (v << 4)) & 0x030C30C3u;
  v = (v | (v << 2)) & 0x09249249u;
  return v;
}

Sphere sphereOf(const SceneBox& box) {
  Sphere s;
  s.x = 0.5f * (box.minimum[0] + box.maximum[0]);
  s.y = 0.5f * (box.minimum[1] + box.maximum[1]);
  s.z = 0.5f * (box.minimum[2] + box.maximum[2]);
  const float dx = box.maximum[0] - box.minimum[0], dy = box.maximum[1] - box.minimum[1],
              dz = box.maximum[2] - box.minimum[2];
  // Half the diagonal reaches the box's corners. The floor keeps a flat or point-sized box from
  // giving zero coverage and zero area later on.
  s.radius = std::max(0.005f, 0.5f * std::sqrt(dx * dx + dy * dy + dz * dz));
  return s;
}

// Packs 2-bit values, 64 to a row, into rows from first on.
void packTwoBits(std::vector<Row>& rows, std::size_t first, const std::vector<std::uint8_t>& values) {
  for (std::size_t k = 0; k < values.size(); ++k) {
    // Value 70 goes to row first + 1, word 0, bit 12. The OR needs rows that are already zeroed
    // and long enough.
    rows[first + k / 64][(k / 16) % 4] |= std::uint32_t{values[k] & 3u} << (2 * (k % 16));
  }
}

}  // namespace caustic_setup_local
}  // namespace

std::uint32_t photonCount(std::int32_t quality) {
  if (quality < 1) return 131072;
  return quality == 1 ? 262144 : 524288;
}

std::vector<std::uint8_t> causticMaterialFlags(const std::vector<std::uint32_t>& table, std::size_t materialCount,
                                               const std::vector<std::uint8_t>& hostFlags) {
  using namespace caustic_setup_local;
  std::vector<std::uint8_t> flags(materialCount, 0);
  for (std::size_t j = 1; j < materialCount; ++j) {
    const std::uint64_t w = std::uint64_t{j} * kRecordWords;
    const std::uint8_t host = j < hostFlags.size() ? hostFlags[j] : 0;
    // An excluded material holds kNeverCaustic alone, with no class bits beside it, so a test of
    // that one bit settles it.
    if (host == 2 || (word(table, w + 7) & 1u)) {
      flags[j] = kNeverCaustic;
      continue;
    }
    const std::uint32_t w24 = word(table, w + 24);
    const std::uint32_t b = w24 & 0xFFu;
    // The upper 22 bits of word 24 number a 4-word record, and number 0 means none. For 0x1405 the
    // record is 5, read at word 20, and the low byte is 5.
    const std::uint32_t x = w24 >= 1024 ? word(table, std::uint64_t{w24 >> 10} * 4) : 0u;
    std::uint8_t k = 0;
    // The bit has to be set to take class 1 away, so a material without an extension record gets
    // class 1.
    if (!(x & (1u << 9))) k |= 1;
    if (b & (1u << 6)) k |= 2;
    if (host == 1) k |= 4;
    if (x & (1u << 21)) k |= kWaterLayerClass;
    const float largest = std::max({asFloat(word(table, w + 20)), asFloat(word(table, w + 21)), asFloat(word(table, w + 22))});
    // Class 16 does not flag a mesh by itself: classifyCausticMesh also wants a low face value.
    if ((b & 3u) == 1u && largest >= 0.5f) k |= 16;
    flags[j] = k;
  }
  return flags;
}

MeshClass classifyCausticMesh(const std::uint32_t* faceRecords, std::size_t faceWords, const MeshRange& mesh,
                              const std::vector<std::uint8_t>& materialFlags) {
  MeshClass out;
  for (std::uint64_t t = 0; t < mesh.triangleCount; ++t) {
    // Four words per triangle, the last of them read here: with firstTriangle 10, t = 2 reads word
    // 51. The index grows with t, so the first one past the end stops the loop.
    const std::uint64_t at = 4 * (std::uint64_t{mesh.firstTriangle} + t) + 3;
    if (at >= faceWords) break;
    const std::uint32_t m = faceRecords[at];
    const std::uint32_t material = m & 0xFFFFu;
    // A material beyond the table counts as class 0, but its face bits can still set 2 or put it
    // in the list.
    const std::uint8_t k = material < materialFlags.size() ? materialFlags[material] : 0;
    if (k & kNeverCaustic) continue;
    // Bits 27 and 31 are tested before bit 28, so a face with both kinds passes on just the host's
    // class 4 and its material is not listed.
    if (m & ((1u << 27) | (1u << 31))) {
      out.base |= k & 4;
    } else if (m & (1u << 28)) {
      out.base |= k & (1 | 4);
      // Listing the material lets meshFlag be run again when the water layers change, without
      // reading the faces. The check against the last entry skips runs of one material; the sort
      // and unique below remove the other repeats.
      if (out.materials.empty() || out.materials.back() != material) out.materials.push_back(material);
    } else {
      const float value = static_cast<float>((m >> 16) & 0xFFu) / 255.0f;
      // Class 2 counts whatever the value; face bit 29 or class 16 needs at most 0.25. A byte of
      // 63 gives 0.247 and passes, 64 gives 0.251 and does not.
      if ((k & 2) || (((m & (1u << 29)) || (k & 16)) && value <= 0.25f)) out.base |= 2;
      out.base |= k & 4;
    }
  }
  std::sort(out.materials.begin(), out.materials.end());
  out.materials.erase(std::unique(out.materials.begin(), out.materials.end()), out.materials.end());
  return out;
}

// Bit 8 comes from the list passed in, since base holds no more than 1, 2 and 4. A material beyond
// the list is no water layer.
std::uint8_t meshFlag(const MeshClass& mesh, const std::vector<std::uint8_t>& waterLayers) {
  for (std::uint32_t m : mesh.materials) {
    if (m < waterLayers.size() && waterLayers[m]) return static_cast<std::uint8_t>(mesh.base | 8);
  }
  return mesh.base;
}

InstanceRole classifyCausticInstance(const float (&transform)[3][4], const SceneBox& meshBox, std::uint8_t flag) {
  std::array<float, 3> extent{}, verticality{};
  for (int axis = 0; axis < 3; ++axis) {
    // A column of the transform is the image of one box axis: its length scales that edge, and its
    // z share tells how upright the edge stands.
    const float cx = transform[0][axis], cy = transform[1][axis], cz = transform[2][axis];
    const float scale = std::sqrt(cx * cx + cy * cy + cz * cz);
    extent[axis] = (meshBox.maximum[axis] - meshBox.minimum[axis]) * scale;
    verticality[axis] = scale > 0.0f ? std::fabs(cz) / scale : 0.0f;
  }
  std::array<int, 3> order{0, 1, 2};
  // Equal extents keep their axis order, so the choice of the thinnest axis is repeatable.
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return std::fabs(extent[a]) < std::fabs(extent[b]); });
  const float smallest = std::fabs(extent[order[0]]), largest = std::fabs(extent[order[2]]);
  // Extents 2, 1 and 0.02 pass the thinness test, as 0.02 is below 0.1. With the thin axis
  // horizontal this is a pane; lying flat, its thin axis has verticality 1 and the role stays 1.
  const bool pane = largest > 0.25f && smallest < 0.05f * largest && verticality[order[0]] < 0.5f;
  InstanceRole r;
  r.role = pane ? 3 : 1;
  // Class 1 alone does not make a pane a generator; 2, 4 or 8 does so for either role.
  r.generator = (flag & (2 | 4 | 8)) != 0 || ((flag & 1) && !pane);
  return r;
}

std::vector<Sphere> clusterCausticSpheres(const std::vector<SceneBox>& boxes, std::size_t limit) {
  using namespace caustic_setup_local;
  std::vector<Sphere> spheres;
  if (boxes.empty() || limit == 0) return spheres;
  if (boxes.size() <= limit) {
    for (const SceneBox& box : boxes) spheres.push_back(sphereOf(box));
    return spheres;
  }
  SceneBox all;
  for (const SceneBox& box : boxes) all.unite(box);
  std::vector<std::pair<std::uint32_t, std::size_t>> keyed(boxes.size());
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    std::uint32_t code = 0;
    for (int axis = 0; axis < 3; ++axis) {
      const float centre = 0.5f * (boxes[i].minimum[axis] + boxes[i].maximum[axis]);
      // The floor avoids a division by zero when the centres share a plane and the boxes are flat
      // along this axis.
      const float size = std::max(1e-6f, all.maximum[axis] - all.minimum[axis]);
      const float t = std::clamp((centre - all.minimum[axis]) / size, 0.0f, 1.0f);  // a NaN stays NaN
      // Converting a NaN to an integer is undefined, so it goes to cell 0. The largest cell, 1023,
      // just fits the ten bits of spread3.
      const auto cell = static_cast<std::uint32_t>(std::isnan(t) ? 0.0f : t * 1023.0f);
      code |= spread3(cell) << axis;
    }
    // The index breaks ties between equal codes, which makes the grouping repeatable.
    keyed[i] = {code, i};
  }
  std::sort(keyed.begin(), keyed.end());
  const std::size_t count = boxes.size();
  for (std::size_t g = 0; g < limit; ++g) {
    // The integer split spreads the remainder: 70 boxes in 32 groups give 2 or 3 boxes apiece, and
    // neighbouring groups share no box.
    const std::size_t from = g * count / limit, to = (g + 1) * count / limit;
    if (from >= to) continue;
    SceneBox group;
    for (std::size_t k = from; k < to; ++k) group.unite(boxes[keyed[k].second]);
    spheres.push_back(sphereOf(group));
  }
  return spheres;
}

std::vector<CausticSource> causticSources(const LightingSettings& settings, const std::vector<LightRecord>& lights) {
  using namespace caustic_setup_local;
  std::vector<CausticSource> sources;
  if (settings.sunIntensity > 0.0f && settings.sunElevation > -1.0f) {
    // A temperature of 5500 gives t = 0, and 9000 gives 1, which lowers red to 3.2 and raises blue
    // to 3.65. The lower bound of -4.2 leaves blue at 0.01, still positive.
    const float t = std::clamp((settings.temperature - 5500.0f) / 3500.0f, -4.2f, 1.0f);
    CausticSource sun;
    sun.power = settings.sunIntensity * luminance(3.8f - 0.6f * t, 3.45f, 2.95f + 0.7f * t);
    sources.push_back(sun);
  }
  if (settings.localLightGain > 0.0f) {
    for (std::size_t i = 0; i < lights.size(); ++i) {
      const LightRecord& l = lights[i];
      // The negated comparison also drops a NaN intensity.
      if ((l.flags & (light_flag::disabled | light_flag::outsideTree)) || !(l.intensity > 0.0f)) continue;
      CausticSource s;
      s.kind = l.type == light_type::directional ? 2 : 1;
      // This is the position in the full list, not among the lights kept, so skipped lights do not
      // shift it.
      s.lightIndex = static_cast<std::uint32_t>(i);
      const bool shaped = l.type == light_type::sphere || l.type == light_type::rectangle ||
                          l.type == light_type::disc || l.type == light_type::cylinder;
      // Lights with a surface scale with area over pi, and the floor leaves a little power to one
      // of zero area. Other types use their intensity as it is.
      const float f = shaped ? std::max(1e-6f, l.area) / kPi : 1.0f;
      s.power = l.intensity * luminance(l.colour[0], l.colour[1], l.colour[2]) * f * settings.localLightGain;
      for (int k = 0; k < 3; ++k) s.position[k] = l.position[k];
      sources.push_back(s);
    }
  }
  return sources;
}

std::uint64_t SplitMix64::next() {
  // The state advances by a fixed odd step and the mixing works on a copy, so equal starting
  // states give equal sequences. Unsigned overflow wraps and is intended.
  state_ += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::array<float, 9> randomRotation(SplitMix64& random) {
  using namespace caustic_setup_local;
  const float u1 = random.uniform(), u2 = random.uniform(), u3 = random.uniform();
  // The squares of a and b add up to 1, so x, y, z, w is a unit quaternion and the matrix below
  // needs no normalising.
  const float a = std::sqrt(1.0f - u1), b = std::sqrt(u1);
  const float x = a * std::sin(2.0f * kPi * u2), y = a * std::cos(2.0f * kPi * u2);
  const float z = b * std::sin(2.0f * kPi * u3), w = b * std::cos(2.0f * kPi * u3);
  return {1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y - z * w),        2.0f * (x * z + y * w),
          2.0f * (x * y + z * w),        1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z - x * w),
          2.0f * (x * z - y * w),        2.0f * (y * z + x * w),        1.0f - 2.0f * (x * x + y * y)};
}

bool samePhotonSetup(const std::vector<Row>& a, const std::vector<Row>& b) {
  constexpr std::size_t kFirstFixedRow = 5;
  // The equal sizes matter to std::equal below, which walks b over the length of a.
  if (a.size() != b.size() || a.size() < kFirstFixedRow) return false;
  // Words 2 and 3 are the photon count and the active flag; words 0 and 1 follow the gather
  // radius, which changes with the sample.
  if (a[0][2] != b[0][2] || a[0][3] != b[0][3]) return false;
  return std::equal(a.begin() + kFirstFixedRow, a.end(), b.begin() + kFirstFixedRow);
}

float sphereCoverage(const CausticSource& source, const Sphere& sphere) {
  using namespace caustic_setup_local;
  const float r2 = sphere.radius * sphere.radius;
  if (source.kind != 1) return kPi * r2;
  const float dx = sphere.x - source.position[0], dy = sphere.y - source.position[1], dz = sphere.z - source.position[2];
  const float d2 = dx * dx + dy * dy + dz * dz;
  // The sine of the cone's half angle is r / d. With r = 1 and d = 2 the cosine is 0.866 and the
  // result about 0.84. A source at the centre has d2 = 0 and takes the return below, without a
  // division.
  if (r2 < d2) return 2.0f * kPi * (1.0f - std::sqrt(std::max(0.0f, 1.0f - r2 / d2)));
  return 4.0f * kPi;
}

// Rows 0 to 7 are the header, 8 to 23 the sources, 24 to 55 the spheres, 56 to 183 eight rows of
// cumulative sphere probabilities per source, 184 to 199 one row of levels per source, and the
// flag lists start at 200. These numbers follow from 16 sources and 32 spheres, so a change of
// either limit moves them, kHeaderRows and the kernels' layout together.
SetupRows buildCausticSetupRows(const SetupInput& input) {
  using namespace caustic_setup_local;
  SetupRows out;
  const std::size_t M = input.hostFlags.size(), I = input.instanceRoles.size();
  const std::size_t hostRows = (M + 63) / 64, roleRows = (I + 63) / 64;
  // The zero fill is needed, because levels and flags are ORed in and unused entries stay 0.
  out.rows.assign(kHeaderRows + hostRows + roleRows, Row{});
  std::vector<Row>& rows = out.rows;

  // 1 to 4. Spheres, usable sources, their coverages and weights, the heaviest 16.
  const std::size_t S = std::min(input.spheres.size(), kMaxSpheres);
  struct Weighted {
    CausticSource source;
    float weight;
    std::vector<float> coverage;
  };
  std::vector<Weighted> kept;
  for (const CausticSource& s : input.sources) {
    // Drops NaN as well as zero power; an infinite power would spoil the total that the
    // probabilities are divided by.
    if (!(s.power > 0.0f) || !std::isfinite(s.power)) continue;
    Weighted w{s, 0.0f, std::vector<float>(S)};
    float sum = 0.0f;
    // Without spheres the sum stays 0, so the source has no weight and is removed below: no
    // spheres also means no sources.
    for (std::size_t j = 0; j < S; ++j) sum += w.coverage[j] = sphereCoverage(s, input.spheres[j]);
    w.weight = s.power * sum;
    kept.push_back(std::move(w));
  }
  // The descending order puts weightless sources at the back, where they are popped, and the
  // stable sort keeps the row order repeatable for equal weights.
  std::stable_sort(kept.begin(), kept.end(), [](const Weighted& a, const Weighted& b) { return a.weight > b.weight; });
  if (kept.size() > kMaxSources) kept.resize(kMaxSources);
  while (!kept.empty() && !(kept.back().weight > 0.0f)) kept.pop_back();
  const std::size_t n = kept.size();

  // 5. Source probabilities.
  if (n > 0) {
    double total = 0.0;
    for (const Weighted& w : kept) total += w.weight;
    std::vector<double> raw(n);
    double rawSum = 0.0;
    // A tenth is shared evenly so that a weak source still gets photons. Weights 3 and 1 give
    // 0.725 and 0.275.
    for (std::size_t i = 0; i < n; ++i) rawSum += raw[i] = 0.9 * kept[i].weight / total + 0.1 / static_cast<double>(n);
    double running = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double p = raw[i] / rawSum;
      running += p;
      // The last bound is 2 instead of the running sum, which rounding can leave short of 1, so a
      // draw below 1 falls under it.
      rows[8 + i] = {kept[i].source.kind, kept[i].source.lightIndex,
                     asWord(i + 1 == n ? 2.0f : static_cast<float>(running)), asWord(static_cast<float>(p))};
      // 6, 7. Sphere probabilities and grid levels of the source.
      double coverageSum = 0.0;
      for (float a : kept[i].coverage) coverageSum += a;
      double sphereRunning = 0.0;
      for (std::size_t j = 0; j < S; ++j) {
        // Half is shared evenly, so with four spheres even a tiny one gets at least 0.125.
        const double q = coverageSum > 0.0 ? 0.5 * kept[i].coverage[j] / coverageSum + 0.5 / static_cast<double>(S)
                                           : 1.0 / static_cast<double>(S);
        sphereRunning += q;
        rows[56 + 8 * i + j / 4][j % 4] = asWord(j + 1 == S ? 1.0f : static_cast<float>(sphereRunning));
        const double expected = static_cast<double>(input.photons) * p * q;
        const double area = kPi * double{input.spheres[j].radius} * input.spheres[j].radius;
        std::uint32_t level = 15;
        if (expected > 0.0 && area > 0.0) {
          // The root is the side of a square that receives 16 photons, and the level is its size
          // in doublings of 0.0005. For 262,144 photons, p = q = 1 and radius 0.5 it is 0.0069, or
          // 13.8 times 0.0005, which rounds to level 4.
          const double l = std::round(std::log2(std::max(1e-6, std::sqrt(16.0 * area / expected) / 0.0005)));
          // std::clamp passes a NaN through, so it is replaced by the coarsest level before the
          // conversion.
          level = static_cast<std::uint32_t>(std::clamp(std::isnan(l) ? 15.0 : l, 0.0, 15.0));
        }
        // Four bits per level, eight to a word: sphere 9 lies in word 1 from bit 4.
        rows[184 + i][j / 8] |= level << (4 * (j % 8));
        out.levelMask |= 1u << level;
      }
    }
  }

  // 8. Spheres and the header rows.
  for (std::size_t j = 0; j < S; ++j) {
    const Sphere& s = input.spheres[j];
    rows[24 + j] = {asWord(s.x), asWord(s.y), asWord(s.z), asWord(s.radius)};
  }
  out.sources = static_cast<std::uint32_t>(n);
  out.spheres = static_cast<std::uint32_t>(S);
  out.active = n > 0 && S > 0 && input.photons > 0;
  // The radius shrinks with the sixth root of the sample: sample 64 has half that of sample 1.
  // Index 0 counts as 1, as a negative power of 0 is infinite.
  const float radius = 0.0005f * std::pow(static_cast<float>(std::max<std::uint32_t>(input.sampleIndex, 1)), -1.0f / 6.0f);
  rows[0] = {asWord(radius), asWord(1.0f / (0.9412f * radius * radius)), input.photons, asWord(out.active ? 1.0f : 0.0f)};
  // The constant fills the upper half and the frame number the lower, so different frames start
  // from different states and a repeated frame number repeats its numbers.
  SplitMix64 random(std::uint64_t{input.frameNumber} ^ 0x5CA1AB1E00000000ull);
  const std::array<float, 9> m = randomRotation(random);
  rows[1] = {asWord(m[0]), asWord(m[1]), asWord(m[2]), out.sources};
  rows[2] = {asWord(m[3]), asWord(m[4]), asWord(m[5]), out.spheres};
  rows[3] = {asWord(m[6]), asWord(m[7]), asWord(m[8]), asWord(0.25f)};
  // These draws follow the three of the rotation; one added or moved before them changes the
  // numbers after it.
  const float r0 = random.uniform(), r1 = random.uniform(), r2 = random.uniform();
  rows[4] = {asWord(r0), asWord(r1), asWord(r2), static_cast<std::uint32_t>(random.next())};
  rows[5] = {asWord(input.sceneCentre[0]), asWord(input.sceneCentre[1]), asWord(input.sceneCentre[2]),
             asWord(std::max(1.0f, input.sceneRadius))};
  // First row and length of each flag list, which must agree with the offsets given to packTwoBits
  // below.
  rows[6] = {kHeaderRows, static_cast<std::uint32_t>(M), static_cast<std::uint32_t>(kHeaderRows + hostRows),
             static_cast<std::uint32_t>(I)};
  rows[7] = {0xFFFFFu, 0u, 0u, out.levelMask};

  // 9. The flag lists.
  packTwoBits(rows, kHeaderRows, input.hostFlags);
  packTwoBits(rows, kHeaderRows + hostRows, input.instanceRoles);
  return out;
}

}  // namespace caustics

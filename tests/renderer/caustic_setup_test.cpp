// The caustic generators and the photon set-up rows: material and mesh classes, instance roles, the
// spheres, the sources and the rows the photon kernels read.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "platform/lighting_settings_record.h"
#include "renderer/caustic_setup.h"

namespace caustic_setup_test {

namespace {

using namespace caustics;

constexpr float kPi = 3.14159265358979f;

// The set-up rows hold 32-bit words whatever their meaning, so a float in them is read by its bit
// pattern; a plain conversion would turn the word for 1.0 into about 1.07e9.
float f(std::uint32_t w) { return std::bit_cast<float>(w); }
std::uint32_t w(float v) { return std::bit_cast<std::uint32_t>(v); }

// A cube given by two opposite corners, so its bounding sphere has radius half times sqrt(3); the
// sphere cases below rely on this.
SceneBox boxAt(float x, float y, float z, float half) {
  SceneBox b;
  b.add(x - half, y - half, z - half);
  b.add(x + half, y + half, z + half);
  return b;
}

// Leaves lightIndex at its default, so a case that tells lights apart must set it afterwards.
CausticSource localLight(float power, float x, float y, float z) {
  CausticSource s;
  s.kind = 1;
  s.power = power;
  s.position[0] = x;
  s.position[1] = y;
  s.position[2] = z;
  return s;
}

// Leaves kind at its default, which sphereCoverage treats as a source without distance: its
// coverage is pi r^2 wherever the sphere lies.
CausticSource sun(float power) {
  CausticSource s;
  s.power = power;
  return s;
}

// Level 1 means 262,144 photons, the number used in the spacing example below. Sample and frame
// number are fixed so that the rows are the same in each run.
SetupInput inputWith(std::vector<CausticSource> sources, std::vector<Sphere> spheres) {
  SetupInput in;
  in.sources = std::move(sources);
  in.spheres = std::move(spheres);
  in.photons = photonCount(1);
  in.sampleIndex = 1;
  in.frameNumber = 7;
  return in;
}

// A case joins its checks into one bool, so a failure shows only the text of what, not the term
// that was false.
struct Case {
  const char* what;
  std::function<bool()> holds;
};

TEST(CausticSetup, EdgeCases) {
  const std::vector<Case> cases = {
      {"32 boxes give one sphere each, centred on its box",
       [] {
         std::vector<SceneBox> boxes;
         for (int i = 0; i < 32; ++i) boxes.push_back(boxAt(static_cast<float>(i), 0, 0, 0.1f));
         // 32 boxes just fit the limit, so nothing is merged and the order is kept: sphere 5
         // belongs to box 5. Its radius is the half diagonal, 0.1 x sqrt(3) = 0.173.
         const std::vector<Sphere> s = clusterCausticSpheres(boxes, 32);
         return s.size() == 32 && s[5].x == 5.0f && std::fabs(s[5].radius - 0.1f * std::sqrt(3.0f)) < 1e-6f;
       }},
      {"33 boxes give 32 Morton spheres that cover every box",
       [] {
         std::vector<SceneBox> boxes;
         // One box more than the limit, in a grid of 11 by 3 (box 32 lands at 10, 2), so at least
         // two boxes must share a sphere.
         for (int i = 0; i < 33; ++i) boxes.push_back(boxAt(static_cast<float>(i % 11), static_cast<float>(i / 11), 0, 0.1f));
         const std::vector<Sphere> s = clusterCausticSpheres(boxes, 32);
         if (s.size() != 32) return false;
         for (const SceneBox& b : boxes) {
           // The box centre is recovered as minimum plus half the edge. The distance needs only x
           // and y because all the boxes are centred on z = 0.
           const float cx = b.minimum[0] + 0.1f, cy = b.minimum[1] + 0.1f;
           bool inside = false;
           for (const Sphere& sp : s) inside |= std::hypot(cx - sp.x, cy - sp.y) <= sp.radius;
           if (!inside) return false;
         }
         return true;
       }},
      {"a tiny box gets radius 0.005", [] { return clusterCausticSpheres({boxAt(1, 2, 3, 0.001f)}, 32)[0].radius == 0.005f; }},
      {"no boxes, no spheres", [] { return clusterCausticSpheres({}, 32).empty(); }},
      {"a point light inside a sphere covers 4 pi",
       [] { return sphereCoverage(localLight(1, 0.1f, 0, 0), Sphere{0, 0, 0, 1}) == 4.0f * kPi; }},
      {"a light at distance d covers the cone of the sphere",
       [] {
         // Radius 1 at distance 10 gives sin^2 = 0.01 and cos = sqrt(0.99) = 0.99499, so the cone
         // covers 2 pi x 0.00501 = 0.0315 steradians.
         const float c = sphereCoverage(localLight(1, 0, 0, 10), Sphere{0, 0, 0, 1});
         return std::fabs(c - 2.0f * kPi * (1.0f - std::sqrt(0.99f))) < 1e-5f;
       }},
      {"the sun covers pi r^2 at any distance",
       [] { return sphereCoverage(sun(1), Sphere{1000, 0, 0, 2}) == kPi * 4.0f; }},
      {"the last cumulative values are 2.0 and 1.0, the probabilities sum to 1",
       [] {
         const SetupRows r = buildCausticSetupRows(inputWith(
             {sun(3), localLight(1, 0, 0, 5), localLight(2, 5, 0, 0)},
             {Sphere{0, 0, 0, 0.3f}, Sphere{1, 0, 0, 0.2f}, Sphere{0, 1, 0, 0.7f}, Sphere{3, 3, 3, 0.1f}, Sphere{0, 0, 2, 1}}));
         if (r.sources != 3 || r.spheres != 5 || !r.active) return false;
         float p = 0;
         // Source rows start at row 8: word 3 is the probability and word 2 the running sum, which
         // is raised to 2.0 at the last source used.
         for (int i = 0; i < 3; ++i) p += f(r.rows[8 + i][3]);
         bool ok = std::fabs(p - 1.0f) < 1e-5f && f(r.rows[10][2]) == 2.0f && f(r.rows[8][2]) < f(r.rows[9][2]);
         // Each source owns 8 rows from row 56 with four running sums a row, room for 32 spheres.
         // The fifth sphere is therefore word 0 of the second row and must close at 1.0, while the
         // fourth, word 3 of the first row, stays below it.
         for (int i = 0; i < 3; ++i) ok = ok && f(r.rows[56 + 8 * i + 1][0]) == 1.0f && f(r.rows[56 + 8 * i][3]) < 1.0f;
         return ok;
       }},
      {"photons per quality level",
       [] {
         // Levels outside 0 to 2 act as the nearest limit, and each level doubles the count.
         return photonCount(-3) == 131072 && photonCount(0) == 131072 && photonCount(1) == 262144 &&
                photonCount(2) == 524288 && photonCount(9) == 524288;
       }},
      {"of 20 usable lights the 16 heaviest stay, zero power is dropped",
       [] {
         std::vector<CausticSource> lights;
         // All the lights share one position and so one coverage, which leaves power alone to
         // decide the weight. Powers 1 to 20 at indices 0 to 19 keep indices 19 down to 4,
         // heaviest first, in rows 8 to 23.
         for (int i = 0; i < 20; ++i) lights.push_back(localLight(static_cast<float>(i + 1), 0, 0, 10));
         lights.push_back(localLight(0, 0, 0, 10));
         for (std::size_t i = 0; i < lights.size(); ++i) lights[i].lightIndex = static_cast<std::uint32_t>(i);
         const SetupRows r = buildCausticSetupRows(inputWith(lights, {Sphere{0, 0, 0, 1}}));
         return r.sources == 16 && r.rows[8][1] == 19 && r.rows[23][1] == 4 && r.rows[1][3] == 16;
       }},
      {"no sources: not active, no photons' rows",
       [] {
         const SetupRows r = buildCausticSetupRows(inputWith({}, {Sphere{0, 0, 0, 1}}));
         return !r.active && r.sources == 0 && f(r.rows[0][3]) == 0.0f && r.rows[7][3] == 0;
       }},
      {"the level follows the photons' spacing on the sphere",
       [] {
         // 262,144 photons on pi m^2: spacing sqrt(16 pi / 262144) = 0.0138 m, 27.7 x 0.0005, level 5.
         const SetupRows r = buildCausticSetupRows(inputWith({sun(1)}, {Sphere{0, 0, 0, 1}}));
         // 27.7 lies between 16 and 32, and 2^5 = 32 gives level 5. The level sits in the low four
         // bits of row 184, and the mask has one bit for each level in use.
         return (r.rows[184][0] & 15u) == 5 && r.levelMask == (1u << 5) && r.rows[7][3] == (1u << 5) &&
                r.rows[7][0] == 0xFFFFFu;
       }},
      {"header: radius by sample, scene sphere, list rows",
       [] {
         SetupInput in = inputWith({sun(1)}, {Sphere{0, 0, 0, 1}});
         // At sample 64 the radius is 0.00025, half of the 0.0005 in the spacing example at sample
         // 1.
         in.sampleIndex = 64;
         in.sceneRadius = 0.5f;
         // Flags take two bits each, 64 to a row, so 70 of them need rows 200 and 201 and the
         // roles start at row 202. Flag 69 is the sixth entry of row 201, hence the shift by 10.
         // Row 6 gives the start and count of both lists.
         in.hostFlags = std::vector<std::uint8_t>(70, 0);
         in.hostFlags[1] = 1;
         in.hostFlags[69] = 2;
         in.instanceRoles = {0, 3, 1};
         const SetupRows r = buildCausticSetupRows(in);
         return r.rows.size() == 203 && std::fabs(f(r.rows[0][0]) - 0.00025f) < 1e-8f && f(r.rows[5][3]) == 1.0f &&
                r.rows[6] == Row{200, 70, 202, 3} && r.rows[200][0] == (1u << 2) && r.rows[201][0] == (2u << 10) &&
                r.rows[202][0] == ((3u << 2) | (1u << 4)) && f(r.rows[3][3]) == 0.25f;
       }},
      {"the rotation is a rotation and follows the frame number",
       [] {
         SplitMix64 a(5), b(5), c(6);
         const std::array<float, 9> m = randomRotation(a), same = randomRotation(b), other = randomRotation(c);
         bool ok = m == same && m != other;
         for (int i = 0; i < 3; ++i) {
           for (int j = 0; j < 3; ++j) {
             float dot = 0;
             // Products of rows i and j: 1 on the diagonal and 0 elsewhere means orthonormal. A
             // mirror image passes this too, so the determinant must also be +1.
             for (int k = 0; k < 3; ++k) dot += m[3 * i + k] * m[3 * j + k];
             ok = ok && std::fabs(dot - (i == j ? 1.0f : 0.0f)) < 1e-5f;
           }
         }
         const float det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                           m[2] * (m[3] * m[7] - m[4] * m[6]);
         return ok && std::fabs(det - 1.0f) < 1e-5f;
       }},
      {"SplitMix64 gives the published sequence",
       [] {
         SplitMix64 r(0);
         return r.next() == 0xE220A8397B1DCDAFull && r.next() == 0x6E789E6AA1B965F4ull;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.holds());
  }
}

TEST(CausticSetup, SourcesAreTheSunAndTheEnabledLocalLights) {
  LightingSettings s;
  s.sunIntensity = 2.0f;
  s.sunElevation = 30.0f;
  s.temperature = 5500.0f;
  s.localLightGain = 0.5f;
  std::vector<LightRecord> lights(5);
  for (LightRecord& l : lights) {
    l = {};
    l.type = light_type::point;
    l.intensity = 4.0f;
    l.colour[0] = l.colour[1] = l.colour[2] = 1.0f;
  }
  lights[1].flags = light_flag::disabled;
  lights[2].flags = light_flag::outsideTree;
  lights[3].type = light_type::directional;
  lights[4].type = light_type::rectangle;
  lights[4].area = 2.0f * kPi;
  std::vector<CausticSource> sources = causticSources(s, lights);
  // The sun comes first, then lights 0, 3 and 4; the disabled light and the one outside the tree
  // are dropped.
  ASSERT_EQ(sources.size(), 4u);
  EXPECT_NEAR(sources[0].power, 2.0f * (0.2126f * 3.8f + 0.7152f * 3.45f + 0.0722f * 2.95f), 1e-5f);
  EXPECT_EQ(sources[1].kind, 1u);
  EXPECT_FLOAT_EQ(sources[1].power, 2.0f);
  EXPECT_EQ(sources[2].kind, 2u);
  // The index refers to the full light list, not to the filtered one, so the dropped lights still
  // count.
  EXPECT_EQ(sources[2].lightIndex, 3u);
  EXPECT_FLOAT_EQ(sources[3].power, 4.0f);  // area / pi = 2

  // The intensity is still 2, so it is the elevation below the horizon that removes the sun; the
  // zero gain removes the local lights.
  s.sunElevation = -1.5f;
  s.localLightGain = 0.0f;
  EXPECT_TRUE(causticSources(s, lights).empty());
}

TEST(CausticSetup, MaterialMeshAndInstanceClasses) {
  // Materials 1 to 7 of 28 words each; extension records after them.
  constexpr std::size_t kMaterials = 8;
  std::vector<std::uint32_t> table(kMaterials * 28 + 16, 0);
  // 8 x 28 / 4 = 56. The 16 extra words make room for records 56 to 59, and a material names its
  // record in word 24 from bit 10 up.
  const std::uint32_t ext = kMaterials * 28 / 4;  // the first extension record, in records of 4 words
  auto rec = [&](std::size_t j, std::size_t word) -> std::uint32_t& { return table[j * 28 + word]; };
  rec(2, 7) = 1;                         // never
  rec(3, 24) = (ext << 10) | 0x40;       // bit 6 of b, extension with bit 9: no bit 0
  table[ext * 4] = 1u << 9;
  rec(4, 24) = ((ext + 1) << 10);        // a water layer
  table[(ext + 1) * 4] = 1u << 21;
  rec(5, 24) = 1;                        // b & 3 == 1 and a bright word 21
  rec(5, 21) = w(0.6f);
  rec(6, 24) = 0xFFFFFu << 10;           // extension outside the table reads 0
  const std::vector<std::uint8_t> host{0, 0, 0, 0, 1, 0, 0, 2};
  const std::vector<std::uint8_t> k = causticMaterialFlags(table, kMaterials, host);
  // Materials 1 and 7 have the same empty record, so the 128 of material 7 comes from its host
  // flag 2 alone. Material 6 ends up like the plain material 1.
  EXPECT_EQ(k, (std::vector<std::uint8_t>{0, 1, 128, 2, 1 | 4 | 8, 1 | 16, 1, 128}));

  // The low bits of word 3 name the material. With bit 28 the material also joins the mesh's list,
  // once however many faces use it, unless it is a never material.
  struct MeshCase {
    std::vector<std::uint32_t> words;  // word 3 of each face
    std::uint8_t base;
    std::vector<std::uint32_t> materials;
  };
  const std::vector<MeshCase> meshes = {
      {{1u | (1u << 28), 5u | (1u << 28), 1u | (1u << 28)}, 1, {1, 5}},
      {{4u | (1u << 27)}, 4, {}},
      {{3u}, 2, {}},
      {{5u | (1u << 29) | (63u << 16)}, 2, {}},       // 63 / 255 is at most 0.25
      {{1u | (1u << 29) | (128u << 16)}, 0, {}},      // 128 / 255 is not
      {{2u | (1u << 28), 9u | (1u << 28)}, 0, {9}},  // never, and a material past the table
  };
  for (const MeshCase& m : meshes) {
    std::vector<std::uint32_t> faces;
    for (std::uint32_t word : m.words) faces.insert(faces.end(), {0, 0, 0, word});
    // Four words a face, of which the test fills only the last; the range ends with the face
    // count.
    const MeshClass c = classifyCausticMesh(faces.data(), faces.size(), MeshRange{0, 0, 0, static_cast<std::uint32_t>(m.words.size())}, k);
    EXPECT_EQ(c.base, m.base);
    EXPECT_EQ(c.materials, m.materials);
  }
  // The second argument flags water by material. Material 4 is in the first list, which adds 8 to
  // the base 1; the second list lacks it.
  EXPECT_EQ(meshFlag(MeshClass{1, {1, 4}}, {0, 0, 0, 0, 1}), 9);
  EXPECT_EQ(meshFlag(MeshClass{1, {1}}, {0, 0, 0, 0, 1}), 1);

  // A unit cube, standing and lying panes.
  const SceneBox cube = boxAt(0, 0, 0, 0.5f);
  // The scale of 0.02 makes the cube thin along y, a standing pane, and along z in the next
  // matrix, a lying one.
  const float upright[3][4] = {{1, 0, 0, 0}, {0, 0.02f, 0, 0}, {0, 0, 1, 0}};
  const float lying[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0.02f, 0}};
  const float whole[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  EXPECT_EQ(classifyCausticInstance(upright, cube, 1).role, 3);
  // A standing pane with mesh flag 1 is no generator, yet flag 8 makes the same shape one; a lying
  // pane needs only flag 1.
  EXPECT_FALSE(classifyCausticInstance(upright, cube, 1).generator);
  EXPECT_TRUE(classifyCausticInstance(upright, cube, 8).generator);
  EXPECT_EQ(classifyCausticInstance(lying, cube, 1).role, 1);
  EXPECT_TRUE(classifyCausticInstance(lying, cube, 1).generator);
  EXPECT_TRUE(classifyCausticInstance(whole, cube, 1).generator);
}

}  // namespace

}  // namespace caustic_setup_test

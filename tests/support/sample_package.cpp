#include "support/sample_package.h"

#include <charconv>
#include <cmath>
#include <numbers>
#include <string>
#include <string_view>

#include "support/bc1_blocks.h"
#include "support/bc_cache_writer.h"
#include "support/companion_writer.h"
#include "support/materials_writer.h"

namespace testsupport {
namespace {

// Large enough that the planks' finest levels span whole tiles, so that the texture streamer streams
// them (levels smaller than a tile sit in the layer's packed tail, always resident).
constexpr std::uint32_t kLayerSize = 1024;
constexpr std::uint32_t kLayers = 4;  // 1 floor planks, 2 glass, 3 gold, 4 lamp shade
constexpr std::uint32_t kFloorLayer = 1, kGlassLayer = 2, kMetalLayer = 3, kLampLayer = 4;
constexpr std::uint32_t kGlass = 1u << 28, kMetal = 1u << 29, kTextured = 1u << 30;
// The last-write time that materials.bin gets when unpacked (2026-03-01 00:00 UTC as a Windows file
// time), recorded by the BC texture cache as its source's time.
constexpr std::uint64_t kMaterialsTime = 134168832000000000ull;
constexpr float kWall = 0.15f;  // wall thickness
constexpr float kRoomX = 6.0f, kRoomY = 5.0f, kRoomZ = 2.8f;
constexpr std::string_view kCausticsOn = R"("caustics":{"enabled":true,"quality":"low"})";

std::uint32_t rgb(std::uint32_t r, std::uint32_t g, std::uint32_t b) { return r | g << 8 | b << 16 | 0xFF000000u; }

// Scene parts and how their faces are made.
struct Look {
  std::uint32_t colour;
  std::uint32_t faceWord;
};

const Look kWhiteWall{rgb(232, 228, 220), 0};
const Look kFabric{rgb(70, 92, 120), 0};
const Look kWood{rgb(120, 82, 52), 0};
const Look kFloor{rgb(255, 255, 255), kTextured | kFloorLayer};
const Look kGlassLook{rgb(255, 255, 255), kGlass | kGlassLayer};
const Look kGold{rgb(255, 196, 110), kMetal | kMetalLayer};
const Look kShade{rgb(255, 244, 224), kLampLayer};

// The shading normal word of a unit vector: three signed 10-bit components.
std::uint32_t normalWord(std::array<float, 3> n) {
  std::uint32_t word = 0;
  for (int k = 0; k < 3; ++k) {
    const int v = static_cast<int>(std::lround(n[static_cast<std::size_t>(k)] * 511.0f));
    word |= (static_cast<std::uint32_t>(v) & 0x3FFu) << (10 * k);
  }
  return word;
}

struct Part {
  OlrMesh mesh;
  Look look;
  std::vector<std::uint32_t> normals;  // one word per corner; empty: the geometric normal
  std::vector<std::array<std::uint32_t, 3>> uvs;
};

// A unit box from (0, 0, 0) to (1, 1, 1), faces wound outward.
Part box(const Look& look) {
  Part p;
  for (int i = 0; i < 8; ++i) {
    p.mesh.positions.push_back(
        {static_cast<float>(i & 1), static_cast<float>((i >> 1) & 1), static_cast<float>((i >> 2) & 1)});
  }
  p.mesh.triangles = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                      {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
  p.look = look;
  return p;
}

// A unit sphere (radius 1 about the origin) with smooth shading normals.
Part sphere(const Look& look, int rings = 16, int segments = 32) {
  Part p;
  p.look = look;
  std::vector<std::array<float, 3>> normals;
  for (int r = 0; r <= rings; ++r) {
    const float theta = std::numbers::pi_v<float> * static_cast<float>(r) / static_cast<float>(rings);
    for (int s = 0; s <= segments; ++s) {
      const float phi = 2.0f * std::numbers::pi_v<float> * static_cast<float>(s) / static_cast<float>(segments);
      const std::array<float, 3> n{std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
      p.mesh.positions.push_back(n);
      normals.push_back(n);
    }
  }
  const auto at = [&](int r, int s) { return static_cast<std::uint32_t>(r * (segments + 1) + s); };
  for (int r = 0; r < rings; ++r) {
    for (int s = 0; s < segments; ++s) {
      const std::uint32_t a = at(r, s), b = at(r + 1, s), c = at(r + 1, s + 1), d = at(r, s + 1);
      // Outward: from the pole down, turning with phi.
      if (r > 0) p.mesh.triangles.push_back({a, b, d});
      if (r < rings - 1) p.mesh.triangles.push_back({d, b, c});
    }
  }
  for (const auto& t : p.mesh.triangles) {
    for (std::uint32_t v : t) p.normals.push_back(normalWord(normals[v]));
  }
  return p;
}

// The floor: one quad over the room, its texture repeated every 1.5 m.
Part floorPart() {
  Part p;
  p.look = kFloor;
  p.mesh.positions = {{0, 0, 0}, {kRoomX, 0, 0}, {kRoomX, kRoomY, 0}, {0, kRoomY, 0}};
  p.mesh.triangles = {{0, 1, 2}, {0, 2, 3}};
  for (const auto& t : p.mesh.triangles) {
    std::array<std::uint32_t, 3> uv{};
    for (int k = 0; k < 3; ++k) {
      const auto& v = p.mesh.positions[t[static_cast<std::size_t>(k)]];
      uv[static_cast<std::size_t>(k)] = uvWord(v[0] / 1.5f, v[1] / 1.5f);
    }
    p.uvs.push_back(uv);
  }
  return p;
}

OlrInstance placed(std::uint32_t mesh, std::array<float, 3> low, std::array<float, 3> high) {
  OlrInstance i;
  i.mesh = mesh;
  i.transform = {high[0] - low[0], 0, 0, low[0], 0, high[1] - low[1], 0, low[1], 0, 0, high[2] - low[2], low[2]};
  return i;
}

OlrInstance ball(std::uint32_t mesh, std::array<float, 3> centre, float radius) {
  OlrInstance i;
  i.mesh = mesh;
  i.transform = {radius, 0, 0, centre[0], 0, radius, 0, centre[1], 0, 0, radius, centre[2]};
  return i;
}

// Oak planks: 8 boards across the layer, each with its own shade and a dark seam.
std::vector<std::uint32_t> plankTexels() {
  std::vector<std::uint32_t> texels(std::size_t{kLayerSize} * kLayerSize);
  for (std::uint32_t y = 0; y < kLayerSize; ++y) {
    for (std::uint32_t x = 0; x < kLayerSize; ++x) {
      const std::uint32_t board = x / (kLayerSize / 8);
      const std::uint32_t seamWidth = kLayerSize / 160;
      const bool seam = x % (kLayerSize / 8) < seamWidth || (y + board * 97) % kLayerSize < seamWidth;
      const std::uint32_t grain = ((y * 7 * 512 / kLayerSize + board * 31) / 5) % 12;
      std::uint32_t r = 168 + board * 5 % 24 + grain;
      std::uint32_t g = 118 + board * 3 % 16 + grain / 2;
      std::uint32_t b = 72 + board % 8;
      if (seam) {
        r /= 2;
        g /= 2;
        b /= 2;
      }
      texels[std::size_t{y} * kLayerSize + x] = rgb(r, g, b);
    }
  }
  return texels;
}

std::string number(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof(text), value);
  return std::string(text, result.ptr);
}

// The orbit around the focus that puts the eye where the camera stands.
std::string viewJson(const SampleCamera& c) {
  const double dx = c.eye[0] - c.focus[0], dy = c.eye[1] - c.focus[1], dz = c.eye[2] - c.focus[2];
  const double distance = std::sqrt(dx * dx + dy * dy + dz * dz);
  const double elevation = std::asin(dz / distance);
  const double azimuth = std::atan2(dx, -dy);
  return R"({"azimuth":)" + number(azimuth) + R"(,"elevation":)" + number(elevation) + R"(,"distance":)" +
         number(distance) + R"(,"focus":[)" + number(c.focus[0]) + "," + number(c.focus[1]) + "," +
         number(c.focus[2]) + "]}";
}

std::string cameraJson(const SampleCamera& c) {
  const std::string state = c.sceneState.empty() ? "" : R"(,"sceneState":")" + c.sceneState + "\"";
  return R"({"name":")" + c.name + R"(","view":)" + viewJson(c) + R"(,"fieldOfView":)" + number(c.fieldOfView) +
         state + "}";
}

enum Mesh : std::uint32_t { kFloorMesh, kWallMesh, kFabricMesh, kWoodMesh, kGlassMesh, kGoldMesh, kShadeMesh };

// The instances of the scene and what each is.
std::vector<std::pair<OlrInstance, SamplePart>> placeInstances(const SampleScene& scene) {
  std::vector<std::pair<OlrInstance, SamplePart>> out;
  auto add = [&](OlrInstance instance, SamplePart part) { out.emplace_back(instance, part); };
  const float w = kWall;
  const auto [y0, y1] = scene.windowY;
  const auto [z0, z1] = scene.windowZ;
  add(OlrInstance{kFloorMesh, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}}, SamplePart::floor);
  add(placed(kWallMesh, {-w, kRoomY, 0}, {kRoomX + w, kRoomY + w, kRoomZ}), SamplePart::wall);  // north
  add(placed(kWallMesh, {-w, -w, 0}, {kRoomX + w, 0, kRoomZ}), SamplePart::wall);               // south
  add(placed(kWallMesh, {-w, 0, 0}, {0, kRoomY, kRoomZ}), SamplePart::wall);                    // west
  // The east wall around its window.
  add(placed(kWallMesh, {kRoomX, 0, 0}, {kRoomX + w, kRoomY, z0}), SamplePart::wall);
  add(placed(kWallMesh, {kRoomX, 0, z1}, {kRoomX + w, kRoomY, kRoomZ}), SamplePart::wall);
  add(placed(kWallMesh, {kRoomX, 0, z0}, {kRoomX + w, y0, z1}), SamplePart::wall);
  add(placed(kWallMesh, {kRoomX, y1, z0}, {kRoomX + w, kRoomY, z1}), SamplePart::wall);
  add(placed(kWallMesh, {-w, -w, kRoomZ}, {kRoomX + w, kRoomY + w, kRoomZ + w}), SamplePart::ceiling);
  // Furniture: the sofa along the north wall, a table with the glass ball.
  add(placed(kFabricMesh, {1.0f, 3.75f, 0}, {3.0f, 4.6f, 0.45f}), SamplePart::furniture);  // seat
  add(placed(kFabricMesh, {1.0f, 4.35f, 0}, {3.0f, 4.6f, 0.85f}), SamplePart::furniture);  // back
  add(placed(kWoodMesh, {0.9f, 2.0f, 0}, {1.7f, 2.6f, 0.62f}), SamplePart::furniture);     // table
  add(ball(kGlassMesh, {1.3f, 2.3f, 0.84f}, 0.22f), SamplePart::glass);
  // A glass ball on the floor in the morning sun's patch: it focuses the sun into a bright spot on the
  // floor beside it, on the side toward the entrance.
  add(ball(kGlassMesh, scene.floorBallCentre, scene.floorBallRadius), SamplePart::glass);
  add(ball(kGoldMesh, {5.0f, 4.3f, 0.4f}, 0.4f), SamplePart::metal);
  // The floor lamp: a thin stand and a glowing shade.
  const auto [lx, ly, lz] = scene.lampCentre;
  add(placed(kWoodMesh, {lx - 0.02f, ly - 0.02f, 0}, {lx + 0.02f, ly + 0.02f, lz - 0.18f}), SamplePart::furniture);
  add(placed(kShadeMesh, {lx - 0.18f, ly - 0.18f, lz - 0.18f}, {lx + 0.18f, ly + 0.18f, lz + 0.18f}), SamplePart::lamp);
  // The instance a host's live link may move: a small wooden block under the sofa, out of sight.
  add(placed(kWoodMesh, {1.9f, 4.1f, 0}, {2.0f, 4.2f, 0.05f}), SamplePart::furniture);

  return out;
}

struct Built {
  ScenePackageSpec spec;
  std::vector<SamplePart> parts;
};

Built build() {
  const SampleScene& scene = sampleScene();
  Built out;
  ScenePackageSpec& spec = out.spec;
  spec.title = "Sample room";
  spec.olr = OlrSpec{};

  const std::vector<Part> parts = {floorPart(),       box(kWhiteWall), box(kFabric), box(kWood),
                                   sphere(kGlassLook), sphere(kGold),  box(kShade)};
  for (const auto& [instance, part] : placeInstances(scene)) {
    spec.olr.instances.push_back(instance);
    out.parts.push_back(part);
  }
  spec.olr.movingInstance = static_cast<std::uint32_t>(spec.olr.instances.size() - 1);

  // Meshes, face records and shading normals, face after face in mesh order.
  std::vector<std::uint32_t> normals;
  for (const Part& part : parts) {
    OlrMesh mesh = part.mesh;
    mesh.colours.assign(mesh.triangles.size(), part.look.colour);
    spec.olr.meshes.push_back(mesh);
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
      spec.materials.faceFlags.push_back(part.look.faceWord);
      spec.materials.faceUvs.push_back(t < part.uvs.size() ? part.uvs[t] : std::array<std::uint32_t, 3>{});
      for (std::size_t k = 0; k < 3; ++k) normals.push_back(part.normals.empty() ? 0u : part.normals[3 * t + k]);
    }
  }
  spec.materials.size = kLayerSize;
  spec.materials.layers = kLayers;
  spec.materials.faces = static_cast<std::uint32_t>(spec.materials.faceFlags.size());
  spec.materials.withLayers = false;  // the textures live only in materials.k3bc
  spec.materialsWriteTime = kMaterialsTime;

  const std::string materials = buildMaterials(spec.materials);
  const std::uint32_t checksum = faceChecksumOf(materials);

  // Layer companions: optics (the glass's IOR and tint), emission (the lamp's shade) and shadows
  // (the glass lets tinted light through to shadow rays).
  std::vector<std::uint32_t> optics, emission, shadows;
  for (std::uint32_t layer = 0; layer <= kLayers; ++layer) {
    const bool glass = layer == kGlassLayer;
    for (float v : {glass ? 1.5f : 1.33f, glass ? 0.93f : 1.0f, glass ? 0.97f : 1.0f, glass ? 0.95f : 1.0f})
      optics.push_back(floatBits(v));
    const bool lamp = layer == kLampLayer;
    for (float v : {lamp ? 9.0f : 0.0f, lamp ? 6.8f : 0.0f, lamp ? 4.0f : 0.0f}) emission.push_back(floatBits(v));
    emission.push_back(lamp ? 1u : 0u);
    for (float v : {glass ? 0.9f : 0.0f, glass ? 0.95f : 0.0f, glass ? 0.93f : 0.0f}) shadows.push_back(floatBits(v));
    shadows.push_back(glass ? 1u : 0u);
  }
  spec.sceneFiles.emplace_back("material-optics.bin", buildCompanion("OPT1", kLayers + 1, 16, checksum, optics));
  spec.sceneFiles.emplace_back("material-emission.bin", buildCompanion("EMI1", kLayers + 1, 16, checksum, emission));
  spec.sceneFiles.emplace_back("material-shadows.bin", buildCompanion("SHD1", kLayers + 1, 16, checksum, shadows));
  std::string normalBytes;
  for (std::uint32_t word : normals) {
    for (int k = 0; k < 4; ++k) normalBytes.push_back(static_cast<char>((word >> (8 * k)) & 0xFFu));
  }
  spec.sceneFiles.emplace_back("normals.bin", normalBytes);

  // The BC1 albedo array: the planks, and white for the layers that take their colour from the faces.
  BcCacheSpec cache;
  BcArraySpec& albedo = cache.arrays.front();
  albedo.id = 1;
  albedo.format = 0;  // each layer BC1 on its own
  albedo.size = kLayerSize;
  albedo.layers.clear();
  const std::vector<std::uint32_t> white(std::size_t{kLayerSize} * kLayerSize, rgb(255, 255, 255));
  cache.layerData.emplace_back();
  for (std::uint32_t layer = 1; layer <= kLayers; ++layer) {
    BcLayerSpec l;
    l.format = 71;
    // The planks stream (flag bit 0); the plain white layers stay whole.
    l.flags = layer == kFloorLayer ? 1u : 0u;
    albedo.layers.push_back(l);
    cache.layerData.back().push_back(encodeBc1MipChain(layer == kFloorLayer ? plankTexels() : white, kLayerSize));
  }
  albedo.sourceSize = materials.size();
  albedo.sourceTime = kMaterialsTime;
  for (std::size_t i = 0; i < 16; ++i) albedo.sourceHeader[i] = static_cast<std::uint8_t>(materials[i]);
  albedo.faceChecksum = checksum;
  spec.sceneFiles.emplace_back("materials.k3bc", buildBcCache(cache));

  // The project: daylight sky with the sun of a place and time, the cameras, an evening mood and a
  // cloudy one (half the sky covered, the clouds' shadow on the sun).
  const SampleSun& sun = scene.sun;
  spec.projectMembers = R"("lighting":{"skyMode":1,"sunIntensity":1,"environmentIntensity":1,"exposure":0.6,"fieldOfView":)" +
                        number(scene.cameras[0].fieldOfView) + "},";
  spec.projectMembers += R"("camera":)" + viewJson(scene.cameras[0]) + ",";
  spec.projectMembers += R"()"
                        R"("sunLocation":{"geolocation":true,"latitude":)" + number(sun.latitude) +
                        R"(,"longitude":)" + number(sun.longitude) + R"(,"timeZone":)" + number(sun.timeZone) +
                        R"(,"northOffset":)" + number(sun.northOffset) + R"(,"year":)" + number(sun.year) +
                        R"(,"month":)" + number(sun.month) + R"(,"day":)" + number(sun.day) + R"(,"hour":)" +
                        number(sun.hour) + "},";
  spec.projectMembers += R"("cameras":[)" + cameraJson(scene.cameras[0]) + "," + cameraJson(scene.cameras[1]) + "],";
  // The Window camera, turned toward the sunlit floor, names a darker and more saturated look of its
  // own (exposure and colour only). Changes of lighting blend over a second.
  spec.projectMembers += R"("sceneStates":[{"name":"Evening","lighting":{"skyMode":1,"exposure":-0.5,"sunIntensity":0.6,)"
                         R"("sunElevation":8,"sunAzimuth":250,"fieldOfView":80},)"
                         // The floor darkened to a warm tint, the gold ball (the scene's sixth mesh) put away.
                         R"("materialsPart":true,"materials":[{"layer":1,"tint":13408614}],)"
                         R"("objectsPart":true,"hiddenObjects":["mesh:5"]},)"
                         R"({"name":"Cloudy","lighting":{"skyMode":1,"sunIntensity":1,"cloudsEnabled":1,"cloudCoverage":0.5,)"
                         R"("cloudDensity":0.6,"cloudShadows":3}},)"
                         R"({"name":"Window look","environment":false,"lightsPart":false,)"
                         R"("lighting":{"exposure":-0.2,"saturation":1.2}}],)";
  spec.projectMembers += R"("stateTransition":{"seconds":1,"curve":"smooth"},)";
  spec.projectMembers += kCausticsOn;
  return out;
}

}  // namespace

const SampleScene& sampleScene() {
  static const SampleScene scene = [] {
    SampleScene s;
    s.cameras = {{"Entrance", {0.35f, 0.35f, 1.6f}, {2.8f, 3.5f, 0.45f}, 80.0f, ""},
                 {"Window", {5.6f, 0.5f, 1.5f}, {1.5f, 3.8f, 0.6f}, 75.0f, "Window look"}};
    // Lisbon, on the morning of 21 September 2026; the room's north turned 30 degrees from +Y, so that
    // the sun stands nearly due east of the window.
    s.sun = {38.72, -9.14, 1.0, 330.0, 2026, 9, 21, 10.5};
    s.lampCentre = {0.45f, 4.65f, 1.55f};
    s.floorBallRadius = 0.25f;
    s.floorBallCentre = {3.9f, 2.5f, s.floorBallRadius};
    s.windowY = {1.6f, 3.4f};
    s.windowZ = {0.8f, 2.2f};
    for (const auto& placed : placeInstances(s)) s.parts.push_back(placed.second);
    return s;
  }();
  return scene;
}

ScenePackageSpec samplePackageSpec() { return build().spec; }

ScenePackageSpec samplePackageSpecWithoutCaustics() {
  ScenePackageSpec spec = build().spec;
  const std::size_t at = spec.projectMembers.find(kCausticsOn);
  spec.projectMembers.replace(at, kCausticsOn.size(), R"("caustics":{"enabled":false})");
  return spec;
}

ManifestBuilder samplePackageManifest() { return samplePackageManifest(build().spec); }

ManifestBuilder samplePackageManifest(const ScenePackageSpec& spec) {
  ManifestBuilder builder = scenePackageManifest(spec);
  builder.defaultResolution(640, 360).camera(0, "Entrance").camera(1, "Window").mood("Evening", "sceneState").mood("Cloudy", "sceneState");
  builder.setRaw("homeCamera", "0");
  // The scene's statistics, as a publishing tool states them.
  std::size_t triangles = 0, instancedTriangles = 0;
  for (const OlrMesh& mesh : spec.olr.meshes) triangles += mesh.triangles.size();
  for (const OlrInstance& instance : spec.olr.instances) instancedTriangles += spec.olr.meshes[instance.mesh].triangles.size();
  builder.setRaw("scene", "{\"meshes\":" + std::to_string(spec.olr.meshes.size()) +
                              ",\"instances\":" + std::to_string(spec.olr.instances.size()) +
                              ",\"triangles\":" + std::to_string(triangles) +
                              ",\"instancedTriangles\":" + std::to_string(instancedTriangles) +
                              ",\"textureLayers\":" + std::to_string(spec.materials.layers) +
                              ",\"textureSize\":" + std::to_string(spec.materials.size) + "}");
  return builder;
}

}  // namespace testsupport

#pragma once

// The scene as the path-tracing kernels read it, in place from the device buffers of the bindings:
// the surface at a committed hit (position, normals, material) and the environment. The kernels make
// one view per dispatch and share it between its groups (making one works out what the first layers
// give every hit's material); nothing here allocates.
//
// Face data, per triangle: the face colour (t3) is an sRGB RGBA8 word, red in the low byte, then
// green, blue and alpha: the base colour of an untextured face. Word 3 of the face record (t12) holds
// the layer in bits 0..15 and the face flags: 27 pure diffuse, 28 glass, 29 metal, 30 textured. A
// textured face takes its base colour from its layer's albedo texture; a face with bit 30 whose layer
// has no texture keeps the face colour. Where the scene build made a face's geometry non-opaque (its
// layer's alpha can cut, scene/face_cutouts.h), the any-hit test lets rays through where the
// texture's alpha is below one half, or, without a texture, the face colour's alpha is below 128.
// Materials, from the face flags, the base colour above, the layer record (28 words:
// 0 IOR, 1..3 transmission colour, 4..6 emitted radiance when bit 0 of word 7 is set, 20..22 reflection
// colour, 23 reflection IOR, 24 reflection flags: bit 0 reflection on, bit 6 delta mirror, bit 7 float
// diffuse in words 25..27) and the texture table (word 3 of the layer's record: roughness, GGX alpha =
// roughness squared):
//   glass         smooth dielectric of the layer's IOR, tinted by its transmission colour;
//   metal         GGX conductor of the base colour times the reflection colour;
//   delta mirror  perfect mirror of the reflection colour;
//   reflection on Lambert base under a GGX dielectric coat of the reflection IOR and colour;
//   otherwise     Lambert (also every pure diffuse face).
// Surface maps, by the layer's texture-table record (word 0 flags: bit 0 normal map, bit 1 roughness
// map, bit 2 roughness fixed by word 3, which then wins over the map; word 2 the normal map's
// strength, times the normalMapStrength setting; word 3 the roughness). Record 0 word 2 bit 0 set:
// the surfaces are split, the normal's x and y in a two-channel layer of group 1 and the roughness
// in a one-channel layer of group 2, both at the compacted index in bits 16 and up of word 0;
// otherwise group 1 holds at the albedo layer's index the normal in RGB and the roughness in A. The
// map's roughness r moves the record's roughness by the roughnessMapWeight setting w:
// roughness + (r - roughness) w. Normals are in the tangent frame of the face's texture
// coordinates (x along +u, y along +v, z out of the surface).
// Shading normals, one word per triangle corner: the "-oct" forms read two signed 16-bit octahedral
// components (x in the low half), the others three signed 10-bit components (x in bits 0..9, a zero
// word means "use the geometric normal"). The "-diffuse" forms take the base colour from the layer's
// float diffuse words when the layer has them, the others from the face colour. Every base colour then
// takes the layer's tint and colour correction (kernels/trace_overrides.h), and every material what
// its layer's extension block adds (kernels/trace_material_blocks.h).

#include <array>
#include <cstdint>

#include "kernels/trace_constants.h"
#include "kernels/ray_query.h"
#include "kernels/trace_material.h"
#include "kernels/trace_streaming.h"
#include "kernels/trace_textures.h"

namespace kernels::trace {

struct Surface {
  V3 position;
  V3 normal;         // geometric, unit, as the triangle's winding gives it (world space)
  V3 shadingNormal;  // unit, on the same side as normal
  Material material;
  std::uint32_t instance = 0;  // the instance's InstanceID: its index in the scene
  std::uint32_t triangle = 0;  // index into the per-triangle tables
  std::uint32_t layer = 0;
  float u = 0, v = 0;  // texture coordinates of the face at the hit
};

// A hit's normals as surface() starts from them, worked out for many hits at once
// (SceneView::shadingNormals): the blend of the face's corner normals in object space, whether the
// face has corner normals and theirs is long enough to use, and the blend made unit (the world's
// normal where the instance is neither turned nor scaled: inPlace). For such an instance, when the
// hit carries its face's normal (hasNormal), also the surface's geometric normal and its shading
// normal as surface() finishes them from the hit's normal; and the hit's index into the per-triangle tables,
// its face record and face colour (read here, many hits at once, so that their cache misses overlap).
struct ShadingNormal {
  V3 object, unit;
  V3 geometric, shading;
  std::uint64_t triangle = 0;
  std::array<std::uint32_t, 4> face{};
  std::uint32_t colour = 0;
  bool usable = false;
  bool hasNormal = false;
  bool inPlace = false;
};

inline constexpr std::uint32_t kNoTexel = 0xffffffffu;
// A deferred read whose texel is the one of the sample's direction, looked up only if the sample is
// used (SceneView::environmentTexels).
inline constexpr std::uint32_t kTexelOfDirection = 0xfffffffeu;

struct EnvironmentSample {
  V3 direction;
  V3 radiance;
  float pdf = 0;  // solid angle
  std::uint32_t texel = kNoTexel;  // with a deferred read: the texel whose radiance is still to be read
};

class SceneView {
 public:
  explicit SceneView(const DispatchContext& ctx);

  const LightingConstants& lighting() const { return lighting_; }
  const RayQuery& query() const { return query_; }
  const GgxEnergy& ggx() const { return ggx_; }

  // The surface of a committed hit of the ray. footprint: the width of the ray's cone at the hit
  // (world units), which chooses the texture level; 0 samples the sharpest level.
  // given: the hit's normals from shadingNormals(), which surface() then takes as they are.
  bool surface(const TraceRay& ray, const TraceHit& hit, Surface& out, float footprint = 0.0f,
               const ShadingNormal* given = nullptr) const;
  // The shading normals of the hits hits[which[k]] (k < n) as surface() would work them out, four
  // hits at a time in vector lanes (one square root and division serve four hits, and the hits do
  // not wait for each other).
  void shadingNormals(const TraceHit* hits, const std::uint32_t* which, std::uint32_t n, ShadingNormal* out) const;
  // The ray meets the front of the hit's face (the side its winding makes the normal point to).
  bool frontFace(const TraceRay& ray, const TraceHit& hit) const;
  // False when a cut-out makes this candidate transparent: the alpha of the face's texture at the
  // candidate's barycentrics (u, v), or the face colour's alpha when the face has no texture, is
  // below one half.
  bool opaqueAt(std::uint32_t instanceId, std::uint32_t primitive, float u = 0.0f, float v = 0.0f) const;
  // The material of a section cap made of a layer: its layer record, and its albedo texture at
  // (out.u, out.v) when it has one, over the base colour given.
  void capMaterial(std::uint32_t layer, V3 base, Surface& out, const UvFootprint& footprint) const;
  // The albedo arrays are bound.
  bool textured() const { return albedo_.any(); }
  // The residency and feedback of streamed textures (off without a streamer).
  const StreamedLevels& streamed() const { return streamed_; }
  // For a glass face whose layer carries a shadow record: true, and the colour a shadow ray keeps
  // when it passes the face.
  bool shadowTransmission(std::uint32_t instanceId, std::uint32_t primitive, V3& transmission) const;
  // The radiance a layer emits (its emission flags: bit 0 set, bit 7 clear), or zero.
  V3 emission(std::uint32_t layer) const;

  // Radiance of the environment arriving from a direction (escaped paths), with the environment
  // intensity applied.
  V3 environment(V3 direction) const;
  // The density with which sampleEnvironment picks a direction, given the direction's texel
  // (environmentTexel; kNoTexel looks it up).
  float environmentPdfOfTexel(std::uint32_t texel, V3 direction) const;
  // deferRead: leave the radiance for a later read of the sample's texel (environmentRadiances), so
  // that a batch of paths waits for memory once instead of once a path.
  EnvironmentSample sampleEnvironment(float u0, float u1, float u2, bool deferRead = false) const;
  // What sampleEnvironment gives without an importance table (!environmentImportance()), for the
  // direction it drew: sampleUniformSphere(u0, u1), here worked out beforehand.
  EnvironmentSample uniformEnvironmentSample(V3 direction, bool deferRead) const;
  // Reads the importance records sampleEnvironment(u0, u1, ...) reads, for n pairs {u0, u1}, in
  // loops of loads only, so that their cache misses overlap.
  void touchEnvironmentSamples(const std::array<float, 2>* numbers, std::uint32_t n) const;
  // Brings the records that surface() will read for the hit towards the caches.
  void prefetchSurface(const TraceHit& hit) const;
  // The map's texel of a direction (kNoTexel without a map).
  std::uint32_t environmentTexel(V3 direction) const;
  // The same for n directions at once.
  void environmentTexels(const V3* directions, std::uint32_t* out, std::uint32_t n) const;
  // The radiance of a texel of environmentTexel, with the environment intensity applied.
  V3 environmentRadiance(std::uint32_t texel) const;
  // The same for n texels at once (kNoTexel gives zero).
  void environmentRadiances(const std::uint32_t* texels, V3* out, std::uint32_t n) const;
  // The radiance that environmentRadiances gives every texel that environmentTexels gives, when the map
  // is of one colour; else null.
  const V3* oneColourRadiance() const;
  // A map is bound and its intensity is above 0.
  bool hasEnvironment() const;
  // The alias table is present and belongs to the map. Not for a map that the frame says is of one
  // colour (kOptionOneColourEnvironment): such a map is sampled uniformly over the sphere, as its
  // table would draw, its colour is known without a read, and every direction gives texel 0.
  bool environmentImportance() const { return importance_; }

 private:
  std::uint32_t meshOf(std::uint32_t instanceId) const;
  std::uint64_t triangleOf(std::uint32_t instanceId, std::uint32_t primitive) const;
  std::span<std::uint32_t> layerWords(std::uint32_t layer) const;
  std::uint32_t texelOf(V3 direction) const;
  void texelsOf(const V3* directions, std::uint32_t* out, std::uint32_t n) const;
  V3 texelDirection(std::uint32_t texel, float u, float v) const;
  // What a hit's material takes from its layer alone (the layer's record and texture-table record).
  struct LayerMaterial {
    V3 transmission, emission, specular;
    V3 diffuse;  // the record's float diffuse colour (floatDiffuse)
    float ior = 1.5f, glassIor = 1.5f, alpha = 0.25f;
    std::uint32_t reflectionFlags = 0;
    bool present = false;  // the layer has a record; without one, a material keeps these fields
    bool emissive = false, floatDiffuse = false;
    bool recoloured = false;  // the texture-table record tints or corrects the base colour
    bool block = false;       // the record has an extension block
  };
  LayerMaterial layerMaterial(std::uint32_t layer) const;
  // colour: the face colour when it has been read already (else it is read here).
  void material(std::uint32_t triangle, const std::array<std::uint32_t, 4>& face, Surface& out,
                const UvFootprint& footprint, const V3* base = nullptr, const std::uint32_t* colour = nullptr) const;
  // The albedo layer of a textured face (face flag bit 30 and a layer whose array slice exists).
  bool texturedLayer(std::uint32_t faceWord3, std::uint32_t& albedoLayer) const;
  // The surface-map layer (group 1) of a layer whose record asks for a normal or roughness map.
  bool surfaceLayer(std::uint32_t layer, std::uint32_t flags, std::uint32_t& slice) const;
  // Bends the shading normal and moves the roughness as the layer's surface maps say. dpdu and dpdv:
  // the face's world-space derivatives of position by texture coordinate.
  void applySurfaceMaps(std::uint32_t slice, const std::array<float, 4>& entry, V3 dpdu, V3 dpdv,
                        const UvFootprint& footprint, Surface& out) const;
  // A layer of a texture group sampled no finer than its slot's resident level, its wanted level
  // recorded (trace_streaming.h).
  Rgba sampleStreamed(const TextureGroup& group, std::uint32_t layer, std::uint32_t slot, TextureKind kind, float u,
                      float v, const UvFootprint& footprint) const;

  LightingConstants lighting_;
  RayQuery query_;
  GgxEnergy ggx_;
  Buffer<std::array<float, 3>> positions_;
  Buffer<std::array<std::uint32_t, 3>> indices_;
  Buffer<std::uint32_t> faceColours_;
  Buffer<std::array<std::uint32_t, 2>> meshOffsets_;
  Buffer<std::uint32_t> instanceMeshes_;
  Buffer<std::uint32_t> normals_;
  Buffer<std::uint32_t> materialWords_;
  Buffer<std::array<std::uint32_t, 4>> faceRecords_;
  Buffer<std::array<float, 4>> textureTable_;
  Buffer<std::array<float, 4>> environment_;
  Buffer<std::array<std::uint32_t, 4>> alias_;
  // The first layers' LayerMaterial, worked out once for the view rather than at every hit.
  static constexpr std::uint32_t kKnownLayers = 64;
  std::array<LayerMaterial, kKnownLayers> knownLayers_;
  TextureGroup albedo_, surfaceMaps_, roughnessMaps_;
  StreamedLevels streamed_;
  bool splitSurfaces_ = false;
  float normalMapStrength_ = 1, roughnessMapWeight_ = 1;
  SamplerState anisotropic_, trilinear_;
  bool octNormals_ = false;
  bool diffuseVariant_ = false;
  bool importance_ = false;
  bool oneColour_ = false;
  V3 oneColourRadiance_;  // with the intensity applied, zero when not finite
  bool mirrored_ = false;
  float rotation_ = 0;
  float columnOffset_ = 0.5f;  // where the map's column 0 starts, in turns, with the rotation
  float environmentScale_ = 1;
};

inline std::uint32_t SceneView::meshOf(std::uint32_t instanceId) const {
  return instanceId < instanceMeshes_.size() ? instanceMeshes_.load(instanceId) : 0u;
}

inline std::uint64_t SceneView::triangleOf(std::uint32_t instanceId, std::uint32_t primitive) const {
  const std::uint32_t mesh = meshOf(instanceId);
  const std::uint32_t first = mesh < meshOffsets_.size() ? meshOffsets_.load(mesh)[1] : 0u;
  return std::uint64_t{first} + primitive;
}

inline void SceneView::prefetchSurface(const TraceHit& hit) const {
  const std::uint64_t triangle = triangleOf(hit.instanceId, hit.primitiveIndex);
  faceRecords_.prefetch(triangle);
  faceColours_.prefetch(triangle);
  normals_.prefetch(3 * triangle);
  normals_.prefetch(3 * triangle + 2);
}

}  // namespace kernels::trace

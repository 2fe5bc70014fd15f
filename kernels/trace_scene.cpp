#include "kernels/trace_scene.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <emmintrin.h>
#include <limits>

#include "kernels/trace_material_blocks.h"
#include "kernels/trace_overrides.h"
#include "platform/half_float.h"

namespace kernels::trace {

namespace {

constexpr std::uint32_t kColumns = 1024, kRows = 512, kTexels = kColumns * kRows;
constexpr std::uint32_t kLayerWords = 28;
// The colour of a face without a colour word.
constexpr std::uint32_t kDefaultFaceColour = 0xffccccccu;
constexpr std::uint32_t kFaceGlass = 1u << 28, kFaceMetal = 1u << 29, kFacePureDiffuse = 1u << 27,
                        kFaceTextured = 1u << 30;
constexpr std::uint32_t kReflectionOn = 1u << 0, kDeltaMirror = 1u << 6, kFloatDiffuse = 1u << 7;
// Flags of a layer's texture-table record (word 0).
constexpr std::uint32_t kNormalMap = 1u << 0, kRoughnessMap = 1u << 1, kFixedRoughness = 1u << 2;

template <typename T>
Buffer<T> optionalBuffer(const DispatchContext& ctx, Reg r) {
  return ctx.bound(r) ? ctx.buffer<T>(r) : Buffer<T>{};
}

template <typename T>
bool loadIf(const Buffer<T>& b, std::uint64_t i, T& out) {
  if (i >= b.size()) return false;
  out = b.load(i);
  return true;
}

float asFloat(std::uint32_t w) { return std::bit_cast<float>(w); }

// The linear value of each sRGB byte.
const std::array<float, 256> srgbTable = [] {
  std::array<float, 256> t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = srgbToLinear(static_cast<float>(i) / 255.0f);
  return t;
}();

V3 decodeColour(std::uint32_t w) {
  return {srgbTable[w & 0xffu], srgbTable[(w >> 8) & 0xffu], srgbTable[(w >> 16) & 0xffu]};
}

// Applies the 3 x 4 object-to-world transform to a direction's normal: the cofactor matrix keeps the
// normal perpendicular to the transformed surface; the determinant's sign keeps its side.
// The cofactor matrix, negated for a mirroring transform; identity without a transform.
// The transform (none, or 3 x 4) neither turns nor scales: most instances are placed so. The three
// rows are compared at once (the translation column, lane 3, is left out).
inline bool unturned(const float* m) {
  if (!m) return true;
  const __m128 same = _mm_and_ps(_mm_and_ps(_mm_cmpeq_ps(_mm_loadu_ps(m), _mm_setr_ps(1, 0, 0, 0)),
                                            _mm_cmpeq_ps(_mm_loadu_ps(m + 4), _mm_setr_ps(0, 1, 0, 0))),
                                 _mm_cmpeq_ps(_mm_loadu_ps(m + 8), _mm_setr_ps(0, 0, 1, 0)));
  return (_mm_movemask_ps(same) & 7) == 7;
}

struct NormalTransform {
  std::array<float, 9> c{1, 0, 0, 0, 1, 0, 0, 0, 1};
  bool identity = true;
  explicit NormalTransform(const float* m) {
    if (unturned(m)) return;
    const float a = m[0], b = m[1], cc = m[2], d = m[4], e = m[5], f = m[6], g = m[8], h = m[9], i = m[10];
    identity = false;
    c = {e * i - f * h, f * g - d * i, d * h - e * g, cc * h - b * i, a * i - cc * g, b * g - a * h,
         b * f - cc * e, cc * d - a * f, a * e - b * d};
    const float det = a * c[0] + b * c[1] + cc * c[2];
    if (det < 0.0f) {
      for (float& v : c) v = -v;
    }
  }
  V3 operator()(V3 n) const {
    if (identity) return n;
    return {c[0] * n.x + c[3] * n.y + c[6] * n.z, c[1] * n.x + c[4] * n.y + c[7] * n.z,
            c[2] * n.x + c[5] * n.y + c[8] * n.z};
  }
};

// The texture coordinates of a face's three corners: half-float u in bits 0..15 of its first three
// words, v in bits 16..31, widened all at once: u0 v0 u1 v1, u2 v2.
struct FaceUvs {
  std::array<float, 2> t0, t1, t2;
};
FaceUvs cornerUvs(const std::array<std::uint32_t, 4>& face) {
  const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(face.data()));
  alignas(16) std::array<float, 8> f;
  _mm_store_ps(f.data(), platform::halvesToFloats(_mm_unpacklo_epi16(words, _mm_setzero_si128())));
  _mm_store_ps(f.data() + 4, platform::halvesToFloats(_mm_unpackhi_epi16(words, _mm_setzero_si128())));
  return {{f[0], f[1]}, {f[2], f[3]}, {f[4], f[5]}};
}

std::array<float, 2> faceUv(const std::array<std::uint32_t, 4>& face, float b1, float b2) {
  const auto [t0, t1, t2] = cornerUvs(face);
  const float b0 = 1.0f - b1 - b2;
  return {t0[0] * b0 + t1[0] * b1 + t2[0] * b2, t0[1] * b0 + t1[1] * b1 + t2[1] * b2};
}

// The value of each signed 10-bit normal component (two's complement), max(-1, v / 511).
const std::array<float, 1024> kTenBitComponents = [] {
  std::array<float, 1024> t{};
  for (std::int32_t i = 0; i < 1024; ++i) t[i] = std::max(-1.0f, ((i & 0x200) ? i - 0x400 : i) / 511.0f);
  return t;
}();

// a where the mask is set, b elsewhere.
inline __m128 selectLanes(__m128 mask, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }

// The components of four 10-bit normal words at the given shift, looked up rather than divided: the
// divisions would stand first in the chain every hit waits for.
inline __m128 tenBitLanes(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2, std::uint32_t w3, int shift) {
  const float* t = kTenBitComponents.data();
  return _mm_setr_ps(t[(w0 >> shift) & 0x3ffu], t[(w1 >> shift) & 0x3ffu], t[(w2 >> shift) & 0x3ffu], t[(w3 >> shift) & 0x3ffu]);
}

// All bits set in the lanes whose word is not zero (a zero word of the 10-bit form is no normal).
inline __m128 nonZeroWords(__m128i words) {
  return _mm_castsi128_ps(_mm_xor_si128(_mm_cmpeq_epi32(words, _mm_setzero_si128()), _mm_set1_epi32(-1)));
}

// Corner normals (x, y, z) made unit lane by lane: one of no length becomes +z, a lane not kept zero.
inline void unitCorners(__m128 x, __m128 y, __m128 z, __m128 keep, __m128& nx, __m128& ny, __m128& nz) {
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 l = _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(x, x), _mm_mul_ps(y, y)), _mm_mul_ps(z, z)));
  const __m128 inv = _mm_div_ps(one, l), positive = _mm_cmpgt_ps(l, _mm_setzero_ps());
  nx = _mm_and_ps(keep, _mm_and_ps(positive, _mm_mul_ps(x, inv)));
  ny = _mm_and_ps(keep, _mm_and_ps(positive, _mm_mul_ps(y, inv)));
  nz = _mm_and_ps(keep, selectLanes(positive, _mm_mul_ps(z, inv), one));
}

// The shading normal at barycentrics (u, v) of a face from its three corner words (see
// trace_scene.h): the corners are decoded side by side, one in each vector lane, each made unit (a
// zero-length one becomes +z; a zero word of the 10-bit form stays the zero vector), then blended.
// A face whose corners share one word (a flat face) has that corner's normal everywhere.
V3 cornerNormal(const std::uint32_t* words, bool oct, float u, float v) {
  const __m128i w = _mm_setr_epi32(static_cast<int>(words[0]), static_cast<int>(words[1]),
                                   static_cast<int>(words[2]), 0);
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), minusOne = _mm_set1_ps(-1.0f);
  __m128 x, y, z, keep;
  if (oct) {
    const __m128 scale = _mm_set1_ps(32767.0f), signBit = _mm_set1_ps(-0.0f);
    x = _mm_max_ps(_mm_div_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_slli_epi32(w, 16), 16)), scale), minusOne);
    y = _mm_max_ps(_mm_div_ps(_mm_cvtepi32_ps(_mm_srai_epi32(w, 16)), scale), minusOne);
    const __m128 ax = _mm_andnot_ps(signBit, x), ay = _mm_andnot_ps(signBit, y);
    z = _mm_sub_ps(_mm_sub_ps(one, ax), ay);
    // The lower half of the octahedron folded out.
    const __m128 folded = _mm_cmplt_ps(z, zero);
    const __m128 fx = _mm_mul_ps(_mm_sub_ps(one, ay), _mm_or_ps(_mm_and_ps(x, signBit), one));
    const __m128 fy = _mm_mul_ps(_mm_sub_ps(one, ax), _mm_or_ps(_mm_and_ps(y, signBit), one));
    x = selectLanes(folded, fx, x);
    y = selectLanes(folded, fy, y);
    keep = _mm_castsi128_ps(_mm_set1_epi32(-1));
  } else {
    // (The fourth lane's word is 0, whose components are 0.)
    x = tenBitLanes(words[0], words[1], words[2], 0, 0);
    y = tenBitLanes(words[0], words[1], words[2], 0, 10);
    z = tenBitLanes(words[0], words[1], words[2], 0, 20);
    keep = nonZeroWords(w);
  }
  __m128 nx, ny, nz, nw = zero;
  unitCorners(x, y, z, keep, nx, ny, nz);
  _MM_TRANSPOSE4_PS(nx, ny, nz, nw);  // now one corner a vector
  __m128 n = nx;
  if (!(words[0] == words[1] && words[1] == words[2])) {
    n = _mm_add_ps(_mm_add_ps(_mm_mul_ps(nx, _mm_set1_ps(1.0f - u - v)), _mm_mul_ps(ny, _mm_set1_ps(u))),
                   _mm_mul_ps(nz, _mm_set1_ps(v)));
  }
  return {_mm_cvtss_f32(n), _mm_cvtss_f32(_mm_shuffle_ps(n, n, 1)), _mm_cvtss_f32(_mm_movehl_ps(n, n))};
}

V3 transformVector(const float* m, V3 v) {
  if (!m) return v;
  return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[4] * v.x + m[5] * v.y + m[6] * v.z,
          m[8] * v.x + m[9] * v.y + m[10] * v.z};
}

// The texture-space footprint of a round spot of the given width on the triangle, seen along dir:
// one axis across the view (width), one along it, stretched by the slant (width / |cos|). The spot's
// world axes are carried into UV space by the triangle's own map from edges to UV differences.
UvFootprint footprintOf(V3 e1, V3 e2, const std::array<std::uint32_t, 4>& face, V3 normal, V3 dir, float width) {
  if (!(width > 0.0f)) return {};
  const auto [t0, t1, t2] = cornerUvs(face);
  const float du1 = t1[0] - t0[0], dv1 = t1[1] - t0[1], du2 = t2[0] - t0[0], dv2 = t2[1] - t0[1];
  const float a = dot(e1, e1), b = dot(e1, e2), c = dot(e2, e2), det = a * c - b * b;
  if (!(std::abs(det) > 1e-30f)) return {};
  const float cosT = std::max(std::abs(dot(dir, normal)), 0.05f);
  V3 along = dir - normal * dot(dir, normal);
  if (dot(along, along) < 1e-12f) along = e1;
  along = normalize(along);
  const V3 across = normalize(cross(normal, along));
  auto toUv = [&](V3 w, float& du, float& dv) {
    const float p = dot(w, e1), q = dot(w, e2);
    const float x = (c * p - b * q) / det, y = (a * q - b * p) / det;
    du = x * du1 + y * du2;
    dv = x * dv1 + y * dv2;
  };
  UvFootprint f;
  toUv(across * width, f.dudx, f.dvdx);
  toUv(along * (width / cosT), f.dudy, f.dvdy);
  return f;
}

// What the vector lanes read of four hits (lane k: hit k): the barycentrics, the hit's normal, and
// either the corner words with their ten-bit components (corner, then x y z) or, for the octahedral
// form, the blend already made. Put together in registers: four small stores read back as one vector
// would wait for each other.
struct HitLanes {
  __m128 u, v, normal[3];
  __m128i words[3];
  __m128 corner[3][3];
  __m128 object[3];
};
// What they give: the blend, its unit vector, the geometric normal and the shading normal (x y z
// each, in the order of ShadingNormal's first 48 bytes), the lanes whose blend is usable and the lanes
// whose hit carries a normal.
struct NormalLanes {
  __m128 value[12];
  std::uint32_t usable = 0, hasNormal = 0;
};

// normalize() in four lanes: a vector of no length becomes +z. Returns the squared lengths.
inline __m128 unitLanes(__m128 x, __m128 y, __m128 z, __m128& ux, __m128& uy, __m128& uz) {
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  const __m128 l2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(x, x), _mm_mul_ps(y, y)), _mm_mul_ps(z, z));
  const __m128 l = _mm_sqrt_ps(l2);
  const __m128 positive = _mm_cmpgt_ps(l, zero), inv = _mm_div_ps(one, l);
  ux = selectLanes(positive, _mm_mul_ps(x, inv), zero);
  uy = selectLanes(positive, _mm_mul_ps(y, inv), zero);
  uz = selectLanes(positive, _mm_mul_ps(z, inv), one);
  return l2;
}

// The normals of the four lanes (SceneView::shadingNormals, cornerNormal's and surface()'s operations
// lane by lane).
[[gnu::always_inline]] inline void normalsOfFour(const HitLanes& in, bool oct, std::uint32_t present, NormalLanes& out) {
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), signBit = _mm_set1_ps(-0.0f);
  const __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
  const __m128 bu = in.u, bv = in.v;
  __m128 nx, ny, nz;
  if (oct) {
    nx = in.object[0];
    ny = in.object[1];
    nz = in.object[2];
  } else {
    // Each corner made unit (a zero word stays zero), then the blend where the corners differ.
    __m128i w[3];
    __m128 cx[3], cy[3], cz[3];
    for (int c = 0; c < 3; ++c) {
      w[c] = in.words[c];
      unitCorners(in.corner[c][0], in.corner[c][1], in.corner[c][2], nonZeroWords(w[c]), cx[c], cy[c], cz[c]);
    }
    const __m128 flat = _mm_castsi128_ps(_mm_and_si128(_mm_cmpeq_epi32(w[0], w[1]), _mm_cmpeq_epi32(w[0], w[2])));
    const __m128 b0 = _mm_sub_ps(_mm_sub_ps(one, bu), bv);
    __m128* blended[3] = {&nx, &ny, &nz};
    const __m128* parts[3] = {cx, cy, cz};
    for (int d = 0; d < 3; ++d) {
      const __m128* p = parts[d];
      *blended[d] = selectLanes(flat, p[0], _mm_add_ps(_mm_add_ps(_mm_mul_ps(p[0], b0), _mm_mul_ps(p[1], bu)), _mm_mul_ps(p[2], bv)));
    }
  }
  __m128 ux, uy, uz, gx, gy, gz;
  const __m128 l2 = unitLanes(nx, ny, nz, ux, uy, uz);
  const __m128 g2 = unitLanes(in.normal[0], in.normal[1], in.normal[2], gx, gy, gz);
  const std::uint32_t usable = static_cast<std::uint32_t>(_mm_movemask_ps(_mm_cmpgt_ps(l2, _mm_set1_ps(1e-8f)))) & present;
  // The unit blend turned to the geometric normal's side, where it is usable and finite.
  const __m128 turn = _mm_and_ps(signBit, _mm_cmplt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(ux, gx), _mm_mul_ps(uy, gy)), _mm_mul_ps(uz, gz)), zero));
  const __m128 sx = _mm_xor_ps(ux, turn), sy = _mm_xor_ps(uy, turn), sz = _mm_xor_ps(uz, turn);
  const __m128 finiteLanes = _mm_and_ps(_mm_and_ps(_mm_cmplt_ps(_mm_andnot_ps(signBit, sx), infinity),
                                                   _mm_cmplt_ps(_mm_andnot_ps(signBit, sy), infinity)),
                                        _mm_cmplt_ps(_mm_andnot_ps(signBit, sz), infinity));
  const __m128 usableLanes = _mm_castsi128_ps(
      _mm_cmpgt_epi32(_mm_and_si128(_mm_set1_epi32(static_cast<int>(usable)), _mm_setr_epi32(1, 2, 4, 8)), _mm_setzero_si128()));
  const __m128 shade = _mm_and_ps(finiteLanes, usableLanes);
  const __m128 values[12] = {nx, ny, nz, ux, uy, uz, gx, gy, gz, selectLanes(shade, sx, gx), selectLanes(shade, sy, gy),
                             selectLanes(shade, sz, gz)};
  for (int i = 0; i < 12; ++i) out.value[i] = values[i];
  out.usable = usable;
  out.hasNormal = static_cast<std::uint32_t>(_mm_movemask_ps(_mm_cmpgt_ps(g2, zero)));
}

}  // namespace

SceneView::SceneView(const DispatchContext& ctx)
    : lighting_(ctx.constants<LightingConstants>(kLightingConstantsReg)),
      query_(ctx, kSceneReg, kMovingSceneReg) {
  if (ctx.bound(kGgxEnergyReg)) ggx_ = GgxEnergy(ctx.texture(kGgxEnergyReg));
  positions_ = optionalBuffer<std::array<float, 3>>(ctx, kPositionsReg);
  indices_ = optionalBuffer<std::array<std::uint32_t, 3>>(ctx, kIndicesReg);
  faceColours_ = optionalBuffer<std::uint32_t>(ctx, kFaceColoursReg);
  meshOffsets_ = optionalBuffer<std::array<std::uint32_t, 2>>(ctx, kMeshOffsetsReg);
  instanceMeshes_ = optionalBuffer<std::uint32_t>(ctx, kInstanceMeshesReg);
  normals_ = optionalBuffer<std::uint32_t>(ctx, kShadingNormalsReg);
  materialWords_ = optionalBuffer<std::uint32_t>(ctx, kMaterialRecordsReg);
  faceRecords_ = optionalBuffer<std::array<std::uint32_t, 4>>(ctx, kMaterialFacesReg);
  textureTable_ = optionalBuffer<std::array<float, 4>>(ctx, kTextureTableReg);
  environment_ = optionalBuffer<std::array<float, 4>>(ctx, kEnvironmentReg);
  alias_ = optionalBuffer<std::array<std::uint32_t, 4>>(ctx, kEnvironmentAliasReg);
  albedo_ = TextureGroup(ctx, 0);
  surfaceMaps_ = TextureGroup(ctx, 1);
  roughnessMaps_ = TextureGroup(ctx, 2);
  streamed_ = StreamedLevels(ctx);
  std::array<float, 4> header{};
  splitSurfaces_ = loadIf(textureTable_, 0, header) && (std::bit_cast<std::uint32_t>(header[2]) & 1u);
  auto setting = [&](SettingOffset offset, float low, float high) {
    const float v = lighting_.setting(offset);
    return std::isfinite(v) ? std::clamp(v, low, high) : 1.0f;
  };
  normalMapStrength_ = setting(lighting::normalMapStrength, 0.0f, 10.0f);
  roughnessMapWeight_ = setting(lighting::roughnessMapWeight, 0.0f, 1.0f);
  trilinear_ = SamplerState::of(ctx.staticSampler(0));
  anisotropic_ = SamplerState::of(ctx.staticSampler(1));
  octNormals_ = ctx.variant("oct");
  diffuseVariant_ = ctx.variant("diffuse");
  mirrored_ = (lighting_.flags & 1u) != 0;
  rotation_ = lighting_.setting(lighting::environmentRotation);
  if (!std::isfinite(rotation_)) rotation_ = 0.0f;
  columnOffset_ = 0.5f + rotation_ / 360.0f;
  environmentScale_ = lighting_.setting(lighting::environmentIntensity);
  if (!(environmentScale_ >= 0.0f) || !std::isfinite(environmentScale_)) environmentScale_ = 0.0f;
  oneColour_ = (lighting_.optionWord & kOptionOneColourEnvironment) && environment_.size() >= kTexels;
  if (oneColour_) {
    const std::array<float, 4> t = environment_.load(0);
    oneColourRadiance_ = V3{t[0], t[1], t[2]} * environmentScale_;
    if (!finite(oneColourRadiance_)) oneColourRadiance_ = {};
  }
  // The alias table of a map of one colour draws directions uniformly over the sphere (luminance times
  // solid angle is solid angle), so such a map is sampled uniformly without reading it.
  importance_ = lighting_.environmentWord != 0 && alias_.size() >= kTexels && !oneColour_;
  for (std::uint32_t l = 0; l < kKnownLayers; ++l) knownLayers_[l] = layerMaterial(l);
}

[[gnu::always_inline]] inline std::span<std::uint32_t> SceneView::layerWords(std::uint32_t layer) const {
  const std::uint64_t first = std::uint64_t{layer} * kLayerWords;
  return first + kLayerWords <= materialWords_.size() ? materialWords_.span(first, kLayerWords) : std::span<std::uint32_t>{};
}

namespace {

// The radiance of a layer record's emission words (4..6, flags in 7: bit 0 set, bit 7 clear), or zero.
// Inline, and the flags first: most layers emit nothing, and their radiance is never read.
[[gnu::always_inline]] inline V3 emissionOf(std::span<const std::uint32_t> words) {
  if (words.empty() || (words[7] & 0x81u) != 1u) return {};
  const V3 e{asFloat(words[4]), asFloat(words[5]), asFloat(words[6])};
  if (!finite(e) || !(maxComponent(e) > 0.0f)) return {};
  return {std::max(e.x, 0.0f), std::max(e.y, 0.0f), std::max(e.z, 0.0f)};
}

}  // namespace

V3 SceneView::emission(std::uint32_t layer) const { return emissionOf(layerWords(layer)); }

bool SceneView::shadowTransmission(std::uint32_t instanceId, std::uint32_t primitive, V3& transmission) const {
  std::array<std::uint32_t, 4> face{};
  if (!loadIf(faceRecords_, triangleOf(instanceId, primitive), face) || !(face[3] & kFaceGlass)) return false;
  const std::span<std::uint32_t> words = layerWords(face[3] & 0xffffu);
  if (words.empty() || !(words[19] & 1u)) return false;
  transmission = {asFloat(words[16]), asFloat(words[17]), asFloat(words[18])};
  return finite(transmission);
}

[[gnu::always_inline]] inline bool SceneView::texturedLayer(std::uint32_t faceWord3, std::uint32_t& albedoLayer) const {
  const std::uint32_t layer = faceWord3 & 0xffffu;
  if (!(faceWord3 & kFaceTextured) || layer == 0 || !albedo_.holds(layer - 1)) return false;
  albedoLayer = layer - 1;
  return true;
}

[[gnu::always_inline]] inline bool SceneView::surfaceLayer(std::uint32_t layer, std::uint32_t flags, std::uint32_t& slice) const {
  if (layer == 0 || !(flags & (kNormalMap | kRoughnessMap)) || !surfaceMaps_.any()) return false;
  slice = splitSurfaces_ ? flags >> 16 : layer - 1;
  return surfaceMaps_.holds(slice);
}

void SceneView::applySurfaceMaps(std::uint32_t slice, const std::array<float, 4>& entry, V3 dpdu, V3 dpdv,
                                 const UvFootprint& footprint, Surface& out) const {
  const std::uint32_t flags = std::bit_cast<std::uint32_t>(entry[0]);
  const Rgba texel = sampleStreamed(surfaceMaps_, slice, out.layer, TextureKind::surface, out.u, out.v, footprint);
  if (flags & kNormalMap) {
    float strength = entry[2] * normalMapStrength_;
    if (!(strength >= 0.0f) || !std::isfinite(strength)) strength = 0.0f;
    const float mx = texel[0] * 2.0f - 1.0f, my = texel[1] * 2.0f - 1.0f;
    const float x = mx * strength, y = my * strength;
    // Two-channel maps carry x and y of a unit normal; z follows from them.
    const float z = splitSurfaces_ ? std::sqrt(std::max(0.0f, 1.0f - mx * mx - my * my)) : texel[2] * 2.0f - 1.0f;
    // The tangent frame about the shading normal, made orthonormal.
    const V3 n = out.shadingNormal;
    // A u direction along the normal leaves no frame to bend in.
    const V3 along = dpdu - n * dot(n, dpdu);
    if (dot(along, along) > 1e-8f * dot(dpdu, dpdu)) {
      const V3 t = normalize(along);
      V3 b = dpdv - n * dot(n, dpdv) - t * dot(t, dpdv);
      b = dot(b, b) > 1e-8f * dot(dpdv, dpdv) ? normalize(b) : cross(n, t);
      const V3 bent = normalize(t * x + b * y + n * z);
      // A bent normal must stay on the side of the surface the face's normal is on.
      if (finite(bent) && dot(bent, out.normal) > 1e-3f) out.shadingNormal = bent;
    }
  }
  if ((flags & kRoughnessMap) && !(flags & kFixedRoughness)) {
    float mapped = texel[3];
    if (splitSurfaces_) {
      mapped = roughnessMaps_.holds(slice)
                   ? sampleStreamed(roughnessMaps_, slice, out.layer, TextureKind::surface, out.u, out.v, footprint)[0]
                   : -1.0f;
    }
    if (mapped >= 0.0f && mapped <= 1.0f) {
      const float roughness = std::sqrt(std::max(out.material.alpha, 0.0f));
      const float r = std::clamp(roughness + (mapped - roughness) * roughnessMapWeight_, 0.02f, 1.0f);
      out.material.alpha = r * r;
    }
  }
}

Rgba SceneView::sampleStreamed(const TextureGroup& group, std::uint32_t layer, std::uint32_t slot, TextureKind kind,
                               float u, float v, const UvFootprint& footprint) const {
  if (!streamed_.on()) return group.sample(layer, u, v, footprint, anisotropic_);
  float wanted = INFINITY;
  const Rgba texel = group.sample(layer, u, v, footprint, anisotropic_, streamed_.finest(slot, kind), &wanted);
  streamed_.want(slot, kind, wanted);
  return texel;
}

bool SceneView::opaqueAt(std::uint32_t instanceId, std::uint32_t primitive, float u, float v) const {
  const std::uint64_t triangle = triangleOf(instanceId, primitive);
  std::array<std::uint32_t, 4> face{};
  if (!loadIf(faceRecords_, triangle, face) || !(face[3] & kFaceTextured)) return true;
  std::uint32_t albedoLayer = 0;
  if (texturedLayer(face[3], albedoLayer)) {
    const std::array<float, 2> uv = faceUv(face, u, v);
    const std::uint32_t finest = streamed_.finest(albedoLayer + 1, TextureKind::albedo);
    return albedo_.sampleSharpAlpha(albedoLayer, uv[0], uv[1], trilinear_, finest) >= 0.5f;
  }
  std::uint32_t colour = 0xffffffffu;
  loadIf(faceColours_, triangle, colour);
  return (colour >> 24) >= 128;
}

SceneView::LayerMaterial SceneView::layerMaterial(std::uint32_t layerIndex) const {
  LayerMaterial l;
  float roughness = 0.5f, ior = 1.5f, glassIor = 1.5f;
  const std::span<std::uint32_t> layer = layerWords(layerIndex);
  if (!layer.empty()) {
    l.present = true;
    ior = glassIor = asFloat(layer[0]);
    l.transmission = {asFloat(layer[1]), asFloat(layer[2]), asFloat(layer[3])};
    l.emission = emissionOf(layer);
    l.emissive = maxComponent(l.emission) > 0.0f;
    l.specular = {asFloat(layer[20]), asFloat(layer[21]), asFloat(layer[22])};
    l.reflectionFlags = layer[24] & 0x3ffu;
    l.floatDiffuse = (l.reflectionFlags & kFloatDiffuse) != 0;
    l.diffuse = {asFloat(layer[25]), asFloat(layer[26]), asFloat(layer[27])};
    // Glass keeps the optics IOR; a reflection takes its own.
    if (l.reflectionFlags & kReflectionOn) ior = asFloat(layer[23]);
    // A word 24 below 1024 has no extension block.
    l.block = layer[24] >= 1024u;
  }
  // The layer's texture-table record: its tint and colour correction (flag bits 3 and 9) and roughness.
  std::array<float, 4> table{};
  if (layerIndex != 0 && loadIf(textureTable_, layerIndex, table)) {
    l.recoloured = (std::bit_cast<std::uint32_t>(table[0]) & ((1u << 3) | (1u << 9))) != 0;
    if (table[3] > 0.0f && table[3] <= 1.0f) roughness = table[3];
  }
  const auto usable = [](float v) { return !(v >= 1.0001f) || !std::isfinite(v) ? 1.0001f : v; };
  l.ior = usable(ior);
  l.glassIor = usable(glassIor);
  l.alpha = roughness * roughness;
  return l;
}

void SceneView::capMaterial(std::uint32_t layer, V3 base, Surface& out, const UvFootprint& footprint) const {
  // A face of the layer, textured when the layer has an albedo texture, without a colour of its own.
  material(std::numeric_limits<std::uint32_t>::max(), {0, 0, 0, (layer & 0xffffu) | kFaceTextured}, out, footprint, &base);
}

[[gnu::always_inline]] inline void SceneView::material(std::uint32_t triangle, const std::array<std::uint32_t, 4>& face,
                                                     Surface& out, const UvFootprint& footprint, const V3* base,
                                                     const std::uint32_t* colourRead) const {
  // Values the material reads again are kept in locals and stored once: a field stored part by part
  // and read back as a whole waits for the stores.
  const std::uint32_t faceWord3 = face[3];
  const std::uint32_t layerIndex = faceWord3 & 0xffffu;
  Material& m = out.material;
  std::uint32_t colour = kDefaultFaceColour;
  if (colourRead) {
    colour = *colourRead;
  } else {
    loadIf(faceColours_, triangle, colour);
  }
  V3 baseColour = base ? *base : decodeColour(colour);
  out.layer = layerIndex;
  std::uint32_t albedoLayer = 0;
  const bool textured = texturedLayer(faceWord3, albedoLayer);
  if (textured) {
    const Rgba t = sampleStreamed(albedo_, albedoLayer, albedoLayer + 1, TextureKind::albedo, out.u, out.v, footprint);
    baseColour = {t[0], t[1], t[2]};
  }

  LayerMaterial unknown;
  if (layerIndex >= kKnownLayers) unknown = layerMaterial(layerIndex);
  const LayerMaterial& layer = layerIndex < kKnownLayers ? knownLayers_[layerIndex] : unknown;
  const std::uint32_t reflectionFlags = layer.reflectionFlags;
  V3 specular = m.specular;
  if (layer.present) {
    m.transmission = layer.transmission;
    m.emission = layer.emission;
    m.emissive = layer.emissive;
    specular = layer.specular;
    m.specular = specular;
    if (diffuseVariant_ && !textured && layer.floatDiffuse) baseColour = layer.diffuse;
  }
  if (layer.recoloured) baseColour = overrideBaseColour(textureTable_, layerIndex, baseColour);
  m.ior = (faceWord3 & kFaceGlass) ? layer.glassIor : layer.ior;
  m.alpha = layer.alpha;

  if (faceWord3 & kFaceGlass) {
    m.lobes = Lobes::glass;
  } else if (faceWord3 & kFaceMetal) {
    m.lobes = Lobes::metal;
    baseColour = baseColour * specular;
  } else if (reflectionFlags & kDeltaMirror) {
    m.lobes = Lobes::mirror;
  } else if ((faceWord3 & kFacePureDiffuse) || !(reflectionFlags & kReflectionOn)) {
    m.lobes = Lobes::diffuse;
  } else {
    m.lobes = Lobes::coated;
  }
  m.base = baseColour;
  if (layer.block) applyMaterialBlock(materialWords_, layerWords(layerIndex), out);
}

bool SceneView::frontFace(const TraceRay& ray, const TraceHit& hit) const {
  V3 normal{hit.normal[0], hit.normal[1], hit.normal[2]};
  if (!(dot(normal, normal) > 0.0f)) {
    Surface s;
    if (!surface(ray, hit, s)) return true;
    normal = s.normal;
  } else {
    normal = NormalTransform(query_.objectToWorld(hit.instanceIndex))(normal);
  }
  return dot(normal, V3{ray.direction[0], ray.direction[1], ray.direction[2]}) < 0.0f;
}

// The four normals of a record are its first 48 bytes, in NormalLanes' order.
static_assert(offsetof(ShadingNormal, object) == 0 && offsetof(ShadingNormal, unit) == 12 &&
              offsetof(ShadingNormal, geometric) == 24 && offsetof(ShadingNormal, shading) == 36 &&
              offsetof(ShadingNormal, triangle) >= 48);

void SceneView::shadingNormals(const TraceHit* hits, const std::uint32_t* which, std::uint32_t n, ShadingNormal* out) const {
  static constexpr std::uint32_t kNoWords[3] = {0, 0, 0};
  constexpr std::uint32_t kChunk = 64;
  const std::uint32_t* normalWords = normals_.size() >= 3 ? normals_.span(0, normals_.size()).data() : nullptr;
  std::array<std::array<std::uint32_t, 3>, kChunk> cornerWords;
  std::array<std::uint64_t, kChunk> triangles;
  HitLanes in;
  NormalLanes lanes;
  std::uint32_t lastInstance = platform::cpu_device::kNoHit;
  bool lastInPlace = true;
  for (std::uint32_t chunk = 0; chunk < n; chunk += kChunk) {
    const std::uint32_t count = std::min(kChunk, n - chunk);
    // The hits' triangles and corner words first, in a loop of loads only, so that the cache misses
    // of many hits are on the way at once (zero words for a hit without corner normals).
    std::uint32_t present[kChunk / 32] = {};
    for (std::uint32_t k = 0; k < count; ++k) {
      const TraceHit& hit = hits[which[chunk + k]];
      const std::uint64_t triangle = triangleOf(hit.instanceId, hit.primitiveIndex);
      const bool has = 3 * triangle + 2 < normals_.size();
      const std::uint32_t* corner = has ? normalWords + 3 * triangle : kNoWords;
      triangles[k] = triangle;
      cornerWords[k] = {corner[0], corner[1], corner[2]};
      // Successive hits mostly share their instance.
      if (hit.instanceIndex != lastInstance) {
        lastInstance = hit.instanceIndex;
        lastInPlace = unturned(query_.objectToWorld(lastInstance));
      }
      ShadingNormal& s = out[chunk + k];
      s.inPlace = lastInPlace;
      s.face = {};
      loadIf(faceRecords_, triangle, s.face);
      s.colour = kDefaultFaceColour;
      loadIf(faceColours_, triangle, s.colour);
      present[k / 32] |= static_cast<std::uint32_t>(has) << (k % 32);
    }
    for (std::uint32_t first = 0; first < count;) {
      const std::uint32_t m = std::min(4u, count - first);
      // Lanes past the last hit repeat the first and are not stored.
      const std::uint32_t j[4] = {first, first + (1 < m ? 1 : 0), first + (2 < m ? 2 : 0), first + (3 < m ? 3 : 0)};
      const TraceHit* h[4];
      std::uint32_t lanePresent = 0;
      for (std::uint32_t k = 0; k < 4; ++k) {
        h[k] = &hits[which[chunk + j[k]]];
        lanePresent |= (present[j[k] / 32] >> (j[k] % 32) & 1u) << k;
      }
      in.u = _mm_setr_ps(h[0]->u, h[1]->u, h[2]->u, h[3]->u);
      in.v = _mm_setr_ps(h[0]->v, h[1]->v, h[2]->v, h[3]->v);
      for (int d = 0; d < 3; ++d) in.normal[d] = _mm_setr_ps(h[0]->normal[d], h[1]->normal[d], h[2]->normal[d], h[3]->normal[d]);
      if (octNormals_) {
        // The octahedral form one hit at a time, as surface() does it.
        V3 object[4];
        for (std::uint32_t k = 0; k < 4; ++k) {
          object[k] = (lanePresent >> k & 1u) ? cornerNormal(cornerWords[j[k]].data(), true, h[k]->u, h[k]->v) : V3{};
        }
        in.object[0] = _mm_setr_ps(object[0].x, object[1].x, object[2].x, object[3].x);
        in.object[1] = _mm_setr_ps(object[0].y, object[1].y, object[2].y, object[3].y);
        in.object[2] = _mm_setr_ps(object[0].z, object[1].z, object[2].z, object[3].z);
      } else {
        const std::array<std::uint32_t, 3>& w0 = cornerWords[j[0]];
        const std::array<std::uint32_t, 3>& w1 = cornerWords[j[1]];
        const std::array<std::uint32_t, 3>& w2 = cornerWords[j[2]];
        const std::array<std::uint32_t, 3>& w3 = cornerWords[j[3]];
        for (int c = 0; c < 3; ++c) {
          in.words[c] = _mm_setr_epi32(static_cast<int>(w0[c]), static_cast<int>(w1[c]), static_cast<int>(w2[c]),
                                       static_cast<int>(w3[c]));
          for (int d = 0; d < 3; ++d) in.corner[c][d] = tenBitLanes(w0[c], w1[c], w2[c], w3[c], 10 * d);
        }
      }
      normalsOfFour(in, octNormals_, lanePresent, lanes);
      // Each hit's 48 bytes of normals (object, unit, geometric, shading) in three 16-byte moves:
      // the twelve lane vectors, four at a time, turned into one vector a hit.
      __m128 part[3][4];
      for (int q = 0; q < 3; ++q) {
        __m128 r0 = lanes.value[4 * q], r1 = lanes.value[4 * q + 1], r2 = lanes.value[4 * q + 2], r3 = lanes.value[4 * q + 3];
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        part[q][0] = r0, part[q][1] = r1, part[q][2] = r2, part[q][3] = r3;
      }
      for (std::uint32_t k = 0; k < m; ++k) {
        ShadingNormal& s = out[chunk + first + k];
        auto* bytes = reinterpret_cast<unsigned char*>(&s);
        for (int q = 0; q < 3; ++q) std::memcpy(bytes + 16 * q, &part[q][k], 16);
        s.triangle = triangles[first + k];
        s.usable = (lanes.usable >> k & 1u) != 0;
        s.hasNormal = (lanes.hasNormal >> k & 1u) != 0;
      }
      first += m;
    }
  }
}

bool SceneView::surface(const TraceRay& ray, const TraceHit& hit, Surface& out, float footprint,
                        const ShadingNormal* given) const {
  const std::uint64_t triangle = given ? given->triangle : triangleOf(hit.instanceId, hit.primitiveIndex);
  if (triangle >= indices_.size()) return false;
  std::array<std::uint32_t, 4> face{};
  if (given) {
    face = given->face;
  } else {
    loadIf(faceRecords_, triangle, face);
  }
  const bool textured = (face[3] & kFaceTextured) && albedo_.any();
  std::array<float, 4> entry{};
  std::uint32_t slice = 0;
  // Layer 0 has no surface maps: its faces skip the texture table.
  const bool mapped = (face[3] & 0xffffu) != 0 && surfaceMaps_.any() && loadIf(textureTable_, face[3] & 0xffffu, entry) &&
                      surfaceLayer(face[3] & 0xffffu, std::bit_cast<std::uint32_t>(entry[0]), slice);
  // An instance in place whose hit carries its face's normal: shadingNormals() has finished both
  // normals, and nothing here needs the instance's transform.
  const bool finished = given && given->inPlace && given->hasNormal && !(textured || mapped);
  const float* toWorld = finished ? nullptr : query_.objectToWorld(hit.instanceIndex);
  // The corners are read only where the hit does not carry the normal or the texture footprint or
  // the surface maps' tangent frame need the triangle's edges.
  V3 e1, e2;
  V3 normal{hit.normal[0], hit.normal[1], hit.normal[2]};
  if (textured || mapped || !(dot(normal, normal) > 0.0f)) {
    std::array<std::uint32_t, 2> offset{};
    if (!loadIf(meshOffsets_, meshOf(hit.instanceId), offset)) offset = {0, 0};
    const std::array<std::uint32_t, 3> index = indices_.load(triangle);
    std::array<float, 3> p[3];
    for (int k = 0; k < 3; ++k) {
      if (!loadIf(positions_, std::uint64_t{offset[0]} + index[k], p[k])) return false;
    }
    const V3 p0{p[0][0], p[0][1], p[0][2]};
    e1 = V3{p[1][0], p[1][1], p[1][2]} - p0;
    e2 = V3{p[2][0], p[2][1], p[2][2]} - p0;
    normal = cross(e1, e2);
  }
  // The surface is put together in locals and stored once: fields stored one by one and read back
  // as a whole wait for each other.
  V3 geometric, shading;
  if (finished) {
    geometric = given->geometric;
    shading = given->shading;
  } else {
    const NormalTransform toWorldNormal(toWorld);
    geometric = normalize(toWorldNormal(normal));
    shading = geometric;
    auto shadeBy = [&](V3 s) {
      if (dot(s, geometric) < 0.0f) s = -s;
      if (finite(s)) shading = s;
    };
    if (given) {
      if (given->usable) shadeBy(toWorldNormal.identity ? given->unit : normalize(toWorldNormal(given->object)));
    } else if (3 * triangle + 2 < normals_.size()) {
      const V3 n = cornerNormal(normals_.span(3 * triangle, 3).data(), octNormals_, hit.u, hit.v);
      if (dot(n, n) > 1e-8f) shadeBy(normalize(toWorldNormal(n)));
    }
  }
  out.position = V3{ray.origin[0], ray.origin[1], ray.origin[2]} +
                 V3{ray.direction[0], ray.direction[1], ray.direction[2]} * hit.t;
  out.normal = geometric;
  out.shadingNormal = shading;
  out.instance = hit.instanceId;
  out.triangle = static_cast<std::uint32_t>(triangle);
  UvFootprint uvFootprint;
  if (textured || mapped) {
    const std::array<float, 2> uv = faceUv(face, hit.u, hit.v);
    out.u = uv[0];
    out.v = uv[1];
    uvFootprint = footprintOf(transformVector(toWorld, e1), transformVector(toWorld, e2), face, out.normal,
                              V3{ray.direction[0], ray.direction[1], ray.direction[2]}, footprint);
  }
  material(out.triangle, face, out, uvFootprint, nullptr, given ? &given->colour : nullptr);
  if (mapped) {
    // Position by texture coordinate: the edges solved against their UV differences.
    const auto [t0, t1, t2] = cornerUvs(face);
    const float du1 = t1[0] - t0[0], dv1 = t1[1] - t0[1], du2 = t2[0] - t0[0], dv2 = t2[1] - t0[1];
    const float det = du1 * dv2 - du2 * dv1;
    if (std::abs(det) > 1e-12f) {
      const V3 dpdu = transformVector(toWorld, (e1 * dv2 - e2 * dv1) / det);
      const V3 dpdv = transformVector(toWorld, (e2 * du1 - e1 * du2) / det);
      if (finite(dpdu) && finite(dpdv)) applySurfaceMaps(slice, entry, dpdu, dpdv, uvFootprint, out);
    }
  }
  return true;
}

std::uint32_t SceneView::texelOf(V3 d) const {
  std::uint32_t texel = 0;
  texelsOf(&d, &texel, 1);
  return texel;
}

// The texels of four directions at once, one in each vector lane: the polar angle by an acos
// polynomial in |z| times sqrt(1 - |z|) (within 5e-7 radians), the azimuth by an odd atan polynomial
// for the octant's angle, then the octant (within 2e-6 radians), without branches, since the
// directions of a batch of paths point anywhere. Every direction, even one that is not a number,
// gives a texel of the map.
void SceneView::texelsOf(const V3* d, std::uint32_t* out, std::uint32_t n) const {
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), pi = _mm_set1_ps(kPi);
  const __m128 signBit = _mm_set1_ps(-0.0f);
  // Truncation towards zero to int32 lanes; lanes out of range (and NaN) become 0.
  auto truncated = [&](__m128 v) {
    const __m128i i = _mm_cvttps_epi32(v);
    return _mm_andnot_si128(_mm_cmpeq_epi32(i, _mm_set1_epi32(INT32_MIN)), i);
  };
  // min(max(v, 0), limit) on int32 lanes.
  auto clampIndex = [](__m128i v, std::int32_t limit) {
    v = _mm_and_si128(v, _mm_cmpgt_epi32(v, _mm_set1_epi32(-1)));
    const __m128i over = _mm_cmpgt_epi32(v, _mm_set1_epi32(limit));
    return _mm_or_si128(_mm_and_si128(over, _mm_set1_epi32(limit)), _mm_andnot_si128(over, v));
  };
  static constexpr float kAcos[8] = {-0.0012624911f, 0.0066700901f, -0.0170881256f, 0.0308918810f,
                                     -0.0501743046f, 0.0889789874f, -0.2145988016f, 1.5707963050f};
  static constexpr float kAtan[6] = {-0.01172120f, 0.05265332f, -0.11643287f, 0.19354346f, -0.33262347f, 0.99997726f};
  for (std::uint32_t first = 0; first < n; first += 4) {
    const std::uint32_t m = std::min<std::uint32_t>(4, n - first);
    // The lanes are put together in registers (four small stores read back as one vector would wait
    // for each other); missing lanes point up.
    const V3 up{0, 0, 1};
    const V3& d0 = d[first];
    const V3& d1 = m > 1 ? d[first + 1] : up;
    const V3& d2 = m > 2 ? d[first + 2] : up;
    const V3& d3 = m > 3 ? d[first + 3] : up;
    const __m128 x = _mm_setr_ps(d0.x, d1.x, d2.x, d3.x), y = _mm_setr_ps(d0.y, d1.y, d2.y, d3.y),
                 z = _mm_setr_ps(d0.z, d1.z, d2.z, d3.z);
    const __m128 ax = _mm_andnot_ps(signBit, x), ay = _mm_andnot_ps(signBit, y);
    const __m128 largest = _mm_max_ps(ax, ay), smallest = _mm_min_ps(ax, ay);
    const __m128 t = _mm_and_ps(_mm_cmpgt_ps(largest, zero), _mm_div_ps(smallest, largest));
    const __m128 a = _mm_min_ps(one, _mm_andnot_ps(signBit, z));
    __m128 pa = _mm_set1_ps(kAcos[0]);
    for (int k = 1; k < 8; ++k) pa = _mm_add_ps(_mm_mul_ps(pa, a), _mm_set1_ps(kAcos[k]));
    const __m128 s = _mm_mul_ps(t, t);
    __m128 pt = _mm_set1_ps(kAtan[0]);
    for (int k = 1; k < 6; ++k) pt = _mm_add_ps(_mm_mul_ps(pt, s), _mm_set1_ps(kAtan[k]));
    const __m128 r = _mm_mul_ps(pa, _mm_sqrt_ps(_mm_sub_ps(one, a)));
    const __m128 theta = selectLanes(_mm_cmpge_ps(z, zero), r, _mm_sub_ps(pi, r));
    const __m128i row = clampIndex(truncated(_mm_mul_ps(theta, _mm_set1_ps(kRows / kPi))), kRows - 1);
    __m128 phi = _mm_mul_ps(pt, t);
    phi = selectLanes(_mm_cmpgt_ps(ay, ax), _mm_sub_ps(_mm_set1_ps(0.5f * kPi), phi), phi);
    phi = selectLanes(_mm_cmplt_ps(x, zero), _mm_sub_ps(pi, phi), phi);
    phi = _mm_or_ps(_mm_andnot_ps(signBit, phi), _mm_and_ps(signBit, y));
    if (mirrored_) phi = _mm_xor_ps(phi, signBit);
    const __m128 u = _mm_add_ps(_mm_mul_ps(phi, _mm_set1_ps(0.5f / kPi)), _mm_set1_ps(columnOffset_));
    // u - floor(u); values of 2^23 and more are whole already.
    __m128 whole = _mm_cvtepi32_ps(_mm_cvttps_epi32(u));
    whole = _mm_sub_ps(whole, _mm_and_ps(_mm_cmpgt_ps(whole, u), one));
    whole = selectLanes(_mm_cmplt_ps(_mm_andnot_ps(signBit, u), _mm_set1_ps(8388608.0f)), whole, u);
    const __m128 turn = _mm_sub_ps(u, whole);
    const __m128i column = clampIndex(truncated(_mm_mul_ps(turn, _mm_set1_ps(static_cast<float>(kColumns)))), kColumns - 1);
    alignas(16) std::uint32_t texels[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(texels), _mm_add_epi32(_mm_slli_epi32(row, 10), column));
    static_assert(kColumns == 1u << 10);
    for (std::uint32_t k = 0; k < m; ++k) out[first + k] = texels[k];
  }
}

void SceneView::environmentTexels(const V3* directions, std::uint32_t* out, std::uint32_t n) const {
  if (environment_.size() < kTexels || oneColour_) {
    std::fill_n(out, n, oneColour_ ? 0u : kNoTexel);
    return;
  }
  texelsOf(directions, out, n);
  // The densities of these texels are read next, one ray at a time: their records are asked for now,
  // all together, so that those reads find them in the caches.
  if (importance_) {
    const std::array<std::uint32_t, 4>* records = alias_.span(0, kTexels).data();
    for (std::uint32_t k = 0; k < n; ++k) __builtin_prefetch(&records[out[k] < kTexels ? out[k] : 0]);
  }
}

// The cosine of the polar angle at each row boundary of the map.
const std::array<float, kRows + 1> rowCosines = [] {
  std::array<float, kRows + 1> t{};
  for (std::uint32_t r = 0; r <= kRows; ++r) t[r] = static_cast<float>(std::cos(r * 3.14159265358979323846 / kRows));
  return t;
}();

V3 SceneView::texelDirection(std::uint32_t texel, float u, float v) const {
  const std::uint32_t row = texel / kColumns, column = texel % kColumns;
  const float c0 = rowCosines[row], c1 = rowCosines[row + 1];
  const float cosT = c0 + (c1 - c0) * u, sinT = std::sqrt(std::max(0.0f, 1.0f - cosT * cosT));
  // The azimuth in turns: the inverse of texelOf's column.
  float turn = (static_cast<float>(column) + v) * (1.0f / kColumns) - columnOffset_;
  turn -= std::floor(turn);
  const CosSin phi = cosSinTurn(turn < 1.0f ? turn : 0.0f);
  return {phi.c * sinT, (mirrored_ ? -phi.s : phi.s) * sinT, cosT};
}

bool SceneView::hasEnvironment() const { return environment_.size() >= kTexels && environmentScale_ > 0.0f; }

V3 SceneView::environment(V3 direction) const {
  if (environment_.size() < kTexels) return {};
  if (oneColour_) return oneColourRadiance_;
  return environmentRadiance(texelOf(direction));
}

std::uint32_t SceneView::environmentTexel(V3 direction) const {
  if (environment_.size() < kTexels) return kNoTexel;
  if (oneColour_) return 0;
  const std::uint32_t texel = texelOf(direction);
  return texel;
}

const V3* SceneView::oneColourRadiance() const {
  return oneColour_ && environment_.size() >= kTexels ? &oneColourRadiance_ : nullptr;
}

void SceneView::environmentRadiances(const std::uint32_t* texels, V3* out, std::uint32_t n) const {
  if (environment_.size() < kTexels) {
    for (std::uint32_t k = 0; k < n; ++k) out[k] = {};
    return;
  }
  if (oneColour_) {
    for (std::uint32_t k = 0; k < n; ++k) out[k] = texels[k] < kTexels ? oneColourRadiance_ : V3{};
    return;
  }
  // The texels are scattered over the map: fetch them all first, in a loop of loads only, so that
  // the processor has many of them on the way at once.
  std::array<std::array<float, 4>, 128> raw;
  const std::array<float, 4>* map = environment_.span(0, kTexels).data();
  for (std::uint32_t done = 0; done < n; done += raw.size()) {
    const std::uint32_t m = std::min<std::uint32_t>(n - done, raw.size());
    for (std::uint32_t k = 0; k < m; ++k) {
      const std::uint32_t t = texels[done + k];
      raw[k] = map[t < kTexels ? t : 0];
    }
    for (std::uint32_t k = 0; k < m; ++k) {
      const V3 r = V3{raw[k][0], raw[k][1], raw[k][2]} * environmentScale_;
      out[done + k] = texels[done + k] < kTexels && finite(r) ? r : V3{};
    }
  }
}

V3 SceneView::environmentRadiance(std::uint32_t texel) const {
  if (texel >= kTexels || environment_.size() < kTexels) return {};
  if (oneColour_) return oneColourRadiance_;
  const std::array<float, 4> t = environment_.load(texel);
  const V3 r = V3{t[0], t[1], t[2]} * environmentScale_;
  return finite(r) ? r : V3{};
}

float SceneView::environmentPdfOfTexel(std::uint32_t texel, V3 direction) const {
  if (!importance_) return 1.0f / (4.0f * kPi);
  return asFloat(alias_.load(texel < kTexels ? texel : texelOf(direction))[2]);
}

void SceneView::touchEnvironmentSamples(const std::array<float, 2>* numbers, std::uint32_t n) const {
  if (!importance_ || n == 0) return;
  const std::array<std::uint32_t, 4>* records = alias_.span(0, kTexels).data();
  std::array<std::uint32_t, 64> aliases;
  std::uint32_t sink = 0;
  n = std::min<std::uint32_t>(n, aliases.size());
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint32_t texel =
        std::min<std::uint32_t>(static_cast<std::uint32_t>(numbers[k][0] * kTexels), kTexels - 1);
    const std::array<std::uint32_t, 4>& record = records[texel];
    aliases[k] = numbers[k][1] >= asFloat(record[1]) && record[0] < kTexels ? record[0] : texel;
  }
  for (std::uint32_t k = 0; k < n; ++k) sink ^= records[aliases[k]][2];
  asm volatile("" : : "r"(sink));
}

EnvironmentSample SceneView::uniformEnvironmentSample(V3 direction, bool deferRead) const {
  EnvironmentSample s;
  s.direction = direction;
  s.pdf = 1.0f / (4.0f * kPi);
  if (oneColour_) {
    s.radiance = oneColourRadiance_;  // nothing to read, now or later
  } else if (deferRead) {
    // The texel of a uniform sample is looked up only when the sample is kept.
    s.texel = environment_.size() < kTexels ? kNoTexel : kTexelOfDirection;
    s.radiance = {1, 1, 1};
  } else {
    s.radiance = environment(direction);
  }
  return s;
}

EnvironmentSample SceneView::sampleEnvironment(float u0, float u1, float u2, bool deferRead) const {
  if (!importance_) return uniformEnvironmentSample(sampleUniformSphere(u0, u1), deferRead);
  EnvironmentSample s;
  const float scaled = u0 * kTexels;
  std::uint32_t texel = std::min<std::uint32_t>(static_cast<std::uint32_t>(scaled), kTexels - 1);
  const float within = std::clamp(scaled - texel, 0.0f, 0.99999994f);
  const std::array<std::uint32_t, 4> record = alias_.load(texel);
  if (u1 >= asFloat(record[1]) && record[0] < kTexels) texel = record[0];
  s.direction = texelDirection(texel, within, u2);
  s.pdf = asFloat(alias_.load(texel)[2]);
  if (deferRead) {
    // An importance sample lies in the texel it was drawn from.
    s.texel = environment_.size() < kTexels ? kNoTexel : texel;
    s.radiance = {1, 1, 1};
  } else {
    s.radiance = environment(s.direction);
  }
  return s;
}

}  // namespace kernels::trace

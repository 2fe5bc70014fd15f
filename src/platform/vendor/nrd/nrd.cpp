/*
 * Builds the list of compute passes that a diffuse and specular denoiser runs each frame, with the
 * pipelines, textures and constants they need; the caller does the actual dispatching. The free
 * functions near the end forward to an Instance, which holds one denoiser. A caller creates an
 * instance, hands over common and denoiser settings, then asks for the dispatches, which fails
 * until common settings have been accepted. Settings are checked before they are stored, so a
 * refused call leaves the earlier ones in force. History sits in two texture sets that swap roles
 * with the parity of the frame index. Some globals, shared by all instances, serve tests.
 */
#include "platform/vendor/nrd/nrd.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "platform/vendor/nrd/relax_passes.h"

namespace nrd {

namespace {
namespace nrd_local {

using relax::Constants;

// GetLibraryDesc passes this array with a literal count of 1, so a new entry needs that count
// changed too.
constexpr Denoiser kSupported[] = {Denoiser::RELAX_DIFFUSE_SPECULAR};
constexpr Sampler kSamplers[] = {Sampler::NEAREST_CLAMP, Sampler::LINEAR_CLAMP};
constexpr std::uint32_t kMaxAtrousPasses = 8;
// Three fixed passes (prepare, temporal accumulation, history clamping) come before the a-trous
// ones, so a frame has at most 3 + 8 = 11 dispatches. The per-dispatch arrays of Instance have
// this size and are filled without a bounds check.
constexpr std::uint32_t kMaxDispatches = 3 + kMaxAtrousPasses;
// The largest pass, temporal accumulation, binds 10 + 5 = 15 resources. The copy into the fixed
// array does not check the count, so a pass with more than 16 needs this raised first.
constexpr std::uint32_t kMaxResources = 16;
constexpr float kMaxPrepassRadius = 32.0f;

// Permanent pool: two sets of six textures, one written in even frames and one in odd frames.
enum PermanentTexture : std::uint16_t { kGeometry, kDiffuseSlow, kDiffuseFast, kSpecularSlow, kSpecularFast, kMoments, kSetSize };
// Transient pool.
enum TransientTexture : std::uint16_t { kDiffuseA, kSpecularA, kSurface, kHitDistances, kDiffuseB, kSpecularB, kTransientCount };

// Entries are in the order of TransientTexture, because dispatches name a texture by its index
// here. Only the fourth, kHitDistances, has two channels.
constexpr std::array<TextureDesc, kTransientCount> kTransientPool = {{{Format::RGBA32_SFLOAT, 1},
                                                                      {Format::RGBA32_SFLOAT, 1},
                                                                      {Format::RGBA32_SFLOAT, 1},
                                                                      {Format::RG32_SFLOAT, 1},
                                                                      {Format::RGBA32_SFLOAT, 1},
                                                                      {Format::RGBA32_SFLOAT, 1}}};

// The ranges of each pass: its read-only textures from t0, then its storage textures from u0.
constexpr std::array<std::array<std::uint32_t, 2>, relax::kPassCount> kRangeSizes = {{{4, 4}, {10, 5}, {6, 5}, {7, 2}}};

// Test override of one permanent texture's format. An index of -1, or any other outside the pool,
// means no override.
std::atomic<std::int64_t> gPermanentFormatIndex{-1};
std::atomic<std::uint32_t> gPermanentFormat{0};
// Test override of the type of the first resource in each dispatch; a negative value means none.
std::atomic<std::int64_t> gFirstResourceType{-1};
// Guards gLastCommon, which instances on different threads may write while a test reads it.
std::mutex gLastCommonMutex;
CommonSettings gLastCommon;

bool finite(const float* v, int n) {
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) return false;
  }
  return true;
}

using Matrix = std::array<double, 16>;

// Widens to double, so that the inversions and products that follow lose little precision before
// the results go back to float.
Matrix matrixOf(const float* m) {
  Matrix out{};
  for (int i = 0; i < 16; ++i) out[i] = m[i];
  return out;
}

// Row-major product a * b. Applied to a column vector, b acts first and a second, which fixes the
// argument order in setCommon.
Matrix multiply(const Matrix& a, const Matrix& b) {
  Matrix out{};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      double s = 0;
      for (int k = 0; k < 4; ++k) s += a[r * 4 + k] * b[k * 4 + c];
      out[r * 4 + c] = s;
    }
  }
  return out;
}

// The inverse by Gauss-Jordan elimination with partial pivoting; false for a singular matrix.
bool invert(const Matrix& m, Matrix& out) {
  // The left half starts as m and the right half as the identity. Row operations that turn the
  // left half into the identity turn the right half into the inverse.
  double a[4][8];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      a[r][c] = m[r * 4 + c];
      a[r][c + 4] = r == c ? 1.0 : 0.0;
    }
  }
  for (int c = 0; c < 4; ++c) {
    int pivot = c;
    for (int r = c + 1; r < 4; ++r) {
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    }
    // Written as a negated comparison so that a NaN pivot is refused as well as one that is nearly
    // zero.
    if (!(std::fabs(a[pivot][c]) > 1e-12)) return false;
    if (pivot != c) std::swap(a[pivot], a[c]);
    // Taken before the loop below, which overwrites a[c][c] with 1 on its way through the row.
    const double inv = 1.0 / a[c][c];
    for (double& v : a[c]) v *= inv;
    for (int r = 0; r < 4; ++r) {
      if (r == c) continue;
      // Copied first because the loop sets a[r][c] to zero at k == c, while the later columns
      // still need the old factor.
      const double f = a[r][c];
      for (int k = 0; k < 8; ++k) a[r][k] -= f * a[c][k];
    }
  }
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) out[r * 4 + c] = a[r][c + 4];
  }
  return true;
}

// The view position (x, y) of the sample at (u, v) pixels of a w x h rectangle at view z, through the
// view-to-clip matrix; false where the projection does not fix it.
bool viewXY(const Matrix& p, double u, double v, double w, double h, double z, double& x, double& y) {
  // Pixels to normalized device coordinates, with y pointing up: (0, 0) gives (-1, 1), the top
  // left corner, and (w / 2, h / 2) gives (0, 0).
  const double nx = 2.0 * u / w - 1.0, ny = 1.0 - 2.0 * v / h;
  // Setting clip x = nx * clip w and clip y = ny * clip w gives two linear equations in x and y
  // once z is known. These are their coefficients; r0 and r1 are the right-hand sides, and
  // Cramer's rule solves them below.
  const double m00 = p[0] - nx * p[12], m01 = p[1] - nx * p[13];
  const double m10 = p[4] - ny * p[12], m11 = p[5] - ny * p[13];
  const double r0 = nx * (p[14] * z + p[15]) - (p[2] * z + p[3]);
  const double r1 = ny * (p[14] * z + p[15]) - (p[6] * z + p[7]);
  const double det = m00 * m11 - m01 * m10;
  // A determinant near zero or NaN means that the pixel and z do not fix one point, so x and y are
  // left untouched.
  if (!(std::fabs(det) > 1e-20)) return false;
  x = (r0 * m11 - m01 * r1) / det;
  y = (m00 * r1 - r0 * m10) / det;
  return std::isfinite(x) && std::isfinite(y);
}

}  // namespace nrd_local
}  // namespace

// One denoiser with its settings and the storage behind the descriptions it hands out. The
// descriptions point into the object's own arrays, so an instance must stay at the address where
// it was built and must outlive their use. Its members are not locked, so calls on one instance
// must not overlap.
class Instance {
 public:
  // Reads denoisers[0] without a check; CreateInstance has by then made sure that there is exactly
  // one entry.
  explicit Instance(const InstanceCreationDesc& desc) : callbacks_(desc.allocationCallbacks), identifier_(desc.denoisers[0].identifier) {
    for (std::uint32_t p = 0; p < relax::kPassCount; ++p) {
      // The blob is not compiled shader code but two lines of text, a header and the name of the
      // kernel to run. It is passed through the DXIL field with its length, without the
      // terminating zero.
      bytecode_[p] = std::string("halvane-cpu-kernel 1\nentry ") + relax::kPassKernels[p] + "\n";
      ranges_[p][0] = {DescriptorType::TEXTURE, nrd_local::kRangeSizes[p][0], 0};
      ranges_[p][1] = {DescriptorType::STORAGE_TEXTURE, nrd_local::kRangeSizes[p][1], 0};
      pipelines_[p].computeShaderDXIL = {bytecode_[p].data(), bytecode_[p].size()};
      // Pipelines keep pointers into ranges_ and bytecode_, so neither may be reassigned after
      // construction.
      pipelines_[p].resourceRanges = ranges_[p].data();
      pipelines_[p].resourceRangesNum = 2;
      pipelines_[p].shaderEntryPointName = relax::kPassKernels[p];
    }
    permanent_.fill({Format::RGBA32_SFLOAT, 1});
    desc_.constantBufferMaxDataSize = sizeof(relax::Constants);
    desc_.samplers = nrd_local::kSamplers;
    desc_.samplersNum = 2;
    desc_.pipelines = pipelines_.data();
    desc_.pipelinesNum = relax::kPassCount;
    desc_.permanentPool = permanent_.data();
    desc_.permanentPoolSize = static_cast<std::uint32_t>(permanent_.size());
    desc_.transientPool = nrd_local::kTransientPool.data();
    desc_.transientPoolSize = nrd_local::kTransientCount;
  }

  const AllocationCallbacks& callbacks() const { return callbacks_; }

  const InstanceDesc& desc() {
    // Starts from the default formats at each call, so that an override a test has withdrawn
    // disappears again. The returned description points at this array, so its contents change with
    // a later call.
    permanent_.fill({Format::RGBA32_SFLOAT, 1});
    const std::int64_t index = nrd_local::gPermanentFormatIndex.load();
    if (index >= 0 && index < static_cast<std::int64_t>(permanent_.size())) {
      permanent_[static_cast<std::size_t>(index)].format = static_cast<Format>(nrd_local::gPermanentFormat.load());
    }
    return desc_;
  }

  // Checks a local copy and stores it only at the end. The settings pointer must refer to a whole
  // RelaxSettings, since its type cannot be checked here.
  Result setSettings(Identifier identifier, const void* settings) {
    if (identifier != identifier_) return Result::INVALID_ARGUMENT;
    if (!settings) return Result::INVALID_ARGUMENT;
    RelaxSettings s;
    std::memcpy(&s, settings, sizeof(s));
    if (s.checkerboardMode != CheckerboardMode::OFF) return Result::UNSUPPORTED;
    const float floats[] = {s.diffusePhiLuminance,       s.specularPhiLuminance,
                            s.diffuseLobeAngleFraction,  s.specularLobeAngleFraction,
                            s.roughnessFraction,         s.planeDistanceSensitivity,
                            s.historyClampingColorBoxSigmaScale, s.diffuseMinLuminanceWeight,
                            s.specularMinLuminanceWeight, s.diffusePrepassBlurRadius,
                            s.specularPrepassBlurRadius};
    for (float f : floats) {
      // The sign test alone would let NaN and positive infinity through, hence the test for finite
      // values before it.
      if (!std::isfinite(f) || f < 0.0f) return Result::INVALID_ARGUMENT;
    }
    // Frame counts must be 1 to 255, with the fast history no longer than the slow one: 30 and 6
    // pass, 6 and 30 do not. The a-trous count must be 2 to 8; the upper limit keeps the fixed
    // dispatch arrays from overflowing.
    if (s.hitDistanceReconstructionMode >= HitDistanceReconstructionMode::MAX_NUM || s.diffuseMaxAccumulatedFrameNum == 0 ||
        s.specularMaxAccumulatedFrameNum == 0 || s.diffuseMaxAccumulatedFrameNum > 255 || s.specularMaxAccumulatedFrameNum > 255 ||
        s.diffuseMaxFastAccumulatedFrameNum == 0 || s.specularMaxFastAccumulatedFrameNum == 0 ||
        s.diffuseMaxFastAccumulatedFrameNum > s.diffuseMaxAccumulatedFrameNum ||
        s.specularMaxFastAccumulatedFrameNum > s.specularMaxAccumulatedFrameNum || s.atrousIterationNum < 2 ||
        s.atrousIterationNum > nrd_local::kMaxAtrousPasses || s.diffuseLobeAngleFraction > 1.0f || s.specularLobeAngleFraction > 1.0f ||
        s.diffusePrepassBlurRadius > nrd_local::kMaxPrepassRadius || s.specularPrepassBlurRadius > nrd_local::kMaxPrepassRadius)
      return Result::INVALID_ARGUMENT;
    settings_ = s;
    return Result::SUCCESS;
  }

  // Turns the camera and frame settings into the constants that the passes share. All checks and
  // both matrix inversions come before the first member is written.
  Result setCommon(const CommonSettings& c) {
    if (!c.isMotionVectorInWorldSpace) return Result::UNSUPPORTED;
    if (c.accumulationMode >= AccumulationMode::MAX_NUM) return Result::INVALID_ARGUMENT;
    // The previous sizes may be zero, unlike the current ones; a zero previous rect is replaced by
    // the current one further down.
    if (c.resourceSize[0] == 0 || c.resourceSize[1] == 0 || c.rectSize[0] == 0 || c.rectSize[1] == 0 ||
        c.rectSize[0] > c.resourceSize[0] || c.rectSize[1] > c.resourceSize[1] || c.rectSizePrev[0] > c.resourceSizePrev[0] ||
        c.rectSizePrev[1] > c.resourceSizePrev[1])
      return Result::INVALID_ARGUMENT;
    // The comparisons with a leading negation also refuse NaN, which a plain "<= 0" would let
    // pass.
    if (!nrd_local::finite(c.viewToClipMatrix, 16) || !nrd_local::finite(c.viewToClipMatrixPrev, 16) || !nrd_local::finite(c.worldToViewMatrix, 16) ||
        !nrd_local::finite(c.worldToViewMatrixPrev, 16) || !nrd_local::finite(c.worldPrevToWorldMatrix, 16) || !nrd_local::finite(c.motionVectorScale, 3) ||
        !nrd_local::finite(c.cameraJitter, 2) || !nrd_local::finite(c.cameraJitterPrev, 2) || !std::isfinite(c.viewZScale) || !(c.viewZScale > 0.0f) ||
        !(c.denoisingRange > 0.0f) || !std::isfinite(c.disocclusionThreshold) || c.disocclusionThreshold < 0.0f ||
        !std::isfinite(c.timeDeltaBetweenFrames) || c.timeDeltaBetweenFrames < 0.0f)
      return Result::INVALID_ARGUMENT;
    relax::Constants k{};
    // Pixel to world: the view position at three pixel corners, for view z 0 and 1.
    nrd_local::Matrix viewToWorld{};
    const nrd_local::Matrix projection = nrd_local::matrixOf(c.viewToClipMatrix);
    if (!nrd_local::invert(nrd_local::matrixOf(c.worldToViewMatrix), viewToWorld)) return Result::INVALID_ARGUMENT;
    const double w = c.rectSize[0], h = c.rectSize[1];
    std::array<std::array<double, 3>, 3> a{}, b{};
    // For a fixed pixel, the view x and y are linear in view z, so two depths fix the whole ray.
    // Three neighbouring corners then give its value at the origin and its change per pixel in u
    // and v. The steps hold across the whole rect when the projection's clip w does not depend on
    // view x or y, as in the usual perspective and orthographic matrices.
    const double corners[3][2] = {{0, 0}, {1, 0}, {0, 1}};
    for (int i = 0; i < 3; ++i) {
      double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      if (!nrd_local::viewXY(projection, corners[i][0], corners[i][1], w, h, 0.0, x0, y0) ||
          !nrd_local::viewXY(projection, corners[i][0], corners[i][1], w, h, 1.0, x1, y1))
        return Result::INVALID_ARGUMENT;
      // va is the change per unit of view z, a direction, so it is rotated without the
      // translation. vb is the point at z = 0, so it gets the translation too. With a plain
      // pinhole projection x0 and y0 are 0, and b is the camera position at all three corners.
      const double va[3] = {x1 - x0, y1 - y0, 1.0}, vb[3] = {x0, y0, 0.0};
      for (int r = 0; r < 3; ++r) {
        a[i][r] = viewToWorld[r * 4] * va[0] + viewToWorld[r * 4 + 1] * va[1] + viewToWorld[r * 4 + 2] * va[2];
        b[i][r] = viewToWorld[r * 4] * vb[0] + viewToWorld[r * 4 + 1] * vb[1] + viewToWorld[r * 4 + 2] * vb[2] + viewToWorld[r * 4 + 3];
      }
    }
    for (int r = 0; r < 3; ++r) {
      // Together these give world = z * (a0 + u * ax + v * ay) + (b0 + u * bx + v * by). The
      // differences are taken in double, as the small step of one pixel could vanish between two
      // values already rounded to float.
      k.a0[r] = static_cast<float>(a[0][r]);
      k.ax[r] = static_cast<float>(a[1][r] - a[0][r]);
      k.ay[r] = static_cast<float>(a[2][r] - a[0][r]);
      k.b0[r] = static_cast<float>(b[0][r]);
      k.bx[r] = static_cast<float>(b[1][r] - b[0][r]);
      k.by[r] = static_cast<float>(b[2][r] - b[0][r]);
    }
    // This frame's world to the previous frame's view and clip spaces.
    nrd_local::Matrix worldToPrevWorld{};
    if (!nrd_local::invert(nrd_local::matrixOf(c.worldPrevToWorldMatrix), worldToPrevWorld)) return Result::INVALID_ARGUMENT;
    // Matrices apply from right to left: a point goes from this frame's world to the previous
    // world, then to the previous view, and in the next product to the previous clip space.
    const nrd_local::Matrix toPrevView = nrd_local::multiply(nrd_local::matrixOf(c.worldToViewMatrixPrev), worldToPrevWorld);
    const nrd_local::Matrix toPrevClip = nrd_local::multiply(nrd_local::matrixOf(c.viewToClipMatrixPrev), toPrevView);
    for (int i = 0; i < 16; ++i) k.worldToPrevClip[i] = static_cast<float>(toPrevClip[i]);
    // Elements 8 to 11 are the third row, whose product with (x, y, z, 1) is the previous view z.
    for (int i = 0; i < 4; ++i) k.worldToPrevViewZ[i] = static_cast<float>(toPrevView[8 + i]);
    for (int i = 0; i < 2; ++i) {
      k.jitter[i] = c.cameraJitter[i];
      k.jitterPrev[i] = c.cameraJitterPrev[i];
      k.rectSize[i] = c.rectSize[i];
      // A previous rect size of 0 on an axis means unknown and takes the current size.
      k.rectSizePrev[i] = c.rectSizePrev[i] ? c.rectSizePrev[i] : c.rectSize[i];
    }
    for (int i = 0; i < 3; ++i) k.motionVectorScale[i] = c.motionVectorScale[i];
    k.denoisingRange = c.denoisingRange;
    k.disocclusionThreshold = c.disocclusionThreshold;
    k.viewZScale = c.viewZScale;
    // Any accumulation mode other than CONTINUE sets the restart flag.
    k.restart = c.accumulationMode == AccumulationMode::CONTINUE ? 0 : 1;
    common_ = c;
    commonConstants_ = k;
    commonSet_ = true;
    // Only the global test copy needs the lock. It holds the settings accepted last by any
    // instance, not by this one in particular.
    std::lock_guard lock(nrd_local::gLastCommonMutex);
    nrd_local::gLastCommon = c;
    return Result::SUCCESS;
  }

  Result dispatches(const Identifier* identifiers, std::uint32_t count, const DispatchDesc*& out, std::uint32_t& outCount) {
    // Cleared first, so that a failed call leaves the caller with an empty list rather than a
    // stale one.
    out = nullptr;
    outCount = 0;
    if (!identifiers || count == 0) return Result::INVALID_ARGUMENT;
    // The instance has a single denoiser, so its identifier must be in the list; other identifiers
    // beside it are ignored.
    if (std::find(identifiers, identifiers + count, identifier_) == identifiers + count) return Result::INVALID_ARGUMENT;
    if (!commonSet_) return Result::FAILURE;
    const RelaxSettings& s = settings_;
    // The denoiser settings are merged into a copy at each call, so they and the common settings
    // may be set in either order, and changing one kind does not require setting the other again.
    relax::Constants base = commonConstants_;
    base.maxFrames[0] = s.diffuseMaxAccumulatedFrameNum;
    base.maxFrames[1] = s.specularMaxAccumulatedFrameNum;
    base.maxFastFrames[0] = s.diffuseMaxFastAccumulatedFrameNum;
    base.maxFastFrames[1] = s.specularMaxFastAccumulatedFrameNum;
    base.reconstructionRadius = s.hitDistanceReconstructionMode == HitDistanceReconstructionMode::AREA_5X5   ? 2
                                : s.hitDistanceReconstructionMode == HitDistanceReconstructionMode::AREA_3X3 ? 1
                                                                                                             : 0;
    base.varianceHistoryThreshold = s.spatialVarianceEstimationHistoryThreshold;
    base.phiLuminance[0] = s.diffusePhiLuminance;
    base.phiLuminance[1] = s.specularPhiLuminance;
    base.lobeAngleFraction[0] = s.diffuseLobeAngleFraction;
    base.lobeAngleFraction[1] = s.specularLobeAngleFraction;
    base.minLuminanceWeight[0] = s.diffuseMinLuminanceWeight;
    base.minLuminanceWeight[1] = s.specularMinLuminanceWeight;
    base.prepassBlurRadius[0] = s.diffusePrepassBlurRadius;
    base.prepassBlurRadius[1] = s.specularPrepassBlurRadius;
    base.roughnessFraction = s.roughnessFraction;
    base.planeDistanceSensitivity = s.planeDistanceSensitivity;
    base.clampSigmaScale = s.historyClampingColorBoxSigmaScale;

    // The history written this frame and the one read from the last.
    const std::uint16_t now = (common_.frameIndex & 1) ? nrd_local::kSetSize : 0;
    const std::uint16_t before = (common_.frameIndex & 1) ? 0 : nrd_local::kSetSize;
    const auto permanent = [](std::uint16_t i, DescriptorType d = DescriptorType::TEXTURE) {
      return ResourceDesc{ResourceType::PERMANENT_POOL, d, i};
    };
    const auto transient = [](std::uint16_t i, DescriptorType d = DescriptorType::TEXTURE) {
      return ResourceDesc{ResourceType::TRANSIENT_POOL, d, i};
    };
    const auto input = [](ResourceType t) { return ResourceDesc{t, DescriptorType::TEXTURE, 0}; };
    constexpr DescriptorType kStorage = DescriptorType::STORAGE_TEXTURE;

    count_ = 0;
    // Fills the next slot of the dispatch, resource and constant arrays. Resources must be listed
    // with all read-only textures first and then the storage textures, in the numbers that
    // kRangeSizes gives for the pass, as the ranges tell the caller how to split the list.
    const auto add = [&](relax::Pass pass, const char* name, std::initializer_list<ResourceDesc> resources, const relax::Constants& k) {
      DispatchDesc& d = dispatches_[count_];
      std::array<ResourceDesc, nrd_local::kMaxResources>& r = resources_[count_];
      std::copy(resources.begin(), resources.end(), r.begin());
      // Replaces only the type; the descriptor type and index of the first resource stay. The
      // value is cast unchecked, so a test can also pass a type that does not exist.
      if (const std::int64_t forced = nrd_local::gFirstResourceType.load(); forced >= 0) {
        r[0].type = static_cast<ResourceType>(static_cast<std::uint32_t>(forced));
      }
      constants_[count_] = k;
      d.name = name;
      d.resources = r.data();
      d.resourcesNum = static_cast<std::uint32_t>(resources.size());
      // Points at the stored copy and not at k, which for an a-trous pass is a loop variable that
      // is gone when the caller reads the list.
      d.constantBufferData = reinterpret_cast<const std::uint8_t*>(&constants_[count_]);
      d.constantBufferDataSize = sizeof(relax::Constants);
      d.pipelineIndex = pass;
      // Rounds up, so that a rect one pixel wider than a multiple of kGroupSize gets one more
      // group and its edge is still covered.
      d.gridWidth = static_cast<std::uint16_t>((common_.rectSize[0] + relax::kGroupSize - 1) / relax::kGroupSize);
      d.gridHeight = static_cast<std::uint16_t>((common_.rectSize[1] + relax::kGroupSize - 1) / relax::kGroupSize);
      ++count_;
    };
    // Writes this frame's geometry and the A textures from the caller's inputs. It has to come
    // first, since the passes after it read them.
    add(relax::kPrepare, "RELAX - prepare",
        {input(ResourceType::IN_NORMAL_ROUGHNESS), input(ResourceType::IN_VIEWZ), input(ResourceType::IN_DIFF_RADIANCE_HITDIST),
         input(ResourceType::IN_SPEC_RADIANCE_HITDIST), transient(nrd_local::kDiffuseA, kStorage), transient(nrd_local::kSpecularA, kStorage),
         transient(nrd_local::kSurface, kStorage), permanent(now + nrd_local::kGeometry, kStorage)},
        base);
    // The one pass that reads the other history set. It reads geometry from both sets and writes
    // the slow, fast and moments textures of this frame.
    add(relax::kTemporalAccumulation, "RELAX - temporal accumulation",
        {input(ResourceType::IN_MV), transient(nrd_local::kDiffuseA), transient(nrd_local::kSpecularA), permanent(now + nrd_local::kGeometry),
         permanent(before + nrd_local::kGeometry), permanent(before + nrd_local::kDiffuseSlow), permanent(before + nrd_local::kDiffuseFast),
         permanent(before + nrd_local::kSpecularSlow), permanent(before + nrd_local::kSpecularFast), permanent(before + nrd_local::kMoments),
         permanent(now + nrd_local::kDiffuseSlow, kStorage), permanent(now + nrd_local::kDiffuseFast, kStorage), permanent(now + nrd_local::kSpecularSlow, kStorage),
         permanent(now + nrd_local::kSpecularFast, kStorage), permanent(now + nrd_local::kMoments, kStorage)},
        base);
    // Binds the slow histories for writing, so what the next frame reads as slow history is what
    // this pass leaves there. It also fills the B textures, where the a-trous chain starts.
    add(relax::kHistoryClamping, "RELAX - history clamping",
        {permanent(now + nrd_local::kGeometry), permanent(now + nrd_local::kDiffuseFast), permanent(now + nrd_local::kSpecularFast), permanent(now + nrd_local::kMoments),
         transient(nrd_local::kDiffuseA), transient(nrd_local::kSpecularA), permanent(now + nrd_local::kDiffuseSlow, kStorage), permanent(now + nrd_local::kSpecularSlow, kStorage), transient(nrd_local::kDiffuseB, kStorage),
         transient(nrd_local::kSpecularB, kStorage), transient(nrd_local::kHitDistances, kStorage)},
        base);
    // The a-trous passes read B and write A, then the other way round; the last writes the outputs.
    for (std::uint32_t i = 0; i < s.atrousIterationNum; ++i) {
      relax::Constants k = base;
      // The step doubles with each pass: five passes use 1, 2, 4, 8 and 16, and the limit of eight
      // passes ends at 128.
      k.step = 1u << i;
      const bool last = i + 1 == s.atrousIterationNum;
      k.lastPass = last ? 1 : 0;
      // With five passes, i = 0 reads B and writes A, i = 1 reads A and writes B, and i = 4 reads
      // B and writes the outputs. A pass never reads a texture it writes.
      const std::uint16_t from = (i & 1) ? nrd_local::kDiffuseA : nrd_local::kDiffuseB;
      const std::uint16_t to = (i & 1) ? nrd_local::kDiffuseB : nrd_local::kDiffuseA;
      const std::uint16_t fromSpec = from == nrd_local::kDiffuseA ? nrd_local::kSpecularA : nrd_local::kSpecularB;
      const std::uint16_t toSpec = to == nrd_local::kDiffuseA ? nrd_local::kSpecularA : nrd_local::kSpecularB;
      const ResourceDesc outDiffuse = last ? ResourceDesc{ResourceType::OUT_DIFF_RADIANCE_HITDIST, kStorage, 0} : transient(to, kStorage);
      const ResourceDesc outSpecular = last ? ResourceDesc{ResourceType::OUT_SPEC_RADIANCE_HITDIST, kStorage, 0} : transient(toSpec, kStorage);
      // The permanent textures are bound for reading only, so the result of the spatial filter
      // does not feed back into the history.
      add(relax::kAtrous, "RELAX - a-trous",
          {permanent(now + nrd_local::kGeometry), transient(nrd_local::kSurface), transient(from), transient(fromSpec), transient(nrd_local::kHitDistances),
           permanent(now + nrd_local::kDiffuseSlow), permanent(now + nrd_local::kSpecularSlow), outDiffuse, outSpecular},
          k);
    }
    // The list and all it points to belong to the instance and hold until the next call, which
    // overwrites them.
    out = dispatches_.data();
    outCount = count_;
    return Result::SUCCESS;
  }

 private:
  AllocationCallbacks callbacks_;
  Identifier identifier_;
  RelaxSettings settings_;
  // Kept beside the derived constants because dispatches() needs the frame index and the rect
  // size.
  CommonSettings common_;
  bool commonSet_ = false;
  InstanceDesc desc_;
  // The pipelines point at these characters, so the strings must not change or move.
  std::array<std::string, relax::kPassCount> bytecode_;
  std::array<std::array<ResourceRangeDesc, 2>, relax::kPassCount> ranges_;
  std::array<PipelineDesc, relax::kPassCount> pipelines_;
  std::array<TextureDesc, 2 * nrd_local::kSetSize> permanent_;
  relax::Constants commonConstants_{};  // what the common settings give
  std::array<relax::Constants, nrd_local::kMaxDispatches> constants_{};  // of each pass of the frame
  std::array<std::array<ResourceDesc, nrd_local::kMaxResources>, nrd_local::kMaxDispatches> resources_{};
  std::array<DispatchDesc, nrd_local::kMaxDispatches> dispatches_{};
  // Dispatches filled so far by the current call, and the slot that add writes next.
  std::uint32_t count_ = 0;
};

const LibraryDesc& GetLibraryDesc() {
  static const LibraryDesc desc{kVersionMajor,   kVersionMinor, kVersionBuild, NormalEncoding::R10_G10_B10_A2_UNORM,
                                RoughnessEncoding::LINEAR, nrd_local::kSupported, 1};
  return desc;
}

Result CreateInstance(const InstanceCreationDesc& desc, Instance*& instance) {
  // Set to null first, so that a refused creation does not leave the caller with an old pointer.
  instance = nullptr;
  if (!desc.denoisers || desc.denoisersNum == 0) return Result::INVALID_ARGUMENT;
  for (std::uint32_t i = 0; i < desc.denoisersNum; ++i) {
    if (desc.denoisers[i].denoiser >= Denoiser::MAX_NUM) return Result::INVALID_ARGUMENT;
    for (std::uint32_t j = 0; j < i; ++j) {
      // Duplicates are looked for before the limit of one denoiser: two entries with the same
      // identifier give NON_UNIQUE_IDENTIFIER, two different ones give UNSUPPORTED.
      if (desc.denoisers[i].identifier == desc.denoisers[j].identifier) return Result::NON_UNIQUE_IDENTIFIER;
    }
  }
  if (desc.denoisersNum > 1) return Result::UNSUPPORTED;  // one denoiser per instance
  const AllocationCallbacks& cb = desc.allocationCallbacks;
  // Memory from a custom allocator must go back to its own free function, so the two callbacks
  // come together or not at all.
  if ((cb.Allocate == nullptr) != (cb.Free == nullptr)) return Result::INVALID_ARGUMENT;
  // The nothrow form returns null when memory runs out, so both ways of allocating report failure
  // through the same test below.
  void* memory = cb.Allocate ? cb.Allocate(cb.userArg, sizeof(Instance), alignof(Instance))
                             : ::operator new(sizeof(Instance), std::align_val_t{alignof(Instance)}, std::nothrow);
  if (!memory) return Result::FAILURE;
  instance = new (memory) Instance(desc);
  return Result::SUCCESS;
}

void DestroyInstance(Instance& instance) {
  // Copied before the destructor runs, because the callbacks live inside the object that it ends,
  // yet are needed to release the memory. The choice between Free and operator delete mirrors the
  // one in CreateInstance.
  const AllocationCallbacks cb = instance.callbacks();
  instance.~Instance();
  if (cb.Free) {
    cb.Free(cb.userArg, &instance);
  } else {
    ::operator delete(static_cast<void*>(&instance), std::align_val_t{alignof(Instance)});
  }
}

// desc() refreshes the texture formats and so is not const. The cast is allowed because
// CreateInstance builds the object as non-const.
const InstanceDesc& GetInstanceDesc(const Instance& instance) { return const_cast<Instance&>(instance).desc(); }

Result SetCommonSettings(Instance& instance, const CommonSettings& settings) { return instance.setCommon(settings); }

Result SetDenoiserSettings(Instance& instance, Identifier identifier, const void* settings) {
  return instance.setSettings(identifier, settings);
}

Result GetComputeDispatches(Instance& instance, const Identifier* identifiers, std::uint32_t identifiersNum,
                            const DispatchDesc*& dispatches, std::uint32_t& dispatchesNum) {
  return instance.dispatches(identifiers, identifiersNum, dispatches, dispatchesNum);
}

const char* GetResourceTypeString(ResourceType type) {
  // Indexed by the numeric value of ResourceType, so the order must match the enum. Values past
  // the end, such as one forced by a test, give "UNKNOWN".
  static constexpr const char* kNames[] = {"IN_MV",
                                           "IN_NORMAL_ROUGHNESS",
                                           "IN_VIEWZ",
                                           "IN_DIFF_RADIANCE_HITDIST",
                                           "IN_SPEC_RADIANCE_HITDIST",
                                           "OUT_DIFF_RADIANCE_HITDIST",
                                           "OUT_SPEC_RADIANCE_HITDIST",
                                           "TRANSIENT_POOL",
                                           "PERMANENT_POOL"};
  const auto i = static_cast<std::uint32_t>(type);
  return i < std::size(kNames) ? kNames[i] : "UNKNOWN";
}

void setPermanentPoolFormatForTesting(int index, std::uint32_t format) {
  // The format is stored before the index that switches the override on, so a reader that sees the
  // new index does not pair it with the format from before this call. An override shows up at the
  // next GetInstanceDesc.
  nrd_local::gPermanentFormat = format;
  nrd_local::gPermanentFormatIndex = index;
}

void setFirstResourceTypeForTesting(std::int64_t type) { nrd_local::gFirstResourceType = type; }

// Returns a copy made under the lock, so the caller can read it while other threads go on setting
// new values.
CommonSettings lastCommonSettingsForTesting() {
  std::lock_guard lock(nrd_local::gLastCommonMutex);
  return nrd_local::gLastCommon;
}

}  // namespace nrd

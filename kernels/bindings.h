#pragma once

// What the frame binds for the path-tracing, compose and display kernels, and the layouts of the two
// constant buffers they read. The frame (renderer) records these bindings and fills these blocks; the
// kernels read them through the same names. Offsets are bytes, fields 32-bit little-endian.
//
// Root parameters of the shared root signature and the registers they carry:
//
//   param  register  content
//   0      t0        the scene's top-level acceleration structure
//   1      t1        vertex positions, 3 x f32 per vertex
//   2      t2        triangle indices, 3 x u32 per triangle, relative to the mesh's first vertex
//   3      t3        face colours, one sRGB RGBA8 word per triangle, red in the low byte (trace_scene.h)
//   4      t4        emitter buffer: 80-byte header, then one 80-byte record per emissive triangle
//   5      table A   at the heap start: u0 the ray output image, u18.. and the post descriptors
//   6      b0        frame constants (FrameConstants, 976 bytes)
//   7      t5        environment map (float texels)
//   8      t6        environment importance (alias) table
//   9      t7        the moving instances' top-level structure (traced together with t0)
//   10     t8        shading normals, one u32 per triangle corner
//   11     t9        instance mesh indices, one u32 per instance
//   12     u1        accumulation buffer A: 16 bytes per pixel (4 x f32)
//   13     u2        accumulation buffer B: 16 bytes per pixel, then 32 bytes of pick result
//   14     b1        lighting constants (PostConstants with the frame's patches, 624 bytes)
//   15     t10       not bound by the frame
//   16     t11       material records (112-byte records, then the extra words)
//   17     t12       material face records, 4 x u32 per triangle
//   18     t13       mesh offsets: first vertex and first triangle (2 x u32) per mesh
//   19     t14       light buffer (96-byte records: lights, tree nodes, data blocks, link words)
//   20     t15       texture table (16-byte records)
//   21     u3        delta image or render-element buffer
//   22     u4        fog in-scatter buffer (fog-pass frames)
//   23     b2        root constants: the fog word or the compose mode (one u32 used)
//   24-26  u5-u7     not bound by the frame
//   27     table B   at heap start + 1: t16..t21 (slots 1..6), t24, t25 (slots 14, 15), ...
//   28     table C   at heap start + 7: u8..u14 (slots 7..13)
//   29     t22       instance descriptors: one 64-byte instance record (3 x 4 transform first) per instance
//   30     u15       kernel scratch buffer (65,616 u32 words)
//   31     t23       shadow top-level structure (else the scene's again)
//   32     u16       denoiser guide image 1 (else accumulation buffer A)
//   33     u17       denoiser guide image 2 (else accumulation buffer A)

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/registers.h"

namespace kernels {

// --- Root parameters ----------------------------------------------------------------------------------
enum RootParameter : std::uint32_t {
  kRootScene = 0,
  kRootPositions = 1,
  kRootIndices = 2,
  kRootFaceColours = 3,
  kRootEmitters = 4,
  kRootTableA = 5,
  kRootFrameConstants = 6,
  kRootEnvironment = 7,
  kRootEnvironmentAlias = 8,
  kRootMovingScene = 9,
  kRootShadingNormals = 10,
  kRootInstanceMeshes = 11,
  kRootAccumulation = 12,
  kRootAccumulationB = 13,
  kRootLightingConstants = 14,
  kRootMaterialRecords = 16,
  kRootMaterialFaces = 17,
  kRootMeshOffsets = 18,
  kRootLightBuffer = 19,
  kRootTextureTable = 20,
  kRootDelta = 21,
  kRootFogInscatter = 22,
  kRootPassConstant = 23,
  kRootTableB = 27,
  kRootTableC = 28,
  kRootInstances = 29,
  kRootScratch = 30,
  kRootShadowScene = 31,
  kRootGuide1 = 32,
  kRootGuide2 = 33,
};

// Descriptor slots (absolute) where tables B and C start.
inline constexpr std::uint32_t kTableBFirstSlot = 1;
inline constexpr std::uint32_t kTableCFirstSlot = 7;

// Registers of the root parameters above.
inline constexpr Reg kSceneReg = t(0);
inline constexpr Reg kPositionsReg = t(1);
inline constexpr Reg kIndicesReg = t(2);
inline constexpr Reg kFaceColoursReg = t(3);
inline constexpr Reg kEmittersReg = t(4);
inline constexpr Reg kEnvironmentReg = t(5);
inline constexpr Reg kEnvironmentAliasReg = t(6);
inline constexpr Reg kMovingSceneReg = t(7);
inline constexpr Reg kShadingNormalsReg = t(8);
inline constexpr Reg kInstanceMeshesReg = t(9);
inline constexpr Reg kMaterialRecordsReg = t(11);
inline constexpr Reg kMaterialFacesReg = t(12);
inline constexpr Reg kMeshOffsetsReg = t(13);
inline constexpr Reg kLightBufferReg = t(14);
inline constexpr Reg kTextureTableReg = t(15);
inline constexpr Reg kInstancesReg = t(22);
inline constexpr Reg kShadowSceneReg = t(23);
inline constexpr Reg kRayOutputReg = u(0);
inline constexpr Reg kAccumulationReg = u(1);
inline constexpr Reg kAccumulationBReg = u(2);
inline constexpr Reg kDeltaReg = u(3);
inline constexpr Reg kFogInscatterReg = u(4);
inline constexpr Reg kScratchReg = u(15);
inline constexpr Reg kGuide1Reg = u(16);
inline constexpr Reg kGuide2Reg = u(17);
inline constexpr Reg kFrameConstantsReg = b(0);
inline constexpr Reg kLightingConstantsReg = b(1);
inline constexpr Reg kPassConstantReg = b(2);
// Descriptor-table registers the trace reads: the GGX energy table (slot 15, through table B) and the
// post-effect HDR input (post descriptor 0, through table A).
inline constexpr Reg kGgxEnergyReg = t(25);
inline constexpr Reg kPostInputReg = u(18);

// --- Idle denoiser's albedo and normal ---------------------------------------------------------------
// Descriptor base + 4 (table A, u22): a structured buffer of 2 x W x H elements of 16 bytes. In frames
// with feature bit 0 set the trace writes, per trace pixel (x, y) at i = y x trace width + x, the first
// hit's albedo at element i (RGB, A 1) and its world normal facing the camera at element W x H + i
// (xyz, w 0), each the mean over the samples as the accumulation is (weight 1 / sample count); where the
// camera ray leaves the scene both are 0. The half of the buffer tells W x H.
inline constexpr std::uint32_t kAuxiliarySlot = 4;
inline constexpr Reg kAuxiliaryReg = u(22);
inline constexpr std::uint32_t kFeatureAuxiliary = 1u << 0;

// --- Background plate -------------------------------------------------------------------------------
// Post descriptor 12 (table A): the plate, R16G16B16A16_FLOAT with all its mips, or a null view. The
// camera rays that leave the scene see it (trace_backplate.h).
inline constexpr Reg kBackplateReg = t(28);

// --- Cloud backdrop ---------------------------------------------------------------------------------
// Descriptor slot base + 13 (table A): the sky with its clouds, W x (W / 4 + 2) R32_UINT texels in
// the shared-exponent layout (4096 x 1026 from the renderer), or a null view. Bit 0 of the cloud state
// (lighting constants, kCloudState) says it belongs to the current sky; camera rays and delta-only
// paths that leave the scene see it (trace_clouds.h).
inline constexpr Reg kCloudBackdropReg = t(29);
inline constexpr std::uint32_t kCloudBackdropSlot = 13;  // after the renderer's base slot
inline constexpr std::uint32_t kCloudStateBackdrop = 1u << 0;

// --- Streamed textures -----------------------------------------------------------------------------
// Table A descriptors 14 and 15 while a texture streamer exists (feature bit 24): the residency map, one
// u32 per material slot (bits 0-3 the finest resident albedo level, bits 4-7 the finest resident
// surface level), and the feedback map, two u32 per slot (2 slot albedo, 2 slot + 1 surface: the finest
// level a footprint wanted, all ones for none), merged with an atomic minimum.
inline constexpr Reg kResidencyReg = t(30);
inline constexpr Reg kFeedbackReg = u(24);
inline constexpr std::uint32_t kResidencyBitsPerKind = 4;
inline constexpr std::uint32_t kFeedbackWordsPerSlot = 2;
inline constexpr std::uint32_t kFeedbackLargestLevel = 254;

// --- Texture-service bitmaps -------------------------------------------------------------------------
// Table B while a texture service exists: the view of bitmap handle h (1 .. 16383; 0 is no bitmap) at
// t<h> space 2, all its levels; the residency words t0 space 3 (bits 0-3 the finest resident level, 15
// for none; bits 4-7 the level count; bit 8 the mean colour is known; 0x80000000 for handle 0), the
// mean colours t1 space 3 (four floats per handle), and the feedback words u0 space 3 (the finest
// level a footprint wanted, all ones for none, 254 and above not wanted), merged with an atomic minimum.
inline constexpr std::uint32_t kBitmapHandles = 16384;
inline constexpr std::uint32_t kBitmapSpace = 2;
inline constexpr Reg kBitmapResidencyReg = t(0, 3);
inline constexpr Reg kBitmapMeanReg = t(1, 3);
inline constexpr Reg kBitmapFeedbackReg = u(0, 3);
inline constexpr std::uint32_t kBitmapLevelBits = 0xFu;
inline constexpr std::uint32_t kBitmapNoLevel = 15;
inline constexpr std::uint32_t kBitmapMeanKnown = 1u << 8;
inline constexpr std::uint32_t kBitmapNone = 0x80000000u;
inline constexpr std::uint32_t kBitmapLargestWantedLevel = 253;
static_assert(kBitmapLargestWantedLevel < 254, "254 and above mean not wanted");
static_assert((kBitmapNoLevel & kBitmapLevelBits) == kBitmapNoLevel && (kBitmapMeanKnown & kBitmapLevelBits) == 0);

// --- Cloud shadow -----------------------------------------------------------------------------------
// Descriptor slot base + 16 (table A, t31): the GPU cloud bake's shadow map, 1024 x 1024 R16_FLOAT, or
// a null view; its placement is at lighting offset kCloudShadow (origin x, origin y, 1 / extent, cloud
// base). Bit 1 of the cloud state says it belongs to the current sky: the sun light at a point is then
// multiplied by the map where the point's sun ray meets the cloud base (trace_cloud_shadow.h), and
// the frame leaves the sun intensity undimmed by the clouds.
inline constexpr Reg kCloudShadowReg = t(31);
inline constexpr std::uint32_t kCloudShadowSlot = 16;  // after the renderer's base slot
inline constexpr std::uint32_t kCloudStateShadow = 1u << 1;

// Bytes per pixel of each accumulation buffer, and the pick result after buffer B's pixels.
inline constexpr std::uint32_t kAccumulationPixelBytes = 16;
inline constexpr std::uint32_t kPickResultBytes = 32;
// Words of the kernel scratch buffer.
inline constexpr std::uint32_t kScratchWords = 65616;

// --- Frame constants (b0) ---------------------------------------------------------------------------
// The first 64 bytes are the camera block: a change of any of them (eye, axes, field of view, aspect,
// trace size) counts as a camera change.
struct FrameBlock {
  std::array<float, 3> eye{};
  float tanHalfFov = 0.0f;  // panorama frames: the panorama value
  std::array<float, 3> forward{};
  float aspect = 0.0f;  // output width / output height
  std::array<float, 3> right{};
  std::uint32_t traceWidth = 0;
  std::array<float, 3> up{};
  std::uint32_t traceHeight = 0;
  std::uint32_t sampleCount = 1;
  std::uint32_t pickPixel = 0xFFFFFFFFu;  // x + 65536 y in trace pixels, or none
  std::uint32_t highlightObject = 0xFFFFFFFFu;
  std::uint32_t jitterIndex = 0;
  std::uint32_t denoiserKind = 0;  // 0 none, 1 NRD, 2 NRD variant, 3 DLSS-RR
  std::uint32_t referenceInstance = 0;
  std::array<float, 2> jitter{};
  std::array<float, 3> offsetChange{};  // previous world offset minus the new one
  float reserved0 = 0.0f;
  std::array<float, 16> previousViewProjection{};  // rows
  std::uint32_t frameFlags = 0;
  float rrTextureDetail = 0.0f;
  std::uint32_t rrGuideBits = 0;
  std::uint32_t reserved1 = 0;
};

inline constexpr std::uint32_t kCameraBlockBytes = 64;
inline constexpr std::uint32_t kClipBlockBytes = 784;

struct FrameConstants {
  FrameBlock frame;
  std::array<std::uint8_t, kClipBlockBytes> clip{};  // zero unless a section plane or caustics is active
};

static_assert(sizeof(FrameBlock) == 192);
static_assert(offsetof(FrameBlock, tanHalfFov) == 12);
static_assert(offsetof(FrameBlock, forward) == 16);
static_assert(offsetof(FrameBlock, aspect) == 28);
static_assert(offsetof(FrameBlock, right) == 32);
static_assert(offsetof(FrameBlock, traceWidth) == 44);
static_assert(offsetof(FrameBlock, up) == 48);
static_assert(offsetof(FrameBlock, traceHeight) == 60);
static_assert(offsetof(FrameBlock, sampleCount) == 64);
static_assert(offsetof(FrameBlock, pickPixel) == 68);
static_assert(offsetof(FrameBlock, highlightObject) == 72);
static_assert(offsetof(FrameBlock, jitterIndex) == 76);
static_assert(offsetof(FrameBlock, denoiserKind) == 80);
static_assert(offsetof(FrameBlock, referenceInstance) == 84);
static_assert(offsetof(FrameBlock, jitter) == 88);
static_assert(offsetof(FrameBlock, offsetChange) == 96);
static_assert(offsetof(FrameBlock, reserved0) == 108);
static_assert(offsetof(FrameBlock, previousViewProjection) == 112);
static_assert(offsetof(FrameBlock, frameFlags) == 176);
static_assert(offsetof(FrameBlock, rrTextureDetail) == 180);
static_assert(offsetof(FrameBlock, rrGuideBits) == 184);
static_assert(offsetof(FrameBlock, reserved1) == 188);
static_assert(sizeof(FrameConstants) == 976);
static_assert(offsetof(FrameConstants, clip) == 192);

// Frame flags (FrameBlock::frameFlags).
inline constexpr std::uint32_t kFlagResetHistory = 1u << 0;
inline constexpr std::uint32_t kFlagCameraChanged = 1u << 1;
inline constexpr std::uint32_t kFlagOffsetChanged = 1u << 2;
inline constexpr std::uint32_t kFlagPlainComposite = 1u << 3;

inline constexpr std::uint32_t kNoPixel = 0xFFFFFFFFu;

// --- Lighting constants (b1) ------------------------------------------------------------------------
// 624 bytes: the post constant block of the frame's effective settings (its first 528 bytes are the
// settings record), then the block's own words. Six slots of the settings part carry the kernels' own
// values instead of the settings fields that lie there: those fields are never read by a kernel. The
// kernels read the settings part only through setting()/settingWord(), whose offsets are checked when
// they compile, so a read of a kernel slot as a setting does not build.
inline constexpr std::uint32_t kLightingConstantsBytes = 624;
inline constexpr std::uint32_t kLightingSettingsBytes = 528;

struct SettingOffset;

struct LightingConstants {
  std::array<std::uint32_t, 35> settings0{};   // settings 0..139
  float cloudState = 0.0f;                     // cloud state code (kCloudState* bits)
  std::array<std::uint32_t, 46> settings1{};   // settings 144..327
  float lightCandidates = 0.0f;                // light candidates per shading point
  float secondaryCandidates = 0.0f;            // the same on secondary bounces
  std::array<float, 4> cloudShadow{};          // origin x, origin y, 1/extent, base
  std::array<std::uint32_t, 30> settings2{};   // settings 352..471
  float fogMode = 0.0f;                        // fog mode of this frame
  std::array<std::uint32_t, 12> settings3{};   // settings 476..523
  float outsideTreeLights = 0.0f;              // lights outside the light tree
  std::uint32_t lightCount = 0;
  std::uint32_t environmentWord = 0;           // 1: the alias table belongs to the map
  std::uint32_t featureFlags = 0;
  std::uint32_t elementWord = 0;
  std::array<std::array<float, 4>, 3> whiteBalance{};  // three rows of three, each padded to 16 bytes
  std::uint32_t selectionValid = 0;
  std::uint32_t optionWord = 0;
  std::uint32_t bandStart = 0;                 // first row x 65536
  std::uint32_t bandEnd = 0;                   // end row x 65536 + trace width
  std::uint32_t visibleLights = 0;
  std::uint32_t flags = 0;                     // bit 0 mirrored environment, bit 1 invisible sun disc
  std::uint32_t cameraVisibleLights = 0;
  std::uint32_t reserved = 0;

  // A settings field by its byte offset in the settings record.
  float setting(SettingOffset offset) const;
  std::uint32_t settingWord(SettingOffset offset) const;
};
static_assert(sizeof(LightingConstants) == kLightingConstantsBytes);
static_assert(offsetof(LightingConstants, settings0) == 0);
static_assert(offsetof(LightingConstants, cloudState) == 140);
static_assert(offsetof(LightingConstants, settings1) == 144);
static_assert(offsetof(LightingConstants, lightCandidates) == 328);
static_assert(offsetof(LightingConstants, secondaryCandidates) == 332);
static_assert(offsetof(LightingConstants, cloudShadow) == 336);
static_assert(offsetof(LightingConstants, settings2) == 352);
static_assert(offsetof(LightingConstants, fogMode) == 472);
static_assert(offsetof(LightingConstants, settings3) == 476);
static_assert(offsetof(LightingConstants, outsideTreeLights) == 524);
static_assert(offsetof(LightingConstants, lightCount) == kLightingSettingsBytes);
static_assert(offsetof(LightingConstants, environmentWord) == 532);
static_assert(offsetof(LightingConstants, featureFlags) == 536);
static_assert(offsetof(LightingConstants, elementWord) == 540);
static_assert(offsetof(LightingConstants, whiteBalance) == 544);
static_assert(offsetof(LightingConstants, selectionValid) == 592);
static_assert(offsetof(LightingConstants, optionWord) == 596);
static_assert(offsetof(LightingConstants, bandStart) == 600);
static_assert(offsetof(LightingConstants, bandEnd) == 604);
static_assert(offsetof(LightingConstants, visibleLights) == 608);
static_assert(offsetof(LightingConstants, flags) == 612);
static_assert(offsetof(LightingConstants, cameraVisibleLights) == 616);
static_assert(offsetof(LightingConstants, reserved) == 620);

// The byte offset lies in one of the kernels' slots of the settings part.
constexpr bool isKernelSlot(std::size_t offset) {
  const auto inside = [offset](std::size_t start, std::size_t bytes) { return offset >= start && offset < start + bytes; };
  using L = LightingConstants;
  return inside(offsetof(L, cloudState), sizeof(L::cloudState)) ||
         inside(offsetof(L, lightCandidates), sizeof(L::lightCandidates) + sizeof(L::secondaryCandidates)) ||
         inside(offsetof(L, cloudShadow), sizeof(L::cloudShadow)) || inside(offsetof(L, fogMode), sizeof(L::fogMode)) ||
         inside(offsetof(L, outsideTreeLights), sizeof(L::outsideTreeLights));
}

// A byte offset into the settings part: a whole word, below the block's own words, and not one of
// the kernels' slots.
struct SettingOffset {
  std::size_t value;
  consteval SettingOffset(std::size_t offset) : value(offset) {
    if (offset % 4 != 0 || offset >= kLightingSettingsBytes || isKernelSlot(offset))
      throw "not a settings field the kernels may read";
  }
};

inline float LightingConstants::setting(SettingOffset offset) const {
  float v;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(this) + offset.value, 4);
  return v;
}
inline std::uint32_t LightingConstants::settingWord(SettingOffset offset) const {
  std::uint32_t v;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(this) + offset.value, 4);
  return v;
}

// The offsets at which the frame writes the kernels' words into the block.
namespace lighting {
inline constexpr std::uint32_t kCloudState = offsetof(LightingConstants, cloudState);
inline constexpr std::uint32_t kLightCandidates = offsetof(LightingConstants, lightCandidates);
inline constexpr std::uint32_t kSecondaryCandidates = offsetof(LightingConstants, secondaryCandidates);
inline constexpr std::uint32_t kCloudShadow = offsetof(LightingConstants, cloudShadow);
inline constexpr std::uint32_t kFogMode = offsetof(LightingConstants, fogMode);
inline constexpr std::uint32_t kOutsideTreeLights = offsetof(LightingConstants, outsideTreeLights);
inline constexpr std::uint32_t kFeatureFlags = offsetof(LightingConstants, featureFlags);
inline constexpr std::uint32_t kElementWord = offsetof(LightingConstants, elementWord);
inline constexpr std::uint32_t kSelectionValid = offsetof(LightingConstants, selectionValid);
inline constexpr std::uint32_t kOptionWord = offsetof(LightingConstants, optionWord);
inline constexpr std::uint32_t kBandStart = offsetof(LightingConstants, bandStart);
inline constexpr std::uint32_t kBandEnd = offsetof(LightingConstants, bandEnd);
inline constexpr std::uint32_t kVisibleLights = offsetof(LightingConstants, visibleLights);
inline constexpr std::uint32_t kCameraVisibleLights = offsetof(LightingConstants, cameraVisibleLights);
}  // namespace lighting

// Option word bits.
inline constexpr std::uint32_t kOptionBanded = 1u << 0;
inline constexpr std::uint32_t kOptionNeeVisibility = 1u << 4;

// Option word bit of this program's trace: a pass after the trace (the spatial filter, the tone map of a
// reduced trace) writes every displayed pixel the trace would write, so the trace writes none (u0).
inline constexpr std::uint32_t kOptionDisplayLater = 1u << 8;
static_assert((kOptionDisplayLater & (kOptionBanded | kOptionNeeVisibility)) == 0);

// --- The denoiser's per-pixel records unread (option word) ---------------------------------------
// Option word bit of this program's trace: no pass of the frame reads the denoiser's per-pixel records
// (guide parameters 1 and 2: a frame of the NRD path without the upscaler), so neither the trace nor
// the compose kernel writes them.
inline constexpr std::uint32_t kOptionNoDenoiserRecords = 1u << 9;
static_assert((kOptionNoDenoiserRecords & (kOptionBanded | kOptionNeeVisibility | kOptionDisplayLater)) == 0);

// --- An environment map of one colour (option word) ----------------------------------------------
// Option word bit of this program's trace: every texel of the bound environment map has the colour of
// its first texel (the renderer decides when it makes or adopts the map). The kernels then light with
// that colour without reading the map, and sample the environment uniformly over the sphere.
inline constexpr std::uint32_t kOptionOneColourEnvironment = 1u << 10;
static_assert((kOptionOneColourEnvironment &
               (kOptionBanded | kOptionNeeVisibility | kOptionDisplayLater | kOptionNoDenoiserRecords)) == 0);

// --- The displayed image kept (option word) -------------------------------------------------------
// Option word bit of this program's trace: the frame keeps the image shown (a view at rest whose
// viewport denoiser has done its part), so the trace writes neither the displayed pixels (u0) nor the
// post input (u18); its samples go to the accumulation only.
inline constexpr std::uint32_t kOptionDisplayKept = 1u << 11;
static_assert((kOptionDisplayKept & (kOptionBanded | kOptionNeeVisibility | kOptionDisplayLater | kOptionNoDenoiserRecords |
                                     kOptionOneColourEnvironment)) == 0);

// Feature flag bits of the post feature word: the post pass runs after the trace.
inline constexpr std::uint32_t kFeaturePostActive = 1u << 2;
// Feature flag bits the frame adds to the post feature word.
inline constexpr std::uint32_t kFeatureIdle = 1u << 0;
inline constexpr std::uint32_t kFeatureGlassGuides = 1u << 4;
inline constexpr std::uint32_t kFeatureDeepNeeShift = 5;  // bits 5..7: deep NEE level while moving
inline constexpr std::uint32_t kFeatureStreamer = 1u << 24;

// The band of a banded trace: rows [start >> 16, end >> 16); a kernel traces only those rows.
struct BandWindow {
  std::uint32_t firstRow = 0;
  std::uint32_t endRow = 0;  // exclusive
};
inline BandWindow bandWindow(std::uint32_t optionWord, std::uint32_t start, std::uint32_t end,
                             std::uint32_t traceHeight) {
  if (!(optionWord & kOptionBanded)) return {0, traceHeight};
  return {start >> 16, end >> 16};
}

// --- Root constant 23 -------------------------------------------------------------------------------
// Fog word of the fog pass.
namespace fog_word {
inline constexpr std::uint32_t kParity = 1u << 0;
inline constexpr std::uint32_t kReuse = 1u << 1;
inline constexpr std::uint32_t kBlockShift = 2;     // 2 bits
inline constexpr std::uint32_t kCoarseShift = 4;    // 3 bits
inline constexpr std::uint32_t kDepthShift = 7;     // 4 bits, at most 15
inline constexpr std::uint32_t kSamplesShift = 11;  // 2 bits, at most 3
inline constexpr std::uint32_t kCoarsePass = 1u << 13;
inline constexpr std::uint32_t kSecondaryOff = 1u << 14;
inline constexpr std::uint32_t kThroughGlass = 1u << 15;
}  // namespace fog_word
// Root constant 23 of a trace dispatch that only answers the frame's pick: one group, which traces the
// pick pixel alone and writes nothing but the pick record. A banded frame uses it when the pick pixel
// lies outside its band. (The fog word never sets bit 31.)
inline constexpr std::uint32_t kPickOnlyPass = 0x8050494Bu;
// Compose modes of the NRD compose kernel.
inline constexpr std::uint32_t kComposeOnly = 1;
inline constexpr std::uint32_t kComposeAndScale = 2;
// Bytes per cell of the fog in-scatter buffer.
inline constexpr std::uint32_t kFogCellBytes = 32;

// --- Viewport denoiser (NRD) inputs and compose -----------------------------------------------------
// In frames of denoiser kind 1 or 2 the trace writes, per trace pixel, the denoiser's inputs through
// table C and reads nothing of them; "ray-nrd-compose" reads the denoiser's outputs through table B.
// Table C (slots 7..13): u8 world-space motion (RGBA16F: previous world position minus this one),
// u9 normal and roughness (R10G10B10A2: octahedral world normal in R and G, linear roughness in B),
// u10 view z (R32F: distance along the view axis; 1e6 where the camera ray leaves the scene), u11 and
// u12 diffuse and specular radiance divided by the first hit's albedo, with the distance to the second
// hit in A (RGBA16F), u13 the light the camera ray met itself, not denoised (RGBA16F: emission of the
// first hit, sky or plate; A 1), u14 remodulation (RGBA16F: the albedo of the pixel's channel, A the
// channel: 0 diffuse, 1 specular, 2 none).
// Table B (slots 3..6): t18 and t19 the denoised diffuse and specular (or u11 and u12's textures in
// bypass), t20 and t21 u13 and u14's textures.
// Root u16 and u17: the two per-pixel buffers, trace pixel (x, y) at y x trace width + x (records below).
inline constexpr Reg kNrdMotionReg = u(8);
inline constexpr Reg kNrdNormalRoughnessReg = u(9);
inline constexpr Reg kNrdViewZReg = u(10);
inline constexpr Reg kNrdDiffuseReg = u(11);
inline constexpr Reg kNrdSpecularReg = u(12);
inline constexpr Reg kNrdDirectReg = u(13);
inline constexpr Reg kNrdRemodulationReg = u(14);
inline constexpr Reg kNrdDiffuseOutReg = t(18);
inline constexpr Reg kNrdSpecularOutReg = t(19);
inline constexpr Reg kNrdDirectInReg = t(20);
inline constexpr Reg kNrdRemodulationInReg = t(21);
inline constexpr Reg kNrdPixelReg = u(16);
inline constexpr Reg kNrdSurfaceReg = u(17);
inline constexpr float kNrdMissViewZ = 1.0e6f;
inline constexpr std::uint32_t kNrdChannelDiffuse = 0, kNrdChannelSpecular = 1, kNrdChannelNone = 2;
// Descriptor slots (absolute) of the read and write views.
inline constexpr std::uint32_t kNrdFirstReadSlot = 3;
inline constexpr std::uint32_t kNrdFirstWriteSlot = 7;

// The denoiser's camera of a frame as the trace's rays see it (row-major, column vectors: x right, y
// up, z forward, so view z is the distance along the forward axis that u10 holds); tanHalfFov spans
// half the trace's width and tanHalfFov / aspect half its height; near 0.01, far 5000.
struct NrdCamera {
  std::array<float, 16> worldToView{};
  std::array<float, 16> viewToClip{};
};
inline NrdCamera nrdCamera(const FrameBlock& f) {
  const auto along = [&f](const std::array<float, 3>& axis) {
    return -(axis[0] * f.eye[0] + axis[1] * f.eye[1] + axis[2] * f.eye[2]);
  };
  constexpr float kNear = 0.01f, kFar = 5000.0f;
  const float xScale = 1.0f / f.tanHalfFov, yScale = f.aspect / f.tanHalfFov;
  return {{f.right[0], f.right[1], f.right[2], along(f.right), f.up[0], f.up[1], f.up[2], along(f.up),
           f.forward[0], f.forward[1], f.forward[2], along(f.forward), 0.0f, 0.0f, 0.0f, 1.0f},
          {xScale, 0.0f, 0.0f, 0.0f, 0.0f, yScale, 0.0f, 0.0f, 0.0f, 0.0f, kFar / (kFar - kNear),
           -kNear * kFar / (kFar - kNear), 0.0f, 0.0f, 1.0f, 0.0f}};
}

// The 32-byte per-pixel record (u16).
struct NrdPixelRecord {
  std::array<float, 3> direct{};  // light the camera ray met itself (emission, sky)
  float viewZ = 0.0f;             // as u10
  std::array<float, 2> motion{};  // previous pixel minus this one, in trace pixels
  float roughness = 0.0f;
  std::uint32_t channel = 2;      // as u14's A
};
static_assert(sizeof(NrdPixelRecord) == 32);
static_assert(offsetof(NrdPixelRecord, viewZ) == 12);
static_assert(offsetof(NrdPixelRecord, motion) == 16);
static_assert(offsetof(NrdPixelRecord, channel) == 28);

// The 128-byte per-pixel record (u17).
struct NrdSurfaceRecord {
  std::array<float, 4> diffuseAlbedo{};   // RGB, 0
  std::array<float, 4> specularAlbedo{};  // RGB, 0
  std::array<float, 4> normal{};          // world normal, linear roughness
  std::array<float, 4> composed{};        // the composed linear colour (written by the compose), 1
  std::array<float, 4> position{};        // world position of the first hit, 1 (0 without a hit)
  std::array<float, 12> reserved{};
};
static_assert(sizeof(NrdSurfaceRecord) == 128);
static_assert(offsetof(NrdSurfaceRecord, specularAlbedo) == 16);
static_assert(offsetof(NrdSurfaceRecord, normal) == 32);
static_assert(offsetof(NrdSurfaceRecord, composed) == 48);
static_assert(offsetof(NrdSurfaceRecord, position) == 64);

// --- Light cache and NEE visibility caches ------------------------------------------------------------
// Table A: u26 (trace descriptor 18) the light cache, u28 (trace descriptor 117) the NEE visibility
// cache, both raw views over their whole buffers. Their passes bind the same buffers as root view u0
// and read twelve root constants at b0. Cell layouts: trace_light_cache.h, trace_nee_visibility.h.
inline constexpr Reg kLightCacheReg = u(26);
inline constexpr Reg kNeeVisibilityReg = u(28);
inline constexpr std::uint32_t kLightCacheDescriptor = 18;     // after the trace descriptor base
inline constexpr std::uint32_t kNeeVisibilityDescriptor = 117;
inline constexpr Reg kCachePassBufferReg = u(0);
inline constexpr Reg kCachePassConstantsReg = b(0);

struct LightCacheConstants {
  std::uint32_t flags = 0;      // bit 0, bit 1: 1; bit 2 statistics logged; bits 8..11 cap level
  std::uint32_t cellMask = 0;   // cells - 1
  float radianceScale = 512.0f; // fixed-point units per unit of radiance
  float cellSize = 64.0f;       // pixels' footprint
  float minCellMetres = 0.005f;
  std::uint32_t minSamples = 4;
  float updateRate = 0.125f;
  float footprintScale = 1.0f;
  float radianceClamp = 131072.0f;  // in fixed-point units
  std::uint32_t maxCount = 65535;
  std::uint32_t staleFrames = 120;
  std::uint32_t mode = 0;       // begin: 2 initialise, 1 reset, 0 steady
};
static_assert(sizeof(LightCacheConstants) == 48);
static_assert(offsetof(LightCacheConstants, radianceScale) == 8);
static_assert(offsetof(LightCacheConstants, minSamples) == 20);
static_assert(offsetof(LightCacheConstants, radianceClamp) == 32);
static_assert(offsetof(LightCacheConstants, mode) == 44);
inline constexpr std::uint32_t kLightCacheHeaderBytes = 256;
inline constexpr std::uint32_t kLightCacheCellBytes = 52;
// Header counters (bytes 64..87): ended, update, miss, writes, cells, mature.
inline constexpr std::uint32_t kLightCacheCounterOffset = 64;

struct NeeVisibilityConstants {
  std::uint32_t flags = 3;      // 7 with the lane bit
  std::uint32_t cellMask = 0;
  float cellSize = 16.0f;       // pixels' footprint
  float minCellMetres = 0.01f;
  std::uint32_t minTries = 64;
  float pmin = 0.25f;
  std::uint32_t tryLimit = 4096;
  std::uint32_t begin = 0;
  std::uint32_t mask = 31;
  std::array<std::uint32_t, 3> zero{};
};
static_assert(sizeof(NeeVisibilityConstants) == 48);
static_assert(offsetof(NeeVisibilityConstants, minTries) == 16);
static_assert(offsetof(NeeVisibilityConstants, begin) == 28);
static_assert(offsetof(NeeVisibilityConstants, mask) == 32);
inline constexpr std::uint32_t kNeeVisibilityRecordBytes = 64;
inline constexpr std::uint32_t kNeeVisibilityHeaderRecords = 4;

// --- Caustic photons ----------------------------------------------------------------------------------
// Table A: u27 (trace descriptor 19) the photon grid, a raw view of 8,388,672 words; t32 (trace
// descriptor 20) the set-up rows, a structured view of 16-byte rows. The clear and photon passes run
// with the trace's root signature and bindings. Layouts: trace_caustics.h, renderer/caustic_setup.h.
inline constexpr Reg kCausticGridReg = u(27);
inline constexpr Reg kCausticRowsReg = t(32);
inline constexpr std::uint32_t kCausticGridDescriptor = 19;  // after the trace descriptor base
inline constexpr std::uint32_t kCausticRowsDescriptor = 20;
inline constexpr std::uint64_t kCausticGridBytes = 33554688;  // 256 + 32 MiB
inline constexpr std::uint32_t kCausticClearGroups = 8193;
inline constexpr std::uint32_t kCausticClearWordsPerGroup = 1024;
inline constexpr std::uint32_t kCausticPhotonsPerGroup = 64;
static_assert(std::uint64_t{kCausticClearGroups} * kCausticClearWordsPerGroup * 4 >= kCausticGridBytes);
static_assert(kCausticGridBytes == 256 + (std::uint64_t{0xFFFFF} + 1) * 32);

// --- Constants of the denoiser input kernels --------------------------------------------------------
struct DenoiserInputConstants {
  std::array<float, 16> previousViewProjection{};
  std::array<float, 3> eye{};
  float tanHalfFov = 0.0f;
  std::array<float, 3> forward{};
  float aspect = 0.0f;
  std::array<float, 3> right{};
  std::uint32_t traceWidth = 0;
  std::array<float, 3> up{};
  std::uint32_t traceHeight = 0;
  std::array<float, 3> offsetChange{};
  std::uint32_t referenceInstance = 0;
  std::uint32_t oddJitterPixels = 0;  // trace width x height when the jitter index is odd, else 0
};
static_assert(sizeof(DenoiserInputConstants) == 148);

struct DlssInputConstants {
  DenoiserInputConstants common;
  float nearPlane = 0.01f;
  float farPlane = 5000.0f;
  std::uint32_t mode = 11;
  float maxValue = 65504.0f;
  std::array<float, 3> zero{};
};
static_assert(sizeof(DlssInputConstants) == 176);
static_assert(offsetof(DlssInputConstants, nearPlane) == 148);
static_assert(offsetof(DlssInputConstants, mode) == 156);

// --- The upscaler's input and display kernels ---------------------------------------------------------
// "fsr-inputs" (own root signature, over the trace): b0 the 40 root constants below, t0 the 128-byte
// per-pixel records (root SRV), u0..u3 through a table at UAV slot kFsrFirstInputSlot: colour
// (RGBA16F, the composed linear colour), depth (R32F, inverted infinite: near / view z, 0 where the
// ray left the scene), motion (RG16F, previous position minus the position now, in trace widths and
// heights) and reactive mask (R8, reactiveMirror on mirror and glass, whose reflections do not move
// with the surface, else 0). Pixel (x, y) reads record y x trace width + x.
// "fsr-display" (shared root signature, over the output): the upscaled image at u21 (table A, UAV slot
// kFsrOutputSlot) written as the trace writes its displayed pixel (u0, and u18 linear when bound).
struct FsrInputConstants {
  DenoiserInputConstants common;
  float nearPlane = 0.1f;         // the near plane of the depth written
  float reactiveMirror = 0.8f;    // the reactive value of mirror and glass pixels
  std::uint32_t depthMode = 1;    // 1: inverted infinite depth
};
static_assert(sizeof(FsrInputConstants) == 160);
static_assert(offsetof(FsrInputConstants, nearPlane) == 148);
static_assert(offsetof(FsrInputConstants, depthMode) == 156);
inline constexpr std::uint32_t kFsrInputConstantWords = sizeof(FsrInputConstants) / 4;
// UAV slots counted from the renderer's UAV base index.
inline constexpr std::uint32_t kFsrOutputSlot = 3;
inline constexpr std::uint32_t kFsrFirstInputSlot = 6;
inline constexpr std::uint32_t kFsrInputCount = 4;
inline constexpr Reg kFsrOutputReg = u(21);

// --- Energy passes of the reconstruction denoiser's output --------------------------------------------
// Own root signature: b0 the twelve root constants below; a table of eight UAVs u0..u7 (the
// reconstruction's input heap: u0 its input colour, RGBA16F at the trace size; u7 its output, RGBA16F
// at the output size); root UAV u8 the tiles buffer, root UAV u9 the cells buffer, both of
// kRrEnergyRecords records of four f32. Record layouts: rr_energy.h.
struct RrEnergyConstants {
  std::uint32_t traceWidth = 0;
  std::uint32_t traceHeight = 0;
  std::uint32_t outputWidth = 0;
  std::uint32_t outputHeight = 0;
  std::uint32_t gridColumns = 4;   // 1..kRrEnergyMaxColumns
  std::uint32_t gridRows = 3;      // 1..kRrEnergyMaxRows
  std::uint32_t reset = 0;         // 1: the tiles start again
  float blendFraction = 0.0f;      // above 0 during a rest blend: the correction fades towards 1
  float alpha = 0.15f;             // the share of a new gain per pass
  float history = 0.9f;            // the share of the tiles' measurements kept per pass
  float maxGain = 2.0f;            // gains stay in 1 / maxGain .. maxGain
  float depthGain = 1.0f;          // the input's energy is worth this much more in the output
};
static_assert(sizeof(RrEnergyConstants) == 48);
static_assert(offsetof(RrEnergyConstants, outputWidth) == 8);
static_assert(offsetof(RrEnergyConstants, gridColumns) == 16);
static_assert(offsetof(RrEnergyConstants, reset) == 24);
static_assert(offsetof(RrEnergyConstants, blendFraction) == 28);
static_assert(offsetof(RrEnergyConstants, alpha) == 32);
static_assert(offsetof(RrEnergyConstants, history) == 36);
static_assert(offsetof(RrEnergyConstants, maxGain) == 40);
static_assert(offsetof(RrEnergyConstants, depthGain) == 44);
inline constexpr std::uint32_t kRrEnergyMaxColumns = 32;
inline constexpr std::uint32_t kRrEnergyMaxRows = 18;
inline constexpr std::uint32_t kRrEnergyRecords = kRrEnergyMaxColumns * kRrEnergyMaxRows;
inline constexpr std::uint32_t kRrEnergyRecordBytes = 16;
inline constexpr std::uint32_t kRrEnergyBufferBytes = kRrEnergyRecords * kRrEnergyRecordBytes;
static_assert(kRrEnergyBufferBytes == 9216);
inline constexpr Reg kRrEnergyColourReg = u(0);
inline constexpr Reg kRrEnergyOutputReg = u(7);
inline constexpr Reg kRrEnergyTilesReg = u(8);
inline constexpr Reg kRrEnergyCellsReg = u(9);
inline constexpr std::uint32_t kRrEnergyOutputSlot = 7;  // in the reconstruction's input heap

}  // namespace kernels

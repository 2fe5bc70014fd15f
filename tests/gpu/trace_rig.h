#pragma once

// A small scene for the path-tracing kernel on the CPU device: meshes, instances, layer records, the
// texture table, the environment, the GGX table and the two constant blocks, bound as the frame binds
// them, and a render of n samples into the accumulation buffer.

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "compute_support.h"
#include "documents/lighting_settings.h"
#include "kernels/trace_constants.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "renderer/environment_map.h"
#include "renderer/post_constants.h"

namespace trace_test {

using Float4 = std::array<float, 4>;
using kernels::FrameBlock;
using kernels::LightingConstants;

struct Mesh {
  std::vector<float> positions;       // three per vertex
  std::vector<std::uint32_t> indices; // three per triangle
  std::vector<std::uint32_t> colours; // one per triangle
  std::vector<std::uint32_t> faceWords;  // word 3 of the face record, one per triangle
  std::vector<std::uint32_t> normals;    // one per corner, or empty
  std::vector<std::uint32_t> uvs;        // face words 0..2 (half-float u, v per corner), three per triangle, or empty
};

// A texture array as the scene build uploads it: `layers` slices of `edge` x `edge` texels with
// `mips` levels each; bytes holds, slice after slice, each level's rows (texel rows, or rows of 4 x 4
// blocks for the block formats) tightly packed.
struct TextureArray {
  DXGI_FORMAT format = DXGI_FORMAT_R8G8B8A8_UNORM_SRGB;
  std::uint32_t edge = 0, layers = 0, mips = 1;
  std::vector<std::uint8_t> bytes;
};

// The corner words of a triangle's texture coordinates.
std::uint32_t uvWord(float u, float v);

struct Instance {
  std::array<float, 12> transform{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  std::uint32_t mesh = 0;
  std::uint32_t clipMask = 0;  // InstanceContributionToHitGroupIndex: bit i, clipper i cuts the instance
};

inline std::array<float, 12> translation(float x, float y, float z) { return {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z}; }

// One face colour word from linear 0..1 values (sRGB encoded, alpha 255).
std::uint32_t colourWord(float r, float g, float b, std::uint8_t alpha = 255);

// A UV sphere of the given centre and radius, faces wound outward.
Mesh sphere(float cx, float cy, float cz, float radius, std::uint32_t colour, std::uint32_t faceWord = 0,
            int rings = 24, int segments = 48);
// A quad of corners c, c + a, c + a + b, c + b; its normal is a x b.
Mesh quad(std::array<float, 3> c, std::array<float, 3> a, std::array<float, 3> b, std::uint32_t colour,
          std::uint32_t faceWord = 0);

// A layer record (28 words) with the loader's defaults: IOR 1.33, transmission 1, no emission,
// reflection colour 1, reflection IOR 1.5, no reflection flags.
std::vector<std::uint32_t> defaultLayer();
void setWord(std::vector<std::uint32_t>& layer, int word, float value);

// The lighting constants of a default settings record, with the path depth given and the sun off.
LightingConstants defaultLighting(float pathDepth = 4.0f);
void setLighting(LightingConstants& l, std::size_t offset, float value);

// A perspective camera looking from eye to target (Z up), vertical field of view in degrees.
void lookAt(FrameBlock& f, std::array<float, 3> eye, std::array<float, 3> target, float fovDegrees,
            std::uint32_t width, std::uint32_t height);

// The emitter table (header and one record per triangle, by area) of the emissive faces of a mesh
// placed as instance `instance` with no transform.
std::vector<std::array<std::uint32_t, 20>> emitterTable(const Mesh& mesh, std::uint32_t instance);

// A uniform environment map of the radiance.
std::vector<float> uniformEnvironment(float r, float g, float b);

class Rig {
 public:
  Rig(std::uint32_t width, std::uint32_t height);

  std::uint32_t width, height;
  FrameBlock frame{};
  LightingConstants lighting = defaultLighting();
  std::vector<Mesh> meshes;
  std::vector<Instance> instances;  // none: one instance per mesh, in place
  // Instances placed, as the scene build places the moving one, in the second top-level structure
  // only (the first holds the others).
  std::vector<std::uint32_t> moving;
  std::vector<std::uint32_t> layers;  // 28 words a layer; empty: no layer records
  std::vector<std::array<float, 4>> textureTable;
  std::vector<float> environment;  // 1024 x 512 x 4, or empty
  std::vector<EnvironmentAliasRecord> alias;  // with environmentWord set in the lighting constants
  std::vector<std::uint16_t> ggxTable;  // 64 x 64 x 4 halves, or empty for the 1 x 1 default texel
  std::vector<std::array<std::uint32_t, 24>> lightBuffer;  // 96-byte records, or empty
  std::vector<std::array<std::uint32_t, 20>> emitters;     // the emitter table, or empty
  // The cloud backdrop (slot base + 13): shared-exponent words, cloudBackdropWidth x (that / 4 + 2),
  // or empty.
  std::vector<std::uint32_t> cloudBackdrop;
  std::uint32_t cloudBackdropWidth = 0;
  // The cloud shadow map (slot base + 16): half floats, cloudShadowWidth square, or empty.
  std::vector<std::uint16_t> cloudShadow;
  std::uint32_t cloudShadowWidth = 0;
  std::vector<std::string> variants;
  std::vector<TextureArray> albedoArrays;     // texture group 0 (table B, t0.. space 1)
  std::vector<TextureArray> surfaceArrays;    // group 1 (t32.. space 1): normal and roughness maps
  std::vector<TextureArray> roughnessArrays;  // group 2 (t64.. space 1): split roughness maps
  std::array<std::uint8_t, kernels::kClipBlockBytes> clip{};  // the frame's clip block
  // The ray output's format and size (0: the trace's).
  DXGI_FORMAT outputFormat = DXGI_FORMAT_R8G8B8A8_UNORM;
  std::uint32_t outputWidth = 0, outputHeight = 0;

  // Uploads the scene (once, before the first render).
  void build();
  // Dispatches samples first .. first + count - 1 (the frame's sample count) and returns the
  // accumulation buffer.
  std::vector<Float4> render(std::uint32_t count, std::uint32_t first = 1);
  // The same without reading the result back.
  void dispatch(std::uint32_t count, std::uint32_t first = 1);
  // Another kernel over the trace's 8 x 8 groups (or groupsX x 1 when given) with the same bindings
  // and root constant b2.
  void dispatchKernel(ID3D12PipelineState* pipeline, std::uint32_t passConstant, std::uint32_t groupsX = 0);
  // The trace kernel once more, with the given root constant b2, over groupsX x 1 groups.
  void dispatchTrace(std::uint32_t passConstant, std::uint32_t groupsX);
  // Root unordered-access views bound besides the accumulation buffers (parameter, buffer).
  std::vector<std::pair<UINT, ComPtr<ID3D12Resource>>> rootUavs;
  // The second per-pixel buffer with the 32 bytes after it.
  std::vector<Float4> second();
  // The ray output image, four bytes a pixel.
  std::vector<std::uint8_t> output();

  gpu_test::ComputeGpu gpu;

 private:
  ComPtr<ID3D12Resource> upload(const void* data, std::size_t bytes);
  ComPtr<ID3D12Resource> texture(const void* data, UINT w, UINT h, DXGI_FORMAT format, UINT texelBytes);
  // Uploads the constant blocks and records the bindings, the pipeline and one dispatch.
  void record(ID3D12PipelineState* pipeline, std::uint32_t passConstant, std::uint32_t groupsX = 0);
  std::vector<ComPtr<ID3D12Resource>> keep_;
  ComPtr<ID3D12Resource> tlas_, movingTlas_, frameBuffer_, lightingBuffer_, accumulation_, second_, output_;
  std::vector<std::pair<UINT, ComPtr<ID3D12Resource>>> roots_;
  ComPtr<ID3D12PipelineState> pipeline_;
  bool built_ = false;
};

// An orthographic camera looking straight down at the plane z = 0 from height 5, `width` units wide.
void topView(Rig& rig, float width);
// The floor point a pixel centre of topView sees, relative to the point under the eye.
std::array<double, 2> floorPoint(const Rig& rig, std::uint32_t x, std::uint32_t y, float width);

// Mean and standard error of the mean of one channel over the pixels where keep is true.
struct Stats {
  double mean = 0, error = 0;
  std::size_t n = 0;
};
template <typename Keep>
Stats channelStats(const std::vector<Float4>& image, int channel, Keep keep) {
  Stats s;
  double sum = 0, sum2 = 0;
  for (std::size_t i = 0; i < image.size(); ++i) {
    if (!keep(i)) continue;
    sum += image[i][channel];
    sum2 += double{image[i][channel]} * image[i][channel];
    ++s.n;
  }
  if (s.n == 0) return s;
  s.mean = sum / s.n;
  const double var = std::max(0.0, sum2 / s.n - s.mean * s.mean);
  s.error = std::sqrt(var / s.n);
  return s;
}

}  // namespace trace_test

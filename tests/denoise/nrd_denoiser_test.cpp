// The NRD denoiser wrapper and the RELAX library under it, on synthetic G-buffers of 64 x 64 pixels:
// a wall with a checker albedo, a nearer wall to its right (a step in depth), sky beyond the denoising
// range; diffuse and specular radiance with unbiased noise of known variance each frame. The images
// are judged against the clean radiance: error against the plain mean of the frames, the mean kept,
// the depth step kept sharp, history kept through a pan, no ghost behind a moving object, no black
// pixel where a lone surface has only a sample or two. Then the wrapper's checks, texts, states and
// views.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <iostream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "denoise/nrd_denoiser.h"
#include "gpu/gpu_test_support.h"
#include "platform/d3d12/cpu_device_test.h"
#include "platform/d3d12/descriptor_probe.h"
#include "platform/half_float.h"
#include "platform/vendor/nrd/nrd.h"

namespace nrd_denoiser_test {

namespace {

using gpu_test::Gpu;
using gpu_test::LogCapture;

constexpr std::uint32_t kSize = 64;
constexpr float kFocal = 1.7320508f;  // 60 degrees across
constexpr float kNoise = 0.8f;        // radiance x (1 + kNoise u), u uniform in [-1, 1]
constexpr float kSkyZ = 1.0e5f;       // beyond the denoising range

struct Vec3 {
  float x = 0, y = 0, z = 0;
};

// A square that moves (world x from x0 to x0 + 1.5, y from -1 to 0.5, at z 5), bright.
struct Box {
  bool present = false;
  float x0 = 0;
  float velocity = 0;  // world x per frame
};

// What a pixel sees.
struct Surface {
  float z = 0;  // view z; kSkyZ for the sky
  Vec3 normal{0, 0, -1};
  float roughness = 0.5f;
  Vec3 diffuse, specular;  // clean, albedo-demodulated
  float albedo = 1.0f;
  Vec3 motion;  // previous world position minus the present one
};

Surface trace(const Vec3& eye, std::uint32_t px, std::uint32_t py, const Box& box) {
  const float nx = (static_cast<float>(px) + 0.5f) / kSize * 2.0f - 1.0f;
  const float ny = 1.0f - (static_cast<float>(py) + 0.5f) / kSize * 2.0f;
  const Vec3 dir{nx / kFocal, ny / kFocal, 1.0f};
  const auto at = [&](float z) { return Vec3{eye.x + dir.x * (z - eye.z), eye.y + dir.y * (z - eye.z), z}; };
  Surface s;
  const Vec3 onBox = at(5.0f);
  if (box.present && onBox.x >= box.x0 && onBox.x <= box.x0 + 1.5f && onBox.y >= -1.0f && onBox.y <= 0.5f) {
    s.z = 5.0f - eye.z;
    s.diffuse = {5.0f, 4.0f, 3.0f};
    s.specular = {0.5f, 0.5f, 0.5f};
    s.roughness = 0.4f;
    s.motion = {-box.velocity, 0, 0};
    return s;
  }
  const Vec3 near = at(6.0f);
  if (near.x >= 0.5f) {
    s.z = 6.0f - eye.z;
    const float l = 2.0f + 0.2f * std::sin(near.y);
    s.diffuse = {l, l, 0.9f * l};
    s.specular = {0.4f, 0.4f, 0.4f};
    s.roughness = 0.3f;
    s.albedo = (static_cast<int>(std::floor(near.x * 2.0f) + std::floor(near.y * 2.0f)) & 1) ? 0.8f : 0.35f;
    return s;
  }
  const Vec3 far = at(10.0f);
  if (far.y > 4.0f) {
    s.z = kSkyZ;
    s.diffuse = {1.0f, 1.0f, 1.0f};
    s.specular = {0.0f, 0.0f, 0.0f};
    return s;
  }
  s.z = 10.0f - eye.z;
  const float l = 0.6f + 0.2f * std::sin(0.5f * far.x) + 0.05f * far.y;
  s.diffuse = {l, 0.9f * l, 0.8f * l};
  s.specular = {0.2f, 0.2f, 0.2f};
  s.albedo = (static_cast<int>(std::floor(far.x) + std::floor(far.y)) & 1) ? 0.8f : 0.3f;
  return s;
}

std::uint32_t encodeNormalRoughness(const Vec3& n, float roughness) {
  const float sum = std::fabs(n.x) + std::fabs(n.y) + std::fabs(n.z);
  float ox = n.x / sum, oy = n.y / sum;
  if (n.z < 0.0f) {
    const float fx = (1.0f - std::fabs(oy)) * (ox >= 0.0f ? 1.0f : -1.0f);
    const float fy = (1.0f - std::fabs(ox)) * (oy >= 0.0f ? 1.0f : -1.0f);
    ox = fx;
    oy = fy;
  }
  const auto unorm = [](float v) { return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 1023.0f)); };
  return unorm(ox * 0.5f + 0.5f) | (unorm(oy * 0.5f + 0.5f) << 10) | (unorm(roughness) << 20);
}

using Matrix = std::array<float, 16>;

Matrix worldToView(const Vec3& eye) { return {1, 0, 0, -eye.x, 0, 1, 0, -eye.y, 0, 0, 1, -eye.z, 0, 0, 0, 1}; }

Matrix viewToClip() {
  const float n = 0.1f, f = 1000.0f;
  return {kFocal, 0, 0, 0, 0, kFocal, 0, 0, 0, 0, f / (f - n), -n * f / (f - n), 0, 0, 1, 0};
}

// One frame's inputs (noisy) and its clean image.
struct Frame {
  std::vector<Surface> surfaces;
  std::vector<std::array<std::uint16_t, 4>> motion, diffuse, specular;
  std::vector<std::uint32_t> normals;
  std::vector<float> viewZ;
  std::vector<Vec3> noisyDiffuse;
};

std::array<std::uint16_t, 4> half4(const Vec3& v, float w) {
  return {platform::floatToHalf(v.x), platform::floatToHalf(v.y), platform::floatToHalf(v.z), platform::floatToHalf(w)};
}

Frame makeFrame(const Vec3& eye, const Box& box, std::mt19937& random) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  Frame f;
  const std::size_t n = std::size_t{kSize} * kSize;
  f.surfaces.resize(n);
  f.motion.resize(n);
  f.diffuse.resize(n);
  f.specular.resize(n);
  f.normals.resize(n);
  f.viewZ.resize(n);
  f.noisyDiffuse.resize(n);
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      const std::size_t i = std::size_t{y} * kSize + x;
      const Surface s = trace(eye, x, y, box);
      f.surfaces[i] = s;
      const float a = 1.0f + kNoise * unit(random), b = 1.0f + kNoise * unit(random);
      const Vec3 d{s.diffuse.x * a, s.diffuse.y * a, s.diffuse.z * a};
      const Vec3 sp{s.specular.x * b, s.specular.y * b, s.specular.z * b};
      // Every fifth pixel lacks its hit distance (rebuilt from its neighbours).
      const float hit = (x * 7 + y * 3) % 5 == 0 ? 0.0f : 1.0f + 0.25f * static_cast<float>((x + y) % 4);
      f.noisyDiffuse[i] = d;
      f.diffuse[i] = half4(d, hit);
      f.specular[i] = half4(sp, hit);
      f.motion[i] = half4(s.motion, 0.0f);
      f.normals[i] = encodeNormalRoughness(s.normal, s.roughness);
      f.viewZ[i] = s.z;
    }
  }
  return f;
}

// The denoiser on a test device, fed frame by frame.
class NrdDenoiserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::cpu_device::setFaults({});
    platform::cpu_device::resetCounters();
    nrd::setPermanentPoolFormatForTesting(-1, 0);
    nrd::setFirstResourceTypeForTesting(-1);
  }
  void TearDown() override {
    platform::cpu_device::setFaults({});
    nrd::setPermanentPoolFormatForTesting(-1, 0);
    nrd::setFirstResourceTypeForTesting(-1);
  }

  NrdDenoiserPtr make(std::uint32_t width = kSize, std::uint32_t height = kSize) {
    return NrdDenoiser::create(gpu.device.Get(), width, height, 0.0f);
  }

  // The footprint of a texture's only subresource, and a buffer of its size on a heap.
  ComPtr<ID3D12Resource> bufferFor(ID3D12Resource* texture, D3D12_HEAP_TYPE type, D3D12_PLACED_SUBRESOURCE_FOOTPRINT& fp) {
    const D3D12_RESOURCE_DESC desc = texture->GetDesc();
    UINT64 total = 0;
    gpu.device->GetCopyableFootprints(&desc, 0, 1, 0, &fp, nullptr, nullptr, &total);
    return gpu.buffer(total, type);
  }

  // Copies rows of texels into a program texture (kept in its tracked state).
  template <typename T>
  void upload(NrdDenoiser& nrd, std::uint32_t index, const std::vector<T>& texels) {
    ID3D12Resource* texture = nrd.texture(index);
    const D3D12_RESOURCE_DESC desc = texture->GetDesc();
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT fp{};
    ComPtr<ID3D12Resource> staging = bufferFor(texture, D3D12_HEAP_TYPE_UPLOAD, fp);
    unsigned char* mapped = nullptr;
    ASSERT_EQ(staging->Map(0, nullptr, reinterpret_cast<void**>(&mapped)), S_OK);
    const std::size_t rowBytes = sizeof(T) * desc.Width;
    for (UINT y = 0; y < desc.Height; ++y) std::memcpy(mapped + y * fp.Footprint.RowPitch, texels.data() + y * desc.Width, rowBytes);
    staging->Unmap(0, nullptr);
    const D3D12_RESOURCE_STATES state = nrd.textureState(index);
    barrier(texture, state, D3D12_RESOURCE_STATE_COPY_DEST);
    D3D12_TEXTURE_COPY_LOCATION to{texture, D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
    D3D12_TEXTURE_COPY_LOCATION from{staging.Get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
    from.PlacedFootprint = fp;
    gpu.list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
    barrier(texture, D3D12_RESOURCE_STATE_COPY_DEST, state);
    staging_.push_back(staging);
  }

  // A program texture of RGBA16F texels as floats (submits the list).
  std::vector<std::array<float, 4>> readHalf4(NrdDenoiser& nrd, std::uint32_t index) {
    ID3D12Resource* texture = nrd.texture(index);
    const D3D12_RESOURCE_DESC desc = texture->GetDesc();
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT fp{};
    ComPtr<ID3D12Resource> back = bufferFor(texture, D3D12_HEAP_TYPE_READBACK, fp);
    const D3D12_RESOURCE_STATES state = nrd.textureState(index);
    barrier(texture, state, D3D12_RESOURCE_STATE_COPY_SOURCE);
    D3D12_TEXTURE_COPY_LOCATION to{back.Get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
    to.PlacedFootprint = fp;
    D3D12_TEXTURE_COPY_LOCATION from{texture, D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
    gpu.list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
    barrier(texture, D3D12_RESOURCE_STATE_COPY_SOURCE, state);
    gpu.submitAndWait();
    staging_.clear();
    std::vector<std::array<float, 4>> out(desc.Width * desc.Height);
    unsigned char* mapped = nullptr;
    EXPECT_EQ(back->Map(0, nullptr, reinterpret_cast<void**>(&mapped)), S_OK);
    for (UINT y = 0; y < desc.Height && mapped; ++y) {
      for (UINT x = 0; x < desc.Width; ++x) {
        std::array<std::uint16_t, 4> h{};
        std::memcpy(h.data(), mapped + fp.Offset + y * fp.Footprint.RowPitch + x * 8, 8);
        for (int c = 0; c < 4; ++c) out[y * desc.Width + x][c] = platform::halfToFloat(h[c]);
      }
    }
    back->Unmap(0, nullptr);
    return out;
  }

  void barrier(ID3D12Resource* r, D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after) {
    if (before == after) return;
    D3D12_RESOURCE_BARRIER b{};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    b.Transition = {r, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, before, after};
    gpu.list->ResourceBarrier(1, &b);
  }

  // Uploads the frame and records the denoiser's passes over it.
  void denoise(NrdDenoiser& nrd, const Frame& f, const Vec3& eye, bool reset = false, std::uint32_t rectWidth = 0,
               std::uint32_t rectHeight = 0, std::array<float, 2> jitter = {0, 0}) {
    nrd.transitionInputs(gpu.list.Get());
    upload(nrd, 0, f.motion);
    upload(nrd, 1, f.normals);
    upload(nrd, 2, f.viewZ);
    upload(nrd, 3, f.diffuse);
    upload(nrd, 4, f.specular);
    const Matrix view = worldToView(eye), projection = viewToClip();
    nrd.dispatch(gpu.list.Get(), view.data(), projection.data(), jitter.data(), reset, rectWidth, rectHeight);
  }

  Gpu gpu;
  std::vector<ComPtr<ID3D12Resource>> staging_;
};

// Root-mean-square error of the shown image (albedo x diffuse radiance) against the clean one, over
// the pixels of a mask (all surfaces when empty).
double shownError(const Frame& f, const std::function<Vec3(std::size_t)>& image, const std::vector<bool>& mask = {}) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < f.surfaces.size(); ++i) {
    const Surface& s = f.surfaces[i];
    if (s.z == kSkyZ || (!mask.empty() && !mask[i])) continue;
    const Vec3 v = image(i);
    const double dx = s.albedo * (v.x - s.diffuse.x), dy = s.albedo * (v.y - s.diffuse.y), dz = s.albedo * (v.z - s.diffuse.z);
    sum += dx * dx + dy * dy + dz * dz;
    ++n;
  }
  return std::sqrt(sum / static_cast<double>(std::max<std::size_t>(n, 1)));
}

std::function<Vec3(std::size_t)> outputImage(const std::vector<std::array<float, 4>>& out) {
  return [&out](std::size_t i) { return Vec3{out[i][0], out[i][1], out[i][2]}; };
}

TEST_F(NrdDenoiserTest, StillViewBeatsThePlainMeanKeepsTheMeanAndTheDepthStep) {
  NrdDenoiserPtr nrd = make();
  std::mt19937 random(7);
  const Vec3 eye{0, 0, 0};
  std::vector<Vec3> mean(std::size_t{kSize} * kSize);
  Frame f;
  std::vector<std::array<float, 4>> diffuse, specular;
  for (int frame = 0; frame < 16; ++frame) {
    f = makeFrame(eye, {}, random);
    for (std::size_t i = 0; i < mean.size(); ++i) {
      mean[i].x += f.noisyDiffuse[i].x / 16.0f;
      mean[i].y += f.noisyDiffuse[i].y / 16.0f;
      mean[i].z += f.noisyDiffuse[i].z / 16.0f;
    }
    denoise(*nrd, f, eye);
    gpu.submitAndWait();
    staging_.clear();
  }
  diffuse = readHalf4(*nrd, 5);
  specular = readHalf4(*nrd, 6);
  EXPECT_EQ(platform::cpu_device::validationMessageCount(), 0u) << "a barrier named a state its texture was not in";

  const double denoisedError = shownError(f, outputImage(diffuse));
  const double meanError = shownError(f, [&](std::size_t i) { return mean[i]; });
  std::cout << "still view: error " << denoisedError << " against " << meanError << " of the plain 16-frame mean (ratio "
            << denoisedError / meanError << ")\n";
  EXPECT_LE(denoisedError, 0.3 * meanError);

  // The mean of the shown image stays; the sky (beyond the denoising range) passes through unchanged.
  double clean = 0, shown = 0, specularClean = 0, specularShown = 0;
  for (std::size_t i = 0; i < f.surfaces.size(); ++i) {
    const Surface& s = f.surfaces[i];
    if (s.z == kSkyZ) {
      const auto in = f.diffuse[i];
      for (int c = 0; c < 3; ++c) ASSERT_EQ(diffuse[i][c], platform::halfToFloat(in[c])) << "sky pixel " << i;
      continue;
    }
    clean += s.albedo * (s.diffuse.x + s.diffuse.y + s.diffuse.z);
    shown += s.albedo * (diffuse[i][0] + diffuse[i][1] + diffuse[i][2]);
    specularClean += s.specular.x;
    specularShown += specular[i][0];
    EXPECT_GT(diffuse[i][3], 0.0f) << "no hit distance at pixel " << i;
  }
  EXPECT_NEAR(shown / clean, 1.0, 0.01);
  EXPECT_NEAR(specularShown / specularClean, 1.0, 0.02);

  // The depth step (about column 36.6): 10 % to 90 % of the way across within 2 pixels, row mean of
  // the demodulated radiance below the sky.
  std::vector<double> profile(kSize, 0.0);
  int rows = 0;
  for (std::uint32_t y = 20; y < kSize; ++y, ++rows) {
    for (std::uint32_t x = 0; x < kSize; ++x) profile[x] += diffuse[y * kSize + x][1];
  }
  for (double& p : profile) p /= rows;
  const double left = (profile[31] + profile[32] + profile[33]) / 3, right = (profile[40] + profile[41] + profile[42]) / 3;
  ASSERT_GT(right, 2.0 * left);
  const auto crossing = [&](double share) {
    for (std::uint32_t x = 31; x < 42; ++x) {
      const double a = (profile[x] - left) / (right - left), b = (profile[x + 1] - left) / (right - left);
      if (a < share && b >= share) return static_cast<double>(x) + (share - a) / (b - a);
    }
    return 100.0;
  };
  EXPECT_LE(crossing(0.9) - crossing(0.1), 2.0);
}

// The view moves sideways by about half a pixel a frame with its true matrices: the history follows it.
// The error is the root mean square over the last four frames.
TEST_F(NrdDenoiserTest, PanWithTrueMotionKeepsHistory) {
  double errors[2] = {};
  for (int resetEveryFrame = 0; resetEveryFrame < 2; ++resetEveryFrame) {
    NrdDenoiserPtr nrd = make();
    std::mt19937 random(11);
    double sum = 0;
    for (int frame = 0; frame < 16; ++frame) {
      const Vec3 eye{0.08f * static_cast<float>(frame), 0.0f, 0.0f};
      const Frame f = makeFrame(eye, {}, random);
      denoise(*nrd, f, eye, resetEveryFrame == 1);
      if (frame < 12) {
        gpu.submitAndWait();
        staging_.clear();
        continue;
      }
      const double e = shownError(f, outputImage(readHalf4(*nrd, 5)));
      sum += e * e / 4;
    }
    errors[resetEveryFrame] = std::sqrt(sum);
  }
  std::cout << "pan: error " << errors[0] << " with history, " << errors[1] << " reset every frame (ratio "
            << errors[0] / errors[1] << ")\n";
  EXPECT_LE(errors[0], 0.5 * errors[1]);
}

// A bright square sits for a while, then moves away quickly with its true motion: the wall it
// uncovers shows no trace of it.
TEST_F(NrdDenoiserTest, MovingObjectLeavesNoGhost) {
  NrdDenoiserPtr nrd = make();
  std::mt19937 random(5);
  const Vec3 eye{0, 0, 0};
  Box box{true, -1.5f, 0.0f};
  const Frame start = makeFrame(eye, box, random);
  for (int frame = 0; frame < 10; ++frame) {
    denoise(*nrd, makeFrame(eye, box, random), eye);
    gpu.submitAndWait();
    staging_.clear();
  }
  for (int frame = 0; frame < 2; ++frame) {
    box.velocity = -1.6f;
    box.x0 += box.velocity;
    const Frame f = makeFrame(eye, box, random);
    denoise(*nrd, f, eye);
    const auto out = readHalf4(*nrd, 5);
    // Where the square was at first and is no more.
    std::vector<bool> uncovered(f.surfaces.size());
    double clean = 0, shown = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < f.surfaces.size(); ++i) {
      uncovered[i] = start.surfaces[i].z == 5.0f && f.surfaces[i].z != 5.0f;
      if (!uncovered[i]) continue;
      clean += f.surfaces[i].diffuse.y;
      shown += out[i][1];
      ++n;
    }
    ASSERT_GT(n, 50u);
    std::cout << "moving square: the wall it uncovered at " << shown / clean << " of its clean radiance\n";
    EXPECT_NEAR(shown / clean, 1.0, 0.1) << "frame " << frame << " after the square left: " << shown / n << " against "
                                         << clean / n;
  }
}

// A pixel that sees a face of its own (a silhouette, the side of a thin stand) has no neighbour of
// its facing. Its one sample missed the light in both channels; the lit wall on one side of it lies in
// its plane. Its history is a frame or two old, so it must not show black.
TEST_F(NrdDenoiserTest, LonePixelWithAShortHistoryIsNotLeftBlack) {
  struct Lone {
    std::uint32_t x, y;
    Vec3 normal;  // turned 60 degrees or more from the wall's: the wall above and below, or beside, is on its plane
  };
  const Lone cases[] = {{12, 44, {-0.866f, 0.0f, -0.5f}}, {48, 40, {0.0f, 0.8f, -0.6f}}, {30, 52, {0.0f, -1.0f, 0.0f}}};
  NrdDenoiserPtr nrd = make();
  std::mt19937 random(13);
  const Vec3 eye{0, 0, 0};
  for (int frame = 0; frame < 2; ++frame) {
    Frame f = makeFrame(eye, {}, random);
    for (const Lone& c : cases) {
      const std::size_t i = std::size_t{c.y} * kSize + c.x;
      f.normals[i] = encodeNormalRoughness(c.normal, f.surfaces[i].roughness);
      f.diffuse[i] = half4({}, 1.0f);
      f.specular[i] = half4({}, 1.0f);
    }
    denoise(*nrd, f, eye);
    const auto diffuse = readHalf4(*nrd, 5), specular = readHalf4(*nrd, 6);
    for (const Lone& c : cases) {
      const std::size_t i = std::size_t{c.y} * kSize + c.x;
      const Surface& wall = f.surfaces[i];
      EXPECT_GT(diffuse[i][1], 0.2f * wall.diffuse.y) << "frame " << frame << " pixel " << c.x << "," << c.y;
      EXPECT_GT(specular[i][1], 0.2f * wall.specular.y) << "frame " << frame << " pixel " << c.x << "," << c.y;
    }
  }
}

// Diffuse and specular are filtered each on its own, and most surfaces carry one of the two: zeroing one
// channel's input (radiance and hit distance), over the whole image or the columns from fromX on, leaves
// the other channel's output the same to the bit (tiles that carry both, one or none), and a channel of
// zeros over the whole image comes out as +0 in every texel.
TEST_F(NrdDenoiserTest, EachChannelIsFilteredOnItsOwn) {
  struct Case {
    const char* name;
    bool zeroSpecular;  // else the diffuse channel is zeroed
    std::uint32_t fromX;
  };
  const Case cases[] = {{"specular everywhere", true, 0},
                        {"diffuse everywhere", false, 0},
                        {"specular from column 40", true, 40},
                        {"diffuse from column 21", false, 21}};
  const auto bits = [](float f) { return std::bit_cast<std::uint32_t>(f); };
  for (const Case& c : cases) {
    NrdDenoiserPtr both = make(), cut = make();
    std::mt19937 random(11);
    const Vec3 eye{0, 0, 0};
    Box box{true, -1.0f, 0.3f};
    for (int frame = 0; frame < 6; ++frame) {
      box.x0 += box.velocity;
      const Frame f = makeFrame(eye, box, random);
      Frame zeroed = f;
      auto& channel = c.zeroSpecular ? zeroed.specular : zeroed.diffuse;
      for (std::uint32_t y = 0; y < kSize; ++y) {
        for (std::uint32_t x = c.fromX; x < kSize; ++x) channel[y * kSize + x] = half4({}, 0.0f);
      }
      denoise(*both, f, eye);
      denoise(*cut, zeroed, eye);
      gpu.submitAndWait();
      staging_.clear();
    }
    const std::uint32_t kept = c.zeroSpecular ? 5 : 6, zeroedOutput = c.zeroSpecular ? 6 : 5;
    const auto expected = readHalf4(*both, kept), seen = readHalf4(*cut, kept), zeros = readHalf4(*cut, zeroedOutput);
    std::size_t differing = 0, notZero = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      for (int ch = 0; ch < 4; ++ch) {
        differing += bits(expected[i][ch]) != bits(seen[i][ch]);
        notZero += c.fromX == 0 && bits(zeros[i][ch]) != 0u;
      }
    }
    EXPECT_EQ(differing, 0u) << c.name << ": values of the other channel changed";
    EXPECT_EQ(notZero, 0u) << c.name << ": values of the zeroed channel are not +0";
  }
}

TEST_F(NrdDenoiserTest, CreationChecksItsArguments) {
  struct Case {
    std::uint32_t width, height;
    float duration;
    const char* refusal;  // null: passes the argument checks
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {kSize, kSize, 1000.0f, nullptr},
      {kSize, kSize, 1000.5f, "Invalid NRD fixed frame duration"},
      {kSize, kSize, -0.1f, "Invalid NRD fixed frame duration"},
      {kSize, kSize, nan, "Invalid NRD fixed frame duration"},
      {65535, 1, 0.0f, "NRD texture HRESULT=2147942487"},  // accepted; the device refuses a texture that wide
      {65536, 1, 0.0f, "Invalid NRD dimensions"},
      {0, kSize, 0.0f, "Invalid NRD dimensions"},
      {kSize, 0, 0.0f, "Invalid NRD dimensions"},
  };
  for (const Case& c : cases) {
    try {
      NrdDenoiserPtr nrd = NrdDenoiser::create(gpu.device.Get(), c.width, c.height, c.duration);
      EXPECT_EQ(c.refusal, nullptr) << c.width << " x " << c.height << " " << c.duration;
    } catch (const std::runtime_error& e) {
      ASSERT_NE(c.refusal, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.refusal);
    }
  }
}

TEST_F(NrdDenoiserTest, CreationLogsItsPassesAndLeavesNothingAfterAFailure) {
  ComPtr<IDXGIFactory6> factory;
  ASSERT_EQ(CreateDXGIFactory2(0, IID_PPV_ARGS(factory.GetAddressOf())), S_OK);
  ComPtr<IDXGIAdapter3> adapter;
  ASSERT_EQ(factory->EnumAdapterByGpuPreference(0, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE, IID_PPV_ARGS(adapter.GetAddressOf())), S_OK);
  const auto usage = [&] {
    DXGI_QUERY_VIDEO_MEMORY_INFO info{};
    EXPECT_EQ(adapter->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_LOCAL, &info), S_OK);
    return info.CurrentUsage;
  };
  const std::uint64_t before = usage();
  {
    LogCapture log;
    NrdDenoiserPtr nrd = make();
    EXPECT_EQ(log.starting("NRD "), std::vector<std::string>{"NRD 1.0 RELAX_DIFFUSE_SPECULAR pipelines=4 permanent=12 transient=6"});
    EXPECT_GE(usage(), before + nrd->memoryBytes());
  }
  EXPECT_EQ(usage(), before);
  // Out of memory at the twentieth texture (the program textures come after the 18 pool textures).
  platform::cpu_device::Faults faults;
  faults.outOfMemory = true;
  faults.outOfMemoryAfter = 19;
  platform::cpu_device::setFaults(faults);
  try {
    make();
    ADD_FAILURE() << "created without memory";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "NRD texture HRESULT=2147942414");
  }
  platform::cpu_device::setFaults({});
  EXPECT_EQ(usage(), before);
  // A pool format outside the library's 44 is refused; the last of them is taken.
  nrd::setPermanentPoolFormatForTesting(3, 44);
  try {
    make();
    ADD_FAILURE() << "format 44 taken";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unsupported NRD texture format");
  }
  EXPECT_EQ(usage(), before);
  nrd::setPermanentPoolFormatForTesting(3, 43);
  EXPECT_NO_THROW(make());
}

TEST_F(NrdDenoiserTest, RunsItsPassesOverTheRectangleAndRestartsWhenItChanges) {
  NrdDenoiserPtr nrd = make();
  std::vector<platform::cpu_device::RecordedDispatch> passes;
  platform::cpu_device::observeDispatches(gpu.list.Get(), [&](const platform::cpu_device::RecordedDispatch& d) { passes.push_back(d); });
  std::mt19937 random(3);
  const Vec3 eye{0, 0, 0};
  const Frame f = makeFrame(eye, {}, random);
  denoise(*nrd, f, eye, false, 0, 0);  // 0 x 0: the whole size
  ASSERT_EQ(passes.size(), 8u);
  const char* names[] = {"nrd-relax-prepare", "nrd-relax-temporal-accumulation", "nrd-relax-history-clamping", "nrd-relax-atrous"};
  for (std::size_t i = 0; i < passes.size(); ++i) {
    EXPECT_EQ(passes[i].entry, names[std::min<std::size_t>(i, 3)]);
    EXPECT_EQ(passes[i].groups, (std::array<std::uint32_t, 3>{8, 8, 1}));
  }
  EXPECT_EQ(nrd::lastCommonSettingsForTesting().accumulationMode, nrd::AccumulationMode::CLEAR_AND_RESTART);
  for (std::uint32_t i = 5; i < 9; ++i) EXPECT_EQ(nrd->textureState(i), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE) << i;

  denoise(*nrd, f, eye, false, kSize, kSize);
  EXPECT_EQ(nrd::lastCommonSettingsForTesting().accumulationMode, nrd::AccumulationMode::CONTINUE);
  passes.clear();
  denoise(*nrd, f, eye, false, 40, 24);  // a changed rectangle restarts the history
  const nrd::CommonSettings c = nrd::lastCommonSettingsForTesting();
  EXPECT_EQ(c.accumulationMode, nrd::AccumulationMode::RESTART);
  EXPECT_EQ(c.rectSize[0], 40);
  EXPECT_EQ(c.rectSizePrev[0], kSize);
  EXPECT_EQ(passes.front().groups, (std::array<std::uint32_t, 3>{5, 3, 1}));
  EXPECT_THROW(
      {
        try {
          denoise(*nrd, f, eye, false, kSize + 1, kSize);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "NRD rectangle exceeds its resources");
          throw;
        }
      },
      std::runtime_error);
  platform::cpu_device::observeDispatches(gpu.list.Get(), {});
  gpu.submitAndWait();
  EXPECT_EQ(platform::cpu_device::validationMessageCount(), 0u);
}

TEST_F(NrdDenoiserTest, HistoryResetStartsOverWithTheCurrentMatricesAsThePreviousOnes) {
  NrdDenoiserPtr nrd = make();
  std::mt19937 random(3);
  const Frame f = makeFrame({0, 0, 0}, {}, random);
  denoise(*nrd, f, {0, 0, 0}, false, 0, 0, {0.25f, -0.25f});
  denoise(*nrd, f, {0.5f, 0, 0}, false, 0, 0, {-0.125f, 0.375f});
  nrd::CommonSettings c = nrd::lastCommonSettingsForTesting();
  EXPECT_EQ(c.accumulationMode, nrd::AccumulationMode::CONTINUE);
  EXPECT_EQ(c.frameIndex, 1u);
  EXPECT_EQ(c.worldToViewMatrixPrev[3], 0.0f);
  EXPECT_EQ(c.worldToViewMatrix[3], -0.5f);
  EXPECT_EQ(c.cameraJitterPrev[0], 0.25f);
  EXPECT_EQ(c.denoisingRange, 5000.0f);
  EXPECT_EQ(c.timeDeltaBetweenFrames, 0.0f);

  nrd->requestHistoryReset();
  denoise(*nrd, f, {1.0f, 0, 0}, false, 0, 0, {0.5f, 0.0f});
  c = nrd::lastCommonSettingsForTesting();
  EXPECT_EQ(c.accumulationMode, nrd::AccumulationMode::CLEAR_AND_RESTART);
  EXPECT_EQ(c.frameIndex, 0u);
  EXPECT_EQ(0, std::memcmp(c.worldToViewMatrixPrev, c.worldToViewMatrix, sizeof(c.worldToViewMatrix)));
  EXPECT_EQ(0, std::memcmp(c.viewToClipMatrixPrev, c.viewToClipMatrix, sizeof(c.viewToClipMatrix)));
  EXPECT_EQ(c.cameraJitterPrev[0], 0.5f);
  // A reset flag of the frame alone restarts without clearing.
  denoise(*nrd, f, {1.0f, 0, 0}, true);
  EXPECT_EQ(nrd::lastCommonSettingsForTesting().accumulationMode, nrd::AccumulationMode::RESTART);
  gpu.submitAndWait();
}

TEST_F(NrdDenoiserTest, FailuresOfTheLibraryCarryTheirTexts) {
  NrdDenoiserPtr nrd = make();
  const Matrix zero{}, projection = viewToClip();
  const float jitter[2] = {};
  try {
    nrd->dispatch(gpu.list.Get(), zero.data(), projection.data(), jitter, false, 0, 0);
    ADD_FAILURE() << "a singular view matrix was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "NRD common settings NRD=2");
  }
  nrd::setFirstResourceTypeForTesting(77);
  const Matrix view = worldToView({});
  try {
    nrd->dispatch(gpu.list.Get(), view.data(), projection.data(), jitter, false, 0, 0);
    ADD_FAILURE() << "an unknown resource was bound";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unmapped NRD resource: UNKNOWN");
  }
}

TEST_F(NrdDenoiserTest, PoolsAreReleasedAndRestoredWithAReset) {
  NrdDenoiserPtr nrd = make();
  const std::uint64_t full = nrd->memoryBytes();
  // Nine program textures of 8, 4 or 8 bytes a pixel, twelve permanent of 16 and six transient.
  EXPECT_GE(full, std::uint64_t{kSize} * kSize * (8 * 7 + 4 + 4 + 12 * 16 + 4 * 16 + 4 + 8));
  EXPECT_EQ(nrd->ensureTexturePools(), 0.0);
  nrd->releaseTexturePools();
  EXPECT_TRUE(nrd->texturePoolsReleased());
  const std::uint64_t released = nrd->memoryBytes();
  EXPECT_LT(released, full / 2);
  nrd->releaseTexturePools();
  EXPECT_EQ(nrd->memoryBytes(), released);
  EXPECT_GE(nrd->ensureTexturePools(), 0.0);
  EXPECT_FALSE(nrd->texturePoolsReleased());
  EXPECT_EQ(nrd->memoryBytes(), full);
  std::mt19937 random(1);
  const Frame f = makeFrame({}, {}, random);
  denoise(*nrd, f, {});
  denoise(*nrd, f, {});
  nrd->releaseTexturePools();
  nrd->ensureTexturePools();
  denoise(*nrd, f, {});
  EXPECT_EQ(nrd::lastCommonSettingsForTesting().accumulationMode, nrd::AccumulationMode::CLEAR_AND_RESTART);
  gpu.submitAndWait();
}

TEST_F(NrdDenoiserTest, InputsMoveToWritableAndViewsLandInTheRenderersHeap) {
  NrdDenoiserPtr nrd = make();
  nrd->transitionInputs(gpu.list.Get());
  for (std::uint32_t i : {0u, 1u, 2u, 3u, 4u, 7u, 8u}) EXPECT_EQ(nrd->textureState(i), D3D12_RESOURCE_STATE_UNORDERED_ACCESS) << i;
  EXPECT_EQ(nrd->textureState(5), D3D12_RESOURCE_STATE_COMMON);
  nrd->transitionInputs(gpu.list.Get());  // nothing more to move
  gpu.submitAndWait();
  EXPECT_EQ(platform::cpu_device::validationMessageCount(), 0u);

  ComPtr<ID3D12DescriptorHeap> heap;
  D3D12_DESCRIPTOR_HEAP_DESC h{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 16, D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
  ASSERT_EQ(gpu.device->CreateDescriptorHeap(&h, IID_PPV_ARGS(heap.GetAddressOf())), S_OK);
  const UINT step = gpu.device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  const auto slot = [&](UINT i) { return D3D12_CPU_DESCRIPTOR_HANDLE{heap->GetCPUDescriptorHandleForHeapStart().ptr + SIZE_T{i} * step}; };
  for (bool bypass : {false, true}) {
    nrd->bindToRendererHeap(slot(3), slot(7), bypass);
    const std::array<std::uint32_t, 4> reads = bypass ? std::array<std::uint32_t, 4>{3, 4, 7, 8} : std::array<std::uint32_t, 4>{5, 6, 7, 8};
    for (UINT i = 0; i < 4; ++i) {
      platform::cpu_device::ShaderResourceViewRecord srv;
      ASSERT_TRUE(platform::cpu_device::readShaderResourceView(gpu.device.Get(), slot(3 + i), srv));
      EXPECT_EQ(srv.resource, nrd->texture(reads[i]));
      EXPECT_EQ(srv.view.ViewDimension, D3D12_SRV_DIMENSION_TEXTURE2D);
      EXPECT_EQ(srv.view.Format, DXGI_FORMAT_R16G16B16A16_FLOAT);
      EXPECT_EQ(srv.view.Texture2D.MipLevels, 1u);
    }
    const std::array<std::uint32_t, 7> writes{0, 1, 2, 3, 4, 7, 8};
    for (UINT i = 0; i < 7; ++i) {
      platform::cpu_device::UnorderedAccessViewRecord uav;
      ASSERT_TRUE(platform::cpu_device::readUnorderedAccessView(gpu.device.Get(), slot(7 + i), uav));
      EXPECT_EQ(uav.resource, nrd->texture(writes[i]));
      EXPECT_EQ(uav.view.Format, nrd->texture(writes[i])->GetDesc().Format);
    }
  }
}

}  // namespace

}  // namespace nrd_denoiser_test

// DLSS Ray Reconstruction of our NGX runtime on a moving scene of 32 x 32 output pixels at Quality:
// a wall of smoothly varying albedo and light with a nearer, brighter pillar, panned a little each
// frame, traced at the render size with one noisy sample a pixel (the clean colour times a gamma
// distributed factor of mean 1) and jittered. After a number of frames the output's error against a
// 1,024-sample reference is well below the noisy input's, and its mean is the reference's.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "denoise/dlss_feature.h"
#include "denoise/ngx_pin.h"
#include "denoise/ngx_status.h"
#include "gpu/compute_support.h"
#include "platform/d3d12/cpu_device_test.h"
#include "platform/folders.h"
#include "platform/half_float.h"
#include "platform/vendor/ngx/ngx.h"

namespace dlss_rr_image_test {

namespace {

namespace cd = platform::cpu_device;

constexpr std::uint32_t kOut = 32;
constexpr float kPanX = 0.7f, kPanY = 0.3f;  // output pixels a frame
constexpr int kFrames = 24;
constexpr int kReferenceSamples = 1024;
// The noise factor of a sample: gamma distributed, mean 1, standard deviation 1 / sqrt(kNoiseShape).
constexpr float kNoiseShape = 12.0f;

struct Point {
  float diffuse[3], specular = 0.04f, light = 1.0f;
  float z = 10.0f;  // view depth
};

// The wall at world position (x, y) in output pixels, with a nearer, brighter pillar from x = 28 to 36.
Point scene(float x, float y) {
  Point p;
  for (int c = 0; c < 3; ++c) p.diffuse[c] = 0.35f + 0.25f * std::sin(x / (6.0f + 2.0f * c) + y / 9.0f + c);
  p.light = 1.0f + 0.5f * std::sin(y / 7.0f) + 0.3f * std::cos(x / 11.0f);
  if (x >= 28.0f && x < 36.0f) {
    p.z = 6.0f;
    p.light *= 1.8f;
  }
  return p;
}

float clean(const Point& p, int c) { return (p.diffuse[c] + p.specular) * p.light; }

struct Rig : gpu_test::ComputeGpu {
  std::uint32_t rw = 0, rh = 0;
  ComPtr<ID3D12Resource> colour, depth, motion, diffuse, specular, normals, output;
  std::mt19937 random{1};

  ComPtr<ID3D12Resource> texture(DXGI_FORMAT f, UINT w, UINT h) {
    return resource(d3d12::texture2DDesc(f, w, h, 1, 1, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS), D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  }
  void make(std::uint32_t w, std::uint32_t h) {
    rw = w, rh = h;
    colour = texture(DXGI_FORMAT_R32G32B32A32_FLOAT, w, h);
    depth = texture(DXGI_FORMAT_R32_FLOAT, w, h);
    motion = texture(DXGI_FORMAT_R16G16_FLOAT, w, h);
    diffuse = texture(DXGI_FORMAT_R8G8B8A8_UNORM, w, h);
    specular = texture(DXGI_FORMAT_R16G16B16A16_FLOAT, w, h);
    normals = texture(DXGI_FORMAT_R16G16B16A16_FLOAT, w, h);
    output = texture(DXGI_FORMAT_R16G16B16A16_FLOAT, kOut, kOut);
  }

  // The world position render pixel (i, j) shows at frame f with the jitter.
  void at(int f, std::uint32_t i, std::uint32_t j, float jx, float jy, float& x, float& y) const {
    x = f * kPanX + (i + 0.5f - jx) * kOut / rw;
    y = f * kPanY + (j + 0.5f - jy) * kOut / rh;
  }

  // Uploads one noisy frame; returns the noisy colours (RGB a pixel).
  std::vector<float> trace(int f, float jx, float jy) {
    std::gamma_distribution<float> noise(kNoiseShape, 1.0f / kNoiseShape);
    const std::size_t n = std::size_t{rw} * rh;
    std::vector<float> c(n * 4), z(n), shown(n * 3);
    std::vector<std::uint16_t> m(n * 2), s(n * 4), nr(n * 4);
    std::vector<std::uint8_t> d(n * 4);
    const std::uint16_t h0 = platform::floatToHalf(0.0f), h1 = platform::floatToHalf(1.0f);
    for (std::uint32_t j = 0; j < rh; ++j) {
      for (std::uint32_t i = 0; i < rw; ++i) {
        float x = 0, y = 0;
        at(f, i, j, jx, jy, x, y);
        const Point p = scene(x, y);
        const std::size_t k = std::size_t{j} * rw + i;
        const float factor = noise(random);
        for (int ch = 0; ch < 3; ++ch) {
          c[k * 4 + ch] = shown[k * 3 + ch] = clean(p, ch) * factor;
          d[k * 4 + ch] = static_cast<std::uint8_t>(std::lround(p.diffuse[ch] * 255.0f));
          s[k * 4 + ch] = platform::floatToHalf(p.specular);
        }
        c[k * 4 + 3] = 1.0f;
        d[k * 4 + 3] = 255;
        s[k * 4 + 3] = h1;
        z[k] = 1.0f - 1.0f / p.z;  // hardware depth of an infinite projection, near plane at 1
        // The world stands still: last frame the point lay kPan output pixels further on.
        m[k * 2] = platform::floatToHalf(kPanX * rw / kOut / rw);
        m[k * 2 + 1] = platform::floatToHalf(kPanY * rh / kOut / rh);
        nr[k * 4] = h0, nr[k * 4 + 1] = h0, nr[k * 4 + 2] = platform::floatToHalf(-1.0f), nr[k * 4 + 3] = platform::floatToHalf(0.5f);
      }
    }
    uploadTexture(colour.Get(), c.data(), 16);
    uploadTexture(depth.Get(), z.data(), 4);
    uploadTexture(motion.Get(), m.data(), 4);
    uploadTexture(diffuse.Get(), d.data(), 4);
    uploadTexture(specular.Get(), s.data(), 8);
    uploadTexture(normals.Get(), nr.data(), 8);
    return shown;
  }

  // The mean of kReferenceSamples noisy samples at the world positions given.
  std::vector<float> reference(const std::vector<std::array<float, 2>>& positions) {
    std::gamma_distribution<float> noise(kNoiseShape, 1.0f / kNoiseShape);
    std::vector<float> out(positions.size() * 3);
    for (std::size_t k = 0; k < positions.size(); ++k) {
      const Point p = scene(positions[k][0], positions[k][1]);
      double sum = 0;
      for (int s = 0; s < kReferenceSamples; ++s) sum += noise(random);
      for (int ch = 0; ch < 3; ++ch) out[k * 3 + ch] = static_cast<float>(clean(p, ch) * sum / kReferenceSamples);
    }
    return out;
  }

  std::vector<float> readOutput() {
    const std::vector<std::uint8_t> bytes = readTexture(output.Get(), 8);
    std::vector<float> out(std::size_t{kOut} * kOut * 3);
    for (std::size_t k = 0; k < std::size_t{kOut} * kOut; ++k) {
      for (int ch = 0; ch < 3; ++ch) {
        std::uint16_t h = 0;
        std::memcpy(&h, bytes.data() + k * 8 + ch * 2, 2);
        out[k * 3 + ch] = platform::halfToFloat(h);
      }
    }
    return out;
  }
};

double rms(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(sum / a.size());
}

double mean(const std::vector<float>& a) {
  double sum = 0;
  for (float v : a) sum += v;
  return sum / a.size();
}

float halton(int index, int base) {
  float f = 1.0f, r = 0.0f;
  for (int i = index; i > 0; i /= base) {
    f /= base;
    r += f * (i % base);
  }
  return r;
}

TEST(DlssRayReconstructionImage, AMovingNoisySceneIsDenoisedAndUpscaledInOneStep) {
  const std::filesystem::path modules = std::filesystem::path(platform::userTempFolder()) / "modules";
  std::filesystem::create_directories(modules);
  std::ofstream(modules / "nvngx_dlssd.dll") << "halvane-ngx-module 1\nfeature ray-reconstruction\nversion 3.7.20.0\nminimum-driver 555.85\n";
  cd::setAdaptersForTesting({cd::rtxAdapter()});
  {
    Rig rig;
    ASSERT_TRUE(initNgx(rig.device.Get(), modules / "data", modules, false).rrAvailable);
    std::uint32_t rw = 0, rh = 0;
    ASSERT_TRUE(dlssOptimalRenderSize(false, 1, kOut, kOut, rw, rh));
    EXPECT_EQ(rw, 21u);
    rig.make(rw, rh);

    // The runtime itself: the player's checks ask for an output of at least 64 x 32.
    NVSDK_NGX_Parameter* p = nullptr;
    ASSERT_EQ(NVSDK_NGX_D3D12_GetCapabilityParameters(&p), NVSDK_NGX_Result_Success);
    p->SetUI("Width", rw);
    p->SetUI("Height", rh);
    p->SetUI("OutWidth", kOut);
    p->SetUI("OutHeight", kOut);
    p->SetUI("PerfQualityValue", NVSDK_NGX_PerfQuality_Value_MaxQuality);
    p->SetUI("DLSS.Feature.Create.Flags", NVSDK_NGX_DLSS_Feature_Flags_IsHDR | NVSDK_NGX_DLSS_Feature_Flags_MVLowRes);
    p->SetUI("DLSS.Denoise.Mode", 1);
    p->SetUI("DLSS.Roughness.Mode", 1);
    p->SetUI("DLSS.Use.HW.Depth", 1);
    NVSDK_NGX_Handle* handle = nullptr;
    ASSERT_EQ(NVSDK_NGX_D3D12_CreateFeature(rig.list.Get(), NVSDK_NGX_Feature_RayReconstruction, p, &handle), NVSDK_NGX_Result_Success);

    std::vector<float> noisy, truthIn;
    for (int f = 0; f < kFrames; ++f) {
      const float jx = halton(f % 8 + 1, 2) - 0.5f, jy = halton(f % 8 + 1, 3) - 0.5f;
      noisy = rig.trace(f, jx, jy);
      if (f + 1 == kFrames) {
        std::vector<std::array<float, 2>> positions;
        for (std::uint32_t j = 0; j < rh; ++j) {
          for (std::uint32_t i = 0; i < rw; ++i) {
            float x = 0, y = 0;
            rig.at(f, i, j, jx, jy, x, y);
            positions.push_back({x, y});
          }
        }
        truthIn = rig.reference(positions);
      }
      NVSDK_NGX_D3D12_DLSSD_Eval_Params e;
      e.pInColor = rig.colour.Get();
      e.pInOutput = rig.output.Get();
      e.pInDepth = rig.depth.Get();
      e.pInMotionVectors = rig.motion.Get();
      e.pInDiffuseAlbedo = rig.diffuse.Get();
      e.pInSpecularAlbedo = rig.specular.Get();
      e.pInNormals = rig.normals.Get();
      e.InJitterOffsetX = jx;
      e.InJitterOffsetY = jy;
      e.InRenderSubrectDimensions = {rw, rh};
      e.InReset = f == 0;
      e.InMVScaleX = static_cast<float>(rw);
      e.InMVScaleY = static_cast<float>(rh);
      ASSERT_EQ(NGX_D3D12_EVALUATE_DLSSD_EXT(rig.list.Get(), handle, p, &e), NVSDK_NGX_Result_Success);
      rig.submitAndWait();
    }
    const std::vector<float> out = rig.readOutput();
    std::vector<std::array<float, 2>> centres;
    for (std::uint32_t y = 0; y < kOut; ++y) {
      for (std::uint32_t x = 0; x < kOut; ++x) centres.push_back({(kFrames - 1) * kPanX + x + 0.5f, (kFrames - 1) * kPanY + y + 0.5f});
    }
    const std::vector<float> truthOut = rig.reference(centres);
    const double ours = rms(out, truthOut), input = rms(noisy, truthIn);
    EXPECT_LE(ours, 0.35 * input) << ours << " against the input's " << input;
    EXPECT_NEAR(mean(out), mean(truthOut), 0.02 * mean(truthOut));
    EXPECT_EQ(NVSDK_NGX_D3D12_ReleaseFeature(handle), NVSDK_NGX_Result_Success);
    EXPECT_EQ(NVSDK_NGX_D3D12_DestroyParameters(p), NVSDK_NGX_Result_Success);
  }
  shutdownNgx();
  cd::restoreAdapters();
}

}  // namespace

}  // namespace dlss_rr_image_test

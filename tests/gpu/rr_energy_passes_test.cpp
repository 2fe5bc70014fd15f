// The three energy passes after the reconstruction denoiser on the CPU device: the cells split every
// pixel of the input and the output exactly once for any grid; a tile whose output lost energy gets it
// back over the passes, within the largest gain; a black tile stays black; a rest blend fades the
// correction and a reset starts it again.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "compute_support.h"
#include "kernels/bindings.h"
#include "platform/half_float.h"
#include "renderer/rr_energy_correction.h"

namespace rr_energy_passes_test {

namespace {

using Half4 = std::array<std::uint16_t, 4>;

// The passes with their buffers, the input colour at u0 and the output at u7 of an eight-slot heap.
struct EnergyRig : gpu_test::ComputeGpu {
  std::uint32_t traceW, traceH, outW, outH;
  RrEnergyPassObjects passes;
  ComPtr<ID3D12Resource> colour, output, tiles, cells;

  EnergyRig(std::uint32_t tw, std::uint32_t th, std::uint32_t ow, std::uint32_t oh)
      : ComputeGpu(8), traceW(tw), traceH(th), outW(ow), outH(oh) {
    passes.root = makeRrEnergyRootSignature(device.Get());
    passes.cells = pipeline("rr-energy-cells");
    passes.tiles = pipeline("rr-energy-tiles");
    passes.apply = pipeline("rr-energy-apply");
    colour = image(tw, th);
    output = image(ow, oh);
    tiles = writable(kernels::kRrEnergyBufferBytes);
    cells = writable(kernels::kRrEnergyBufferBytes);
    writeRrEnergyOutputView(device.Get(), colour.Get(), cpuSlot(0));
    writeRrEnergyOutputView(device.Get(), output.Get(), cpuSlot(kernels::kRrEnergyOutputSlot));
  }

  ComPtr<ID3D12PipelineState> pipeline(const char* entry) {
    const std::string text = kernels::kernelFileText(entry, {});
    D3D12_COMPUTE_PIPELINE_STATE_DESC d{};
    d.pRootSignature = passes.root.Get();
    d.CS = {text.data(), text.size()};
    ComPtr<ID3D12PipelineState> p;
    EXPECT_EQ(device->CreateComputePipelineState(&d, IID_PPV_ARGS(p.GetAddressOf())), S_OK) << entry;
    return p;
  }
  ComPtr<ID3D12Resource> image(std::uint32_t w, std::uint32_t h) {
    return resource(d3d12::texture2DDesc(DXGI_FORMAT_R16G16B16A16_FLOAT, w, h, 1, 1, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS),
                    D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  }
  // A grey image whose value is value(x, y).
  template <typename Value>
  void fill(ID3D12Resource* target, std::uint32_t w, std::uint32_t h, Value value) {
    std::vector<Half4> texels(std::size_t{w} * h);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint16_t v = platform::floatToHalf(value(x, y));
        texels[std::size_t{y} * w + x] = {v, v, v, platform::floatToHalf(1.0f)};
      }
    }
    uploadTexture(target, texels.data(), sizeof(Half4));
  }
  void passes_(const kernels::RrEnergyConstants& k) {
    recordRrEnergyDispatches(list.Get(), passes, heap.Get(), k, tiles.Get(), cells.Get(), output.Get());
    submitAndWait();
  }
  kernels::RrEnergyConstants constants(const RrEnergySettings& s, bool reset, std::uint32_t blendFrames = 0,
                                       float depthGain = 1.0f) {
    return makeRrEnergyConstants(s, traceW, traceH, outW, outH, reset, blendFrames, depthGain);
  }
  // Green channel of the output.
  std::vector<float> shown() {
    const std::vector<std::uint8_t> bytes = readTexture(output.Get(), sizeof(Half4));
    std::vector<float> out(std::size_t{outW} * outH);
    for (std::size_t i = 0; i < out.size(); ++i) {
      Half4 t;
      std::memcpy(&t, bytes.data() + i * sizeof(Half4), sizeof(t));
      out[i] = platform::halfToFloat(t[1]);
    }
    return out;
  }
};

TEST(RrEnergyPasses, CellsCoverEveryPixelOnceForAnyGrid) {
  struct Case {
    std::uint32_t columns, rows, traceW, traceH, outW, outH;
  };
  for (const Case& c : {Case{4, 3, 40, 30, 60, 45}, Case{1, 1, 17, 9, 33, 19}, Case{5, 7, 41, 29, 64, 48},
                        Case{32, 18, 35, 20, 70, 40}}) {
    SCOPED_TRACE(testing::Message() << c.columns << "x" << c.rows << " trace " << c.traceW << "x" << c.traceH);
    EnergyRig rig(c.traceW, c.traceH, c.outW, c.outH);
    // Ramps, so that a pixel counted twice or missed changes the sums.
    const auto ramp = [](std::uint32_t x, std::uint32_t y) { return 0.25f * static_cast<float>((x + 3 * y) % 8); };
    rig.fill(rig.colour.Get(), c.traceW, c.traceH, ramp);
    rig.fill(rig.output.Get(), c.outW, c.outH, ramp);
    RrEnergySettings s;
    s.gridColumns = c.columns, s.gridRows = c.rows;
    rig.passes_(rig.constants(s, true));
    const std::vector<float> cells = rig.read<float>(rig.cells.Get(), kernels::kRrEnergyRecords * 4);
    const auto total = [&](std::uint32_t w, std::uint32_t h) {
      double sum = 0;
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) sum += ramp(x, y);
      }
      return sum;
    };
    double in = 0, inPixels = 0, out = 0, outPixels = 0;
    for (std::uint32_t i = 0; i < kernels::kRrEnergyRecords; ++i) {
      in += cells[i * 4], inPixels += cells[i * 4 + 1], out += cells[i * 4 + 2], outPixels += cells[i * 4 + 3];
    }
    EXPECT_EQ(inPixels, c.traceW * c.traceH);
    EXPECT_EQ(outPixels, c.outW * c.outH);
    EXPECT_NEAR(in, total(c.traceW, c.traceH), 1e-3);
    EXPECT_NEAR(out, total(c.outW, c.outH), 1e-3);
    const RrEnergySums sums = sumRrEnergyCells(cells.data());
    EXPECT_NEAR(sums.luminance / sums.pixels, total(c.traceW, c.traceH) / (c.traceW * c.traceH), 1e-6);
  }
}

// 60 x 45 output, grid 4 x 3: 15 x 15 pixel tiles; the centre pixel (22, 22) of tile (1, 1) takes that
// tile's gain alone. The input is a uniform 1 at 40 x 30.
constexpr std::uint32_t kOutW = 60, kOutH = 45, kCentre = 22 * kOutW + 22, kCorner = 52 * 1 + 37 * kOutW;

TEST(RrEnergyPasses, DimmedTileIsRestoredWithinTheLargestGainAndBlackStaysBlack) {
  struct Case {
    float dim;        // the output of tile (1, 1) is the input times this
    float depthGain;  // the input's energy is worth this much in the output
    float restored;   // the centre of the tile after 30 passes
    const char* what;
  };
  for (const Case& c : {Case{0.7f, 1.0f, 1.0f, "dimmed to 0.7: restored"}, Case{0.25f, 1.0f, 0.5f, "0.25: gains only 2"},
                        Case{1.0f, 1.2f, 1.2f, "depth gain 1.2"}, Case{1.6f, 1.0f, 1.0f, "too bright: dimmed back"},
                        Case{0.0f, 1.0f, 0.0f, "black stays black"}}) {
    SCOPED_TRACE(c.what);
    EnergyRig rig(40, 30, kOutW, kOutH);
    rig.fill(rig.colour.Get(), 40, 30, [](std::uint32_t, std::uint32_t) { return 1.0f; });
    const auto denoised = [&](std::uint32_t x, std::uint32_t y) { return x / 15 == 1 && y / 15 == 1 ? c.dim : 1.0f; };
    const RrEnergySettings s;
    std::vector<float> image;
    for (int pass = 0; pass < 30; ++pass) {
      rig.fill(rig.output.Get(), kOutW, kOutH, denoised);
      rig.passes_(rig.constants(s, pass == 0, 0, c.depthGain));
      image = rig.shown();
      for (float v : image) ASSERT_TRUE(std::isfinite(v));
      if (pass == 0 && c.restored != c.dim) {
        // One pass moves alpha of the way: the correction does not jump.
        EXPECT_LT(std::abs(image[kCentre] - c.dim), 0.5f * std::abs(c.restored - c.dim));
      }
    }
    EXPECT_NEAR(image[kCentre], c.restored, 0.02f * std::max(c.restored, 0.05f));
    // A tile two tiles away keeps its energy (times the depth gain).
    EXPECT_NEAR(image[kCorner], c.depthGain, 0.02f * c.depthGain);
    if (c.dim == 0.0f) {
      for (std::uint32_t i = 0; i < image.size(); ++i) {
        EXPECT_EQ(image[i], denoised(i % kOutW, i / kOutW)) << i;
      }
    }
  }
}

TEST(RrEnergyPasses, RestBlendFadesTheFrozenCorrectionAndResetStartsAgain) {
  EnergyRig rig(40, 30, kOutW, kOutH);
  rig.fill(rig.colour.Get(), 40, 30, [](std::uint32_t, std::uint32_t) { return 1.0f; });
  const auto denoised = [](std::uint32_t x, std::uint32_t y) { return x / 15 == 1 && y / 15 == 1 ? 0.5f : 1.0f; };
  const RrEnergySettings s;
  const auto pass = [&](bool reset, std::uint32_t blendFrames) {
    rig.fill(rig.output.Get(), kOutW, kOutH, denoised);
    rig.passes_(rig.constants(s, reset, blendFrames));
    return rig.shown()[kCentre];
  };
  for (int i = 0; i < 40; ++i) pass(i == 0, 0);
  EXPECT_NEAR(pass(false, 0), 1.0f, 0.01f);  // gain 2
  // Blend fractions 12/12, 6/12, 1/12: 1 + (2 - 1) x fraction, the gain held while the blend runs.
  EXPECT_NEAR(pass(false, 12), 1.0f, 0.01f);
  EXPECT_NEAR(pass(false, 6), 0.75f, 0.01f);
  EXPECT_NEAR(pass(false, 1), 0.5f * (1.0f + 1.0f / 12.0f), 0.01f);
  // A reset starts from gain 1 and moves alpha (0.15) of the way to 2.
  EXPECT_NEAR(pass(true, 0), 0.5f * 1.15f, 0.01f);
}

}  // namespace

}  // namespace rr_energy_passes_test

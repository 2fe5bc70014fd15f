#pragma once

// Caustic photons on the scene rig: the grid and the rows in the trace table and the clear and photon
// passes, run before each sample as the frame runs them; a glass ball over a floor under the zenith sun.

#include <array>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "kernels/bindings.h"
#include "kernels/kernel_registry.h"
#include "kernels/trace_caustics.h"
#include "renderer/cache_passes.h"
#include "renderer/caustic_setup.h"
#include "trace_rig.h"

namespace caustic_rig {

using trace_test::Float4;
using trace_test::Rig;
namespace lighting = kernels::lighting;

constexpr std::uint32_t kBase = 16;  // the rig heap's trace descriptor base
constexpr std::uint32_t kGlass = 1u << 28;

// The sun at the zenith, nothing else lights the scene.
inline void zenithSun(Rig& rig) {
  trace_test::setLighting(rig.lighting, lighting::sunIntensity, 1.0f);
  trace_test::setLighting(rig.lighting, lighting::sunElevation, 90.0f);
  trace_test::setLighting(rig.lighting, lighting::sunTemperature, 5500.0f);
}
constexpr float kSunGreen = 3.45f;  // the green irradiance of the sun at intensity 1

// The grid and rows in the trace table and the two passes, run before each sample as the frame does.
class CausticRun {
 public:
  // The sources default to the sun alone.
  CausticRun(Rig& rig, std::vector<caustics::Sphere> spheres, std::vector<caustics::CausticSource> sources = {})
      : rig_(rig) {
    rig.variants = {"ld", "caus"};
    rig.build();
    gpu_test::ComputeGpu& g = rig.gpu;
    grid = g.writable(kernels::kCausticGridBytes);
    cache_passes::writeRawView(g.device.Get(), grid.Get(), g.cpuSlot(kBase + kernels::kCausticGridDescriptor));
    input_.spheres = std::move(spheres);
    if (sources.empty()) {
      caustics::CausticSource sun;
      sun.power = kSunGreen;
      sources.push_back(sun);
    }
    input_.sources = std::move(sources);
    // Every instance is a generator (role 1): only the specular ones make a difference.
    input_.instanceRoles.assign(rig.instances.size(), 1);
    input_.photons = caustics::photonCount(1);
    input_.sceneRadius = 4.0f;
    clear_ = pipeline("caustic-clear");
    photons_ = pipeline("caustic-photons");
  }

  caustics::SetupRows passes(std::uint32_t s) {
    input_.sampleIndex = s;
    input_.frameNumber = s;
    const caustics::SetupRows rows = caustics::buildCausticSetupRows(input_);
    gpu_test::ComputeGpu& g = rig_.gpu;
    rowsBuffer_ = g.upload(rows.rows.data(), rows.rows.size() * sizeof(caustics::Row));
    D3D12_SHADER_RESOURCE_VIEW_DESC view{};
    view.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
    view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    view.Buffer.NumElements = static_cast<UINT>(rows.rows.size());
    view.Buffer.StructureByteStride = 16;
    g.device->CreateShaderResourceView(rowsBuffer_.Get(), &view, g.cpuSlot(kBase + kernels::kCausticRowsDescriptor));
    rig_.dispatchKernel(clear_.Get(), 0, kernels::kCausticClearGroups);
    rig_.dispatchKernel(photons_.Get(), 0, (input_.photons + 63) / 64);
    return rows;
  }

  // The accumulation after samples 1 .. n, each with its own photons.
  std::vector<Float4> render(std::uint32_t n) {
    std::vector<Float4> image;
    for (std::uint32_t s = 1; s <= n; ++s) {
      passes(s);
      image = rig_.render(1, s);
    }
    return image;
  }

  // The power (green) stored in the grid on surfaces facing along an axis, and the cells used, after
  // the passes of s.
  std::array<double, 2> storedPower(std::uint32_t s) {
    passes(s);
    const std::vector<std::uint32_t> words = rig_.gpu.read<std::uint32_t>(grid.Get(), kernels::kCausticGridBytes / 4);
    const kernels::trace::CausticLayout layout{0xFFFFF};
    double total = 0;
    std::uint64_t cells = 0;
    for (std::uint32_t c = 0; c <= layout.mask; ++c) {
      if (words[layout.keyWord(c)] == 0) continue;
      ++cells;
      total += static_cast<double>(words[layout.sumWord(c, 2)] | (std::uint64_t{words[layout.sumWord(c, 3)]} << 32)) * 0x1p-32;
    }
    return {total, static_cast<double>(cells)};
  }

  // The header's box around the last pass's stored photons: lower x, y, z, upper x, y, z.
  std::array<float, 6> storedBox() {
    const std::vector<std::uint32_t> words = rig_.gpu.read<std::uint32_t>(grid.Get(), kernels::trace::kCausticHeaderWords);
    std::array<float, 6> box{};
    for (std::uint32_t a = 0; a < 3; ++a) {
      box[a] = kernels::trace::fromOrderedKey(~words[kernels::trace::kCausticBoxWord + a]);
      box[3 + a] = kernels::trace::fromOrderedKey(words[kernels::trace::kCausticBoxWord + 3 + a]);
    }
    return box;
  }

  ComPtr<ID3D12Resource> grid;

 private:
  ComPtr<ID3D12PipelineState> pipeline(const char* entry) {
    const std::string text = kernels::kernelFileText(entry, {});
    D3D12_COMPUTE_PIPELINE_STATE_DESC d{};
    d.pRootSignature = rig_.gpu.rootSignature.Get();
    d.CS = {text.data(), text.size()};
    ComPtr<ID3D12PipelineState> p;
    EXPECT_EQ(rig_.gpu.device->CreateComputePipelineState(&d, IID_PPV_ARGS(p.GetAddressOf())), S_OK);
    return p;
  }
  Rig& rig_;
  caustics::SetupInput input_;
  ComPtr<ID3D12Resource> rowsBuffer_;
  ComPtr<ID3D12PipelineState> clear_, photons_;
};

// A white floor, and a glass ball (IOR 1.5) of radius 0.5 at height 1 when ball is set.
inline void floorAndBall(Rig& rig, bool ball) {
  using trace_test::quad;
  rig.meshes = {quad({-4, -4, 0}, {8, 0, 0}, {0, 8, 0}, trace_test::colourWord(0.8f, 0.8f, 0.8f))};
  if (ball) rig.meshes.push_back(trace_test::sphere(0, 0, 1, 0.5f, 0xffffffffu, kGlass | 1u, 24, 48));
  rig.layers = trace_test::defaultLayer();
  std::vector<std::uint32_t> glass = trace_test::defaultLayer();
  trace_test::setWord(glass, 0, 1.5f);
  rig.layers.insert(rig.layers.end(), glass.begin(), glass.end());
  zenithSun(rig);
  // Over the floor, under the ball, looking at the point below its centre.
  trace_test::lookAt(rig.frame, {3.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}, 6.0f, rig.width, rig.height);
}

// The sphere photons aim at for the ball: the bounding sphere of its box.
inline caustics::Sphere ballSphere() { return caustics::Sphere{0, 0, 1, 0.5f * std::sqrt(3.0f)}; }

}  // namespace caustic_rig

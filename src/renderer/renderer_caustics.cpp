// Caustic photons: the generators built with the scene (material and mesh classes, water layers),
// the generator instances and their bounding spheres, and the frame's photon passes.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "gpu/kernel_sets.h"
#include "gpu/pipeline_registry.h"
#include "kernels/bindings.h"
#include "platform/checked_parallel.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/cache_passes.h"
#include "renderer/caustic_setup.h"
#include "renderer/frame_decisions.h"
#include "renderer/process_switches.h"
#include "renderer/renderer.h"
#include "scene/asset.h"

namespace fs = std::filesystem;

void Renderer::buildCausticGenerators(const Asset& asset) {
  // 1, 2. The scene's flags and the class of every material.
  causticHostFlags = asset.causticsModes;
  causticHostFlags.resize(materialCount, 0);
  const std::vector<std::uint8_t> materialFlags =
      caustics::causticMaterialFlags(workingMaterialRecords, materialCount, causticHostFlags);

  // 3. Every mesh in parallel; each task writes only its own entries.
  const std::size_t meshes = asset.meshes.size();
  causticMeshFlags.assign(meshes, 0);
  causticMeshBaseFlags.assign(meshes, 0);
  causticMeshMaterials.assign(meshes, {});
  platform::parallelFor(std::size_t{0}, meshes, [&](std::size_t k) {
    caustics::MeshClass c = caustics::classifyCausticMesh(asset.faceRecords.data(), asset.faceRecords.size(),
                                                          asset.meshes[k], materialFlags);
    causticMeshBaseFlags[k] = c.base;
    causticMeshMaterials[k] = std::move(c.materials);
  });

  // 4. Water layers and the mesh flags.
  causticWaterLayers.assign(materialCount, 0);
  for (std::size_t j = 1; j < materialFlags.size(); ++j) {
    if (materialFlags[j] != caustics::kNeverCaustic && (materialFlags[j] & caustics::kWaterLayerClass)) causticWaterLayers[j] = 1;
  }
  std::uint64_t flagged = 0;
  for (std::size_t k = 0; k < meshes; ++k) {
    causticMeshFlags[k] = caustics::meshFlag({causticMeshBaseFlags[k], causticMeshMaterials[k]}, causticWaterLayers);
    if (causticMeshFlags[k] != 0) ++flagged;
  }
  causticRegenerate = true;

  // 5.
  const auto hosts = std::count_if(causticHostFlags.begin(), causticHostFlags.end(), [](std::uint8_t f) { return f != 0; });
  platform::writeLogLine("CAUSTICS scene generator meshes=" + platform::formatUInt(flagged) + " of " +
                         platform::formatUInt(meshes) + " host flags=" + platform::formatUInt(static_cast<std::uint64_t>(hosts)));
}

bool Renderer::setCausticGeneratorMeshes(const std::vector<std::uint8_t>& waterLayers) {
  if (waterLayers == causticWaterLayers && !causticMeshFlags.empty()) return false;
  causticWaterLayers = waterLayers;
  causticMeshFlags.resize(causticMeshBaseFlags.size());
  for (std::size_t k = 0; k < causticMeshBaseFlags.size(); ++k) {
    causticMeshFlags[k] = caustics::meshFlag({causticMeshBaseFlags[k], causticMeshMaterials[k]}, causticWaterLayers);
  }
  causticRegenerate = true;
  return true;
}

void Renderer::rebuildCausticGeneratorList() {
  // 1.
  const std::size_t instances = instanceDescs.size();
  causticInstanceRoles.assign(instances, 0);
  causticGeneratorInstances.clear();
  std::vector<SceneBox> boxes;
  // 2 to 5.
  for (std::uint32_t i = 0; i < instances && i < instanceMeshIndices.size(); ++i) {
    const std::uint32_t k = instanceMeshIndices[i];
    if (k >= causticMeshFlags.size() || causticMeshFlags[k] == 0 || k >= meshBoxes.size()) continue;
    const D3D12_RAYTRACING_INSTANCE_DESC desc = instanceDesc(i);
    if (desc.InstanceMask == 0 || meshBoxes[k].minimum[0] > meshBoxes[k].maximum[0]) continue;
    const caustics::InstanceRole role = caustics::classifyCausticInstance(desc.Transform, meshBoxes[k], causticMeshFlags[k]);
    causticInstanceRoles[i] = role.role;
    if (!role.generator) continue;
    causticGeneratorInstances.push_back(i);
    // A transform that leaves no valid box (a NaN) would give a sphere of unbounded radius.
    const SceneBox world = transformBounds(&desc.Transform[0][0], meshBoxes[k]);
    if (world.valid()) boxes.push_back(world);
  }
  // 6.
  causticGeneratorSpheres.clear();
  for (const caustics::Sphere& s : caustics::clusterCausticSpheres(boxes, caustics::kMaxSpheres)) {
    causticGeneratorSpheres.push_back({s.x, s.y, s.z, s.radius});
  }
  causticRegenerate = false;
}

bool Renderer::causticsActive() {
  if (!causticsSettings().enabled || causticMeshFlags.empty()) return false;
  if (causticRegenerate) rebuildCausticGeneratorList();
  return !causticGeneratorSpheres.empty();
}

bool Renderer::selectCausticKernels(bool finalRender) {
  // 1. The key: a change releases the trace, delta and photon pipelines (the clear one stays).
  const std::int32_t key = (transparentShadows ? 1 : 0) + (octKernels ? 2 : 0) + (diffuseKernels ? 4 : 0) +
                           (deltaPipeline ? 8 : 0);
  KernelFamilySlot& slot = causticSlot;
  if (key != slot.key) {
    slot = KernelFamilySlot{};
    slot.key = key;
  }
  // 2.
  const bool useDelta = deltaPipeline.Get() != nullptr;
  if (slot.main && slot.secondMain && (!useDelta || slot.delta) && causticClearPipeline) return true;
  if (slot.missing) return false;
  // 3, 4. Every file of the list, in order: main, photons, delta when used, clear.
  const std::string shadow = transparentShadows ? "-shadow" : "";
  const std::string main = "ray" + shadow + "-ld-caus.dxil", delta = "ray-delta" + shadow + "-ld-caus.dxil";
  std::vector<fs::path> files{gpu::kernelPathVariant(kernelFolder / main, octKernels, diffuseKernels),
                              gpu::kernelPathVariant(kernelFolder / "caustic-photons.dxil", octKernels, diffuseKernels)};
  if (useDelta) files.push_back(gpu::kernelPathVariant(kernelFolder / delta, octKernels, diffuseKernels));
  files.push_back(kernelFolder / "caustic-clear.dxil");
  const fs::path twin = gpu::withKernelSuffix(files[0], "-hmr");
  causticTwinAvailable = hmrKernelsWanted && gpu::isKernelFilePresent(twin);
  for (const fs::path& file : files) {
    if (!gpu::isKernelFilePresent(file)) {
      slot.missing = true;
      platform::writeErrorLine("CAUSTICS kernels missing (" + platform::logSafe(file.filename().string()) +
                               "): caustics are not rendered");
      return false;
    }
  }
  // 5. Ready: a final render waits; else the registry must hold them (a registry that does not serve
  // this renderer would never finish a background compile: those are loaded here).
  const std::vector<fs::path> bases{kernelFolder / main, kernelFolder / "caustic-photons.dxil", kernelFolder / delta};
  const std::size_t used = useDelta ? 3 : 2;
  const auto ready = [&] {
    for (std::size_t i = 0; i < used; ++i) {
      if (!isPipelineReady(bases[i])) return false;
    }
    return true;
  };
  const bool wait = finalRender || !gpu::PipelineRegistry::instance().serves(device.Get(), rootSignature.Get());
  if (!wait && !ready()) {
    std::vector<fs::path> queued{files[0]};
    if (causticTwinAvailable) queued.push_back(twin);
    queued.insert(queued.end(), files.begin() + 1, files.begin() + static_cast<std::ptrdiff_t>(used));
    gpu::PipelineRegistry::enqueue(queued, 2, 0);
    if (!ready()) return false;
  }
  // 6.
  slot.main = loadPipeline(bases[0]);
  slot.secondMain = loadPipeline(bases[1]);
  if (useDelta) slot.delta = loadPipeline(bases[2]);
  if (!causticClearPipeline) causticClearPipeline = loadComputePipeline("caustic-clear.dxil");
  platform::writeLogLine("CAUSTICS kernels " + platform::logSafe(files[0].filename().string()) + (useDelta ? " + delta" : ""));
  return true;
}

void Renderer::recordCausticPhotons(const LightingSettings& settings, std::uint32_t sampleIndex, std::uint32_t frameNumber,
                                    bool keepGrid, bool cameraOnly) {
  // 1 to 3. The set-up and its rows.
  const CausticsSettings sw = causticsSettings();
  caustics::SetupInput input;
  for (const std::array<float, 4>& s : causticGeneratorSpheres) input.spheres.push_back({s[0], s[1], s[2], s[3]});
  input.sources = caustics::causticSources(settings, hostLightList);
  input.photons = caustics::photonCount(sw.quality);
  input.sampleIndex = sampleIndex;
  input.frameNumber = frameNumber;
  if (!sceneBounds.empty()) {
    for (int k = 0; k < 3; ++k) input.sceneCentre[static_cast<std::size_t>(k)] = 0.5f * (sceneBounds.minimum[k] + sceneBounds.maximum[k]);
    const float dx = sceneBounds.maximum[0] - sceneBounds.minimum[0], dy = sceneBounds.maximum[1] - sceneBounds.minimum[1],
                dz = sceneBounds.maximum[2] - sceneBounds.minimum[2];
    input.sceneRadius = 0.5f * std::sqrt(dx * dx + dy * dy + dz * dz);
  }
  input.hostFlags = causticHostFlags;
  input.instanceRoles = causticInstanceRoles;
  const caustics::SetupRows rows = caustics::buildCausticSetupRows(input);

  // 4. The grid and the rows buffer with their views.
  if (!causticGridBuffer) {
    causticGridSource.reset();
    createBuffer(causticGridBuffer, kernels::kCausticGridBytes, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                 true, "caustic photon grid");
    cache_passes::writeRawView(device.Get(), causticGridBuffer.Get(),
                               uavCpuDescriptor(static_cast<std::uint32_t>(uavHeapBase) + kernels::kCausticGridDescriptor));
  }
  const std::uint64_t bytes = rows.rows.size() * sizeof(caustics::Row);
  if (!causticRowsBuffer || bytes > causticRowsCapacity) {
    causticRowsCapacity = std::max(bytes, caustics::kMinRowsBytes);
    createBuffer(causticRowsBuffer, causticRowsCapacity, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false,
                 "caustic setup rows");
    D3D12_SHADER_RESOURCE_VIEW_DESC view{};
    view.Format = DXGI_FORMAT_UNKNOWN;
    view.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
    view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    view.Buffer.NumElements = static_cast<UINT>(causticRowsCapacity / 16);
    view.Buffer.StructureByteStride = 16;
    device->CreateShaderResourceView(causticRowsBuffer.Get(), &view,
                                     uavCpuDescriptor(static_cast<std::uint32_t>(uavHeapBase) + kernels::kCausticRowsDescriptor));
  }
  // While only the camera moves, the last photons are kept with their rows: they do not depend on the
  // view, and the same sources, spheres and flags would only give another random set of them.
  const bool reuse = cameraOnly && causticGridSource && caustics::samePhotonSetup(causticGridSource->rows, rows.rows);
  if (!reuse) updateConstantBuffer(causticRowsBuffer.Get(), rows.rows.data(), bytes & ~std::uint64_t{3});

  // 5. The state line.
  const std::uint32_t state =
      ((static_cast<std::uint32_t>(sw.quality) * 256 + rows.spheres) * 128 + rows.sources) * 2 + (rows.active ? 1u : 0u);
  if (!causticStateLogged || state != causticStateWord) {
    causticStateLogged = true;
    causticStateWord = state;
    char mask[16];
    std::snprintf(mask, sizeof(mask), "%x", rows.levelMask);
    platform::writeLogLine("CAUSTICS frame active=" + std::string(rows.active ? "1" : "0") +
                           " photons=" + platform::formatUInt(input.photons) + " sources=" + platform::formatUInt(rows.sources) +
                           " spheres=" + platform::formatUInt(rows.spheres) +
                           " generators=" + platform::formatUInt(causticGeneratorInstances.size()) + " levels=0x" + mask);
  }

  // 6. The clear pass, then the photons, on the trace's root signature and bindings. The photons are a
  // function of the sample, the jitter and the rows: a banded pass's later frames, which keep all three,
  // would make the same grid again, so they keep it, and every band of the pass sees one photon set, as
  // a pass traced whole does.
  if (keepGrid && causticGridSource && causticGridSource->sample == sampleIndex && causticGridSource->frame == frameNumber &&
      causticGridSource->rows == rows.rows) {
    ++causticGridsKept;
    return;
  }
  if (reuse) {
    ++causticGridsReused;
    return;
  }
  causticGridSource = CausticGridSource{sampleIndex, frameNumber, rows.rows};
  uavBarrier(nullptr);
  commandList->SetPipelineState(causticClearPipeline.Get());
  commandList->Dispatch(kernels::kCausticClearGroups, 1, 1);
  uavBarrier(causticGridBuffer.Get());
  if (rows.active) {
    commandList->SetPipelineState(causticSlot.secondMain.Get());
    commandList->Dispatch((input.photons + kernels::kCausticPhotonsPerGroup - 1) / kernels::kCausticPhotonsPerGroup, 1, 1);
    uavBarrier(causticGridBuffer.Get());
  }
}

void Renderer::chooseCaustics(FrameDecisions& frame, bool highQuality) {
  // 1. A moved object moves the generators' spheres.
  if (frame.objectMoved) causticRegenerate = true;
  // 2. On when generators, kernels and (when wanted) the material-record twin are there.
  bool on = causticsActive() && selectCausticKernels(highQuality);
  if (on && causticTwinAvailable && !hmrTwin(causticSlot.main.Get(), highQuality)) on = false;
  const CausticsSettings sw = causticsSettings();
  const std::pair<bool, std::int32_t> config{sw.enabled, sw.quality};
  // 4. Restarts.
  if (on != causticsOn || (on && config != causticsConfig)) restartAccumulation(frame, "caustics");
  causticsOn = on;
  causticsConfig = config;
  frame.causticsOn = on;
  if (!on) {
    // Photons shot before caustics went off belong to another state of the scene.
    causticGridSource.reset();
    return;
  }
  // 3. The caustic kernels (the section plane's clip block, filled before, cuts their rays); fog and aerial perspective are left out.
  primaryKernel = causticSlot.main.Get();
  if (causticSlot.delta) deltaKernel = causticSlot.delta.Get();
  if (frame.fogOn) {
    static bool logged = false;
    if (!logged) {
      logged = true;
      platform::writeLogLine("CAUSTICS fog / aerial perspective off while caustics are on");
    }
    frame.fogOn = false;
  }
}

void Renderer::recordFrameCaustics(FrameDecisions& frame) {
  if (!frame.recording || !frame.causticsOn) return;
  LightingSettings effective;
  effectiveLightingSettings(effective, frame.settings);
  // A moving frame in which nothing but the camera changed since the frame before (no light, sun, sky,
  // material, texture or object change, no restart for another reason) may keep the last photons;
  // resting, idle, high-quality and video frames shoot their own.
  const bool cameraOnly = frame.moving && frame.cameraMoved && frame.restartReason == "camera" && !frame.settingsChanged &&
                          !frame.objectMoved && !frame.texturesImproved && !frame.skyBaked && !lightsRebuilt &&
                          !materialsUploaded && !frame.idle && !frame.resting && !frame.highQuality && !request_.videoExporting;
  recordCausticPhotons(effective, sampleCount, static_cast<std::uint32_t>(jitterIndex), frame.midPass, cameraOnly);
  // The passes ran on their own pipelines: the trace's goes back.
  if (primaryKernel) commandList->SetPipelineState(primaryKernel);
}

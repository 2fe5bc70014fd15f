// Caustic photons: the generators built with the scene (material and mesh classes, water layers),
// the generator instances and their bounding spheres, and the frame's photon passes.

#include "renderer/caustics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "kernels/bindings.h"
#include "platform/checked_parallel.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/cache_passes.h"
#include "renderer/caustic_setup.h"
#include "scene/asset.h"

void Caustics::buildGenerators(const Asset& asset, const std::vector<std::uint32_t>& materials,
                               std::size_t materialCount) {
  // 1, 2. The scene's flags and the class of every material.
  hostFlags_ = asset.causticsModes;
  hostFlags_.resize(materialCount, 0);
  const std::vector<std::uint8_t> materialFlags = caustics::causticMaterialFlags(materials, materialCount, hostFlags_);

  // 3. Every mesh in parallel; each task writes only its own entries.
  const std::size_t meshes = asset.meshes.size();
  meshFlags_.assign(meshes, 0);
  meshBaseFlags_.assign(meshes, 0);
  meshMaterials_.assign(meshes, {});
  platform::parallelFor(std::size_t{0}, meshes, [&](std::size_t k) {
    caustics::MeshClass c = caustics::classifyCausticMesh(asset.faceRecords.data(), asset.faceRecords.size(),
                                                          asset.meshes[k], materialFlags);
    meshBaseFlags_[k] = c.base;
    meshMaterials_[k] = std::move(c.materials);
  });

  // 4. Water layers and the mesh flags.
  waterLayers_.assign(materialCount, 0);
  for (std::size_t j = 1; j < materialFlags.size(); ++j) {
    if (materialFlags[j] != caustics::kNeverCaustic && (materialFlags[j] & caustics::kWaterLayerClass)) waterLayers_[j] = 1;
  }
  std::uint64_t flagged = 0;
  for (std::size_t k = 0; k < meshes; ++k) {
    meshFlags_[k] = caustics::meshFlag({meshBaseFlags_[k], meshMaterials_[k]}, waterLayers_);
    if (meshFlags_[k] != 0) ++flagged;
  }
  regenerate_ = true;

  // 5.
  const auto hosts = std::count_if(hostFlags_.begin(), hostFlags_.end(), [](std::uint8_t f) { return f != 0; });
  platform::writeLogLine("CAUSTICS scene generator meshes=" + platform::formatUInt(flagged) + " of " +
                         platform::formatUInt(meshes) + " host flags=" + platform::formatUInt(static_cast<std::uint64_t>(hosts)));
}

bool Caustics::setWaterLayers(const std::vector<std::uint8_t>& waterLayers) {
  if (waterLayers == waterLayers_ && !meshFlags_.empty()) return false;
  waterLayers_ = waterLayers;
  meshFlags_.resize(meshBaseFlags_.size());
  for (std::size_t k = 0; k < meshBaseFlags_.size(); ++k) {
    meshFlags_[k] = caustics::meshFlag({meshBaseFlags_[k], meshMaterials_[k]}, waterLayers_);
  }
  regenerate_ = true;
  return true;
}

void Caustics::clearMeshFlags() {
  meshFlags_.assign(meshFlags_.size(), 0);
  regenerate_ = true;
}

void Caustics::rebuildGeneratorList(const CausticInstances& instances) {
  // 1.
  instanceRoles_.assign(instances.count, 0);
  generatorInstances_.clear();
  std::vector<SceneBox> boxes;
  const std::vector<std::uint32_t>& meshOf = *instances.meshes;
  const std::vector<SceneBox>& meshBoxes = *instances.meshBoxes;
  // 2 to 5.
  for (std::uint32_t i = 0; i < instances.count && i < meshOf.size(); ++i) {
    const std::uint32_t k = meshOf[i];
    if (k >= meshFlags_.size() || meshFlags_[k] == 0 || k >= meshBoxes.size()) continue;
    const D3D12_RAYTRACING_INSTANCE_DESC desc = instances.desc(i);
    if (desc.InstanceMask == 0 || meshBoxes[k].minimum[0] > meshBoxes[k].maximum[0]) continue;
    const caustics::InstanceRole role = caustics::classifyCausticInstance(desc.Transform, meshBoxes[k], meshFlags_[k]);
    instanceRoles_[i] = role.role;
    if (!role.generator) continue;
    generatorInstances_.push_back(i);
    // A transform that leaves no valid box (a NaN) would give a sphere of unbounded radius.
    const SceneBox world = transformBounds(&desc.Transform[0][0], meshBoxes[k]);
    if (world.valid()) boxes.push_back(world);
  }
  // 6.
  generatorSpheres_.clear();
  for (const caustics::Sphere& s : caustics::clusterCausticSpheres(boxes, caustics::kMaxSpheres)) {
    generatorSpheres_.push_back({s.x, s.y, s.z, s.radius});
  }
  regenerate_ = false;
}

bool Caustics::active(bool enabled, const CausticInstances& instances) {
  if (!enabled || meshFlags_.empty()) return false;
  if (regenerate_) rebuildGeneratorList(instances);
  return !generatorSpheres_.empty();
}

bool Caustics::turn(bool on, bool wasOn, std::pair<bool, std::int32_t> config) {
  const bool restart = on != wasOn || (on && config != config_);
  config_ = config;
  // Photons shot before caustics went off belong to another state of the scene.
  if (!on) gridSource_.reset();
  return restart;
}

void Caustics::recordPhotons(const cache_passes::PassHost& host, const CausticPhotonFrame& frame) {
  // 1 to 3. The set-up and its rows.
  caustics::SetupInput input;
  for (const std::array<float, 4>& s : generatorSpheres_) input.spheres.push_back({s[0], s[1], s[2], s[3]});
  input.sources = caustics::causticSources(*frame.settings, *frame.lights);
  input.photons = caustics::photonCount(frame.quality);
  input.sampleIndex = frame.sampleIndex;
  input.frameNumber = frame.frameNumber;
  const SceneBox& bounds = frame.sceneBounds;
  if (!bounds.empty()) {
    for (int k = 0; k < 3; ++k) input.sceneCentre[static_cast<std::size_t>(k)] = 0.5f * (bounds.minimum[k] + bounds.maximum[k]);
    const float dx = bounds.maximum[0] - bounds.minimum[0], dy = bounds.maximum[1] - bounds.minimum[1],
                dz = bounds.maximum[2] - bounds.minimum[2];
    input.sceneRadius = 0.5f * std::sqrt(dx * dx + dy * dy + dz * dz);
  }
  input.hostFlags = hostFlags_;
  input.instanceRoles = instanceRoles_;
  const caustics::SetupRows rows = caustics::buildCausticSetupRows(input);

  // 4. The grid and the rows buffer with their views.
  if (!gridBuffer_) {
    gridSource_.reset();
    host.createBuffer(gridBuffer_, kernels::kCausticGridBytes, D3D12_HEAP_TYPE_DEFAULT,
                      D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "caustic photon grid");
    cache_passes::writeRawView(host.device, gridBuffer_.Get(), host.traceSlot(kernels::kCausticGridDescriptor));
  }
  const std::uint64_t bytes = rows.rows.size() * sizeof(caustics::Row);
  if (!rowsBuffer_ || bytes > rowsCapacity_) {
    rowsCapacity_ = std::max(bytes, caustics::kMinRowsBytes);
    host.createBuffer(rowsBuffer_, rowsCapacity_, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false,
                      "caustic setup rows");
    D3D12_SHADER_RESOURCE_VIEW_DESC view{};
    view.Format = DXGI_FORMAT_UNKNOWN;
    view.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
    view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    view.Buffer.NumElements = static_cast<UINT>(rowsCapacity_ / 16);
    view.Buffer.StructureByteStride = 16;
    host.device->CreateShaderResourceView(rowsBuffer_.Get(), &view, host.traceSlot(kernels::kCausticRowsDescriptor));
  }
  // While only the camera moves, the last photons are kept with their rows: they do not depend on the
  // view, and the same sources, spheres and flags would only give another random set of them.
  const bool reuse = frame.cameraOnly && gridSource_ && caustics::samePhotonSetup(gridSource_->rows, rows.rows);
  if (!reuse) host.upload(rowsBuffer_.Get(), rows.rows.data(), bytes & ~std::uint64_t{3});

  // 5. The state line.
  const std::uint32_t state =
      ((static_cast<std::uint32_t>(frame.quality) * 256 + rows.spheres) * 128 + rows.sources) * 2 + (rows.active ? 1u : 0u);
  if (!stateLogged_ || state != stateWord_) {
    stateLogged_ = true;
    stateWord_ = state;
    char mask[16];
    std::snprintf(mask, sizeof(mask), "%x", rows.levelMask);
    platform::writeLogLine("CAUSTICS frame active=" + std::string(rows.active ? "1" : "0") +
                           " photons=" + platform::formatUInt(input.photons) + " sources=" + platform::formatUInt(rows.sources) +
                           " spheres=" + platform::formatUInt(rows.spheres) +
                           " generators=" + platform::formatUInt(generatorInstances_.size()) + " levels=0x" + mask);
  }

  // 6. The clear pass, then the photons, on the trace's root signature and bindings. The photons are a
  // function of the sample, the jitter and the rows: a banded pass's later frames, which keep all three,
  // would make the same grid again, so they keep it, and every band of the pass sees one photon set, as
  // a pass traced whole does.
  if (frame.keepGrid && gridSource_ && gridSource_->sample == frame.sampleIndex &&
      gridSource_->frame == frame.frameNumber && gridSource_->rows == rows.rows) {
    ++gridsKept_;
    return;
  }
  if (reuse) {
    ++gridsReused_;
    return;
  }
  gridSource_ = GridSource{frame.sampleIndex, frame.frameNumber, rows.rows};
  ID3D12GraphicsCommandList* list = host.list;
  d3d12::uavBarrier(list, nullptr);
  list->SetPipelineState(kernels_.clear.Get());
  list->Dispatch(kernels::kCausticClearGroups, 1, 1);
  d3d12::uavBarrier(list, gridBuffer_.Get());
  if (rows.active) {
    list->SetPipelineState(kernels_.slot.secondMain.Get());
    list->Dispatch((input.photons + kernels::kCausticPhotonsPerGroup - 1) / kernels::kCausticPhotonsPerGroup, 1, 1);
    d3d12::uavBarrier(list, gridBuffer_.Get());
  }
}

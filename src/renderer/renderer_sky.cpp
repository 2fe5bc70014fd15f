// The renderer's sky step: the environment (the scene's own, a baked daylight sky or a uniform sky
// colour, chosen by the lighting's sky mode) and the clouds, with what they need of the renderer.

#include "documents/lighting_settings.h"
#include "renderer/renderer.h"
#include "renderer/sky_key.h"
#include "renderer/sky_parameters.h"

SkyUpload Renderer::skyUpload() {
  return [this](ComPtr<ID3D12Resource>& out, const void* bytes, std::uint64_t size, const char* label,
                std::source_location location) { uploadViaStaging(out, bytes, size, label, location); };
}

CloudHost Renderer::cloudHost() {
  CloudHost host;
  host.device = device.Get();
  host.list = commandList.Get();
  host.queue = queue.Get();
  host.kernelFolder = &kernelSets_.folder();
  host.sceneBounds = &sceneInstances.sceneBounds();
  host.highQuality = request_.highQualityFrame;
  host.vramOwner = reinterpret_cast<std::uintptr_t>(this);
  host.staging = &uploadStaging;
  host.viewSlot = [this](std::uint32_t slot) {
    return uavCpuDescriptor(static_cast<std::uint32_t>(uavHeapBase) + slot);
  };
  host.upload = skyUpload();
  host.createBuffer = [this](ComPtr<ID3D12Resource>& out, std::uint64_t size, D3D12_HEAP_TYPE heapType,
                             D3D12_RESOURCE_STATES state, bool uav, const char* label) {
    createBuffer(out, size, heapType, state, uav, label);
  };
  host.transition = [this](ID3D12Resource* resource, D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after) {
    transitionResource(resource, before, after);
  };
  host.dropHistory = [this] { accumulation_.dropHistory(); };
  host.finishList = [this] {
    submitAndWait();
    resetCommandList();
  };
  return host;
}

void Renderer::installSceneEnvironment(const std::vector<float>& texels, const std::vector<std::uint32_t>& alias,
                                       std::int32_t importance) {
  ComPtr<ID3D12Resource> map;
  ComPtr<ID3D12Resource> table;
  uploadViaStaging(table, alias.data(), alias.size() * sizeof(std::uint32_t), "environment importance table");
  uploadViaStaging(map, texels.data(), texels.size() * sizeof(float), "environment map");
  adoptSceneEnvironment(std::move(map), std::move(table), texels, alias, importance);
}

void Renderer::adoptSceneEnvironment(ComPtr<ID3D12Resource> map, ComPtr<ID3D12Resource> table,
                                     const std::vector<float>& texels, const std::vector<std::uint32_t>& alias,
                                     std::int32_t importance) {
  skyEnvironment.adoptScene(std::move(map), std::move(table), texels, alias, importance);
}

void Renderer::updateEnvironmentForSky(const LightingSettings& settings) {
  const std::int32_t mode = skyModeOf(settings);
  const SkyKey key = skyKeyFor(settings, mode);
  const bool cloudy = skyCloudsActive(settings);
  const CloudHost host = cloudHost();

  // The GPU cloud bake takes the cloudy sky when it can; leaving it hands the sky back to the steps
  // below, which then bake again.
  if (cloudy && clouds.bakeGpu(host, skyEnvironment, settings, key, key != skyEnvironment.key())) return;
  if (clouds.gpuBakeDone()) clouds.dropGpuState(host, skyEnvironment);

  // A remembered environment is made current without a bake.
  if (key != skyEnvironment.key() && skyEnvironment.recall(key)) {
    clouds.skyChanged();
    requestAccumulationRestart();
  }
  if (key == skyEnvironment.key()) {
    clouds.update(host, skyEnvironment, settings, cloudy);
    return;
  }

  // While the lighting moves, the cloudless daylight sky is baked on a task and the previous
  // environment stays in use until the task's result is ready.
  if (request_.transientLighting && mode == 1 && !cloudy) {
    if (skyEnvironment.pollTransientBake(settings, mode, key, host.upload)) requestAccumulationRestart();
    return;
  }

  skyEnvironment.bake(settings, mode, key, cloudy, !request_.transientLighting, host.upload);
  clouds.skyChanged();
  requestAccumulationRestart();
  clouds.update(host, skyEnvironment, settings, cloudy);
}

// The renderer's side of the material texture arrays: what the uploads need of it, and the GGX
// energy table.

#include "gpu/failure.h"
#include "renderer/ggx_energy.h"
#include "renderer/renderer.h"

namespace {
namespace renderer_textures_local {

constexpr std::uint32_t kGgxTableSlot = 15;

}  // namespace renderer_textures_local
}  // namespace

TextureUploadContext Renderer::textureUploadContext() {
  TextureUploadContext context;
  context.device = device.Get();
  context.list = commandList.Get();
  context.heapBase = static_cast<std::uint32_t>(uavHeapBase);
  context.viewSlot = [this](std::uint32_t index) { return uavCpuDescriptor(index); };
  context.createUploadBuffer = [this](ComPtr<ID3D12Resource>& out, std::uint64_t size) {
    createBuffer(out, size, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false);
  };
  context.staging = &uploadStaging;
  context.dedicatedVideoMemory = dedicatedVideoMemory;
  return context;
}

void Renderer::loadGgxEnergyTable(const std::filesystem::path& kernelFolder,
                                  const std::vector<std::uint32_t>& materialWords) {
  using namespace renderer_textures_local;
  const TextureUploadContext context = textureUploadContext();
  if (!materialsNeedGgxTable(materialWords)) {
    const std::vector<std::uint16_t> texel(kGgxDefaultTexel.begin(), kGgxDefaultTexel.end());
    sceneTextures_.setGgxEnergyTexture(SceneTextures::uploadFloatTextureArray(context, texel, 1, 1, kGgxTableSlot));
    return;
  }
  sceneTextures_.setGgxEnergyTexture(SceneTextures::uploadFloatTextureArray(
      context, readGgxEnergyTable(kernelFolder / "ggx-energy.bin"), kGgxTableSize, 1, kGgxTableSlot));
}

// The renderer of a loaded scene as the load thread makes it, and the scene build: every buffer, table
// and texture the path tracer reads, the geometry in pieces, the bounds, then the acceleration
// structures.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "platform/clock.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/renderer.h"
#include "renderer/scene_features.h"
#include "scene/asset.h"
#include "scene/asset_timing.h"
#include "scene/material_faces.h"

// --- The scene build ----------------------------------------------------------------------------------

namespace {

constexpr std::uint64_t kKernelScratchBytes = 262464;  // 65,616 words
constexpr std::uint64_t kEmitterRecordBytes = 80;
constexpr std::uint32_t kReflectionMapSlot = 14;
constexpr std::uint32_t kSurfaceFlatTexel = 0xFFFF8080u;

template <typename T>
std::uint64_t byteSize(const T& container) {
  return std::uint64_t{container.size()} * sizeof(typename T::value_type);
}

D3D12_SHADER_RESOURCE_VIEW_DESC structuredView(std::uint32_t elements) {
  D3D12_SHADER_RESOURCE_VIEW_DESC view{};
  view.Format = DXGI_FORMAT_UNKNOWN;
  view.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
  view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  view.Buffer = {0, elements, 4, D3D12_BUFFER_SRV_FLAG_NONE};
  return view;
}

// The material records (28 words each) followed by the extra words.
std::vector<std::uint32_t> materialWordsOf(const Asset& asset) {
  std::vector<std::uint32_t> words;
  words.reserve(asset.layerRecords.size() * 28 + asset.extensionRecords.size());
  for (const LayerRecord& record : asset.layerRecords) words.insert(words.end(), record.words, record.words + 28);
  words.insert(words.end(), asset.extensionRecords.begin(), asset.extensionRecords.end());
  return words;
}

}  // namespace

void Renderer::computeBounds(const Asset& asset) {
  meshBoxes = computeMeshBoxes(asset.meshes, asset.positions.data(), asset.positions.size());
  const InstanceBounds bounds =
      computeInstanceBounds(asset.instances.data(), asset.instances.size(), asset.meshes, meshBoxes);
  instanceBoxes_.assign(asset.instances.size(), SceneBox{});
  for (std::size_t i = 0; i < asset.instances.size(); ++i) {
    const std::uint32_t mesh = asset.instances[i].instanceIdAndMask & 0xFFFFFFu;
    if (mesh < meshBoxes.size()) instanceBoxes_[i] = transformBounds(asset.instances[i].transform, meshBoxes[mesh]);
  }
  instancedTriangles = bounds.triangles;
  triangles_ = bounds.triangles;
  const float diagonal = usableDiagonal(bounds.box);
  if (diagonal > 0.0f) {
    sceneBoundsDiagonal = diagonal;
    sceneBounds = bounds.box;
  }
}

void Renderer::sceneBuildTimingMark(std::chrono::steady_clock::time_point& mark, const char* step) const {
  if (!assetTimingEnabled()) return;
  const auto now = platform::steadyNow();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - mark).count();
  platform::writeLogLine(std::string("SCENE BUILD TIMING ") + step + " ms=" +
                         platform::formatUInt(static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0))));
  mark = platform::steadyNow();
}

ComPtr<ID3D12Resource> Renderer::uploadScenePiece(const void* source, std::uint64_t bytes, const char* label) {
  return uploadScenePiece(source, bytes, label, ScenePieceLimits{}, uploadReuseEnabled());
}

ComPtr<ID3D12Resource> Renderer::uploadScenePiece(const void* source, std::uint64_t bytes, const char* label,
                                                  const ScenePieceLimits& limits, bool reuse) {
  ComPtr<ID3D12Resource> out;
  if (bytes < limits.piece) {
    uploadViaStaging(out, source, bytes, label);
    notifyScenePiece({ScenePieceEvent::staged, 0, bytes});
    return out;
  }
  createBuffer(out, bytes, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COPY_DEST, false, label);
  const auto* data = static_cast<const unsigned char*>(source);
  // After each blocking submit the staged buffers are done with, and recording starts again.
  const auto submitPiece = [&] {
    submitAndWait();
    notifyScenePiece({ScenePieceEvent::submit, 0, 0});
    releaseComVector(uploadStaging);
    resetCommandList();
  };
  if (reuse && !anyNonZeroByte(source, bytes)) {
    if (!sceneZeroPiece) {
      createBuffer(sceneZeroPiece, limits.zeroPiece, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false,
                   "scene upload zero piece");
      void* mapped = nullptr;
      throwIfFailed(sceneZeroPiece->Map(0, nullptr, &mapped), "Map upload");
      std::memset(mapped, 0, limits.zeroPiece);
      sceneZeroPiece->Unmap(0, nullptr);
      notifyScenePiece({ScenePieceEvent::zeroPieceMade, 0, limits.zeroPiece});
    }
    for (std::uint64_t offset = 0; offset < bytes; offset += limits.zeroPiece) {
      const std::uint64_t n = std::min(limits.zeroPiece, bytes - offset);
      commandList->CopyBufferRegion(out.Get(), offset, sceneZeroPiece.Get(), 0, n);
      notifyScenePiece({ScenePieceEvent::pieceCopy, offset, n});
    }
    submitPiece();
  } else if (reuse) {
    if (!sceneUploadPiece) {
      createBuffer(sceneUploadPiece, limits.piece, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false,
                   "scene upload piece");
      throwIfFailed(sceneUploadPiece->Map(0, nullptr, &sceneUploadPieceMapped), "Map upload");
      notifyScenePiece({ScenePieceEvent::uploadPieceMade, 0, limits.piece});
    }
    for (std::uint64_t offset = 0; offset < bytes; offset += limits.piece) {
      const std::uint64_t n = std::min(limits.piece, bytes - offset);
      parallelCopy(sceneUploadPieceMapped, data + offset, n);
      commandList->CopyBufferRegion(out.Get(), offset, sceneUploadPiece.Get(), 0, n);
      notifyScenePiece({ScenePieceEvent::pieceCopy, offset, n});
      uploadStaging.push_back(sceneUploadPiece);
      submitPiece();
    }
  } else {
    for (std::uint64_t offset = 0; offset < bytes; offset += limits.piece) {
      const std::uint64_t n = std::min(limits.piece, bytes - offset);
      ComPtr<ID3D12Resource> piece;
      createBuffer(piece, n, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false, "scene upload piece");
      notifyScenePiece({ScenePieceEvent::uploadPieceMade, 0, n});
      void* mapped = nullptr;
      throwIfFailed(piece->Map(0, nullptr, &mapped), "Map upload");
      parallelCopy(mapped, data + offset, n);
      piece->Unmap(0, nullptr);
      commandList->CopyBufferRegion(out.Get(), offset, piece.Get(), 0, n);
      notifyScenePiece({ScenePieceEvent::pieceCopy, offset, n});
      uploadStaging.push_back(std::move(piece));
      submitPiece();
    }
  }
  transitionResource(out.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  return out;
}

void Renderer::buildScene(const Asset& asset) {
  // 1. Phase label (restored on every exit) and the first timing mark.
  const gpu::PhaseLabelScope phase("scene load");
  sceneBuildMark = platform::steadyNow();
  auto& mark = sceneBuildMark;
  const bool hasMeshes = !asset.meshes.empty();
  referenceInstance = asset.movingInstance;

  // 2. Frame constant buffers.
  createBuffer(frameConstantBuffer, 1024, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false,
               "frame constants");
  createBuffer(lightingConstantBuffer, 768, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false,
               "lighting constants");

  // 3. Texture arrays: the BC cache when it uploads, else the RGBA8 payloads.
  std::vector<std::uint32_t> table(asset.surfaceSettings.begin(), asset.surfaceSettings.end());
  if (!(asset.textureCache && uploadBcTextureCache(asset, table))) {
    const std::uint32_t side = table.empty() ? 0 : table[0];
    if (side > 1024) {
      throw std::runtime_error(
          "2048 texture layers need the BC texture cache (materials.k3bc), which could not be uploaded");
    }
    std::vector<std::uint32_t> albedoRead;
    std::vector<std::uint32_t> surfaceRead;
    const std::vector<std::uint32_t>* albedo = &asset.albedoTexels;
    const std::vector<std::uint32_t>* surface = &asset.surfaceTexels;
    if (asset.textureCache) {
      readMaterialPayloads(asset, albedoRead, surfaceRead);
      albedo = &albedoRead;
      if (asset.surfacePayloadDeferred) surface = &surfaceRead;
    }
    const std::uint64_t layerTexels = std::uint64_t{side} * side;
    const auto layers = static_cast<std::uint32_t>(layerTexels ? albedo->size() / layerTexels : 0);
    const TextureUploadContext context = textureUploadContext();
    std::vector<ComPtr<ID3D12Resource>> albedoChunks =
        sceneTextures_.uploadTextureArrays(context, *albedo, side, layers, true, 1);
    std::vector<ComPtr<ID3D12Resource>> surfaceChunks =
        surface->size() == albedo->size()
            ? sceneTextures_.uploadTextureArrays(context, *surface, side, layers, false, 2)
            : sceneTextures_.uploadTextureArrays(context, std::vector<std::uint32_t>(layers, kSurfaceFlatTexel), 1,
                                                 layers, false, 2);
    sceneTextures_.setAlbedoLayers(layers);
    ComPtr<ID3D12Resource> albedoFirst = albedoChunks.empty() ? nullptr : albedoChunks[0];
    ComPtr<ID3D12Resource> surfaceFirst = surfaceChunks.empty() ? nullptr : surfaceChunks[0];
    sceneTextures_.setGroup(0, std::move(albedoFirst), std::move(albedoChunks));
    sceneTextures_.setGroup(1, std::move(surfaceFirst), std::move(surfaceChunks));
    sceneTextures_.setGroup(2, nullptr, {});
    D3D12_SHADER_RESOURCE_VIEW_DESC nullArray{};
    nullArray.Format = DXGI_FORMAT_BC3_UNORM_SRGB;
    nullArray.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DARRAY;
    nullArray.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    nullArray.Texture2DArray = {0, 1, 0, 1, 0, 0.0f};
    device->CreateShaderResourceView(nullptr, &nullArray, uavCpuDescriptor(static_cast<std::uint32_t>(uavHeapBase) + 10));
    for (std::uint32_t g = 0; g < SceneTextures::kGroups; ++g)
      SceneTextures::writeTextureGroupDescriptors(context, g, sceneTextures_.chunks(g));
  }

  // 4. The texture chunk word.
  const auto albedoCount = static_cast<std::uint32_t>(sceneTextures_.chunks(0).size());
  const auto surfaceCount = static_cast<std::uint32_t>(sceneTextures_.chunks(1).size());
  if (table.size() >= 4) table[3] = textureChunkWord(albedoCount, surfaceCount);
  if (albedoCount > 1 || surfaceCount > 1) {
    platform::writeLogLine("TEXTURE CHUNKS albedo_slices=" + platform::formatUInt(sceneTextures_.albedoLayers()) +
                           " albedo_arrays=" + platform::formatUInt(albedoCount) +
                           " surface_arrays=" + platform::formatUInt(surfaceCount) +
                           " roughness_arrays=" + platform::formatUInt(sceneTextures_.chunks(2).size()) +
                           " (2048 slices per array)");
  }

  // 5. to 7. Reflection maps, the texture service or the reflection bitmaps, the GGX energy table.
  reflectionMapArray = SceneTextures::uploadFloatTextureArray(textureUploadContext(), asset.reflectionMapTexels,
                                                              asset.reflectionMapSize, asset.reflectionMapCount,
                                                              kReflectionMapSlot);
  startTextureService(asset);
  if (sceneTextures_.service()) {
    sceneTextures_.dropReflectionBitmaps();  // the service serves them
  } else {
    sceneTextures_.uploadReflectionBitmaps(textureUploadContext(), asset.reflectionBitmaps);
  }
  std::vector<std::uint32_t> words = materialWordsOf(asset);
  // Only the records (not the extra words behind them) may ask for the table.
  loadGgxEnergyTable(kernelSets_.folder(),
                     std::vector<std::uint32_t>(words.begin(), words.begin() + 28 * asset.layerRecords.size()));
  sceneBuildTimingMark(mark, "textures");

  // 8. Material records: the buffer, a baseline and a working copy.
  uploadViaStaging(materialRecordBuffer, words.data(), byteSize(words), "material records");
  baselineMaterialRecords = words;
  workingMaterialRecords = std::move(words);
  materialWordsDirty = false;

  // 9. Emitters: one zero header until emitter sampling replaces it.
  const std::array<std::uint8_t, kEmitterRecordBytes> noEmitters{};
  ComPtr<ID3D12Resource> emitterBuffer;
  uploadViaStaging(emitterBuffer, noEmitters.data(), noEmitters.size(), "emitter records");
  emitters.installBuffer(std::move(emitterBuffer));

  // 10. Kernel scratch: zeros staged into a temporary, copied into an unordered-access buffer.
  {
    const std::vector<std::uint8_t> zeros(kKernelScratchBytes, 0);
    ComPtr<ID3D12Resource> temporary;
    uploadViaStaging(temporary, zeros.data(), zeros.size(), "kernel scratch (zeros)");
    transitionResource(temporary.Get(), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE,
                       D3D12_RESOURCE_STATE_COPY_SOURCE);
    createBuffer(kernelScratchBuffer, kKernelScratchBytes, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COPY_DEST,
                 true, "kernel scratch");
    commandList->CopyBufferRegion(kernelScratchBuffer.Get(), 0, temporary.Get(), 0, kKernelScratchBytes);
    transitionResource(kernelScratchBuffer.Get(), D3D12_RESOURCE_STATE_COPY_DEST,
                       D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    uploadStaging.push_back(std::move(temporary));
  }

  // 11. The environment importance table.
  ComPtr<ID3D12Resource> importanceTable;
  uploadViaStaging(importanceTable, asset.environmentAlias.data(), byteSize(asset.environmentAlias),
                   "environment importance table");

  // 12. The scene lights and the light buffer.
  lights.loadScene(asset);
  rebuildLightBuffer();

  // 13. The texture table and the scene feature mask.
  baseTextureTable = table;
  textureTable = std::move(table);
  uploadViaStaging(textureTableBuffer, textureTable.data(), byteSize(textureTable), "texture table");
  updateSceneFeatureMask(sceneFeatureMask, workingMaterialRecords, textureTable);

  // 14. Material face records.
  if (hasMeshes) materialFaceRecordBuffer = uploadScenePiece(asset.faceRecords.data(), byteSize(asset.faceRecords), "material face records");

  // 15. Per-pixel buffers and the pixel readback.
  const std::uint64_t pixelBytes = std::uint64_t{16} * outputWidth() * outputHeight();
  createBuffer(pixelBuffers[0], pixelBytes + 32, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true,
               "per-pixel buffer 0");
  createBuffer(pixelBuffers[1], pixelBytes, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true,
               "per-pixel buffer 1");
  createBuffer(pixelReadbackBuffer, 32, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false,
               "pixel readback");

  // 16. The mesh of every instance.
  instanceMeshIndices.resize(asset.instances.size());
  for (std::size_t i = 0; i < asset.instances.size(); ++i) instanceMeshIndices[i] = asset.instances[i].instanceIdAndMask & 0xFFFFFFu;
  if (hasMeshes) uploadViaStaging(instanceMeshIndexBuffer, instanceMeshIndices.data(), byteSize(instanceMeshIndices), "instance meshes");

  // 17. Shading normals.
  if (hasMeshes) shadingNormalBuffer = uploadScenePiece(asset.shadingNormals.data(), byteSize(asset.shadingNormals), "shading normals");

  // 18. The environment map; the environment cache holds the scene's own entry.
  ComPtr<ID3D12Resource> environmentMap;
  uploadViaStaging(environmentMap, asset.environmentTexels.data(), byteSize(asset.environmentTexels),
                   "environment map");
  adoptSceneEnvironment(std::move(environmentMap), std::move(importanceTable), asset.environmentTexels,
                        asset.environmentAlias, asset.hasEnvironmentImportance);

  // 19. and 20. Geometry.
  if (hasMeshes) {
    vertexPositionBuffer = uploadScenePiece(asset.positions.data(), byteSize(asset.positions), "vertex positions");
    triangleIndexBuffer = uploadScenePiece(asset.indices.data(), byteSize(asset.indices), "triangle indices");
    faceColourBuffer = uploadScenePiece(asset.faceColours.data(), byteSize(asset.faceColours), "face colours");
    std::vector<std::uint32_t> offsets;
    offsets.reserve(asset.meshes.size() * 2);
    for (const MeshRange& mesh : asset.meshes) {
      offsets.push_back(mesh.firstVertex);
      offsets.push_back(mesh.firstTriangle);
    }
    uploadViaStaging(meshOffsetBuffer, offsets.data(), byteSize(offsets), "mesh offsets");
  }

  // 21. The UV2 lists (an empty list becomes one word) and their views.
  {
    std::vector<std::uint32_t> index(asset.uv2MeshOffsets.begin(), asset.uv2MeshOffsets.end());
    std::vector<std::uint32_t> data(asset.uv2Data.begin(), asset.uv2Data.end());
    if (index.empty()) index.push_back(0xFFFFFFFFu);
    if (data.empty()) data.push_back(0);
    uploadViaStaging(uv2IndexBuffer, index.data(), byteSize(index), "uv2 index");
    uploadViaStaging(uv2DataBuffer, data.data(), byteSize(data), "uv2 data");
    const auto base = static_cast<std::uint32_t>(uavHeapBase);
    const D3D12_SHADER_RESOURCE_VIEW_DESC indexView = structuredView(static_cast<std::uint32_t>(index.size()));
    const D3D12_SHADER_RESOURCE_VIEW_DESC dataView = structuredView(static_cast<std::uint32_t>(data.size()));
    device->CreateShaderResourceView(uv2IndexBuffer.Get(), &indexView, uavCpuDescriptor(base + 16510));
    device->CreateShaderResourceView(uv2DataBuffer.Get(), &dataView, uavCpuDescriptor(base + 16511));
  }

  // 22. Everything recorded so far runs; the upload pieces go.
  submitAndWait();
  releaseComVector(uploadStaging);
  if (sceneUploadPiece && sceneUploadPieceMapped) sceneUploadPiece->Unmap(0, nullptr);
  sceneUploadPieceMapped = nullptr;
  sceneUploadPiece.Reset();
  sceneZeroPiece.Reset();
  sceneBuildTimingMark(mark, "uploads");
  if (!hasMeshes) {
    if (!streamScene) buildStreamStart();
    return;
  }

  // 23. Bottom-level structures (the scene's cut-out faces stay known for the rebuilds after edits).
  accelerationScenes.keepFaceCutouts(asset.faceCutouts);
  buildBottomLevel(asset);

  // 24. Counts and bounds.
  instanceDescs.resize(asset.instances.size());
  static_assert(sizeof(InstanceRecord) == sizeof(D3D12_RAYTRACING_INSTANCE_DESC));
  if (!instanceDescs.empty()) std::memcpy(instanceDescs.data(), asset.instances.data(), byteSize(asset.instances));
  meshList = asset.meshes;
  meshCount = static_cast<std::uint32_t>(asset.meshes.size());
  sceneTriangleCount = asset.faceColours.size();
  vertexCount = static_cast<std::uint32_t>(asset.positions.size());
  materialCount = static_cast<std::uint32_t>(asset.layerRecords.size());
  computeBounds(asset);
  instanceFlags.assign(asset.instances.size(), 0);
  instanceMeshIndices.assign(asset.instances.size(), 0);
  sceneBuildTimingMark(mark, "bounds");

  // 25. Instance descriptors: the mesh's bottom level, the instance's own index.
  for (std::size_t i = 0; i < instanceDescs.size(); ++i) {
    D3D12_RAYTRACING_INSTANCE_DESC& desc = instanceDescs[i];
    const std::uint32_t mesh = desc.InstanceID;
    instanceMeshIndices[i] = mesh;
    ID3D12Resource* blas = accelerationScenes.bottomLevel(mesh);
    desc.AccelerationStructure = blas ? blas->GetGPUVirtualAddress() : 0;
    desc.InstanceID = static_cast<UINT>(i) & 0xFFFFFFu;
  }
  caustics.buildGenerators(asset, workingMaterialRecords, materialCount);
  sceneBuildTimingMark(mark, "instances+caustics");

  // 26. The static and dynamic top levels.
  buildTopLevel();
}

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
namespace renderer_scene_local {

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

}  // namespace renderer_scene_local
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
    if (!sceneBuffers_.zeroPiece()) {
      ComPtr<ID3D12Resource> zero;
      createBuffer(zero, limits.zeroPiece, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false,
                   "scene upload zero piece");
      void* mapped = nullptr;
      throwIfFailed(zero->Map(0, nullptr, &mapped), "Map upload");
      std::memset(mapped, 0, limits.zeroPiece);
      zero->Unmap(0, nullptr);
      sceneBuffers_.keepZeroPiece(std::move(zero));
      notifyScenePiece({ScenePieceEvent::zeroPieceMade, 0, limits.zeroPiece});
    }
    for (std::uint64_t offset = 0; offset < bytes; offset += limits.zeroPiece) {
      const std::uint64_t n = std::min(limits.zeroPiece, bytes - offset);
      commandList->CopyBufferRegion(out.Get(), offset, sceneBuffers_.zeroPiece().Get(), 0, n);
      notifyScenePiece({ScenePieceEvent::pieceCopy, offset, n});
    }
    submitPiece();
  } else if (reuse) {
    if (!sceneBuffers_.uploadPiece()) {
      ComPtr<ID3D12Resource> piece;
      createBuffer(piece, limits.piece, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false,
                   "scene upload piece");
      void* mapped = nullptr;
      throwIfFailed(piece->Map(0, nullptr, &mapped), "Map upload");
      sceneBuffers_.keepUploadPiece(std::move(piece), mapped);
      notifyScenePiece({ScenePieceEvent::uploadPieceMade, 0, limits.piece});
    }
    for (std::uint64_t offset = 0; offset < bytes; offset += limits.piece) {
      const std::uint64_t n = std::min(limits.piece, bytes - offset);
      parallelCopy(sceneBuffers_.uploadPieceMapped(), data + offset, n);
      commandList->CopyBufferRegion(out.Get(), offset, sceneBuffers_.uploadPiece().Get(), 0, n);
      notifyScenePiece({ScenePieceEvent::pieceCopy, offset, n});
      uploadStaging.push_back(sceneBuffers_.uploadPiece());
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

// The scene build's steps in their order, one function a step; the locals that pass from one step to
// a later one are its members. It lives for one call of Renderer::buildScene.
class SceneBuildSteps {
 public:
  SceneBuildSteps(Renderer& renderer, const Asset& asset)
      : r_(renderer), asset_(asset), hasMeshes_(!asset.meshes.empty()) {}

  void run() {
    startMarks();
    makeFrameConstants();
    uploadTextures();
    fillTextureChunkWord();
    uploadReflectionMaps();
    startTextureService();
    loadGgxEnergyTable();
    uploadMaterialRecords();
    uploadEmptyEmitters();
    makeKernelScratch();
    uploadImportanceTable();
    buildLights();
    uploadTextureTable();
    if (hasMeshes_) uploadFaceRecords();
    makePixelBuffers();
    uploadInstanceMeshes();
    if (hasMeshes_) uploadShadingNormals();
    adoptEnvironment();
    if (hasMeshes_) {
      uploadPositionsAndIndices();
      uploadFaceColoursAndOffsets();
    }
    uploadUv2Lists();
    finishUploads();
    if (!hasMeshes_) {
      if (!r_.streamScene().started()) r_.buildStreamStart();
      return;
    }
    buildBottomLevels();
    keepCountsAndBounds();
    fillInstanceDescriptors();
    r_.buildTopLevel();
  }

 private:
  using Geometry = SceneBuffers::Geometry;

  // A geometry buffer staged in one piece.
  template <typename T>
  void stage(Geometry which, const T& source, const char* label) {
    ComPtr<ID3D12Resource> buffer;
    r_.uploadViaStaging(buffer, source.data(), renderer_scene_local::byteSize(source), label);
    r_.sceneBuffers_.adoptGeometry(which, std::move(buffer));
  }
  // A geometry buffer through uploadScenePiece.
  template <typename T>
  void uploadPiece(Geometry which, const T& source, const char* label) {
    r_.sceneBuffers_.adoptGeometry(which, r_.uploadScenePiece(source.data(), renderer_scene_local::byteSize(source), label));
  }

  // 1. The first timing mark (the caller holds the phase label).
  void startMarks() {
    r_.sceneBuildMark = platform::steadyNow();
    r_.referenceInstance = asset_.movingInstance;
  }

  // 2. Frame constant buffers.
  void makeFrameConstants() {
    r_.traceBindings().makeConstantBuffers(r_.bufferMaker());
  }

  // 3. Texture arrays: the BC cache when it uploads, else the RGBA8 payloads.
  void uploadTextures() {
    table_.assign(asset_.surfaceSettings.begin(), asset_.surfaceSettings.end());
    if (asset_.textureCache && r_.uploadBcTextureCache(asset_, table_)) return;
    const std::uint32_t side = table_.empty() ? 0 : table_[0];
    if (side > 1024) {
      throw std::runtime_error(
          "2048 texture layers need the BC texture cache (materials.k3bc), which could not be uploaded");
    }
    std::vector<std::uint32_t> albedoRead;
    std::vector<std::uint32_t> surfaceRead;
    const std::vector<std::uint32_t>* albedo = &asset_.albedoTexels;
    const std::vector<std::uint32_t>* surface = &asset_.surfaceTexels;
    if (asset_.textureCache) {
      readMaterialPayloads(asset_, albedoRead, surfaceRead);
      albedo = &albedoRead;
      if (asset_.surfacePayloadDeferred) surface = &surfaceRead;
    }
    const std::uint64_t layerTexels = std::uint64_t{side} * side;
    const auto layers = static_cast<std::uint32_t>(layerTexels ? albedo->size() / layerTexels : 0);
    const TextureUploadContext context = r_.textureUploadContext();
    SceneTextures& textures = r_.sceneTextures_;
    std::vector<ComPtr<ID3D12Resource>> albedoChunks = textures.uploadTextureArrays(context, *albedo, side, layers, true, 1);
    std::vector<ComPtr<ID3D12Resource>> surfaceChunks =
        surface->size() == albedo->size()
            ? textures.uploadTextureArrays(context, *surface, side, layers, false, 2)
            : textures.uploadTextureArrays(context, std::vector<std::uint32_t>(layers, renderer_scene_local::kSurfaceFlatTexel),
                                           1, layers, false, 2);
    textures.setAlbedoLayers(layers);
    ComPtr<ID3D12Resource> albedoFirst = albedoChunks.empty() ? nullptr : albedoChunks[0];
    ComPtr<ID3D12Resource> surfaceFirst = surfaceChunks.empty() ? nullptr : surfaceChunks[0];
    textures.setGroup(0, std::move(albedoFirst), std::move(albedoChunks));
    textures.setGroup(1, std::move(surfaceFirst), std::move(surfaceChunks));
    textures.setGroup(2, nullptr, {});
    D3D12_SHADER_RESOURCE_VIEW_DESC nullArray{};
    nullArray.Format = DXGI_FORMAT_BC3_UNORM_SRGB;
    nullArray.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DARRAY;
    nullArray.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    nullArray.Texture2DArray = {0, 1, 0, 1, 0, 0.0f};
    r_.device->CreateShaderResourceView(nullptr, &nullArray,
                                        r_.uavCpuDescriptor(static_cast<std::uint32_t>(r_.uavHeapBase) + 10));
    for (std::uint32_t g = 0; g < SceneTextures::kGroups; ++g)
      SceneTextures::writeTextureGroupDescriptors(context, g, textures.chunks(g));
  }

  // 4. The texture chunk word.
  void fillTextureChunkWord() {
    const SceneTextures& textures = r_.sceneTextures_;
    const auto albedoCount = static_cast<std::uint32_t>(textures.chunks(0).size());
    const auto surfaceCount = static_cast<std::uint32_t>(textures.chunks(1).size());
    if (table_.size() >= 4) table_[3] = textureChunkWord(albedoCount, surfaceCount);
    if (albedoCount > 1 || surfaceCount > 1) {
      platform::writeLogLine("TEXTURE CHUNKS albedo_slices=" + platform::formatUInt(textures.albedoLayers()) +
                             " albedo_arrays=" + platform::formatUInt(albedoCount) +
                             " surface_arrays=" + platform::formatUInt(surfaceCount) +
                             " roughness_arrays=" + platform::formatUInt(textures.chunks(2).size()) +
                             " (2048 slices per array)");
    }
  }

  // 5. Reflection maps.
  void uploadReflectionMaps() {
    r_.sceneBuffers_.adoptReflectionMaps(SceneTextures::uploadFloatTextureArray(
        r_.textureUploadContext(), asset_.reflectionMapTexels, asset_.reflectionMapSize, asset_.reflectionMapCount,
        renderer_scene_local::kReflectionMapSlot));
  }

  // 6. The texture service, else the reflection bitmaps.
  void startTextureService() {
    r_.startTextureService(asset_);
    if (r_.sceneTextures_.service()) {
      r_.sceneTextures_.dropReflectionBitmaps();  // the service serves them
    } else {
      r_.sceneTextures_.uploadReflectionBitmaps(r_.textureUploadContext(), asset_.reflectionBitmaps);
    }
  }

  // 7. The GGX energy table.
  void loadGgxEnergyTable() {
    words_ = renderer_scene_local::materialWordsOf(asset_);
    // Only the records (not the extra words behind them) may ask for the table.
    r_.loadGgxEnergyTable(r_.kernelSets_.folder(),
                          std::vector<std::uint32_t>(words_.begin(), words_.begin() + 28 * asset_.layerRecords.size()));
    r_.sceneBuildTimingMark(r_.sceneBuildMark, "textures");
  }

  // 8. Material records: the buffer, a baseline and a working copy.
  void uploadMaterialRecords() {
    ComPtr<ID3D12Resource> buffer;
    r_.uploadViaStaging(buffer, words_.data(), renderer_scene_local::byteSize(words_), "material records");
    r_.sceneBuffers_.adoptMaterialRecords(std::move(words_), std::move(buffer));
  }

  // 9. Emitters: one zero header until emitter sampling replaces it.
  void uploadEmptyEmitters() {
    const std::array<std::uint8_t, renderer_scene_local::kEmitterRecordBytes> noEmitters{};
    ComPtr<ID3D12Resource> emitterBuffer;
    r_.uploadViaStaging(emitterBuffer, noEmitters.data(), noEmitters.size(), "emitter records");
    r_.emitters.installBuffer(std::move(emitterBuffer));
  }

  // 10. Kernel scratch: zeros staged into a temporary, copied into an unordered-access buffer.
  void makeKernelScratch() {
    using renderer_scene_local::kKernelScratchBytes;
    const std::vector<std::uint8_t> zeros(kKernelScratchBytes, 0);
    ComPtr<ID3D12Resource> temporary;
    r_.uploadViaStaging(temporary, zeros.data(), zeros.size(), "kernel scratch (zeros)");
    r_.transitionResource(temporary.Get(), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE,
                          D3D12_RESOURCE_STATE_COPY_SOURCE);
    ComPtr<ID3D12Resource> scratch;
    r_.createBuffer(scratch, kKernelScratchBytes, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COPY_DEST, true,
                    "kernel scratch");
    r_.commandList->CopyBufferRegion(scratch.Get(), 0, temporary.Get(), 0, kKernelScratchBytes);
    r_.transitionResource(scratch.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    r_.sceneBuffers_.adoptKernelScratch(std::move(scratch));
    r_.uploadStaging.push_back(std::move(temporary));
  }

  // 11. The environment importance table.
  void uploadImportanceTable() {
    r_.uploadViaStaging(importanceTable_, asset_.environmentAlias.data(),
                        renderer_scene_local::byteSize(asset_.environmentAlias), "environment importance table");
  }

  // 12. The scene lights and the light buffer.
  void buildLights() {
    r_.lights.loadScene(asset_);
    r_.rebuildLightBuffer();
  }

  // 13. The texture table and the scene feature mask.
  void uploadTextureTable() {
    ComPtr<ID3D12Resource> buffer;
    r_.uploadViaStaging(buffer, table_.data(), renderer_scene_local::byteSize(table_), "texture table");
    SceneBuffers& buffers = r_.sceneBuffers_;
    buffers.adoptTextureTable(std::move(table_), std::move(buffer));
    std::uint32_t features = r_.frameFigures().sceneFeatureMask();
    updateSceneFeatureMask(features, buffers.workingMaterialRecords(), buffers.textureTable());
    r_.figures_.noteSceneFeatures(features);
  }

  // 14. Material face records.
  void uploadFaceRecords() {
    r_.sceneBuffers_.adoptGeometry(Geometry::faceRecords,
                                   r_.uploadScenePiece(asset_.faceRecords.data(),
                                                       renderer_scene_local::byteSize(asset_.faceRecords),
                                                       "material face records"));
  }

  // 15. Per-pixel buffers and the pixel readback.
  void makePixelBuffers() {
    const std::uint64_t pixelBytes = std::uint64_t{16} * r_.outputWidth() * r_.outputHeight();
    std::array<ComPtr<ID3D12Resource>, 2> pixels;
    ComPtr<ID3D12Resource> readback;
    r_.createBuffer(pixels[0], pixelBytes + 32, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true,
                    "per-pixel buffer 0");
    r_.createBuffer(pixels[1], pixelBytes, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true,
                    "per-pixel buffer 1");
    r_.createBuffer(readback, 32, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false, "pixel readback");
    r_.sceneBuffers_.adoptPixelBuffers(std::move(pixels), std::move(readback));
  }

  // 16. The mesh of every instance.
  void uploadInstanceMeshes() {
    r_.instanceMeshIndices.resize(asset_.instances.size());
    for (std::size_t i = 0; i < asset_.instances.size(); ++i)
      r_.instanceMeshIndices[i] = asset_.instances[i].instanceIdAndMask & 0xFFFFFFu;
    if (hasMeshes_) stage(Geometry::instanceMeshes, r_.instanceMeshIndices, "instance meshes");
  }

  // 17. Shading normals.
  void uploadShadingNormals() {
    uploadPiece(Geometry::shadingNormals, asset_.shadingNormals, "shading normals");
  }

  // 18. The environment map; the environment cache holds the scene's own entry.
  void adoptEnvironment() {
    ComPtr<ID3D12Resource> environmentMap;
    r_.uploadViaStaging(environmentMap, asset_.environmentTexels.data(),
                        renderer_scene_local::byteSize(asset_.environmentTexels), "environment map");
    r_.adoptSceneEnvironment(std::move(environmentMap), std::move(importanceTable_), asset_.environmentTexels,
                             asset_.environmentAlias, asset_.hasEnvironmentImportance);
  }

  // 19. Vertex positions and triangle indices.
  void uploadPositionsAndIndices() {
    uploadPiece(Geometry::positions, asset_.positions, "vertex positions");
    uploadPiece(Geometry::indices, asset_.indices, "triangle indices");
  }

  // 20. Face colours and the mesh offsets.
  void uploadFaceColoursAndOffsets() {
    uploadPiece(Geometry::faceColours, asset_.faceColours, "face colours");
    std::vector<std::uint32_t> offsets;
    offsets.reserve(asset_.meshes.size() * 2);
    for (const MeshRange& mesh : asset_.meshes) {
      offsets.push_back(mesh.firstVertex);
      offsets.push_back(mesh.firstTriangle);
    }
    stage(Geometry::meshOffsets, offsets, "mesh offsets");
  }

  // 21. The UV2 lists (an empty list becomes one word) and their views.
  void uploadUv2Lists() {
    using renderer_scene_local::structuredView;
    std::vector<std::uint32_t> index(asset_.uv2MeshOffsets.begin(), asset_.uv2MeshOffsets.end());
    std::vector<std::uint32_t> data(asset_.uv2Data.begin(), asset_.uv2Data.end());
    if (index.empty()) index.push_back(0xFFFFFFFFu);
    if (data.empty()) data.push_back(0);
    stage(Geometry::uv2Index, index, "uv2 index");
    stage(Geometry::uv2Data, data, "uv2 data");
    const auto base = static_cast<std::uint32_t>(r_.uavHeapBase);
    const D3D12_SHADER_RESOURCE_VIEW_DESC indexView = structuredView(static_cast<std::uint32_t>(index.size()));
    const D3D12_SHADER_RESOURCE_VIEW_DESC dataView = structuredView(static_cast<std::uint32_t>(data.size()));
    const SceneBuffers& buffers = r_.sceneBuffers_;
    r_.device->CreateShaderResourceView(buffers.geometry(Geometry::uv2Index).Get(), &indexView,
                                        r_.uavCpuDescriptor(base + 16510));
    r_.device->CreateShaderResourceView(buffers.geometry(Geometry::uv2Data).Get(), &dataView,
                                        r_.uavCpuDescriptor(base + 16511));
  }

  // 22. Everything recorded so far runs; the upload pieces go.
  void finishUploads() {
    r_.submitAndWait();
    releaseComVector(r_.uploadStaging);
    r_.sceneBuffers_.releaseUploadPieces();
    r_.sceneBuildTimingMark(r_.sceneBuildMark, "uploads");
  }

  // 23. Bottom-level structures (the scene's cut-out faces stay known for the rebuilds after edits).
  void buildBottomLevels() {
    r_.accelerationScenes.keepFaceCutouts(asset_.faceCutouts);
    r_.buildBottomLevel(asset_);
  }

  // 24. Counts and bounds.
  void keepCountsAndBounds() {
    r_.instanceDescs.resize(asset_.instances.size());
    static_assert(sizeof(InstanceRecord) == sizeof(D3D12_RAYTRACING_INSTANCE_DESC));
    if (!r_.instanceDescs.empty())
      std::memcpy(r_.instanceDescs.data(), asset_.instances.data(), renderer_scene_local::byteSize(asset_.instances));
    r_.meshList = asset_.meshes;
    r_.meshCount = static_cast<std::uint32_t>(asset_.meshes.size());
    r_.sceneTriangleCount = asset_.faceColours.size();
    r_.vertexCount = static_cast<std::uint32_t>(asset_.positions.size());
    r_.materialCount = static_cast<std::uint32_t>(asset_.layerRecords.size());
    r_.computeBounds(asset_);
    r_.instanceFlags.assign(asset_.instances.size(), 0);
    r_.instanceMeshIndices.assign(asset_.instances.size(), 0);
    r_.sceneBuildTimingMark(r_.sceneBuildMark, "bounds");
  }

  // 25. Instance descriptors: the mesh's bottom level, the instance's own index; the caustic generators.
  void fillInstanceDescriptors() {
    for (std::size_t i = 0; i < r_.instanceDescs.size(); ++i) {
      D3D12_RAYTRACING_INSTANCE_DESC& desc = r_.instanceDescs[i];
      const std::uint32_t mesh = desc.InstanceID;
      r_.instanceMeshIndices[i] = mesh;
      ID3D12Resource* blas = r_.accelerationScenes.bottomLevel(mesh);
      desc.AccelerationStructure = blas ? blas->GetGPUVirtualAddress() : 0;
      desc.InstanceID = static_cast<UINT>(i) & 0xFFFFFFu;
    }
    r_.caustics.buildGenerators(asset_, r_.sceneBuffers_.workingMaterialRecords(), r_.materialCount);
    r_.sceneBuildTimingMark(r_.sceneBuildMark, "instances+caustics");
  }

  Renderer& r_;
  const Asset& asset_;
  const bool hasMeshes_;
  std::vector<std::uint32_t> table_;  // the texture table, from step 3 to step 13
  std::vector<std::uint32_t> words_;  // the material words, from step 7 to step 8
  ComPtr<ID3D12Resource> importanceTable_;  // from step 11 to step 18
};

void Renderer::buildScene(const Asset& asset) {
  // Step 1's phase label, restored on every exit; the steps' last one, 26, is the top levels.
  const gpu::PhaseLabelScope phase("scene load");
  SceneBuildSteps(*this, asset).run();
}

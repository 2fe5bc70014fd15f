// Emitter sampling: the emissive triangles of the scene gathered once, their area distribution over the
// visible instances in the emitter buffer, and the choice of the transparent-shadow kernels, the
// shadow-cull mode and the opaque occluder that goes with it.

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/half_float.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/renderer.h"
#include "scene/asset.h"

namespace {

// Counts only together with bit 0 of the material's word 19; needsTransparentShadow checks the
// pair, so a face with this bit alone does not ask for transparent shadows.
constexpr std::uint32_t kFaceTransparentShadow = 1u << 28;

// Bit 0 of word 7 turns emission on and bit 7 vetoes it: 0x01 emits, 0x81 does not.
bool materialEmits(const LayerRecord& m) { return (m.words[7] & 1u) && !(m.words[7] & 0x80u); }

// The material half of the transparent-shadow test: its extension entries (16-byte entries counted
// from the start of the material records) mark a transmissive layer.
bool materialTransmits(const Asset& asset, const LayerRecord& m) {
  // The upper 22 bits hold an entry index that counts the material records too, at 7 entries each.
  // With 10 materials, a word of 76800 gives k = 75, b = 70 and so extension entry e = 5. An index
  // of 0, or one that falls inside the material records, means no extension.
  const std::uint32_t word24 = m.words[24];
  if (word24 < 1024) return false;
  const std::uint64_t k = word24 >> 10;
  const std::uint64_t b = 7 * std::uint64_t{asset.layerRecords.size()};
  if (k < b) return false;
  const std::uint64_t e = k - b;
  const std::uint64_t entries = asset.extensionRecords.size() / 4;
  // Both entry e and entry e + 35 are read below, so the later one must exist: with 36 entries
  // only e = 0 passes.
  if (e + 35 >= entries) return false;
  return (asset.extensionRecords[4 * e] & 0x20000u) && (asset.extensionRecords[4 * (e + 35)] & 0x8u);
}

// Record 0 of the emitter buffer is a header squeezed into the fields of a triangle record: total
// area, triangle count, then the three mode words. The count leaves out the header's own slot, so
// cdf.records must hold at least that slot or the subtraction wraps.
void writeHeader(EmitterRecord& header, const EmitterCdf& cdf, std::uint32_t shadowWord, std::uint32_t kernelWord,
                 std::uint32_t firstFlag) {
  header = EmitterRecord{};
  header.cumulativeArea = static_cast<float>(cdf.total);
  header.material = static_cast<std::uint32_t>(cdf.records.size() - 1);
  header.instance = shadowWord;
  header.face = kernelWord;
  header.firstFlag = firstFlag;
}

// Stages the records into a new buffer, waits, and only then replaces the emitter buffer.
void uploadEmitterRecords(Renderer& r, const std::vector<EmitterRecord>& records) {
  r.resetCommandList();
  ComPtr<ID3D12Resource> buffer;
  r.uploadViaStaging(buffer, records.data(), records.size() * sizeof(EmitterRecord), "emitter records");
  r.submitAndWait();
  // The copy reads the staging memory until the GPU has finished, so this must stay behind the
  // wait.
  releaseComVector(r.uploadStaging);
  r.emitterBuffer = std::move(buffer);
}

}  // namespace

// The caller keeps face below faceRecords.size() / 4 and passes one transmits entry per layer
// record. A material index beyond the table returns false before either array is indexed with it.
bool needsTransparentShadow(const Asset& asset, std::uint64_t face, const std::vector<std::int8_t>& transmits) {
  const std::uint32_t word3 = asset.faceRecords[4 * face + 3];
  const std::uint32_t material = word3 & 0xFFFFu;
  if (material >= asset.layerRecords.size()) return false;
  if ((word3 & kFaceTransparentShadow) && (asset.layerRecords[material].words[19] & 1u)) return true;
  return transmits[material] != 0;
}

std::vector<std::int8_t> transmissiveMaterials(const Asset& asset) {
  std::vector<std::int8_t> out(asset.layerRecords.size());
  for (std::size_t m = 0; m < out.size(); ++m) out[m] = materialTransmits(asset, asset.layerRecords[m]) ? 1 : 0;
  return out;
}

// Both unsupported cases throw before any member is changed, so a scene refused there leaves the
// previous emitter state intact. secondFlag allows the transparent-shadow kernels, thirdFlag
// matters only when those are wanted, and firstFlag goes into both the occluder choice and the
// header.
void Renderer::enableEmitterSampling(const Asset& asset, bool firstFlag, bool secondFlag, bool thirdFlag,
                                     bool fourthFlag) {
  // 1. and 2. The emissive faces of every mesh, and whether the scene needs transparent shadows.
  const std::vector<std::int8_t> transmits = transmissiveMaterials(asset);
  const std::uint64_t faceCount = asset.faceRecords.size() / 4;
  bool sceneNeedsTransparent = false;
  std::vector<std::vector<std::uint32_t>> emissiveFaces(asset.meshes.size());
  for (std::size_t m = 0; m < asset.meshes.size(); ++m) {
    const MeshRange& mesh = asset.meshes[m];
    // The sum is taken in 64 bits so that it cannot wrap, then cut to the faces that have records.
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{mesh.firstTriangle} + mesh.triangleCount, faceCount);
    for (std::uint64_t f = mesh.firstTriangle; f < end; ++f) {
      // Runs ahead of the emission test because a face that emits nothing can still need
      // transparent shadows; the first hit ends the search.
      if (!sceneNeedsTransparent) sceneNeedsTransparent = needsTransparentShadow(asset, f, transmits);
      const std::uint32_t word3 = asset.faceRecords[4 * f + 3];
      const std::uint32_t material = word3 & 0xFFFFu;
      if (material >= asset.layerRecords.size() || !materialEmits(asset.layerRecords[material])) continue;
      if (asset.faceCutouts.cuts(word3, f < asset.faceColours.size() ? asset.faceColours[f] : 0xFFFFFFFFu))
        throw std::runtime_error("Emitter sampling does not yet support alpha-cutout emitters");
      emissiveFaces[m].push_back(static_cast<std::uint32_t>(f));
    }
  }
  // An index past the instances skips this check. The low 24 bits of instanceIdAndMask are the
  // mesh index.
  if (referenceInstance < asset.instances.size()) {
    const std::uint32_t mesh = asset.instances[referenceInstance].instanceIdAndMask & 0xFFFFFFu;
    if (mesh < emissiveFaces.size() && !emissiveFaces[mesh].empty())
      throw std::runtime_error("Emitter sampling does not yet support the Live Link moving emitter");
  }

  // 3. to 5. Mesh slots and the instances that show them.
  emitterMeshes.clear();
  emissiveInstances.clear();
  shadowGlassInstances.clear();
  hasEmissiveInstances = false;
  std::fill(instanceFlags.begin(), instanceFlags.end(), std::uint8_t{0});
  // Maps a mesh to its place in emitterMeshes, or -1 without emissive faces. If only meshes 1 and
  // 2 of three emit, this becomes -1, 0, 1.
  std::vector<std::int64_t> slotOfMesh(asset.meshes.size(), -1);
  for (std::size_t m = 0; m < asset.meshes.size(); ++m) {
    if (emissiveFaces[m].empty()) continue;
    slotOfMesh[m] = static_cast<std::int64_t>(emitterMeshes.size());
    std::vector<EmitterTriangle>& triangles = emitterMeshes.emplace_back();
    triangles.reserve(emissiveFaces[m].size());
    for (const std::uint32_t f : emissiveFaces[m]) {
      EmitterTriangle t{};
      for (int c = 0; c < 3; ++c) {
        // Indices are relative to the mesh's first vertex, while face numbers run over the whole
        // asset. A bad index throws from at() rather than reading outside the positions.
        const std::uint64_t vertex = std::uint64_t{asset.meshes[m].firstVertex} + asset.indices[3 * std::uint64_t{f} + c];
        const Float3& p = asset.positions.at(vertex);
        t.corners[c][0] = p.x;
        t.corners[c][1] = p.y;
        t.corners[c][2] = p.z;
        const std::uint32_t uv = asset.faceRecords[4 * std::uint64_t{f} + c];
        t.uv[c][0] = platform::halfToFloat(static_cast<std::uint16_t>(uv & 0xFFFFu));
        t.uv[c][1] = platform::halfToFloat(static_cast<std::uint16_t>(uv >> 16));
      }
      t.material = asset.faceRecords[4 * std::uint64_t{f} + 3] & 0xFFFFu;
      t.face = f;
      triangles.push_back(t);
    }
  }
  if (instanceFlags.size() < asset.instances.size()) instanceFlags.resize(asset.instances.size(), 0);
  for (std::size_t i = 0; i < asset.instances.size(); ++i) {
    const std::uint32_t mesh = asset.instances[i].instanceIdAndMask & 0xFFFFFFu;
    if (mesh >= slotOfMesh.size() || slotOfMesh[mesh] < 0) continue;
    // Instances of one mesh share its slot, so the triangles are stored once and paired with each
    // instance here.
    emissiveInstances.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(slotOfMesh[mesh]));
    instanceFlags[i] |= 2;
  }

  // 6. The distribution.
  const EmitterCdf cdf =
      buildEmitterCdf(emitterMeshes, emissiveInstances, [this](std::uint32_t i) { return instanceDesc(i); }, false);

  // 7. The trace kernels: the transparent-shadow set when allowed and some face needs it.
  transparentShadowsAllowed = secondFlag;
  viewerInWater = false;
  waterShadowKernelsOn = false;
  const bool transparentWanted = secondFlag && sceneNeedsTransparent;
  // Pipelines are reloaded only when the wanted set differs from the current one. The delta
  // pipeline is swapped only if one is loaded, and the history goes because it was traced with the
  // other kernels.
  if (transparentWanted != kernelSets_.transparentShadows()) {
    const std::filesystem::path& folder = kernelSets_.folder();
    rayPipeline = loadPipeline(folder / (transparentWanted ? "ray-shadow.dxil" : "ray.dxil"));
    if (kernelSets_.deltaPipeline())
      kernelSets_.setDeltaPipeline(
          loadPipeline(folder / (transparentWanted ? "ray-delta-shadow.dxil" : "ray-delta.dxil")));
    kernelSets_.setShadowMode(transparentWanted);
    accumulation_.dropHistory();
  }

  // 8. and 9. The shadow-cull scene and the opaque occluder.
  const std::uint32_t mode = buildShadowCullScene(asset, transparentWanted && thirdFlag, fourthFlag);
  std::uint32_t shadowWord = mode;
  if (opaqueOccluderWanted(mode, std::getenv("HALVANE_OPAQUE_OCCLUDER"), firstFlag)) {
    opaqueOccluderOn = true;
    updateOccluderMasks();
    buildOpaqueOccluderRest(asset);
    // The flag is tested again after the two calls above, so 16 is added only if the occluder is
    // still on: mode 2 would become 18.
    if (opaqueOccluderOn) shadowWord += 16;
  } else {
    opaqueOccluderOn = false;
  }
  platform::writeLogLine(std::string("OPAQUE OCCLUDER on=") + (opaqueOccluderOn ? "1" : "0"));

  // 10. to 12. Header, upload, log.
  emitterShadowWord = shadowWord;
  // These words are kept in members so that uploadEmitterHeader can write the same header later.
  emitterKernelWord = kernelSets_.transparentShadows() ? 1 : 0;
  emitterFirstFlagWord = firstFlag ? 1 : 0;
  hasEmissiveInstances = !emissiveInstances.empty();
  std::vector<EmitterRecord> records = cdf.records;
  writeHeader(records[0], cdf, emitterShadowWord, emitterKernelWord, emitterFirstFlagWord);
  uploadEmitterRecords(*this, records);
  emitterSamplingOn = true;
  platform::writeLogLine("EMITTER NEE triangles=" + platform::formatUInt(records.size() - 1) +
                         " total_world_area=" + platform::formatGeneral(cdf.total) +
                         " skipped_area=" + platform::formatGeneral(cdf.skipped));
}

// Rebuilds the distribution from the kept triangles and the current instance descriptions, then
// replaces the whole buffer, not just the header. enableEmitterSampling must have run first, since
// faces, instance list and mode words are not gathered again.
void Renderer::uploadEmitterHeader() {
  const EmitterCdf cdf =
      buildEmitterCdf(emitterMeshes, emissiveInstances, [this](std::uint32_t i) { return instanceDesc(i); }, true);
  std::vector<EmitterRecord> records = cdf.records;
  writeHeader(records[0], cdf, emitterShadowWord, emitterKernelWord, emitterFirstFlagWord);
  uploadEmitterRecords(*this, records);
}

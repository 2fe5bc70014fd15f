/*
 * Collects the emissive triangles of an asset per mesh, together with the instances that show
 * them, and prepares the records of the emitter buffer. gather has to run first and keeps its
 * lists in object space; distribution then applies the current instance transforms, so a moved
 * instance needs a new distribution but no new gather. records copies that distribution and fills
 * its header from the kept words, so any change of those words must come before it.
 */
#include "renderer/emitter_sampling.h"

#include <algorithm>
#include <stdexcept>

#include "platform/half_float.h"
#include "scene/asset.h"

namespace {
namespace emitter_sampling_local {

constexpr std::uint32_t kFaceTransparentShadow = 1u << 28;

// Bit 7 overrides bit 0: a word of 0x01 emits, 0x81 does not.
bool materialEmits(const LayerRecord& m) { return (m.words[7] & 1u) && !(m.words[7] & 0x80u); }

// The material half of the transparent-shadow test: its extension entries (16-byte entries counted
// from the start of the material records) mark a transmissive layer.
bool materialTransmits(const Asset& asset, const LayerRecord& m) {
  const std::uint32_t word24 = m.words[24];
  // The entry index sits above the low ten bits, so a smaller value means index 0, and no
  // extension.
  if (word24 < 1024) return false;
  const std::uint64_t k = word24 >> 10;
  // Each material record takes 7 entries, and the index counts from the first of them. With 10
  // materials b is 70, so k = 75 is extension entry 5; a k below b would wrap in the subtraction.
  const std::uint64_t b = 7 * std::uint64_t{asset.layerRecords.size()};
  if (k < b) return false;
  const std::uint64_t e = k - b;
  const std::uint64_t entries = asset.extensionRecords.size() / 4;
  // Entries e and e + 35 are both read below, and this one test covers the two.
  if (e + 35 >= entries) return false;
  return (asset.extensionRecords[4 * e] & 0x20000u) && (asset.extensionRecords[4 * (e + 35)] & 0x8u);
}

}  // namespace emitter_sampling_local
}  // namespace

bool needsTransparentShadow(const Asset& asset, std::uint64_t face, const std::vector<std::int8_t>& transmits) {
  const std::uint32_t word3 = asset.faceRecords[4 * face + 3];
  const std::uint32_t material = word3 & 0xFFFFu;
  // Also guards the lookup in transmits, which must hold one value per layer record of this same
  // asset.
  if (material >= asset.layerRecords.size()) return false;
  // The face's bit and the material's bit are both needed here; a transmissive material needs
  // neither.
  if ((word3 & emitter_sampling_local::kFaceTransparentShadow) && (asset.layerRecords[material].words[19] & 1u))
    return true;
  return transmits[material] != 0;
}

// Worked out once per material, so that the test made for each face is a plain lookup.
std::vector<std::int8_t> transmissiveMaterials(const Asset& asset) {
  std::vector<std::int8_t> out(asset.layerRecords.size());
  for (std::size_t m = 0; m < out.size(); ++m)
    out[m] = emitter_sampling_local::materialTransmits(asset, asset.layerRecords[m]) ? 1 : 0;
  return out;
}

bool EmitterSampling::gather(const Asset& asset, std::uint32_t referenceInstance) {
  using emitter_sampling_local::materialEmits;
  // The emissive faces of every mesh, and whether the scene needs transparent shadows.
  const std::vector<std::int8_t> transmits = transmissiveMaterials(asset);
  const std::uint64_t faceCount = asset.faceRecords.size() / 4;
  bool sceneNeedsTransparent = false;
  std::vector<std::vector<std::uint32_t>> emissiveFaces(asset.meshes.size());
  for (std::size_t m = 0; m < asset.meshes.size(); ++m) {
    const MeshRange& mesh = asset.meshes[m];
    // Added in 64 bits so that the sum cannot wrap, then held to the faces that exist.
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{mesh.firstTriangle} + mesh.triangleCount, faceCount);
    for (std::uint64_t f = mesh.firstTriangle; f < end; ++f) {
      // The answer covers all meshes, emissive or not, and the test stops after the first face
      // that needs it.
      if (!sceneNeedsTransparent) sceneNeedsTransparent = needsTransparentShadow(asset, f, transmits);
      const std::uint32_t word3 = asset.faceRecords[4 * f + 3];
      const std::uint32_t material = word3 & 0xFFFFu;
      if (material >= asset.layerRecords.size() || !materialEmits(asset.layerRecords[material])) continue;
      // Reached only by emissive faces, so cutouts on other surfaces are accepted. A face without
      // a stored colour is tested with all bits set.
      if (asset.faceCutouts.cuts(word3, f < asset.faceColours.size() ? asset.faceColours[f] : 0xFFFFFFFFu))
        throw std::runtime_error("Emitter sampling does not yet support alpha-cutout emitters");
      emissiveFaces[m].push_back(static_cast<std::uint32_t>(f));
    }
  }
  // An index past the instances means that there is no reference instance to check. The low 24
  // bits of the instance word give its mesh.
  if (referenceInstance < asset.instances.size()) {
    const std::uint32_t mesh = asset.instances[referenceInstance].instanceIdAndMask & 0xFFFFFFu;
    if (mesh < emissiveFaces.size() && !emissiveFaces[mesh].empty())
      throw std::runtime_error("Emitter sampling does not yet support the Live Link moving emitter");
  }

  // Mesh slots and the instances that show them.
  emitterMeshes_.clear();
  // The lists are cleared only after the refusals above, so a scene rejected there leaves the
  // earlier lists in place.
  emissiveInstances_.clear();
  // Only meshes with emissive faces get a slot, the others keep -1: if meshes 1 and 3 of four
  // emit, they get slots 0 and 1.
  std::vector<std::int64_t> slotOfMesh(asset.meshes.size(), -1);
  for (std::size_t m = 0; m < asset.meshes.size(); ++m) {
    if (emissiveFaces[m].empty()) continue;
    slotOfMesh[m] = static_cast<std::int64_t>(emitterMeshes_.size());
    std::vector<EmitterTriangle>& triangles = emitterMeshes_.emplace_back();
    triangles.reserve(emissiveFaces[m].size());
    for (const std::uint32_t f : emissiveFaces[m]) {
      EmitterTriangle t{};
      for (int c = 0; c < 3; ++c) {
        // Indices are relative to the mesh's first vertex; at() below throws when the sum lies
        // past the positions.
        const std::uint64_t vertex = std::uint64_t{asset.meshes[m].firstVertex} + asset.indices[3 * std::uint64_t{f} + c];
        const Float3& p = asset.positions.at(vertex);
        t.corners[c][0] = p.x;
        t.corners[c][1] = p.y;
        t.corners[c][2] = p.z;
        const std::uint32_t uv = asset.faceRecords[4 * std::uint64_t{f} + c];
        // Each of a face's first three words packs a corner's two texture coordinates as half
        // floats, the first in the low 16 bits.
        t.uv[c][0] = platform::halfToFloat(static_cast<std::uint16_t>(uv & 0xFFFFu));
        t.uv[c][1] = platform::halfToFloat(static_cast<std::uint16_t>(uv >> 16));
      }
      t.material = asset.faceRecords[4 * std::uint64_t{f} + 3] & 0xFFFFu;
      t.face = f;
      triangles.push_back(t);
    }
  }
  for (std::size_t i = 0; i < asset.instances.size(); ++i) {
    const std::uint32_t mesh = asset.instances[i].instanceIdAndMask & 0xFFFFFFu;
    if (mesh >= slotOfMesh.size() || slotOfMesh[mesh] < 0) continue;
    // Instances of one mesh share its slot, so its triangles are stored once however often it is
    // placed.
    emissiveInstances_.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(slotOfMesh[mesh]));
  }
  return sceneNeedsTransparent;
}

EmitterCdf EmitterSampling::distribution(const InstanceDescOf& instanceDesc, bool live) const {
  return buildEmitterCdf(emitterMeshes_, emissiveInstances_, instanceDesc, live);
}

std::vector<EmitterRecord> EmitterSampling::records(const EmitterCdf& cdf) const {
  std::vector<EmitterRecord> records = cdf.records;
  // The distribution must hold at least its header, which buildEmitterCdf puts in even when
  // nothing emits.
  EmitterRecord& header = records[0];
  header = EmitterRecord{};
  header.cumulativeArea = static_cast<float>(cdf.total);
  // The header itself is not counted, so an empty distribution gives 0.
  header.material = static_cast<std::uint32_t>(cdf.records.size() - 1);
  header.instance = shadowWord_;
  header.face = kernelWord_;
  header.firstFlag = firstFlagWord_;
  return records;
}

void EmitterSampling::keepHeaderWords(std::uint32_t shadowWord, std::uint32_t kernelWord, std::uint32_t firstFlagWord) {
  shadowWord_ = shadowWord;
  kernelWord_ = kernelWord;
  firstFlagWord_ = firstFlagWord;
}

// Sets the two words to 0 and 1 until leaveWaterKernels puts the saved ones back; the first-flag
// word is untouched. The calls must alternate: a second enter would save 0 and 1 over the real
// values.
void EmitterSampling::enterWaterKernels() {
  savedShadowWord_ = shadowWord_;
  savedKernelWord_ = kernelWord_;
  shadowWord_ = 0;
  kernelWord_ = 1;
}

// Words set by keepHeaderWords since the matching enter are overwritten here, except the
// first-flag word.
void EmitterSampling::leaveWaterKernels() {
  shadowWord_ = savedShadowWord_;
  kernelWord_ = savedKernelWord_;
}

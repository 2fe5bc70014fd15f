// Material overrides: every list starts again from the scene as built. The working texture table (tint,
// roughness, normal strength, colour-correction blocks) and material records (water, index of
// refraction, colours, emission, coat, refraction roughness) are recomputed and installed only when they
// differ, for the frame to upload; the face records of the live scene change on the GPU at once (metal
// bit, texture placement), and layers made invisible leave their meshes' structures.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "gpu/failure.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/frame_decisions.h"
#include "renderer/live_scene.h"
#include "renderer/material_override_edits.h"
#include "renderer/renderer.h"
#include "renderer/scene_features.h"

namespace {
namespace renderer_material_overrides_local {

// Record u starts at word 28 * u: record 3 starts at word 84, and its word 24 is word 108 of the
// table.
constexpr std::uint32_t kRecordWords = 28;
// The three face bits live in the fourth word of a face record. layerFaceWord keeps one such word
// per layer on the CPU, and the tests below read that copy instead of the GPU buffer.
constexpr std::uint32_t kMetalBit = 1u << 29;
constexpr std::uint32_t kTransparentBit = 1u << 28;
constexpr std::uint32_t kExcludedBit = 1u << 27;
// This bit belongs to the first word of a record's extension block, not to a face record.
constexpr std::uint32_t kWaterFlag = 0x200000;

float asFloat(std::uint32_t word) { return std::bit_cast<float>(word); }
std::uint32_t asWord(float value) { return std::bit_cast<std::uint32_t>(value); }

// Decides whether recomputed material records are installed. The words are compared as floats, so
// +0 and -0 count as equal, while a NaN pattern in either table makes the tables differ and the
// records are installed again.
bool sameFloats(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(asFloat(a[i]) == asFloat(b[i]))) return false;  // unordered compares count as different
  }
  return true;
}

// The variable is read once, on the first call, so changing it later in the run has no effect.
// Unset or empty leaves the edits on; a value whose first character is 0 turns them off.
bool selfIlluminationEditsOn() {
  static const bool on = [] {
    const std::optional<std::string> value = platform::environmentValue("HALVANE_SELF_ILLUM_EDIT");
    return !(value && !value->empty() && (*value)[0] == '0');
  }();
  return on;
}

// The word position of the self-illumination colour (block word 60) of record u, when it has one.
std::optional<std::size_t> selfIlluminationColour(const std::vector<std::uint32_t>& R, std::uint32_t u) {
  // Record 0 never has a colour to edit, and the record must lie wholly inside R before its words
  // are read.
  if (!selfIlluminationEditsOn() || u == 0 || std::uint64_t{u + 1} * kRecordWords > R.size()) return std::nullopt;
  const std::uint32_t* record = R.data() + std::size_t{u} * kRecordWords;
  // Records with bit 0 of word 7 set keep their emission in words 4 to 6 instead. A word 24 below
  // 1024 has nothing in its upper 22 bits, which means no extension block.
  if ((record[7] & 1u) || record[24] < 1024) return std::nullopt;
  // The upper 22 bits of word 24 count in steps of four words. With word 24 = 5123, the shift
  // gives 5 and the block starts at word 20; the low ten bits are flags and drop out.
  const std::uint64_t position = std::uint64_t{record[24] >> 10} * 4;
  // The block needs 64 words inside R, enough for the colour at words 60 to 62, and its first word
  // must carry bit 0x1000.
  if (position + 64 > R.size() || !(R[position] & 0x1000u)) return std::nullopt;
  return static_cast<std::size_t>(position + 60);
}

// The extension block of record u with at least `words` words inside R, or none.
std::optional<std::size_t> extensionBlock(const std::vector<std::uint32_t>& R, std::uint32_t u, std::uint64_t words) {
  // The caller must have checked that record u fits in R, as this read has no bounds check of its
  // own. Only the block's extent is tested here, against the number of words the caller is going
  // to touch.
  const std::uint32_t w24 = R[std::size_t{u} * kRecordWords + 24];
  if (w24 < 1024) return std::nullopt;
  const std::uint64_t position = std::uint64_t{w24 >> 10} * 4;
  if (position + words > R.size()) return std::nullopt;
  return static_cast<std::size_t>(position);
}

// A colour of largest component m and direction d, with the override's direction and largest component.
void editEmission(std::uint32_t* words, const MaterialOverride& entry, bool clampAtZero) {
  // The colour is split into brightness and direction so that either can be replaced alone. For
  // (2, 1, 0), m is 2 and the direction (1, 0.5, 0): an intensity of 6 gives (6, 3, 0), while an
  // emission of (0, 1, 0) without intensity gives (0, 2, 0).
  MaterialColour colour{asFloat(words[0]), asFloat(words[1]), asFloat(words[2])};
  float m = std::max({colour[0], colour[1], colour[2]});
  MaterialColour direction = m > 0.0f ? MaterialColour{colour[0] / m, colour[1] / m, colour[2] / m}
                                      : MaterialColour{1.0f, 1.0f, 1.0f};
  if (entry.emission) direction = *entry.emission;
  // A black colour has m = 0 and a white direction, so an intensity alone turns it into white
  // light, while an emission colour alone leaves it black.
  if (entry.emissionIntensity) m = *entry.emissionIntensity;
  for (int k = 0; k < 3; ++k) {
    float v = m * direction[static_cast<std::size_t>(k)];
    if (clampAtZero) v = std::max(v, 0.0f);
    words[k] = asWord(v);
  }
}

// The emission-scale table on the records' emitters and self-illuminated records.
void applyEmissionEdits(std::vector<std::uint32_t>& R, std::uint32_t L,
                        const std::map<std::uint32_t, std::array<float, 4>>& table) {
  // Runs after the overrides' own emission edits, so it scales or recolours what they left. An
  // empty table leaves the records untouched.
  if (table.empty()) return;
  // Keys from 0x10000 up are colour groups. Without one, the records that have bit 0 but not bit
  // 0x40 are skipped in the loop.
  const bool anyColourGroup = table.lower_bound(0x10000u) != table.end();
  for (std::uint32_t i = 1; i < L && std::uint64_t{i + 1} * kRecordWords <= R.size(); ++i) {
    std::uint32_t* record = R.data() + std::size_t{i} * kRecordWords;
    if (record[7] & 0x40u) {
      std::array<float, 3> factor{1.0f, 1.0f, 1.0f};
      // The map is sorted, so key 0 can only be its first entry. It applies to each record with
      // bit 0x40, and the record's own entry multiplies on top: with 0 -> (2, 2, 2) and 5 -> (0.5,
      // 1, 1), record 5 gets (1, 2, 2) and record 6 gets (2, 2, 2).
      if (table.begin()->first == 0) factor = {table.begin()->second[0], table.begin()->second[1], table.begin()->second[2]};
      if (const auto found = table.find(i); found != table.end()) {
        for (std::size_t k = 0; k < 3; ++k) factor[k] *= found->second[k];
      }
      for (std::size_t k = 0; k < 3; ++k) record[4 + k] = asWord(asFloat(record[4 + k]) * factor[k]);
    } else if ((record[7] & 1u) && anyColourGroup) {
      const MaterialColour c = recolourByOverride({asFloat(record[4]), asFloat(record[5]), asFloat(record[6])}, table, i);
      for (std::size_t k = 0; k < 3; ++k) record[4 + k] = asWord(c[k]);
    }
  }
}

std::uint64_t facesOf(const std::vector<FaceRun>& runs) {
  std::uint64_t faces = 0;
  for (const FaceRun& run : runs) faces += run.count;
  return faces;
}

}  // namespace renderer_material_overrides_local
}  // namespace

// --- The list ------------------------------------------------------------------------------------------

void Renderer::applyMaterialOverrides(const std::vector<MaterialOverride>& overrides, bool) {
  using namespace renderer_material_overrides_local;
  // 1.
  materialOverrides_ = overrides;
  // 2. The checks come first: a rejected list changes nothing else.
  const std::vector<std::uint32_t>& baseTextureTable = sceneBuffers_.baseTextureTable();
  // The layer count is taken from the base table at four words per layer. Colour-correction blocks
  // appended to W later therefore never count as layers.
  const auto entries = static_cast<std::uint32_t>(baseTextureTable.size() / 4);
  // The indexing by entry.layer below has no bounds check, so this test has to come before it.
  if (!materialOverridesValid(overrides, entries)) throw std::runtime_error("Invalid material override");
  std::vector<const MaterialOverride*> byLayer(entries, nullptr);
  for (const MaterialOverride& entry : overrides) byLayer[static_cast<std::size_t>(entry.layer)] = &entry;

  // Starting from a copy of the base table keeps edits from piling up: sending the same list twice
  // gives the same table, and a layer dropped from the list returns to its built values.
  std::vector<std::uint32_t> W = baseTextureTable;
  for (const MaterialOverride& entry : overrides) {
    std::uint32_t* e = W.data() + 4 * static_cast<std::size_t>(entry.layer);
    // White stands for no tint, so the entry keeps the word and the flag it was built with.
    if (entry.tint != 0xFFFFFFu) {
      e[0] |= 1u << 3;
      e[1] = entry.tint;
    }
    // The strength is a factor on the built value: 0.8 in the base table with a strength of 0.5
    // gives 0.4, and a strength of 1 changes nothing.
    e[2] = asWord(entry.normalStrength * asFloat(baseTextureTable[4 * static_cast<std::size_t>(entry.layer) + 2]));
    if (entry.overrideRoughness) {
      e[0] |= 1u << 2;
      e[3] = asWord(entry.roughness);
    }
  }
  // 3. Colour correction, in ascending layer order.
  for (std::uint32_t layer = 1; layer < entries; ++layer) {
    const MaterialOverride* entry = byLayer[layer];
    if (!entry || (!entry->correction && !entry->baseColor)) continue;
    const MaterialCorrection correction = entry->correction.value_or(MaterialCorrection{});
    // A correction equal to the defaults, with no base colour, would do nothing, so no block is
    // spent on it.
    if (correction == MaterialCorrection{} && !entry->baseColor) continue;
    const std::size_t at = 4 * std::size_t{layer};
    // The block takes in word 1 of the entry, which holds the tint set above. This must happen
    // before that word is overwritten with the block's position.
    const std::array<std::uint32_t, 12> block = makeColourCorrectionBlock(correction, entry->baseColor, W[at + 1]);
    // Positions count in entries of four words. In a table of 10 layers the first block is at 10,
    // and since a block has 12 words, or three entries, the next one is at 13.
    const auto first = static_cast<std::uint32_t>(W.size() / 4);
    W.insert(W.end(), block.begin(), block.end());
    // Bit 9 marks that word 1 now holds the position of a block and no longer a colour, so the two
    // words must change together.
    W[at] |= 1u << 9;
    W[at + 1] = first;
  }
  // 4.
  sceneBuffers_.editTextureTable(std::move(W));

  // 5. Material records.
  if (!sceneBuffers_.baselineMaterialRecords().empty()) {
    const LiveSceneState* live = liveScene.get();
    // With a live scene its own baseline is used, otherwise that of the scene buffers. Either way
    // R is a copy of unedited records, so the factors applied below do not accumulate from list to
    // list.
    std::vector<std::uint32_t> R = live ? live->materialBaseline : sceneBuffers_.baselineMaterialRecords();
    const auto L = live ? static_cast<std::uint32_t>(live->layerFaceWord.size())
                        : static_cast<std::uint32_t>(std::min<std::uint64_t>(R.size() / kRecordWords, entries));
    // A length of zero falls back to 52 words.
    const std::uint32_t blockLength = extensionLength != 0 ? static_cast<std::uint32_t>(extensionLength) : 52;
    bool viewerWater = false;
    for (std::uint32_t u = 1; u < L && u < entries; ++u) {
      const MaterialOverride* entry = byLayer[u];
      // The fixed offsets into the record used below, up to word 24, rely on this bounds check.
      if (!entry || std::uint64_t{u + 1} * kRecordWords > R.size()) continue;
      // Transparency is settled before step 5.4 can replace words 1 to 3, so an override's
      // refraction colour cannot change the answer for its own layer. Without a live scene the
      // largest of the three must exceed 0.2: (0.1, 0.25, 0.1) counts as transparent, (0.1, 0.2,
      // 0.1) does not.
      const std::size_t r = std::size_t{u} * kRecordWords;
      // 5.1
      const bool transparent =
          live ? (live->layerFaceWord[u] & kTransparentBit) != 0
               : std::max({asFloat(R[r + 1]), asFloat(R[r + 2]), asFloat(R[r + 3])}) > 0.2f;
      // 5.2
      if (entry->waterType && transparent) {
        // The water type goes first, so the single water values of step 5.7 scale or replace what
        // the block holds after it.
        const std::uint32_t bits = applyWaterType(R, u, L, static_cast<std::uint32_t>(*entry->waterType),
                                                  waterSeed(entry->name, u), blockLength);
        if (bits & kWaterNew) viewerWater = true;
      }
      // 5.3
      if (entry->ior) {
        R[r] = asWord(*entry->ior);
        // When both low bits of word 24 are set, word 23 holds the index of refraction a second
        // time and has to follow word 0.
        if ((R[r + 24] & 3u) == 3u) R[r + 23] = asWord(*entry->ior);
      }
      // 5.4, 5.5
      if (entry->refraction && transparent) {
        for (std::size_t k = 0; k < 3; ++k) R[r + 1 + k] = asWord((*entry->refraction)[k]);
      }
      // Words 20 to 22 are replaced only when bit 0 of word 24 is set; otherwise the reflection
      // colour is ignored.
      if (entry->reflection && (R[r + 24] & 1u)) {
        for (std::size_t k = 0; k < 3; ++k) R[r + 20 + k] = asWord((*entry->reflection)[k]);
      }
      // 5.6
      if (entry->emission || entry->emissionIntensity) {
        // Bit 0 without bit 0x10 means the emission sits in words 4 to 6. A record with both bits
        // gets no edit at all, because selfIlluminationColour also turns down bit 0.
        if ((R[r + 7] & 1u) && !(R[r + 7] & 0x10u)) {
          editEmission(R.data() + r + 4, *entry, false);
        } else if (!transparent) {
          if (const std::optional<std::size_t> p = selfIlluminationColour(R, u)) editEmission(R.data() + *p, *entry, true);
        }
      }
      // 5.7
      if (entry->waveStrength || entry->waveSpeed || entry->waveSize || entry->windDirection || entry->waterClarity ||
          entry->caustics || entry->waterColor) {
        // The block is looked up again here, after the water type had its turn with R. It must
        // have 192 words, since the edits reach word 190.
        const std::optional<std::size_t> block = extensionBlock(R, u, 192);
        if (block && (R[*block] & kWaterFlag)) {
          std::uint32_t* b = R.data() + *block;
          // Strength, speed and size are factors on the block's present value, so 2 doubles it and
          // 1 leaves it. Direction, caustics and colour replace the value.
          const auto scale = [&](int word, float by) { b[word] = asWord(asFloat(b[word]) * by); };
          if (entry->waveStrength) scale(176, *entry->waveStrength);
          if (entry->waveSpeed) scale(181, *entry->waveSpeed);
          if (entry->waveSize) {
            scale(177, *entry->waveSize);
            scale(178, *entry->waveSize);
          }
          // The override gives degrees and the block holds radians: 90 becomes about 1.5708.
          if (entry->windDirection) b[180] = asWord(*entry->windDirection * 3.14159265f / 180.0f);
          if (entry->caustics) b[187] = asWord(*entry->caustics);
          if (entry->waterColor) {
            for (std::size_t k = 0; k < 3; ++k) b[184 + k] = asWord((*entry->waterColor)[k]);
          }
          if (entry->waterClarity) {
            // Clarity divides these three words, so a clarity of 2 halves them.
            for (int k = 0; k < 3; ++k) b[188 + k] = asWord(asFloat(b[188 + k]) / *entry->waterClarity);
          }
        }
      }
      // 5.8
      applyCoatEdits(R, u, transparent, *entry, std::max<std::uint32_t>(blockLength, 52));
    }
    // 6.
    applyEmissionEdits(R, L, lights.emissionScaleTable());
    // 7. Caustic water layers.
    if (caustics.hasGeneratorMeshes()) {
      // The flags take their size from the caustics' own layer list; layers beyond it are left
      // out.
      std::vector<std::uint8_t> water(caustics.waterLayers().size(), 0);
      std::uint64_t count = 0;
      for (std::uint32_t i = 1; i < L && i < water.size(); ++i) {
        if (std::uint64_t{i + 1} * kRecordWords > R.size()) break;
        // One word is enough here, because only the flag in the block's first word is read.
        const std::optional<std::size_t> block = extensionBlock(R, i, 1);
        if (block && (R[*block] & kWaterFlag)) {
          water[i] = 1;
          ++count;
        }
      }
      if (caustics.setWaterLayers(water)) platform::writeLogLine("CAUSTICS water layers=" + platform::formatUInt(count));
    }
    // 8.
    setViewerWaterShadows(viewerWater);
    // 9.
    if (!sameFloats(R, sceneBuffers_.workingMaterialRecords())) sceneBuffers_.editMaterialRecords(std::move(R));
  }
  // 10.
  applyLayerGeometryEdits(overrides);
}

// --- Geometry edits ------------------------------------------------------------------------------------

namespace {
namespace renderer_material_overrides_local {

// The face records of the runs, back to back, read from the face record buffer.
std::vector<std::uint32_t> readFaceRuns(Renderer& r, const std::vector<FaceRun>& runs, const char* label) {
  // A face record has 16 bytes, or four words. For runs of 2 faces at 10 and 1 face at 50, the
  // result has 12 words and face 50 fills words 8 to 11.
  const std::uint64_t bytes = 16 * facesOf(runs);
  ComPtr<ID3D12Resource> readback;
  r.createBuffer(readback, bytes, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false, "live face readback");
  r.resetCommandList();
  ID3D12Resource* faces = r.sceneBuffers_.geometry(SceneBuffers::Geometry::faceRecords).Get();
  // The face buffer rests in the shader-read state between uses. It must be returned to it after
  // the copy, because the next transition names that state as its starting point.
  r.transitionResource(faces, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COPY_SOURCE);
  std::uint64_t at = 0;
  for (const FaceRun& run : runs) {
    r.commandList->CopyBufferRegion(readback.Get(), at, faces, std::uint64_t{run.first} * 16, std::uint64_t{run.count} * 16);
    at += std::uint64_t{run.count} * 16;
  }
  r.transitionResource(faces, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  // The copied bytes can be read only after the GPU has finished, so the wait must come before
  // Map. Each call thus costs a full round trip.
  r.submitAndWait();
  void* mapped = nullptr;
  throwIfFailed(readback->Map(0, nullptr, &mapped), label);
  std::vector<std::uint32_t> words(bytes / 4);
  if (!words.empty()) std::memcpy(words.data(), mapped, bytes);
  // An empty range tells Direct3D that the CPU wrote nothing to the mapped memory.
  const D3D12_RANGE nothingWritten{0, 0};
  readback->Unmap(0, &nothingWritten);
  return words;
}

// Writes the records (back to back) to the runs of the face record buffer.
void writeFaceRuns(Renderer& r, const std::vector<FaceRun>& runs, const std::vector<std::uint32_t>& words,
                   const char* label) {
  // The words must match the runs in order and number. The buffer is sized from the words but the
  // copies from the runs, so too few words would make the copies read past its end.
  const std::uint64_t bytes = 4 * std::uint64_t{words.size()};
  ComPtr<ID3D12Resource> upload;
  r.createBuffer(upload, bytes, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false, "live face upload");
  void* mapped = nullptr;
  throwIfFailed(upload->Map(0, nullptr, &mapped), label);
  std::memcpy(mapped, words.data(), bytes);
  upload->Unmap(0, nullptr);
  r.resetCommandList();
  ID3D12Resource* faces = r.sceneBuffers_.geometry(SceneBuffers::Geometry::faceRecords).Get();
  r.transitionResource(faces, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COPY_DEST);
  std::uint64_t at = 0;
  for (const FaceRun& run : runs) {
    r.commandList->CopyBufferRegion(faces, std::uint64_t{run.first} * 16, upload.Get(), at, std::uint64_t{run.count} * 16);
    at += std::uint64_t{run.count} * 16;
  }
  r.transitionResource(faces, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  // The upload buffer is released on return, so the GPU must be done reading it by then.
  r.submitAndWait();
}

}  // namespace renderer_material_overrides_local
}  // namespace

// Reads the layer's face records back, changes one bit and writes them again. A layer out of range
// or without faces is passed over silently, and its layerFaceWord stays as it was.
void Renderer::writeLayerMetal(std::uint32_t layer, bool metal) {
  using namespace renderer_material_overrides_local;
  if (!liveScene || layer >= liveScene->layerFaceRanges.size()) return;
  const std::vector<FaceRun>& runs = liveScene->layerFaceRanges[layer];
  if (facesOf(runs) == 0) return;
  std::vector<std::uint32_t> words = readFaceRuns(*this, runs, "Live face readback");
  // The flags are in the fourth word of each record, hence the start at 3 and the step of 4. The
  // other bits and the three texture words go back as they were read.
  for (std::size_t f = 3; f < words.size(); f += 4) words[f] = metal ? (words[f] | kMetalBit) : (words[f] & ~kMetalBit);
  writeFaceRuns(*this, runs, words, "Live face upload");
  // The CPU copy follows only after the upload, so it still describes the buffer if one of the GPU
  // steps throws.
  std::uint32_t& word = liveScene->layerFaceWord[layer];
  word = metal ? (word | kMetalBit) : (word & ~kMetalBit);
}

// Needs a live scene, which it uses without a check. A layer must have faces and not be marked as
// mixed; making it metal has further conditions, while making it non-metal has none.
bool Renderer::layerGeometryEditable(std::uint32_t u, bool metal) const {
  using namespace renderer_material_overrides_local;
  const LiveSceneState& live = *liveScene;
  if (u >= live.layerFaceWord.size() || live.layerFaceRanges[u].empty() || live.layerMixed[u]) return false;
  if (!metal) return true;
  // The baseline is read, not the working records, so the answer does not depend on overrides
  // already applied. A layer without a baseline record is not turned down by this test.
  const std::size_t w24 = std::size_t{u} * kRecordWords + 24;
  if (w24 < live.materialBaseline.size() && (live.materialBaseline[w24] & 0x40u)) return false;
  return (live.layerFaceWord[u] & (kExcludedBit | kTransparentBit)) == 0;
}

// metalEdits and opacityEdits remember, per layer, the state from before its first edit. Each part
// therefore visits the layers in the new list and those edited earlier, and puts the latter back
// when the list no longer covers them.
void Renderer::applyLayerGeometryEdits(const std::vector<MaterialOverride>& overrides) {
  using namespace renderer_material_overrides_local;
  if (!liveScene) return;
  LiveSceneState& live = *liveScene;
  const auto layers = static_cast<std::uint32_t>(live.layerFaceWord.size());
  // 1.
  std::map<std::uint32_t, const MaterialOverride*> edits;
  for (const MaterialOverride& entry : overrides) {
    if (entry.metalness || entry.opacity) edits[static_cast<std::uint32_t>(entry.layer)] = &entry;
  }
  bool changed = false;
  // 2. Metalness.
  std::set<std::uint32_t> metalLayers;
  for (const auto& [u, entry] : edits) if (entry->metalness) metalLayers.insert(u);
  for (const auto& [u, bit] : live.metalEdits) metalLayers.insert(u);
  for (const std::uint32_t u : metalLayers) {
    if (u >= layers) continue;
    const auto found = edits.find(u);
    // An edit the layer cannot take counts as not wanted: an earlier edit is then undone, and a
    // layer without one is skipped.
    const bool wanted = found != edits.end() && found->second->metalness &&
                        layerGeometryEditable(u, *found->second->metalness >= 0.5f);
    bool v = false;
    if (wanted) {
      v = *found->second->metalness >= 0.5f;
    } else if (live.metalEdits.count(u)) {
      v = live.metalEdits[u] != 0;
    } else {
      continue;
    }
    // The word is copied before writeLayerMetal changes it, because the old bit is still needed
    // for the record below.
    const std::uint32_t o = live.layerFaceWord[u];
    if (((o & kMetalBit) != 0) != v) {
      writeLayerMetal(u, v);
      changed = true;
    }
    // The record changes only after the faces did, so a failed write leaves the layer as it was.
    if (wanted) {
      // emplace keeps an existing entry, so the first state survives later lists. A non-metal
      // layer sent 1.0 stores 0; sent 0.8 next, the new value 1 is ignored; dropped from the list,
      // it returns to 0.
      live.metalEdits.emplace(u, (o & kMetalBit) ? 1 : 0);
    } else {
      live.metalEdits.erase(u);
    }
  }
  // 3. Opacity.
  std::set<std::uint32_t> opacityLayers;
  for (const auto& [u, entry] : edits) if (entry->opacity) opacityLayers.insert(u);
  for (const auto& [u, was] : live.opacityEdits) opacityLayers.insert(u);
  // Both are copied before the loop alters them, so that a failed rebuild in step 4 can put them
  // back.
  const std::set<std::uint32_t> hiddenBefore = live.hiddenLayers;
  const std::map<std::uint32_t, std::uint8_t> opacityBefore = live.opacityEdits;
  std::vector<FaceRun> affected;
  for (const std::uint32_t u : opacityLayers) {
    if (u >= layers) continue;
    const bool h = live.hiddenLayers.count(u) != 0;
    const auto found = edits.find(u);
    const std::size_t w7 = std::size_t{u} * kRecordWords + 7;
    // A layer can be hidden only if it has faces, is not transparent, and has bit 0 of word 7
    // clear in its baseline record.
    const bool wanted = found != edits.end() && found->second->opacity && live.layerHasFaces[u] &&
                        !(live.layerFaceWord[u] & kTransparentBit) &&
                        !(w7 < live.materialBaseline.size() && (live.materialBaseline[w7] & 1u));
    bool want = false;
    if (wanted) {
      // Opacity is a switch here: 0.49 hides the layer and 0.5 shows it.
      want = *found->second->opacity < 0.5f;
      live.opacityEdits.emplace(u, h ? 1 : 0);
    } else if (live.opacityEdits.count(u)) {
      // This may be true as well: a layer that was hidden before its first edit is hidden again.
      // The value has to be read before the entry is erased.
      want = live.opacityEdits[u] != 0;
      live.opacityEdits.erase(u);
    } else {
      continue;
    }
    // The edit record above is kept up to date even when the visibility stays the same; only a
    // real change leads to a rebuild.
    if (h == want) continue;
    if (want) {
      live.hiddenLayers.insert(u);
    } else {
      live.hiddenLayers.erase(u);
    }
    affected.insert(affected.end(), live.layerFaceRanges[u].begin(), live.layerFaceRanges[u].end());
  }
  // 4.
  if (!affected.empty()) {
    // The ranges of the changed layers are merged first, so one rebuild covers them together.
    // Metal edits are not rolled back on failure, since their faces are already written.
    try {
      rebuildLiveMeshes(meshesOfFaceRanges(live, mergeFaceRanges(std::move(affected))));
    } catch (...) {
      // The layers stay as they were, so the next list rebuilds what this one could not.
      live.hiddenLayers = hiddenBefore;
      live.opacityEdits = opacityBefore;
      throw;
    }
    changed = true;
  }
  // 5.
  if (applyLayerUvTransforms(overrides)) {
    sceneBuffers_.requestTextureTableUpload();
    changed = true;
  }
  if (changed) {
    // Reached only after a real change, so resending an identical list does not discard the
    // denoiser's history from here.
    viewportDenoiser_->requestHistoryReset();
    // The accumulated image showed the faces as they were.
    requestAccumulationRestart();
  }
}

// --- Texture placement -----------------------------------------------------------------------------------

bool Renderer::applyLayerUvTransforms(const std::vector<MaterialOverride>& overrides) {
  using namespace renderer_material_overrides_local;
  // Returns whether face records were written. For each placed layer, uvEdits holds the runs, the
  // texture words before placement and the words written, which is what later lists need to undo
  // or replace it.
  if (!liveScene) return false;
  LiveSceneState& live = *liveScene;
  bool result = false;
  // 1.
  std::map<std::uint32_t, UvPlacement> requested;
  for (const MaterialOverride& e : overrides) {
    if (!e.uvTilingU && !e.uvTilingV && !e.uvOffsetU && !e.uvOffsetV && !e.uvRotation) continue;
    const auto u = static_cast<std::uint32_t>(e.layer);
    if (u >= live.layerFaceRanges.size() || live.layerFaceRanges[u].empty()) continue;
    UvPlacement p;
    p.tilingU = e.uvTilingU.value_or(1.0f);
    p.tilingV = e.uvTilingV.value_or(1.0f);
    p.offsetU = e.uvOffsetU.value_or(0.0f);
    p.offsetV = e.uvOffsetV.value_or(0.0f);
    p.rotation = e.uvRotation.value_or(0.0f);
    // A placement that changes nothing is treated as no request, so a layer placed earlier takes
    // the restoring path below.
    if (p.tilingU == 1.0f && p.tilingV == 1.0f && p.offsetU == 0.0f && p.offsetV == 0.0f && p.rotation == 0.0f) continue;
    requested.emplace(u, std::move(p));
  }
  // 2.
  std::set<std::uint32_t> layers;
  for (const auto& [u, p] : requested) layers.insert(u);
  // Layers placed earlier are visited too, so those missing from the new list are restored.
  for (const auto& [u, h] : live.uvEdits) layers.insert(u);
  for (const std::uint32_t u : layers) {
    const std::vector<FaceRun> runs = u < live.layerFaceRanges.size() ? live.layerFaceRanges[u] : std::vector<FaceRun>{};
    auto held = live.uvEdits.find(u);
    const auto asked = requested.find(u);
    // 2.1, 2.2
    const bool sameRuns = held != live.uvEdits.end() && held->second.faceRuns == runs;
    if (asked != requested.end() && sameRuns) {
      const UvPlacement& p = asked->second;
      const UvPlacement& h = held->second;
      if (p.tilingU == h.tilingU && p.tilingV == h.tilingV && p.offsetU == h.offsetU && p.offsetV == h.offsetV &&
          p.rotation == h.rotation)
        continue;
    }
    // 2.3 A stale record is undone on its own runs first.
    if (held != live.uvEdits.end() && !sameRuns) {
      const UvPlacement& h = held->second;
      std::vector<std::uint32_t> words = readFaceRuns(*this, h.faceRuns, "Live UV readback");
      const std::size_t faces = words.size() / 4;
      if (faces == h.sourceWords.size() / 3) {
        for (std::size_t f = 0; f < faces; ++f) {
          // A face is restored only if it still carries the words written by the placement; one
          // that has been rewritten since keeps its newer words.
          if (std::equal(words.begin() + 4 * f, words.begin() + 4 * f + 3, h.placedWords.begin() + 3 * f))
            std::copy_n(h.sourceWords.begin() + 3 * f, 3, words.begin() + 4 * f);
        }
        writeFaceRuns(*this, h.faceRuns, words, "Live UV upload");
        result = true;
      }
      // Erasing invalidates the iterator, so it is set to end() for the tests that follow.
      live.uvEdits.erase(held);
      held = live.uvEdits.end();
    }
    // 2.4
    if (runs.empty()) {
      if (held != live.uvEdits.end()) live.uvEdits.erase(held);
      continue;
    }
    // 2.5
    std::vector<std::uint32_t> words = readFaceRuns(*this, runs, "Live UV readback");
    const std::size_t n = words.size() / 4;
    std::vector<std::uint32_t> source(3 * n);
    for (std::size_t f = 0; f < n; ++f) {
      std::copy_n(words.begin() + 4 * f, 3, source.begin() + 3 * f);
      // A face still carrying placed words gets its source from the record instead of the buffer,
      // so placements do not compound: tiling 2 followed by 3 gives 3, not 6. A face with other
      // words supplies those as its new source.
      if (held != live.uvEdits.end() && 3 * f + 3 <= held->second.placedWords.size() &&
          std::equal(words.begin() + 4 * f, words.begin() + 4 * f + 3, held->second.placedWords.begin() + 3 * f))
        std::copy_n(held->second.sourceWords.begin() + 3 * f, 3, source.begin() + 3 * f);
    }
    if (asked == requested.end()) {
      // 2.6
      for (std::size_t f = 0; f < n; ++f) std::copy_n(source.begin() + 3 * f, 3, words.begin() + 4 * f);
      writeFaceRuns(*this, runs, words, "Live UV upload");
      result = true;
      live.uvEdits.erase(u);
      platform::writeLogLine("UV PLACEMENT layer=" + platform::formatUInt(u) + " faces=" + platform::formatUInt(n) +
                             " restored");
      continue;
    }
    // 2.7
    UvPlacement placed = asked->second;
    placed.faceRuns = runs;
    placed.sourceWords = source;
    placed.placedWords.resize(3 * n);
    for (std::size_t f = 0; f < n; ++f) {
      const std::array<std::uint32_t, 3> out =
          transformFaceUvs(placed, {source[3 * f], source[3 * f + 1], source[3 * f + 2]});
      std::copy(out.begin(), out.end(), words.begin() + 4 * f);
      // The written words are kept exactly, because the next list recognises placed faces by
      // comparing them word for word.
      std::copy(out.begin(), out.end(), placed.placedWords.begin() + 3 * f);
    }
    writeFaceRuns(*this, runs, words, "Live UV upload");
    result = true;
    // Stored only after the write succeeded; if that throws, the earlier record is still in place.
    live.uvEdits[u] = std::move(placed);
    const UvPlacement& p = live.uvEdits[u];
    platform::writeLogLine("UV PLACEMENT layer=" + platform::formatUInt(u) + " faces=" + platform::formatUInt(n) +
                           " tiling=" + platform::formatGeneral(p.tilingU) + "," + platform::formatGeneral(p.tilingV) +
                           " offset=" + platform::formatGeneral(p.offsetU) + "," + platform::formatGeneral(p.offsetV) +
                           " rotation=" + platform::formatGeneral(p.rotation));
  }
  // 3.
  return result;
}

// --- The frame's upload ----------------------------------------------------------------------------------

void Renderer::uploadMaterialTables(FrameDecisions& frame) {
  SceneBuffers& buffers = sceneBuffers_;
  // Outside a recording frame nothing is uploaded, and the dirty marks are left for a later call.
  if (!frame.recording || (!buffers.materialWordsDirty() && !buffers.textureTableDirty())) return;
  ComPtr<ID3D12Resource> records = buffers.materialRecordBuffer();
  const std::vector<std::uint32_t>& words = buffers.workingMaterialRecords();
  if (buffers.materialWordsDirty() && !words.empty())
    uploadViaStaging(records, words.data(), 4 * words.size(), "material records (live)");
  // The buffer is handed back even when only the texture table was dirty, and the table's buffer
  // likewise further down.
  buffers.materialRecordsUploaded(std::move(records));
  ComPtr<ID3D12Resource> tableBuffer = buffers.textureTableBuffer();
  const std::vector<std::uint32_t>& table = buffers.textureTable();
  if (buffers.textureTableDirty() && !table.empty())
    uploadViaStaging(tableBuffer, table.data(), 4 * table.size(), "texture table (live)");
  buffers.textureTableUploaded(std::move(tableBuffer));
  // The feature mask depends on both tables, so it is recomputed when either has changed.
  std::uint32_t features = figures_.sceneFeatureMask();
  updateSceneFeatureMask(features, buffers.workingMaterialRecords(), buffers.textureTable());
  figures_.noteSceneFeatures(features);
  requestAccumulationRestart();
  frameCameraState_.noteMaterialsUploaded();
}

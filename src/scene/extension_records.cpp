/*
 * Reads three optional material files and patches their contents into the layer records. Each
 * loader returns quietly when its file cannot be opened, checks the header against the layer count
 * and face checksum, and edits the asset in place inside runDegradable, whose restore step puts
 * back the copies taken beforehand. BSDF and composite data share asset.extensionRecords, and
 * layers point into it by position, counted in entries of four words. The BSDF loader must run
 * before the composite one, since its restore step empties the whole array.
 */
#include "scene/extension_records.h"

#include "platform/checked.h"
#include "scene/companion_file.h"
#include "scene/layer_records.h"
#include "scene/load_stage.h"

namespace {
namespace extension_records_local {

// Largest value of 22 bits: the position is stored above the low ten bits of a 32-bit word.
constexpr std::uint32_t kMaxPosition = 0x3FFFFF;

// Flag bits allowed for a record of this many bytes. Larger records permit further bits, and an
// unknown size yields 0, which the caller rejects. Every listed size is a multiple of 16, so
// records fill whole four-word entries.
std::uint32_t bsdfFlagMask(std::uint32_t size) {
  switch (size) {
    case 208: return 0x1FF;
    case 256: return 0x1FFF;
    case 512: return 0xFFFF;
    case 576: return 0x3FFFF;
    case 704: return 0x13FFFF;
    case 768: return 0x33FFFF;
    default: return 0;
  }
}

// Checks that count x bytes follow in the file before they are allocated.
void requireFollowing(const SceneFileStream& stream, std::uint64_t count, std::uint64_t bytes) {
  // The test is skipped when the stream cannot tell its size.
  const std::optional<std::uint64_t> size = stream.size();
  if (size && !platform::arrayFits(stream.position(), count, bytes, *size)) throwSceneFileError(stream);
}

// Copies of what the BSDF and composite loaders change besides the extension array, taken before
// the body runs because a bad record may turn up after earlier layers were patched.
struct LayerSnapshot {
  std::vector<LayerRecord> layers;
  std::set<std::uint32_t> referenced;
  std::uint64_t dropped;
};

}  // namespace extension_records_local
}  // namespace

void loadBsdfRecords(Asset& asset, SceneLoadState& state) {
  const std::filesystem::path path = asset.folder / "material-bsdf.bin";
  SceneFileStream stream(path);
  if (!stream.isOpen()) return;
  const std::uint32_t n = state.layers;
  const extension_records_local::LayerSnapshot before{asset.layerRecords, state.referencedMaps, state.droppedReferences};
  runDegradable(
      asset, path, "ignored, materials use the base BSDF (no coat / sheen / metal edge / rough glass records)",
      [&] {
        LoadStage stage(path, stage_text::kBsdf);
        const CompanionHeader h = readCompanionHeader(stream);
        const std::uint32_t mask = extension_records_local::bsdfFlagMask(h.size);
        // The file carries n + 1 records because slot 0 is present too, though it may not set any
        // flags.
        if (!h.magicIs("BSD1") || h.count != n + 1 || mask == 0 || h.checksum != state.faceChecksum)
          throw stagedRuntimeError("Material BSDF v2 records do not match material cache");
        const std::size_t words = h.size / 4;
        extension_records_local::requireFollowing(stream, std::uint64_t{n} + 1, h.size);
        std::vector<std::uint32_t> records((std::size_t{n} + 1) * words);
        readFourByteArray(stream, records.data(), records.size());
        if (!stream.atEnd()) throw stagedRuntimeError("Unexpected BSDF v2 payload");
        for (std::uint32_t layer = 0; layer <= n; ++layer) {
          std::uint32_t* r = records.data() + std::size_t{layer} * words;
          const std::uint32_t flags = r[0];
          // A record without flags is skipped unchecked, takes no room in the array and leaves its
          // layer untouched.
          if (flags == 0) continue;
          for (std::size_t i = 1; i < words; ++i)
            if (!std::isfinite(wordAsFloat(r[i]))) throw stagedRuntimeError("Invalid BSDF v2 record");
          if ((flags & ~mask) != 0 || layer == 0) throw stagedRuntimeError("Invalid BSDF v2 flags");
          // Bit 13 is allowed only from 512-byte records (128 words) upwards, so words 64 to 67
          // exist here; a 256-byte record would end at word 63.
          if (flags & (1u << 13)) {
            // Bits of word 67 that belong to each of the three slices; they are cleared together
            // with a slice that is dropped.
            const std::uint32_t groups[3] = {0x0F, 0x30, 0x1C0};
            for (int s = 0; s < 3; ++s) {
              const float slice = wordAsFloat(r[64 + s]);
              if (!(isWhole(slice) && slice >= 0.0f && slice <= 65536.0f))
                throw stagedRuntimeError("Invalid BSDF v2 lobe map slice");
              const auto number = static_cast<std::uint32_t>(slice);
              // Slice numbers count from 1 and 0 means none. With 4 maps loaded, slice 4 is marked
              // as referenced, while slice 5 becomes 0 and counts as a dropped reference without
              // failing the file.
              if (number > state.loadedReflectionMaps) {
                r[64 + s] = floatAsWord(0.0f);
                r[67] &= ~groups[s];
                ++state.droppedReferences;
              } else if (number > 0) {
                state.referencedMaps.insert(number);
              }
            }
          }
          // Positions start after 7 entries per layer slot. With n = 9 the first record sits at 0
          // + 70 = 70; if it has 208 bytes (13 entries), the next one sits at 83.
          const std::uint64_t position = asset.extensionRecords.size() / 4 + 7 * (std::uint64_t{n} + 1);
          if (position > extension_records_local::kMaxPosition) throw stagedRuntimeError("Too many BSDF v2 records");
          asset.extensionRecords.insert(asset.extensionRecords.end(), r, r + words);
          asset.bsdfRecordWords = words;
          // The low ten bits hold other data of the layer and must survive.
          std::uint32_t& w24 = asset.layerRecords[layer].words[24];
          w24 = (w24 & 0x3FFu) | (static_cast<std::uint32_t>(position) << 10);
        }
      },
      [&] {
        asset.extensionRecords.clear();
        asset.bsdfRecordWords = 0;
        asset.layerRecords = before.layers;
        state.referencedMaps = before.referenced;
        state.droppedReferences = before.dropped;
      });
}

void loadCompositeRecords(Asset& asset, SceneLoadState& state) {
  const std::filesystem::path path = asset.folder / "material-composite.bin";
  SceneFileStream stream(path);
  if (!stream.isOpen()) return;
  const std::uint32_t n = state.layers;
  // BSDF records may already be in the array, so undoing cuts it back to this length instead of
  // clearing it.
  const std::size_t unitsBefore = asset.extensionRecords.size();
  const extension_records_local::LayerSnapshot before{asset.layerRecords, state.referencedMaps, state.droppedReferences};
  runDegradable(
      asset, path,
      "ignored, composite materials (blend / two-sided / override / wrapper / car paint) show their base layer",
      [&] {
        LoadStage stage(path, stage_text::kComposite);
        const CompanionHeader h = readCompanionHeader(stream);
        // For this file the header's size field counts four-word entries, not bytes.
        const std::uint32_t e = h.size;
        if (!h.magicIs("CMP1") || h.count != n + 1 || e < 1 || e > 1048576 || h.checksum != state.faceChecksum)
          throw stagedRuntimeError("Material composite records do not match material cache");
        // One word per layer slot: the header's entry number counted from 1, or 0 for a layer that
        // is not a composite.
        std::vector<std::uint32_t> index(std::size_t{n} + 1);
        readFourByteArray(stream, index.data(), index.size());
        extension_records_local::requireFollowing(stream, e, 16);
        std::vector<std::uint32_t> entries(std::size_t{e} * 4);
        readFourByteArray(stream, entries.data(), entries.size());
        if (!stream.atEnd()) throw stagedRuntimeError("Unexpected composite payload");
        // Covers every word, including those later read as bit fields.
        for (std::uint32_t w : entries)
          if (!std::isfinite(wordAsFloat(w))) throw stagedRuntimeError("Invalid composite record");
        auto word = [&entries](std::uint64_t entry, int w) -> std::uint32_t& {
          return entries[static_cast<std::size_t>(entry * 4 + static_cast<std::uint64_t>(w))];
        };
        // Position the first entry will have once appended, so it must be computed before the
        // array grows. With 52 words present and n = 9 it is 13 + 70 = 83.
        const std::uint64_t base = asset.extensionRecords.size() / 4 + 7 * (std::uint64_t{n} + 1);
        std::uint32_t summary = 0;
        for (std::uint32_t layer = 0; layer <= n; ++layer) {
          const std::uint64_t h1 = index[layer];
          if (h1 == 0) continue;
          // Header: entries h - 1, h and h + 1; then K sub-entries of five entries each.
          const float kind = h1 <= e ? wordAsFloat(word(h1 - 1, 0)) : 0.0f;
          const float k = h1 <= e ? wordAsFloat(word(h1 - 1, 1)) : 0.0f;
          const float w2 = h1 <= e ? wordAsFloat(word(h1 - 1, 2)) : 0.0f;
          // Three header entries and five per sub-entry must fit: a header at index 1 with k = 2
          // needs 0 + 3 + 10 = 13 entries. The range test on k comes before its cast to an
          // integer.
          const bool headerOk = h1 <= e && isWhole(kind) && kind >= 1 && kind <= 5 && isWhole(k) && k >= 1 && k <= 10 &&
                                w2 < 4.0f && h1 - 1 + 3 + 5 * static_cast<std::uint64_t>(k) <= e && layer != 0 &&
                                !(asset.layerRecords[layer].words[24] & kReflectionFloatDiffuse);
          if (!headerOk) throw stagedRuntimeError("Invalid composite record header");
          for (std::uint64_t m = 0; m < static_cast<std::uint64_t>(k); ++m) {
            // With the header at index 1, sub-entry 0 starts at entry 3 and sub-entry 1 at entry
            // 8.
            const std::uint64_t first = h1 - 1 + 3 + 5 * m;
            const std::uint32_t named = word(first, 0) & 0xFFFFu;
            // A composite may name only layers that are not composites themselves, so nesting ends
            // after one level and cannot form a cycle.
            if (named == 0 || named > n || (word(first, 0) & (1u << 28)) || index[named] != 0 ||
                (asset.layerRecords[named].words[7] & kEmissionEmissive))
              throw stagedRuntimeError("Invalid composite entry layer");
            for (int w = 1; w < 4; ++w)
              if (!(wordAsFloat(word(first, w)) >= 0.0f)) throw stagedRuntimeError("Invalid composite weight");
            // The sign selects the mask's source: positive is a reflection map number, negative a
            // program number, both counted from 1, and 0 is no mask.
            std::uint32_t& maskWord = word(first + 2, 2);
            const float mask = wordAsFloat(maskWord);
            const float mode = wordAsFloat(word(first + 2, 3));
            const bool maskOk = isWhole(mode) && mode >= 0 && mode <= 4 && isWhole(mask) && mask >= -65536.0f &&
                                mask <= 65536.0f;
            if (!maskOk) throw stagedRuntimeError("Invalid composite mask");
            if (mask > 0) {
              const auto number = static_cast<std::uint32_t>(mask);
              if (number > state.loadedReflectionMaps) {
                maskWord = floatAsWord(0.0f);
                ++state.droppedReferences;
              } else {
                state.referencedMaps.insert(number);
              }
            } else if (mask < 0) {
              const auto program = static_cast<std::uint32_t>(-mask);
              // A mask of -3 needs at least three programs; otherwise the mask is removed and the
              // composite stays.
              if (!asset.records || program > asset.records->programs.size()) {
                maskWord = floatAsWord(0.0f);
                ++state.droppedReferences;
              }
            }
          }
          // Entry h1 - 1 of the file ends up at this position after the append below.
          asset.layerRecords[layer].words[27] = static_cast<std::uint32_t>(base + h1 - 1);
          summary |= 1u;
          // Layer 0 collects a summary: bit 0 says that some composite exists, bit 1 that one of
          // kind 3 or 4 does.
          if (kind == 3.0f || kind == 4.0f) summary |= 2u;
        }
        asset.extensionRecords.insert(asset.extensionRecords.end(), entries.begin(), entries.end());
        // This word is free for the summary because a composite header on layer 0 is refused
        // above.
        asset.layerRecords[0].words[27] = summary;
      },
      [&] {
        asset.extensionRecords.resize(unitsBefore);
        asset.layerRecords = before.layers;
        state.referencedMaps = before.referenced;
        state.droppedReferences = before.dropped;
      });
}

void loadTextureGraph(Asset& asset, SceneLoadState& state) {
  const std::filesystem::path path = asset.folder / "material-texgraph.bin";
  SceneFileStream stream(path);
  if (!stream.isOpen()) return;
  const std::uint32_t n = state.layers;
  // Both arrays are edited row by row while the file is still being read, so a late error needs
  // full copies to return to.
  const std::vector<LayerRecord> layersBefore = asset.layerRecords;
  const std::vector<std::uint32_t> settingsBefore = asset.surfaceSettings;
  runDegradable(
      asset, path, "ignored, vertex-colour / triplanar layers use their UV textures",
      [&] {
        LoadStage stage(path, stage_text::kTextureGraph);
        const CompanionHeader h = readCompanionHeader(stream);
        if (!h.magicIs("TXG1") || h.count != n + 1 || h.size != 32 || h.checksum != state.faceChecksum)
          throw stagedRuntimeError("Material texture graph does not match material cache");
        for (std::uint32_t layer = 0; layer <= n; ++layer) {
          std::uint32_t row[8];
          readFourByteArray(stream, row, 8);
          auto f = [&row](int i) { return wordAsFloat(row[i]); };
          const std::uint32_t flags = row[3];
          // A row without flags must be zero throughout, and its layer keeps its own words.
          if (flags == 0) {
            for (int i = 0; i < 8; ++i)
              if (i != 3 && f(i) != 0.0f) throw stagedRuntimeError("Unexpected texture graph data");
            continue;
          }
          // The four forms exclude one another. Tint needs bit 6 and a value of 0 to 4 in bits 8
          // to 10, so 0x440 passes and 0x540 does not.
          const bool tint = (flags & 0x40u) && (flags & ~0x740u) == 0 && (flags & 0x700u) <= 0x400u;
          const bool run = (flags & 0x80u) && (flags & ~0x180u) == 0;
          // Needs bit 11 and at least one of bits 16 to 24; bits 12 to 14 are optional.
          const bool uvw = (flags & 0x800u) && !(flags & 0xC0u) && (flags & ~0x1FF7800u) == 0 && (flags & 0x1FF0000u);
          // Exactly one of bits 0 and 1 must be set. Bit 0 stands alone, while bit 1 may come with
          // bits 2 to 5.
          const bool vertexOrTriplanar = flags < 64 && (((flags & 1u) != 0) != ((flags & 2u) != 0)) &&
                                         (!(flags & 1u) || flags == 1u);
          const bool emissive = asset.layerRecords[layer].words[7] != 0;
          if (layer == 0 || emissive || !(tint || run || uvw || vertexOrTriplanar))
            throw stagedRuntimeError("Invalid texture graph flags");
          // Word 3 is left out because it holds flag bits, not a float.
          for (int i = 0; i < 8; ++i)
            if (i != 3 && !std::isfinite(f(i))) throw stagedRuntimeError("Invalid texture graph row");
          std::uint32_t surface = 0;
          if (tint) {
            if (!(0.0f <= f(4) && f(4) <= f(5) && f(5) <= 1.0f)) throw stagedRuntimeError("Invalid instance tint strength");
            surface = 0x800;
          } else if (run) {
            // f(4) is a number of layers starting at this one, and the last must exist: layer 8
            // with 3 layers ends at 10, which needs n >= 10.
            if (!(isWhole(f(4)) && f(4) >= 2 && f(4) <= 4096 && layer + static_cast<std::uint64_t>(f(4)) - 1 <= n))
              throw stagedRuntimeError("Invalid texture graph row");
            surface = 0x1000;
          } else if (uvw) {
            if (!inRange(f(7), 0.0f, 1.0f)) throw stagedRuntimeError("Invalid UVW randomizer blend");
            surface = 0x2000;
          } else {
            if ((flags & 2u) && !(f(0) > 0.0f && inRange(f(1), 0.0f, 1.0f)))
              throw stagedRuntimeError("Invalid triplanar scale or blend");
            // Flags 0 to 4 move to bits 4 to 8 and flag 5 to bit 10: 0x22 becomes 0x20 | 0x400 =
            // 0x420.
            surface = ((flags & 0x1Fu) << 4) | ((flags & 0x20u) << 5);
          }
          // The row replaces words 8 to 15 of the layer record, so its flags land in word 11.
          std::memcpy(asset.layerRecords[layer].words + 8, row, 32);
          // Settings take four words per layer; the bits are added to the first so that those
          // already set remain.
          asset.surfaceSettings[4 * std::size_t{layer}] |= surface;
        }
        // Checked after all rows were applied, so trailing data undoes the whole file's changes.
        if (!stream.atEnd()) throw stagedRuntimeError("Unexpected texture graph payload");
      },
      [&] {
        asset.layerRecords = layersBefore;
        asset.surfaceSettings = settingsBefore;
      });
}

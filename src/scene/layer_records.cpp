/*
 * Builds one 28-word record per material layer from four companion files, then tests the records
 * against the faces. Optics and emission go to their own arrays first and are packed into the
 * records together with default reflection words. Shadows and reflection then overwrite parts of
 * the finished records, so the order matters: the shadow step reads the emission flags already
 * packed there. Each file's header must agree with the layer count and face checksum in the load
 * state, and each step has a callback that puts back the earlier values. The delta-mirror test
 * comes last because it needs the final reflection flags.
 */
#include "scene/layer_records.h"

#include <array>

#include "scene/companion_file.h"
#include "scene/load_stage.h"
#include "scene/material_faces.h"

namespace {
namespace layer_records_local {

constexpr std::uint32_t kFaceGlass = 1u << 28;
constexpr std::uint32_t kFaceFlags27to31 = 0xF8000000u;

using Optics = std::array<float, 4>;
using Emission = std::array<std::uint32_t, 16>;

void checkOptics(const Optics& o) {
  if (!inRange(o[0], 1.0f, 100.0f)) throw stagedRuntimeError("Invalid material IOR");
  for (int i = 1; i < 4; ++i)
    if (!inRange(o[static_cast<std::size_t>(i)], 0.0f, 1.0f)) throw stagedRuntimeError("Invalid material transmission color");
}

void checkEmission(const Emission& e, std::uint32_t layer, bool emi1) {
  const std::uint32_t flags = e[3];
  // Non-zero flags need bit 0, except the exact value 96 (bits 5 and 6). Layer 0 must have none,
  // EMI1 may not use bits 4 to 6, bits 4 and 5 exclude each other, and bit 6 needs bit 5. In EMI2,
  // 0x61 passes, while 0x41 fails because bit 5 is missing.
  const bool flagsOk = flags < 256 && (flags == 0 || (flags & 1u) || flags == 96) && !(layer == 0 && flags != 0) &&
                       !(emi1 && (flags & 0x70u)) && (flags & 0x30u) != 0x30u && !((flags & 0x40u) && !(flags & 0x20u));
  if (!flagsOk) throw stagedRuntimeError("Invalid material emission flags");
  const bool interior = flags & 0x40u;
  auto f = [&e](int i) { return wordAsFloat(e[static_cast<std::size_t>(i)]); };
  // With bit 6 set, words 4 to 10 are map parameters with their own ranges, tested before the
  // general check below.
  if (interior && !(inRange(f(4), 1, 64) && inRange(f(5), 1, 64) && inRange(f(6), 0.05f, 10) &&
                    inRange(f(7), 0.05f, 0.95f) && inRange(f(8), 1, 4096) && inRange(f(9), 1, 4096) &&
                    inRange(f(10), 0, 65535)))
    throw stagedRuntimeError("Invalid interior map parameters");
  for (int i = 0; i < 16; ++i) {
    // Word 3 holds the flags as an integer. Word 11 of an interior layer is not tested at all, so
    // it may hold bits that are no valid float.
    if (i == 3 || (interior && i == 11)) continue;
    const float v = f(i);
    // A layer with flags of zero must have zero in all its other words, so leftover values are
    // refused, not ignored.
    if (!std::isfinite(v) || v < 0.0f || (flags == 0 && v != 0.0f)) throw stagedRuntimeError("Invalid material emission radiance");
  }
  // Bit 4 excludes bit 5, which bit 6 needs, so a gradient layer is never an interior one and word
  // 11 has passed the loop above.
  if ((flags & 0x10u) && !(f(11) > 0.0f && f(11) < 1.0f)) throw stagedRuntimeError("Invalid emission gradient middle");
}

std::uint32_t reflectionMask(std::uint32_t tag) {
  // Each later group of tags allows one more bit: 6 adds the delta mirror, 7 the float diffuse and
  // anything higher the mapped diffuse.
  if (tag <= 5) return 0x3F;
  if (tag == 6) return 0x7F;
  if (tag == 7) return 0xFF;
  return 0x1FF;
}

void checkReflection(const std::uint32_t* w, std::uint32_t layer, std::uint32_t n, std::uint32_t tag) {
  const std::uint32_t flags = w[4];
  // Zero flags suit any layer. Others need a layer from 1 to n and bit 0; bit 2 also needs bit 1,
  // and bit 5 needs bit 4. So 0x07 passes and 0x05 does not.
  const bool flagsOk = (flags & ~reflectionMask(tag)) == 0 &&
                       (flags == 0 || (layer >= 1 && layer <= n && (flags & 1u) && (flags & 6u) != 4u &&
                                       (flags & 0x30u) != 0x20u));
  if (!flagsOk) throw stagedRuntimeError("Invalid reflection flags");
  for (int i = 0; i < 3; ++i)
    if (!inRange(wordAsFloat(w[i]), 0.0f, 1.0f)) throw stagedRuntimeError("Invalid reflection color");
  // Mapped diffuse needs the delta-mirror bit, with bits 3 and 7 clear. As bit 7 is the float
  // diffuse, a layer cannot have both kinds.
  if ((flags & kReflectionMappedDiffuse) && (flags & 0xC8u) != 0x40u) throw stagedRuntimeError("Invalid mapped diffuse flags");
  if ((flags & kReflectionFloatDiffuse) && (flags & 0x48u) != 0x40u) throw stagedRuntimeError("Invalid float diffuse flags");
  // Words 5 to 7 carry values only for the float diffuse; otherwise they must be zero.
  for (int i = 5; i < 8; ++i) {
    const float v = wordAsFloat(w[i]);
    const bool ok = (flags & kReflectionFloatDiffuse) ? inRange(v, 0.0f, 1.0f) : v == 0.0f;
    if (!ok) throw stagedRuntimeError("Invalid float diffuse or reserved reflection data");
  }
  // Tested even when the flags are zero, so an unused layer still has to store a valid IOR.
  if (!inRange(wordAsFloat(w[3]), 1e-6f, 100.0f)) throw stagedRuntimeError("Invalid reflection IOR or reserved data");
}

}  // namespace layer_records_local
}  // namespace

void deltaMirrorConflicts(const std::vector<std::uint32_t>& faceRecords, const std::vector<LayerRecord>& layers,
                          std::size_t begin, std::size_t end, std::atomic<bool>& found) {
  // Works in blocks of 4096 faces so that the shared flag is read once per block, yet a find
  // elsewhere soon stops this range.
  for (std::size_t block = begin; block < end; block += 4096) {
    // Relaxed order is enough: the flag only says that the work can stop, and no other data is
    // read on the strength of it.
    if (found.load(std::memory_order_relaxed)) return;
    const std::size_t blockEnd = std::min(end, block + 4096);
    for (std::size_t f = block; f < blockEnd; ++f) {
      const std::uint32_t flags = faceRecords[4 * f + 3];
      const std::uint32_t layer = flags & 0xFFFFu;
      // A face may name a layer that has no record; it cannot conflict, and indexing with it would
      // read past the end.
      if (layer >= layers.size()) continue;
      const std::uint32_t reflection = layers[layer].words[24];
      if ((reflection & kReflectionDeltaMirror) && ((flags & layer_records_local::kFaceFlags27to31) || (reflection & 0x28u))) {
        found.exchange(true);
        return;
      }
    }
  }
}

void loadLayerRecords(Asset& asset, SceneLoadState& state) {
  const std::uint32_t n = state.layers;
  // Layer 0 has a record too. Widening before the addition keeps the sum from wrapping.
  const std::size_t count = std::size_t{n} + 1;
  const std::filesystem::path& folder = asset.folder;

  // These defaults also serve when the files are absent, which is no error for optics or emission.
  std::vector<layer_records_local::Optics> optics(count, layer_records_local::Optics{1.33f, 1.0f, 1.0f, 1.0f});
  std::vector<layer_records_local::Emission> emission(count, layer_records_local::Emission{});

  // Optics.
  {
    const std::filesystem::path path = folder / "material-optics.bin";
    SceneFileStream stream(path);
    if (stream.isOpen()) {
      // The values are checked after they are read into the vector, so a refused file has already
      // overwritten the defaults; the last callback writes them again.
      runDegradable(
          asset, path, "ignored, IOR and transmission colours use their defaults",
          [&] {
            LoadStage stage(path, stage_text::kOptics);
            const CompanionHeader h = readCompanionHeader(stream);
            if (!h.magicIs("OPT1") || h.count != n + 1 || h.size != 16 || h.checksum != state.faceChecksum)
              throw stagedRuntimeError("Material optics do not match material cache");
            readFourByteArray(stream, optics.data(), 4 * count);
            for (const layer_records_local::Optics& o : optics) layer_records_local::checkOptics(o);
          },
          [&] { optics.assign(count, layer_records_local::Optics{1.33f, 1.0f, 1.0f, 1.0f}); });
    }
  }

  // Emission.
  {
    const std::filesystem::path path = folder / "material-emission.bin";
    SceneFileStream stream(path);
    if (stream.isOpen()) {
      runDegradable(
          asset, path, "ignored, no material emits light",
          [&] {
            LoadStage stage(path, stage_text::kEmission);
            const CompanionHeader h = readCompanionHeader(stream);
            const bool emi1 = h.magicIs("EMI1");
            const bool emi2 = h.magicIs("EMI2");
            if (!(emi1 || emi2) || h.count != n + 1 || h.size != (emi1 ? 16u : 64u) || h.checksum != state.faceChecksum ||
                state.tag == 1)
              throw stagedRuntimeError("Material emission does not match OLM2 material cache");
            // EMI1 stores 4 words per layer and EMI2 16. With EMI1, words 4 to 15 keep the zeros
            // they were created with.
            for (layer_records_local::Emission& e : emission) readFourByteArray(stream, e.data(), emi1 ? 4 : 16);
            if (!stream.atEnd()) throw stagedRuntimeError("Unexpected material emission payload");
            for (std::uint32_t layer = 0; layer < count; ++layer) layer_records_local::checkEmission(emission[layer], layer, emi1);
          },
          [&] { emission.assign(count, layer_records_local::Emission{}); });
    }
  }

  // The records.
  std::vector<LayerRecord>& records = asset.layerRecords;
  // Words 0 to 3 take the optics and 4 to 19 the emission, so the emission flags land in word 7.
  // Words 20 to 22 become a white reflection colour and 23 an IOR of 1.5; 24 to 27 stay zero,
  // which means no reflection flags.
  records.assign(count, LayerRecord{});
  for (std::size_t i = 0; i < count; ++i) {
    for (int k = 0; k < 4; ++k) records[i].words[k] = floatAsWord(optics[i][static_cast<std::size_t>(k)]);
    for (int k = 0; k < 16; ++k) records[i].words[4 + k] = emission[i][static_cast<std::size_t>(k)];
    for (int k = 20; k < 23; ++k) records[i].words[k] = floatAsWord(1.0f);
    records[i].words[23] = floatAsWord(1.5f);
  }

  // Shadows.
  {
    const std::filesystem::path path = folder / "material-shadows.bin";
    SceneFileStream stream(path);
    if (!stream.isOpen()) {
      LoadStage stage(path, stage_text::kShadows);
      // Only these two tags insist on the file; with any other, a missing one leaves the records
      // as they are.
      if (state.tag == 3) throw stagedRuntimeError("OLM3 requires its material shadow companion");
      if (state.tag == 9) throw stagedRuntimeError("OLM9 requires source shadow companion");
    } else {
      // The loop below changes records while it reads, so an error at layer 5 would leave layers 1
      // to 4 altered. The copy undoes that.
      const std::vector<LayerRecord> before = records;
      runDegradable(
          asset, path, "ignored, glass casts opaque shadows",
          [&] {
            LoadStage stage(path, stage_text::kShadows);
            const CompanionHeader h = readCompanionHeader(stream);
            if (!h.magicIs("SHD1") || h.count != n + 1 || h.size != 16 || h.checksum != state.faceChecksum || state.tag < 2)
              throw stagedRuntimeError("Material shadows do not match source-shadow material cache");
            // Glass is a property of faces, not of layers: a layer counts as glass when at least
            // one face that names it has bit 28.
            std::vector<bool> glass(count, false);
            for (std::size_t f = 0; f + 3 < asset.faceRecords.size(); f += 4) {
              const std::uint32_t flags = asset.faceRecords[f + 3];
              if ((flags & layer_records_local::kFaceGlass) && (flags & 0xFFFFu) < count) glass[flags & 0xFFFFu] = true;
            }
            for (std::uint32_t layer = 0; layer < count; ++layer) {
              std::uint32_t w[4];
              readFourByteArray(stream, w, 4);
              const bool emissive = records[layer].words[7] & kEmissionEmissive;
              // The flag is 0 or 1, and 1 is accepted only for a glass layer other than 0 that
              // does not emit.
              if (w[3] > 1 || (w[3] == 1 && (layer == 0 || !glass[layer] || emissive)))
                throw stagedRuntimeError("Invalid material shadow flags");
              for (int i = 0; i < 3; ++i) {
                const float v = wordAsFloat(w[i]);
                if (!inRange(v, 0.0f, 1.0f) || (w[3] == 0 && v != 0.0f))
                  throw stagedRuntimeError("Invalid shadow transmission color");
              }
              // Words 16 to 19 are the places of emission words 12 to 15, which an emissive layer
              // would lose here. Layers with flag 0 keep what they had.
              if (w[3] == 1) std::memcpy(records[layer].words + 16, w, 16);
            }
            if (!stream.atEnd()) throw stagedRuntimeError("Unexpected material shadow payload");
          },
          [&] { records = before; });
    }
  }

  // Reflection.
  {
    const std::filesystem::path path = folder / "material-reflection.bin";
    SceneFileStream stream(path);
    // Cleared first so that a missing file leaves it false; otherwise it takes the result of the
    // guarded read.
    state.reflectionOpened = false;
    if (!stream.isOpen()) {
      LoadStage stage(path, stage_text::kReflection);
      if (state.tag >= 6) throw stagedRuntimeError("OLM6/7 requires source reflection companion");
    } else {
      const std::vector<LayerRecord> before = records;
      state.reflectionOpened = runDegradable(
          asset, path, "ignored, materials use the default reflection",
          [&] {
            LoadStage stage(path, stage_text::kReflection);
            const CompanionHeader h = readCompanionHeader(stream);
            // The magic must match the tag: up to 6 RFL1, 7 RFL2, above that RFL3.
            const char* magic = state.tag <= 6 ? "RFL1" : state.tag == 7 ? "RFL2" : "RFL3";
            if (!h.magicIs(magic) || h.count != n + 1 || h.size != 32 || h.checksum != state.faceChecksum)
              throw stagedRuntimeError("Material reflection does not match material cache");
            for (std::uint32_t layer = 0; layer < count; ++layer) {
              std::uint32_t w[8];
              readFourByteArray(stream, w, 8);
              layer_records_local::checkReflection(w, layer, n, state.tag);
              // Replaces the default words 20 to 27 with the eight from the file, so w[4], the
              // flags, becomes word 24.
              std::memcpy(records[layer].words + 20, w, 32);
            }
            if (!stream.atEnd()) throw stagedRuntimeError("Unexpected reflection payload");
          },
          [&] { records = before; });
    }
  }

  // Delta mirrors.
  const std::vector<std::uint32_t>& faces = asset.faceRecords;
  const std::size_t faceCount = faces.size() / 4;
  // This runs outside the guarded reads, so a conflict ends the load and does not fall back to
  // defaults. Layers with default reflection have no flags and cannot cause one.
  if (parallelFor(faceCount, [&](std::size_t b, std::size_t e, std::atomic<bool>& found) {
        deltaMirrorConflicts(faces, records, b, e, found);
      }))
    throw stagedRuntimeError("Delta mirror conflicts with material lobes");
}

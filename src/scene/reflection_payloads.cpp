/*
 * Loads two optional side files of an asset, reflection-bitmaps.bin and reflection-maps.bin,
 * checks them against the layer count and face checksum in the load state, and shrinks their
 * images to a memory budget. The bitmap loader goes first, because the map loader consults the
 * bitmap assignments it leaves in the state when it validates layers and writes references into
 * their records. The placement step goes last: it appends the bitmap records to the extension
 * records and replaces the provisional references with final row numbers. Each loader passes
 * runDegradable a body and a second callback that puts the affected asset and state fields back to
 * a usable empty value.
 */
#include "scene/reflection_payloads.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <thread>

#include "platform/checked.h"
#include "platform/environment.h"
#include "platform/half_float.h"
#include "platform/processor_count.h"
#include "platform/text.h"
#include "scene/companion_file.h"
#include "scene/layer_records.h"
#include "scene/load_stage.h"
#include "scene/scene_log.h"

namespace {
namespace reflection_payloads_local {

constexpr std::uint64_t kMiB = 1048576;
// Maps beyond this count are still read and validated, but not kept; references to them are
// dropped and counted.
constexpr std::uint32_t kMaxMaps = 2048;
// The bit pattern of 1.0 as a half float.
constexpr std::uint16_t kHalfOne = 0x3C00;

// A non-zero decimal integer of MiB from a variable read into a 32-byte buffer, else 0.
std::uint64_t budgetOverride(const char* name) {
  const std::string value = platform::environmentString(name, 32, platform::EnvUnits::bytes);
  std::uint64_t mib = 0, bytes = 0;
  // Zero doubles as "not set", so a bad number or a product that checkedMul refuses makes the
  // callers use their computed default.
  if (!platform::parseUInt(value, mib) || mib == 0 || !platform::checkedMul(mib, kMiB, bytes)) return 0;
  return bytes;
}

// Tests that count items of the given byte size still fit between the stream position and the end
// of the file. It is called before the map buffers are allocated, so a header with an inflated
// count fails here first. When the stream has no known size the test is skipped and a short file
// shows up in the reads.
void requireFollowing(const SceneFileStream& stream, std::uint64_t count, std::uint64_t bytes) {
  const std::optional<std::uint64_t> size = stream.size();
  if (size && !platform::arrayFits(stream.position(), count, bytes, *size)) throwSceneFileError(stream);
}

// Counts levels down to 1 x 1 by halving the longer side, rounding down: 1024 x 256 gives 11, and
// 300 gives 9 (300, 150, 75, 37, 18, 9, 4, 2, 1).
std::uint32_t fullMipCount(std::uint32_t w, std::uint32_t h) {
  std::uint32_t side = std::max(w, h), mips = 1;
  while (side > 1) {
    side >>= 1;
    ++mips;
  }
  return mips;
}

// Each side stops at 1 on its own, so level 2 of an 8 x 2 image is 2 x 1. The level must stay
// below 32 for the shifts; validated bitmaps have at most 15 levels.
std::uint64_t levelBytes(std::uint32_t w, std::uint32_t h, std::uint32_t level, std::uint32_t texel) {
  return std::uint64_t{std::max(1u, w >> level)} * std::max(1u, h >> level) * texel;
}

struct BitmapEntry {
  std::uint32_t format, width, height, mips;
  std::uint64_t offset, size;
  // Formats 3 and 4 share the last case. The loader rejects formats outside 1 to 4 before it calls
  // this.
  std::uint32_t texel() const { return format == 1 ? 1 : format == 2 ? 2 : 4; }
};

// Accepts 0 to 1 and negative zero. Positive half floats sort like their bit patterns, so the one
// comparison also rejects infinities and NaNs, whose patterns lie above 0x3C00.
bool validHalf(std::uint16_t h) { return h == 0x8000 || (!(h & 0x8000) && h <= kHalfOne); }

}  // namespace reflection_payloads_local
}  // namespace

void downsampleReflectionMap(const std::uint16_t* source, std::uint32_t s, std::uint32_t t, std::uint16_t* destination) {
  const std::uint32_t f = s / t;
  unsigned tasks = platform::usableProcessorCount();
  tasks = std::clamp(tasks, 1u, 8u);
  const float scale = 1.0f / static_cast<float>(f * f);
  auto task = [&](std::uint32_t firstRow) {
    // Rows are dealt out in turn: with 8 tasks, task 3 fills rows 3, 11, 19 and so on. No two
    // tasks write the same row, so no lock is needed, and a task whose first row is past the end
    // does nothing.
    for (std::uint32_t y = firstRow; y < t; y += tasks) {
      for (std::uint32_t x = 0; x < t; ++x) {
        float sum[4] = {0, 0, 0, 0};
        for (std::uint32_t sy = y * f; sy < y * f + f; ++sy)
          for (std::uint32_t sx = x * f; sx < x * f + f; ++sx)
            for (int c = 0; c < 4; ++c) sum[c] += platform::halfToFloat(source[(std::size_t{sy} * s + sx) * 4 + static_cast<std::size_t>(c)]);
        for (int c = 0; c < 4; ++c)
          destination[(std::size_t{y} * t + x) * 4 + static_cast<std::size_t>(c)] = platform::floatToHalf(std::min(1.0f, sum[c] * scale));
      }
    }
  };
  // Declared after everything the tasks capture by reference, so it is destroyed first. Futures
  // from std::async wait in their destructors, which keeps those captures alive for running tasks
  // even if a launch or get() throws.
  std::vector<std::future<void>> running;
  for (unsigned i = 0; i < tasks; ++i) running.push_back(std::async(std::launch::async, task, i));
  for (auto& r : running) r.get();
}

std::uint64_t reflectionMapBudget(std::uint64_t adapterDedicated) {
  // An override is used as given, outside the clamp below. Without one, 24 GiB of dedicated memory
  // gives 1.5 GiB, and 0 gives the 512 MiB minimum.
  if (const std::uint64_t bytes = reflection_payloads_local::budgetOverride("HALVANE_REFLECTION_MAP_BUDGET_MB")) return bytes;
  return std::clamp<std::uint64_t>(adapterDedicated / 16, 0x20000000ull, 0x80000000ull);
}

// Works on local vectors and hands them over only after every check and read has passed. A missing
// file is not an error: the function returns without touching the asset or the state.
void loadReflectionBitmaps(Asset& asset, SceneLoadState& state) {
  const std::filesystem::path path = asset.folder / "reflection-bitmaps.bin";
  SceneFileStream stream(path);
  if (!stream.isOpen()) return;
  const std::uint32_t n = state.layers;
  runDegradable(
      asset, path, "ignored, reflection-mapped materials use their constants",
      [&] {
        LoadStage stage(path, stage_text::kReflectionBitmaps);
        const std::optional<std::uint64_t> fileSize = stream.size();
        unsigned char h[64];
        readByteArray(stream, h, 64);
        std::uint32_t w[10];
        std::memcpy(w, h, 40);
        std::uint64_t tableOffset;
        // Header words 6 and 7 together form this 64-bit offset, which is why they are not tested
        // as separate words.
        std::memcpy(&tableOffset, h + 24, 8);
        const std::uint32_t b = w[3], r = w[4], floor = w[8], flags = w[9];
        bool reservedZero = true;
        for (int i = 40; i < 64; ++i) reservedZero = reservedZero && h[i] == 0;
        // With flag bit 0 set, 64 bytes are counted per bitmap instead of 32; the extra half is
        // the content keys stored after the entries.
        const std::uint64_t entryBytes = (flags & 1u) ? 64 : 32;
        // Zero means no floor is given; otherwise it must be a power of two up to 4096.
        const bool floorOk = floor == 0 || (floor <= 4096 && (floor & (floor - 1)) == 0);
        std::uint64_t expected = 0;
        // The tables must end exactly at the end of the file. With n = 3, two records, one bitmap
        // and no keys they take 16 + 96 + 32 = 144 bytes after tableOffset. The offset comes
        // straight from the file, hence the checked addition, and an unknown file size fails the
        // test.
        const bool sizeOk = platform::checkedAdd(tableOffset, 4 * (std::uint64_t{n} + 1) + 48 * std::uint64_t{r} + entryBytes * b,
                                                 expected) &&
                            fileSize && *fileSize == expected;
        // This has to precede the allocations below: it ties the counts to the real file size, so
        // the vectors cannot outgrow the file.
        if (std::memcmp(h, "RFB1", 4) != 0 || w[1] != 1 || w[2] != n + 1 || b < 1 || b > 16383 || r < 1 || r > n + 1 ||
            w[5] != state.faceChecksum || tableOffset < 64 || !floorOk || flags > 1 || !reservedZero || !sizeOk ||
            !state.reflectionOpened)
          throw stagedRuntimeError("Reflection bitmaps do not match material cache");

        // The three tables lie back to back, so one seek serves all the reads and their order must
        // not change.
        stream.seek(tableOffset);
        std::vector<std::uint32_t> layers(std::size_t{n} + 1);
        readFourByteArray(stream, layers.data(), layers.size());
        std::vector<std::uint32_t> records(std::size_t{r} * 12);
        readFourByteArray(stream, records.data(), records.size());
        std::vector<reflection_payloads_local::BitmapEntry> entries(b);
        for (reflection_payloads_local::BitmapEntry& e : entries) {
          std::uint32_t ew[8];
          readFourByteArray(stream, ew, 8);
          e = {ew[0], ew[1], ew[2], ew[3], ew[4] | (std::uint64_t{ew[5]} << 32), ew[6] | (std::uint64_t{ew[7]} << 32)};
        }
        // Stored content keys follow all the entries; only the texture service reads them.
        for (std::uint32_t layer = 0; layer <= n; ++layer) {
          // Record numbers count from 1, with 0 for none, and layer 0 may not have one. A numbered
          // layer must be flagged as on and mapped, without float diffuse. loadReflectionMaps
          // relies on that when it writes word 25 of such layers without testing the flag again.
          const std::uint32_t v = layers[layer];
          const std::uint32_t reflection = asset.layerRecords[layer].words[24];
          if (v > r || (layer == 0 && v != 0) ||
              (v != 0 && ((reflection & (kReflectionOn | kReflectionMapped)) != (kReflectionOn | kReflectionMapped) ||
                          (reflection & kReflectionFloatDiffuse))))
            throw stagedRuntimeError("Invalid reflection bitmap assignment");
        }
        for (std::uint32_t i = 0; i < r; ++i) {
          // A record is three rows of four words. Word 0 is a bitmap index counted from 0, unlike
          // the record numbers above. The words required to be finite are later copied unchanged
          // into the extension records.
          const std::uint32_t* rec = records.data() + 12 * std::size_t{i};
          bool ok = rec[0] < b && rec[1] <= 3 && rec[2] == 0 && rec[3] == 0 && rec[7] == 0 && rec[11] == 0;
          for (int k : {4, 5, 6, 8, 9, 10}) ok = ok && std::isfinite(wordAsFloat(rec[k]));
          if (!ok) throw stagedRuntimeError("Invalid reflection bitmap record");
        }
        std::uint64_t total = 0;
        for (const reflection_payloads_local::BitmapEntry& e : entries) {
          if (e.format < 1 || e.format > 4 || e.width < 1 || e.width > 16384 || e.height < 1 || e.height > 16384 ||
              e.mips != reflection_payloads_local::fullMipCount(e.width, e.height))
            throw stagedRuntimeError("Invalid reflection bitmap");
          // The stored size must equal the full mip chain: a 4 x 4 image with 4-byte texels needs
          // 64 + 16 + 4 = 84 bytes. The payload must also lie between the 64-byte header and the
          // tables.
          std::uint64_t bytes = 0;
          for (std::uint32_t m = 0; m < e.mips; ++m) bytes += reflection_payloads_local::levelBytes(e.width, e.height, m, e.texel());
          if (e.offset < 64 || e.size != bytes || !platform::rangeFits(e.offset, e.size, tableOffset))
            throw stagedRuntimeError("Invalid reflection bitmap payload");
          total += e.size;
        }

        std::uint64_t budget = reflection_payloads_local::budgetOverride("HALVANE_REFLECTION_BITMAP_BUDGET_MB");
        // The default is an eighth of the map budget, so an override of that budget changes this
        // one too.
        if (budget == 0) budget = reflectionMapBudget(state.adapterDedicated) / 8;
        // A floor can only lower the budget, even an overridden one. The formula is 8 bytes per
        // texel of a floor x floor square, times 4/3 for its mips: two records with floor 512 give
        // 5592405 bytes.
        if (floor != 0 && std::uint64_t{r} * floor * floor * 32 / 3 < budget) budget = std::uint64_t{r} * floor * floor * 32 / 3;
        const std::uint32_t reductionFloor = floor != 0 ? floor : 512;

        std::vector<std::uint32_t> dropped(b, 0);
        if (!state.textureService) {
          // Each round drops the largest top level still present among the bitmaps that may
          // shrink; ties go to the lowest index, so the result is repeatable. With a floor of 512,
          // a 2048 x 1024 bitmap can lose two levels, since a third would leave a longer side of
          // 256. When no bitmap may shrink further, the loop ends with the total still over
          // budget.
          while (total > budget) {
            int best = -1;
            std::uint64_t bestBytes = 0;
            for (std::uint32_t i = 0; i < b; ++i) {
              const reflection_payloads_local::BitmapEntry& e = entries[i];
              const std::uint32_t next = dropped[i] + 1;
              if (next >= e.mips || std::max(std::max(1u, e.width >> next), std::max(1u, e.height >> next)) < reductionFloor)
                continue;
              const std::uint64_t top = reflection_payloads_local::levelBytes(e.width, e.height, dropped[i], e.texel());
              if (best < 0 || top > bestBytes) {
                best = static_cast<int>(i);
                bestBytes = top;
              }
            }
            if (best < 0) break;
            ++dropped[static_cast<std::size_t>(best)];
            total -= bestBytes;
          }
        }
        std::vector<ReflectionBitmap> bitmaps(b);
        std::uint32_t reduced = 0;
        for (std::uint32_t i = 0; i < b; ++i) {
          const reflection_payloads_local::BitmapEntry& e = entries[i];
          ReflectionBitmap& out = bitmaps[i];
          out.format = e.format;
          out.width = std::max(1u, e.width >> dropped[i]);
          out.height = std::max(1u, e.height >> dropped[i]);
          out.mipCount = e.mips - dropped[i];
          // The texture service gets format, size and mip count only. Nothing was dropped in this
          // case, so these are the full values.
          if (state.textureService) continue;
          std::uint64_t skip = 0;
          // Levels are stored largest first, so dropping top levels means skipping a prefix. For
          // the 84-byte example, one dropped level skips 64 bytes and reads 20.
          for (std::uint32_t m = 0; m < dropped[i]; ++m) skip += reflection_payloads_local::levelBytes(e.width, e.height, m, e.texel());
          out.payload.resize(static_cast<std::size_t>(e.size - skip));
          stream.seek(e.offset + skip);
          readByteArray(stream, out.payload.data(), out.payload.size());
          if (dropped[i] > 0) ++reduced;
        }
        std::string line = "REFLECTION BITMAPS bitmaps=" + platform::formatUInt(b) + " records=" + platform::formatUInt(r) +
                           " bytes=" + platform::formatUInt(total) + " reduced=" + platform::formatUInt(reduced) +
                           " budget_mb=" + platform::formatUInt(budget / reflection_payloads_local::kMiB) +
                           " floor=" + platform::formatUInt(reductionFloor);
        if (state.textureService) line += " served_by=texture-service";
        scene_log::line(line);
        asset.reflectionBitmaps = std::move(bitmaps);
        state.bitmapLayers = std::move(layers);
        state.bitmapRecords = std::move(records);
      },
      [&] {
        // With these empty, loadReflectionMaps treats no layer as having a bitmap.
        asset.reflectionBitmaps.clear();
        state.bitmapLayers.clear();
        state.bitmapRecords.clear();
      });
}

// Has work to do even without a file: it installs a white placeholder, carries over the bitmap
// references, and switches layers left without a map to their constants.
void loadReflectionMaps(Asset& asset, SceneLoadState& state) {
  const std::uint32_t n = state.layers;
  auto hasBitmap = [&state](std::uint32_t layer) {
    return layer < state.bitmapLayers.size() && state.bitmapLayers[layer] != 0;
  };
  // One 1 x 1 slice with all four channels at 1, used as the starting value and after a failed
  // load, so the map array is not left empty.
  auto resetToWhite = [&] {
    asset.reflectionMapTexels.assign(4, reflection_payloads_local::kHalfOne);
    asset.reflectionMapSize = 1;
    asset.reflectionMapCount = 1;
  };
  resetToWhite();
  state.referencedMaps.clear();
  state.loadedReflectionMaps = 0;

  const std::filesystem::path path = asset.folder / "reflection-maps.bin";
  SceneFileStream stream(path);
  if (stream.isOpen()) {
    // The counter is not reset here, so a failed load returns it to this value rather than to
    // zero.
    const std::uint64_t droppedBefore = state.droppedReferences;
    std::vector<std::string> reductions;
    const bool loaded = runDegradable(
        asset, path, "ignored, mapped reflection / diffuse / lobe / mask inputs use their constants",
        [&] {
          LoadStage stage(path, stage_text::kReflectionMaps);
          std::uint32_t h[8];
          readFourByteArray(stream, h, 8);
          const std::uint32_t m = h[2], s = h[3];
          // The tag selects the expected magic; below 8, diffuse assignments are also refused
          // further down.
          const char* magic = state.tag <= 7 ? "RFM1" : "RFM2";
          if (std::memcmp(h, magic, 4) != 0 || h[1] != n + 1 || m < 1 || s < 1 || s > 4096 || (s & (s - 1)) != 0 ||
              h[4] != state.faceChecksum || h[5] != 16 || h[6] != 0 || h[7] != 0 || !state.reflectionOpened)
            throw stagedRuntimeError("Reflection maps do not match material cache");
          const std::uint64_t budget = reflectionMapBudget(state.adapterDedicated);
          const std::uint32_t kept = std::min(m, reflection_payloads_local::kMaxMaps);
          // Halves the side until all kept maps fit at 8 bytes per texel. 512 maps of 1024 px need
          // 4 GiB; under a 2 GiB budget they become 512 px and take 1 GiB. Since s is a power of
          // two, it stays a multiple of t, as downsampleReflectionMap requires.
          std::uint32_t t = s;
          while (t > 1 && budget < std::uint64_t{t} * t * kept * 8) t /= 2;

          // Kept aside until the whole payload has been accepted; only then are the layer records
          // changed.
          std::vector<std::uint32_t> assignments(2 * (std::size_t{n} + 1));
          for (std::uint32_t layer = 0; layer <= n; ++layer) {
            std::uint32_t a[4];
            readFourByteArray(stream, a, 4);
            // Reflection and diffuse map numbers count from 1; 0 means none.
            std::uint32_t r = a[0], d = a[1];
            const std::uint32_t reflection = asset.layerRecords[layer].words[24];
            const bool rule1 = r <= m && d <= m && (state.tag >= 8 || d == 0) && a[2] == 0 && a[3] == 0 &&
                               !(layer == 0 && (r != 0 || d != 0)) && !((r || d) && !(reflection & kReflectionOn)) &&
                               !(d && !(reflection & kReflectionMappedDiffuse));
            if (!rule1) throw stagedRuntimeError("Invalid reflection/diffuse map assignment");
            if ((reflection & kReflectionFloatDiffuse) && (r || d))
              throw stagedRuntimeError("Float diffuse conflicts with color map");
            // A slice and a bitmap exclude each other because both references go into word 25.
            if (r && hasBitmap(layer)) throw stagedRuntimeError("Reflection map slice conflicts with reflection bitmap");
            // Checked in both directions: a flag without a source fails just as a source without a
            // flag does.
            if (((r != 0) || hasBitmap(layer)) != ((reflection & kReflectionMapped) != 0))
              throw stagedRuntimeError("Missing or unexpected reflection map assignment");
            if ((d != 0) != ((reflection & kReflectionMappedDiffuse) != 0))
              throw stagedRuntimeError("Missing or unexpected diffuse map assignment");
            // Done after the checks above, which need the file's own numbers. Reference 2049
            // becomes 0, and the layer then gets its constants in the last loop.
            if (r > reflection_payloads_local::kMaxMaps) {
              r = 0;
              ++state.droppedReferences;
            }
            if (d > reflection_payloads_local::kMaxMaps) {
              d = 0;
              ++state.droppedReferences;
            }
            assignments[2 * layer] = r;
            assignments[2 * layer + 1] = d;
          }

          const std::uint64_t mapHalfs = std::uint64_t{s} * s * 4;
          reflection_payloads_local::requireFollowing(stream, m, mapHalfs * 2);
          std::vector<std::uint16_t> buffer(static_cast<std::size_t>(mapHalfs));
          std::vector<std::uint16_t> array(static_cast<std::size_t>(std::uint64_t{t} * t * 4 * kept));
          // Maps that are not kept still have to be read: the end-of-stream test depends on it,
          // and an invalid texel in any map rejects the file.
          for (std::uint32_t k = 0; k < m; ++k) {
            readByteArray(stream, buffer.data(), buffer.size() * 2);
            for (std::uint16_t v : buffer)
              if (!reflection_payloads_local::validHalf(v)) throw stagedRuntimeError("Invalid reflection texture value");
            if (k >= kept) continue;
            std::uint16_t* slice = array.data() + std::size_t{k} * t * t * 4;
            if (t == s) std::memcpy(slice, buffer.data(), buffer.size() * 2);
            else downsampleReflectionMap(buffer.data(), s, t, slice);
          }
          if (!stream.atEnd()) throw stagedRuntimeError("Unexpected reflection map payload");

          for (std::uint32_t layer = 0; layer <= n; ++layer) {
            const std::uint32_t r = assignments[2 * layer], d = assignments[2 * layer + 1];
            if (r) state.referencedMaps.insert(r);
            if (d) state.referencedMaps.insert(d);
            // Float-diffuse layers keep words 25 and 26 as they are, here, in the rollback and in
            // the loop at the end.
            if (!(asset.layerRecords[layer].words[24] & kReflectionFloatDiffuse)) {
              asset.layerRecords[layer].words[25] = r;
              asset.layerRecords[layer].words[26] = d;
            }
          }
          asset.reflectionMapTexels = std::move(array);
          asset.reflectionMapSize = t;
          asset.reflectionMapCount = kept;
          state.loadedReflectionMaps = kept;
          if (t != s)
            reductions.push_back(platform::formatUInt(kept) + " maps of " + platform::formatUInt(s) + " px exceed the " +
                                 platform::formatUInt(budget / reflection_payloads_local::kMiB) + " MB reflection-map budget of this GPU; shown at " +
                                 platform::formatUInt(t) + " px");
          if (kept < m)
            reductions.push_back(platform::formatUInt(m) +
                                 " maps are more than one texture array holds; maps after 2048 use their constants");
        },
        [&] {
          resetToWhite();
          state.referencedMaps.clear();
          state.loadedReflectionMaps = 0;
          state.droppedReferences = droppedBefore;
          // Zero in both words makes the last loop treat these layers as having no map.
          for (LayerRecord& record : asset.layerRecords) {
            if (record.words[24] & kReflectionFloatDiffuse) continue;
            record.words[25] = 0;
            record.words[26] = 0;
          }
        });
    if (loaded)
      for (const std::string& text : reductions) degradePayload(asset, path, text, "");
  }

  // Must follow the map load, which writes 0 into word 25 of bitmap layers. The top bit marks a
  // bitmap record, so record 3 becomes 0x80000003. This is provisional:
  // placeReflectionBitmapRecords replaces it with a row number. Until then, the non-zero value
  // keeps the loop below from clearing the mapped flag.
  for (std::uint32_t layer = 0; layer < state.bitmapLayers.size() && layer <= n; ++layer)
    if (state.bitmapLayers[layer]) asset.layerRecords[layer].words[25] = state.bitmapLayers[layer] | 0x80000000u;

  std::uint64_t reflectionCount = 0, diffuseCount = 0;
  for (LayerRecord& record : asset.layerRecords) {
    std::uint32_t& flags = record.words[24];
    if (flags & kReflectionFloatDiffuse) continue;
    if ((flags & kReflectionMapped) && record.words[25] == 0) {
      // Halves the three constants and then clears the flag, so that a second pass would not halve
      // them again.
      for (int i = 20; i < 23; ++i) record.words[i] = floatAsWord(wordAsFloat(record.words[i]) * 0.5f);
      flags &= ~kReflectionMapped;
      ++reflectionCount;
    }
    if ((flags & kReflectionMappedDiffuse) && record.words[26] == 0) {
      flags &= ~kReflectionMappedDiffuse;
      ++diffuseCount;
    }
  }
  if (reflectionCount > 0 || diffuseCount > 0)
    degradePayload(asset, path,
                   platform::formatUInt(reflectionCount) + " reflection-mapped and " + platform::formatUInt(diffuseCount) +
                       " diffuse-mapped materials shown without their map (reflection colour x 0.5 / albedo texture)",
                   "");
}

// Call it once the other extension records are in place, since row numbers derive from the current
// length. The error for too many records is thrown outside runDegradable and so reaches the
// caller.
void placeReflectionBitmapRecords(Asset& asset, SceneLoadState& state) {
  const std::uint32_t n = state.layers;
  const std::filesystem::path mapsPath = asset.folder / "reflection-maps.bin";
  if (!state.bitmapRecords.empty()) {
    // Taken before the insertion below, so it is the row where the new records start.
    const std::uint64_t u = asset.extensionRecords.size() / 4;
    const std::uint64_t r = state.bitmapRecords.size() / 12;
    // Rows are four words wide, and seven per layer, layer 0 included, are counted ahead of the
    // extension records. With n = 9 and 40 extension rows the base is 110, so record 3 starts at
    // row 110 + 3 * 2 = 116. The limit below leaves bit 31 free for the marker.
    const std::uint64_t base = u + 7 * (std::uint64_t{n} + 1);
    if (base + 3 * r > 2147483647ull) throw stagedRuntimeError("Too many material records");
    asset.extensionRecords.insert(asset.extensionRecords.end(), state.bitmapRecords.begin(), state.bitmapRecords.end());
    for (std::uint32_t layer = 0; layer <= n && layer < state.bitmapLayers.size(); ++layer) {
      const std::uint32_t v = state.bitmapLayers[layer];
      if (v && (asset.layerRecords[layer].words[24] & kReflectionMapped))
        asset.layerRecords[layer].words[25] = static_cast<std::uint32_t>(base + 3 * (std::uint64_t{v} - 1)) | 0x80000000u;
    }
    // A cross-check against the material records that only logs; the assignments from
    // reflection-bitmaps.bin stay in force.
    if (asset.records && n + 1 > 1) {
      std::uint64_t differ = 0;
      const std::size_t both = std::min(state.bitmapLayers.size(), asset.records->layers.size());
      for (std::size_t layer = 1; layer < both; ++layer) {
        const std::uint32_t reference = asset.records->layers[layer].reflectionReference;
        // Only a reference with the top bit set counts as a record number: 0x80000005 gives 5,
        // while plain 5 gives 0.
        const std::uint32_t fromRecords = ((reference & 0x80000000u) && (reference & 0x7FFFFFFFu)) ? (reference & 0x7FFFFFFFu) : 0;
        if (fromRecords != state.bitmapLayers[layer]) ++differ;
      }
      if (differ > 0)
        scene_log::line("MATERIAL RECORDS reflection rows disagree with reflection-bitmaps.bin layers=" +
                        platform::formatUInt(differ));
    }
  }
  if (state.droppedReferences > 0)
    degradePayload(asset, mapsPath,
                   platform::formatUInt(state.droppedReferences) +
                       " lobe / mask / colour map references without a loaded slice use their constants",
                   "");
  // Has to run after all insertions into referencedMaps, or maps in use would be reported as
  // unreferenced. Slice numbers count from 1, as in the assignments.
  std::uint64_t unreferenced = 0;
  for (std::uint32_t k = 1; k <= state.loadedReflectionMaps; ++k)
    if (!state.referencedMaps.count(k)) ++unreferenced;
  if (unreferenced > 0)
    degradePayload(asset, mapsPath, platform::formatUInt(unreferenced) + " maps are not referenced by any material", "");
}

/*
 * Fills an asset with its face table, texture layers and surface layers, and picks where the
 * texels come from. loadMaterialCache runs first: it reads the head and faces, then takes a
 * matching BC cache, the fallback colours of the material records, or the RGBA8 payload, in that
 * order of preference. loadSurfaceMaps comes after it, because it relies on the version, the
 * storage flags and the cache left in the asset. readMaterialPayloads is the way back to RGBA8: it
 * reads again from disk what the loaders left there. Faults are thrown with the load stage's file
 * name where a stage is active.
 */
#include "scene/material_faces.h"

#include <cmath>
#include <cstring>
#include <thread>

#include "package/crc32.h"
#include "platform/checked.h"
#include "platform/processor_count.h"
#include "platform/text.h"
#include "scene/asset.h"
#include "scene/asset_timing.h"
#include "scene/face_cutouts.h"
#include "scene/load_stage.h"
#include "scene/scene_file_stream.h"
#include "scene/scene_log.h"
#include "scene/texture_bc.h"

namespace {
namespace material_faces_local {

constexpr std::size_t kParallelThreshold = 0x100000;
constexpr std::size_t kBlock = 4096;
constexpr std::uint32_t kPreviewTexel = 0xFF808080u;
// Red is the lowest byte, as in fallbackColour, so this texel is 128, 128, 255 with full alpha: a
// normal pointing straight out of the surface.
constexpr std::uint32_t kFlatNormalTexel = 0xFFFF8080u;

constexpr std::uint32_t kPureDiffuse = 1u << 27;
constexpr std::uint32_t kGlass = 1u << 28;
constexpr std::uint32_t kMetal = 1u << 29;
constexpr std::uint32_t kTextured = 1u << 30;

// Holds the head of materials.bin or an equivalent made up for a preview stub. A tag of 0 means
// the magic was not recognised, and loadMaterialCache refuses it.
struct MaterialHead {
  std::uint32_t tag = 0;
  std::uint32_t faces = 0;
  std::uint32_t size = 0;
  std::uint32_t layers = 0;
};

// Fails with "Incomplete scene file" before allocating when the file is known to be shorter.
void requireBytes(const SceneFileStream& stream, std::uint64_t from, std::uint64_t bytes) {
  // A stream that cannot tell its size passes here; a file that is too short then shows only when
  // it is read.
  const std::optional<std::uint64_t> size = stream.size();
  if (size && !platform::rangeFits(from, bytes, *size)) throwSceneFileError(stream);
}

// One 32-bit word per texel, in 64 bits so that the product cannot wrap for the sizes accepted
// here: 12 layers of 512 by 512 make 3,145,728 words, or 12,582,912 bytes.
std::uint64_t layerWords(std::uint64_t size, std::uint64_t layers) { return size * size * layers; }

}  // namespace material_faces_local
}  // namespace

// The calling thread works on the first share itself and then joins the others, so body and found
// outlive each worker. The body must be able to run on several threads at once, and it has to look
// at the flag itself if it wants to stop early.
bool parallelFor(std::size_t count, const std::function<void(std::size_t, std::size_t, std::atomic<bool>&)>& body) {
  std::atomic<bool> found{false};
  if (count < material_faces_local::kParallelThreshold) {
    body(0, count, found);
    return found.load();
  }
  unsigned threads = platform::usableProcessorCount();
  if (threads == 0) threads = 1;
  threads = std::min(threads, 8u);
  if (threads < 2) {
    body(0, count, found);
    return found.load();
  }
  // The last thread also takes the remainder: 1,048,579 items over 8 threads give shares of
  // 131,072, and the last one covers 917,504 to 1,048,579, which is 131,075 items.
  const std::size_t share = count / threads;
  std::vector<std::thread> started;
  try {
    for (unsigned i = 1; i < threads; ++i) {
      const std::size_t begin = share * i;
      const std::size_t end = i + 1 == threads ? count : begin + share;
      started.emplace_back([&body, &found, begin, end] { body(begin, end, found); });
    }
  } catch (...) {
    // If a thread cannot be started, those already running still use found and body, and
    // destroying a joinable std::thread ends the process, so they are joined before the exception
    // goes on.
    for (std::thread& t : started) t.join();
    throw;
  }
  body(0, share, found);
  for (std::thread& t : started) t.join();
  return found.load();
}

// Judges only the fourth word, whose low 16 bits are a layer number counted from 1, with 0 for no
// layer. With 12 layers, 0x4000000D names layer 13 and fails, 0x40000000 is textured without a
// layer and fails too, while a plain 0 passes. The order of the tests decides which text a record
// with several faults gets.
const char* faceRecordFault(const std::uint32_t* record, std::uint32_t layerCount, std::uint32_t tag) {
  const std::uint32_t flags = record[3];
  const std::uint32_t layer = flags & 0xFFFFu;
  if ((flags & material_faces_local::kPureDiffuse) && tag == 1) return "Pure diffuse material requires a OLM2 cache";
  if ((flags & material_faces_local::kPureDiffuse) && (flags & (material_faces_local::kGlass | material_faces_local::kMetal))) return "Pure diffuse material conflicts with metal/glass flags";
  if (layer > layerCount || (layer == 0 && (flags & material_faces_local::kTextured))) return "Invalid material layer assignment";
  return nullptr;
}

// Looks at the shared flag once per block of 4096 faces, so a thread stops soon after another has
// found a fault without paying for an atomic read on each face. Which face set the flag is not
// recorded.
void faceTableHasError(const std::vector<std::uint32_t>& faceRecords, std::uint32_t layerCount, std::uint32_t tag,
                       std::size_t begin, std::size_t end, std::atomic<bool>& found) {
  for (std::size_t block = begin; block < end; block += material_faces_local::kBlock) {
    if (found.load(std::memory_order_relaxed)) return;
    const std::size_t blockEnd = std::min(end, block + material_faces_local::kBlock);
    for (std::size_t f = block; f < blockEnd; ++f) {
      if (faceRecordFault(faceRecords.data() + 4 * f, layerCount, tag)) {
        found.exchange(true);
        return;
      }
    }
  }
}

// Clamps each channel to 0..1 first, so that the conversion to a byte cannot leave 0..255. A
// linear 0.5 becomes about 0.7354 in sRGB and rounds to 188, whereas an alpha of 0.5 stays linear
// and rounds to 128; all four at 0.5 give 0x80BCBCBC.
std::uint32_t fallbackColour(const material_records::Layer& layer) {
  auto unit = [](float v) {
    double x = v;
    if (!(x >= 0.0)) x = 0.0;  // negative and NaN
    if (x > 1.0) x = 1.0;
    return x;
  };
  auto srgb = [](double x) { return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055; };
  auto byte = [](double x) { return static_cast<std::uint32_t>(x * 255.0 + 0.5); };
  const std::uint32_t r = byte(srgb(unit(layer.baseColour[0])));
  const std::uint32_t g = byte(srgb(unit(layer.baseColour[1])));
  const std::uint32_t b = byte(srgb(unit(layer.baseColour[2])));
  const std::uint32_t a = byte(unit(layer.baseColour[3]));
  return r | (g << 8) | (b << 16) | (a << 24);
}

namespace {
namespace material_faces_local {

// Turns the stub into a head that passes the same checks as a real one: tag 2, the triangle count
// of the asset and 512-texel layers. Version 1 has no slot count and yields one layer; version 2
// with 3 emission slots yields 4, of which loadMaterialCache takes the 3 off again for
// asset.layerCount.
MaterialHead readPreviewHead(SceneFileStream& stream, Asset& asset, std::uint64_t triangles) {
  std::uint32_t stub[2];
  readFourByteArray(stream, stub, 2);
  std::uint32_t slots = 0;
  if (std::memcmp(stub, "OLPV", 4) != 0 || (stub[1] != 1 && stub[1] != 2))
    throw std::runtime_error("Invalid progressive preview stub");
  if (stub[1] == 2) {
    readFourByteArray(stream, &slots, 1);
    if (slots > 256) throw std::runtime_error("Invalid progressive preview stub");
  }
  asset.previewEmissionSlots = slots;
  MaterialHead head{2, static_cast<std::uint32_t>(triangles), 512, slots + 1};
  scene_log::line("PROGRESSIVE PREVIEW scene faces=" + platform::formatUInt(head.faces) +
                  " emission_slots=" + platform::formatUInt(slots));
  return head;
}

// Reads four units of four bytes, 16 bytes in all. The magic is "OLM" and a digit from 1 to 9,
// which becomes the tag; with any other magic the tag stays 0 and the caller rejects the file.
MaterialHead readMaterialHead(SceneFileStream& stream) {
  unsigned char bytes[16];
  readFourByteArray(stream, bytes, 4);
  MaterialHead head;
  std::uint32_t words[3];
  std::memcpy(words, bytes + 4, 12);
  head.faces = words[0];
  head.size = words[1];
  head.layers = words[2];
  if (std::memcmp(bytes, "OLM", 3) == 0 && bytes[3] >= '1' && bytes[3] <= '9') head.tag = bytes[3] - '0';
  return head;
}

}  // namespace material_faces_local
}  // namespace

MaterialCacheHead loadMaterialCache(Asset& asset, bool loadRecords, std::chrono::steady_clock::time_point& mark) {
  std::filesystem::path path = asset.folder / "materials.bin";
  if (!sceneFilePresent(path) && sceneFilePresent(asset.folder / "materials.preview")) {
    path = asset.folder / "materials.preview";
    asset.preview = true;
  }
  LoadStage stage(path, stage_text::kMaterials);
  SceneFileStream stream(path);
  const std::uint64_t triangles = asset.faceColours.size();

  const material_faces_local::MaterialHead head = asset.preview ? material_faces_local::readPreviewHead(stream, asset, triangles) : material_faces_local::readMaterialHead(stream);
  // The upper limit of 65535 layers is also the largest number that fits the 16-bit layer field of
  // a face record.
  if (head.tag == 0 || head.faces != triangles ||
      (head.size != 512 && head.size != 1024 && head.size != 2048) || head.layers < 1 || head.layers > 65535)
    throw stagedRuntimeError("Invalid scene material cache");
  asset.materialVersion = head.tag;
  asset.layerCount = head.layers - asset.previewEmissionSlots;

  const std::uint64_t faceBytes = 16 * std::uint64_t{head.faces};
  if (!asset.preview) material_faces_local::requireBytes(stream, 16, faceBytes);
  // A preview has no face table, so its records stay zero: no face names a layer, and the
  // validation below passes.
  asset.faceRecords.assign(static_cast<std::size_t>(4 * std::uint64_t{head.faces}), 0);
  if (!asset.preview) readFourByteArray(stream, asset.faceRecords.data(), asset.faceRecords.size());
  asset.layerSize = head.size;

  std::uint32_t checksum = 0;
  if (!asset.preview) {
    checksum = k3pkg::crc32Parallel(asset.faceRecords.data(), asset.faceRecords.size() * 4);
    asset.textureCache = loadBcTextureCache(asset.folder, head.size, asset.layerCount, checksum);
    const std::optional<std::uint64_t> size = stream.size();
    // A file that ends right after the face table has no texels: with 1000 faces that is 16 +
    // 16,000 = 16,016 bytes. An unknown size counts as having texels.
    asset.bcOnly = size && *size == 16 + faceBytes;
    if (asset.bcOnly) scene_log::line("TEXTURE STORAGE BC-only (RGBA8 payloads dropped)");
  }
  markAssetTiming(mark, "materials.bin");

  if (!asset.preview && loadRecords && sceneFilePresent(asset.folder / "material-records.bin")) {
    try {
      // The container also has an entry for layer 0, hence one layer more than the head. The
      // checksum ties it to this very face table.
      auto records = std::make_shared<const material_records::Container>(material_records::parse(
          material_records::readFile(asset.folder / "material-records.bin"),
          static_cast<std::int32_t>(head.layers + 1), checksum, true));
      scene_log::line("MATERIAL RECORDS layers=" + platform::formatUInt(records->layers.size()) +
                      " bitmaps=" + platform::formatUInt(records->bitmaps.size()) +
                      " slots=" + platform::formatUInt(records->slots.size()) +
                      " programs=" + platform::formatUInt(records->programs.size()) +
                      " rfb1=" + platform::formatUInt(records->rfb1BitmapCount));
      asset.records = std::move(records);
    } catch (const material_records::NewerVersion& e) {
      // A newer format stops the load with a request to update the scene, while other faults below
      // only drop the records. This handler must stay ahead of the general one, which would catch
      // the exception otherwise.
      throw stagedRuntimeError(e.what());
    } catch (const std::exception& e) {
      scene_log::line(std::string("MATERIAL RECORDS ignored (") + e.what() + ")");
      asset.records.reset();
    }
  }

  // With no texels in materials.bin and no usable cache, the records can still give a colour for
  // each layer. The layers shrink to one texel, and the shift by one in the loop follows from
  // layer 0 having no texels.
  if (asset.records && asset.bcOnly && !asset.textureCache) {
    asset.recordsOnly = true;
    asset.layerSize = 1;
    asset.albedoTexels.resize(asset.layerCount);
    for (std::uint32_t layer = 1; layer <= asset.layerCount; ++layer)
      asset.albedoTexels[layer - 1] = fallbackColour(asset.records->layers[layer]);
    scene_log::line("TEXTURE STORAGE records-only (" + platform::formatUInt(asset.layerCount) +
                    " layers at their fallback colour)");
  }
  if (!asset.textureCache && !asset.recordsOnly) {
    if (asset.bcOnly)
      throw stagedRuntimeError(
          "This scene keeps its textures only in materials.k3bc, which is missing or does not match the scene files "
          "(or K3_TEXTURE_CACHE=0). Update the scene (prepare it again) to rebuild its textures.");
    if (head.size > 1024) throw stagedRuntimeError("2048 texture layers need the BC texture cache (materials.k3bc)");
    const std::uint64_t words = material_faces_local::layerWords(head.size, asset.layerCount);
    if (asset.preview) {
      asset.albedoTexels.assign(static_cast<std::size_t>(words), material_faces_local::kPreviewTexel);
    } else {
      material_faces_local::requireBytes(stream, 16 + faceBytes, 4 * words);
      asset.albedoTexels.resize(static_cast<std::size_t>(words));
      readFourByteArray(stream, asset.albedoTexels.data(), asset.albedoTexels.size());
    }
  }

  const std::uint32_t n = head.layers;
  const std::uint32_t tag = head.tag;
  const std::vector<std::uint32_t>& faces = asset.faceRecords;
  const std::size_t faceCount = faces.size() / 4;
  // The parallel pass only tells that some face is bad. On a fault the table is walked again in
  // order, so the message comes from the first bad face whatever the timing of the threads.
  if (parallelFor(faceCount, [&](std::size_t b, std::size_t e, std::atomic<bool>& found) {
        faceTableHasError(faces, n, tag, b, e, found);
      })) {
    for (std::size_t f = 0; f < faceCount; ++f)
      if (const char* fault = faceRecordFault(faces.data() + 4 * f, n, tag)) throw stagedRuntimeError(fault);
  }
  // The preview skipped the checksum above, so it is taken here over the zeroed table to give the
  // caller a value of the same kind.
  if (asset.preview) checksum = k3pkg::crc32Parallel(asset.faceRecords.data(), asset.faceRecords.size() * 4);
  asset.faceCutouts = decideFaceCutouts(asset);
  return {checksum, head.layers, head.size};
}

// Lays out four words per layer, with entry 0 kept for the layer size, so the settings of layer k
// start at word 4k. Without a file, that table and a single texel remain and the call succeeds,
// but only for material versions below 4; from 4 on the file is required.
void loadSurfaceMaps(Asset& asset, std::uint32_t faceChecksum, std::uint32_t layerCountN, std::uint32_t layerSizeS) {
  const std::uint32_t n = layerCountN;
  asset.surfaceSettings.assign(4 * (std::size_t{n} + 1), 0);
  asset.surfaceSettings[0] = asset.layerSize;
  asset.surfaceTexels.assign(1, asset.recordsOnly ? material_faces_local::kFlatNormalTexel : 0u);
  const std::uint32_t tag = asset.materialVersion;

  const std::filesystem::path path = asset.folder / "surface-maps.bin";
  SceneFileStream stream(path);
  LoadStage stage(path, stage_text::kSurfaceMaps);
  if (!stream.isOpen()) {
    if (tag >= 4) throw stagedRuntimeError("OLM4/5 requires its SFP2 surface companion");
    return;
  }
  std::uint32_t header[4];
  readFourByteArray(stream, header, 4);
  const bool sfp1 = std::memcmp(header, "SFP1", 4) == 0;
  const bool sfp2 = std::memcmp(header, "SFP2", 4) == 0;
  // SFP2 and versions from 4 on need each other, so either one without the other is refused. Only
  // SFP2 carries the face checksum; SFP1 must have 0 in that word.
  if ((sfp2 && tag < 4) || (!sfp2 && tag >= 4)) throw stagedRuntimeError("OLM4/5 requires its SFP2 surface companion");
  if ((!sfp1 && !sfp2) || header[1] != layerSizeS || header[2] != n ||
      header[3] != (sfp2 ? faceChecksum : 0u))
    throw stagedRuntimeError("Surface maps do not match material cache");
  const std::uint32_t s = header[1];

  material_faces_local::requireBytes(stream, 16, 16 * std::uint64_t{n});
  readFourByteArray(stream, asset.surfaceSettings.data() + 4, 4 * std::size_t{n});

  const std::uint64_t texelWords = material_faces_local::layerWords(s, n);
  const texture_bc::CacheFile* cache = asset.textureCache.get();
  // The texels can stay on disk if the cache has array 2, or arrays 3 and 4 together; one of that
  // pair alone is not enough. They are still skipped, so that the check for the end of the file
  // holds on both paths, and readMaterialPayloads fetches them later when needed.
  if (cache && (cache->findArray(2) >= 0 || (cache->findArray(3) >= 0 && cache->findArray(4) >= 0))) {
    asset.surfacePayloadDeferred = true;
    stream.skip(4 * texelWords);
  } else {
    asset.surfacePayloadDeferred = false;
    if (asset.bcOnly)
      throw stagedRuntimeError(
          "The surface maps of this scene are only in materials.k3bc, which has no surface arrays: update the scene");
    material_faces_local::requireBytes(stream, 16 + 16 * std::uint64_t{n}, 4 * texelWords);
    asset.surfaceTexels.resize(static_cast<std::size_t>(texelWords));
    readFourByteArray(stream, asset.surfaceTexels.data(), asset.surfaceTexels.size());
  }

  const std::uint32_t allowedFlags = sfp2 ? 0x7u : 0x3u;
  for (std::uint32_t layer = 1; layer <= n; ++layer) {
    const std::uint32_t* e = asset.surfaceSettings.data() + 4 * std::size_t{layer};
    float w2, w3;
    std::memcpy(&w2, e + 2, 4);
    std::memcpy(&w3, e + 3, 4);
    // Bits 1 and 2 of the flags exclude each other, so 6 and 7 are refused although SFP2 allows
    // each bit by itself. The finite tests also keep NaN out of the two float settings.
    const bool ok = (e[0] & ~allowedFlags) == 0 && (e[0] & 6u) != 6u && e[1] == 0 && std::isfinite(w2) && w2 >= 0.0f &&
                    w2 <= 128.0f && std::isfinite(w3) && w3 >= 0.04f && w3 <= 1.0f;
    if (!ok) throw stagedRuntimeError("Invalid surface map settings");
  }
  if (!stream.atEnd()) throw stagedRuntimeError("Unexpected surface map payload");
}

// Needs an asset that went through both loaders, whose flags tell what is still on disk. The
// albedo is read in each case, but surface is filled only if loadSurfaceMaps deferred its texels;
// otherwise it is left as passed in, and the texels are in the asset already.
void readMaterialPayloads(const Asset& asset, std::vector<std::uint32_t>& albedo, std::vector<std::uint32_t>& surface) {
  if (asset.bcOnly)
    throw std::runtime_error(
        "The BC texture cache (materials.k3bc) could not be uploaded and this scene has no RGBA8 textures (BC-only "
        "storage). Lower the texture resolution or update the scene.");
  const std::uint64_t faces = asset.faceRecords.size() / 4;
  const std::uint64_t words = material_faces_local::layerWords(asset.layerSize, asset.layerCount);
  {
    const std::filesystem::path path = asset.folder / "materials.bin";
    LoadStage stage(path, stage_text::kMaterials);
    SceneFileStream stream(path);
    // Skips the head and the face table, 16 bytes and 16 per face, to reach the first texel.
    stream.seek(16 + 16 * faces);
    material_faces_local::requireBytes(stream, 16 + 16 * faces, 4 * words);
    albedo.resize(static_cast<std::size_t>(words));
    readFourByteArray(stream, albedo.data(), albedo.size());
  }
  if (asset.surfacePayloadDeferred) {
    const std::filesystem::path path = asset.folder / "surface-maps.bin";
    LoadStage stage(path, stage_text::kSurfaceMaps);
    SceneFileStream stream(path);
    stream.seek(16 + 16 * std::uint64_t{asset.layerCount});
    material_faces_local::requireBytes(stream, 16 + 16 * std::uint64_t{asset.layerCount}, 4 * words);
    surface.resize(static_cast<std::size_t>(words));
    readFourByteArray(stream, surface.data(), surface.size());
  }
}

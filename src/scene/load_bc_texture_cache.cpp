/*
 * Finds the BC texture cache of a scene folder and decides whether it may replace the RGBA8
 * arrays. loadBcTextureCache checks that the file is there and not switched off, reads it, and
 * lets cacheRefusal compare it with the head of materials.bin. A refusal text or an exception ends
 * as one log line and a null result, so a bad cache does not stop the load here; the caller
 * decides whether it can go on without one.
 */
#include <exception>
#include <system_error>

#include "platform/environment.h"
#include "scene/scene_log.h"
#include "scene/texture_bc.h"

namespace {
namespace load_bc_texture_cache_local {

std::string cacheRefusal(const texture_bc::CacheFile& cache, const std::filesystem::path& sceneFolder,
                         std::uint32_t textureSize, std::uint32_t layerCount, std::uint32_t faceChecksum) {
  std::string reason = texture_bc::checkSources(cache, sceneFolder);
  if (!reason.empty()) return reason;
  const int albedo = cache.findArray(1);
  if (albedo < 0) return "no albedo array";
  for (const texture_bc::ArrayEntry& entry : cache.arrays) {
    if (entry.size != textureSize || entry.layerCount != layerCount) return "array dimensions differ from materials.bin";
    if (entry.faceChecksum != faceChecksum) return "face checksum differs from materials.bin";
  }
  bool punchThrough = false;
  for (const texture_bc::LayerEntry& layer : cache.layers[static_cast<std::size_t>(albedo)])
    if (layer.flags & texture_bc::kLayerPunchThrough) punchThrough = true;
  // One punch-through layer obliges the whole albedo array to be BC1: with 12 layers, one of them
  // punch-through and only 11 in BC1, 11 differs from 12 and the cache is refused.
  if (punchThrough && cache.countLayers(albedo, texture_bc::kFormatBc1) != layerCount)
    return "mixed punch-through albedo";
  return {};
}

}  // namespace load_bc_texture_cache_local
}  // namespace

std::shared_ptr<texture_bc::CacheFile> loadBcTextureCache(const std::filesystem::path& sceneFolder,
                                                          std::uint32_t textureSize, std::uint32_t layerCount,
                                                          std::uint32_t faceChecksum) {
  const std::filesystem::path path = sceneFolder / "materials.k3bc";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) return nullptr;
  const std::optional<std::string> switchValue = platform::environmentValue("K3_TEXTURE_CACHE");
  // Only the first character counts, so "0" and "00" both turn the cache off; an unset or empty
  // variable leaves it on.
  if (switchValue && !switchValue->empty() && (*switchValue)[0] == '0') {
    scene_log::line("TEXTURE CACHE disabled by K3_TEXTURE_CACHE=0");
    return nullptr;
  }
  std::string reason;
  std::shared_ptr<texture_bc::CacheFile> cache;
  try {
    cache = std::make_shared<texture_bc::CacheFile>(texture_bc::readCacheFile(path));
    reason = load_bc_texture_cache_local::cacheRefusal(*cache, sceneFolder, textureSize, layerCount, faceChecksum);
  } catch (const std::exception& e) {
    reason = e.what();
  }
  if (reason.empty()) return cache;
  scene_log::line("TEXTURE CACHE ignored (" + reason + "), loading RGBA8 arrays");
  return nullptr;
}

/*
 * Loads a scene file with its failures turned into labelled errors, and records in each instance's
 * flag word which clippers cut it. makeAsset does its loading inside runSceneStage, so the
 * caller's label reaches the message. markClipperInstances is independent of both and can be
 * repeated on the same instances, because it clears the old mask first.
 */
#include "app/project_stage.h"

#include <algorithm>
#include <functional>
#include <new>
#include <string>

#include "gpu/adapter_memory.h"
#include "package/package_error.h"
#include "platform/json.h"

namespace player {

void runSceneStage(std::string_view label, const std::function<void()>& operation) {
  const std::string prefix = std::string(label) + ": ";
  try {
    operation();
  } catch (const k3pkg::PackageError&) {
    throw;
  } catch (const SceneDataError&) {
    // Rethrown as it is, so that nested stages do not put a second label before the message.
    throw;
  } catch (const platform::JsonError& e) {
    throw SceneDataError(prefix + e.message());
  } catch (const std::bad_alloc&) {
    throw SceneDataError(prefix + "not enough memory");
  } catch (const std::exception& e) {
    throw SceneDataError(prefix + e.what());
  }
}

std::unique_ptr<Asset> makeAsset(std::string_view label, const std::filesystem::path& scenePath) {
  // An adapter that cannot be asked counts as none: the loader then skips the memory verdict.
  AdapterMemory adapter;
  try {
    adapter = adapterMemory();
  } catch (const std::exception&) {
  }
  std::unique_ptr<Asset> asset;
  runSceneStage(label, [&] { asset = std::make_unique<Asset>(scenePath, adapter); });
  return asset;
}

void markClipperInstances(const std::vector<Clipper>& clippers, std::vector<InstanceRecord>& instances) {
  constexpr std::uint32_t kMaskBits = 0xFFu;
  for (InstanceRecord& instance : instances) instance.contributionAndFlags &= ~kMaskBits;
  const std::size_t count = instances.size();
  std::vector<char> inSpans(count);
  const std::size_t clipperCount = std::min<std::size_t>(clippers.size(), kMaxClippers);
  for (std::size_t i = 0; i < clipperCount; ++i) {
    const Clipper& clipper = clippers[i];
    if (!clipper.enabled) continue;
    const auto mode = static_cast<std::int32_t>(clipper.listMode);
    if (mode == 0) continue;
    // Modes 1 and 2 mark nothing without spans; any other mode works like 1 even then.
    if ((mode == 1 || mode == 2) && clipper.instances.empty()) continue;
    std::fill(inSpans.begin(), inSpans.end(), 0);
    for (const ClipperSpan& span : clipper.instances) {
      // With 4 instances, a span of first 2 and count 3 ends at min(5, 4) = 4 and marks 2 and 3.
      const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{span.first} + span.count, count);
      for (std::uint64_t k = span.first; k < end; ++k) inSpans[k] = 1;
    }
    const bool include = mode == 2;
    // The bit follows the list position, so a skipped clipper still uses up its bit: index 3 gives
    // 8.
    const std::uint32_t bit = 1u << i;
    for (std::size_t k = 0; k < count; ++k) {
      // Mode 2 marks the instances inside the spans, the other modes those outside.
      if ((inSpans[k] != 0) == include) instances[k].contributionAndFlags |= bit;
    }
  }
}

}  // namespace player

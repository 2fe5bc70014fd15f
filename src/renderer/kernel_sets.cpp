/*
 * Turns kernel base names into pipelines and fills the optional family slots. The ensure methods
 * and featureKernel each build a FamilyRequest and a key and pass both to requestFamily, which
 * checks the files, queues compiles that are not finished and then loads through loadPipeline.
 * loadPipeline records the path of what it returns, and hmrTwin later reads that path to find the
 * twin file. The folder, root signature, shadow mode and delta kernel must be set before a family
 * is requested, because names, keys and compiles are derived from them.
 */
#include "renderer/kernel_sets.h"

#include <chrono>
#include <exception>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "gpu/compute_pipeline.h"
#include "gpu/kernel_sets.h"
#include "gpu/pipeline_registry.h"
#include "platform/log_line.h"
#include "platform/text.h"

namespace {
namespace kernel_sets_local {

namespace fs = std::filesystem;

std::string fileNameOf(const fs::path& path) { return platform::logSafe(path.filename().string()); }

}  // namespace kernel_sets_local
}  // namespace

void KernelSets::setSource(std::filesystem::path folder, bool oct, bool diffuse) {
  folder_ = std::move(folder);
  octKernels_ = oct;
  diffuseKernels_ = diffuse;
}

void KernelSets::clearFeatureSlots() {
  for (KernelFamilySlot& slot : featureSlots_) slot = KernelFamilySlot{};
}

std::filesystem::path KernelSets::resolved(const std::filesystem::path& base) const {
  return gpu::kernelPathVariant(base, octKernels_, diffuseKernels_);
}

std::string KernelSets::traceName(bool delta, const std::string& part) const {
  return std::string(delta ? "ray-delta" : "ray") + (transparentShadows_ ? "-shadow" : "") + part + ".dxil";
}

std::int32_t KernelSets::familyKey() const {
  // One bit per setting, so each combination has its own key: diffuse with a delta kernel gives 4
  // + 8 = 12. No key is negative, so a fresh slot's INT32_MIN always counts as a new key.
  return (diffuseKernels_ ? 4 : 0) + (octKernels_ ? 2 : 0) + (transparentShadows_ ? 1 : 0) +
         (deltaPipeline_ ? 8 : 0);
}

ComPtr<ID3D12PipelineState> KernelSets::loadPipeline(ID3D12Device* device, const std::filesystem::path& kernelPath) {
  const std::filesystem::path path = resolved(kernelPath);
  ComPtr<ID3D12PipelineState> pipeline;
  // An unfinished background compile is waited for in get(), so this can block; with no future the
  // compile happens below on the calling thread.
  if (const auto future = gpu::PipelineRegistry::instance().futureFor(device, rootSignature_.Get(), path)) {
    try {
      pipeline = future->get();
    } catch (...) {
      // A failed or dropped background compile: compile here and report its own error.
    }
  }
  if (!pipeline) pipeline = gpu::compileComputePipeline(device, rootSignature_.Get(), path);
  // Locked after the compile, so that a long compile does not hold up readers of the paths.
  std::lock_guard lock(pipelineMutex_);
  pipelinePaths_[pipeline.Get()] = path;
  return pipeline;
}

bool KernelSets::isPipelineReady(ID3D12Device* device, const std::filesystem::path& kernelPath) const {
  const auto future = gpu::PipelineRegistry::instance().futureFor(device, rootSignature_.Get(), resolved(kernelPath));
  // A failed compile counts as ready too; loadPipeline then catches its error and compiles again.
  return future && future->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::filesystem::path KernelSets::pipelinePath(const ID3D12PipelineState* pipeline) const {
  std::lock_guard lock(pipelineMutex_);
  const auto it = pipelinePaths_.find(pipeline);
  return it == pipelinePaths_.end() ? std::filesystem::path{} : it->second;
}

bool KernelSets::registryServes(ID3D12Device* device) const {
  return gpu::PipelineRegistry::instance().serves(device, rootSignature_.Get());
}

bool KernelSets::requestFamily(ID3D12Device* device, KernelFamilySlot& slot, std::int32_t key,
                               const FamilyRequest& request, bool wait) {
  using namespace kernel_sets_local;
  // The old pipelines belong to another variant, shadow mode or delta state. Clearing missing as
  // well gives the new key's files a fresh test.
  if (key != slot.key) {
    slot.main = nullptr;
    slot.secondMain = nullptr;
    slot.delta = nullptr;
    slot.key = key;
    slot.missing = false;
  }
  const bool useDelta = deltaPipeline_.Get() != nullptr;
  const bool mainsLoaded = slot.main && (request.mains.size() < 2 || slot.secondMain);
  if (mainsLoaded && (!useDelta || slot.delta)) return true;
  // Stays set until the key changes, so the files are not tested and the line is not written again
  // each frame.
  if (slot.missing) return false;

  std::vector<fs::path> bases;
  for (const std::string& name : request.mains) bases.push_back(folder_ / name);
  if (useDelta) bases.push_back(folder_ / request.delta);
  std::vector<fs::path> paths;
  for (const fs::path& base : bases) {
    paths.push_back(resolved(base));
    if (!gpu::isKernelFilePresent(paths.back())) {
      slot.missing = true;
      const std::string line = request.missingStart + fileNameOf(paths.back()) + request.missingEnd;
      if (request.missingOnErrorStream) {
        platform::writeErrorLine(line);
      } else {
        platform::writeLogLine(line);
      }
      return false;
    }
  }

  // Takes the base paths because isPipelineReady resolves them itself, while enqueue below is
  // given the resolved ones.
  const auto allReady = [&] {
    for (const fs::path& base : bases) {
      if (!isPipelineReady(device, base)) return false;
    }
    return true;
  };
  // With wait set nothing is queued here: loadPipeline blocks on a running compile or compiles
  // itself. Otherwise the second check returns false unless all kernels are ready by then, and a
  // later call tests them again.
  if (!wait && !allReady()) {
    gpu::PipelineRegistry::enqueue(paths, 2, 0);
    if (!allReady()) return false;
  }

  slot.main = loadPipeline(device, bases[0]);
  if (request.mains.size() > 1) slot.secondMain = loadPipeline(device, bases[1]);
  // The delta was pushed last, so back() finds it after one main kernel or two.
  if (useDelta) slot.delta = loadPipeline(device, bases.back());
  // A filled slot returns early above, so this line is written once per filling, not once per
  // call.
  if (!request.successStart.empty() && (!request.successNeedsDelta || slot.delta)) {
    std::string line = request.successStart + fileNameOf(paths[0]);
    if (request.successNeedsDelta) line += " + delta";
    platform::writeLogLine(line);
  }
  return true;
}

KernelSets::FamilyRequest KernelSets::traceFamily(const std::string& part, const std::string& family,
                                                 const std::string& missingEnd) const {
  FamilyRequest request;
  request.mains = {traceName(false, part)};
  request.delta = traceName(true, part);
  request.missingStart = family + " kernels missing (";
  request.missingEnd = missingEnd;
  request.missingOnErrorStream = true;
  return request;
}

bool KernelSets::ensureAtmosphere(ID3D12Device* device, bool wait) {
  const FamilyRequest request = traceFamily("-fog", "ATMOSPHERE", "): fog / aerial perspective not rendered");
  return requestFamily(device, atmosphereSlot_, familyKey(), request, wait);
}

bool KernelSets::ensureSampler(ID3D12Device* device, bool wait) {
  const FamilyRequest request = traceFamily("-ld", "SAMPLER", "): accumulation keeps the xorshift stream");
  return requestFamily(device, samplerSlot_, familyKey(), request, wait);
}

bool KernelSets::ensureClipper(ID3D12Device* device, bool wait) {
  FamilyRequest request = traceFamily("-ld-clip", "CLIPPER", "): the section plane is not rendered");
  request.successStart = "CLIPPER kernels ";
  request.successNeedsDelta = true;
  return requestFamily(device, clipperSlot_, familyKey(), request, wait);
}

bool KernelSets::ensureFogPass(ID3D12Device* device, bool wait) {
  FamilyRequest request = traceFamily("-fogi", "FOG PASS", "): interactive fog keeps the -fog kernels");
  // Becomes mains[1] and so fills secondMain; the family still has a single delta kernel, the
  // "-fogi" one.
  request.mains.push_back(traceName(false, "-fogpass"));
  request.missingOnErrorStream = false;
  request.successStart = "FOG PASS kernels ";
  return requestFamily(device, fogPassSlot_, familyKey(), request, wait);
}

bool KernelSets::featureKernel(ID3D12Device* device, int variantIndex, int type, bool wait) {
  // Accepts the plain scene variant or oct and diffuse together, not one of them alone.
  if (octKernels_ != diffuseKernels_ || variantIndex < 0 || variantIndex > 1 || type < 0 || type > 3) return false;
  FamilyRequest request;
  request.mains = {gpu::featureKernelName(false, transparentShadows_, type, variantIndex)};
  request.delta = gpu::featureKernelName(true, transparentShadows_, type, variantIndex);
  request.missingStart = std::string("KERNEL") + gpu::coreKernelVariants[static_cast<std::size_t>(variantIndex)].suffix +
                         " missing (";
  request.missingEnd = "): not used";
  const std::int32_t key = (transparentShadows_ ? 1 : 0) + (deltaPipeline_ ? 8 : 0);
  // Four types to a variant: variant 1 with type 2 is slot 6.
  return requestFamily(device, featureSlots_[static_cast<std::size_t>(variantIndex * 4 + type)], key, request, wait);
}

void KernelSets::queueHmrTwins() {
  gpu::PipelineRegistry::instance().raiseBackgroundWorkers();
  // With either variant nothing is queued in advance; hmrTwin still asks for a twin when called.
  if (octKernels_ || diffuseKernels_) return;
  const std::vector<std::filesystem::path> twins = gpu::hmrTwinFiles(folder_, false, false, transparentShadows_);
  if (!twins.empty()) gpu::PipelineRegistry::enqueue(twins, 2, 0);
  platform::writeLogLine("KERNEL hmr twins queued=" + platform::formatUInt(twins.size()));
}

ID3D12PipelineState* KernelSets::hmrTwin(ID3D12Device* device, ID3D12PipelineState* pipeline, bool wait) {
  using namespace kernel_sets_local;
  if (!pipeline) return nullptr;
  for (;;) {
    // A stored null marks a twin that is missing or failed, so neither the file test nor the
    // compile is repeated.
    if (const auto known = hmrTwins_.find(pipeline); known != hmrTwins_.end()) return known->second.Get();
    fs::path path;
    {
      // The path is copied and the mutex released before the registry is called, so this lock is
      // not held during a compile or a wait.
      std::lock_guard lock(pipelineMutex_);
      const auto it = pipelinePaths_.find(pipeline);
      if (it == pipelinePaths_.end()) return nullptr;
      path = it->second;
    }
    const fs::path twin = gpu::withKernelSuffix(path, "-hmr");
    if (!gpu::isKernelFilePresent(twin)) {
      hmrTwins_[pipeline] = nullptr;
      platform::writeLogLine("KERNEL hmr twin missing: " + fileNameOf(twin));
      return nullptr;
    }
    gpu::PipelineRegistry& registry = gpu::PipelineRegistry::instance();
    ComPtr<ID3D12PipelineState> compiled;
    try {
      if (!registry.serves(device, rootSignature_.Get())) {
        // Nothing queued in the registry would ever serve this renderer: compile here, so the request ends.
        compiled = gpu::compileComputePipeline(device, rootSignature_.Get(), twin);
      } else {
        const auto future = registry.futureFor(device, rootSignature_.Get(), twin);
        if (!future) {
          gpu::PipelineRegistry::enqueue({twin}, 2, 0);
          if (!wait) return nullptr;
          continue;  // finds the queued job and waits for it
        }
        // Nothing is stored while the compile runs, so the next call asks again.
        if (!wait && future->wait_for(std::chrono::seconds(0)) != std::future_status::ready) return nullptr;
        // get() rethrows a failed compile's error, which the handler below logs and stores as
        // null.
        compiled = future->get();
      }
    } catch (const std::exception& e) {
      hmrTwins_[pipeline] = nullptr;
      platform::writeLogLine("KERNEL hmr twin FAILED " + fileNameOf(twin) + ": " + platform::logSafe(e.what()));
      return nullptr;
    }
    // The map's reference keeps the returned raw pointer valid after the local one goes.
    hmrTwins_[pipeline] = compiled;
    return compiled.Get();
  }
}

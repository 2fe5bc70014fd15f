// The renderer's optional kernel families and material-record twins. A family whose kernel file is
// not installed is switched off with one line per key; the frame then renders without the feature.

#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "gpu/compute_pipeline.h"
#include "gpu/kernel_sets.h"
#include "gpu/pipeline_registry.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/renderer.h"

namespace {

namespace fs = std::filesystem;

struct FamilyRequest {
  std::vector<std::string> mains;  // base names
  std::string delta;               // base name of the delta kernel
  std::string missingStart;        // the missing line up to the file name
  std::string missingEnd;          // the missing line after the file name
  bool missingOnErrorStream = false;
  std::string successStart;  // the success line before the first main file's name; empty: none
  bool successNeedsDelta = false;
};

std::string fileNameOf(const fs::path& path) { return platform::logSafe(path.filename().string()); }

bool requestFamily(Renderer& r, Renderer::KernelFamilySlot& slot, std::int32_t key, const FamilyRequest& request,
                   bool wait) {
  if (key != slot.key) {
    slot.main = nullptr;
    slot.secondMain = nullptr;
    slot.delta = nullptr;
    slot.key = key;
    slot.missing = false;
  }
  const bool useDelta = r.deltaPipeline.Get() != nullptr;
  const bool mainsLoaded = slot.main && (request.mains.size() < 2 || slot.secondMain);
  if (mainsLoaded && (!useDelta || slot.delta)) return true;
  if (slot.missing) return false;

  std::vector<fs::path> bases;
  for (const std::string& name : request.mains) bases.push_back(r.kernelFolder / name);
  if (useDelta) bases.push_back(r.kernelFolder / request.delta);
  std::vector<fs::path> resolved;
  for (const fs::path& base : bases) {
    resolved.push_back(gpu::kernelPathVariant(base, r.octKernels, r.diffuseKernels));
    if (!gpu::isKernelFilePresent(resolved.back())) {
      slot.missing = true;
      const std::string line = request.missingStart + fileNameOf(resolved.back()) + request.missingEnd;
      if (request.missingOnErrorStream) {
        platform::writeErrorLine(line);
      } else {
        platform::writeLogLine(line);
      }
      return false;
    }
  }

  const auto allReady = [&] {
    for (const fs::path& base : bases) {
      if (!r.isPipelineReady(base)) return false;
    }
    return true;
  };
  if (!wait && !allReady()) {
    gpu::PipelineRegistry::enqueue(resolved, 2, 0);
    if (!allReady()) return false;
  }

  slot.main = r.loadPipeline(bases[0]);
  if (request.mains.size() > 1) slot.secondMain = r.loadPipeline(bases[1]);
  if (useDelta) slot.delta = r.loadPipeline(bases.back());
  if (!request.successStart.empty() && (!request.successNeedsDelta || slot.delta)) {
    std::string line = request.successStart + fileNameOf(resolved[0]);
    if (request.successNeedsDelta) line += " + delta";
    platform::writeLogLine(line);
  }
  return true;
}

std::int32_t familyKey(const Renderer& r) {
  return (r.diffuseKernels ? 4 : 0) + (r.octKernels ? 2 : 0) + (r.transparentShadows ? 1 : 0) +
         (r.deltaPipeline ? 8 : 0);
}

// "ray" + shadow + part + ".dxil" and "ray-delta" + shadow + part + ".dxil".
std::string traceName(bool delta, bool shadow, const std::string& part) {
  return std::string(delta ? "ray-delta" : "ray") + (shadow ? "-shadow" : "") + part + ".dxil";
}

}  // namespace

bool Renderer::ensureAtmosphereKernels(bool wait) {
  FamilyRequest request;
  request.mains = {traceName(false, transparentShadows, "-fog")};
  request.delta = traceName(true, transparentShadows, "-fog");
  request.missingStart = "ATMOSPHERE kernels missing (";
  request.missingEnd = "): fog / aerial perspective not rendered";
  request.missingOnErrorStream = true;
  return requestFamily(*this, atmosphereSlot, familyKey(*this), request, wait);
}

bool Renderer::ensureSamplerKernels(bool wait) {
  FamilyRequest request;
  request.mains = {traceName(false, transparentShadows, "-ld")};
  request.delta = traceName(true, transparentShadows, "-ld");
  request.missingStart = "SAMPLER kernels missing (";
  request.missingEnd = "): accumulation keeps the xorshift stream";
  request.missingOnErrorStream = true;
  return requestFamily(*this, samplerSlot, familyKey(*this), request, wait);
}

bool Renderer::ensureClipperKernels(bool wait) {
  FamilyRequest request;
  request.mains = {traceName(false, transparentShadows, "-ld-clip")};
  request.delta = traceName(true, transparentShadows, "-ld-clip");
  request.missingStart = "CLIPPER kernels missing (";
  request.missingEnd = "): the section plane is not rendered";
  request.missingOnErrorStream = true;
  request.successStart = "CLIPPER kernels ";
  request.successNeedsDelta = true;
  return requestFamily(*this, clipperSlot, familyKey(*this), request, wait);
}

bool Renderer::ensureFogPassKernels(bool wait) {
  FamilyRequest request;
  request.mains = {traceName(false, transparentShadows, "-fogi"), traceName(false, transparentShadows, "-fogpass")};
  request.delta = traceName(true, transparentShadows, "-fogi");
  request.missingStart = "FOG PASS kernels missing (";
  request.missingEnd = "): interactive fog keeps the -fog kernels";
  request.successStart = "FOG PASS kernels ";
  return requestFamily(*this, fogPassSlot, familyKey(*this), request, wait);
}

bool Renderer::selectLightCacheKernels(int variant, bool finalRender) {
  if (variant < 0 || variant > 1) return false;
  const std::string part = variant == 0 ? "-lc" : "-lc-ld";
  FamilyRequest request;
  request.mains = {traceName(false, transparentShadows, part)};
  request.delta = traceName(true, transparentShadows, part);
  request.missingStart = "LIGHT CACHE kernels missing (";
  request.missingEnd = variant == 0 ? "): the viewport traces without the light cache" : "): samples 2+ keep the -lc kernels";
  request.missingOnErrorStream = true;
  // A registry that does not serve this renderer would never finish a background compile: load here.
  const bool wait = finalRender || !gpu::PipelineRegistry::instance().serves(device.Get(), rootSignature.Get());
  return requestFamily(*this, lightCache.kernelSlot(variant), familyKey(*this), request, wait);
}

bool Renderer::featureKernel(int variantIndex, int type, bool wait) {
  if (octKernels != diffuseKernels || variantIndex < 0 || variantIndex > 1 || type < 0 || type > 3) return false;
  FamilyRequest request;
  request.mains = {gpu::featureKernelName(false, transparentShadows, type, variantIndex)};
  request.delta = gpu::featureKernelName(true, transparentShadows, type, variantIndex);
  request.missingStart = std::string("KERNEL") + gpu::coreKernelVariants[static_cast<std::size_t>(variantIndex)].suffix +
                         " missing (";
  request.missingEnd = "): not used";
  const std::int32_t key = (transparentShadows ? 1 : 0) + (deltaPipeline ? 8 : 0);
  return requestFamily(*this, featureSlots[static_cast<std::size_t>(variantIndex * 4 + type)], key, request, wait);
}

void Renderer::queueHmrTwins() {
  gpu::PipelineRegistry::instance().raiseBackgroundWorkers();
  if (octKernels || diffuseKernels) return;
  const std::vector<fs::path> twins = gpu::hmrTwinFiles(kernelFolder, false, false, transparentShadows);
  if (!twins.empty()) gpu::PipelineRegistry::enqueue(twins, 2, 0);
  platform::writeLogLine("KERNEL hmr twins queued=" + platform::formatUInt(twins.size()));
}

ID3D12PipelineState* Renderer::hmrTwin(ID3D12PipelineState* pipeline, bool wait) {
  if (!pipeline) return nullptr;
  for (;;) {
    if (const auto known = hmrTwins.find(pipeline); known != hmrTwins.end()) return known->second.Get();
    fs::path path;
    {
      std::lock_guard lock(pipelineMutex);
      const auto it = pipelinePaths.find(pipeline);
      if (it == pipelinePaths.end()) return nullptr;
      path = it->second;
    }
    const fs::path twin = gpu::withKernelSuffix(path, "-hmr");
    if (!gpu::isKernelFilePresent(twin)) {
      hmrTwins[pipeline] = nullptr;
      platform::writeLogLine("KERNEL hmr twin missing: " + fileNameOf(twin));
      return nullptr;
    }
    gpu::PipelineRegistry& registry = gpu::PipelineRegistry::instance();
    ComPtr<ID3D12PipelineState> compiled;
    try {
      if (!registry.serves(device.Get(), rootSignature.Get())) {
        // Nothing queued in the registry would ever serve this renderer: compile here, so the request ends.
        compiled = gpu::compileComputePipeline(device.Get(), rootSignature.Get(), twin);
      } else {
        const auto future = registry.futureFor(device.Get(), rootSignature.Get(), twin);
        if (!future) {
          gpu::PipelineRegistry::enqueue({twin}, 2, 0);
          if (!wait) return nullptr;
          continue;  // finds the queued job and waits for it
        }
        if (!wait && future->wait_for(std::chrono::seconds(0)) != std::future_status::ready) return nullptr;
        compiled = future->get();
      }
    } catch (const std::exception& e) {
      hmrTwins[pipeline] = nullptr;
      platform::writeLogLine("KERNEL hmr twin FAILED " + fileNameOf(twin) + ": " + platform::logSafe(e.what()));
      return nullptr;
    }
    hmrTwins[pipeline] = compiled;
    return compiled.Get();
  }
}

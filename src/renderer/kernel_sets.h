#pragma once

// The trace kernels of one renderer: where its pipelines come from and the optional kernel families
// it has loaded. A family whose kernel file is not installed is switched off with one line per key;
// the frame then renders without the feature.
//
// Owns: the shared root signature, the kernel folder and the scene's kernel variant ("-oct",
// "-diffuse"), the shadow mode of the trace kernels and the delta kernel, the resolved path of every
// pipeline it loaded, the four family slots (atmosphere, sampler, section plane, fog pass), the eight
// feature-reduced slots and the material-record twins.
//
// Threads: the load thread while it constructs the renderer, then the UI (render) thread alone; the
// pipeline paths are guarded by a mutex of their own, taken after the pipeline registry's lock is
// released.
//
// Guarantees: every pipeline is loaded through loadPipeline, so its resolved path is known to the
// twins; a family slot holds pipelines only for the key it was filled for (a new key empties it and
// tests its files again); a twin, once found, failed or missing, is never asked for again.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/d3d12/d3d12.h"
#include "renderer/kernel_family_slot.h"

class KernelSets {
 public:
  // What one family asks for: its kernels (base names) and its log lines.
  struct FamilyRequest {
    std::vector<std::string> mains;  // base names
    std::string delta;               // base name of the delta kernel
    std::string missingStart;        // the missing line up to the file name
    std::string missingEnd;          // the missing line after the file name
    bool missingOnErrorStream = false;
    std::string successStart;  // the success line before the first main file's name; empty: none
    bool successNeedsDelta = false;
  };

  // The kernel folder and the scene's kernel variant: base names resolve to the "-oct" / "-diffuse"
  // files of the folder.
  void setSource(std::filesystem::path folder, bool oct, bool diffuse);
  // The root signature every trace kernel is compiled for.
  void setRootSignature(ComPtr<ID3D12RootSignature> rootSignature) { rootSignature_ = std::move(rootSignature); }
  // The trace kernels are the transparent-shadow ones ("-shadow" names) or the plain ones.
  void setShadowMode(bool transparent) { transparentShadows_ = transparent; }
  // The delta kernel the trace runs beside the main one (null: none).
  void setDeltaPipeline(ComPtr<ID3D12PipelineState> pipeline) { deltaPipeline_ = std::move(pipeline); }
  // Empties the feature-reduced slots (after a change of the trace kernels).
  void clearFeatureSlots();

  ID3D12RootSignature* rootSignature() const { return rootSignature_.Get(); }
  const std::filesystem::path& folder() const { return folder_; }
  bool octKernels() const { return octKernels_; }
  bool diffuseKernels() const { return diffuseKernels_; }
  bool transparentShadows() const { return transparentShadows_; }
  ID3D12PipelineState* deltaPipeline() const { return deltaPipeline_.Get(); }
  // The file a base path names for the scene's variant.
  std::filesystem::path resolved(const std::filesystem::path& base) const;
  // "ray" + shadow + part + ".dxil" (delta: "ray-delta" + ...) in the current shadow mode.
  std::string traceName(bool delta, const std::string& part) const;
  // The key of the families: the variant, the shadow mode and the delta kernel.
  std::int32_t familyKey() const;
  // The request of a trace family: its main and delta kernels of that part, missing lines "<family>
  // kernels missing (<file><missingEnd>" on the error stream, no success line.
  FamilyRequest traceFamily(const std::string& part, const std::string& family, const std::string& missingEnd) const;

  // The pipeline of a kernel (a base name): from the pipeline registry when it serves the device and
  // the root signature, otherwise compiled now. May block; throws the compile's error.
  ComPtr<ID3D12PipelineState> loadPipeline(ID3D12Device* device, const std::filesystem::path& kernelPath);
  // True when the registry serves the device and root signature and the kernel's compile has ended.
  bool isPipelineReady(ID3D12Device* device, const std::filesystem::path& kernelPath) const;
  // The resolved path a pipeline of loadPipeline came from (empty when it did not come from there).
  std::filesystem::path pipelinePath(const ID3D12PipelineState* pipeline) const;
  // True when the registry would ever serve this device and root signature.
  bool registryServes(ID3D12Device* device) const;

  // Fills the slot for the key: true when its pipelines are loaded and may be used now. Without wait,
  // kernels still compiling are queued and the answer is false until they are ready.
  bool requestFamily(ID3D12Device* device, KernelFamilySlot& slot, std::int32_t key, const FamilyRequest& request,
                     bool wait);
  bool ensureAtmosphere(ID3D12Device* device, bool wait);
  bool ensureSampler(ID3D12Device* device, bool wait);
  bool ensureClipper(ID3D12Device* device, bool wait);
  bool ensureFogPass(ID3D12Device* device, bool wait);
  // The feature-reduced kernels of variant 0 ("-core") or 1 ("-lean"), type 0 plain, 1 "-ld", 2 "-fog",
  // 3 "-fogi".
  bool featureKernel(ID3D12Device* device, int variantIndex, int type, bool wait);
  // Queues the material-record twins of the trace kernels and raises the background workers.
  void queueHmrTwins();
  // The material-record twin of a loaded pipeline (not owning), or null while it is missing, failed or
  // (without wait) still compiling.
  ID3D12PipelineState* hmrTwin(ID3D12Device* device, ID3D12PipelineState* pipeline, bool wait);

  const KernelFamilySlot& atmosphere() const { return atmosphereSlot_; }
  const KernelFamilySlot& sampler() const { return samplerSlot_; }
  const KernelFamilySlot& clipper() const { return clipperSlot_; }
  const KernelFamilySlot& fogPass() const { return fogPassSlot_; }
  const KernelFamilySlot& feature(int variantIndex, int type) const {
    return featureSlots_[static_cast<std::size_t>(variantIndex * 4 + type)];
  }

 private:
  ComPtr<ID3D12RootSignature> rootSignature_;
  std::filesystem::path folder_;
  bool octKernels_ = false;
  bool diffuseKernels_ = false;
  bool transparentShadows_ = false;
  ComPtr<ID3D12PipelineState> deltaPipeline_;
  mutable std::mutex pipelineMutex_;
  // The resolved kernel path each loaded pipeline came from.
  std::map<const ID3D12PipelineState*, std::filesystem::path> pipelinePaths_;
  KernelFamilySlot atmosphereSlot_;
  KernelFamilySlot samplerSlot_;
  KernelFamilySlot clipperSlot_;
  KernelFamilySlot fogPassSlot_;
  std::array<KernelFamilySlot, 8> featureSlots_;  // variant * 4 + type
  std::map<const ID3D12PipelineState*, ComPtr<ID3D12PipelineState>> hmrTwins_;
};

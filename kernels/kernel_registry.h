#pragma once

// The CPU kernels by entry name. A kernel runs once per thread group of a dispatch and handles every
// thread of its group itself. The built-in kernels are the ones the build writes kernel files for;
// tests and benchmarks may add their own at run time (no file is written for those).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kernels {

struct GroupId {
  std::uint32_t x = 0, y = 0, z = 0;
};

class DispatchContext;
using KernelFunction = void (*)(const DispatchContext&, GroupId);

// The file names the build writes for a kernel, beside its base name "NAME.dxil".
enum KernelForms : std::uint32_t {
  kBaseOnly = 0,
  kShadowForms = 1,  // also "NAME-shadow.dxil"
  kOctForms = 2,     // also "-oct" and "-oct-diffuse" before the extension (of every form)
  kDeltaForms = 4,   // also "NAME-delta" (before "-shadow"), the delta trace of the viewport denoiser
  kSamplerForms = 8, // also "-ld" (low-discrepancy stream) and "-ld-clip" (with section cuts) after "-shadow"
  kLightCacheForms = 32,  // also "-lc" and "-lc-ld" (the light cache) after "-shadow"
  kCausticForms = 64,     // also "-ld-caus" (caustic photons) after "-shadow"
  kFogForms = 128,   // also "-fog" and "-fogi" after "-shadow", and "-fogpass" for the forms without "-delta"
  kNoFile = 16,      // no file: reached only through kernel texts held in memory (a vendor library's passes)
};

struct KernelInfo {
  std::string name;
  KernelFunction function = nullptr;
  std::array<std::uint32_t, 3> threads{1, 1, 1};  // threads per group
  std::uint32_t forms = kBaseOnly;
};

// The kernel of this entry name, or null.
const KernelInfo* findKernel(std::string_view name);
// Adds a kernel (or replaces the one of the same name).
void registerKernel(const KernelInfo& kernel);
// The built-in kernels, in registration order.
std::vector<KernelInfo> builtInKernels();

// One kernel file: its name and its text.
struct KernelFile {
  std::string fileName;
  std::string text;
};

// The text of a kernel file: "halvane-cpu-kernel 1", "entry NAME", then one "variant WORD" line each.
std::string kernelFileText(std::string_view entry, const std::vector<std::string>& variants);
// Every kernel file of the built-in kernels, each name the naming rule forms for it.
std::vector<KernelFile> builtInKernelFiles();

// A parsed kernel file; false for an empty or malformed text.
struct KernelFileContents {
  std::string entry;
  std::vector<std::string> variants;
};
bool parseKernelFile(std::string_view text, KernelFileContents& out);

// The trace kernel ("ray") as built for plain x86-64, or as built for x86-64-v3 (null where the build
// has no such copy); the registry's "ray" is the second where the processor runs it.
KernelFunction traceKernelBuild(bool x86_64V3);

// Added to the registry by the kernel library itself.
void addGlareFftKernels(std::vector<KernelInfo>& kernels);
void addTraceKernels(std::vector<KernelInfo>& kernels);
void addImageKernels(std::vector<KernelInfo>& kernels);
void addNrdRelaxKernels(std::vector<KernelInfo>& kernels);
void addNrdComposeKernels(std::vector<KernelInfo>& kernels);
void addFsr3Kernels(std::vector<KernelInfo>& kernels);
void addFsrFrameKernels(std::vector<KernelInfo>& kernels);
void addNgxKernels(std::vector<KernelInfo>& kernels);
void addNgxFrameGenerationKernels(std::vector<KernelInfo>& kernels);
void addDlssInputKernels(std::vector<KernelInfo>& kernels);
void addLightCacheKernels(std::vector<KernelInfo>& kernels);
void addNeeVisibilityKernels(std::vector<KernelInfo>& kernels);
void addCloudKernels(std::vector<KernelInfo>& kernels);
void addRrEnergyKernels(std::vector<KernelInfo>& kernels);
void addCausticKernels(std::vector<KernelInfo>& kernels);

}  // namespace kernels

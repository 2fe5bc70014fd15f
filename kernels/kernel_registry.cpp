/*
 * Keeps a process-wide table of compute kernels and connects it to the CPU device through small
 * text files that stand in for compiled shaders. The table is filled on first use and can be
 * extended or overridden by name later. One path writes a text file per built-in kernel and
 * variant combination. The other parses such a text, looks up its entry name and hands the device
 * an object that can run the kernel. Both paths share one text format, so writer and parser must
 * change together.
 */
#include "kernels/kernel_registry.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "kernels/dispatch_context.h"
#include "platform/d3d12/kernel_library.h"

namespace kernels {

namespace {

using platform::cpu_device::DispatchState;
using platform::cpu_device::GroupRunner;
using platform::cpu_device::KernelGroup;

// A registered kernel as the device runs it.
struct Entry final : platform::cpu_device::LibraryKernel {
  KernelInfo info;

  explicit Entry(KernelInfo kernel) : info(std::move(kernel)) {}
  const std::string& entryName() const override { return info.name; }
  std::array<std::uint32_t, 3> threadsPerGroup() const override { return info.threads; }
  // The runner lives on this stack frame, so runGroups must be done with it before returning. Its
  // one context is built per dispatch and shared by the groups, which see it as const.
  void dispatch(const DispatchState& state, const std::function<void(const GroupRunner&)>& runGroups) const override {
    struct Runner final : GroupRunner {
      DispatchContext context;
      KernelFunction function;
      Runner(const DispatchState& state, const KernelInfo& kernel) : context(state, kernel), function(kernel.function) {}
      void runGroup(KernelGroup group) const override { function(context, GroupId{group.x, group.y, group.z}); }
    };
    const Runner runner(state, info);
    runGroups(runner);
  }
};

// The mutex guards the table once it is built. The first builtIn entries are the built-in kernels,
// and later additions go behind them, so entries must not be removed or reordered.
struct Registry {
  std::mutex mutex;
  std::deque<Entry> kernels;  // stable addresses
  std::size_t builtIn = 0;
};

// The static initialiser runs once, even with concurrent first callers. The table is never
// deleted, so pointers into it stay valid during static destruction.
Registry& registry() {
  static Registry* r = [] {
    auto* made = new Registry;
    std::vector<KernelInfo> list;
    addTraceKernels(list);
    addGlareFftKernels(list);
    addImageKernels(list);
    addNrdRelaxKernels(list);
    addNrdComposeKernels(list);
    addFsr3Kernels(list);
    addFsrFrameKernels(list);
    addNgxKernels(list);
    addNgxFrameGenerationKernels(list);
    addDlssInputKernels(list);
    addLightCacheKernels(list);
    addNeeVisibilityKernels(list);
    addCloudKernels(list);
    addRrEnergyKernels(list);
    addCausticKernels(list);
    for (KernelInfo& k : list) made->kernels.emplace_back(std::move(k));
    made->builtIn = made->kernels.size();
    return made;
  }();
  return *r;
}

constexpr std::string_view kMagic = "halvane-cpu-kernel 1";
constexpr std::size_t kMaxFileBytes = 4096;

// Accepts 1 to 64 characters. Uppercase letters, spaces and carriage returns fail, so a kernel
// whose name has them cannot be reached through a file.
bool validWord(std::string_view w) {
  if (w.empty() || w.size() > 64) return false;
  return std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

const KernelInfo* findKernel(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const Entry& k : r.kernels) {
    if (k.info.name == name) return &k.info;
  }
  return nullptr;
}

// An existing name is overwritten in place, so pointers already handed out see the new kernel. An
// overridden built-in also keeps its slot and still counts as built-in.
void registerKernel(const KernelInfo& kernel) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (Entry& k : r.kernels) {
    if (k.info.name == kernel.name) {
      k.info = kernel;
      return;
    }
  }
  r.kernels.emplace_back(kernel);
}

std::vector<KernelInfo> builtInKernels() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<KernelInfo> list;
  for (std::size_t i = 0; i < r.builtIn; ++i) list.push_back(r.kernels[i].info);
  return list;
}

std::string kernelFileText(std::string_view entry, const std::vector<std::string>& variants) {
  std::string text(kMagic);
  text += "\nentry ";
  text += entry;
  text += '\n';
  for (const std::string& v : variants) text += "variant " + v + "\n";
  return text;
}

// Each form is a list of variant words, starting from the empty form. The blocks run in a fixed
// order, which sets the word order in file names: kernel "k" with words delta and oct gives
// "k-delta-oct.dxil".
std::vector<KernelFile> builtInKernelFiles() {
  std::vector<KernelFile> files;
  for (const KernelInfo& k : builtInKernels()) {
    if (k.forms & kNoFile) continue;
    std::vector<std::vector<std::string>> forms{{}};
    if (k.forms & kDeltaForms) forms.push_back({"delta"});
    if (k.forms & kShadowForms) {
      // The count is taken before the loop because the body appends to the same vector. With delta
      // present, two forms become four: none, delta, shadow, delta-shadow.
      for (std::size_t i = 0, n = forms.size(); i < n; ++i) {
        std::vector<std::string> shadow = forms[i];
        shadow.push_back("shadow");
        forms.push_back(shadow);
      }
    }
    const std::size_t plain0 = forms.size();  // the delta and shadow forms
    if (k.forms & kSamplerForms) {
      for (std::size_t i = 0, n = forms.size(); i < n; ++i) {
        std::vector<std::string> ld = forms[i];
        ld.push_back("ld");
        std::vector<std::string> clip = ld;
        clip.push_back("clip");
        forms.push_back(ld);
        forms.push_back(clip);
      }
    }
    if (k.forms & kLightCacheForms) {
      // Stops at plain0 so that sampler forms are not combined with these words.
      for (std::size_t i = 0, n = plain0; i < n; ++i) {
        std::vector<std::string> lc = forms[i];
        lc.push_back("lc");
        std::vector<std::string> ld = lc;
        ld.push_back("ld");
        forms.push_back(lc);
        forms.push_back(ld);
      }
    }
    if (k.forms & kFogForms) {
      for (std::size_t i = 0, n = plain0; i < n; ++i) {
        for (const char* part : {"fog", "fogi", "fogpass"}) {
          // Checking the first word is enough because delta is only ever added to the empty form.
          // With four base forms this block adds 4 * 3 - 2 = 10.
          if (part == std::string_view("fogpass") && !forms[i].empty() && forms[i][0] == "delta") continue;
          std::vector<std::string> fog = forms[i];
          fog.push_back(part);
          forms.push_back(fog);
        }
      }
    }
    if (k.forms & kCausticForms) {
      for (std::size_t i = 0, n = plain0; i < n; ++i) {
        std::vector<std::string> caus = forms[i];
        caus.push_back("ld");
        caus.push_back("caus");
        forms.push_back(caus);
      }
    }
    // Counts everything built so far, so oct applies to all of it and triples the total: 12 forms
    // become 36.
    const std::size_t plain = forms.size();
    if (k.forms & kOctForms) {
      for (std::size_t i = 0; i < plain; ++i) {
        std::vector<std::string> oct = forms[i];
        oct.push_back("oct");
        std::vector<std::string> diffuse = oct;
        diffuse.push_back("diffuse");
        forms.push_back(oct);
        forms.push_back(diffuse);
      }
    }
    for (const std::vector<std::string>& words : forms) {
      std::string name = k.name;
      for (const std::string& w : words) name += "-" + w;
      files.push_back({name + ".dxil", kernelFileText(k.name, words)});
    }
  }
  return files;
}

// On false, out may already hold the entry and some variants, so its contents count only on true.
bool parseKernelFile(std::string_view text, KernelFileContents& out) {
  out = {};
  if (text.empty() || text.size() > kMaxFileBytes) return false;
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    // A final newline leaves the text empty and adds no line, while a blank line in between is
    // kept and fails the checks below.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  if (lines.size() < 2 || lines[0] != kMagic) return false;
  if (lines[1].substr(0, 6) != "entry " || !validWord(lines[1].substr(6))) return false;
  out.entry = lines[1].substr(6);
  for (std::size_t i = 2; i < lines.size(); ++i) {
    // The prefix test comes first because substr(8) throws on a line shorter than 8 characters.
    if (lines[i].substr(0, 8) != "variant " || !validWord(lines[i].substr(8))) return false;
    out.variants.emplace_back(lines[i].substr(8));
  }
  return true;
}

}  // namespace kernels

namespace platform::cpu_device {

namespace {

class RegistryLibrary final : public KernelLibrary {
 public:
  // Null means malformed text, an unknown entry or a kernel without a function; variants is then
  // left untouched. The returned pointer outlives the lock because deque entries do not move.
  const LibraryKernel* kernelOfFile(std::string_view text, std::vector<std::string>& variants) const override {
    kernels::KernelFileContents contents;
    if (!kernels::parseKernelFile(text, contents)) return nullptr;
    kernels::Registry& r = kernels::registry();
    std::lock_guard lock(r.mutex);
    for (const kernels::Entry& k : r.kernels) {
      if (k.info.name != contents.entry) continue;
      if (!k.info.function) return nullptr;
      variants = std::move(contents.variants);
      return &k;
    }
    return nullptr;
  }
};

}  // namespace

const KernelLibrary& kernelLibrary() {
  static const RegistryLibrary library;
  return library;
}

}  // namespace platform::cpu_device

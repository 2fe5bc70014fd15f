/*
 * Builds kernel file names from suffixes and works out which of those files exist in a kernel
 * folder. The name helpers feed addKernelVariant and addKernelIfPresent, through which
 * kernelFilesForWarmup assembles its ordered list without duplicates. Names that are not on disk
 * are skipped quietly, so a folder may hold a subset of the inventory. The inventory itself is a
 * fixed table that never looks at the disk.
 */
#include "gpu/kernel_sets.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/environment.h"

namespace gpu {

namespace fs = std::filesystem;

fs::path withKernelSuffix(const fs::path& path, const std::string& suffix) {
  // Only the last extension is split off and the folder is kept: "k/ray.dxil" with "-oct" becomes
  // "k/ray-oct.dxil".
  fs::path name = path.stem();
  name += suffix;
  name += path.extension();
  return path.parent_path() / name;
}

fs::path kernelPathVariant(const fs::path& path, bool oct, bool diffuse) {
  fs::path out = path;
  // The order of the two steps is part of the file name: both flags give "ray-oct-diffuse.dxil",
  // never "-diffuse-oct".
  if (oct) out = withKernelSuffix(out, "-oct");
  if (diffuse) out = withKernelSuffix(out, "-diffuse");
  return out;
}

bool isKernelFilePresent(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // Tested before error, because a missing file may set the error code too, and absence is a
  // normal answer here rather than a failure.
  if (status.type() == fs::file_type::not_found) return false;
  if (error) throw fs::filesystem_error("Cannot test the kernel file", path, error);
  return status.type() == fs::file_type::regular;
}

CoreKernelFlags coreKernelVariant() {
  CoreKernelFlags flags;
  const std::optional<std::string> read = platform::environmentValue("HALVANE_CORE_KERNELS");
  if (!read) return flags;
  const std::string& value = *read;
  // Off needs the whole value to be "0", while the two words are searched anywhere in it, so
  // "alternate,lean" sets both flags.
  flags.off = value == "0";
  flags.alternate = value.find("alternate") != std::string::npos;
  flags.lean = value.find("lean") != std::string::npos;
  return flags;
}

std::string featureKernelName(bool delta, bool shadow, int type, int variantIndex) {
  static const char* const kTypeParts[4] = {"", "-ld", "-fog", "-fogi"};
  std::string name = delta ? "ray-delta" : "ray";
  if (shadow) name += "-shadow";
  // Out-of-range numbers are clamped to the nearest valid index instead of reading past the
  // tables. Example: delta, shadow, type 2 and variant 1 give "ray-delta-shadow-fog-lean.dxil".
  name += kTypeParts[std::clamp(type, 0, 3)];
  name += coreKernelVariants[static_cast<std::size_t>(std::clamp(variantIndex, 0, 1))].suffix;
  return name + ".dxil";
}

const std::vector<KernelFileGroup>& kernelFileInventory() {
  // Built once on the first call, which C++ makes thread-safe for a local static; the returned
  // reference stays valid until the process ends.
  static const std::vector<KernelFileGroup> inventory = [] {
    std::vector<std::string> reduced;
    for (int variant = 0; variant < 2; ++variant) {
      for (int delta = 0; delta < 2; ++delta) {
        for (int shadow = 0; shadow < 2; ++shadow) {
          // Two variants, delta on or off, shadow on or off and four types make 32 names,
          // generated by the same function that forms a single name, so the two cannot drift
          // apart.
          for (int type = 0; type < 4; ++type) reduced.push_back(featureKernelName(delta, shadow, type, variant));
        }
      }
    }
    return std::vector<KernelFileGroup>{
        {"main trace",
         {"ray.dxil", "ray-shadow.dxil", "ray-delta.dxil", "ray-delta-shadow.dxil", "ray-wave-shade.dxil",
          "ray-wave-shade-shadow.dxil"}},
        {"atmosphere", {"ray-fog.dxil", "ray-shadow-fog.dxil", "ray-delta-fog.dxil", "ray-delta-shadow-fog.dxil"}},
        {"sampler", {"ray-ld.dxil", "ray-shadow-ld.dxil", "ray-delta-ld.dxil", "ray-delta-shadow-ld.dxil"}},
        {"clipper",
         {"ray-ld-clip.dxil", "ray-shadow-ld-clip.dxil", "ray-delta-ld-clip.dxil", "ray-delta-shadow-ld-clip.dxil"}},
        {"fog pass",
         {"ray-fogi.dxil", "ray-shadow-fogi.dxil", "ray-delta-fogi.dxil", "ray-delta-shadow-fogi.dxil",
          "ray-fogpass.dxil", "ray-shadow-fogpass.dxil"}},
        {"feature-reduced", std::move(reduced)},
        {"light cache",
         {"ray-lc.dxil", "ray-shadow-lc.dxil", "ray-delta-lc.dxil", "ray-delta-shadow-lc.dxil", "ray-lc-ld.dxil",
          "ray-shadow-lc-ld.dxil", "ray-delta-lc-ld.dxil", "ray-delta-shadow-lc-ld.dxil", "light-cache-begin.dxil",
          "light-cache-resolve.dxil"}},
        {"caustics",
         {"ray-ld-caus.dxil", "ray-shadow-ld-caus.dxil", "ray-delta-ld-caus.dxil", "ray-delta-shadow-ld-caus.dxil",
          "caustic-photons.dxil", "caustic-clear.dxil"}},
        {"material-record twins", {"ray-hmr.dxil", "ray-shadow-hmr.dxil", "ray-ld-hmr.dxil", "ray-shadow-ld-hmr.dxil"}},
        {"image kernels",
         {"ray-filter.dxil", "ray-tonemap.dxil", "ray-nrd-compose.dxil", "post-bloom-down.dxil", "post-bloom-up.dxil",
          "post-glare.dxil", "post-composite.dxil", "exposure-meter.dxil", "post-glare-gather.dxil",
          "post-glare-fft.dxil", "post-glare-multiply.dxil", "post-glare-kernel.dxil", "post-glare-coverage.dxil"}},
        {"other passes",
         {"adaptive-reset.dxil", "adaptive-count.dxil", "adaptive-accumulate.dxil", "adaptive-evaluate.dxil",
          "nee-visibility-begin.dxil", "nee-visibility-resolve.dxil", "rr-energy-cells.dxil", "rr-energy-tiles.dxil",
          "rr-energy-apply.dxil", "selection-outline-mask.dxil", "selection-outline-draw.dxil",
          "sky-clouds-noise-base.dxil", "sky-clouds-noise-detail.dxil", "sky-clouds-map.dxil",
          "sky-clouds-ground-sum.dxil", "sky-clouds-ground-fill.dxil", "sky-clouds-backdrop.dxil",
          "sky-clouds-shadow.dxil", "fsr-inputs.dxil", "fsr-display.dxil", "dlss-inputs.dxil"}},
    };
  }();
  return inventory;
}

std::vector<fs::path> hmrTwinFiles(const fs::path& folder, bool oct, bool diffuse, bool shadow) {
  std::vector<fs::path> files;
  // The twins have no "-oct" or "-diffuse" builds, so such a scene gets an empty list without a
  // disk check.
  if (oct || diffuse) return files;
  for (const char* name : shadow ? std::array{"ray-shadow-hmr.dxil", "ray-shadow-ld-hmr.dxil"}
                                 : std::array{"ray-hmr.dxil", "ray-ld-hmr.dxil"}) {
    // Each file is tested on its own, so the result may hold none, one or both.
    if (isKernelFilePresent(folder / name)) files.push_back(folder / name);
  }
  return files;
}

void addKernelIfPresent(std::vector<fs::path>& list, const fs::path& path) {
  // The list is searched before the disk is asked. A path added earlier keeps its place, so the
  // first section that names a file decides its position. Paths are compared as written, not by
  // the file they lead to.
  if (std::find(list.begin(), list.end(), path) != list.end()) return;
  if (isKernelFilePresent(path)) list.push_back(path);
}

void addKernelVariant(std::vector<fs::path>& list, const fs::path& folder, const std::string& name, bool oct,
                      bool diffuse) {
  addKernelIfPresent(list, kernelPathVariant(folder / name, oct, diffuse));
}

// Works through five sections in order of position in the result. Sections overlap on purpose or
// by family, and addKernelIfPresent drops the repeats.
std::vector<fs::path> kernelFilesForWarmup(const fs::path& folder, bool oct, bool diffuse, bool shadow, bool all,
                                           std::int32_t coreMask) {
  std::vector<fs::path> list;
  std::vector<std::pair<bool, bool>> pairs;
  if (all) {
    // With all, the caller's oct and diffuse are ignored: the pair with both suffixes comes first,
    // then the plain one.
    pairs = {{true, true}, {false, false}};
  } else {
    pairs = {{oct, diffuse}};
  }
  const bool shadowForms = shadow || all;

  // 1. The main trace kernels.
  for (const auto& [o, d] : pairs) {
    addKernelVariant(list, folder, "ray.dxil", o, d);
    // The delta kernels are listed here only for diffuse pairs.
    if (d) {
      addKernelVariant(list, folder, "ray-delta.dxil", o, d);
      if (shadowForms) addKernelVariant(list, folder, "ray-delta-shadow.dxil", o, d);
    }
    if (shadowForms) addKernelVariant(list, folder, "ray-shadow.dxil", o, d);
  }

  // 2. The feature-reduced builds.
  for (const auto& [o, d] : pairs) {
    // Reduced builds are looked up only with both suffixes or with neither; an oct-only pair adds
    // nothing in this section.
    if (o != d) continue;
    for (int index = 0; index < 2; ++index) {
      // A mask of 1 takes "-core", 2 takes "-lean", 3 takes both and 0 skips the section.
      if (!(coreMask & (1 << index))) continue;
      const std::string x = coreKernelVariants[static_cast<std::size_t>(index)].suffix;
      // The reduced suffix goes before the pair's suffixes: "ray-shadow" with "-core" and both
      // flags becomes "ray-shadow-core-oct-diffuse.dxil".
      const auto add = [&](const std::string& stem) { addKernelVariant(list, folder, stem + x + ".dxil", o, d); };
      add("ray");
      if (d) add("ray-delta");
      if (shadowForms) {
        add("ray-shadow");
        if (d) add("ray-delta-shadow");
      }
      if (!all) continue;
      // The "-ld" names are tried for "-core" with both pairs, but for "-lean" only with the plain
      // pair.
      if (index == 0 || !d) {
        // Past the check on all, the shadow forms are wanted anyway, so they are added without
        // testing shadowForms again.
        add("ray-ld");
        add("ray-shadow-ld");
        if (d) {
          add("ray-delta-ld");
          add("ray-delta-shadow-ld");
        }
      }
      for (const char* part : {"-fog", "-fogi"}) {
        add(std::string("ray") + part);
        add(std::string("ray-shadow") + part);
        if (d) {
          add(std::string("ray-delta") + part);
          add(std::string("ray-delta-shadow") + part);
        }
      }
    }
  }

  // 3. The twins and the optional families.
  if (all) {
    for (const char* name : {"ray-hmr.dxil", "ray-shadow-hmr.dxil", "ray-ld-hmr.dxil", "ray-shadow-ld-hmr.dxil"}) {
      // Added without a variant lookup, since the twins exist only under their plain names.
      addKernelIfPresent(list, folder / name);
    }
    static const char* const kFamilies[] = {
        "ray-fog.dxil",        "ray-shadow-fog.dxil",     "ray-delta-fog.dxil",        "ray-delta-shadow-fog.dxil",
        "ray-fogi.dxil",       "ray-shadow-fogi.dxil",    "ray-delta-fogi.dxil",       "ray-delta-shadow-fogi.dxil",
        "ray-fogpass.dxil",    "ray-shadow-fogpass.dxil", "ray-ld.dxil",               "ray-shadow-ld.dxil",
        "ray-delta-ld.dxil",   "ray-delta-shadow-ld.dxil", "ray-lc.dxil",              "ray-shadow-lc.dxil",
        "ray-delta-lc.dxil",   "ray-delta-shadow-lc.dxil", "ray-lc-ld.dxil",           "ray-shadow-lc-ld.dxil",
        "ray-delta-lc-ld.dxil", "ray-delta-shadow-lc-ld.dxil"};
    for (const auto& [o, d] : pairs) {
      // Here the delta names are tried for the plain pair too, unlike in the sections above; those
      // not on disk drop out.
      for (const char* name : kFamilies) addKernelVariant(list, folder, name, o, d);
    }
  }

  // 4. The image kernels of the trace.
  for (const auto& [o, d] : pairs) {
    for (const char* name : {"ray-filter.dxil", "ray-tonemap.dxil", "ray-nrd-compose.dxil"}) {
      // These three follow the pair's suffixes, whereas the post-processing kernels below have one
      // form for every scene.
      addKernelVariant(list, folder, name, o, d);
    }
  }

  // 5. Post-processing.
  for (const char* name : {"post-bloom-down.dxil", "post-bloom-up.dxil", "post-glare.dxil", "post-composite.dxil",
                           "exposure-meter.dxil", "post-glare-gather.dxil", "post-glare-fft.dxil",
                           "post-glare-multiply.dxil", "post-glare-kernel.dxil", "post-glare-coverage.dxil"}) {
    addKernelIfPresent(list, folder / name);
  }
  return list;
}

}  // namespace gpu

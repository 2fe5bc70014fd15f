#include "gpu/kernel_sets.h"

namespace gpu {

namespace {

std::filesystem::path withSuffix(const std::filesystem::path& path, const char* suffix) {
  std::filesystem::path name = path.stem();
  name += suffix;
  name += path.extension();
  return path.parent_path() / name;
}

}  // namespace

std::filesystem::path kernelPathVariant(const std::filesystem::path& path, bool oct, bool diffuse) {
  std::filesystem::path out = path;
  if (oct) out = withSuffix(out, "-oct");
  if (diffuse) out = withSuffix(out, "-diffuse");
  return out;
}

}  // namespace gpu

// Every scene-file reader, through a whole scene load: the first byte picks the file (fixtures.h),
// the rest is its content, dropped into a prepared scene folder that is restored after the load.
#include <cstddef>
#include <cstdint>
#include <map>

#include "fuzz_support.h"
#include "platform/environment.h"
#include "scene/asset.h"
#include "fixtures.h"

namespace {

struct Folder {
  std::filesystem::path path;
  std::map<std::string, std::string> files;
};

Folder& preparedFolder(bool newTag) {
  static Folder folders[2];
  Folder& folder = folders[newTag ? 1 : 0];
  if (folder.path.empty()) {
    folder.path = fuzzsupport::scratchFolder() / (newTag ? "scene-olm5" : "scene-olm2");
    for (auto& [name, bytes] : fuzzscene::preparedScene(newTag)) {
      fuzzsupport::writeBytes(folder.path / name, bytes);
      folder.files.emplace(name, std::move(bytes));
    }
  }
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A machine on which the small scene always fits, whatever this one has.
  platform::setEnvironment("HALVANE_CAPACITY_GPU_MB", "4096");
  platform::setEnvironment("HALVANE_CAPACITY_SHARED_MB", "512");
  platform::setEnvironment("HALVANE_CAPACITY_RAM_MB", "8192");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string name = fuzzscene::kSceneFiles[(data[0] & ~fuzzscene::kNewTagFolder) % fuzzscene::kSceneFiles.size()];
  Folder& folder = preparedFolder((data[0] & fuzzscene::kNewTagFolder) != 0);
  // A preview stub is read only where the full material file is missing.
  const bool preview = name == "materials.preview";
  if (preview) std::filesystem::remove(folder.path / "materials.bin");
  fuzzsupport::writeBytes(folder.path / name, fuzzsupport::asText(data + 1, size - 1));
  fuzzsupport::expectOnlyRefusals([&] { const Asset asset(folder.path / "scene.olr"); });
  const auto original = folder.files.find(name);
  if (original != folder.files.end())
    fuzzsupport::writeBytes(folder.path / name, original->second);
  else
    std::filesystem::remove(folder.path / name);
  if (preview) fuzzsupport::writeBytes(folder.path / "materials.bin", folder.files.at("materials.bin"));
  return 0;
}

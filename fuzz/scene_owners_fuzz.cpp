// The scene owners index, scene.owners.json beside the scene: it never fails (any problem gives the
// mesh-based index), so nothing may escape it.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "scene/scene_objects.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path folder = fuzzsupport::scratchFolder() / "owners";
  fuzzsupport::writeBytes(folder / "scene.owners.json", fuzzsupport::asText(data, size));
  fuzzsupport::expectNoExceptions([&] {
    std::string reason;
    const SceneObjects objects = loadSceneObjects(folder / "scene.olr", {0, 1, 0, 2, 1, 0}, 3, &reason);
    std::vector<std::uint32_t> all(objects.owners.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint32_t>(i);
    (void)objects.instanceRanges(all);
    if (!objects.owners.empty()) (void)objects.findOwner(objects.owners.front().key);
  });
  return 0;
}

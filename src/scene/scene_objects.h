#pragma once

// The scene owners index: the objects of the host application that a scene was exported from, the
// instance ranges each one covers and groups of them, built from scene.owners.json next to the
// scene file, or with one owner per unique mesh when that file is missing or does not fit.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

struct SceneObjects {
  struct Range {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    bool operator==(const Range&) const = default;
  };
  struct Owner {
    std::string displayName;
    std::string key;
    std::uint32_t groupIndex = 0;
    std::uint32_t kind = 0;  // 0 object, 1 instancer, 2 mesh
    std::vector<Range> ranges;
    std::uint64_t instanceTotal = 0;
  };
  struct Group {
    std::string displayName;
    std::vector<std::uint32_t> members;
  };
  struct InstanceSpan {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::uint32_t owner = 0;
  };

  std::vector<Owner> owners;
  std::vector<Group> groups;
  std::string source;  // "scene.owners.json" or "meshes"
  std::uint32_t instanceCount = 0;
  std::vector<InstanceSpan> instanceIndex;

  // Index of the first owner whose key has the same UTF-16 code units, or -1.
  int findOwner(const std::string& key) const;
  // The ranges of these owners, sorted by first instance and merged; unknown indices are skipped.
  std::vector<Range> instanceRanges(const std::vector<std::uint32_t>& ownerIndices) const;
};

// Never fails: any problem with scene.owners.json gives the mesh-based index, and the reason when
// one is asked for.
SceneObjects loadSceneObjects(const std::filesystem::path& scenePath, const std::vector<std::uint32_t>& instanceMeshes,
                              std::uint32_t meshCount, std::string* reason = nullptr);

// The layer name of an object name without the host's numbering ("Chair_012" gives "Chair").
std::string derivedLayerName(const std::string& name);

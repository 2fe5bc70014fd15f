#pragma once

// The package model: the parsed manifest, the options of opening a package and its result.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace k3pkg {

struct ManifestCamera {
  std::int32_t index = -1;  // negative means missing
  std::string name;
  std::string group;
  std::string thumbnail;  // package-relative path or empty
};

struct ManifestMood {
  std::string name;
  std::string kind;  // "sceneState" or "lightingPreset"
  std::string source;
};

struct ManifestFile {
  std::string path;  // package-relative, "/" separated
  std::uint64_t bytes = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits, compared byte for byte
  std::uint64_t writeTime = 0;  // FILETIME; 0 means none
  std::string role;
};

struct ManifestLogo {
  std::string file;
  std::string corner = "bottom-right";
  float sizePercent = 12.0f;  // kept within 2 to 40
  float opacity = 0.85f;      // kept within 0.1 to 1
  bool onLoading = true;
  bool watermark = true;
};

struct Manifest {
  std::string format = "OrlentoScenePackage";
  std::int32_t formatVersion = 1;
  std::string title;
  std::string createdUtc;
  std::string createdBy;
  std::string project = "scene/project.ostudio";
  std::string cover;
  std::vector<ManifestCamera> cameras;
  std::int32_t homeCamera = -1;
  std::vector<ManifestMood> moods;
  std::string defaultQuality = "balanced";
  std::uint32_t defaultWidth = 1920;
  std::uint32_t defaultHeight = 1080;
  std::uint64_t minVramMb = 0;
  std::uint64_t recommendedVramMb = 0;
  std::uint64_t meshes = 0;
  std::uint64_t instances = 0;
  std::uint64_t triangles = 0;
  std::uint64_t instancedTriangles = 0;
  std::uint64_t textureLayers = 0;
  std::uint64_t textureSize = 0;
  std::int32_t materialCacheVersion = 0;
  ManifestLogo logo;
  bool saveCamera = true;
  bool focalLength = true;
  bool verticalCorrection = true;
  bool video = true;
  bool moveSun = true;
  std::string kind = "scene";
  std::string appVersion;
  std::string prepareVersion;  // JSON text of an object
  std::string sourceHost;
  std::string sourceDocument;
  std::string sourceScene;
  std::string sourceSceneKey;
  std::vector<ManifestFile> files;

  // Sum of bytes over files (wraps only for sums beyond 64 bits, which the opener refuses).
  std::uint64_t totalBytes() const;
};

class CacheEntryLock;

using ProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;
using StatusCallback = std::function<void(const std::string& status)>;

// A manifest read before the open, with the SHA-256 digest (lower-case hexadecimal) of its bytes.
struct ParsedManifest {
  Manifest manifest;
  std::string sha256;
};

struct OpenOptions {
  std::filesystem::path cacheFolder;  // empty: packageCacheRoot()
  bool verifyHashes = false;
  std::int32_t keepCount = 3;
  ProgressCallback onProgress;
  StatusCallback onStatus;
  // The manifest as the caller read it: the open takes it instead of parsing the manifest again
  // when the bytes it reads have the same digest (else it parses what it read).
  std::shared_ptr<const ParsedManifest> parsedManifest;
};

struct OpenedPackage {
  Manifest manifest;
  std::filesystem::path packagePath;
  std::filesystem::path contentFolder;
  bool archive = false;
  bool cacheHit = false;
  std::string cacheKey;
  double prepareSeconds = 0.0;
  std::uint64_t unpackedBytes = 0;
  // For archives: the shared lock on the cache entry's marker, which keeps other processes from
  // pruning or replacing the entry while this package (or a copy of this record) is open.
  std::shared_ptr<CacheEntryLock> entryLock;
};

}  // namespace k3pkg

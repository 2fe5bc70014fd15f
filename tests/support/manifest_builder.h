#pragma once

// Builds manifest.json texts and whole package archives or folders for tests.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

std::string sha256HexOf(const std::string& data);

class ManifestBuilder {
 public:
  ManifestBuilder();

  // Sets any top-level key to a JSON value given as text ("\"x\"", "3", "[1,2]", "{...}").
  ManifestBuilder& setRaw(const std::string& key, const std::string& jsonValue);
  // Removes a top-level key (for "absent" cases).
  ManifestBuilder& remove(const std::string& key);
  ManifestBuilder& title(const std::string& text);
  ManifestBuilder& project(const std::string& path);
  ManifestBuilder& defaultResolution(int width, int height);
  ManifestBuilder& camera(int index, const std::string& name, const std::string& group = "");
  ManifestBuilder& mood(const std::string& name, const std::string& kind = "sceneState");
  // Lists a file with its real size and SHA-256 (the payload is kept for writing the package).
  ManifestBuilder& file(const std::string& path, const std::string& data);
  // The same with the file's last-write time (a Windows file time) that unpacking gives it.
  ManifestBuilder& file(const std::string& path, const std::string& data, std::uint64_t writeTime);
  // Lists a file with given size and digest, without a payload of its own.
  ManifestBuilder& fileEntry(const std::string& path, std::int64_t bytes, const std::string& sha256);

  // Leaves the "files" key out of the text altogether.
  ManifestBuilder& omitFiles();

  std::string json() const;
  const std::vector<std::pair<std::string, std::string>>& payloads() const { return payloads_; }

  // manifest.json first, then every payload, stored.
  void writeArchive(const std::filesystem::path& path, bool zip64 = false) const;
  // manifest.json and every payload below folder.
  void writeFolder(const std::filesystem::path& folder) const;

 private:
  std::vector<std::pair<std::string, std::string>> keys_;  // key, JSON text, in insertion order
  std::vector<std::string> cameras_, moods_, files_;
  std::vector<std::pair<std::string, std::string>> payloads_;
  std::vector<std::pair<std::string, std::uint64_t>> writeTimes_;
  bool omitFiles_ = false;
};

}  // namespace testsupport

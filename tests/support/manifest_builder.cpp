/*
 * Collects manifest keys, list entries and file contents, and turns them into a manifest text, a
 * ZIP archive or a folder. Values become JSON text as they are added, so json() only joins pieces
 * and both writers call it for manifest.json. Cameras, moods and files stay apart from the
 * top-level keys until then, so a raw key of the same name takes the place of the gathered list. A
 * file added with its data also leaves a payload for the writers, while a bare entry can name a
 * file that the package does not contain.
 */
#include "support/manifest_builder.h"

#include <openssl/evp.h>

#include <fstream>
#include <stdexcept>

#include "platform/files.h"
#include "support/zip_writer.h"

namespace testsupport {
namespace {

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static const char* hex = "0123456789abcdef";
      out += "\\u00";
      out.push_back(hex[(c >> 4) & 0xF]);
      out.push_back(hex[c & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

// The items must already be JSON text, since nothing is quoted here; no items give [].
std::string join(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

void writeBytes(const std::filesystem::path& path, const std::string& data) {
  // Payload paths may have folders in them, such as scene/project.ostudio, and opening a stream
  // does not create them.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("cannot write test file " + path.string());
}

}  // namespace

// EVP_Digest sets length to 32 for SHA-256, so the result is 64 lower-case hex digits.
std::string sha256HexOf(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

ManifestBuilder::ManifestBuilder() {
  setRaw("format", "\"OrlentoScenePackage\"");
  setRaw("formatVersion", "1");
  setRaw("title", "\"Test project\"");
  setRaw("project", "\"scene/project.ostudio\"");
}

// An existing key gets its new value in place and keeps its position; a new one goes to the end.
// Keys therefore stay unique, which is why remove() can stop at its first match.
ManifestBuilder& ManifestBuilder::setRaw(const std::string& key, const std::string& jsonValue) {
  for (auto& kv : keys_) {
    if (kv.first == key) {
      kv.second = jsonValue;
      return *this;
    }
  }
  keys_.emplace_back(key, jsonValue);
  return *this;
}

ManifestBuilder& ManifestBuilder::remove(const std::string& key) {
  for (auto it = keys_.begin(); it != keys_.end(); ++it) {
    if (it->first == key) {
      keys_.erase(it);
      break;
    }
  }
  return *this;
}

ManifestBuilder& ManifestBuilder::title(const std::string& text) { return setRaw("title", quote(text)); }
ManifestBuilder& ManifestBuilder::project(const std::string& path) { return setRaw("project", quote(path)); }

ManifestBuilder& ManifestBuilder::defaultResolution(int width, int height) {
  return setRaw("defaultResolution", "[" + std::to_string(width) + "," + std::to_string(height) + "]");
}

ManifestBuilder& ManifestBuilder::camera(int index, const std::string& name, const std::string& group) {
  cameras_.push_back("{\"index\":" + std::to_string(index) + ",\"name\":" + quote(name) + ",\"group\":" + quote(group) + "}");
  return *this;
}

ManifestBuilder& ManifestBuilder::mood(const std::string& name, const std::string& kind) {
  moods_.push_back("{\"name\":" + quote(name) + ",\"kind\":" + quote(kind) + "}");
  return *this;
}

ManifestBuilder& ManifestBuilder::file(const std::string& path, const std::string& data) {
  fileEntry(path, static_cast<std::int64_t>(data.size()), sha256HexOf(data));
  payloads_.emplace_back(path, data);
  return *this;
}

// The time goes into the manifest entry and into writeTimes_, which only writeFolder uses to set
// the time on disk.
ManifestBuilder& ManifestBuilder::file(const std::string& path, const std::string& data, std::uint64_t writeTime) {
  file(path, data);
  writeTimes_.emplace_back(path, writeTime);
  // The call above has just appended this file's entry, so back() is the right one. The text goes
  // in before the closing brace, as in ...,"writeTime":"5"}, with the number held as a JSON
  // string.
  std::string& entry = files_.back();
  entry.insert(entry.size() - 1, ",\"writeTime\":\"" + std::to_string(writeTime) + "\"");
  return *this;
}

ManifestBuilder& ManifestBuilder::fileEntry(const std::string& path, std::int64_t bytes, const std::string& sha256) {
  files_.push_back("{\"path\":" + quote(path) + ",\"bytes\":" + std::to_string(bytes) + ",\"sha256\":" + quote(sha256) + "}");
  return *this;
}

ManifestBuilder& ManifestBuilder::omitFiles() {
  omitFiles_ = true;
  return *this;
}

std::string ManifestBuilder::json() const {
  std::string out = "{";
  bool first = true;
  auto emit = [&](const std::string& key, const std::string& value) {
    out += (first ? "" : ",") + quote(key) + ":" + value;
    first = false;
  };
  for (const auto& kv : keys_) emit(kv.first, kv.second);
  bool hasCameras = false, hasMoods = false, hasFiles = false;
  for (const auto& kv : keys_) {
    hasCameras |= kv.first == "cameras";
    hasMoods |= kv.first == "moods";
    hasFiles |= kv.first == "files";
  }
  // Empty camera and mood lists leave their keys out, but an empty file list is still written as
  // "files":[] unless omitFiles() was called.
  if (!cameras_.empty() && !hasCameras) emit("cameras", join(cameras_));
  if (!moods_.empty() && !hasMoods) emit("moods", join(moods_));
  if (!hasFiles && !omitFiles_) emit("files", join(files_));
  return out + "}";
}

void ManifestBuilder::writeArchive(const std::filesystem::path& path, bool zip64) const {
  ZipWriter zip;
  zip.add("manifest.json", json());
  for (const auto& p : payloads_) zip.add(p.first, p.second);
  zip.forceZip64(zip64);
  zip.writeTo(path);
}

void ManifestBuilder::writeFolder(const std::filesystem::path& folder) const {
  writeBytes(folder / "manifest.json", json());
  for (const auto& p : payloads_) writeBytes(folder / p.first, p.second);
  // A folder package is used where it is, so its files get their last-write times here.
  for (const auto& [path, time] : writeTimes_) platform::setLastWriteFileTime(folder / path, time);
}

}  // namespace testsupport

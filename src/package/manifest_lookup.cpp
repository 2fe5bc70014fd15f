/*
 * Finds and reads a package's manifest without unpacking the package or checking its files. A path
 * is sorted into folder, manifest.json file or archive, the manifest is read whole under the size
 * limit, and the parser turns the bytes into a Manifest, with a digest of those same bytes when
 * the caller wants one. The folder search reuses the manifest test to pick a package near a chosen
 * folder, and the info mode turns a parsed manifest into text and an exit code.
 */
#include "package/manifest_lookup.h"

#include <ostream>
#include <vector>

#include "package/manifest.h"
#include "package/package_error.h"
#include "package/sha256.h"
#include "package/zip_reader.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"

namespace k3pkg {
namespace fs = std::filesystem;
namespace {
namespace manifest_lookup_local {

// These limits bound findProjectInFolder on crowded folders: with 500 entries in the chosen folder
// and 200 in each subfolder, the second level looks at no more than 500 x 200 = 100,000 entries.
// They do not apply to the listing done by manifestFileIn.
constexpr std::size_t kFirstLevelEntries = 500;
constexpr std::size_t kSecondLevelEntries = 200;

bool isManifestName(const fs::path& name) { return platform::asciiFold(name.string()) == "manifest.json"; }

// Judges by the name alone and ignores letter case, so "Scene.K3PKG" passes. A file named just
// ".k3pkg" does not, because std::filesystem takes a leading dot as part of the stem and reports
// no extension.
bool isPackageFileName(const fs::path& path) {
  const std::string ext = platform::asciiFold(path.extension().string());
  return ext == ".halvane" || ext == ".k3pkg";
}

// The error_code overload turns a failed query into false instead of an exception, so an
// unreadable entry is passed over and the search goes on.
bool isRegularFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool isFolder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The first `limit` entries of a folder in listing order; entries that cannot be examined are left
// out; a folder that cannot be listed gives none.
std::vector<fs::directory_entry> firstEntries(const fs::path& folder, std::size_t limit) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return out;
  // A listing that fails partway keeps the entries gathered so far.
  for (; it != fs::directory_iterator() && out.size() < limit; it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

std::string readArchiveManifestBytes(const fs::path& path) {
  ZipReader zip(path);
  const ZipEntry* entry = zip.find("manifest.json");
  if (!entry) throw PackageError("Not a Halvane package (no manifest.json inside)", kNotAPackage);
  return zip.readText(*entry, kMaxManifestBytes);
}

}  // namespace manifest_lookup_local
}  // namespace

std::optional<fs::path> manifestFileIn(const fs::path& folder) {
  const fs::path exact = folder / "manifest.json";
  // A hit on the exact name settles the question without listing the folder.
  if (manifest_lookup_local::isRegularFile(exact)) return exact;
  std::optional<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    // Of several spellings the smallest name wins, so the choice does not depend on the listing.
    if (manifest_lookup_local::isManifestName(p.filename()) && manifest_lookup_local::isRegularFile(p) && (!found || p.filename() < found->filename())) found = p;
  }
  return found;
}

bool hasManifest(const fs::path& folder) { return manifestFileIn(folder).has_value(); }

// A file that cannot be examined or opened is kNotFound, while one that opens but does not deliver
// all its bytes is kIo.
std::string readManifestFile(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) throw PackageError("Cannot read " + pathText(path), kNotFound);
  // Tested before the buffer is allocated, so an oversized file costs no memory. Exactly 64 MiB
  // still passes.
  if (size > kMaxManifestBytes) throw PackageError("manifest.json is too large", kBadManifest);
  int code = 0;
  std::optional<platform::File> file = platform::File::tryOpen(path, platform::File::Mode::read, code);
  if (!file) throw PackageError("Cannot read " + pathText(path), kNotFound);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t n = 0;
  try {
    n = file->readAt(0, bytes.data(), bytes.size());
  } catch (const platform::SystemError&) {
    // Folds a thrown read error into the short-read test below: the size is at most 64 MiB, so
    // this value can never equal it.
    n = static_cast<std::size_t>(-1);
  }
  if (n != bytes.size()) throw PackageError("Cannot read " + pathText(path), kIo);
  return bytes;
}

namespace {
namespace manifest_lookup_local {

// The bytes of the manifest of a package folder, a manifest.json file or a package archive.
std::string readManifestBytes(const fs::path& path) {
  // The folder test comes first, so a folder that is itself named manifest.json is searched rather
  // than read as a file. Whatever is neither a folder nor so named goes to the zip reader.
  if (isFolder(path)) {
    const std::optional<fs::path> file = manifestFileIn(path);
    if (!file) throw PackageError("The folder has no manifest.json: " + pathText(path), kNotAPackage);
    return readManifestFile(*file);
  }
  if (isManifestName(path.filename())) return readManifestFile(path);
  return readArchiveManifestBytes(path);
}

}  // namespace manifest_lookup_local
}  // namespace

Manifest readManifest(const fs::path& path) { return parseManifest(manifest_lookup_local::readManifestBytes(path)); }

// Parses and digests one single read. Reading twice could pair the manifest of one state of the
// file with the digest of another, and openPackage relies on the digest to decide whether it may
// take this manifest instead of parsing again.
ParsedManifest readParsedManifest(const fs::path& path) {
  const std::string bytes = manifest_lookup_local::readManifestBytes(path);
  return ParsedManifest{parseManifest(bytes), sha256Hex(bytes)};
}

fs::path findProjectInFolder(const fs::path& folder) {
  // The empty path answers both cases: not a folder, and a folder that already is a package.
  if (!manifest_lookup_local::isFolder(folder) || hasManifest(folder)) return {};
  std::vector<fs::path> folders;
  fs::path packageFile;
  for (const fs::directory_entry& entry : manifest_lookup_local::firstEntries(folder, manifest_lookup_local::kFirstLevelEntries)) {
    const fs::path p = entry.path();
    if (manifest_lookup_local::isFolder(p)) {
      // A subfolder with a manifest wins at once, even over a package file listed earlier. That is
      // why a package file is only remembered in this loop and returned after it.
      if (hasManifest(p)) return p;
      folders.push_back(p);
    } else if (packageFile.empty() && manifest_lookup_local::isPackageFileName(p)) {
      packageFile = p;
    }
  }
  if (!packageFile.empty()) return packageFile;
  // Reached only when the first level held neither kind. Here a package folder and a package file
  // rank equally, and the first one listed is returned.
  for (const fs::path& sub : folders) {
    for (const fs::directory_entry& entry : manifest_lookup_local::firstEntries(sub, manifest_lookup_local::kSecondLevelEntries)) {
      const fs::path p = entry.path();
      if (manifest_lookup_local::isFolder(p) ? hasManifest(p) : manifest_lookup_local::isPackageFileName(p)) return p;
    }
  }
  return {};
}

std::string packageSummary(const Manifest& m) {
  std::string s;
  auto line = [&s](const char* key, const std::string& value) {
    s += key;
    s += '=';
    s += value;
    s += '\n';
  };
  line("title", m.title);
  line("formatVersion", platform::formatInt(m.formatVersion));
  line("files", platform::formatUInt(m.files.size()));
  line("bytes", platform::formatUInt(m.totalBytes()));
  line("cameras", platform::formatUInt(m.cameras.size()));
  line("moods", platform::formatUInt(m.moods.size()));
  line("minVramMb", platform::formatUInt(m.minVramMb));
  line("recommendedVramMb", platform::formatUInt(m.recommendedVramMb));
  line("defaultQuality", m.defaultQuality);
  // With the manifest's default values this line reads "defaultResolution=1920x1080".
  line("defaultResolution", platform::formatUInt(m.defaultWidth) + "x" + platform::formatUInt(m.defaultHeight));
  line("triangles", platform::formatUInt(m.triangles));
  line("instances", platform::formatUInt(m.instances));
  return s;
}

void printPackageSummary(const Manifest& manifest, std::ostream& out) {
  out << packageSummary(manifest);
  out.flush();
}

int runInfoMode(const fs::path& packagePath, std::ostream& out, std::ostream& err) {
  try {
    // The manifest is read and parsed before printing starts, so a package that fails there leaves
    // nothing on out.
    printPackageSummary(readManifest(packagePath), out);
    return 0;
  } catch (const PackageError& e) {
    err << "PACKAGE ERROR (" << packageErrorKindName(e.kind) << "): " << e.what() << '\n';
    err.flush();
    return 5;
  } catch (const std::exception& e) {
    err << "ERROR: " << e.what() << '\n';
    err.flush();
    return 1;
  } catch (const platform::JsonError& e) {
    err << "ERROR: " << e.message() << '\n';
    err.flush();
    return 1;
  }
}

}  // namespace k3pkg

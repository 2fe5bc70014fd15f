// EXR plates: converted once by a Python child process into a PFM file in the cache root's
// "backplates" folder, then read as PFM.

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "package/data_locations.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/text.h"
#include "renderer/plate_image.h"

namespace fs = std::filesystem;

namespace {
namespace exr_plate_local {

// Puts the script folder first on the module path, reads the EXR as linear RGB(A) with
// texture_cache.read_exr_linear and writes a little-endian three-channel PFM, rows bottom to top.
constexpr const char* kConverterScript =
    "import sys;sys.path.insert(0,sys.argv[1]);import numpy as np,texture_cache as t;p=t.read_exr_linear(sys.argv[2]);"
    "h,w=p.shape[:2];f=open(sys.argv[3],'wb');f.write(b'PF\\n%d %d\\n-1.0\\n'%(w,h));"
    "f.write(np.ascontiguousarray(p[::-1,:,:3],dtype='<f4').tobytes());f.close()";

struct Converter {
  fs::path interpreter;
  fs::path scriptFolder;
};

bool isFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

Converter findConverter() {
  const ExrConverterSettings& settings = exrConverterSettings();
  const fs::path base = settings.baseFolder.empty() ? platform::executableFolder() : settings.baseFolder;
  const fs::path bundled = base / "runtime" / "python" / "bin" / "python3";
  if (isFile(bundled) && isFile(base / "app" / "texconv" / "texture_cache.py"))
    return {bundled, base / "app" / "texconv"};
  if (isFile(base / "texture_cache.py")) {
    if (const auto found = platform::findProgram("python3")) return {*found, base};
  }
  throw std::runtime_error("EXR background plates need the bundled Python runtime (OpenEXR)");
}

std::uint64_t fnv1a64(std::u16string_view text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char16_t unit : text) {
    for (const std::uint8_t byte : {static_cast<std::uint8_t>(unit & 0xff), static_cast<std::uint8_t>(unit >> 8)}) {
      hash ^= byte;
      hash *= 1099511628211ULL;
    }
  }
  return hash;
}

void removeQuietly(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
}

}  // namespace exr_plate_local
}  // namespace

ExrConverterSettings& exrConverterSettings() {
  static ExrConverterSettings settings;
  return settings;
}

std::string exrCacheFileName(const fs::path& path) {
  const std::optional<std::uint64_t> written = platform::lastWriteFileTime(path);
  const std::int64_t ticks = written ? static_cast<std::int64_t>(*written) : std::numeric_limits<std::int64_t>::min();
  const std::string key = path.string() + "|" + platform::formatInt(ticks);
  return "plate-" + platform::formatHex(exr_plate_local::fnv1a64(platform::utf8ToUtf16(key)), 16) + ".pfm";
}

PlateImage convertExrPlate(const fs::path& path) {
  const exr_plate_local::Converter converter = exr_plate_local::findConverter();
  const fs::path folder = k3pkg::resolveCacheFolder().path / "backplates";
  const fs::path cacheFile = folder / exrCacheFileName(path);
  if (exr_plate_local::isFile(cacheFile)) return readPfm(cacheFile);

  platform::createDirectories(folder);
  fs::path partFile = cacheFile;
  partFile += ".part";
  // An argument vector, no shell; -I keeps the current folder, the user's site folder and PYTHON*
  // variables out of the module path, -B writes no byte-code files beside the converter.
  const std::vector<std::string> arguments = {converter.interpreter.string(),   "-I", "-B", "-c", exr_plate_local::kConverterScript,
                                              converter.scriptFolder.string(), path.string(), partFile.string()};
  const platform::ChildOutcome outcome = platform::runChildProcess(arguments, exrConverterSettings().timeLimit);
  if (!outcome.started) {
    exr_plate_local::removeQuietly(partFile);
    throw std::runtime_error("Cannot start Python to read the EXR background plate");
  }
  if (!outcome.exited || outcome.exitCode != 0 || !exr_plate_local::isFile(partFile)) {
    exr_plate_local::removeQuietly(partFile);
    throw std::runtime_error("EXR background plate could not be read (OpenEXR): " + path.filename().string());
  }
  if (platform::renameReplace(partFile, cacheFile) != 0) {
    exr_plate_local::removeQuietly(partFile);
    throw std::runtime_error("Cannot cache the EXR background plate");
  }
  return readPfm(cacheFile);
}

/*
 * Gives error kinds their printed names and turns system failures into PackageErrors whose message
 * carries the paths and the system's error text.
 */
#include "package/package_error.h"

#include <cerrno>

#include "platform/files.h"

namespace k3pkg {

const char* packageErrorKindName(std::int32_t kind) {
  // A new kind needs a case here, or runInfoMode prints it as "io".
  switch (kind) {
    case kNotFound: return "not-found";
    case kNotAPackage: return "not-a-package";
    case kBadManifest: return "bad-manifest";
    case kUnsupportedVersion: return "unsupported-version";
    case kMissingFile: return "missing-file";
    case kCorruptFile: return "corrupt-file";
    case kDiskFull: return "disk-full";
    case kUnsupported: return "unsupported";
    default: return "io";
  }
}

void throwWindowsError(std::string_view context, const std::filesystem::path& path, int errorCode) {
  throw PackageError(std::string(context) + ": " + pathText(path) + platform::systemErrorSuffix(errorCode), kIo);
}

void throwFileSystemError(const std::filesystem::filesystem_error& error) {
  const int code = error.code().value();
  std::string message = "File system error";
  // Either path may be empty: the error thrown by packageCacheRoot has none, so its message is
  // "File system error" and the suffix alone.
  if (!error.path1().empty()) message += ": " + pathText(error.path1());
  if (!error.path2().empty()) message += " and " + pathText(error.path2());
  message += platform::systemErrorSuffix(code);
  throw PackageError(message, code == ENOSPC || code == EDQUOT ? kDiskFull : kIo);
}

}  // namespace k3pkg

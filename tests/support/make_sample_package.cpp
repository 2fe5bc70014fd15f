// Writes the bundled sample package: make_sample_package <output.halvane>.

#include <exception>
#include <filesystem>
#include <iostream>

#include "support/sample_package.h"

// Exits with 2 for a wrong argument count and 1 when writing fails.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_sample_package <output.halvane>\n";
    return 2;
  }
  try {
    const std::filesystem::path target(argv[1]);
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
    // The archive grows under a sibling name and is then renamed, so target never holds a
    // half-written package, and a failed write leaves an older one as it was.
    const std::filesystem::path temporary = target.string() + ".partial";
    testsupport::samplePackageManifest().writeArchive(temporary);
    std::filesystem::rename(temporary, target);
  } catch (const std::exception& e) {
    std::cerr << "make_sample_package: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

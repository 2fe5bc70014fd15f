#include <cstdio>
#include <cstring>

#include "app/version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s %s (package format %d)\n", player::kProductName, player::kProductVersion,
                  player::kPackageFormatVersion);
      return 0;
    }
  }
  std::printf("%s %s by %s\n", player::kProductName, player::kProductVersion, player::kProductMaker);
  return 0;
}

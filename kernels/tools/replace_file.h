#pragma once

// For the build's small writers: a file written to "<path>.tmp" and renamed over the path, so that
// no reader sees it half-written. Says on standard error what failed.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

inline bool replaceFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
      std::cerr << "Cannot write " << temporary << "\n";
      return false;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::cerr << "Cannot rename " << temporary << "\n";
    return false;
  }
  return true;
}

#pragma once

// Helpers shared by the package tests: a scratch folder below TMPDIR, file writing, and a check
// that a call raises a PackageError of a given kind and message.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "package/package_error.h"
#include "platform/files.h"

namespace pkgtest {

namespace fs = std::filesystem;

inline fs::path scratchFolder(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  fs::path root = fs::path(tmp && *tmp ? tmp : "/tmp") / ("pkgtest-" + std::to_string(::getpid()));
  fs::path p = root / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

inline void writeBytes(const fs::path& path, const std::string& data) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(f.good()) << path;
}

inline std::string readBytes(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs f; expects a PackageError of this kind whose message equals (or, with prefix, begins with) message.
inline void expectPackageError(const std::function<void()>& f, std::int32_t kind, const std::string& message,
                               bool prefix = false) {
  try {
    f();
    ADD_FAILURE() << "no PackageError; expected \"" << message << "\"";
  } catch (const k3pkg::PackageError& e) {
    EXPECT_EQ(e.kind, kind) << e.what();
    if (prefix)
      EXPECT_EQ(std::string(e.what()).substr(0, message.size()), message);
    else
      EXPECT_EQ(std::string(e.what()), message);
  }
}

inline void put16(std::string& s, std::size_t at, std::uint32_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, std::size_t at, std::uint32_t v) {
  put16(s, at, v & 0xFFFF);
  put16(s, at + 2, v >> 16);
}
inline std::uint32_t get32(const std::string& s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

}  // namespace pkgtest

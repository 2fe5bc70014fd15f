#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace scenetest {

// A fresh folder below the test's TMPDIR.
inline std::filesystem::path freshFolder(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path base = tmp && *tmp ? tmp : "/tmp";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::filesystem::path folder = base / "scene-tests" / (std::string(info->test_suite_name()) + "." + info->name()) / name;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

inline void writeBytes(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The load's texts for a scene file that is missing or ends too early.
inline std::string e1Missing(const std::filesystem::path& path, const char* stage) {
  return "Cannot open scene file: " + path.string() + " (needed for " + stage +
         "). Check that the file exists, or export the scene again.";
}
inline std::string e1Short(const std::filesystem::path& path, const char* stage) {
  return "Incomplete scene file: " + path.string() + " (the file ends while reading " + stage +
         "). The export is truncated or from an incompatible version; export the scene again.";
}

// Captures what the code under test writes to the standard output.
class CaptureOutput {
 public:
  CaptureOutput() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~CaptureOutput() { std::cout.rdbuf(old_); }
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* old_;
};

}  // namespace scenetest

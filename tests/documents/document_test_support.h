#pragma once

// Helpers shared by the document tests: error capture, golden files, a record with every field
// away from its default.

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "documents/lighting_settings.h"
#include "platform/json.h"

namespace doctest {

// "runtime: <message>", "json: <hresult>" or "" when nothing was thrown.
inline std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const platform::JsonError& e) {
    return "json: " + std::to_string(e.hresult());
  } catch (const std::runtime_error& e) {
    return std::string("runtime: ") + e.what();
  }
  return "";
}

inline std::string runtime(const std::string& message) { return "runtime: " + message; }
inline std::string jsonError(std::uint32_t code) { return "json: " + std::to_string(code); }

inline bool sameBits(const LightingSettings& a, const LightingSettings& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

inline std::string goldenPath(const std::string& name) {
  return std::string(HALVANE_SOURCE_DIR) + "/tests/documents/golden/" + name;
}

// Compares text with a golden file; HALVANE_UPDATE_GOLDEN=1 rewrites the file instead.
inline void expectGolden(const std::string& name, const std::string& text) {
  std::string path = goldenPath(name);
  if (const char* update = std::getenv("HALVANE_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing golden file " << path;
  std::stringstream buffer;
  buffer << in.rdbuf();
  EXPECT_EQ(text, buffer.str()) << "golden file " << name;
}

inline platform::Json parse(const std::string& text) { return platform::parseJsonObject(text); }

// A record in which every field this document family writes differs from its default, each with a
// value of its own (whole numbers where the reader rounds). Image and LUT ids are registered by the
// caller and passed in.
LightingSettings everyFieldAway(float imageId1, float imageId2, float imageId3, float imageId4, float lutId);

}  // namespace doctest

namespace doctest {

// The smallest byte string that passes the thumbnail test: PNG signature, IHDR of 150 x 84, IEND.
inline std::string thumbnailBytes(std::uint32_t width = 150, std::uint32_t height = 84) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  auto be32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  be32(13);
  png += "IHDR";
  be32(width);
  be32(height);
  png += std::string("\x08\x06\x00\x00\x00", 5);
  be32(0x12345678);  // CRC (not checked)
  be32(0);
  png += "IEND";
  be32(0xAE426082);
  return png;
}

}  // namespace doctest

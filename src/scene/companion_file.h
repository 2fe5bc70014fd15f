#pragma once

// Helpers shared by the readers of the optional companion files: the common 16-byte header, word
// views of floats, and the degrade rule (on any failure the step's own changes are undone, one
// "SCENE PAYLOAD DEGRADED" line is logged and a notice recorded).

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

#include "scene/asset.h"
#include "scene/scene_file_stream.h"

struct CompanionHeader {
  char magic[4];
  std::uint32_t count;
  std::uint32_t size;
  std::uint32_t checksum;

  bool magicIs(const char* text) const { return std::memcmp(magic, text, 4) == 0; }
};

inline CompanionHeader readCompanionHeader(SceneFileStream& stream) {
  CompanionHeader h;
  static_assert(sizeof h == 16);
  readFourByteArray(stream, &h, 4);
  return h;
}

inline float wordAsFloat(std::uint32_t w) {
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}
inline std::uint32_t floatAsWord(float f) {
  std::uint32_t w;
  std::memcpy(&w, &f, 4);
  return w;
}
// Finite and within [low, high].
inline bool inRange(float v, float low, float high) { return std::isfinite(v) && v >= low && v <= high; }
inline bool isWhole(float v) { return std::isfinite(v) && std::floor(v) == v; }

// Runs body; on a standard exception runs restore, then logs the degraded payload with the
// exception's text as the reason. Returns false when the file was degraded.
inline bool runDegradable(Asset& asset, const std::filesystem::path& file, const char* consequence,
                          const std::function<void()>& body, const std::function<void()>& restore) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    restore();
    degradePayload(asset, file, consequence, e.what());
    return false;
  }
}

#pragma once

// Writes material-records.bin fixtures (the HMR1 layout): a 128-byte header, then the layer,
// bitmap, slot, op, program, param and string tables, each at a 16-byte boundary. Every header
// field and table offset can be overridden to build damaged files.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr std::uint32_t kRecordsNone = 0xFFFFFFFFu;

struct RecordsLayer {
  std::uint32_t program = kRecordsNone;
  std::array<std::uint32_t, 8> slots{kRecordsNone, kRecordsNone, kRecordsNone, kRecordsNone,
                                     kRecordsNone, kRecordsNone, kRecordsNone, kRecordsNone};
  std::uint32_t reflection = 0;
  std::uint32_t flags = 0;
  std::array<float, 4> baseColour{1.0f, 1.0f, 1.0f, 1.0f};
};

struct RecordsBitmap {
  std::uint8_t use = 0;
  std::uint8_t format = 1;
  std::uint8_t curve = 0;
  std::uint8_t channel = 0;
  float exponent = 2.2f;
  std::string path;                              // empty: path offset 0
  std::optional<std::uint32_t> pathOffsetOverride;
  std::optional<std::array<std::uint8_t, 32>> key;  // else bytes index + k
  std::uint16_t maxEdge = 5;
};

struct RecordsSlot {
  std::uint32_t bitmap = kRecordsNone;
  std::uint8_t code5 = 0, code6 = 0, code7 = 0;
};

struct RecordsOp {
  std::uint16_t opcode = 2;
  std::array<std::uint8_t, 4> operands{};
  std::uint32_t slot = 0;
};

struct RecordsProgram {
  std::uint32_t firstOp = 0, opCount = 1, reg = 0;
};

struct MaterialRecordsSpec {
  std::string magic = "HMR1";
  std::uint32_t version = 1;
  std::uint32_t faceChecksum = 0;
  std::uint32_t auxiliaryWord = 0;
  std::uint32_t rfb1BitmapCount = 0;
  std::vector<RecordsLayer> layers{RecordsLayer{}};
  std::vector<RecordsBitmap> bitmaps;
  std::vector<RecordsSlot> slots;
  std::vector<RecordsOp> ops;
  std::vector<RecordsProgram> programs;
  std::uint32_t paramCount = 0;
  // Header overrides: counts (layers, bitmaps, slots, ops, programs, params), offsets of the seven
  // tables, the string table size; the string table left without its final 0 byte.
  std::array<std::optional<std::uint32_t>, 6> countOverride;
  std::array<std::optional<std::uint64_t>, 7> offsetOverride;
  std::optional<std::uint32_t> stringTableSizeOverride;
  bool unterminatedStrings = false;
};

std::string buildMaterialRecords(const MaterialRecordsSpec& spec);

}  // namespace testsupport

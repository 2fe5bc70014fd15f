#pragma once

// The material records file material-records.bin: per texture layer a small op program and up to
// eight texture slots, the slots, the bitmaps they sample, the ops, programs and parameters. Read
// whole into memory, checked completely, and returned as an immutable container.

#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace material_records {

inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// The first 96 bytes of a 128-byte layer entry, in the file's layout.
struct Layer {
  std::uint32_t programIndex;
  std::uint32_t slotReference1;
  std::uint32_t slotReference2;
  std::uint32_t reflectionReference;
  std::uint32_t slotReferences3to8[6];
  std::uint32_t flags;
  float value44;
  std::uint32_t value48;
  float value52;
  float value56;
  std::uint32_t value60;
  float value64;
  float value68;
  float baseColour[4];  // linear red, green, blue and alpha
  std::uint32_t value88;
  std::uint32_t value92;

  // Slot reference 1 to 8 (index 0 to 7).
  std::uint32_t slotReference(int index) const {
    if (index == 0) return slotReference1;
    if (index == 1) return slotReference2;
    return slotReferences3to8[index - 2];
  }
};
static_assert(sizeof(Layer) == 96);

struct Bitmap {
  std::array<std::uint8_t, 32> contentKey{};
  std::uint8_t use = 0;      // 0 albedo, 1 albedo-alpha, 2 normal, 3 grey, 4 reflection, 5 hdr
  std::uint8_t format = 0;   // 1 bc1-srgb ... 9 rgba16f
  std::uint8_t curve = 0;    // 0 linear, 1 power, 2 lookup table
  std::uint8_t channel = 0;  // 0 all, 1 to 4 one channel, 5 mean of red, green, blue
  float exponent = 0.0f;
  std::uint16_t serviceValue = 0;
  std::string path;  // UTF-8; absolute, or relative to the scene folder
  std::uint32_t value48 = 0;
  std::uint32_t value52 = 0;
  std::uint64_t value56 = 0;
  std::array<std::uint8_t, 8> value64{};
  std::uint32_t value72 = 0;
};

// A 64-byte slot entry, kept whole.
struct Slot {
  std::uint32_t bitmapIndex;
  std::uint8_t value4;
  std::uint8_t code5;
  std::uint8_t code6;
  std::uint8_t code7;
  std::uint32_t values8[4];
  std::uint32_t value24[2];
  std::uint32_t values32[4];
  std::uint32_t values48[4];
};
static_assert(sizeof(Slot) == 64);

struct Op {
  std::uint16_t opcode = 0;
  std::array<std::uint8_t, 4> operands{};
  std::array<std::uint32_t, 4> words{};
  std::uint32_t slot = 0;
};

struct Program {
  std::uint32_t firstOp;
  std::uint32_t opCount;
  std::uint32_t reg;
  std::uint32_t value;
};
static_assert(sizeof(Program) == 16);

struct Param {
  std::uint32_t words[4];
};
static_assert(sizeof(Param) == 16);

struct Container {
  std::uint32_t version = 0;
  std::uint32_t faceChecksum = 0;
  std::uint32_t auxiliaryWord = 0;
  std::uint32_t rfb1BitmapCount = 0;
  std::vector<Layer> layers;
  std::vector<Bitmap> bitmaps;
  std::vector<Slot> slots;
  std::vector<Op> ops;
  std::vector<Program> programs;
  std::vector<Param> params;
};

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

class NewerVersion : public Error {
 public:
  explicit NewerVersion(std::uint32_t version);
};

// The whole file; throws Error("material-records.bin cannot be opened").
std::vector<std::uint8_t> readFile(const std::filesystem::path& path);

// Checks the bytes and builds the container. expectedLayerCount -1 skips the layer-count test.
Container parse(const std::vector<std::uint8_t>& bytes, std::int32_t expectedLayerCount,
                std::uint32_t expectedFaceChecksum, bool compareFaceChecksum);

// True when a bitmap path, taken relative to the scene folder, stays inside it. Absolute paths
// are the author's choice and pass; '/' and '\' both separate components.
bool bitmapPathStaysInFolder(const std::string& path);

}  // namespace material_records

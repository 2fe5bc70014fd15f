/*
 * Reads material-records.bin and turns it into a Container whose cross references are checked.
 * readFile brings in the bytes once the header has proved plausible, and parse repeats the header
 * checks, since it accepts any byte vector, before it decodes the tables. Both use checkIdentity
 * and tableOffsets, so they agree on what a valid header is. Each fault is thrown as an Error; a
 * version above the known one has its own type, so that a caller can treat it differently.
 */
#include "scene/material_records.h"

#include <algorithm>
#include <cstring>

#include "platform/checked.h"
#include "platform/files.h"
#include "platform/text.h"
#include "scene/bytes.h"

namespace material_records {

using scene_bytes::loadF32;
using scene_bytes::loadU16;
using scene_bytes::loadU32;
using scene_bytes::loadU64;

NewerVersion::NewerVersion(std::uint32_t version)
    : Error("material-records.bin was written by a newer Halvane (version " + platform::formatUInt(version) +
            "): update the scene") {}

bool bitmapPathStaysInFolder(const std::string& path) {
  auto isSeparator = [](char c) { return c == '/' || c == '\\'; };
  if (path.empty()) return true;
  if (isSeparator(path[0])) return true;  // rooted
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    return true;  // a drive
  // Counts how deep a relative path is after each part, and fails as soon as it climbs above its
  // start. "a/../b" goes 1, 0, 1 and passes; "a/../../b" goes 1, 0, -1 and fails, even though it
  // descends again afterwards. Empty parts and "." leave the depth alone.
  long depth = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    const std::string_view part(path.data() + start, end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

namespace {
namespace material_records_local {

constexpr const char* kPrefix = "material-records.bin: ";
constexpr std::uint64_t kHeaderBytes = 128;

[[noreturn]] void fail(const char* what) { throw Error(std::string(kPrefix) + what); }

// offsetField is the position in the header of the table's 64-bit file offset; count and entrySize
// give its length in bytes.
struct TableSpec {
  std::size_t offsetField;
  std::uint64_t count;
  std::uint64_t entrySize;
};

// Magic, version and the counts of the header.
void checkIdentity(const unsigned char* h) {
  if (std::memcmp(h, "HMR1", 4) != 0) fail("not a HMR1 file");
  const std::uint32_t version = loadU32(h + 4);
  // The version is judged before the counts, so a newer file is reported as such and not as one
  // with bad counts.
  if (version > 1) throw NewerVersion(version);
  if (version == 0) fail("invalid version");
  // The limit is one above the 65535 layers of materials.bin because layer 0 has an entry here as
  // well. The word at 96, the rfb1 count, may not exceed the bitmap count at 12.
  const std::uint32_t layerCount = loadU32(h + 8);
  if (layerCount < 1 || layerCount > 65536 || loadU32(h + 96) > loadU32(h + 12)) fail("counts out of range");
}

// The seven tables of the header, each checked to lie in a file of this size; returns the end of
// the table that ends last.
std::uint64_t tableOffsets(const unsigned char* h, std::uint64_t fileSize, std::uint64_t (&offsets)[7]) {
  // This order fixes the indices that parse uses: 0 layers, 1 bitmaps, 2 slots, 3 ops, 4 programs,
  // 5 params, 6 strings. The string table is counted in single bytes, hence its entry size of 1.
  const TableSpec tables[7] = {{40, loadU32(h + 8), 128},  {48, loadU32(h + 12), 96}, {56, loadU32(h + 16), 64},
                               {64, loadU32(h + 20), 32},  {72, loadU32(h + 24), 16}, {80, loadU32(h + 28), 16},
                               {88, loadU32(h + 100), 1}};
  std::uint64_t end = kHeaderBytes;
  for (int i = 0; i < 7; ++i) {
    const std::uint64_t offset = loadU64(h + tables[i].offsetField);
    // An empty table needs a valid offset too: a multiple of 16 that does not point into the
    // header.
    if (offset % 16 != 0 || offset < kHeaderBytes ||
        !platform::arrayFits(offset, tables[i].count, tables[i].entrySize, fileSize))
      fail("table out of the file");
    offsets[i] = offset;
    end = std::max(end, offset + tables[i].count * tables[i].entrySize);  // fits in fileSize, checked above
  }
  return end;
}

}  // namespace material_records_local
}  // namespace

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
  int error = 0;
  std::optional<platform::File> file = platform::File::tryOpen(path, platform::File::Mode::read, error);
  if (!file) throw Error("material-records.bin cannot be opened");
  std::vector<std::uint8_t> bytes;
  std::uint64_t size = 0;
  try {
    size = file->size();
    // The header first: a file that is no records file, or that is longer than the tables its
    // header describes (beyond their last 16-byte padding), is refused before the rest is read.
    bytes.resize(static_cast<std::size_t>(std::min(size, material_records_local::kHeaderBytes)));
    file->readExactAt(0, bytes.data(), bytes.size());
  } catch (const platform::SystemError&) {
    throw Error("material-records.bin cannot be opened");
  }
  if (size < material_records_local::kHeaderBytes) material_records_local::fail("truncated header");
  material_records_local::checkIdentity(bytes.data());
  std::uint64_t offsets[7];
  const std::uint64_t end = material_records_local::tableOffsets(bytes.data(), size, offsets);
  // The subtraction cannot wrap, as tableOffsets has checked that each table ends within the file.
  // If the last table ends at byte 1000, sizes from 1000 to 1015 pass and 1016 is refused.
  if (size - end >= 16) material_records_local::fail("file is longer than its tables");
  try {
    // Growing the vector keeps the header bytes already read, so the second read starts right
    // behind them.
    bytes.resize(static_cast<std::size_t>(size));
    file->readExactAt(material_records_local::kHeaderBytes, bytes.data() + material_records_local::kHeaderBytes, bytes.size() - material_records_local::kHeaderBytes);
  } catch (const platform::SystemError&) {
    throw Error("material-records.bin cannot be opened");
  }
  return bytes;
}

// References are compared with the counts in the header and not with the tables decoded so far, so
// the order of the loops below does not matter. Once this returns, the indices checked here can be
// followed without another range test, apart from kNone, which stands for no reference.
Container parse(const std::vector<std::uint8_t>& bytes, std::int32_t expectedLayerCount,
                std::uint32_t expectedFaceChecksum, bool compareFaceChecksum) {
  const std::uint64_t fileSize = bytes.size();
  if (fileSize < material_records_local::kHeaderBytes) material_records_local::fail("truncated header");
  const unsigned char* h = bytes.data();
  material_records_local::checkIdentity(h);
  const std::uint32_t version = loadU32(h + 4);
  const std::uint32_t layerCount = loadU32(h + 8);
  const std::uint32_t bitmapCount = loadU32(h + 12);
  const std::uint32_t slotCount = loadU32(h + 16);
  const std::uint32_t opCount = loadU32(h + 20);
  const std::uint32_t programCount = loadU32(h + 24);
  const std::uint32_t paramCount = loadU32(h + 28);
  const std::uint32_t faceChecksum = loadU32(h + 32);
  const std::uint32_t auxiliaryWord = loadU32(h + 36);
  const std::uint32_t rfb1Count = loadU32(h + 96);
  const std::uint32_t stringTableSize = loadU32(h + 100);

  // An expected count of -1 turns this test off. Comparing in 64 bits keeps other negative values
  // from matching a large unsigned count.
  if (expectedLayerCount != -1 && static_cast<std::int64_t>(expectedLayerCount) != layerCount)
    material_records_local::fail("layer count differs from materials.bin");
  if (compareFaceChecksum && faceChecksum != expectedFaceChecksum) material_records_local::fail("face checksum differs from materials.bin");

  std::uint64_t offsets[7];
  material_records_local::tableOffsets(h, fileSize, offsets);
  const unsigned char* strings = h + offsets[6];
  // A zero as the last byte means that a string starting anywhere in the table ends inside it,
  // which the path conversion below depends on. An empty table passes, and then a nonzero path
  // offset fails.
  if (stringTableSize != 0 && strings[stringTableSize - 1] != 0) material_records_local::fail("string table not terminated");

  Container c;
  c.version = version;
  c.faceChecksum = faceChecksum;
  c.auxiliaryWord = auxiliaryWord;
  c.rfb1BitmapCount = rfb1Count;

  c.bitmaps.resize(bitmapCount);
  for (std::uint32_t i = 0; i < bitmapCount; ++i) {
    const unsigned char* e = h + offsets[1] + std::uint64_t{i} * 96;
    Bitmap& b = c.bitmaps[i];
    const std::uint32_t pathOffset = loadU32(e + 44);
    // Offset 0 means that the bitmap has no path, so a string at the very start of the table
    // cannot be named.
    if (pathOffset != 0) {
      if (pathOffset >= stringTableSize) material_records_local::fail("string offset out of the table");
      b.path = reinterpret_cast<const char*>(strings + pathOffset);  // the table ends with a 0 byte
      if (!bitmapPathStaysInFolder(b.path)) material_records_local::fail("bitmap path leaves the scene folder");
    }
    std::memcpy(b.contentKey.data(), e, 32);
    b.use = e[32];
    b.format = e[33];
    b.curve = e[34];
    b.channel = e[35];
    if (b.use > 5 || b.format < 1 || b.format > 9 || b.curve > 2 || b.channel > 5) material_records_local::fail("bitmap fields out of range");
    b.exponent = loadF32(e + 36);
    b.serviceValue = loadU16(e + 40);
    b.value48 = loadU32(e + 48);
    b.value52 = loadU32(e + 52);
    b.value56 = loadU64(e + 56);
    std::memcpy(b.value64.data(), e + 64, 8);
    b.value72 = loadU32(e + 72);
  }

  c.slots.resize(slotCount);
  for (std::uint32_t i = 0; i < slotCount; ++i) {
    const unsigned char* e = h + offsets[2] + std::uint64_t{i} * 64;
    Slot& s = c.slots[i];
    // Copies the entry as it lies in the file, so the members of Slot must keep the file's order
    // and sizes and fit in 64 bytes.
    std::memcpy(&s, e, sizeof s);
    s.bitmapIndex = loadU32(e);
    if ((s.bitmapIndex != kNone && s.bitmapIndex >= bitmapCount) || s.code5 > 3 || s.code6 > 3 || s.code7 > 31)
      material_records_local::fail("slot out of range");
  }

  c.ops.resize(opCount);
  for (std::uint32_t i = 0; i < opCount; ++i) {
    const unsigned char* e = h + offsets[3] + std::uint64_t{i} * 32;
    Op& op = c.ops[i];
    op.opcode = loadU16(e);
    bool bad = op.opcode < 1 || op.opcode > 18;
    for (int k = 0; k < 4; ++k) {
      op.operands[static_cast<std::size_t>(k)] = e[2 + k];
      if (e[2 + k] > 15) bad = true;
    }
    for (int k = 0; k < 4; ++k) op.words[static_cast<std::size_t>(k)] = loadU32(e + 8 + 4 * k);
    op.slot = loadU32(e + 24);
    // Only opcode 1 has its slot checked, so the slot word of other ops may hold a value outside
    // the slot table and must not be used as an index.
    if (op.opcode == 1 && op.slot >= slotCount) bad = true;
    if (bad) material_records_local::fail("op out of range");
  }

  c.programs.resize(programCount);
  for (std::uint32_t i = 0; i < programCount; ++i) {
    const unsigned char* e = h + offsets[4] + std::uint64_t{i} * 16;
    Program& p = c.programs[i];
    p = {loadU32(e), loadU32(e + 4), loadU32(e + 8), loadU32(e + 12)};
    // A program is a run of 1 to 32 ops that has to lie wholly in the op table: with 40 ops, a
    // start at 30 allows 10 ops but not 11. The limit of 15 for reg is the same as for the
    // operands of an op.
    if (p.opCount < 1 || p.opCount > 32 || !platform::rangeFits(p.firstOp, p.opCount, opCount) || p.reg > 15)
      material_records_local::fail("program out of range");
  }

  c.params.resize(paramCount);
  for (std::uint32_t i = 0; i < paramCount; ++i) {
    const unsigned char* e = h + offsets[5] + std::uint64_t{i} * 16;
    for (int k = 0; k < 4; ++k) c.params[i].words[k] = loadU32(e + 4 * k);
  }

  c.layers.resize(layerCount);
  for (std::uint32_t i = 0; i < layerCount; ++i) {
    const unsigned char* e = h + offsets[0] + std::uint64_t{i} * 128;
    Layer& l = c.layers[i];
    std::uint32_t words[24];
    for (int k = 0; k < 24; ++k) words[k] = loadU32(e + 4 * k);
    // Only the first 96 of the 128 bytes are decoded. Layer is filled from those 24 words, so it
    // may not grow beyond them, and its members must follow the order of the file.
    std::memcpy(&l, words, sizeof l);
    if (l.programIndex != kNone && l.programIndex >= programCount) material_records_local::fail("layer names a missing program");
    // Each of the eight references of a layer may be kNone; a single one beyond the slot table
    // refuses the whole container.
    for (int k = 0; k < 8; ++k) {
      const std::uint32_t ref = l.slotReference(k);
      if (ref != kNone && ref >= slotCount) material_records_local::fail("layer names a missing slot");
    }
  }
  return c;
}

}  // namespace material_records

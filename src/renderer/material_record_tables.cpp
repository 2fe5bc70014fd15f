/*
 * Flattens a parsed container into four zero-filled byte arrays, one loop per table, writing
 * fields at fixed offsets in records whose sizes are multiples of 16 bytes. Program headers and
 * ops share one array, so a program's first op is rebased past the headers. Packing depends on its
 * arguments only; the emission-map switch from the environment is a function of its own.
 */
#include "renderer/material_record_tables.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/environment.h"
#include "scene/material_records.h"

namespace {
namespace material_record_tables_local {

void putU32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void putU16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace material_record_tables_local
}  // namespace

MaterialRecordTables packMaterialRecordTables(const material_records::Container& container, bool emissionMaps) {
  MaterialRecordTables t;

  t.slots.assign(64 * std::max<std::size_t>(1, container.slots.size()), 0);
  for (std::size_t i = 0; i < container.slots.size(); ++i) {
    const material_records::Slot& s = container.slots[i];
    std::uint8_t* r = t.slots.data() + 64 * i;
    material_record_tables_local::putU32(r, s.bitmapIndex);
    r[4] = s.value4;
    r[5] = s.code5;
    r[6] = s.code6;
    r[7] = s.code7;
    for (int w = 0; w < 4; ++w) material_record_tables_local::putU32(r + 8 + 4 * w, s.values8[w]);
    for (int w = 0; w < 2; ++w) material_record_tables_local::putU32(r + 24 + 4 * w, s.value24[w]);
    for (int w = 0; w < 4; ++w) material_record_tables_local::putU32(r + 32 + 4 * w, s.values32[w]);
    for (int w = 0; w < 4; ++w) material_record_tables_local::putU32(r + 48 + 4 * w, s.values48[w]);
  }

  // Without layers this table stays empty, with no filler record, so the flag step below has to
  // test for that.
  t.layers.assign(128 * container.layers.size(), 0);
  for (std::size_t i = 0; i < container.layers.size(); ++i) {
    std::uint32_t words[24];
    // Ties the 24 words to the size of a layer, 96 bytes; the other 32 bytes of each 128-byte
    // record stay zero.
    static_assert(sizeof(words) == sizeof(material_records::Layer));
    std::memcpy(words, &container.layers[i], sizeof(words));
    for (int w = 0; w < 24; ++w) material_record_tables_local::putU32(t.layers.data() + 128 * i + 4 * w, words[w]);
  }
  if (!t.layers.empty()) {
    // Word 10 begins at byte 40. It is read back from the packed bytes so that the bits the
    // container already set there survive.
    std::uint32_t word10 = 0;
    for (int b = 0; b < 4; ++b) word10 |= std::uint32_t{t.layers[40 + b]} << (8 * b);
    word10 |= 0x80000000u;
    if (emissionMaps) word10 |= 0x40000000u;
    material_record_tables_local::putU32(t.layers.data() + 40, word10);
  }

  const std::size_t programs = container.programs.size();
  const std::size_t ops = container.ops.size();
  t.ops.assign(programs + ops == 0 ? 16 : 16 * programs + 32 * ops, 0);
  for (std::size_t p = 0; p < programs; ++p) {
    const material_records::Program& program = container.programs[p];
    std::uint8_t* r = t.ops.data() + 16 * p;
    // The header counts in 16-byte units from the start of the table, and an op takes two: with 3
    // programs, op 5 starts at unit 3 + 2 * 5 = 13, byte 208.
    material_record_tables_local::putU32(r, static_cast<std::uint32_t>(programs + 2 * std::uint64_t{program.firstOp}));
    material_record_tables_local::putU32(r + 4, program.opCount);
    material_record_tables_local::putU32(r + 8, program.reg);
    material_record_tables_local::putU32(r + 12, program.value);
  }
  for (std::size_t o = 0; o < ops; ++o) {
    const material_records::Op& op = container.ops[o];
    // Bytes 6, 7 and 28 to 31 of each op record are not written and stay zero.
    std::uint8_t* r = t.ops.data() + 16 * programs + 32 * o;
    material_record_tables_local::putU16(r, op.opcode);
    for (int k = 0; k < 4; ++k) r[2 + k] = op.operands[static_cast<std::size_t>(k)];
    for (int w = 0; w < 4; ++w) material_record_tables_local::putU32(r + 8 + 4 * w, op.words[static_cast<std::size_t>(w)]);
    material_record_tables_local::putU32(r + 24, op.slot);
  }

  t.params.assign(16 * std::max<std::size_t>(1, container.params.size()), 0);
  for (std::size_t i = 0; i < container.params.size(); ++i) {
    for (int w = 0; w < 4; ++w) material_record_tables_local::putU32(t.params.data() + 16 * i + 4 * w, container.params[i].words[w]);
  }
  return t;
}

bool emissionMapsEnabled() {
  static const bool enabled = [] {
    const std::string value = platform::environmentString("HALVANE_EMISSION_MAPS", 8);
    // Only the first character counts: "0" and "01" turn the maps off, "off" leaves them on.
    return value.empty() || value[0] != '0';
  }();
  return enabled;
}

/*
 * Fills one buffer per table, joins the buffers at aligned offsets and puts a 128-byte header in
 * front. The header is written last because it needs the record counts, the table offsets and the
 * string table's size. Header overrides replace only the numbers written there, so the tables stay
 * intact while the header disagrees with them.
 */
#include "support/material_records_writer.h"

#include "support/byte_writer.h"

namespace testsupport {

std::string buildMaterialRecords(const MaterialRecordsSpec& spec) {
  // String table: a leading 0 byte (offset 0 is "no text"), then every path with its end byte.
  std::string strings;
  // Holds one entry per bitmap, empty paths included, because the bitmap loop below reads it by
  // index. Paths "a.png" and "b" get offsets 1 and 7.
  std::vector<std::uint32_t> pathOffsets;
  for (const RecordsBitmap& b : spec.bitmaps) {
    if (b.path.empty()) {
      pathOffsets.push_back(0);
      continue;
    }
    if (strings.empty()) strings.push_back('\0');
    pathOffsets.push_back(static_cast<std::uint32_t>(strings.size()));
    strings += b.path;
    strings.push_back('\0');
  }
  // The extra byte makes the table end in something other than 0.
  if (spec.unterminatedStrings) strings.push_back('x');

  ByteWriter tables[7];
  for (const RecordsLayer& l : spec.layers) {
    ByteWriter& w = tables[0];
    // Slots 0 and 1 come before reflection and the other six after it; the whole record takes 128
    // bytes.
    w.u32(l.program).u32(l.slots[0]).u32(l.slots[1]).u32(l.reflection);
    for (int i = 2; i < 8; ++i) w.u32(l.slots[static_cast<std::size_t>(i)]);
    w.u32(l.flags).f32(0.5f).u32(7).f32(1.0f).f32(0.25f).u32(9).f32(2.0f).f32(3.0f);
    for (float c : l.baseColour) w.f32(c);
    w.u32(11).u32(12).zeros(32);
  }
  for (std::size_t i = 0; i < spec.bitmaps.size(); ++i) {
    const RecordsBitmap& b = spec.bitmaps[i];
    ByteWriter& w = tables[1];
    // Without a key, bitmap 1 gets the bytes 1, 2, up to 32, so neighbouring bitmaps differ.
    for (int k = 0; k < 32; ++k)
      w.u8(b.key ? (*b.key)[static_cast<std::size_t>(k)] : static_cast<std::uint8_t>(i + static_cast<std::size_t>(k)));
    w.u8(b.use).u8(b.format).u8(b.curve).u8(b.channel).f32(b.exponent).u16(b.maxEdge).zeros(2);
    w.u32(b.pathOffsetOverride.value_or(pathOffsets[i])).u32(1).u32(2).u64(3).zeros(8).u32(4).zeros(20);
  }
  for (const RecordsSlot& s : spec.slots) {
    tables[2].u32(s.bitmap).u8(1).u8(s.code5).u8(s.code6).u8(s.code7);
    for (int k = 0; k < 14; ++k) tables[2].u32(static_cast<std::uint32_t>(k));
  }
  for (const RecordsOp& op : spec.ops) {
    tables[3].u16(op.opcode);
    for (auto r : op.operands) tables[3].u8(r);
    tables[3].zeros(2).u32(1).u32(2).u32(3).u32(4).u32(op.slot).zeros(4);
  }
  for (const RecordsProgram& p : spec.programs) tables[4].u32(p.firstOp).u32(p.opCount).u32(p.reg).u32(0);
  for (std::uint32_t i = 0; i < spec.paramCount; ++i) tables[5].u32(i).u32(i + 1).u32(i + 2).u32(i + 3);
  tables[6].bytes(strings);

  ByteWriter body;
  std::uint64_t offsets[7];
  for (int t = 0; t < 7; ++t) {
    body.align(16);
    // Offsets count from the start of the file. As 128 is a multiple of 16, aligning body also
    // aligns the file position. With one layer and nothing else, the layer table is at 128 and the
    // other six offsets are all 256.
    offsets[t] = 128 + body.size();
    body.bytes(tables[t].str());
  }
  body.align(16);

  const std::uint32_t counts[6] = {
      static_cast<std::uint32_t>(spec.layers.size()), static_cast<std::uint32_t>(spec.bitmaps.size()),
      static_cast<std::uint32_t>(spec.slots.size()),  static_cast<std::uint32_t>(spec.ops.size()),
      static_cast<std::uint32_t>(spec.programs.size()), spec.paramCount};
  ByteWriter w;
  // A longer magic is cut and a shorter one padded with zeros, which keeps the header at 128
  // bytes.
  w.bytes(spec.magic.substr(0, 4)).zeros(4 - std::min<std::size_t>(4, spec.magic.size())).u32(spec.version);
  for (int i = 0; i < 6; ++i) w.u32(spec.countOverride[static_cast<std::size_t>(i)].value_or(counts[i]));
  w.u32(spec.faceChecksum).u32(spec.auxiliaryWord);
  for (int t = 0; t < 7; ++t) w.u64(spec.offsetOverride[static_cast<std::size_t>(t)].value_or(offsets[t]));
  w.u32(spec.rfb1BitmapCount)
      .u32(spec.stringTableSizeOverride.value_or(static_cast<std::uint32_t>(strings.size())))
      .zeros(24);
  w.bytes(body.str());
  return w.str();
}

}  // namespace testsupport

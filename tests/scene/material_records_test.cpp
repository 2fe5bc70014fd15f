/*
 * Checks the parser of material-records.bin by writing small containers from a spec, damaging them
 * and comparing the parsed tables or the exact refusal text. A spec goes through
 * buildMaterialRecords to a byte string, then to material_records::parse. Most refusal cases start
 * from one filled spec whose tables refer to one another, so a single edit can break a single
 * link. The last tests go through real files, where readFile also holds the file size against the
 * header.
 */
#include <gtest/gtest.h>

#include <functional>

#include "scene/material_records.h"
#include "scene_test_util.h"
#include "support/material_records_writer.h"

namespace material_records_test {

using namespace testsupport;

namespace {

// The iterator pair copies the whole string, including the zero bytes that binary tables contain,
// which a C string conversion would cut at.
std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// With the defaults, -1 skips the layer count comparison and compare = false leaves the checksum
// unread, so a container can be parsed without a matching materials.bin. Exceptions pass through
// and fail the calling test.
material_records::Container parseSpec(const MaterialRecordsSpec& spec, std::int32_t layers = -1,
                                      std::uint32_t checksum = 0, bool compare = false) {
  return material_records::parse(bytesOf(buildMaterialRecords(spec)), layers, checksum, compare);
}

// Only material_records::Error becomes text. An exception outside that type, such as a failed
// allocation for a huge count, leaves the function and fails the test.
std::string parseError(const std::vector<std::uint8_t>& bytes, std::int32_t layers = -1, std::uint32_t checksum = 0,
                       bool compare = false) {
  try {
    material_records::parse(bytes, layers, checksum, compare);
  } catch (const material_records::Error& e) {
    return e.what();
  }
  return "accepted";
}

// A valid container whose references form a chain: layer 0 names program 0, which covers ops 0 and
// 1; op 0 names slot 1, and slot 0 names bitmap 0. Several values sit at their upper limit, so the
// refusal cases can go one step past it. Keep it valid, because the damage cases expect their own
// edit to be the first thing refused.
MaterialRecordsSpec fullSpec() {
  MaterialRecordsSpec s;
  s.faceChecksum = 0xABCD1234;
  s.auxiliaryWord = 77;
  s.rfb1BitmapCount = 1;
  s.bitmaps = {RecordsBitmap{4, 7, 1, 2, 2.2f, "textures/wood.png", {}}, RecordsBitmap{0, 1, 0, 0, 1.0f, "", {}}};
  // The codes 3, 3 and 31 are the highest accepted; 4, 4 and 32 are refused below. The second slot
  // shows that a slot may have no bitmap.
  s.slots = {RecordsSlot{0, 3, 3, 31}, RecordsSlot{kRecordsNone, 0, 0, 0}};
  // Opcode 1 needs an existing slot, while opcode 18, the highest accepted, passes with none.
  // Operand 15 is the upper limit too.
  s.ops = {RecordsOp{1, {0, 15, 2, 3}, 1}, RecordsOp{18, {}, kRecordsNone}};
  s.programs = {RecordsProgram{0, 2, 15}};
  s.paramCount = 3;
  RecordsLayer layer;
  layer.program = 0;
  // Two different slot numbers at the first and last of these positions would expose a shifted or
  // swapped reference.
  layer.slots[0] = 1;
  layer.slots[7] = 0;
  s.layers = {layer, RecordsLayer{}};
  return s;
}

}  // namespace

// Some expected values, such as value44, value92, serviceValue and the op words, are not set in
// fullSpec. They come from the writer, so a change to its defaults must be matched here.
TEST(MaterialRecords, ParsesEveryTable) {
  const material_records::Container c = parseSpec(fullSpec(), 2, 0xABCD1234, true);
  EXPECT_EQ(c.version, 1u);
  EXPECT_EQ(c.faceChecksum, 0xABCD1234u);
  EXPECT_EQ(c.auxiliaryWord, 77u);
  EXPECT_EQ(c.rfb1BitmapCount, 1u);
  ASSERT_EQ(c.layers.size(), 2u);
  EXPECT_EQ(c.layers[0].programIndex, 0u);
  EXPECT_EQ(c.layers[0].slotReference(0), 1u);
  EXPECT_EQ(c.layers[0].slotReference(7), 0u);
  EXPECT_EQ(c.layers[1].programIndex, material_records::kNone);
  EXPECT_FLOAT_EQ(c.layers[0].value44, 0.5f);
  EXPECT_EQ(c.layers[0].value92, 12u);
  EXPECT_FLOAT_EQ(c.layers[0].baseColour[3], 1.0f);
  ASSERT_EQ(c.bitmaps.size(), 2u);
  EXPECT_EQ(c.bitmaps[0].path, "textures/wood.png");
  EXPECT_EQ(c.bitmaps[0].use, 4);
  EXPECT_EQ(c.bitmaps[0].format, 7);
  EXPECT_EQ(c.bitmaps[0].serviceValue, 5);
  EXPECT_EQ(c.bitmaps[0].value56, 3u);
  EXPECT_EQ(c.bitmaps[0].contentKey[31], 31);
  EXPECT_EQ(c.bitmaps[1].path, "");
  ASSERT_EQ(c.slots.size(), 2u);
  EXPECT_EQ(c.slots[0].code7, 31);
  EXPECT_EQ(c.slots[0].values48[3], 13u);
  ASSERT_EQ(c.ops.size(), 2u);
  EXPECT_EQ(c.ops[0].operands[1], 15);
  EXPECT_EQ(c.ops[0].words[3], 4u);
  EXPECT_EQ(c.ops[0].slot, 1u);
  ASSERT_EQ(c.programs.size(), 1u);
  EXPECT_EQ(c.programs[0].opCount, 2u);
  ASSERT_EQ(c.params.size(), 3u);
  EXPECT_EQ(c.params[2].words[3], 5u);
}

// Damages one valid spec per case and compares the first refusal. The last case breaks both a
// program and a slot reference and expects the program message, which fixes the order of those two
// checks.
TEST(MaterialRecords, RefusalsInOrder) {
  struct Case {
    const char* name;
    std::function<void(MaterialRecordsSpec&)> change;
    std::string message;
  };
  const std::string p = "material-records.bin: ";
  // The large numbers probe for wrapped sums. An offset of 0xFFFFFFFFFFFFFFF0 is 16 below 2^64, so
  // adding a table size could land back inside the file. Likewise a first op of 0xFFFFFFFF plus 2
  // ops is 1 in 32 bits, which would seem to fit a table of 2. Offsets 8 and 112 fall inside the
  // 128-byte header and are refused even for an empty table.
  const std::vector<Case> cases = {
      {"magic", [](auto& s) { s.magic = "HMR2"; }, p + "not a HMR1 file"},
      {"version 0", [](auto& s) { s.version = 0; }, p + "invalid version"},
      {"no layers", [](auto& s) { s.countOverride[0] = 0; }, p + "counts out of range"},
      {"65537 layers", [](auto& s) { s.countOverride[0] = 65537; }, p + "counts out of range"},
      {"rfb1 above bitmaps", [](auto& s) { s.rfb1BitmapCount = 3; }, p + "counts out of range"},
      {"empty table at 8", [](auto& s) { s.offsetOverride[5] = 8; }, p + "table out of the file"},
      {"empty table at 112", [](auto& s) { s.offsetOverride[5] = 112; }, p + "table out of the file"},
      {"offset near 2^64", [](auto& s) { s.offsetOverride[0] = 0xFFFFFFFFFFFFFFF0ull; }, p + "table out of the file"},
      {"huge bitmap count", [](auto& s) { s.countOverride[1] = 0xFFFFFFFF; }, p + "table out of the file"},
      {"huge slot count", [](auto& s) { s.countOverride[2] = 0xFFFFFFFF; }, p + "table out of the file"},
      {"strings unterminated", [](auto& s) { s.unterminatedStrings = true; }, p + "string table not terminated"},
      {"path offset at size", [](auto& s) { s.bitmaps[0].pathOffsetOverride = 19; }, p + "string offset out of the table"},
      {"use 6", [](auto& s) { s.bitmaps[0].use = 6; }, p + "bitmap fields out of range"},
      {"format 0", [](auto& s) { s.bitmaps[0].format = 0; }, p + "bitmap fields out of range"},
      {"format 10", [](auto& s) { s.bitmaps[0].format = 10; }, p + "bitmap fields out of range"},
      {"curve 3", [](auto& s) { s.bitmaps[0].curve = 3; }, p + "bitmap fields out of range"},
      {"channel 6", [](auto& s) { s.bitmaps[0].channel = 6; }, p + "bitmap fields out of range"},
      {"path leaves folder", [](auto& s) { s.bitmaps[0].path = "maps/../../secret.png"; }, p + "bitmap path leaves the scene folder"},
      {"backslash path leaves folder", [](auto& s) { s.bitmaps[0].path = "..\\x.png"; }, p + "bitmap path leaves the scene folder"},
      {"slot bitmap 2", [](auto& s) { s.slots[0].bitmap = 2; }, p + "slot out of range"},
      {"slot code5 4", [](auto& s) { s.slots[0].code5 = 4; }, p + "slot out of range"},
      {"slot code6 4", [](auto& s) { s.slots[0].code6 = 4; }, p + "slot out of range"},
      {"slot code7 32", [](auto& s) { s.slots[0].code7 = 32; }, p + "slot out of range"},
      {"opcode 0", [](auto& s) { s.ops[1].opcode = 0; }, p + "op out of range"},
      {"opcode 19", [](auto& s) { s.ops[1].opcode = 19; }, p + "op out of range"},
      {"operand 16", [](auto& s) { s.ops[1].operands[3] = 16; }, p + "op out of range"},
      {"opcode 1 slot none", [](auto& s) { s.ops[0].slot = kRecordsNone; }, p + "op out of range"},
      {"opcode 1 slot 2", [](auto& s) { s.ops[0].slot = 2; }, p + "op out of range"},
      {"program 0 ops", [](auto& s) { s.programs[0].opCount = 0; }, p + "program out of range"},
      {"program 33 ops", [](auto& s) { s.programs[0].opCount = 33; }, p + "program out of range"},
      {"program one op past", [](auto& s) { s.programs[0].firstOp = 1; }, p + "program out of range"},
      {"program first op wraps", [](auto& s) { s.programs[0].firstOp = 0xFFFFFFFF; }, p + "program out of range"},
      {"program register 16", [](auto& s) { s.programs[0].reg = 16; }, p + "program out of range"},
      {"layer program 1", [](auto& s) { s.layers[1].program = 1; }, p + "layer names a missing program"},
      {"layer slot 2", [](auto& s) { s.layers[1].slots[5] = 2; }, p + "layer names a missing slot"},
      {"layer program before slot", [](auto& s) { s.layers[1].program = 5; s.layers[1].slots[0] = 9; },
       p + "layer names a missing program"},
  };
  for (const Case& c : cases) {
    MaterialRecordsSpec spec = fullSpec();
    c.change(spec);
    // No expected layer count or checksum is passed, so a comparison with materials.bin cannot
    // replace the message under test.
    EXPECT_EQ(parseError(bytesOf(buildMaterialRecords(spec))), c.message) << c.name;
  }
}

TEST(MaterialRecords, HeaderEdges) {
  MaterialRecordsSpec spec;
  std::vector<std::uint8_t> bytes = bytesOf(buildMaterialRecords(spec));
  EXPECT_EQ(parseError({bytes.begin(), bytes.begin() + 127}), "material-records.bin: truncated header");

  // 128 bytes, one layer, every table at 128: the layer table ends past the file.
  for (auto& o : spec.offsetOverride) o = 128;
  bytes = bytesOf(buildMaterialRecords(spec));
  // Cutting to 128 bytes leaves a complete header, so parsing gets past the truncation check and
  // must refuse the table range instead.
  bytes.resize(128);
  EXPECT_EQ(parseError(bytes), "material-records.bin: table out of the file");

  MaterialRecordsSpec newer;
  newer.version = 2;
  // A later version raises its own exception type, caught apart from Error, and its text asks for
  // an update instead of calling the file invalid.
  try {
    material_records::parse(bytesOf(buildMaterialRecords(newer)), -1, 0, false);
    FAIL() << "version 2 accepted";
  } catch (const material_records::NewerVersion& e) {
    EXPECT_STREQ(e.what(), "material-records.bin was written by a newer Halvane (version 2): update the scene");
  }
}

// Each refusal has just one wrong expectation: 3 layers with the right checksum, then 2 layers
// with a wrong one. The same wrong checksum is accepted once compare is false.
TEST(MaterialRecords, ExpectedCountsAndChecksum) {
  const std::vector<std::uint8_t> bytes = bytesOf(buildMaterialRecords(fullSpec()));
  EXPECT_EQ(parseError(bytes, 3, 0xABCD1234, true), "material-records.bin: layer count differs from materials.bin");
  EXPECT_EQ(parseError(bytes, 2, 1, true), "material-records.bin: face checksum differs from materials.bin");
  EXPECT_EQ(parseError(bytes, -1, 1, false), "accepted");
  EXPECT_EQ(parseError(bytes, 2, 0xABCD1234, true), "accepted");
}

// One bitmap passes with the offset the writer gives it. Offset 1 is refused with the same message
// as an offset past a filled table.
TEST(MaterialRecords, EmptyStringTableTakesOnlyOffsetZero) {
  MaterialRecordsSpec spec;
  spec.bitmaps = {RecordsBitmap{}};
  EXPECT_EQ(parseError(bytesOf(buildMaterialRecords(spec))), "accepted");
  spec.bitmaps[0].pathOffsetOverride = 1;
  EXPECT_EQ(parseError(bytesOf(buildMaterialRecords(spec))), "material-records.bin: string offset out of the table");
}

// The answer depends on whether the path ever climbs above its start. maps/../a.png goes to depth
// 1 and back to 0, while maps/../../a.png reaches -1. Backslashes separate parts too. Absolute,
// drive and network paths return true, so true does not mean that the path is relative.
TEST(MaterialRecords, BitmapPathsInsideTheFolder) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.png", true},          {"maps/a.png", true},        {"maps/../a.png", true},  {"./a.png", true},
      {"../a.png", false},      {"maps/../../a.png", false}, {"..", false},            {"a\\..\\..\\b", false},
      {"/abs/x/../a.png", true}, {"C:\\tex\\a.png", true},   {"\\\\server\\a.png", true}, {"", true},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(material_records::bitmapPathStaysInFolder(path), ok) << path;
}

TEST(MaterialRecords, ReadFile) {
  const auto folder = scenetest::freshFolder("records");
  const std::string data = buildMaterialRecords(fullSpec());
  scenetest::writeBytes(folder / "material-records.bin", data);
  EXPECT_EQ(material_records::readFile(folder / "material-records.bin"), bytesOf(data));
  // A missing file must raise Error instead of returning an empty vector. The message names
  // material-records.bin whatever path was asked for.
  try {
    material_records::readFile(folder / "missing.bin");
    FAIL();
  } catch (const material_records::Error& e) {
    EXPECT_STREQ(e.what(), "material-records.bin cannot be opened");
  }
}

// The header is read and checked first: a file longer than the tables it describes (a large file that
// only starts like a records file) is refused without reading it whole; padding to 16 bytes is kept.
TEST(MaterialRecords, ReadFileRefusesASizeThatDoesNotFitTheHeader) {
  const auto folder = scenetest::freshFolder("records-size");
  const std::string data = buildMaterialRecords(fullSpec());
  const std::uint64_t size = data.size();
  struct Case {
    std::uint64_t size;
    std::string error;
  };
  // The sizes step around the written length: 16 bytes more is already too long, 16 less cuts into
  // a table, and 100 does not hold the 128-byte header.
  const std::vector<Case> cases = {
      {size, ""},
      {size + 16, "material-records.bin: file is longer than its tables"},
      {std::uint64_t{64} << 20, "material-records.bin: file is longer than its tables"},  // sparse
      {size - 16, "material-records.bin: table out of the file"},
      {100, "material-records.bin: truncated header"},
  };
  const auto path = folder / "material-records.bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // The full data is written again because the previous case may have cut the file. resize_file
    // then shortens it or extends it with zeros.
    scenetest::writeBytes(path, data);
    std::filesystem::resize_file(path, c.size);
    try {
      const std::vector<std::uint8_t> bytes = material_records::readFile(path);
      // Reached only when readFile returns, so a case that expects a refusal fails here if the
      // file is accepted.
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(bytes.size(), c.size);
    } catch (const material_records::Error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

}  // namespace material_records_test

/*
 * Tests the reader of K3BC texture caches and the decision whether a cache may replace the
 * textures it was made from. Spec structs describe a cache, buildBcCache turns them into bytes,
 * and readCacheFile must refuse inconsistent headers and tables. FreshnessScene adds the source
 * files, whose size, header and write time are recorded in the cache and compared again by
 * checkSources. loadBcTextureCache joins these steps: it returns the cache, or null with at most
 * one printed line that gives the reason.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/environment.h"
#include "platform/files.h"
#include "scene/texture_bc.h"
#include "scene_test_util.h"
#include "support/bc_cache_writer.h"
#include "support/byte_writer.h"

namespace texture_bc_test {

using namespace testsupport;

namespace {

std::string readError(const std::filesystem::path& path) {
  try {
    texture_bc::readCacheFile(path);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "accepted";
}

// A materials.bin stand-in: head "OLM2", face count, size, layer count, faces and payload bytes.
std::string materialsFile(std::uint32_t faces, std::uint32_t size, std::uint32_t layers, std::size_t payload) {
  ByteWriter w;
  w.bytes("OLM2").u32(faces).u32(size).u32(layers).zeros(16 * faces + payload);
  return w.str();
}

// Same 16-byte head length as materialsFile, but the table that follows has one 16-byte record per
// layer instead of one per face.
std::string surfaceFile(std::uint32_t size, std::uint32_t layers, std::size_t payload) {
  ByteWriter w;
  w.bytes("SFP2").u32(size).u32(layers).u32(0).zeros(16 * layers + payload);
  return w.str();
}

}  // namespace

TEST(TextureBcCache, ReaderRefusals) {
  struct Case {
    const char* name;
    std::function<void(BcCacheSpec&)> change;
    std::string message;
  };
  // An array of size 8 needs exactly 4 mips (8, 4, 2, 1), and its data size must match to the
  // byte: 56 passes where 55 and 57 fail. Offsets near 2^64 would wrap to a small number if a
  // length were simply added, so they probe the bounds check for overflow. An array of format 0
  // may mix layers of 71 and 77 but not 80; arrays of format 83 or 98 are shown with layers of
  // their own format.
  const std::vector<Case> cases = {
      {"magic", [](auto& s) { s.magic = "K3BD"; }, "texture_bc: not a K3BC v1 cache or incomplete file"},
      {"version", [](auto& s) { s.version = 2; }, "texture_bc: not a K3BC v1 cache or incomplete file"},
      {"nine arrays", [](auto& s) { s.arrays.assign(9, BcArraySpec{}); },
       "texture_bc: not a K3BC v1 cache or incomplete file"},
      {"no arrays", [](auto& s) { s.arrayCountOverride = 0; }, "texture_bc: not a K3BC v1 cache or incomplete file"},
      {"other size", [](auto& s) { s.fileSizeOverride = 1000; }, "texture_bc: not a K3BC v1 cache or incomplete file"},
      {"size 6", [](auto& s) { s.arrays[0].size = 6; s.arrays[0].mipCountOverride = 3; }, "texture_bc: invalid array header"},
      {"size 2", [](auto& s) { s.arrays[0].size = 2; }, "texture_bc: invalid array header"},
      {"size 0", [](auto& s) { s.arrays[0].size = 0; s.arrays[0].mipCountOverride = 1; }, "texture_bc: invalid array header"},
      {"size 8 mips 3", [](auto& s) { s.arrays[0].size = 8; s.arrays[0].mipCountOverride = 3; }, "texture_bc: invalid array header"},
      {"layer count 0", [](auto& s) { s.arrays[0].layerCountOverride = 0; }, "texture_bc: invalid array header"},
      {"layer count 65536", [](auto& s) { s.arrays[0].layerCountOverride = 65536; }, "texture_bc: invalid array header"},
      {"layer table past end", [](auto& s) { s.arrays[0].layerTableOffsetOverride = 200; }, "texture_bc: invalid array header"},
      {"layer table offset near 2^64", [](auto& s) { s.arrays[0].layerTableOffsetOverride = ~0ull - 8; },
       "texture_bc: invalid array header"},
      {"data size 55", [](auto& s) { s.arrays[0].size = 8; s.arrays[0].layers[0].dataSizeOverride = 55; },
       "texture_bc: invalid layer entry"},
      {"data size 57", [](auto& s) { s.arrays[0].size = 8; s.arrays[0].layers[0].dataSizeOverride = 57; },
       "texture_bc: invalid layer entry"},
      {"format 80 in format 0", [](auto& s) { s.arrays[0].layers[0].format = 80; }, "texture_bc: invalid layer entry"},
      {"format 77 in format 83", [](auto& s) { s.arrays[0].format = 83; s.arrays[0].layers[0].format = 77; },
       "texture_bc: invalid layer entry"},
      {"data past end", [](auto& s) { s.arrays[0].layers[0].dataOffsetOverride = 300; }, "texture_bc: invalid layer entry"},
      {"data offset near 2^64", [](auto& s) { s.arrays[0].layers[0].dataOffsetOverride = ~0ull - 4; },
       "texture_bc: invalid layer entry"},
      // Two layers on one mip chain (the second's offset is the first's: 176, after the header, the
      // array table and two layer records).
      {"shared data", [](auto& s) { s.arrays[0].layers = {{71}, {71, 0, std::nullopt, 176}}; }, "texture_bc: invalid layer entry"},
      {"size 4 mips 3", [](auto& s) { s.arrays[0].size = 4; }, "accepted"},
      {"size 8 bc1", [](auto& s) { s.arrays[0].size = 8; }, "accepted"},
      {"format 83 layers", [](auto& s) { s.arrays[0].format = 83; s.arrays[0].layers = {{83}, {83}}; }, "accepted"},
      {"any other format code", [](auto& s) { s.arrays[0].format = 98; s.arrays[0].layers = {{98}}; }, "accepted"},
      {"mixed 71 and 77", [](auto& s) { s.arrays[0].layers = {{71}, {77}}; }, "accepted"},
  };
  const auto folder = scenetest::freshFolder("bc");
  for (const Case& c : cases) {
    // Starts from an unchanged spec each time, so a refusal is due to this case's change alone.
    BcCacheSpec spec;
    c.change(spec);
    scenetest::writeBytes(folder / "materials.k3bc", buildBcCache(spec));
    EXPECT_EQ(readError(folder / "materials.k3bc"), c.message) << c.name;
  }
  // Too short to hold the header, which is reported differently from a wrong magic.
  scenetest::writeBytes(folder / "short.k3bc", std::string(31, 'K'));
  EXPECT_EQ(readError(folder / "short.k3bc"), "texture_bc: truncated cache");
  EXPECT_EQ(readError(folder / "none.k3bc"), "texture_bc: cannot open " + (folder / "none.k3bc").string());
}

TEST(TextureBcCache, MipChainSizes) {
  // Sizes are counted in 4 x 4 blocks, and mips smaller than a block still take a whole one. Size
  // 8 gives 4 + 1 + 1 + 1 = 7 blocks, at 8 bytes for format 71 and 16 for 77. Size 16 gives 16 + 4
  // + 3 = 23 blocks.
  EXPECT_EQ(texture_bc::mipChainSize(8, 4, 71), 56u);  // 32 + 8 + 8 + 8
  EXPECT_EQ(texture_bc::mipChainSize(4, 3, 80), 24u);
  EXPECT_EQ(texture_bc::mipChainSize(8, 4, 77), 112u);
  EXPECT_EQ(texture_bc::mipChainSize(16, 5, 83), 16u * 16 + 4 * 16 + 3 * 16);
}

TEST(TextureBcCache, TablesAndLookups) {
  const auto folder = scenetest::freshFolder("bc");
  BcCacheSpec spec;
  spec.arrays = {BcArraySpec{}, BcArraySpec{}};
  // The ids run against the order in the file to tell them apart from positions: findArray turns
  // an id into a position, or -1, and countLayers expects that position. Array 1 here is the one
  // with id 1 and layers 71, 77, 71.
  spec.arrays[0].id = 3;
  spec.arrays[0].format = 83;
  spec.arrays[0].layers = {{83}, {83}};
  spec.arrays[1].id = 1;
  spec.arrays[1].size = 16;
  spec.arrays[1].layers = {{71, 4}, {77}, {71}};
  spec.arrays[1].faceChecksum = 99;
  scenetest::writeBytes(folder / "materials.k3bc", buildBcCache(spec));
  const texture_bc::CacheFile cache = texture_bc::readCacheFile(folder / "materials.k3bc");
  EXPECT_EQ(cache.path, folder / "materials.k3bc");
  ASSERT_EQ(cache.arrays.size(), 2u);
  EXPECT_EQ(cache.findArray(1), 1);
  EXPECT_EQ(cache.findArray(3), 0);
  EXPECT_EQ(cache.findArray(2), -1);
  EXPECT_EQ(cache.countLayers(1, 71), 2u);
  EXPECT_EQ(cache.countLayers(1, 77), 1u);
  EXPECT_EQ(cache.countLayers(0, 83), 2u);
  EXPECT_EQ(cache.arrays[1].mipCount, 5u);
  EXPECT_EQ(cache.arrays[1].faceChecksum, 99u);
  EXPECT_EQ(cache.layers[1][0].flags, 4u);
}

TEST(TextureBcCache, ReadAtShortRead) {
  const auto folder = scenetest::freshFolder("bc");
  scenetest::writeBytes(folder / "f", std::string(10, 'x'));
  platform::File f = texture_bc::openFile(folder / "f");
  char buf[16];
  texture_bc::readAt(f, 0, buf, 10);
  // The file has 10 bytes, and one byte too many is enough to throw. The second attempt starts at
  // 5 and would end at 11.
  EXPECT_THROW(texture_bc::readAt(f, 0, buf, 11), std::runtime_error);
  try {
    texture_bc::readAt(f, 5, buf, 6);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "texture_bc: short read");
  }
  texture_bc::closeHandle(f);
  EXPECT_FALSE(f.isOpen());
}

TEST(TextureBcCache, FileTimesAtFileSystemPrecision) {
  const std::uint64_t second = 10000000;
  // One second is 10,000,000 ticks of 100 ns, and t falls on a whole second. The first argument is
  // the recorded time and the second the file's. Their order matters: a file time may have lost
  // its fraction, but one that has gained a fraction is a different time.
  const std::uint64_t t = platform::kFileTimeUnixEpoch + 1700000000ull * second;
  EXPECT_TRUE(texture_bc::sameFileTime(t + 1234567, t + 1234567));
  EXPECT_FALSE(texture_bc::sameFileTime(t + 1234567, t + 1234568));
  // A file system that keeps whole seconds reports the recorded time without its fraction.
  EXPECT_TRUE(texture_bc::sameFileTime(t + 1234567, t));
  EXPECT_FALSE(texture_bc::sameFileTime(t + 1234567, t + second));
  EXPECT_FALSE(texture_bc::sameFileTime(t, t + 1234567));
}

namespace {

// Starts out as a current cache, which each test then spoils in one respect. The source file is
// written before recordBcSource takes its details. The size and layers members are also what load
// asks for, so changing them after construction alters the request and not the files.
struct FreshnessScene {
  std::filesystem::path folder;
  BcCacheSpec spec;
  std::uint32_t size = 512;
  std::uint32_t layers = 2;
  std::uint32_t checksum = 0x1234;

  explicit FreshnessScene(const std::string& name) : folder(scenetest::freshFolder(name)) {
    scenetest::writeBytes(folder / "materials.bin", materialsFile(3, size, layers, 64));
    BcArraySpec albedo;
    albedo.id = 1;
    albedo.size = size;
    albedo.layers = std::vector<BcLayerSpec>(layers);
    albedo.faceChecksum = checksum;
    recordBcSource(albedo, folder / "materials.bin");
    spec.arrays = {albedo};
  }
  void addSurfaceArray() {
    scenetest::writeBytes(folder / "surface-maps.bin", surfaceFile(size, layers, 32));
    BcArraySpec surface;
    surface.id = 3;
    surface.format = 83;
    surface.size = size;
    surface.layers = std::vector<BcLayerSpec>(layers, BcLayerSpec{83});
    surface.faceChecksum = checksum;
    recordBcSource(surface, folder / "surface-maps.bin");
    spec.arrays.push_back(surface);
  }
  // Builds the cache from spec at each check or load, so later edits to spec take effect.
  void write() { scenetest::writeBytes(folder / "materials.k3bc", buildBcCache(spec)); }
  std::string check() {
    write();
    return texture_bc::checkSources(texture_bc::readCacheFile(folder / "materials.k3bc"), folder);
  }
  // The ignored line, or "used" / "none".
  std::string load(std::uint32_t faceChecksum = 0x1234) {
    write();
    scenetest::CaptureOutput out;
    const auto cache = loadBcTextureCache(folder, size, layers, faceChecksum);
    const std::string text = out.text();
    // Printed text takes priority over the result, so the words used and none also mean that
    // nothing was printed.
    if (!text.empty()) return text;
    return cache ? "used" : "none";
  }
};

// The complete line with its line break, so a comparison also fails on extra output.
std::string ignored(const std::string& reason) { return "TEXTURE CACHE ignored (" + reason + "), loading RGBA8 arrays\n"; }

}  // namespace

TEST(TextureBcCache, FreshnessReasons) {
  {
    FreshnessScene s("current");
    s.addSurfaceArray();
    EXPECT_EQ(s.check(), "");
  }
  {
    FreshnessScene s("missing-surface");
    s.addSurfaceArray();
    std::filesystem::remove(s.folder / "surface-maps.bin");
    EXPECT_EQ(s.check(), "missing surface-maps.bin");
    EXPECT_EQ(s.load(), ignored("missing surface-maps.bin"));
  }
  {
    FreshnessScene s("grown");
    scenetest::writeBytes(s.folder / "materials.bin", materialsFile(3, s.size, s.layers, 65));
    // Puts the recorded time back after the rewrite, which leaves the one added payload byte as
    // the sole difference.
    platform::setLastWriteFileTime(s.folder / "materials.bin", s.spec.arrays[0].sourceTime);
    EXPECT_EQ(s.check(), "materials.bin size changed");
  }
  {
    // Payloads dropped after compression: exactly 16 + 16 x faces bytes remain.
    FreshnessScene s("shrunk");
    // With 3 faces, 16 + 16 * 3 = 64 bytes remain. This length is accepted in place of the
    // recorded one, but time and header must still agree, as the next steps show.
    scenetest::writeBytes(s.folder / "materials.bin", materialsFile(3, s.size, s.layers, 0));
    platform::setLastWriteFileTime(s.folder / "materials.bin", s.spec.arrays[0].sourceTime);
    EXPECT_EQ(s.check(), "");
    platform::setLastWriteFileTime(s.folder / "materials.bin", s.spec.arrays[0].sourceTime + 10000000);
    EXPECT_EQ(s.check(), "materials.bin modified after compression");
    scenetest::writeBytes(s.folder / "materials.bin", materialsFile(3, s.size + 1, s.layers, 0));
    platform::setLastWriteFileTime(s.folder / "materials.bin", s.spec.arrays[0].sourceTime);
    EXPECT_EQ(s.check(), "materials.bin header changed");
    // A payload of 16 bytes is neither the recorded 64 nor none. The time is not put back, because
    // the size is the expected reason whatever the write time.
    scenetest::writeBytes(s.folder / "materials.bin", materialsFile(3, s.size, s.layers, 16));
    EXPECT_EQ(s.check(), "materials.bin size changed");
  }
  {
    FreshnessScene s("surface-shrunk");
    s.addSurfaceArray();
    // The table is counted per layer here: 16 + 16 * 2 = 48 bytes without payloads.
    scenetest::writeBytes(s.folder / "surface-maps.bin", surfaceFile(s.size, s.layers, 0));
    platform::setLastWriteFileTime(s.folder / "surface-maps.bin", s.spec.arrays[1].sourceTime);
    EXPECT_EQ(s.check(), "");
  }
  {
    FreshnessScene s("header");
    // Byte 15 is the last of the 16-byte head, so the comparison has to cover all of it.
    s.spec.arrays[0].sourceHeader[15] ^= 1;
    EXPECT_EQ(s.check(), "materials.bin header changed");
  }
  {
    FreshnessScene s("time");
    // Makes the recorded time later than the file's; a difference in this direction counts as
    // modified too.
    s.spec.arrays[0].sourceTime += 1;
    EXPECT_EQ(s.check(), "materials.bin modified after compression");
  }
}

TEST(TextureBcCache, LoadStepDecisions) {
  {
    FreshnessScene s("used");
    EXPECT_EQ(s.load(), "used");
  }
  {
    FreshnessScene s("no-file");
    scenetest::CaptureOutput out;
    // The scene has written materials.bin but no cache, which is a normal state and gives no
    // message.
    EXPECT_EQ(loadBcTextureCache(s.folder, 512, 2, 0x1234), nullptr);
    EXPECT_EQ(out.text(), "");
  }
  {
    FreshnessScene s("switch");
    // The switch is reported only if there is a cache to ignore, hence the silent call before load
    // writes one. The variable belongs to the whole process and has to be unset at the end, or
    // later tests would see it.
    platform::setEnvironment("K3_TEXTURE_CACHE", "0");
    {
      scenetest::CaptureOutput out;
      EXPECT_EQ(loadBcTextureCache(s.folder, 512, 2, 0x1234), nullptr);  // no cache file yet
      EXPECT_EQ(out.text(), "");
    }
    EXPECT_EQ(s.load(), "TEXTURE CACHE disabled by K3_TEXTURE_CACHE=0\n");
    platform::setEnvironment("K3_TEXTURE_CACHE", "1");
    EXPECT_EQ(s.load(), "used");
    platform::unsetEnvironment("K3_TEXTURE_CACHE");
  }
  {
    FreshnessScene s("no-albedo");
    s.addSurfaceArray();
    // The surface array that remains is current, so the missing albedo is what stops the load.
    s.spec.arrays.erase(s.spec.arrays.begin());
    EXPECT_EQ(s.load(), ignored("no albedo array"));
  }
  {
    FreshnessScene s("dimensions");
    // Changes the request to 3 layers while the files keep 2.
    s.layers = 3;
    EXPECT_EQ(s.load(), ignored("array dimensions differ from materials.bin"));
  }
  {
    FreshnessScene s("checksum");
    EXPECT_EQ(s.load(0x4321), ignored("face checksum differs from materials.bin"));
  }
  {
    FreshnessScene s("punch-through-ok");
    s.spec.arrays[0].layers[1].flags = 4;
    EXPECT_EQ(s.load(), "used");
  }
  {
    FreshnessScene s("punch-through-mixed");
    // Flag 4 passes above, where no layer is given another format. With layer 0 set to 77 next to
    // the flagged layer 1, the array is refused.
    s.spec.arrays[0].layers[1].flags = 4;
    s.spec.arrays[0].layers[0].format = 77;
    EXPECT_EQ(s.load(), ignored("mixed punch-through albedo"));
  }
  {
    FreshnessScene s("damaged");
    // The reader's exception does not leave the load step; its message becomes the printed reason.
    s.spec.fileSizeOverride = 5;
    EXPECT_EQ(s.load(), ignored("texture_bc: not a K3BC v1 cache or incomplete file"));
  }
}

}  // namespace texture_bc_test

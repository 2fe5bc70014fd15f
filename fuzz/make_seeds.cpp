// Writes the seed corpus of every fuzz target (one folder per target below the given folder) with
// the fixture writers of the tests: small, valid inputs of each format and a few near misses.
#include <tiffio.h>
#include <webp/encode.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "documents/saved_views.h"
#include "fixtures.h"
#include "gpu/relaunch_handoff.h"
#include "platform/pipeline_library_blob.h"
#include "fuzz_support.h"
#include "platform/imaging.h"
#include "platform/ini.h"
#include "support/bc_cache_writer.h"
#include "support/companion_writer.h"
#include "support/hostile_images.h"
#include "support/material_records_writer.h"
#include "support/materials_writer.h"
#include "support/olr_writer.h"
#include "support/reflection_writer.h"
#include "support/scene_extras_writer.h"
#include "support/hbc1_writer.h"
#include "support/tga_writer.h"
#include "support/timeline_document.h"
#include "support/update_signing.h"
#include "support/zip_writer.h"

namespace {

namespace fs = std::filesystem;

// Turns hand-written texts and the output of the fixture writers into numbered seed files, one
// folder per fuzz target. main passes the corpus root to a series of functions, which build inputs
// in memory or through a scratch file and hand the bytes to a Corpus. Constructing a Corpus
// deletes the target's folder, so seeds of an earlier run do not linger, and a second Corpus for
// the same target would wipe the first. The seeds of a target therefore go through one object,
// whose counter names them seed-1, seed-2 and so on.
class Corpus {
 public:
  Corpus(const fs::path& root, const std::string& target) : folder_(root / target) {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  Corpus& add(const std::string& bytes) {
    fuzzsupport::writeBytes(folder_ / ("seed-" + std::to_string(++count_)), bytes);
    return *this;
  }

 private:
  fs::path folder_;
  int count_ = 0;
};

// Binary mode keeps CR LF pairs and zero bytes as they are on disk. A file that cannot be opened
// gives an empty string, not an error.
std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string archiveOf(const testsupport::ManifestBuilder& builder, bool zip64) {
  // Successive calls reuse this scratch name, so the bytes are read back before the next archive
  // overwrites them.
  const fs::path path = fuzzsupport::scratchFolder() / "archive.halvane";
  builder.writeArchive(path, zip64);
  return readBytes(path);
}

void zipSeeds(const fs::path& root) {
  // The entry is marked with method 8, deflate, but its data is plain text, so a reader that
  // inflates it meets a broken stream.
  testsupport::ZipEntry deflated{"packed.bin", "not really deflated", 8};
  // The temporary Corpus lives until the end of the full statement, which keeps the reference
  // returned by add valid along the chain. The seeds run from an empty archive through a folder
  // entry with an archive comment to forced zip64 records.
  Corpus(root, "zip_reader")
      .add(testsupport::ZipWriter().build())
      .add(testsupport::ZipWriter().add("a.txt", "hello").build())
      .add(testsupport::ZipWriter().add("dir/", "").add("dir/b.bin", std::string(300, 'b')).comment("note").build())
      .add(testsupport::ZipWriter().add("a.txt", "hello").add("c.txt", "x").forceZip64().build())
      .add(testsupport::ZipWriter().add(deflated).build());
}

void packageSeeds(const fs::path& root) {
  const testsupport::ManifestBuilder package = fuzzscene::smallPackage();
  testsupport::ManifestBuilder unlisted = fuzzscene::smallPackage();
  // The size and the hash agree with each other, as "twelve bytes" is 12 characters long.
  unlisted.fileEntry("scene/missing.bin", 12, testsupport::sha256HexOf("twelve bytes"));
  Corpus(root, "package_archive")
      .add(archiveOf(package, false))
      .add(archiveOf(package, true))
      .add(archiveOf(unlisted, false))
      .add(testsupport::ZipWriter().add("manifest.json", "{}").build());
  // These seeds are bare manifest texts, because the package_folder target writes its input over
  // manifest.json in a folder that already holds the package's files.
  Corpus(root, "package_folder").add(package.json()).add(unlisted.json());
  testsupport::ManifestBuilder bare;
  bare.omitFiles();
  Corpus(root, "manifest").add(package.json()).add(unlisted.json()).add(bare.json());
}

// Goes through the real formatter, so the seed follows the current file format. The first bookmark
// sets an output size and the second a lens, which gives the two entries different optional
// fields.
std::string savedViewsText() {
  SavedViewsFile file;
  file.title = "Fuzz package";
  file.packageKey = "0123456789abcdef01234567";
  CameraBookmark first;
  first.name = "North side";
  first.group = "Outside";
  first.outputWidth = 1280;
  first.outputHeight = 720;
  CameraBookmark second;
  second.name = "Kitchen";
  second.fieldOfView = 60.0f;
  second.hasLens = true;
  file.views = {first, second};
  return formatSavedViews(file);
}

// One JSON object on a single line: the raw string pieces are joined without a break, so the comma
// between two members must stand inside a piece. It seeds both the project_document and the json
// target, and has to stay valid JSON for both.
const char* const kProject =
    R"({"format":"MerrowStudio","version":2,"scene":"scene.olr","unknownTopLevel":{"x":1},)"
    R"("camera":{"azimuth":1.0,"elevation":0.2,"distance":20,"focus":[1,2,3]},)"
    R"("lighting":{"exposure":1.5,"bloomEnabled":1,"physicalSunSky":1,"lutPath":"luts/warm.cube"},)"
    R"("renderQueue":[{"name":"Final","samples":64,"output":"out/final.png","camera":{},"lighting":{}}],)"
    R"("cameras":[{"name":"Entrance","view":{"azimuth":0.5},"fieldOfView":60,"group":"Outside","dof":{"dofEnabled":1}},)"
    R"({"name":"Kitchen","view":{"eye":[0,0,1],"forward":[0,1,0],"up":[0,0,1]},"group":"Inside"}],)"
    R"("cameraGroups":[{"name":"Outside","collapsed":true,"sceneState":"Day"}],)"
    R"("materials":[{"layer":1}],"clay":{"enabled":true,"albedo":0.7},)"
    R"("objects":{"hidden":["h1"],"deleted":["d1"],"names":{"k":"Door"}},)"
    R"("lights":[{"id":3,"multiplier":2}],"userLights":[{"type":"ies","ies":"lamps/a.ies"},{"type":"point"}],)"
    R"("clippers":[{"normal":[1,0,0]}],"width":1600,"height":900,"outputAspect":"16:9",)"
    R"("caustics":{"enabled":true,"quality":"high"},"interactiveResolution":"1280x720"})";

void documentSeeds(const fs::path& root) {
  // Next to the full project stand a version 1 document, whose scene is a .bin file, and a version
  // 2 document whose camera holds nothing but frameScene.
  Corpus(root, "project_document")
      .add(kProject)
      .add(R"({"format":"MerrowStudio","version":1,"scene":"cache/scene.bin"})")
      .add(R"({"format":"MerrowStudio","version":2,"scene":"scene.olr","camera":{"frameScene":true}})");
  // The last two documents replace parts of the default one: a shot with an empty view beside a
  // complete one, and an instance track whose twelve-number sample is followed by a repeat entry.
  Corpus(root, "timeline")
      .add(testsupport::timelineDocument())
      .add(testsupport::fullTimelineDocument())
      .add(testsupport::timelineDocument(R"("shots": [{"view": {}}, {"duration": 2, "view": {"eye": [0, 0, 1],)"
                                         R"( "forward": [1, 0, 0], "up": [0, 0, 1]}}])"))
      .add(testsupport::timelineDocument(testsupport::hostMember(
          R"("end": 20, "instances": [{"instance": 1, "samples": [[0,0,0,0,0,0,0,0,0,0,0,0], {"repeat": 5}]}])")));
  Corpus(root, "saved_views").add(savedViewsText()).add(R"({"format":"HalvaneViews","formatVersion":1,"views":[]})");
  Corpus(root, "json")
      .add(kProject)
      .add(savedViewsText())
      .add(fuzzscene::smallPackage().json())
      .add(R"([1, -2.5e-3, true, null, "\u00e9\ud83d\ude00", {"a": [[], {}]}])");
  // The scripts mix line ends and argument kinds: names and paths with spaces, a negative time, a
  // comment line, and several commands at the same time.
  Corpus(root, "input_script")
      .add("# a scripted run\n0.5 camera 2\n1 orbit 10 -5\n1.5 fly 0 1 0 2\n2 mood Evening Light\n3 quit\n")
      .add("1 resolution 1280x720\r\n2 screenshot shots/a b.png\r\n2 saveview North side\r\n-1 strip off\n")
      .add("1 videoadd 2\n1 videoduration 1 2.5\n1 sun 30 45\n1 sunstep 1\n1 focal 50\n1 walk on\n1 eyeheight 1.7\n");
}

void iniSeeds(const fs::path& root) {
  Corpus corpus(root, "ini");
  // Spaces around the equals sign and after a value, a UTF-8 byte order mark and quotes come
  // first. The third text has a key before the first section, a line without an equals sign, an
  // empty name and a section header that is never closed.
  corpus.add("[Player]\nKey=Value\nCount=12\n; a comment\n[Storage]\nCacheFolder = /data/cache \n")
      .add("\xEF\xBB\xBF[player]\r\nkey=\"quoted\"\r\n")
      .add("no section=1\n[A]\na\n=empty name\n[B");
  const fs::path file = fuzzsupport::scratchFolder() / "wide.ini";
  // Both writes below go to this one file, so it is removed first; otherwise content already under
  // that name could end up in the seed.
  fs::remove(file);
  platform::iniWriteString(file, "Player", "Key", "value \xC3\xA9", platform::IniEncoding::utf16LeBom);
  platform::iniWriteString(file, "Storage", "CacheFolder", "/data", platform::IniEncoding::utf16LeBom);
  corpus.add(readBytes(file));
}

// A small RGBA picture with a gradient and a transparent corner.
std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h) {
  // Widening w before the multiplication keeps the product out of 32-bit arithmetic; the pixel
  // index below does the same.
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgba[(std::size_t{y} * w + x) * 4];
      // The factors fit tiny pictures. At 6 x 5 the largest values are 150, 120 and 135; from x =
      // 9 on, 270 would wrap to 14 and break the gradient.
      p[0] = static_cast<std::uint8_t>(x * 30);
      p[1] = static_cast<std::uint8_t>(y * 30);
      p[2] = static_cast<std::uint8_t>((x + y) * 15);
      p[3] = x == 0 && y == 0 ? 0 : 255;
    }
  return rgba;
}

// Writes the picture with libtiff and returns the file's bytes. The tags describe the layout and
// have to be set before the first scanline is written.
std::string tiffOf(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h) {
  const fs::path path = fuzzsupport::scratchFolder() / "seed.tif";
  TIFF* t = TIFFOpen(path.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  // Two rows per strip split the five rows of the seed picture into strips of 2, 2 and 1, so the
  // last strip is a short one.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
  // Three samples are the RGB colour; this marks the fourth as alpha that is not multiplied into
  // the colour. The tag takes a count and a pointer to 16-bit values, hence the named variable.
  const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
  TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  // TIFFWriteScanline takes a non-const buffer, so each row is copied out of the const picture
  // first.
  std::vector<std::uint8_t> row(std::size_t{w} * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::copy_n(&rgba[std::size_t{y} * w * 4], row.size(), row.begin());
    TIFFWriteScanline(t, row.data(), y, 0);
  }
  // Closing writes out the buffered strip and the directory, so the file is complete only after
  // this call and must not be read earlier.
  TIFFClose(t);
  return readBytes(path);
}

std::string webpOf(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h, bool lossless) {
  std::uint8_t* out = nullptr;
  const int stride = static_cast<int>(w * 4);
  // Both encoders allocate the output themselves and return its size. The bytes are copied into
  // the string before WebPFree releases the buffer.
  const std::size_t size = lossless ? WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(w), static_cast<int>(h),
                                                             stride, &out)
                                    : WebPEncodeRGBA(rgba.data(), static_cast<int>(w), static_cast<int>(h), stride,
                                                     80.0f, &out);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return bytes;
}

// A bottom-up 24-bit BMP.
std::string bmpOf(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h) {
  // BMP rows are padded to a multiple of four bytes: for w = 6, 18 bytes of colour become (18 + 3)
  // & ~3 = 20.
  const std::uint32_t rowBytes = (w * 3 + 3) & ~3u;
  std::string s;
  // Appends the low byte first, as BMP fields are little-endian. The comma operator runs its parts
  // from left to right, so the fields land in the order written.
  auto u16 = [&](std::uint32_t v) { s += static_cast<char>(v & 0xFF), s += static_cast<char>(v >> 8 & 0xFF); };
  auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  s += "BM";
  // The pixels start at byte 54, after a 14-byte file header and a 40-byte info header. The 6 x 5
  // picture makes a file of 54 + 20 * 5 = 154 bytes.
  u32(54 + rowBytes * h), u32(0), u32(54);
  // The positive height is what declares the rows as bottom-up, so it has to match the row order
  // of the loop below.
  u32(40), u32(w), u32(h), u16(1), u16(24), u32(0), u32(rowBytes * h), u32(2835), u32(2835), u32(0), u32(0);
  // The test comes before the decrement, so the body sees y from h - 1 down to 0 and the unsigned
  // counter does not wrap inside it.
  for (std::uint32_t y = h; y-- > 0;) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = &rgba[(std::size_t{y} * w + x) * 4];
      // BMP stores blue, green, red; the alpha value is dropped.
      s += static_cast<char>(p[2]), s += static_cast<char>(p[1]), s += static_cast<char>(p[0]);
    }
    s.append(rowBytes - w * 3, '\0');
  }
  return s;
}

void imageSeeds(const fs::path& root) {
  const std::uint32_t w = 6, h = 5;
  const std::vector<std::uint8_t> rgba = picture(w, h);
  Corpus corpus(root, "image_decode");
  for (const platform::PixelLayout layout : {platform::PixelLayout::rgba8, platform::PixelLayout::gray8}) {
    std::vector<std::uint8_t> pixels;
    // Grey takes the red channel alone rather than a weighted mix, while rgba8 copies the four
    // bytes unchanged.
    for (std::size_t i = 0; i < rgba.size(); i += 4)
      if (layout == platform::PixelLayout::gray8) pixels.push_back(rgba[i]);
      else pixels.insert(pixels.end(), rgba.begin() + static_cast<std::ptrdiff_t>(i), rgba.begin() + static_cast<std::ptrdiff_t>(i) + 4);
    // The view only points at the pixels, so the vector has to outlive both encode calls.
    const platform::ImageView view{w, h, layout, pixels.data(), w * platform::bytesPerPixel(layout)};
    corpus.add(platform::encodeImage(view));
    corpus.add(platform::encodeImage(view, {platform::ImageFormat::jpeg}));
  }
  // Ninety 16-bit samples, three per pixel, which makes a row 6 * 6 = 36 bytes. The values wrap
  // past 65535: sample 32 would be 67200 and is stored as 1664.
  std::vector<std::uint16_t> wide(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<std::uint16_t>(i * 2100);
  corpus.add(platform::encodeImage({w, h, platform::PixelLayout::rgb16, wide.data(), w * 6}));
  corpus.add(tiffOf(rgba, w, h)).add(webpOf(rgba, w, h, true)).add(webpOf(rgba, w, h, false)).add(bmpOf(rgba, w, h));
  // Small files declaring 16384 x 16384 pixels.
  corpus.add(testsupport::tinyHugeJpeg()).add(testsupport::tinyHugeTiff());
}

// The owners index of an exported scene of six instances, and the prepared-data stamp of a scene.
void stampSeeds(const fs::path& root) {
  // The first index covers the six instances without a gap: 0 to 1 for the chair, 2 to 5 for the
  // table, which leaves out display_name and kind. The others are an index without owners and an
  // array in place of the object.
  Corpus(root, "scene_owners")
      .add(R"({"format":"OrlentoExportOwners","instance_count":6,"owners":[)"
           R"({"first":0,"count":2,"export_node":"Chair_012","display_name":"Chair","kind":"object"},)"
           R"({"first":2,"count":4,"export_node":"Table","group":"Furniture"}]})")
      .add(R"({"format":"OrlentoExportOwners","instance_count":6,"owners":[]})")
      .add("[]");
  // A full stamp, one with a single stage at version 0, and an empty object.
  Corpus(root, "prepare_version")
      .add(R"({"format":"HalvanePrepareVersion","stages":{"geometry":{"version":1},"materials":{"version":3},)"
           R"("textures":{"version":1},"lights":{"version":3},"environment":{"version":1},"bindings":{"version":1}},)"
           R"("materials":{"products":{"material-compiler":1,"texture-service":1}},"texture_size":2048,)"
           R"("rgba8_dropped":true})")
      .add(R"({"format":"HalvanePrepareVersion","stages":{"geometry":{"version":0}}})")
      .add("{}");
}

void sceneSeeds(const fs::path& root) {
  Corpus corpus(root, "scene_files");
  // Puts one byte before the content: the position of the name in kSceneFiles, combined with
  // kNewTagFolder when newTag is set. A name that is not in the table adds no seed and reports
  // nothing, so a misspelt name goes unnoticed.
  auto add = [&](const std::string& name, const std::string& bytes, bool newTag = false) {
    for (std::size_t i = 0; i < fuzzscene::kSceneFiles.size(); ++i)
      if (name == fuzzscene::kSceneFiles[i])
        corpus.add(std::string(1, static_cast<char>(i | (newTag ? fuzzscene::kNewTagFolder : 0))) + bytes);
  };
  const auto prepared = fuzzscene::preparedScene(false);
  std::string materials, environment;
  for (const auto& [name, bytes] : prepared) {
    if (name == "materials.bin") materials = bytes;
    if (name == "environment.bin") environment = bytes;
  }
  // The checksum comes from the fixture's own materials and goes into the files derived from them
  // below, so that these agree with that material file.
  const std::uint32_t layers = 2, checksum = testsupport::faceChecksumOf(materials);
  const std::uint32_t faces = fuzzscene::kTriangles;

  testsupport::OlrSpec olr;
  olr.meshes = {testsupport::stripMesh(faces), testsupport::stripMesh(2, 1.0f)};
  olr.instances = {testsupport::OlrInstance{0}, testsupport::OlrInstance{1}};
  add("scene.olr", testsupport::buildOlr(olr));
  // A mesh and an instance are removed together, which leaves one of each for the second seed.
  olr.meshes.pop_back();
  olr.instances.pop_back();
  add("scene.olr", testsupport::buildOlr(olr));

  testsupport::MaterialsSpec bare;
  bare.faces = faces;
  bare.withLayers = false;
  add("materials.bin", testsupport::buildMaterials(bare));
  // Keeps the first 16 + 48 + 100 = 164 bytes, a material file that breaks off early.
  add("materials.bin", materials.substr(0, 16 + 48 + 100));
  add("materials.preview", testsupport::buildPreviewStub(1, 0));
  add("materials.preview", testsupport::buildPreviewStub(2, 3));

  testsupport::SurfaceMapsSpec surface;
  surface.magic = "SFP1";
  surface.withLayers = false;
  add("surface-maps.bin", testsupport::buildSurfaceMaps(surface));

  testsupport::MaterialRecordsSpec records;
  records.layers.assign(layers, testsupport::RecordsLayer{});
  records.faceChecksum = checksum;
  records.bitmaps = {testsupport::RecordsBitmap{1, 1, 0, 0, 2.2f, "textures/wood.png"}};
  records.slots = {testsupport::RecordsSlot{0}};
  records.ops = {testsupport::RecordsOp{}};
  records.programs = {testsupport::RecordsProgram{}};
  // There is a single program, so 0 is the one index in range. The other layer keeps the default
  // of its spec.
  records.layers[1].program = 0;
  add("material-records.bin", testsupport::buildMaterialRecords(records));

  testsupport::BcCacheSpec bc;
  // Relies on a default BcCacheSpec already holding at least one array.
  bc.arrays[0].faceChecksum = checksum;
  add("materials.k3bc", testsupport::buildBcCache(bc));

  testsupport::RfbSpec rfb;
  rfb.layerCount = layers;
  rfb.checksum = checksum;
  // One table entry for each of the two layers; the length has to follow layerCount, as do the
  // assignments of the maps below.
  rfb.layerTable = {0, 0};
  rfb.records = {testsupport::rfbRecord(0)};
  rfb.bitmaps = {testsupport::RfbBitmap{}};
  add("reflection-bitmaps.bin", testsupport::buildReflectionBitmaps(rfb));
  testsupport::RfmSpec rfm;
  rfm.layerCount = layers;
  rfm.checksum = checksum;
  rfm.assignments = {{0, 0}, {0, 0}};
  add("reflection-maps.bin", testsupport::buildReflectionMaps(rfm));

  add("face-uv2.bin", testsupport::buildFaceUv2(faces, checksum, {{0, faces, 0}}, 6 * faces));
  // Three words per triangle, one for each corner. The same normals go into both the new and the
  // old file format.
  const std::vector<std::uint32_t> normals(3 * std::size_t{faces}, 0x40004000u);
  add("normals-oct16.bin", testsupport::buildNoc1Normals(normals, checksum), true);
  add("normals.bin", testsupport::buildOldNormals(normals));

  testsupport::LightsSpec lights;
  lights.lights = {testsupport::pointLight()};
  add("lights.bin", testsupport::buildLights(lights));
  // The same light is written a second time with a link table of one entry.
  lights.withLinks = true;
  lights.links = {0};
  add("lights.bin", testsupport::buildLights(lights));

  add("environment.bin", environment.substr(0, 4096));
  testsupport::AliasSpec alias;
  alias.width = 4;
  alias.height = 2;
  alias.entries = 8;
  // The table is built from the complete environment and cut afterwards. Its 4 x 2 size matches
  // the 8 entries.
  add("environment-alias.bin", testsupport::buildEnvironmentAlias(environment, alias).substr(0, 4096));
  add("material-caustics.txt", "0 1\n1 0\n# comment\n");

  const std::uint32_t n1 = layers;
  // Each companion file has its tag and the size in bytes of one layer's record.
  const std::vector<std::pair<const char*, std::pair<const char*, std::uint32_t>>> companions = {
      {"material-bsdf.bin", {"BSD1", 208}},     {"material-composite.bin", {"CMP1", 8}},
      {"material-texgraph.bin", {"TXG1", 32}},  {"material-optics.bin", {"OPT1", 16}},
      {"material-emission.bin", {"EMI2", 64}},  {"material-shadows.bin", {"SHD1", 16}},
      {"material-reflection.bin", {"RFL3", 32}}};
  for (const auto& [name, format] : companions) {
    // Zeroed records counted in 32-bit words: two BSD1 records of 208 bytes need 2 * 208 / 4 = 104
    // words. The sizes have to be multiples of four for the division to be exact.
    const std::vector<std::uint32_t> words(std::size_t{n1} * format.second / 4, 0);
    add(name, testsupport::buildCompanion(format.first, n1, format.second, checksum, words));
  }
}


void rendererFileSeeds(const fs::path& root) {
  // A 2x1 flat Radiance picture, and a 2x1 colour and grey PFM, each behind the
  // byte that picks its reader.
  std::string hdr(1, '\0');
  hdr += "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 2\n";
  // Two RGBE pixels with a shared exponent: 80 40 20 81 is 128, 64 and 32 times 2^(129 - 136), so
  // 1, 0.5 and 0.25. Rows narrower than 8 pixels are stored flat, without run lengths.
  hdr.append("\x80\x40\x20\x81\x10\x10\x10\x80", 8);
  std::string pfm = "\x01PF\n2 1\n-1.0\n";
  const float colour[6] = {1.0f, 0.5f, 0.25f, 0.0f, 2.0f, 4.0f};
  // The scale of -1.0 in the header declares little-endian floats, and these are copied in the
  // machine's own byte order, so the seeds come out right on a little-endian machine.
  pfm.append(reinterpret_cast<const char*>(colour), sizeof colour);
  std::string grey = "\x01Pf\n2 1\n-1.0\n";
  grey.append(reinterpret_cast<const char*>(colour), 2 * sizeof(float));
  Corpus(root, "plate_readers").add(hdr).add(pfm).add(grey);

  // The counts in the line after TILT must match the data: 3 vertical and 2 horizontal angles,
  // then two rows of three candela values.
  const std::string ies =
      "IESNA:LM-63-2002\n[TEST] seed\nTILT=NONE\n1 1000 1 3 2 1 1 0.5 0.5 0\n1 1 100\n"
      "0 45 90\n0 90\n100 80 50\n100 70 40\n";
  // A single horizontal angle makes the light the same all round, and -1 lumens marks absolute
  // photometry.
  const std::string isotropic = "IESNA91\nTILT=NONE\n1 -1 1 2 1 1 2 0 0 0\n1 1 10\n0 180\n0\n50 50\n";
  Corpus(root, "ies_profile").add(ies).add(isotropic);

  std::string cube3 = "TITLE \"seed\"\r\n# two points a side\r\nLUT_3D_SIZE 2\r\nDOMAIN_MIN 0 0 0\r\nDOMAIN_MAX 1 1 1\r\n";
  // The bits of i give the corner with red changing fastest, as the format orders it, so the table
  // maps colours to themselves. For i = 6 the line is "0 1 1".
  for (int i = 0; i < 8; ++i) {
    cube3 += std::string(i & 1 ? "1" : "0") + " " + (i & 2 ? "1" : "0") + " " + (i & 4 ? "1" : "0") + "\r\n";
  }
  const std::string cube1 = "LUT_1D_SIZE 3\nLUT_1D_INPUT_RANGE 0 2\n0 0 0\n0.5 0.5 0.5\n1 1 1\n";
  // A data row stands before the size line, so its place in the table is not yet known when it is
  // read.
  const std::string early = "0 0 0\nLUT_3D_SIZE 2\n";
  Corpus(root, "cube_lut").add(cube3).add(cube1).add(early);
}

// TGA sources: plain colour with alpha, run-length colour, and run-length grey with an image id.
void textureSourceSeeds(const fs::path& root) {
  testsupport::TgaSpec plain;
  plain.width = plain.height = 2;
  plain.depth = 32;
  // The low four bits give 8 alpha bits, and 0x20 puts the first row at the top.
  plain.descriptor = 0x28;
  plain.pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  testsupport::TgaSpec runs;
  runs.type = 10;
  runs.width = 3;
  runs.height = 2;
  runs.depth = 24;
  runs.descriptor = 0x10;
  // 0x82 repeats one pixel 0x02 + 1 = 3 times and fills the first row; 0x02 announces three
  // literal pixels, nine bytes, for the second. Together they make the 3 x 2 pixels.
  runs.pixels = {0x82, 10, 20, 30, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  testsupport::TgaSpec grey;
  grey.type = 11;
  grey.imageId = "id";
  grey.width = 4;
  grey.height = 1;
  grey.depth = 8;
  // A run of two pixels of 200, then two literal pixels 7 and 9, which fills the width of 4.
  grey.pixels = {0x81, 200, 0x01, 7, 9};
  Corpus(root, "tga").add(testsupport::tgaFile(plain)).add(testsupport::tgaFile(runs)).add(testsupport::tgaFile(grey));
}

void updateSeeds(const fs::path& root) {
  const std::string payload = testsupport::manifestPayloadText("2.0.0");
  // Covers the optional fields, with fractional seconds in the expiry and a rollout percentage
  // that is not a whole number.
  const std::string fullPayload = testsupport::manifestPayloadText(
      "0.9.0-rc.1", "stable",
      R"("signedAt":"2025-01-31T12:00:00Z","expires":"2025-03-01T00:00:00.5Z","mandatory":true,)"
      R"("minimumSupportedVersion":"0.8.0","rolloutPercent":33.9,)"
      R"("releaseNotes":{"url":"https://notes.test/","vi":"v","en":"e"})");
  // One key signs both envelopes, which differ in the key id given with them.
  const testsupport::UpdateSigningKey key;
  Corpus(root, "update_manifest")
      .add("\x00" + testsupport::signedEnvelopeText(payload, key, "a1"))
      .add("\x00" + testsupport::signedEnvelopeText(payload, key, "z9"))
      .add("\x01" + payload)
      .add("\x03" + fullPayload);
  Corpus(root, "update_version")
      .add(std::string("1.2.3\0v1.2.3.0", 14))
      .add(std::string("0.8.0-beta.1.1\01.0.0-rc01+build", 31))
      .add(std::string("1.0.0-beta2\01.0.0-beta10.x-y", 28));
  using namespace std::string_literals;
  // The s suffix keeps the full length, zero bytes included, where a plain literal would end at
  // the first one. Splitting the literal after \0 stops a following digit from being read as part
  // of the octal escape.
  Corpus(root, "update_apply")
      .add("\0{\"version\":\"1.1.0\",\"from\":\"1.0.0\",\"ok\":true,\"exitCode\":0,\"message\":\"\","
           "\"time\":\"2025-03-07T09:05:00Z\"}"s)
      .add("\0{\"ok\":\"true\",\"exitCode\":1e300}"s)
      .add("\1player\0" "1.0.0\0" "1.1.0+a/b\0/tmp/set\"up\\.run\0" "abc\0/SILENT\0/DIR=x\0/opt/h\0"
           "/opt/h/halvane-player\0--file\0a\tb\0yes"s);
  Corpus(root, "update_settings")
      .add("[update]\r\nchannel=Beta\r\nautoCheck=On\r\nintervalHours=12h\r\nproxy=host:8080\r\n"
           "installId={00000000-0000-0000-0000-000000000000}\r\nnewestSigned=133827984000000000\r\n")
      .add("[update]\nintervalHours=-3\nskippedVersion=v2.0\n");
}

// Texture cache files: a 1 x 1 r8, a 4 x 4 bc1 and an 8 x 8 rgba8 with its four levels.
void textureCacheSeeds(const fs::path& root) {
  testsupport::Hbc1Spec r8;
  testsupport::Hbc1Spec bc1;
  bc1.dxgiFormat = 72;
  bc1.width = 4;
  bc1.height = 4;
  // 4, 2 and 1 pixels make three levels. Each still takes a whole 8-byte block, so the pixel data
  // is 24 bytes.
  bc1.mipCount = 3;
  bc1.unitBytes = 8;
  bc1.blockCompressed = true;
  testsupport::Hbc1Spec rgba8;
  rgba8.dxgiFormat = 28;
  rgba8.use = 2;
  rgba8.width = rgba8.height = 8;
  // The levels 8, 4, 2 and 1 hold 64 + 16 + 4 + 1 = 85 pixels, which is 340 bytes at 4 bytes each.
  rgba8.mipCount = 4;
  rgba8.unitBytes = 4;
  Corpus(root, "texture_cache").add(testsupport::hbc1File(r8)).add(testsupport::hbc1File(bc1)).add(testsupport::hbc1File(rgba8));
}

// Reflection bitmaps: one grey 4 x 4 and one sRGB 2 x 1 bitmap, and one 16-bit bitmap with keys flagged.
void rfb1Seeds(const fs::path& root) {
  testsupport::RfbSpec two;
  two.layerTable = {0};
  two.records = {testsupport::rfbRecord(0)};
  testsupport::RfbBitmap grey;
  grey.format = 1;
  testsupport::RfbBitmap colour;
  colour.width = 2;
  colour.height = 1;
  two.bitmaps = {grey, colour};
  testsupport::RfbSpec keyed;
  keyed.layerTable = {0};
  testsupport::RfbBitmap wide;
  wide.format = 2;
  keyed.bitmaps = {wide};
  keyed.flags = 1;
  Corpus(root, "rfb1").add(testsupport::buildReflectionBitmaps(two)).add(testsupport::buildReflectionBitmaps(keyed));
}

// Relaunch hand-over records as the parent writes them, and pipeline cache files of none and of two entries.
void relaunchAndPipelineSeeds(const fs::path& root) {
  RelaunchHandoff record;
  record.snapshotPath = "/home/a/.local/share/Halvane/Cache/content/ab12/scene";
  record.journalPath = "/home/a/.local/share/Halvane/Cache/recovery/journal.json";
  record.projectPath = "/home/a/room.halvane";
  record.parentProcessId = 4242;
  record.reason = "DXGI_ERROR_DEVICE_HUNG (0x887A0006)";
  record.safeMode = true;
  record.attempt = 2;
  const fs::path file = fuzzsupport::scratchFolder() / "seed.handoff";
  // The real writer makes this record, so the seed follows its format. The hand-written ones
  // beside it have a parent id beyond 32 bits, an attempt with a space and a stray letter, and no
  // snapshot line.
  writeRelaunchHandoff(file, record);
  Corpus(root, "relaunch_handoff")
      .add(readBytes(file))
      .add("snapshot=player\r\nparent=99999999999\r\nattempt= -7x\r\n")
      .add("journal=j\nsafe=1\n");
  namespace blob = platform::pipeline_blob;
  blob::Entries two;
  two[u"ray"] = {{'r', 'a', 'y'}, {1, 2, 3, 4}};
  // An entry with a name but an empty second byte list.
  two[u"ray-shadow|lean"] = {{'s'}, {}};
  // The first seed stops after four bytes. The other two come from blob::write with the same luid
  // and driver version, and the lambdas turn its byte vectors into the strings that add takes.
  Corpus(root, "pipeline_cache")
      .add(std::string("HPL1", 4))
      .add([](const std::vector<unsigned char>& b) { return std::string(b.begin(), b.end()); }(blob::write(0x4856, 1, {})))
      .add([](const std::vector<unsigned char>& b) { return std::string(b.begin(), b.end()); }(blob::write(0x4856, 1, two)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds <corpus folder>\n");
    return 2;
  }
  const fs::path root = argv[1];
  // The calls share no target folder and read back their scratch files before returning, so their
  // order does not matter.
  zipSeeds(root);
  packageSeeds(root);
  documentSeeds(root);
  iniSeeds(root);
  imageSeeds(root);
  stampSeeds(root);
  sceneSeeds(root);
  rendererFileSeeds(root);
  textureSourceSeeds(root);
  updateSeeds(root);
  textureCacheSeeds(root);
  rfb1Seeds(root);
  relaunchAndPipelineSeeds(root);
  return 0;
}

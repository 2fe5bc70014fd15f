/*
 * Exercises the texture service's CPU side: registration, the decode worker, the cache folders,
 * scene changes and the adoption of RFB1 files. Most tests write sources into a scratch folder,
 * register them, call waitForDecodes and then read slots, counters, issues and captured log lines.
 * That wait matters because decoding runs on a worker thread, so slot states and issues read
 * before it may still change. Log lines reach the fixture from that thread as well, so they are
 * kept under a mutex. The service is built with a null device and queue, so nothing here touches
 * GPU residency.
 */
#include "textures/texture_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/files.h"
#include "platform/imaging.h"
#include "platform/log_line.h"
#include "support/log_fields.h"
#include "support/reflection_writer.h"
#include "textures/cache_file.h"
#include "textures/cache_key.h"

namespace texture_service_test {

namespace {

using namespace texsvc;
using testing::ElementsAre;
namespace fs = std::filesystem;

// Gives each test an empty scratch folder and a log capture. Services are locals of the test
// bodies, so they are gone before TearDown removes the sink and the folder they use.
class TextureService : public ::testing::Test {
 protected:
  // The folder name is fixed, so whatever an aborted run left behind is removed first; a leftover
  // cache file would turn an expected miss into a hit.
  void SetUp() override {
    folder_ = fs::temp_directory_path() / "texture-service-test";
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    // The sink captures this and may run on a decode thread while the test thread reads the lines,
    // hence the lock.
    platform::setLogSinkForTesting([this](const std::string& line) {
      std::lock_guard lock(linesMutex_);
      lines_.push_back(line);
    });
  }
  // The sink goes first because it points into this fixture, which is destroyed after TearDown.
  void TearDown() override {
    platform::setLogSinkForTesting({});
    fs::remove_all(folder_);
  }

  // Returns copies of the captured lines that begin with the prefix, in logging order, so callers
  // can compare them without holding the lock.
  std::vector<std::string> starting(const std::string& prefix) {
    std::lock_guard lock(linesMutex_);
    std::vector<std::string> found;
    for (const std::string& line : lines_)
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
  }

  // Turns a worker count of 0 into 1. With a single worker, decodes run one after another, which
  // the priority test needs for a fixed order.
  static std::unique_ptr<Service> service(ServiceOptions options = {}) {
    if (options.workerCount == 0) options.workerCount = 1;
    return std::make_unique<Service>(nullptr, nullptr, options);
  }

  // A registration of a PNG source written into the test folder: its key is the file's digest.
  BitmapRegistration pngBitmap(const std::string& name, std::uint8_t grey, std::uint8_t format = 8,
                               std::uint8_t use = bitmap_use::albedo) {
    // Every byte is the grey value, alpha included. Tests pass different greys to get different
    // PNG bytes and therefore different keys; the same grey under two names would give one key.
    const std::vector<std::uint8_t> pixels(8 * 8 * 4, grey);
    const std::string png = platform::encodeImage({8, 8, platform::PixelLayout::rgba8, pixels.data(), 0});
    BitmapRegistration r;
    r.sourcePath = folder_ / name;
    r.sourceFolder = folder_;
    // The key is taken from the same bytes that are written, so the service finds the source
    // unchanged. A name may include a subfolder, as scene/real.png does, but that folder must
    // exist by then.
    platform::writeFileAtomically(r.sourcePath, png);
    r.key = sha256(png.data(), png.size());
    r.transfer = 2;
    r.format = format;
    r.use = use;
    return r;
  }

  // Names a writable cache folder and a second lookup folder without creating either, so a test
  // can tell from the folder's existence whether the service wrote anything.
  ServiceOptions decodingOptions() {
    ServiceOptions o;
    o.cacheFolder = folder_ / "cache";
    o.extraFolders = {folder_ / "package-cache"};
    o.writeCache = 1;
    o.decodeSources = 1;
    return o;
  }

  fs::path folder_;
  // Guards lines_, which the log sink fills from other threads; hold it for every access, clearing
  // included.
  std::mutex linesMutex_;
  std::vector<std::string> lines_;
};

TEST(DecodeWorkers, CountFollowsTheMachine) {
  struct Case {
    std::uint32_t requested, threads, count;
  };
  // A nonzero request is taken as it is: 3 stays 3 on 64 threads. The rows with request 0 fit the
  // thread count less 4, held between 1 and 16: 5 gives 1, 8 gives 4, and 64 would give 60 but
  // stops at 16.
  for (const Case c : {Case{3, 64, 3}, Case{0, 1, 1}, Case{0, 4, 1}, Case{0, 5, 1}, Case{0, 8, 4}, Case{0, 64, 16}})
    EXPECT_EQ(decodeWorkerCount(c.requested, c.threads), c.count) << c.requested << " " << c.threads;
}

TEST_F(TextureService, RegistrationIdentityAndRefusals) {
  auto s = service();
  BitmapRegistration a;
  a.key.fill(7);
  a.transfer = 1;
  a.gamma = 2.2f;
  // Path and priority are not part of a bitmap's identity, so b gets a's handle back, raises the
  // registration count to 2 and passes its priority 9 on to the slot.
  BitmapRegistration b = a;
  b.sourcePath = "elsewhere.png";
  b.priority = 9;
  EXPECT_EQ(s->registerBitmap(a), 1u);
  EXPECT_EQ(s->registerBitmap(b), 1u);
  EXPECT_EQ(s->slot(1).registrationCount, 2);
  EXPECT_EQ(s->slot(1).priority, 9u);
  b.format = bitmap_format::rgba8Srgb;  // the same key in another format is another bitmap
  EXPECT_EQ(s->registerBitmap(b), 2u);
  BitmapRegistration normal = a;
  normal.format = bitmap_format::bc5;
  normal.use = bitmap_use::albedo;
  normal.sourcePath = "n.png";
  // A refused registration returns handle 0 and takes no slot, which is why the statistics below
  // still count two bitmaps.
  EXPECT_EQ(s->registerBitmap(normal), 0u);
  const auto issues = s->issues();
  ASSERT_FALSE(issues.empty());
  EXPECT_EQ(issues.front().reason, "format bc5 does not fit use albedo");
  EXPECT_EQ(issues.front().handle, 0u);
  EXPECT_EQ(issues.front().path, fs::path("n.png"));
  EXPECT_THAT(starting("TEXSVC issue handle=0"), ElementsAre("TEXSVC issue handle=0 reason=format bc5 does not fit use albedo"));
  // The two bitmaps have no source file: the decode worker may already have failed them, so each is
  // either still pending or failed, and none is live.
  const std::string stats = s->logStats();
  EXPECT_THAT(stats, testing::StartsWith("TEXSVC bitmaps=2 live=0 ")) << stats;
  // The split between failed and pending depends on how far the worker has come, but the sum is 2
  // at any moment.
  EXPECT_EQ(std::stoi(testsupport::logField(stats, "failed")) + std::stoi(testsupport::logField(stats, "pending")), 2) << stats;
}

TEST_F(TextureService, TheLastSlotIsRefused) {
  auto s = service();
  BitmapRegistration r;
  // Handle 0 means no bitmap, so the usable handles run from 1 to kMaxBitmaps - 1 and the loop
  // fills every one of them.
  for (std::uint32_t i = 1; i < kMaxBitmaps; ++i) {
    // Writing the counter into the key makes each one distinct; a repeated key would return an
    // existing handle and leave slots free.
    std::memcpy(r.key.data(), &i, 4);
    ASSERT_EQ(s->registerBitmap(r), i);
  }
  // The key must be new, since a known one would be answered with its own handle even when the
  // table is full. Its first four bytes read 0xEEEEEEEE, far beyond the loop's counter.
  r.key.fill(0xEE);
  EXPECT_EQ(s->registerBitmap(r), 0u);
  // The worker may still be recording the failed decodes of the sourceless bitmaps, after the
  // refusal: the refusal is the issue of handle 0.
  std::vector<std::string> refusals;
  for (const Issue& issue : s->issues())
    if (issue.handle == 0) refusals.push_back(issue.reason);
  EXPECT_THAT(refusals, ElementsAre("no free bitmap slot (16384 in use)"));
}

TEST_F(TextureService, SourcesAreDecodedEncodedAndCached) {
  const BitmapRegistration r = pngBitmap("wall.png", 128);
  {
    // The inner scope ends the first service before the second starts, so the second can only get
    // the picture from the file on disk.
    auto s = service(decodingOptions());
    ASSERT_EQ(s->registerBitmap(r), 1u);
    s->waitForDecodes();
    const BitmapSlot slot = s->slot(1);
    ASSERT_EQ(slot.state, slot_state::ready) << (s->issues().empty() ? "" : s->issues().back().reason);
    ASSERT_NE(slot.mips, nullptr);
    EXPECT_NE(slot.mips->mapping, nullptr);  // served from the new cache file
    // The source is grey 128 throughout, so the first byte of level 0 must be 128 whichever texel
    // it belongs to.
    EXPECT_EQ(slot.mips->data[slot.mips->levelOffsets[0]], 128);
    EXPECT_THAT(s->readySlots(), ElementsAre(1u));
    EXPECT_EQ(s->stats().misses, 1u);
    EXPECT_EQ(s->stats().writes, 1u);
  }
  const fs::path cached = cacheFilePath(folder_ / "cache", cacheFileName(identityOf(r), encoderId()));
  ASSERT_TRUE(fs::exists(cached));
  fs::remove(r.sourcePath);  // the next run needs no source
  auto s = service(decodingOptions());
  s->registerBitmap(r);
  s->waitForDecodes();
  EXPECT_EQ(s->slot(1).state, slot_state::ready);
  // A hit with no decode shows that the cache is consulted before the source, which has been
  // deleted by now.
  EXPECT_EQ(s->stats().cacheHits, 1u);
  EXPECT_EQ(s->stats().decodes, 0u);
}

TEST_F(TextureService, AChangedSourceIsServedButNotCached) {
  BitmapRegistration r = pngBitmap("changed.png", 90);
  // One flipped bit makes the registered digest disagree with the file, as if the picture had been
  // edited after registration. It is still shown, but storing it would put the wrong content under
  // that key for later runs.
  r.key[0] ^= 1;
  auto s = service(decodingOptions());
  s->registerBitmap(r);
  s->waitForDecodes();
  EXPECT_EQ(s->slot(1).state, slot_state::ready);
  EXPECT_THAT(starting("TEXSVC source changed"),
              ElementsAre("TEXSVC source changed since registration path=" + r.sourcePath.string() + " (not cached)"));
  // SetUp does not create the cache folder, so its absence shows that not even an empty folder was
  // made.
  EXPECT_FALSE(fs::exists(folder_ / "cache"));
  EXPECT_EQ(s->stats().writes, 0u);
}

TEST_F(TextureService, DamagedFilesAreDeletedOnlyInTheWritableFolder) {
  const BitmapRegistration r = pngBitmap("floor.png", 60);
  const std::string name = cacheFileName(identityOf(r), encoderId());
  const fs::path package = cacheFilePath(folder_ / "package-cache", name);
  const fs::path writable = cacheFilePath(folder_ / "cache", name);
  // Both lookup folders get the same truncated file, so the different treatment, kept or deleted,
  // comes from the folder alone. The expected log lines also fix the lookup order: package first,
  // then writable.
  for (const fs::path& p : {package, writable}) {
    fs::create_directories(p.parent_path());
    platform::writeFileAtomically(p, "HBC1 but nothing more");
  }
  auto s = service(decodingOptions());
  s->registerBitmap(r);
  s->waitForDecodes();
  EXPECT_EQ(s->slot(1).state, slot_state::ready);
  EXPECT_THAT(starting("TEXSVC cache damaged"),
              ElementsAre("TEXSVC cache damaged file=" + package.string() + " reason=short header (kept)",
                          "TEXSVC cache damaged file=" + writable.string() + " reason=short header (deleted)"));
  EXPECT_EQ(platform::readFile(package), "HBC1 but nothing more");
  // Opening the writable file again, with the identity checked, proves that the damaged one was
  // replaced by a complete one.
  MipSet rebuilt;
  std::string reason;
  EXPECT_TRUE(openCacheFile(writable, identityOf(r), rebuilt, reason, false)) << reason;

  // A folder or a pipe under the writable file's name is damage too: it goes, and the file is written.
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "folder");
    // Takes away the good file written by the previous round, as otherwise the service would
    // simply hit it and the name would not be free.
    fs::remove(writable);
    if (pipe) {
      // Opening a pipe for reading normally blocks until a writer appears, and none does here. A
      // service that opened it that way would hang in waitForDecodes.
      ASSERT_EQ(::mkfifo(writable.c_str(), 0600), 0);
    } else {
      fs::create_directory(writable);
    }
    {
      std::lock_guard lock(linesMutex_);
      // Drops the lines of earlier rounds, because the check below expects exactly one line for
      // this file.
      lines_.clear();
    }
    auto again = service(decodingOptions());
    again->registerBitmap(r);
    again->waitForDecodes();
    EXPECT_EQ(again->slot(1).state, slot_state::ready);
    // The prefix includes the writable path because the package file is still damaged and may be
    // reported again in each round.
    EXPECT_THAT(starting("TEXSVC cache damaged file=" + writable.string()),
                ElementsAre("TEXSVC cache damaged file=" + writable.string() + " reason=cannot map (deleted)"));
    EXPECT_TRUE(starting("TEXSVC cache write failed").empty());
    EXPECT_TRUE(openCacheFile(writable, identityOf(r), rebuilt, reason, false)) << reason;
  }
}

TEST_F(TextureService, DecodeFailuresBecomeIssuesOfTheirSlot) {
  struct Case {
    const char* name;
    BitmapRegistration registration;
    ServiceOptions options;
    const char* reason;
  };
  ServiceOptions noDecode = decodingOptions();
  noDecode.decodeSources = 0;
  ServiceOptions throwing = decodingOptions();
  // An exception thrown on the worker thread must end as an issue of the slot with the general
  // reason, not end the process.
  throwing.decoder = [](const fs::path&, std::string_view, SourceImage&, std::string&) -> bool {
    throw std::runtime_error("broken decoder");
  };
  ServiceOptions silent = decodingOptions();
  // Failing without filling in a reason gets the same general text, so an issue never has an empty
  // one here.
  silent.decoder = [](const fs::path&, std::string_view, SourceImage&, std::string&) { return false; };
  BitmapRegistration missing;
  missing.sourcePath = folder_ / "missing.png";
  missing.sourceFolder = folder_;
  BitmapRegistration noPath;
  BitmapRegistration text;
  text.sourcePath = folder_ / "notes.png";
  text.sourceFolder = folder_;
  platform::writeFileAtomically(text.sourcePath, "not an image");
  // Sources a scene folder may not hand out: images elsewhere (named outright or through a link),
  // and what is no regular file, inside the folder or not.
  const fs::path scene = folder_ / "scene";
  fs::create_directories(scene / "folder.png");
  ASSERT_EQ(::mkfifo((scene / "pipe.png").c_str(), 0600), 0);
  // Changes only path and folder and keeps the key, so a case built from a readable picture fails
  // because of its location or file type, not its content.
  auto inScene = [&](BitmapRegistration r, const fs::path& path) {
    r.sourcePath = path;
    r.sourceFolder = scene;
    return r;
  };
  const BitmapRegistration outside = pngBitmap("outside.png", 5);
  fs::create_symlink(outside.sourcePath, scene / "link.png");
  BitmapRegistration unplaced = outside;
  // An empty scene folder permits nothing: the very picture that pngBitmap placed correctly is now
  // refused.
  unplaced.sourceFolder.clear();
  const Case cases[] = {
      {"no decoding", pngBitmap("a.png", 1), noDecode, "not in the texture cache (no source decode here)"},
      {"no path", noPath, decodingOptions(), "no source path"},
      {"missing source", missing, decodingOptions(), "source missing or unreadable"},
      {"outside the scene folder", inScene(outside, outside.sourcePath), decodingOptions(),
       "source missing or unreadable"},
      {"a link out of the scene folder", inScene(outside, scene / "link.png"), decodingOptions(),
       "source missing or unreadable"},
      {"a device", inScene(outside, "/dev/zero"), decodingOptions(), "source missing or unreadable"},
      {"process memory", inScene(outside, "/proc/self/mem"), decodingOptions(), "source missing or unreadable"},
      {"a folder in the scene", inScene(outside, scene / "folder.png"), decodingOptions(),
       "source missing or unreadable"},
      {"a pipe in the scene", inScene(outside, scene / "pipe.png"), decodingOptions(), "source missing or unreadable"},
      {"no scene folder", unplaced, decodingOptions(), "source missing or unreadable"},
      {"not an image", text, decodingOptions(), "unsupported image format"},
      {"decoder throws", pngBitmap("b.png", 2), throwing, "decode failed"},
      {"decoder gives no reason", pngBitmap("c.png", 3), silent, "decode failed"},
      {"encoder refuses", pngBitmap("d.png", 4, bitmap_format::rgba8Srgb, bitmap_use::albedo), [] {
         ServiceOptions o;
         o.decodeSources = 1;
         o.decoder = [](const fs::path&, std::string_view, SourceImage& image, std::string&) {
           // The decoder reports success with 20000 x 20000 texels but supplies no pixels, so the
           // failure has to come from the size.
           image.width = image.height = 20000;
           return true;
         };
         return o;
       }(), "bad source size"},
  };
  // Each case gets its own service, so its bitmap is handle 1 and its issue is the only one in the
  // list.
  for (const Case& c : cases) {
    auto s = service(c.options);
    ASSERT_EQ(s->registerBitmap(c.registration), 1u) << c.name;
    s->waitForDecodes();
    EXPECT_EQ(s->slot(1).state, slot_state::failed) << c.name;
    ASSERT_EQ(s->issues().size(), 1u) << c.name;
    EXPECT_EQ(s->issues()[0].handle, 1u) << c.name;
    EXPECT_EQ(s->issues()[0].reason, c.reason) << c.name;
  }
  // A link inside the scene folder to a picture inside it is followed.
  const BitmapRegistration inside = pngBitmap("scene/real.png", 7);
  fs::create_symlink(inside.sourcePath, scene / "alias.png");
  auto s = service(decodingOptions());
  ASSERT_EQ(s->registerBitmap(inScene(inside, scene / "alias.png")), 1u);
  s->waitForDecodes();
  EXPECT_EQ(s->slot(1).state, slot_state::ready);
}

TEST_F(TextureService, TheHighestPriorityIsDecodedFirst) {
  std::mutex m;
  std::condition_variable released;
  bool open = false;
  std::vector<std::string> order;
  ServiceOptions o;
  o.decodeSources = 1;
  o.decoder = [&](const fs::path& path, std::string_view, SourceImage& image, std::string&) {
    // The decoder doubles as a gate: it records the file, tells the test that it has started and
    // then sleeps until open is set. The wait releases m, so the test can take the lock meanwhile.
    // Once open is true, later decodes pass straight through.
    std::unique_lock lock(m);
    order.push_back(path.filename().string());
    released.notify_all();
    released.wait(lock, [&] { return open; });
    image.width = image.height = 1;
    image.pixels8 = {1, 2, 3, 255};
    return true;
  };
  // Declared after the mutex, condition variable, flag and list that its decoder refers to, so it
  // is destroyed before them.
  auto s = service(o);
  BitmapRegistration r = pngBitmap("gate.png", 1);
  s->registerBitmap(r);  // holds the one worker
  {
    std::unique_lock lock(m);
    // Waits until the worker is inside gate.png. Without this, the gate could still be queued when
    // high.png arrives and would lose its place at the front.
    released.wait(lock, [&] { return !order.empty(); });
  }
  // Registered as low, high, mid, so neither first come first served nor last come first served
  // would give the expected high, mid, low. The greys 10, 15 and 12 keep the three keys apart.
  for (const auto& [name, priority] : {std::pair<const char*, std::uint32_t>{"low.png", 0}, {"high.png", 5}, {"mid.png", 2}}) {
    r = pngBitmap(name, static_cast<std::uint8_t>(priority + 10));
    r.priority = priority;
    s->registerBitmap(r);
  }
  {
    std::lock_guard lock(m);
    open = true;
  }
  released.notify_all();
  s->waitForDecodes();
  // The list is read without the lock because waitForDecodes has returned and no decoder call is
  // running any more.
  EXPECT_THAT(order, ElementsAre("gate.png", "high.png", "mid.png", "low.png"));
}

TEST_F(TextureService, ASceneChangeHandsDecodedContentOver) {
  const BitmapRegistration r = pngBitmap("kept.png", 40);
  const BitmapRegistration dropped = pngBitmap("dropped.png", 41);
  auto s = service(decodingOptions());
  s->registerBitmap(r);
  s->registerBitmap(dropped);
  s->waitForDecodes();
  // Remembered to show below that the new scene gets the same mip set, not an equal one loaded
  // again.
  const auto mips = s->slot(1).mips;
  ASSERT_NE(mips, nullptr);

  // Frees every slot and restarts the handles at 1, while the old content stays available to
  // registrations made before endSceneChange.
  s->beginSceneChange();
  EXPECT_EQ(s->slot(1).state, slot_state::free);
  EXPECT_THAT(s->logStats(), testing::StartsWith("TEXSVC bitmaps=0 "));
  // Taken after the change begins, so any later rise would mean that the re-registered bitmap went
  // through the lookup again.
  const std::uint64_t misses = s->stats().misses;
  EXPECT_EQ(s->registerBitmap(r), 1u);
  EXPECT_EQ(s->slot(1).state, slot_state::ready);  // at once, without a decode
  EXPECT_EQ(s->slot(1).mips, mips);
  s->endSceneChange();
  s->waitForDecodes();
  EXPECT_EQ(s->stats().misses, misses);
}

// An RFB1 file with bitmaps of kinds 1 and 4 (4 x 4 and 2 x 1), no keys stored.
std::string rfb1File(std::vector<testsupport::RfbBitmap> bitmaps) {
  testsupport::RfbSpec spec;
  spec.layerTable = {0};
  spec.bitmaps = std::move(bitmaps);
  return testsupport::buildReflectionBitmaps(spec);
}

TEST_F(TextureService, ReflectionBitmapsAreAdoptedAllOrNothing) {
  const fs::path path = folder_ / "reflection-bitmaps.bin";
  testsupport::RfbBitmap grey;
  grey.format = 1;
  testsupport::RfbBitmap colour;
  colour.format = 4;
  colour.width = 2;
  colour.height = 1;
  platform::writeFileAtomically(path, rfb1File({grey, colour}));
  auto s = service();
  s->adoptRfb1(path);
  EXPECT_THAT(starting("TEXSVC adopted"), ElementsAre("TEXSVC adopted RFB1 bitmaps=2 file=" + path.string()));
  const BitmapSlot first = s->slot(1), second = s->slot(2);
  // Adopted bitmaps are ready as soon as adoptRfb1 returns; nothing is queued for the worker, so
  // no wait is needed.
  EXPECT_EQ(first.state, slot_state::ready);
  EXPECT_EQ(first.adopted, 1);
  EXPECT_EQ(first.identity.format, bitmap_format::r8);
  EXPECT_EQ(second.identity.format, bitmap_format::rgba8Srgb);
  EXPECT_EQ(second.identity.transfer, 2);
  EXPECT_EQ(second.sourcePath, path);
  ASSERT_NE(first.mips, nullptr);
  // A 4 x 4 bitmap with one byte per texel has levels of 16, 4 and 1 bytes. Level 2 therefore
  // starts at payload byte 16 + 4 = 20, the index used below, and this single texel also serves as
  // the mean colour.
  EXPECT_EQ(first.mips->levelSizes, (std::vector<std::uint64_t>{16, 4, 1}));
  EXPECT_EQ(first.mips->data[first.mips->levelOffsets[2]], testsupport::rfbPayloadByte(0, 20));
  EXPECT_FLOAT_EQ(first.meanColour[0], testsupport::rfbPayloadByte(0, 20) / 255.0f);
  EXPECT_THAT(s->readySlots(), ElementsAre(1u, 2u));
  // A second adoption, and one after a registration, are refused.
  s->adoptRfb1(path);
  EXPECT_EQ(s->issues().back().reason, "adoptRfb1 after other registrations: refused");
  auto t = service();
  t->registerBitmap(BitmapRegistration{});
  // The registration's failed decode is reported by a decode thread: it is waited for, so that the
  // refusal is the last issue.
  t->waitForDecodes();
  t->adoptRfb1(path);
  EXPECT_EQ(t->issues().back().reason, "adoptRfb1 after other registrations: refused");

  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;  // empty: adopted
    std::uint32_t adopted;
  };
  testsupport::RfbBitmap shortChain;
  shortChain.mipsOverride = 2;  // 4 x 4 has 3 levels
  testsupport::RfbBitmap wrongSize;
  wrongSize.sizeOverride = 15;
  std::string flagged = rfb1File({grey});
  flagged[36] = 1;  // keys stored, but the file ends before the key table
  // An entry that fails its checks rejects the whole file: in the mip count case the first bitmap
  // is good, yet none is adopted.
  const Case cases[] = {
      {"no bitmaps", rfb1File({}), "", 0},
      {"keys flagged but missing", flagged, "", 1},
      {"mip count one short", rfb1File({grey, shortChain}), "reflection-bitmaps.bin: bad bitmap entry", 0},
      {"payload size", rfb1File({wrongSize}), "reflection-bitmaps.bin: bitmap payload size", 0},
      {"short", "RFB1", "reflection-bitmaps.bin: short", 0},
      {"version", [] {
         std::string b = rfb1File({});
         // The version follows the four magic letters, so changing byte 4 leaves the magic intact
         // and only the version wrong.
         b[4] = 2;
         return b;
       }(), "reflection-bitmaps.bin: not RFB1 version 1", 0},
  };
  for (const Case& c : cases) {
    platform::writeFileAtomically(path, c.bytes);
    auto u = service();
    u->adoptRfb1(path);
    EXPECT_THAT(u->logStats(), testing::StartsWith("TEXSVC bitmaps=" + std::to_string(c.adopted) + " ")) << c.name;
    EXPECT_EQ(u->issues().empty() ? "" : u->issues().back().reason, c.reason) << c.name;
  }
  // Stored keys are taken in entry order from the table after the entries.
  testsupport::RfbSpec keyed;
  keyed.layerTable = {0};
  keyed.bitmaps = {grey, grey};
  keyed.flags = 1;
  platform::writeFileAtomically(path, testsupport::buildReflectionBitmaps(keyed));
  auto keyedService = service();
  keyedService->adoptRfb1(path);
  for (std::uint32_t i : {1u, 2u}) {
    std::array<std::uint8_t, 32> expected;
    // The first entry's key is 32 bytes of 1 and the second's 32 bytes of 2, so swapped or shifted
    // keys would show.
    expected.fill(static_cast<std::uint8_t>(i));
    EXPECT_EQ(keyedService->slot(i).identity.key, expected) << i;
  }
  // Flagged keys that are missing are computed like unflagged ones.
  platform::writeFileAtomically(path, flagged);
  auto flaggedService = service();
  flaggedService->adoptRfb1(path);
  platform::writeFileAtomically(path, rfb1File({grey}));
  auto plain = service();
  plain->adoptRfb1(path);
  // The two files differ only in the flag byte, so equal keys mean that the flag does not enter
  // the computed key.
  EXPECT_EQ(flaggedService->slot(1).identity.key, plain->slot(1).identity.key);
  auto missingFile = service();
  missingFile->adoptRfb1(folder_ / "none.bin");
  // The reason starts with the same fixed file name even though none.bin was asked for.
  EXPECT_EQ(missingFile->issues().back().reason, "reflection-bitmaps.bin: cannot open");
}

}  // namespace

}  // namespace texture_service_test

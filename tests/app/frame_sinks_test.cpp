/*
 * Checks how rendered frames reach the frame sinks and how the sinks' results decide the exit code
 * of a run. Most tests build a list of sinks, pass numbered frames to deliverFrame with a small
 * renderer, then compare the folder's contents and the counters of written files and failures. A
 * sink that throws costs one log line and one failure but does not stop the delivery. Afterwards
 * exitCodeAfterFrameSinks turns a clean code into 1 only if there were failures and nothing was
 * written.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/frame_sinks.h"
#include "log_files_util.h"
#include "platform/files.h"
#include "platform/imaging.h"
#include "platform/log_line.h"
#include "renderer/renderer.h"

namespace frame_sinks_test {

using namespace player;
namespace fs = std::filesystem;

namespace {

// Collects the log lines written while it lives.
struct CapturedLog {
  std::vector<std::string> lines;
  CapturedLog() {
    // The sink function holds this object's address, so the object must stay where it is until the
    // destructor removes the function.
    platform::setLogSinkForTesting([this](const std::string& line) { lines.push_back(line); });
  }
  ~CapturedLog() { platform::setLogSinkForTesting({}); }
};

// A directory is listed in no fixed order, so the names go into a set. Comparing whole sets also
// reveals leftovers such as partial or temporary files.
std::set<std::string> filesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// The size matches the 8 x 4 renderer that the tests create.
FrameInfo frame(std::uint64_t index) {
  FrameInfo f;
  f.index = index;
  f.width = 8;
  f.height = 4;
  return f;
}

// Stands for any sink that fails by exception; name() supplies the word that appears in the log
// line.
class ThrowingSink : public FrameSink {
 public:
  const char* name() const override { return "test"; }
  void onFrame(Renderer&, const FrameInfo&) override { throw std::runtime_error("No room left."); }
};

}  // namespace

// Six is a minimum width, not a limit: 1000000 takes seven digits, and the largest 64-bit index
// takes twenty without being cut.
TEST(FrameSinks, FileNamesHaveAtLeastSixDigits) {
  const std::pair<std::uint64_t, const char*> cases[] = {{1, "frame-000001.png"},
                                                         {30, "frame-000030.png"},
                                                         {999999, "frame-999999.png"},
                                                         {1000000, "frame-1000000.png"},
                                                         {18446744073709551615ull, "frame-18446744073709551615.png"}};
  for (const auto& [index, name] : cases) EXPECT_EQ(PngSequenceSink::fileName(index), name);
}

// A frame is written when its index is a multiple of the interval. Counting starts at 1, so 61
// frames at an interval of 30 give files 30 and 60, and 7 frames at 2 give 2, 4 and 6.
TEST(FrameSinks, EveryNthFrameIsWrittenAsTheRenderersImage) {
  struct Case {
    std::uint32_t every;
    std::uint64_t frames;
    std::set<std::string> files;
  };
  const Case cases[] = {
      {30, 61, {"frame-000030.png", "frame-000060.png"}},
      {1, 3, {"frame-000001.png", "frame-000002.png", "frame-000003.png"}},
      {0, 2, {"frame-000001.png", "frame-000002.png"}},  // an interval of 0 counts as 1
      {2, 7, {"frame-000002.png", "frame-000004.png", "frame-000006.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.every);
    const fs::path folder = log_files_test::freshFolder() / ("every-" + std::to_string(c.every));
    FrameSinkList sinks;
    sinks.push_back(makePngSequenceSink(folder, c.every));
    Renderer renderer(8, 4);
    for (std::uint64_t i = 1; i <= c.frames; ++i) deliverFrame(sinks, renderer, frame(i));
    EXPECT_EQ(filesIn(folder), c.files);
    EXPECT_EQ(sinks[0]->filesWritten(), c.files.size());
    EXPECT_EQ(sinks[0]->failures(), 0u);
    EXPECT_EQ(exitCodeAfterFrameSinks(sinks, 0), 0);
  }
}

TEST(FrameSinks, WrittenFramesHoldTheOutputImageAndReplaceOlderFiles) {
  const fs::path folder = log_files_test::freshFolder();
  platform::writeFileAtomically(folder / "frame-000030.png", "an older frame");
  PngSequenceSink sink(folder, 30);
  Renderer renderer(8, 4);
  // A reference to the renderer's own buffer, so the pixel set here is the one the sink reads.
  std::vector<std::uint8_t>& image = renderer.outputImage();
  image[0] = 200, image[1] = 10, image[2] = 20, image[3] = 0;  // alpha is not kept in stills
  sink.onFrame(renderer, frame(30));
  const platform::DecodedImage png = platform::decodeImageFile(folder / "frame-000030.png");
  EXPECT_EQ(png.format, platform::ImageFormat::png);
  ASSERT_EQ(png.width, 8u);
  ASSERT_EQ(png.height, 4u);
  // The eight bytes are the first two pixels: the one set above, with its alpha of 0 written as
  // 255, and an untouched one in the grey of a new renderer.
  EXPECT_EQ(std::vector<std::uint8_t>(png.pixels.begin(), png.pixels.begin() + 8),
            (std::vector<std::uint8_t>{200, 10, 20, 255, 0x80, 0x80, 0x80, 255}));
  EXPECT_EQ(sink.filesWritten(), 1u);
  EXPECT_EQ(filesIn(folder), std::set<std::string>{"frame-000030.png"});
}

TEST(FrameSinks, AFailedWriteIsLoggedAndTheNextMultipleIsTriedAgain) {
  const fs::path folder = log_files_test::freshFolder();
  FrameSinkList sinks;
  sinks.push_back(makePngSequenceSink(folder, 2));
  Renderer renderer(8, 4);
  CapturedLog log;
  // Only the next write fails. Frame 1 is no multiple of 2 and writes nothing, so the failure hits
  // frame 2, and frame 4 goes through.
  platform::failNext(platform::FileOp::write, ENOSPC);
  for (std::uint64_t i = 1; i <= 4; ++i) deliverFrame(sinks, renderer, frame(i));
  // Injected failures outlive this test's objects, so they are cleared before they can affect
  // another test.
  platform::clearInjectedFailures();
  ASSERT_EQ(log.lines.size(), 1u);
  // rfind with position 0 looks only at the start of the line, so a result of 0 means the line
  // begins with this text.
  EXPECT_EQ(log.lines[0].rfind("PLAYER frame sink png-sequence failed: ", 0), 0u) << log.lines[0];
  EXPECT_NE(log.lines[0].find("No space left on device"), std::string::npos) << log.lines[0];
  EXPECT_EQ(filesIn(folder), std::set<std::string>{"frame-000004.png"});  // no partial frame-000002.png
  EXPECT_EQ(sinks[0]->failures(), 1u);
  EXPECT_EQ(sinks[0]->filesWritten(), 1u);
  // At least one written frame: the run keeps its code.
  EXPECT_EQ(exitCodeAfterFrameSinks(sinks, 0), 0);
}

TEST(FrameSinks, ARunWhoseSinkOnlyFailedEndsWithCodeOne) {
  const fs::path base = log_files_test::freshFolder();
  platform::writeFileAtomically(base / "file", "x");
  FrameSinkList sinks;
  // Built directly, because makePngSequenceSink would already throw for a folder that cannot be
  // created; here each of the three frames has to fail instead.
  sinks.push_back(std::make_unique<PngSequenceSink>(base / "file" / "frames", 1));  // a folder below a file
  Renderer renderer(8, 4);
  CapturedLog log;
  for (std::uint64_t i = 1; i <= 3; ++i) deliverFrame(sinks, renderer, frame(i));
  EXPECT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(sinks[0]->failures(), 3u);
  EXPECT_EQ(sinks[0]->filesWritten(), 0u);
  EXPECT_EQ(exitCodeAfterFrameSinks(sinks, 0), 1);
  EXPECT_EQ(exitCodeAfterFrameSinks(sinks, 5), 5);  // a reported error keeps its own code
  // With no sinks there are no failures, so the code stays 0.
  EXPECT_EQ(exitCodeAfterFrameSinks(FrameSinkList{}, 0), 0);
}

TEST(FrameSinks, OneFailingSinkDoesNotStopTheNext) {
  const fs::path folder = log_files_test::freshFolder();
  FrameSinkList sinks;
  // The failing sink comes first, so the second one gets the frame only if the exception is caught
  // per sink.
  sinks.push_back(std::make_unique<ThrowingSink>());
  sinks.push_back(makePngSequenceSink(folder, 1));
  Renderer renderer(8, 4);
  CapturedLog log;
  deliverFrame(sinks, renderer, frame(1));
  EXPECT_EQ(log.lines, std::vector<std::string>{"PLAYER frame sink test failed: No room left."});
  EXPECT_EQ(filesIn(folder), std::set<std::string>{"frame-000001.png"});
  // One sink wrote a file, so the failures of the other do not change the code.
  EXPECT_EQ(exitCodeAfterFrameSinks(sinks, 0), 0);
}

TEST(FrameSinks, TheCaptureFolderIsMadeAbsoluteAndCreated) {
  const fs::path base = log_files_test::freshFolder();
  // Expressed relative to the current folder, as a user might type it; the sink must store the
  // absolute form, which a later change of the current folder cannot redirect.
  const fs::path relative = fs::relative(base / "a" / "b", fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  const std::unique_ptr<PngSequenceSink> sink = makePngSequenceSink(relative, 30);
  EXPECT_TRUE(sink->folder().is_absolute());
  EXPECT_TRUE(fs::is_directory(base / "a" / "b"));
  EXPECT_EQ(sink->every(), 30u);
  EXPECT_STREQ(sink->name(), "png-sequence");

  platform::writeFileAtomically(base / "file", "x");
  try {
    // The folder is created while the sink is being made, so a bad path is reported before the
    // first frame instead of once per frame.
    makePngSequenceSink(base / "file" / "frames", 30);
    FAIL();
  } catch (const fs::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find("create_directories"), std::string::npos) << e.what();
  }
}

}  // namespace frame_sinks_test

/*
 * Checks that saved views survive parsing, printing and storing, and that bad input is refused
 * with an exact message. Small helpers build JSON text or bookmarks, the tests pass them to the
 * parser, formatter or file functions, and failureOf turns a raised error into text that is empty
 * on success. The two tests that touch the disk work in the same temporary folder and delete it as
 * their last step. The final test covers the choice of a free view name.
 */
#include "documents/saved_views.h"

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "document_test_support.h"
#include "documents/camera_json.h"
#include "platform/files.h"

namespace saved_views_test {

namespace {

using doctest::failureOf;
using doctest::runtime;
namespace fs = std::filesystem;

// The name goes into the JSON unescaped, so it must not hold quotes or backslashes.
std::string view(const std::string& name) { return R"({"name":")" + name + R"(","view":{"azimuth":0.25}})"; }

// Names run from V0 to V(count-1), so a test can tell from the last name where a list was cut.
std::string viewsArray(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + view("V" + std::to_string(i));
  return text + "]";
}

// The comma is added only when there is a rest; document("") is therefore a complete, valid file
// without views.
std::string document(const std::string& rest) {
  return R"({"format":"HalvaneViews","formatVersion":1)" + (rest.empty() ? "" : "," + rest) + "}";
}

CameraBookmark bookmark(const std::string& name) {
  CameraBookmark b;
  b.name = name;
  return b;
}

// Only builds the path. The folder comes into being when writeSavedViewsFile creates the missing
// parents of its target.
fs::path scratch() { return fs::temp_directory_path() / "views-test"; }

TEST(SavedViewsParse, HeadChecks) {
  // Empty input, a lone byte order mark, an unclosed brace and a well-formed array share this
  // message, because the root has to be an object.
  const std::string notJson = runtime("This is not a Halvane saved views file (not JSON)");
  struct Case {
    std::string bytes;
    // An empty string means the bytes are accepted. The version rows show a comparison without
    // rounding: 0.5 counts as no version, 1.0 passes, 1.5 is already newer.
    std::string failure;
  } cases[] = {
      {"", notJson},
      {"\xEF\xBB\xBF", notJson},
      {"[]", notJson},
      {"{", notJson},
      {"\xEF\xBB\xBF" + document(""), ""},
      {R"({"formatVersion":1})", runtime("This is not a Halvane saved views file")},
      {R"({"format":"halvaneviews","formatVersion":1})", runtime("This is not a Halvane saved views file")},
      {R"({"format":"HalvaneViews"})", runtime("The saved views file has no format version")},
      {R"({"format":"HalvaneViews","formatVersion":0.5})", runtime("The saved views file has no format version")},
      {R"({"format":"HalvaneViews","formatVersion":1.0})", ""},
      {R"({"format":"HalvaneViews","formatVersion":1.5})", runtime("The saved views file was written by a newer Halvane")},
      {R"({"format":"HalvaneViews","formatVersion":2})", runtime("The saved views file was written by a newer Halvane")},
      {R"({"format":"HalvaneViews","formatVersion":"1"})", doctest::jsonError(platform::kJsonIllegalMethodCall)},
      {R"({"format":7,"formatVersion":1})", doctest::jsonError(platform::kJsonIllegalMethodCall)},
      {document(R"("views":{})"), runtime("The saved views are damaged: The JSON value \"views\" is an object, not an array.")},
      {document(R"("views":)" + viewsArray(257)), runtime("Too many camera bookmarks")},
      {document(R"("views":[{"name":"","view":{}}])"), runtime("Invalid camera name")},
      // An out-of-range number names the views file, not a project.
      {document(R"("views":[{"name":"A","view":{},"lens":{"lensShiftX":11}}])"),
       runtime("The saved views file contains an invalid numeric value")},
      {document(R"("views":[{"name":"A","view":{},"fieldOfView":171}])"),
       runtime("The saved views file contains an invalid numeric value")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 80));
    EXPECT_EQ(failureOf([&] { parseSavedViews(c.bytes); }), c.failure);
  }
}

TEST(SavedViewsParse, ContentAndLimits) {
  SavedViewsFile none = parseSavedViews(document(R"("title":"Villa","packageKey":"abc")"));
  EXPECT_EQ(none.title, "Villa");
  EXPECT_EQ(none.packageKey, "abc");
  EXPECT_TRUE(none.views.empty());

  // Two limits apply on reading. 70 views are accepted but cut to the first 64, V0 to V63, while
  // the 257 in the table above are refused outright.
  SavedViewsFile seventy = parseSavedViews(document(R"("views":)" + viewsArray(70)));
  ASSERT_EQ(seventy.views.size(), 64u);
  EXPECT_EQ(seventy.views.back().name, "V63");

  // Malformed UTF-8 does not fail.
  SavedViewsFile repaired = parseSavedViews(document("\"title\":\"Vill\xE9\""));
  // The byte E9 opens a multi-byte sequence that the closing quote breaks off. It becomes U+FFFD,
  // three bytes in UTF-8, and the quote still ends the string.
  EXPECT_EQ(repaired.title, "Vill\xEF\xBF\xBD");
}

TEST(SavedViewsParse, SizeLimitIsInclusive) {
  std::string head = R"({"format":"HalvaneViews","formatVersion":1,"title":")";
  // The 2 stands for the closing quote and brace, which brings the text to exactly the limit.
  std::string exact = head + std::string(kMaxSavedViewsFileBytes - head.size() - 2, 't') + "\"}";
  ASSERT_EQ(exact.size(), kMaxSavedViewsFileBytes);
  EXPECT_EQ(parseSavedViews(exact).title.size(), kMaxSavedViewsFileBytes - head.size() - 2);
  // A trailing space is legal JSON, so the size alone can cause this failure.
  EXPECT_EQ(failureOf([&] { parseSavedViews(exact + " "); }), runtime("The saved views file is larger than 8 MB"));
}

TEST(SavedViewsFormat, PrintsTheDocument) {
  SavedViewsFile file{"Villa", "0123456789abcdef01234567", {}};
  EXPECT_EQ(formatSavedViews(file),
            R"({"format":"HalvaneViews","formatVersion":1,"title":"Villa","packageKey":"0123456789abcdef01234567","views":[]})");
  // Printing refuses 65 views, whereas parsing would shorten such a list to 64.
  file.views.assign(65, bookmark("x"));
  EXPECT_EQ(failureOf([&] { formatSavedViews(file); }), runtime("Too many saved views"));
  file.views.resize(2);
  file.views[1].view.distance = std::numeric_limits<float>::quiet_NaN();  // left out
  SavedViewsFile back = parseSavedViews(formatSavedViews(file));
  // The view with the NaN distance is dropped whole, not just its distance, and the intact one
  // before it remains.
  ASSERT_EQ(back.views.size(), 1u);
  EXPECT_EQ(back.views[0], file.views[0]);
}

TEST(SavedViewsFile, WriteAndReadBack) {
  fs::path target = scratch() / "Saved views" / "nested" / "0123.hviews";
  SavedViewsFile file{"Villa", "0123", {bookmark("My view 1"), bookmark("My view 2")}};
  // Only the second view gets a thumbnail, so the comparison below covers views with and without
  // one.
  file.views[1].thumbnail = doctest::thumbnailBytes();
  writeSavedViewsFile(target, file);
  SavedViewsFile back = readSavedViewsFile(target);
  EXPECT_EQ(back.title, "Villa");
  EXPECT_EQ(back.views, file.views);
  std::ifstream in(target, std::ios::binary);
  char first = 0;
  in.get(first);
  EXPECT_EQ(first, '{');  // no byte order mark
  fs::remove_all(scratch());
}

TEST(SavedViewsFile, FailuresLeaveTheOldFile) {
  fs::path target = scratch() / "v.hviews";
  SavedViewsFile old{"Old", "", {bookmark("Kept")}};
  writeSavedViewsFile(target, old);

  SavedViewsFile next{"New", "", {bookmark("Lost")}};
  // Makes the next rename fail. The new content reaches the target by a rename, so the old file
  // must still be readable afterwards.
  platform::failNext(platform::FileOp::rename, EXDEV);
  EXPECT_EQ(failureOf([&] { writeSavedViewsFile(target, next); }),
            runtime("Cannot write " + target.string() + " (error " + std::to_string(EXDEV) + ")"));
  EXPECT_EQ(readSavedViewsFile(target).title, "Old");
  // The failed write must also clean up its temporary file, leaving the target as the sole entry.
  for (const auto& entry : fs::directory_iterator(scratch())) {
    EXPECT_EQ(entry.path().filename(), "v.hviews") << "left behind: " << entry.path();
  }

  // Too many views: refused before any file is touched.
  next.views.assign(65, bookmark("x"));
  EXPECT_EQ(failureOf([&] { writeSavedViewsFile(target, next); }), runtime("Too many saved views"));

  // A folder that cannot be created (below a regular file).
  fs::path below = target / "x.hviews";
  EXPECT_EQ(failureOf([&] { writeSavedViewsFile(below, old); }),
            runtime("Cannot write " + below.string() + " (error " + std::to_string(ENOTDIR) + ")"));

  EXPECT_EQ(failureOf([&] { readSavedViewsFile(scratch() / "missing.hviews"); }),
            runtime("Cannot read " + (scratch() / "missing.hviews").string()));
  // A folder in place of a file gives the same message as a missing file, without an error number.
  EXPECT_EQ(failureOf([&] { readSavedViewsFile(scratch()); }), runtime("Cannot read " + scratch().string()));

  // The size is tested before the file is read.
  fs::resize_file(target, kMaxSavedViewsFileBytes + 1);
  // One byte too many is enough, and the zero bytes that pad the file are not reported as broken
  // JSON.
  EXPECT_EQ(failureOf([&] { readSavedViewsFile(target); }), runtime("The saved views file is larger than 8 MB"));
  fs::remove_all(scratch());
}

TEST(UniqueViewName, Rules) {
  EXPECT_EQ(uniqueViewName({}, ""), "View");
  // Taken names are compared without regard to case, so "view (2)" blocks "View (2)" and the count
  // moves on to 3.
  EXPECT_EQ(uniqueViewName({bookmark("View"), bookmark("view (2)")}, "View"), "View (3)");
  EXPECT_EQ(uniqueViewName({bookmark("Hall")}, "HALL"), "HALL (2)");
  // Only ASCII letters fold.
  EXPECT_EQ(uniqueViewName({bookmark("\xC3\xA9t\xC3\xA9")}, "\xC3\x89T\xC3\x89"), "\xC3\x89T\xC3\x89");
  std::string base(130, 'b');
  std::string cut(118, 'b');
  // A long name is cut to 118 characters even when nothing clashes; the suffix is then added after
  // the cut.
  EXPECT_EQ(uniqueViewName({}, base), cut);
  EXPECT_EQ(uniqueViewName({bookmark(cut)}, base), cut + " (2)");

  std::vector<CameraBookmark> taken{bookmark("V")};
  // Uses up V and every suffix from 2 to 999. What follows is checked for its shape only: it
  // starts with "V (" and ends with a bracket.
  for (int n = 2; n <= 999; ++n) taken.push_back(bookmark("V (" + std::to_string(n) + ")"));
  std::string last = uniqueViewName(taken, "V");
  EXPECT_EQ(last.rfind("V (", 0), 0u);
  EXPECT_EQ(last.back(), ')');
}

}  // namespace

}  // namespace saved_views_test

/*
 * Checks the INI functions in platform against real files on disk, for reading, writing,
 * encodings, error codes and concurrent writers. A test puts raw bytes into a file, calls the
 * function and compares either the returned text or the exact bytes left in the file, so that a
 * change to an untouched line or line end shows up. Each test works in its own folder, which the
 * fixture makes before the test and removes after it. Injected file failures are state outside the
 * fixture, so they are cleared after each test too.
 */
#include "platform/ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

namespace ini_test {

namespace fs = std::filesystem;
using platform::IniEncoding;

namespace {

class IniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // The test's name keeps the folders of different tests apart, so tests of this fixture can run
    // side by side. TMPDIR is used when set, otherwise /tmp.
    folder_ = fs::path(tmp ? tmp : "/tmp") / ("ini-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // A run that was killed never reached TearDown, so its files may still be here. Tests that
    // begin without a file rely on an empty folder.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    file_ = folder_ / "settings.ini";
  }
  void TearDown() override {
    // Injected failures are not tied to the fixture object. One that a test set but did not use up
    // could otherwise fail a file operation in the next test.
    platform::clearInjectedFailures();
    fs::remove_all(folder_);
  }

  void put(const std::string& bytes) const { put(file_, bytes); }
  // Binary mode keeps \r\n, byte-order marks and invalid bytes exactly as given, and trunc drops
  // the earlier content. The stream closes on return, so the bytes have reached the file before
  // the function under test opens it.
  static void put(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::string get() const { return get(file_); }
  static std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path folder_;
  fs::path file_;
};

// Builds the expected or input bytes of a UTF-16 file: the mark FF FE, then each unit with its low
// byte first. U+041A, for example, becomes 1A 04. A character outside the basic plane arrives as
// two units and so takes four bytes.
std::string utf16LeWithBom(const std::string& utf8) {
  std::string out("\xFF\xFE", 2);
  for (const char16_t u : platform::utf8ToUtf16(utf8)) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

struct ReadCase {
  const char* name;
  // This must be a std::string, since UTF-16 content holds zero bytes that would end a C string
  // early.
  std::string content;
  std::string section;
  std::string key;
  std::string fallback;
  std::string expected;
};

TEST_F(IniTest, ReadsOneKeyWithProfileRules) {
  // One pair of quotes at most is removed: ""a b"" reads as "a b" with its quotes still on. Blanks
  // outside the quotes are trimmed and those inside stay. A key that exists with an empty value
  // gives an empty text, while a missing key or section gives the default. In the last case the
  // literal is split after \xFF, because the b would otherwise be read as another hex digit.
  const std::vector<ReadCase> cases = {
      {"exact", "[player]\r\nquality=high\r\n", "player", "quality", "d", "high"},
      {"section and key in any case", "[Player]\r\nQUALITY=High\r\n", "pLaYeR", "quality", "d", "High"},
      {"non-ASCII names fold", "[Ärger]\nÖl=1\n", "ärger", "öL", "d", "1"},
      {"blanks around names and value", "  [ player ]  \n \t quality \t=   very high \t \n", "player", "quality", "d",
       "very high"},
      {"LF only", "[player]\nquality=low\n", "player", "quality", "d", "low"},
      {"no final line end", "[player]\nquality=low", "player", "quality", "d", "low"},
      {"double quotes stripped once", "[s]\nk=\"\"a b\"\"\n", "s", "k", "d", "\"a b\""},
      {"single quotes stripped", "[s]\nk='  a b  '\n", "s", "k", "d", "  a b  "},
      {"unmatched quotes kept", "[s]\nk=\"a b'\n", "s", "k", "d", "\"a b'"},
      {"lone quote kept", "[s]\nk=\"\n", "s", "k", "d", "\""},
      {"empty value is not the default", "[s]\nk=\n", "s", "k", "d", ""},
      {"equals sign in value", "[s]\nk=a=b\n", "s", "k", "d", "a=b"},
      {"first of two keys", "[s]\nk=1\nk=2\n", "s", "k", "d", "1"},
      {"key found in a repeated section", "[s]\na=1\n[t]\nk=9\n[S]\nk=2\n", "s", "k", "d", "2"},
      {"missing section", "[other]\nk=1\n", "s", "k", "fallback", "fallback"},
      {"missing key", "[s]\nother=1\n", "s", "k", "fallback", "fallback"},
      {"key of another section", "[t]\nk=1\n[s]\n", "s", "k", "fallback", "fallback"},
      {"key before any section", "k=1\n[s]\n", "s", "k", "fallback", "fallback"},
      {"comment line is no key", "[s]\n;k=1\n", "s", "k", "fallback", "fallback"},
      {"line without equals is no key", "[s]\nk\n", "s", "k", "fallback", "fallback"},
      {"default loses trailing blanks", "", "s", "k", "  fall back  ", "  fall back"},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF[s]\nk=\xD0\x9A\xD1\x8D\xD1\x88\n", "s", "k", "d",
       "\xD0\x9A\xD1\x8D\xD1\x88"},
      {"UTF-16LE byte-order mark", utf16LeWithBom("[s]\r\nk=\xD0\x9A\xD1\x8D\xD1\x88 \xF0\x9F\x98\x80\r\n"), "s", "k",
       "d", "\xD0\x9A\xD1\x8D\xD1\x88 \xF0\x9F\x98\x80"},
      {"invalid UTF-8 repaired", "[s]\nk=a\xFF" "b\n", "s", "k", "d", "a\xEF\xBF\xBD" "b"},
  };
  for (const ReadCase& c : cases) {
    // Each case overwrites the same path, so a reader that remembered earlier content would fail
    // here.
    put(c.content);
    EXPECT_EQ(platform::iniReadString(file_, c.section, c.key, c.fallback), c.expected) << c.name;
  }
}

TEST_F(IniTest, MissingOrUnreadableFileGivesTheDefault) {
  EXPECT_EQ(platform::iniReadString(folder_ / "missing.ini", "s", "k", "def"), "def");
  put("[s]\nk=1\n");
  // The parent of this path is a regular file, so opening fails for another reason than a missing
  // name. The caller still sees just the default.
  EXPECT_EQ(platform::iniReadString(file_ / "below-a-file.ini", "s", "k", "def"), "def");
  EXPECT_EQ(platform::iniReadString(folder_, "s", "k", "def"), "def");  // a folder
}

TEST_F(IniTest, ValueIsCutToTheBufferWithoutSplittingAPair) {
  // The limit counts UTF-16 units and includes a terminator: the default of 1024 leaves 1023 units
  // of text, and a size of 11 leaves 10. The emoji takes two units, so the second value is 1022 +
  // 2 = 1024 units long, one too many.
  put("[s]\nlong=" + std::string(2000, 'x') + "\nwide=" + std::string(1022, 'y') + "\xF0\x9F\x98\x80\n");
  EXPECT_EQ(platform::iniReadString(file_, "s", "long", ""), std::string(1023, 'x'));
  EXPECT_EQ(platform::iniReadString(file_, "s", "long", "", 11), std::string(10, 'x'));
  // 1022 units fit, the pair would need 1024: it is dropped whole.
  EXPECT_EQ(platform::iniReadString(file_, "s", "wide", ""), std::string(1022, 'y'));
  // The default is cut by the same rule as a value from the file.
  EXPECT_EQ(platform::iniReadString(file_, "s", "missing", std::string(1500, 'd')), std::string(1023, 'd'));
}

TEST_F(IniTest, ReadsWholeNumbers) {
  struct Case {
    const char* value;
    std::uint32_t expected;
  };
  // Reading stops at the first character that is no digit, so 12abc gives 12 and abc gives 0, not
  // the default. A negative number gives 0. Values beyond 32 bits wrap: 4294967297 is 2^32 + 1 and
  // gives 1.
  const std::vector<Case> cases = {{"42", 42},          {" 42 ", 42},  {"12abc", 12}, {"abc", 0},   {"-3", 0},
                                   {"+7", 7},           {"\"9\"", 9},  {"0", 0},     {"4294967295", 4294967295u},
                                   {"4294967297", 1}};
  for (const Case& c : cases) {
    put(std::string("[s]\nn=") + c.value + "\n");
    EXPECT_EQ(platform::iniReadUInt(file_, "s", "n", 77), c.expected) << c.value;
  }
  put("[s]\nn=\n");
  // An empty value counts as absent here and gives the default, unlike iniReadString, which
  // returns the empty text.
  EXPECT_EQ(platform::iniReadUInt(file_, "s", "n", 77), 77u);
  EXPECT_EQ(platform::iniReadUInt(file_, "s", "missing", 77), 77u);
}

TEST_F(IniTest, NewFileIsUtf8WithSectionAndKey) {
  ASSERT_EQ(platform::iniWriteString(file_, "player", "quality", "high"), 0);
  EXPECT_EQ(get(), "[player]\r\nquality=high\r\n");
  ASSERT_EQ(platform::iniWriteString(file_, "player", "resolution", "1920x1080"), 0);
  // Section and key match in any case, so this replaces the first key instead of adding one. The
  // file's own spelling of both names stays, as the lower-case quality in the next check shows.
  ASSERT_EQ(platform::iniWriteString(file_, "PLAYER", "Quality", "low"), 0);
  EXPECT_EQ(get(), "[player]\r\nquality=low\r\nresolution=1920x1080\r\n");
  EXPECT_EQ(platform::iniFileEncoding(file_), IniEncoding::utf8);
}

TEST_F(IniTest, WriteKeepsEveryOtherLine) {
  const std::string before =
      "; written by hand\n"
      "[other]\n"
      "  quality =  keep me  \n"
      "\n"
      "[Player]\n"
      "walkEyeHeight = 1.7\n"
      "odd line without equals\n"
      "quality = \"old\"\n"
      "\n"
      "[last]\n"
      "x=1";
  put(before);
  ASSERT_EQ(platform::iniWriteString(file_, "player", "QUALITY", "new value"), 0);
  std::string expected = before;
  // The 15 is the length of the old text: 7 for the name, 3 for the spaced equals sign and 5 for
  // the quoted value. Only this line is rewritten, without the old blanks and quotes. The key of
  // the same name in [other] stays as it is.
  expected.replace(expected.find("quality = \"old\""), 15, "quality=new value");
  EXPECT_EQ(get(), expected);

  // A new key goes after the last non-blank line of its section, with the file's own line ends.
  ASSERT_EQ(platform::iniWriteString(file_, "player", "lastFolder", "/home/u/Ä"), 0);
  // The search finds the line feed that ends the quality line, so one past it is the start of the
  // blank line. The new key therefore lands before the blank line that separates the sections.
  expected.insert(expected.find("\n\n[last]") + 1, "lastFolder=/home/u/Ä\n");
  EXPECT_EQ(get(), expected);

  // A new section goes at the end; the last line gets its line end first.
  ASSERT_EQ(platform::iniWriteString(file_, "storage", "cacheFolder", "D"), 0);
  EXPECT_EQ(get(), expected + "\n[storage]\ncacheFolder=D\n");
  EXPECT_EQ(platform::iniReadString(file_, "other", "quality", ""), "keep me");
}

// A lone E9 byte is invalid UTF-8. Reading replaces it with U+FFFD, but that repair must stay out
// of the file: a writer that decoded and encoded everything again would destroy the name on a line
// it was not asked to change.
TEST_F(IniTest, WriteKeepsLinesThatAreNotUtf8) {
  put("[s]\nname=Caf\xE9\nk=1\n");
  ASSERT_EQ(platform::iniWriteString(file_, "s", "k", "2"), 0);
  EXPECT_EQ(get(), "[s]\nname=Caf\xE9\nk=2\n");
  EXPECT_EQ(platform::iniReadString(file_, "s", "name", ""), "Caf\xEF\xBF\xBD");
}

TEST_F(IniTest, KeyInLastLineWithoutLineEndIsReplacedInPlace) {
  put("[s]\r\nk=1");
  ASSERT_EQ(platform::iniWriteString(file_, "s", "k", "2"), 0);
  // Replacing a value does not add the missing final line end. Adding a key after that line has
  // to, or the two would run together as k=2j=3.
  EXPECT_EQ(get(), "[s]\r\nk=2");
  ASSERT_EQ(platform::iniWriteString(file_, "s", "j", "3"), 0);
  EXPECT_EQ(get(), "[s]\r\nk=2\r\nj=3\r\n");
}

TEST_F(IniTest, EncodingOfAnExistingFileIsKept) {
  // A UTF-16 file stays UTF-16 with its byte-order mark, whatever the caller asks for new files.
  put(utf16LeWithBom("[storage]\r\ncacheFolder=C:\\old\r\n"));
  ASSERT_EQ(platform::iniWriteString(file_, "storage", "cacheFolder", "/data/Кэш", IniEncoding::utf8), 0);
  // An empty value is stored as a key with nothing after the equals sign; it does not delete the
  // key.
  ASSERT_EQ(platform::iniWriteString(file_, "storage", "cacheCapGB", ""), 0);
  EXPECT_EQ(get(), utf16LeWithBom("[storage]\r\ncacheFolder=/data/Кэш\r\ncacheCapGB=\r\n"));
  EXPECT_EQ(platform::iniFileEncoding(file_), IniEncoding::utf16LeBom);
  EXPECT_EQ(platform::iniReadString(file_, "storage", "cacheFolder", ""), "/data/Кэш");

  // A file holding only the byte-order mark is UTF-16 too.
  const fs::path bomOnly = folder_ / "bom.ini";
  put(bomOnly, "\xFF\xFE");
  ASSERT_EQ(platform::iniWriteString(bomOnly, "storage", "cacheCapGB", "5"), 0);
  EXPECT_EQ(get(bomOnly), utf16LeWithBom("[storage]\r\ncacheCapGB=5\r\n"));

  // UTF-8 with a byte-order mark keeps the mark; UTF-8 without one does not gain one.
  const fs::path utf8Bom = folder_ / "utf8bom.ini";
  put(utf8Bom, "\xEF\xBB\xBF[s]\nk=1\n");
  // The encoding argument is the opposite of the file's own here, so a writer that obeyed it would
  // turn the file into UTF-16.
  ASSERT_EQ(platform::iniWriteString(utf8Bom, "s", "k", "2", IniEncoding::utf16LeBom), 0);
  EXPECT_EQ(get(utf8Bom), "\xEF\xBB\xBF[s]\nk=2\n");
  const fs::path plain = folder_ / "plain.ini";
  put(plain, "[s]\nk=1\n");
  ASSERT_EQ(platform::iniWriteString(plain, "s", "k", "2", IniEncoding::utf16LeBom), 0);
  EXPECT_EQ(get(plain), "[s]\nk=2\n");
}

TEST_F(IniTest, NewFileTakesTheEncodingAskedFor) {
  ASSERT_EQ(platform::iniWriteString(file_, "storage", "cacheFolder", "/x", IniEncoding::utf16LeBom), 0);
  EXPECT_EQ(get(), utf16LeWithBom("[storage]\r\ncacheFolder=/x\r\n"));
  const fs::path withMark = folder_ / "mark.ini";
  ASSERT_EQ(platform::iniWriteString(withMark, "s", "k", "v", IniEncoding::utf8Bom), 0);
  EXPECT_EQ(get(withMark), "\xEF\xBB\xBF[s]\r\nk=v\r\n");
}

TEST_F(IniTest, FailedWriteLeavesTheFileAsItWas) {
  put("[s]\nk=1\n");
  // The result is the errno value of the step that failed. A missing parent folder is reported and
  // not created.
  EXPECT_EQ(platform::iniWriteString(file_ / "below-a-file.ini", "s", "k", "2"), ENOTDIR);
  EXPECT_EQ(platform::iniWriteString(folder_ / "no-such-folder" / "a.ini", "s", "k", "2"), ENOENT);
  EXPECT_FALSE(fs::exists(folder_ / "no-such-folder"));

  // The two injected failures hit different steps of the replacement, the rename and the writing
  // of the new content. Either way the old bytes must survive and the injected code must come back
  // to the caller.
  platform::failNext(platform::FileOp::rename, ENOSPC);
  EXPECT_EQ(platform::iniWriteString(file_, "s", "k", "2"), ENOSPC);
  platform::failNext(platform::FileOp::write, EIO);
  EXPECT_EQ(platform::iniWriteString(file_, "s", "k", "2"), EIO);
  EXPECT_EQ(get(), "[s]\nk=1\n");
  // No temporary file is left behind.
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename());
  // The comparison is with the whole folder listing, so any other file left beside the settings,
  // whatever its name, fails the test.
  EXPECT_EQ(names, std::vector<fs::path>{"settings.ini"});
}

// One reading serves many keys, as iniReadString reads them; a file over the limit is not read.
TEST_F(IniTest, ASnapshotReadsOnceAndKnowsWhyItHasNoText) {
  put("[s]\r\na=1\r\n[t]\r\na=2\r\n[S]\r\nb=' 3 '\r\n");
  const platform::IniSnapshot snapshot(file_, 64);
  // Emptying the file after the snapshot was built proves that the answers below come from memory.
  put("");
  EXPECT_EQ(snapshot.status(), platform::IniSnapshot::Status::read);
  EXPECT_EQ(snapshot.readString("s", "a", "d"), "1");
  EXPECT_EQ(snapshot.readString("T", "A", "d"), "2");
  EXPECT_EQ(snapshot.readString("s", "b", "d"), " 3 ");
  EXPECT_EQ(snapshot.readString("s", "c", "d "), "d");

  // One byte more than the limit of 64 passed below.
  put(std::string(65, ';'));
  struct Case {
    fs::path file;
    platform::IniSnapshot::Status status;
  };
  for (const Case& c : {Case{file_, platform::IniSnapshot::Status::tooLarge},
                        Case{folder_ / "missing.ini", platform::IniSnapshot::Status::missing},
                        Case{file_ / "below-a-file.ini", platform::IniSnapshot::Status::unreadable}}) {
    const platform::IniSnapshot none(c.file, 64);
    EXPECT_EQ(none.status(), c.status) << c.file;
    // Whatever the reason for having no text, readString still answers with the default, so
    // callers need to look at status only if the reason matters to them.
    EXPECT_EQ(none.readString("s", "a", "d"), "d") << c.file;
  }
}

// Several keys in one replacement give the file that writing them one by one gives; a refused key is
// left out, and a file over the limit is not touched.
TEST_F(IniTest, SeveralKeysInOneWrite) {
  // The missing final line end and the blank line after b make the order of work visible: a must
  // go in before the blank line, and the new section must first complete x=1.
  const std::string start = "; head\n[s]\nb=old\n\n[t]\nx=1";
  put(start);
  ASSERT_EQ(platform::iniWriteString(file_, "s", "a", "1"), 0);
  ASSERT_EQ(platform::iniWriteString(file_, "s", "b", "2"), 0);
  ASSERT_EQ(platform::iniWriteString(file_, "u", "c", "3"), 0);
  ASSERT_EQ(platform::iniWriteString(file_, "u", "d", "4"), 0);
  const std::string oneByOne = get();
  put(start);
  EXPECT_EQ(platform::iniWriteStrings(file_, "s", {{"a", "1"}, {"b", "2"}}), 0);
  // The bad entry carries a line feed in its value. EINVAL reports it although c and d are
  // written, so an error from this function does not mean that the file is unchanged.
  EXPECT_EQ(platform::iniWriteStrings(file_, "u", {{"c", "3"}, {"bad", "x\ny=1"}, {"d", "4"}}), EINVAL);
  EXPECT_EQ(get(), oneByOne);

  const std::string large = "[s]\n;" + std::string(100, 'x') + "\n";
  put(large);
  EXPECT_EQ(platform::iniWriteStrings(file_, "s", {{"a", "1"}}, IniEncoding::utf8, 64), EFBIG);
  EXPECT_EQ(get(), large);
  // The limit is inclusive and applies to the file as it was found: its 106 bytes pass a limit of
  // 106, though the result is 4 bytes longer.
  EXPECT_EQ(platform::iniWriteStrings(file_, "s", {{"a", "1"}}, IniEncoding::utf8, large.size()), 0);
  EXPECT_EQ(get(), large + "a=1\n");
}

TEST_F(IniTest, TextsThatWouldChangeOtherLinesAreRefused) {
  put("[s]\nk=1\n");
  struct Case {
    const char* name;
    std::string section, key, value;
  };
  // Each text would read back as something else if written as it is: a line feed starts a new
  // line, a=b would become key a, and ;k a comment. A key of blanks alone counts as empty. The
  // value with a zero byte needs its explicit length of 3, or the string would end after the a.
  const std::vector<Case> cases = {
      {"line feed in value", "s", "k", "a\nquality=ultra"},
      {"carriage return in value", "s", "k", "a\rb"},
      {"zero in value", "s", "k", std::string("a\0b", 3)},
      {"line feed in key", "s", "k\nx", "1"},
      {"equals in key", "s", "a=b", "1"},
      {"key like a section", "s", "[t]", "1"},
      {"key like a comment", "s", ";k", "1"},
      {"empty key", "s", "  ", "1"},
      {"bracket in section", "s]x", "k", "1"},
      {"line feed in section", "s\n[t", "k", "1"},
      {"empty section", "", "k", "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::iniWriteString(file_, c.section, c.key, c.value), EINVAL) << c.name;
  // One check after all the cases is enough, since a change made by any of them would still be in
  // the file.
  EXPECT_EQ(get(), "[s]\nk=1\n");
}

TEST_F(IniTest, WriteKeepsPermissionsAndWritesThroughALink) {
  put("[s]\nk=1\n");
  ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);
  const fs::path link = folder_ / "link.ini";
  fs::create_symlink(file_, link);
  // Replacing a file by renaming a new one over it would, without extra care, put a plain file
  // where the link was and give it fresh permissions. So the target must be the one replaced, and
  // its mode carried over.
  ASSERT_EQ(platform::iniWriteString(link, "s", "k", "2"), 0);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(get(), "[s]\nk=2\n");
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each write reads the whole file, changes it and puts it back, so two unguarded writers could
// start from the same content and the later one would drop the other's key. The file does not
// exist at first, so its creation is contested as well.
TEST_F(IniTest, ConcurrentWritersLoseNoKey) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The number t is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i)
        platform::iniWriteString(file_, "s", "k" + std::to_string(t) + "_" + std::to_string(i), std::to_string(i));
    });
  }
  // All writers must be done before the keys are read back. Destroying a thread that was not
  // joined would also end the program.
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(platform::iniReadString(file_, "s", "k" + std::to_string(t) + "_" + std::to_string(i), "-"),
                std::to_string(i));
}

// Two players that write the same settings file at the same time: each replaces the whole file, so
// without a lock across processes one of them drops the other's keys.
TEST_F(IniTest, ConcurrentProcessesLoseNoKey) {
  constexpr int kKeys = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < 3; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A failed expectation in the child would not reach the parent's test result, so the child
      // counts its failures and reports them through its exit status. That status keeps only 8
      // bits, hence plain 0 or 1 instead of the count.
      int failures = 0;
      for (int i = 0; i < kKeys; ++i)
        failures += platform::iniWriteString(file_, "s", "p" + std::to_string(p) + "_" + std::to_string(i), "1") != 0;
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  // Waiting for every child comes before the reading, so that a key still to be written is not
  // taken for a lost one. A child ended by a signal fails the check as well.
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Counting over all 3 x 40 = 120 keys gives one message with the number lost, instead of one for
  // each missing key.
  int lost = 0;
  for (int p = 0; p < 3; ++p)
    for (int i = 0; i < kKeys; ++i)
      lost += platform::iniReadString(file_, "s", "p" + std::to_string(p) + "_" + std::to_string(i), "-") != "1";
  EXPECT_EQ(lost, 0);
}

}  // namespace

}  // namespace ini_test

// The installer download against the local HTTPS server: resuming by range, the bad downloads that
// must never become a verified installer, the embedded signature and its signer rules, and the small
// lookups of a manifest.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/http.h"
#include "support/https_server.h"
#include "support/manifest_builder.h"
#include "support/update_installer.h"
#include "update/download.h"
#include "update_test_keys.h"

namespace download_test {

namespace {

namespace fs = std::filesystem;
using updatetest::readAll;
using halvane_update::ManifestFile;
using halvane_update::Progress;
using testsupport::HttpsRoute;

// A manual clock whose waits run a hook first, so a test can change the server between attempts.
class HookClock : public platform::ManualClock {
 public:
  // The hook runs before the clock advances, so it acts at the moment the wait begins and whatever
  // it changes is in place when the next attempt starts. No real time passes here.
  void passTime(std::chrono::nanoseconds duration) override {
    waited += duration;
    if (onWait) onWait();
    advance(duration);
  }
  // Runs on each wait, not once: a download that fails four times calls it three times, so a hook
  // has to bear being repeated. Left empty, the wait just moves the clock.
  std::function<void()> onWait;
  // The sum of all waits since construction. A test that checks several downloads in turn resets
  // it or allows for the earlier waits.
  std::chrono::nanoseconds waited{0};
};

// Deterministic content, so two calls with one size give equal bytes. The i / 7 term keeps the
// bytes from repeating every 256: byte 0 is 0x00, while byte 256 is 36 = 0x24. The pattern repeats
// after 1792 bytes instead, and 100000 is no multiple of that, so a resumed part written at the
// wrong place changes the file.
std::string patterned(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return out;
}

// Ties a local HTTPS server, a manifest entry and a manual clock together. A test chooses the
// server's answer with serve(), may prepare a partial file, then calls download() or failure() and
// looks at the files, the log and the requests the server saw.
class DownloadTest : public ::testing::Test {
 protected:
  // The server takes the certificate authority, so ca has to stay declared above server: members
  // are constructed in the order of their declaration.
  DownloadTest() : server(ca) {}

  void SetUp() override {
    // Makes the client accept the certificate of the local server, which no public authority has
    // signed.
    platform::setHttpExtraCaFileForTesting(ca.caFile());
    platform::setHttpTimeoutsForTesting(platform::HttpTimeouts{3000, 3000, 3000, 3000});
    halvane_update::ServiceSettings s = updatetest::testService(keyA, keyB);
    // The server's own address has to be an update host, or the download is refused before any
    // request. The second host lies under the reserved .invalid domain, which does not resolve.
    s.hosts = {server.baseUrl(), "https://fallback.invalid"};
    // Two signers have a known key but one of them is expected. This keeps apart a signature that
    // does not verify and a valid signature by a signer who is not accepted.
    s.codeSigningKeys = {{"Halvane Build", signer.publicBlobBase64()}, {"Other Maker", other.publicBlobBase64()}};
    s.expectedSigners = {"Halvane Build"};
    service.emplace(s);
    // From here on the waits between attempts run through HookClock and cost no real time.
    platform::setClockForTesting(&clock);
    root = fs::path(std::getenv("TMPDIR")) / "download";
    context.updatesFolder = root / "updates";
    settings.proxy = "none";
    // Comes last because the entry's address is built from the server's address.
    setInstaller(patterned(300000));
  }
  // These settings are global to the process. The clock pointer in particular has to go before the
  // fixture, and with it the clock member, is destroyed.
  void TearDown() override {
    platform::setClockForTesting(nullptr);
    platform::setHttpExtraCaFileForTesting("");
    platform::setHttpTimeoutsForTesting(std::nullopt);
  }

  // Rebuilds the whole entry, so size and hash match the bytes and earlier changes to the entry
  // are lost. The new hash also moves partialPath(). The server's answer stays as it was: call
  // serveWhole() again afterwards.
  void setInstaller(const std::string& bytes) {
    installer = bytes;
    entry = ManifestFile{};
    entry.kind = "installer";
    entry.name = "setup-1.1.0.run";
    entry.url = server.baseUrl() + "/files/setup-1.1.0.run";
    entry.size = bytes.size();
    entry.sha256 = testsupport::sha256HexOf(bytes);
  }
  // A later call replaces the answer for the same path, which is how a test changes the server
  // between two attempts.
  void serve(HttpsRoute route) { server.route("/files/setup-1.1.0.run", std::move(route)); }
  // Copies the installer as it is now, so a later setInstaller() does not reach a route already
  // served.
  void serveWhole() {
    HttpsRoute route;
    route.body = installer;
    serve(route);
  }
  // The name holds the full hash, which binds a partial file to one exact content: bytes of
  // another installer are not picked up for resuming.
  fs::path partialPath() const { return context.updatesFolder / (entry.sha256 + ".partial"); }
  void writePartial(const std::string& bytes) { testsupport::writeInstallerFile(partialPath(), bytes); }

  // Throws when the download fails. Progress reports add up over several calls until a test clears
  // them, and a cancel flag left at true also applies to the next call.
  fs::path download() {
    return halvane_update::downloadUpdate(context, settings, entry, [this](Progress p) { progress.push_back(p); },
                                          &cancel);
  }
  // Returns the message of the exception. The fixed text for success makes an unexpected success
  // show up as a mismatch in the comparison.
  std::string failure() {
    try {
      download();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no failure";
  }
  // Matches a part of a line and looks at everything logged since the last clear, so a line from
  // an earlier step of the same test counts too.
  bool logged(const std::string& text) {
    for (const std::string& line : log.lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  testsupport::TestCertificateAuthority ca;
  testsupport::TestHttpsServer server;
  testsupport::UpdateSigningKey keyA, keyB, signer, other;
  // Optional because the settings need the server's address and the public keys, which are put
  // together in SetUp.
  std::optional<halvane_update::ScopedServiceSettings> service;
  HookClock clock;
  fs::path root;
  halvane_update::Context context;
  halvane_update::Settings settings;
  std::string installer;
  // What download() asks for. Tests change single members of it after setInstaller() has filled
  // it.
  ManifestFile entry;
  std::vector<Progress> progress;
  // Stays set once a callback or a wait hook has raised it. A test that downloads again has to
  // lower it first.
  std::atomic<bool> cancel{false};
  updatetest::MainLog log;
};

TEST_F(DownloadTest, AWholeDownloadIsVerifiedRenamedAndThenServedFromTheCache) {
  serveWhole();
  // Leftovers of other downloads go; other files stay.
  testsupport::writeInstallerFile(context.updatesFolder / "old.run", "x");
  testsupport::writeInstallerFile(context.updatesFolder / "old.partial", "x");
  testsupport::writeInstallerFile(context.updatesFolder / "notes.txt", "x");

  const fs::path path = download();
  // The final name is the first 16 digits of the hash, a dash and the manifest's name, so two
  // builds with the same name do not collide.
  EXPECT_EQ(path, context.updatesFolder / (entry.sha256.substr(0, 16) + "-setup-1.1.0.run"));
  EXPECT_EQ(readAll(path), installer);
  EXPECT_FALSE(fs::exists(partialPath()));
  EXPECT_FALSE(fs::exists(context.updatesFolder / "old.run"));
  EXPECT_FALSE(fs::exists(context.updatesFolder / "old.partial"));
  EXPECT_TRUE(fs::exists(context.updatesFolder / "notes.txt"));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().received, installer.size());
  EXPECT_EQ(progress.back().total, installer.size());
  EXPECT_TRUE(logged("UPDATE download verified " + path.string() + " sha256=" + entry.sha256));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].range, "");

  // Emptied so that the check below proves that the cached file brought no progress report.
  progress.clear();
  EXPECT_EQ(download(), path);
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(server.requests().size(), 1u) << "a cached installer needs no request";
  EXPECT_TRUE(logged("UPDATE download cached " + path.string()));

  // A cached installer that no longer verifies is deleted and fetched again.
  testsupport::writeInstallerFile(path, patterned(300000).replace(5, 1, "!"));
  // The altered file has the right size: byte 5 was 5 * 131 = 655, cut to 0x8f, and is now '!'.
  // The hash is what tells it from the real one, so the cache has to hash the file and not just
  // compare sizes.
  EXPECT_EQ(download(), path);
  EXPECT_EQ(readAll(path), installer);
  EXPECT_EQ(server.requests().size(), 2u);
}

// A signed manifest may name its installer "Halvane Setup 1.1.0.run": the blank goes out
// percent-encoded instead of failing every attempt as an invalid address.
TEST_F(DownloadTest, AnAddressWithABlankIsAskedForEncoded) {
  // The address alone changes. The entry's name keeps no blank, so this test is about the request
  // and not about the saved file.
  entry.url = server.baseUrl() + "/files/Halvane Setup 1.1.0.run";
  HttpsRoute route;
  route.body = installer;
  // The route is registered under the encoded path, so a request with a raw blank would not be
  // answered with the installer.
  server.route("/files/Halvane%20Setup%201.1.0.run", route);
  EXPECT_EQ(readAll(download()), installer);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].requestLine, "GET /files/Halvane%20Setup%201.1.0.run HTTP/1.1");
}

// The manifest allows a name of 120 UTF-16 units, more bytes than a file name can hold here: the
// installer's name is cut to fit, on a character boundary and with its extension, and the download
// is saved and served from the cache instead of failing at its rename every time.
TEST_F(DownloadTest, ANameLongerThanAFileNameCanHoldIsCut) {
  // 100 letters and ".run" make 104 UTF-16 units, within the manifest's limit, but 304 bytes in
  // UTF-8.
  std::string letters;
  for (int i = 0; i < 100; ++i) letters += "\u1EC7";  // three bytes each
  entry.name = letters + ".run";
  serveWhole();
  const fs::path path = download();
  // 16 digits, a dash, 78 letters of three bytes and ".run" give 16 + 1 + 234 + 4 = 255 bytes, the
  // usual limit of a file name. A 79th letter would make 258.
  EXPECT_EQ(path.filename().string(), entry.sha256.substr(0, 16) + "-" + letters.substr(0, 3 * 78) + ".run");
  EXPECT_EQ(readAll(path), installer);
  // The cut gives the same name each time, otherwise the second call would miss the cache and send
  // another request.
  EXPECT_EQ(download(), path);
  EXPECT_EQ(server.requests().size(), 1u);
}

// Goes through what a partial file can meet: a server that honours the range, one that ignores it,
// one that refuses it, and a partial file that is already complete or too long.
TEST_F(DownloadTest, APartialFileIsResumedByRange) {
  const std::size_t have = 100000;
  struct Case {
    int status;
    // Tells whether the body is the missing part or the whole installer.
    bool sendRest;
    const char* line;
  };
  // With 206 the 200000 bytes sent are added to the 100000 on disk. With 200 the body is the whole
  // file and has to replace them; adding it would give 400000 bytes.
  for (const Case& c : {Case{206, true, "UPDATE download resume at 100000 of 300000 bytes"},
                        Case{200, false, "UPDATE download: server ignored the range request, restarting"}}) {
    SCOPED_TRACE(c.status);
    fs::remove_all(context.updatesFolder);
    writePartial(installer.substr(0, have));
    HttpsRoute route;
    route.status = c.status;
    route.body = c.sendRest ? installer.substr(have) : installer;
    serve(route);
    // The server's list of requests grows over the whole test, so each round counts from here.
    const std::size_t before = server.requests().size();
    const fs::path path = download();
    EXPECT_EQ(readAll(path), installer);
    ASSERT_EQ(server.requests().size(), before + 1);
    // Offsets start at 0: the bytes 0 to 99999 are there, so the first one missing is 100000. The
    // range has no end.
    EXPECT_EQ(server.requests().back().range, "bytes=100000-");
    EXPECT_TRUE(logged(c.line));
  }

  // 416 empties the partial file, and the next attempt, 2 s later, starts from zero.
  fs::remove_all(context.updatesFolder);
  writePartial(installer.substr(0, have));
  HttpsRoute refused;
  refused.status = 416;
  serve(refused);
  // Swaps the answer during the wait, so the first attempt meets the 416 and the second the whole
  // installer.
  clock.onWait = [&] { serveWhole(); };
  const fs::path path = download();
  EXPECT_EQ(readAll(path), installer);
  EXPECT_EQ(server.requests().back().range, "");
  // The two rounds above succeeded at their first attempt and waited for nothing, so this total is
  // the single wait after the 416.
  EXPECT_EQ(clock.waited, std::chrono::seconds(2));
  EXPECT_TRUE(logged("UPDATE download attempt 1 failed: HTTP 416 (range not satisfiable); restarting the download"));

  // A partial file of the whole size needs no request; one beyond it is emptied first.
  fs::remove_all(context.updatesFolder);
  writePartial(installer);
  const std::size_t before = server.requests().size();
  EXPECT_EQ(readAll(download()), installer);
  EXPECT_EQ(server.requests().size(), before);
  fs::remove_all(context.updatesFolder);
  // 300004 bytes for an entry of 300000. No range could complete such a file, hence the request
  // without one below.
  writePartial(installer + "more");
  serveWhole();
  EXPECT_EQ(readAll(download()), installer);
  EXPECT_EQ(server.requests().back().range, "");
}

// Real time, except that the waits between attempts pass at once (counted, after the hook): the
// time-outs of a transfer run on this clock.
class RealTimeSkippingWaits : public platform::Clock {
 public:
  // Real time goes on underneath, so a slow transfer can really run out of time while the skipped
  // waits are merely added on top.
  std::chrono::steady_clock::time_point steadyNow() override { return std::chrono::steady_clock::now() + skipped; }
  // Adds the same offset as steadyNow(), which keeps both clocks in step. The cast is needed
  // because the system clock's unit may be coarser than nanoseconds.
  std::chrono::system_clock::time_point systemNow() override {
    return std::chrono::system_clock::now() +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(skipped);
  }
  void passTime(std::chrono::nanoseconds duration) override {
    if (onWait) onWait();
    skipped += duration;
  }
  std::function<void()> onWait;
  std::chrono::nanoseconds skipped{0};
};

// A connection that ends early, or that sends a byte now and then and so stays under the lowest
// rate: the attempt fails with its reason, and the next one resumes from what arrived.
TEST_F(DownloadTest, AConnectionThatEndsEarlyOrCrawlsIsResumed) {
  RealTimeSkippingWaits realTime;
  platform::setClockForTesting(&realTime);
  platform::HttpTimeouts timeouts{3000, 3000, 3000, 3000};
  // The trickled bytes keep arriving, so no single read stays idle for 3000 ms. The window of the
  // lowest rate is what ends this attempt, and it has to pass in real time.
  timeouts.lowSpeedWindowMs = 2000;
  platform::setHttpTimeoutsForTesting(timeouts);
  struct Row {
    const char* name;
    HttpsRoute::Behaviour behaviour;
    std::string line;
    bool keepsExactly;  // what arrived before the failure is exactly what was sent at once
  };
  const Row rows[] = {
      {"closes early", HttpsRoute::Behaviour::closeAfter, "UPDATE connection closed at 120000 of 300000 bytes", true},
      {"a byte every 100 ms", HttpsRoute::Behaviour::trickle,
       "UPDATE download attempt 1 failed: HTTP read failed (error 12002, timed out)", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(context.updatesFolder);
    // Both rows use the same paths and similar log lines; without this the second row could pass
    // on a line of the first.
    log.clear();
    HttpsRoute first;
    first.body = installer;
    first.behaviour = row.behaviour;
    // For the closing server this is where the connection ends, and for the crawling one it is the
    // amount sent at once before the trickle.
    first.closeAfterBytes = 120000;
    serve(first);
    std::uintmax_t kept = 0;
    // Runs after the failed attempt, when the partial file has its final size for that attempt.
    // The answer served next begins exactly there, so a download that asked from another offset
    // would not match the hash.
    realTime.onWait = [&] {
      kept = fs::file_size(partialPath());
      HttpsRoute rest;
      rest.status = 206;
      rest.body = installer.substr(kept);
      serve(rest);
    };
    const fs::path path = download();
    EXPECT_EQ(readAll(path), installer);
    EXPECT_TRUE(logged(row.line));
    if (row.keepsExactly) {
      EXPECT_EQ(kept, 120000u);
    } else {
      // A few trickled bytes may follow the first 120000. How many depends on timing, so just the
      // lower bound is checked.
      EXPECT_GE(kept, 120000u);
    }
    EXPECT_EQ(server.requests().back().range, "bytes=" + std::to_string(kept) + "-");
  }
}

// A link planted at the partial file's path would have the download resume into the file it points
// at: it is deleted instead, and the download starts from zero in a file of its own.
TEST_F(DownloadTest, ALinkAtThePartialPathIsNotWrittenThrough) {
  serveWhole();
  const fs::path elsewhere = root / "someone-elses-file";
  testsupport::writeInstallerFile(elsewhere, "someone else's");
  // The link needs its parent folder, which no download has created yet.
  fs::create_directories(context.updatesFolder);
  fs::create_symlink(elsewhere, partialPath());
  EXPECT_EQ(readAll(download()), installer);
  EXPECT_EQ(readAll(elsewhere), "someone else's");
  ASSERT_EQ(server.requests().size(), 1u);
  // Following the link would have found 14 bytes and asked for "bytes=14-".
  EXPECT_EQ(server.requests()[0].range, "");
}

TEST_F(DownloadTest, BadDownloadsNeverBecomeAnInstaller) {
  const std::string url = entry.url;
  std::string altered = installer;
  // Flips one bit and leaves the size alone, so nothing but the hash can tell this file from the
  // real one.
  altered[1000] ^= 1;
  HttpsRoute wrongHash, oversize, truncated, toHttp, missing;
  wrongHash.body = altered;
  oversize.body = installer + "extra";
  truncated.body = installer.substr(0, installer.size() - 100);
  toHttp.status = 302;
  // Same machine, port and path, but plain http. The redirect is not followed, so the 302 itself
  // becomes the failure.
  toHttp.location = "http://127.0.0.1:" + std::to_string(server.port()) + "/files/setup-1.1.0.run";
  missing.status = 404;
  struct Case {
    const char* name;
    HttpsRoute route;
    std::string failure;
    // The number of requests is also the number of attempts: 4 for a failed transfer, which is
    // tried again, and 1 for a hash mismatch, which is not.
    std::size_t requests;
  };
  // In the truncated case the later attempts ask for a range but get the short body from its start
  // again. They begin anew and stop at 299900 each time, which is why the last message shows the
  // same count.
  const std::vector<Case> cases = {
      {"wrong hash", wrongHash,
       "SHA-256 mismatch: the download is corrupted or was tampered with (got " + testsupport::sha256HexOf(altered) +
           ")",
       1},
      {"oversize", oversize, "download failed: the server sent more bytes than the manifest size", 4},
      {"truncated", truncated, "download failed: connection closed at 299900 of 300000 bytes", 4},
      {"redirect to http", toHttp, "download failed: HTTP 302 for " + url, 4},
      {"missing", missing, "download failed: HTTP 404 for " + url, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(context.updatesFolder);
    clock.waited = {};
    serve(c.route);
    const std::size_t before = server.requests().size();
    EXPECT_EQ(failure(), c.failure);
    EXPECT_EQ(server.requests().size() - before, c.requests);
    // Four attempts have three waits between them, 12 s in all. The hash mismatch ends the
    // download without a wait.
    EXPECT_EQ(clock.waited, std::chrono::seconds(c.requests == 4 ? 12 : 0));
    EXPECT_FALSE(fs::exists(halvane_update::downloadPath(context, entry)));
    // A failed verification deletes the partial file, so the next download starts from zero; failed
    // attempts keep it for resuming.
    EXPECT_EQ(fs::exists(partialPath()), c.requests == 4);
  }
  EXPECT_TRUE(logged("UPDATE download attempt 4 failed: HTTP 302 for " + url));
  EXPECT_TRUE(logged("UPDATE connection closed at 299900 of 300000 bytes"));
}

TEST_F(DownloadTest, RefusalsSendNoRequestAndCancelKeepsThePartialFile) {
  serveWhole();
  ManifestFile offHost = entry;
  offHost.url = "https://elsewhere.test/files/setup-1.1.0.run";
  // The inner catch checks the text and throws the exception on, so that EXPECT_THROW can check
  // its type as well.
  EXPECT_THROW(
      {
        try {
          halvane_update::downloadUpdate(context, settings, offHost, {}, nullptr);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "the update file is not on an allowed update server");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_TRUE(logged("UPDATE download refused: https://elsewhere.test/files/setup-1.1.0.run is not on an update host"));

  // Another window holds the partial file.
  writePartial(installer.substr(0, 1000));
  {
    // The lock lasts as long as this block. It has to be gone before the downloads below, which
    // open their own partial file.
    platform::File holder = platform::File::open(partialPath(), platform::File::Mode::readWrite);
    ASSERT_TRUE(holder.lockExclusive(false));
    EXPECT_EQ(failure(), "the download file is in use (another Halvane window is downloading this update)");
  }
  EXPECT_TRUE(server.requests().empty());

  // Cancel during the transfer keeps what arrived, and during a wait ends the wait.
  fs::remove_all(context.updatesFolder);
  // 3 MiB, so that the first progress report comes well before the end and leaves something to
  // cancel.
  setInstaller(patterned(3 << 20));
  serveWhole();
  std::vector<Progress> seen;
  std::string text;
  try {
    halvane_update::downloadUpdate(context, settings, entry, [&](Progress p) {
      seen.push_back(p);
      cancel = true;
    }, &cancel);
  } catch (const std::exception& e) {
    text = e.what();
  }
  EXPECT_EQ(text, "canceled");
  // The flag raised inside the first report takes effect before a second one is made.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_GE(seen[0].received, 1u << 20);
  // The count reported and the bytes on disk agree, so a later download can resume at exactly this
  // offset.
  EXPECT_EQ(fs::file_size(partialPath()), seen[0].received);
  // Readable and writable by the owner alone.
  EXPECT_EQ(fs::status(partialPath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  cancel = false;
  HttpsRoute missing;
  missing.status = 404;
  serve(missing);
  // The first attempt fails with 404 and the flag rises in the wait after it. The result is the
  // cancellation, not the HTTP error.
  clock.onWait = [&] { cancel = true; };
  EXPECT_EQ(failure(), "canceled");
  EXPECT_TRUE(fs::exists(partialPath()));
}

TEST_F(DownloadTest, TheEmbeddedSignatureAndItsSigner) {
  const std::string body = "#!/bin/sh\nexit 0\n" + patterned(5000);
  const std::string good = testsupport::signedBytes(body, signer, "Halvane Build");
  std::string tampered = good;
  // The script header takes 17 bytes, so byte 20 lies in the signed content and not in the
  // signature block.
  tampered[20] ^= 1;
  // A correct block built by hand, for the cases where the signature is right and its wrapping is
  // not.
  const std::string validBlock =
      "{\"signer\": \"Halvane Build\", \"signature\": \"" + testsupport::base64Of(signer.sign(body)) + "\"}";
  std::string badFooter = good;
  badFooter[badFooter.size() - 12] = 1;  // a zero byte of the footer
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::string detail;
  };
  // In the block that is too long, the blanks after the JSON are harmless to a parser, so the
  // length alone refuses it. In the last case the block itself is cut off and just the footer
  // remains, announcing more bytes than the file has.
  const std::vector<Case> cases = {
      {"signed", good, true, ""},
      {"unsigned", body, false, "the file is not signed"},
      {"empty", "", false, "the file is not signed"},
      {"forged by another key", testsupport::signedBytes(body, other, "Halvane Build"), false,
       "WinVerifyTrust 0x80096010"},
      {"unknown signer", testsupport::signedBytes(body, signer, "Someone"), false, "WinVerifyTrust 0x800b0109"},
      {"tampered content", tampered, false, "WinVerifyTrust 0x80096010"},
      {"block not JSON", testsupport::withSignatureBlock(body, "{not json"), false, "WinVerifyTrust 0x80096010"},
      {"signature not base64", testsupport::withSignatureBlock(body, "{\"signer\": \"Halvane Build\", \"signature\": \"*\"}"),
       false, "WinVerifyTrust 0x80096010"},
      {"block too long", testsupport::withSignatureBlock(body, validBlock + std::string(4096, ' ')), false,
       "WinVerifyTrust 0x80096010"},
      {"damaged footer", badFooter, false, "WinVerifyTrust 0x80096010"},
      {"length beyond the file", testsupport::withSignatureBlock("", validBlock).substr(validBlock.size()), false,
       "WinVerifyTrust 0x80096010"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = root / "signed.run";
    testsupport::writeInstallerFile(path, c.bytes);
    // Both outputs start with old text, which shows that the call overwrites them rather than
    // leaving them alone on failure.
    std::string name = "stale", detail = "stale";
    EXPECT_EQ(halvane_update::verifyAuthenticode(path, name, detail), c.valid);
    if (c.valid) {
      EXPECT_EQ(name, "Halvane Build");
    } else {
      EXPECT_EQ(name, "");
      EXPECT_EQ(detail, c.detail);
    }
  }
  // A test program is not signed.
  EXPECT_EQ(halvane_update::ownSignerName(), "");

  // The signer rules of a verified download.
  struct SignerCase {
    std::string bytes;
    std::string publisher;
    std::string failure;
  };
  const std::string byOther = testsupport::signedBytes(body, other, "Other Maker");
  // With an empty publisher the expected signers of the service decide. A publisher named in the
  // manifest admits that signer, yet it does not admit a file signed by somebody else.
  const std::vector<SignerCase> signerCases = {
      {good, "", ""},
      {byOther, "Other Maker", ""},
      {byOther, "", "signed by 'Other Maker', not by the Halvane publisher"},
      {byOther, "Halvane Build", "signed by 'Other Maker', not by the Halvane publisher"},
      {body, "", "Authenticode signature required but not valid: the file is not signed"},
  };
  for (const SignerCase& c : signerCases) {
    const fs::path path = root / "signer.run";
    ManifestFile file;
    file.size = c.bytes.size();
    // Size and hash are taken from the file as written, so those checks pass and the signature
    // decides the outcome.
    file.sha256 = testsupport::writeInstallerFile(path, c.bytes);
    file.authenticode = true;
    file.publisher = c.publisher;
    std::string text;
    try {
      halvane_update::verifyDownload(path, file);
    } catch (const std::runtime_error& e) {
      text = e.what();
    }
    EXPECT_EQ(text, c.failure) << c.publisher;
  }
}

TEST(DownloadLookups, ReleaseNotesInstallerEntryAndMaskedAddresses) {
  halvane_update::Manifest manifest;
  manifest.releaseNotesEn = "English";
  // The second argument picks the language, true for Vietnamese and false for English. When the
  // chosen text is empty, the other one is returned.
  EXPECT_EQ(halvane_update::releaseNotesText(manifest, true), "English");
  EXPECT_EQ(halvane_update::releaseNotesText(manifest, false), "English");
  manifest.releaseNotesEn.clear();
  manifest.releaseNotesVi = "Tiếng Việt";
  EXPECT_EQ(halvane_update::releaseNotesText(manifest, true), "Tiếng Việt");
  EXPECT_EQ(halvane_update::releaseNotesText(manifest, false), "Tiếng Việt");
  manifest.releaseNotesEn = "English";
  EXPECT_EQ(halvane_update::releaseNotesText(manifest, true), "Tiếng Việt");
  EXPECT_EQ(halvane_update::releaseNotesText(manifest, false), "English");

  EXPECT_FALSE(halvane_update::installerFile(manifest));
  ManifestFile notes, setup;
  // The capital letter matters: kinds are compared exactly, so this entry is passed over and the
  // first of the two real installers is returned.
  notes.kind = "Installer";
  setup.kind = "installer";
  setup.name = "first";
  manifest.files = {notes, setup, setup};
  manifest.files[2].name = "second";
  ASSERT_TRUE(halvane_update::installerFile(manifest));
  EXPECT_EQ(halvane_update::installerFile(manifest)->name, "first");

  // The full stop ends the sentence and not the address, so it stays.
  EXPECT_EQ(halvane_update::maskUrls("download failed: HTTP 404 for https://updates.example/x/setup.run."),
            "download failed: HTTP 404 for the update server.");
  EXPECT_EQ(halvane_update::maskUrls("no address here"), "no address here");
  // A closing bracket, a quote and a comma end an address, while a port belongs to it.
  EXPECT_EQ(halvane_update::maskUrls("(http://a.example/b), 'https://c.example:8443/d': e"),
            "(the update server), 'the update server': e");
  EXPECT_EQ(halvane_update::maskUrls("https://x\thttp://y"), "the update server\tthe update server");
}

}  // namespace

}  // namespace download_test

/*
 * Checks which signed update manifests are accepted, what error each refused one gives, and the
 * small parsing helpers beneath that. A manifest test edits a valid JSON payload, signs the
 * resulting text into an envelope and hands it to the parser, then compares the fields or the
 * message. The signature covers the exact text, so a change has to come before signing if a rule
 * of the payload is to be tested, and after it if the signature is. Two trusted keys, "a1" and
 * "b2", are installed for as long as the settings object of a test lives.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "platform/json.h"
#include "update/manifest.h"
#include "update/update_json.h"
#include "update_test_keys.h"

namespace manifest_test {

namespace {

using halvane_update::Manifest;
using platform::Json;
using testsupport::signedEnvelopeText;

// Holds the keys, the installed settings and the log for one test. The keys have to stay declared
// above the service, whose constructor argument uses them.
class SignedManifestTest : public ::testing::Test {
 protected:
  SignedManifestTest() : service(updatetest::testService(keyA, keyB)) {}

  // Starts from a manifest for version 2.0.0 that passes every check, so a refusal comes from the
  // change. The change receives the whole document and may even replace it by another kind of
  // value.
  static std::string payload(const std::function<void(Json&)>& change = {}) {
    Json j = platform::parseJsonObject(testsupport::manifestPayloadText("2.0.0"));
    if (change) change(j);
    return platform::serializeJson(j);
  }
  std::string signedBody(const std::string& manifestText) { return signedEnvelopeText(manifestText, keyA, "a1"); }

  // The address is where the manifest is said to come from; the paths of its files are resolved
  // against it. The settings keep their defaults, which is why a payload for the channel "beta" is
  // refused below.
  Manifest parse(const std::string& body, const std::string& url = updatetest::kManifestUrl) {
    halvane_update::Settings settings;
    return halvane_update::parseSignedManifest(body, url, settings, halvane_update::ProductKind::player);
  }
  // The failure's message, or "" when the body was accepted.
  std::string failure(const std::string& body, const std::string& url = updatetest::kManifestUrl) {
    // Catches std::runtime_error and its subclasses; an exception of another type leaves the
    // helper and fails the test.
    try {
      parse(body, url);
      return "";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }

  testsupport::UpdateSigningKey keyA, keyB;
  halvane_update::ScopedServiceSettings service;
  updatetest::MainLog log;
};

TEST_F(SignedManifestTest, AcceptsAManifestSignedByATrustedKey) {
  const std::string text = payload([](Json& j) {
    j["signedAt"] = "2025-01-31T12:00:00Z";
    // A fraction of a second and a small z are both accepted in a time.
    j["expires"] = "2025-03-01T00:00:00.250z";
    j["minimumSupportedVersion"] = "1.0.0";
    j["mandatory"] = true;
    j["releaseNotes"] = Json{{"url", "HTTPS://notes.example/2.0"}, {"vi", "Ghi chú"}, {"en", "Notes"}};
    // Written in capitals here and expected in small letters below, so hashes can later be
    // compared as plain text.
    j["files"][0]["sha256"] = std::string(64, 'A');
    j["files"][0]["authenticode"] = true;
    j["files"][0]["publisher"] = "Halvane Software";
    // The size is exactly 8 GiB, 8 * 2^30 = 8589934592, the largest one allowed.
    j["files"].push_back(Json{{"kind", "installer"}, {"name", "second.run"}, {"path", "sub/second.run"},
                              {"size", 8589934592.0}, {"sha256", std::string(64, 'b')}});
    // An element that is no object is passed over without an error, so two files remain of three.
    j["files"].push_back(5);
  });
  // The key of the second entry signs just as well.
  for (const std::string& body : {signedBody(text), signedEnvelopeText(text, keyB, "b2")}) {
    // The three bytes in front are a UTF-8 byte order mark, which the parser has to skip.
    const Manifest m = parse("\xEF\xBB\xBF" + body);
    EXPECT_EQ(m.schema, 1);
    EXPECT_EQ(m.product, "player");
    EXPECT_EQ(m.channel, "stable");
    EXPECT_EQ(m.version, "2.0.0");
    EXPECT_EQ(m.releaseDate, "2025-01-31");
    EXPECT_TRUE(m.mandatory);
    EXPECT_EQ(m.rolloutPercent, 100);
    // Counted in units of 100 ns since 1601: 1738324800 s since 1970 plus 11644473600 s make
    // 13382798400 s, times ten million.
    EXPECT_EQ(m.signedAt, 133827984000000000u);
    // The scheme is recognised in capitals and the address is kept as it was written.
    EXPECT_EQ(m.releaseNotesUrl, "HTTPS://notes.example/2.0");
    EXPECT_EQ(m.releaseNotesVi, "Ghi chú");
    ASSERT_EQ(m.files.size(), 2u);
    EXPECT_EQ(m.files[0].url, "https://updates.test/halvane/stable/player/setup.run");
    EXPECT_EQ(m.files[0].sha256, std::string(64, 'a'));
    EXPECT_EQ(m.files[0].size, 1000u);
    EXPECT_TRUE(m.files[0].authenticode);
    EXPECT_EQ(m.files[0].publisher, "Halvane Software");
    EXPECT_EQ(m.files[1].url, "https://updates.test/halvane/stable/player/sub/second.run");
    EXPECT_EQ(m.files[1].size, 8589934592u);
  }
  EXPECT_EQ(parse(signedEnvelopeText(text, keyB, "b2")).keyId, "b2");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SignedManifestTest, RefusesEnvelopesThatAreNotSignedByATrustedKey) {
  const std::string text = payload();
  // The raw signature has 64 bytes; the rows below shorten and lengthen it by one.
  const std::string good = keyA.sign(text);
  const std::string goodBase64 = testsupport::base64Of(good);
  std::string spaced = text;
  // The blank after the first colon leaves the JSON's meaning alone but changes the signed bytes.
  // It shows that the text is verified as received and not after being parsed and written again.
  spaced.insert(spaced.find(':') + 1, " ");
  std::string split = goodBase64;
  // Line breaks and blanks inside base64 are skipped, so this envelope is still accepted.
  split.insert(40, "\r\n ");
  struct Row {
    const char* name;
    std::string body;
    std::string error;
  };
  // The key id selects the one key to check with. A signature by the other trusted key fails under
  // "a1", and since ids are compared exactly, "A1" is unknown.
  const Row rows[] = {
      {"not JSON", "{\"format\":", "update manifest is not valid JSON"},
      {"an array", "[1]", "update manifest is not valid JSON"},
      {"another format",
       "{\"format\":\"halvane-signed-manifest/2\",\"manifest\":\"{}\",\"signature\":\"AA==\",\"keyId\":\"a1\"}",
       "unknown manifest format"},
      {"manifest as an object",
       "{\"format\":\"halvane-signed-manifest/1\",\"manifest\":{\"schema\":1},\"signature\":\"" + goodBase64 +
           "\",\"keyId\":\"a1\"}",
       "manifest is not signed"},
      {"empty signature", signedEnvelopeText(text, "", "a1"), "manifest is not signed"},
      {"white space added after signing", signedEnvelopeText(spaced, goodBase64, "a1"),
       "manifest signature is not valid"},
      {"63-byte signature", signedEnvelopeText(text, testsupport::base64Of(good.substr(0, 63)), "a1"),
       "manifest signature is not valid"},
      {"65-byte signature", signedEnvelopeText(text, testsupport::base64Of(good + "x"), "a1"),
       "manifest signature is not valid"},
      {"signature split over lines", signedEnvelopeText(text, split, "a1"), ""},
      {"tab in the signature", signedEnvelopeText(text, goodBase64.substr(0, 8) + "\t" + goodBase64.substr(8), "a1"),
       "invalid base64"},
      {"non-ASCII in the signature", signedEnvelopeText(text, "\xC3\xA9" + goodBase64, "a1"), "invalid base64"},
      {"signed by the other trusted key", signedEnvelopeText(text, keyB, "a1"), "manifest signature is not valid"},
      {"forged zero signature", signedEnvelopeText(text, testsupport::base64Of(std::string(64, '\0')), "a1"),
       "manifest signature is not valid"},
      {"key id in another case", signedEnvelopeText(text, keyA, "A1"), "manifest signed with an unknown key 'A1'"},
  };
  for (const Row& row : rows) EXPECT_EQ(failure(row.body), row.error) << row.name;
}

TEST_F(SignedManifestTest, AnUnknownKeyIsLoggedOnOneLineBeforeTheError) {
  const std::string text = payload();
  // The id carries a line break followed by something that looks like a log line of its own. The
  // exception keeps it unchanged, while the log puts a blank in its place.
  EXPECT_EQ(failure(signedEnvelopeText(text, keyA, "z9\n2099-01-01 00:00:00 forged")),
            "manifest signed with an unknown key 'z9\n2099-01-01 00:00:00 forged'");
  // Put together by hand so that the keyId member is absent. A missing id is treated like an empty
  // one.
  const std::string missingKeyId =
      "{\"format\":\"halvane-signed-manifest/1\",\"manifest\":" + testsupport::jsonLiteral(text) +
      ",\"signature\":\"" + testsupport::base64Of(keyA.sign(text)) + "\"}";
  EXPECT_EQ(failure(missingKeyId), "manifest signed with an unknown key ''");
  // Compares the whole log, so an extra line made from the line break would fail here too.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "UPDATE manifest rejected: keyId 'z9 2099-01-01 00:00:00 forged' is not a trusted update "
                             "key (a1, b2)",
                             "UPDATE manifest rejected: keyId '' is not a trusted update key (a1, b2)"}));
}

TEST_F(SignedManifestTest, RefusesPayloadsThatBreakARule) {
  using Change = std::function<void(Json&)>;
  // Captures by value because the returned function outlives this call's parameters.
  const auto member = [](const char* key, Json value) -> Change { return [=](Json& j) { j[key] = value; }; };
  const auto fileMember = [](const char* key, Json value) -> Change {
    return [=](Json& j) { j["files"][0][key] = value; };
  };
  const std::string badPath = "manifest file path is not a plain relative path: ";
  struct Row {
    const char* name;
    Change change;
    std::string error;
  };
  // Rows without an error mark the accepted side of a limit, such as a name of 120 characters. The
  // schema 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits, and the size 8589934593 is
  // one byte above the limit. 1e300 fits no integer type, so the range has to be checked before
  // any conversion.
  const Row rows[] = {
      {"no expiry", {}, ""},
      {"signedAt with an offset", member("signedAt", "2025-01-31T12:00:00+00:00"),
       "manifest signedAt is not a valid UTC time"},
      {"signedAt before 2000", member("signedAt", "1999-12-31T23:59:59Z"), "manifest signedAt is not a valid UTC time"},
      {"signedAt as a number", member("signedAt", 5), "manifest signedAt is not a valid UTC time"},
      {"expires on 30 February", member("expires", "2025-02-30T00:00:00Z"), "manifest expires is not a valid UTC time"},
      {"expires empty", member("expires", ""), "manifest expires is not a valid UTC time"},
      {"schema as a string", member("schema", "1"), "unsupported manifest schema"},
      {"schema 2", member("schema", 2), "unsupported manifest schema"},
      {"schema far out of range", member("schema", 4294967297.0), "unsupported manifest schema"},
      {"no schema", [](Json& j) { j.erase("schema"); }, "unsupported manifest schema"},
      {"another product", member("product", "studio"), "manifest is for product 'studio'"},
      {"another channel", member("channel", "beta"), "manifest is for channel 'beta'"},
      {"invalid version", member("version", "1..2"), "manifest version is not valid"},
      {"invalid minimum", member("minimumSupportedVersion", "x"), "minimumSupportedVersion is not valid"},
      {"empty minimum", member("minimumSupportedVersion", ""), ""},
      {"payload not JSON", [](Json& j) { j = Json::array(); }, "signed manifest is not valid JSON"},
      {"name of 120", fileMember("name", std::string(120, 'n')), ""},
      {"name of 121", fileMember("name", std::string(121, 'n')), "manifest file name is not a plain file name"},
      {"name ..", fileMember("name", ".."), "manifest file name is not a plain file name"},
      {"name with a slash", fileMember("name", "a/b.run"), "manifest file name is not a plain file name"},
      {"empty name", fileMember("name", ""), "manifest file name is not a plain file name"},
      {"path up", fileMember("path", "../setup.run"), badPath + "../setup.run"},
      {"rooted path", fileMember("path", "/setup.run"), badPath + "/setup.run"},
      {"path with a backslash", fileMember("path", "a\\setup.run"), badPath + "a\\setup.run"},
      {"absolute URL", fileMember("path", "https://evil.test/x.run"), badPath + "https://evil.test/x.run"},
      {"path with a query", fileMember("path", "x.run?a=b"), badPath + "x.run?a=b"},
      {"empty path", fileMember("path", ""), badPath},
      {"size 0", fileMember("size", 0), "manifest file size is not valid"},
      {"size beyond 8 GiB", fileMember("size", 8589934593.0), "manifest file size is not valid"},
      {"size as a string", fileMember("size", "1000"), "manifest file size is not valid"},
      {"huge size", fileMember("size", 1e300), "manifest file size is not valid"},
      {"short SHA-256", fileMember("sha256", std::string(63, 'a')), "manifest SHA-256 is not valid"},
      {"SHA-256 not hexadecimal", fileMember("sha256", std::string(63, 'a') + "g"), "manifest SHA-256 is not valid"},
      {"kind in another case", fileMember("kind", "Installer"), "manifest lists no installer"},
      {"files not an array", member("files", Json::object()), "manifest lists no installer"},
  };
  // The payload is signed after the change, so the signature is valid and the broken rule alone
  // decides.
  for (const Row& row : rows) EXPECT_EQ(failure(signedBody(payload(row.change))), row.error) << row.name;

  // A manifest served from a host that is not an update host cannot point its files anywhere.
  EXPECT_EQ(failure(signedBody(payload()), "https://updates.test.evil/latest.json"),
            "manifest file URL is not on an allowed update host");
}

TEST_F(SignedManifestTest, ReadsLooseMembersByTheirDefaults) {
  struct Row {
    Json rollout;
    int expected;
  };
  // Numbers are brought into 0 to 100 and lose their fraction: 150 becomes 100, -5 becomes 0 and
  // 33.9 becomes 33. A string counts as missing and gives the default 100, whereas a real 0 stays
  // 0.
  const Row rows[] = {{150, 100}, {-5, 0}, {33.9, 33}, {"50", 100}, {0, 0}};
  for (const Row& row : rows) {
    const Manifest m = parse(signedBody(payload([&](Json& j) { j["rolloutPercent"] = row.rollout; })));
    EXPECT_EQ(m.rolloutPercent, row.expected) << row.rollout.dump();
  }
  // Members of the wrong type do not refuse the manifest. A link that is not https is dropped, a
  // number is turned into text and the string "true" does not count as true.
  const Manifest m = parse(signedBody(payload([](Json& j) {
    j["releaseNotes"] = Json{{"url", "http://notes.example/"}, {"en", 2.5}};
    j["mandatory"] = "true";
    j["releaseDate"] = 20250131;
  })));
  EXPECT_EQ(m.releaseNotesUrl, "");
  EXPECT_EQ(m.releaseNotesEn, "2.5");
  EXPECT_FALSE(m.mandatory);
  // Numbers become text with six significant digits, so 20250131 ends up as 2.02501e+07.
  EXPECT_EQ(m.releaseDate, "2.02501e+07");
}

TEST(UpdateHelpers, ParsesUtcTimeStamps) {
  struct Row {
    const char* text;
    std::uint64_t ticks;
  };
  // 0 stands for a time that is refused. Fractions are dropped, so .250 gives the same ticks as
  // the full second. The first accepted moment is the start of 2000, and 29 February passes in
  // 2024 but not in 2023. Each field has a fixed width and takes digits alone, which rules out "1"
  // for a month and "-1" for a day.
  const Row rows[] = {
      {"2025-01-31T12:00:00Z", 133827984000000000u},
      {"2025-01-31T12:00:00.250Z", 133827984000000000u},
      {"2025-01-31T12:00:00z", 133827984000000000u},
      {"2000-01-01T00:00:00Z", 125911584000000000u},
      {"2024-02-29T00:00:00Z", 133536384000000000u},
      {"2025-01-31T12:00:00+00:00", 0},
      {"1999-12-31T23:59:59Z", 0},
      {"2025-02-30T00:00:00Z", 0},
      {"2023-02-29T00:00:00Z", 0},
      {"2025-13-01T00:00:00Z", 0},
      {"2025-01-31T24:00:00Z", 0},
      {"2025-01-31T12:60:00Z", 0},
      {"2025-01-31T12:00:60Z", 0},
      {"2025-01-31T12:00:00", 0},
      {"2025-01-31T12:00:00.Z", 0},
      {"2025-01-31T12:00:00ZZ", 0},
      {"2025-01-31 12:00:00Z", 0},
      {"2025-1-31T12:00:00Z", 0},
      {"20250-01-31T12:00:00Z", 0},
      {"2025-01--1T12:00:00Z", 0},
      {"", 0},
  };
  for (const Row& row : rows) EXPECT_EQ(halvane_update::parseUtcTime(row.text), row.ticks) << row.text;
}

TEST(UpdateHelpers, DecodesBase64Loosely) {
  EXPECT_EQ(halvane_update::base64Decode("aGVsbG8="), "hello");
  // Line breaks are skipped and the padding may be missing.
  EXPECT_EQ(halvane_update::base64Decode("aGVs\r\nbG8"), "hello");
  EXPECT_EQ(halvane_update::base64Decode(" a G V s b G 8 = = ="), "hello");
  // An equals sign is ignored wherever it stands, not just at the end.
  EXPECT_EQ(halvane_update::base64Decode("=a=GVsbG8"), "hello");
  EXPECT_EQ(halvane_update::base64Decode(""), "");
  // Two characters carry 12 bits, 010000 010000. The first eight make 0x41, 'A', and the remaining
  // four are dropped.
  EXPECT_EQ(halvane_update::base64Decode("QQ"), "A");
  // A tab is not among the white space that is skipped, and the '-' of the URL variant of base64
  // is not accepted.
  for (const char* bad : {"aGVs\tbG8", "aGVs-bG8", "aGVs\xC3\xA9"}) {
    EXPECT_THROW(
        {
          try {
            halvane_update::base64Decode(bad);
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "invalid base64");
            throw;
          }
        },
        std::runtime_error);
  }
}

TEST(UpdateHelpers, QuotesJsonAndReadsMembers) {
  EXPECT_EQ(halvane_update::jsonQuote("a\tb\nc\rd\"e\\f\x01g\x1F"), "\"a\\tb\\nc\\rd\\\"e\\\\f\\u0001g\\u001f\"");
  EXPECT_EQ(halvane_update::jsonQuote("é"), "\"é\"");
  const Json j = halvane_update::parseJsonObject("{\"s\":\"x\",\"n\":1000000,\"b\":true,\"o\":{}}", "test");
  // Quoting and then parsing has to return the same bytes, including 0x7F, which JSON allows
  // unescaped.
  const std::string tricky = "a\"b\\c\n\x02\x7F";
  EXPECT_EQ(platform::asString(platform::parseJson(halvane_update::jsonQuote(tricky))), tricky);
  EXPECT_EQ(halvane_update::jsonString(j, "s", "d"), "x");
  // A number is turned into text, shortened to six significant digits, while a boolean gives the
  // default.
  EXPECT_EQ(halvane_update::jsonString(j, "n", "d"), "1e+06");
  EXPECT_EQ(halvane_update::jsonString(j, "b", "d"), "d");
  EXPECT_EQ(halvane_update::jsonString(j, "missing", "d"), "d");
  // There is no conversion the other way: a string is not read as a number, nor a number as a
  // boolean, and the default is returned.
  EXPECT_EQ(halvane_update::jsonNumber(j, "s", 7), 7);
  EXPECT_EQ(halvane_update::jsonNumber(j, "n", 7), 1000000);
  EXPECT_TRUE(halvane_update::jsonBool(j, "b", false));
  EXPECT_TRUE(halvane_update::jsonBool(j, "n", true));
  EXPECT_THROW(halvane_update::parseJsonObject("\"text\"", "test"), std::runtime_error);
}

TEST(UpdateHelpers, AllowsOnlyUrlsBelowTheUpdateHosts) {
  const testsupport::UpdateSigningKey a, b;
  // The keys and hosts apply while this object lives, so the lookups below have to stay in its
  // scope.
  const halvane_update::ScopedServiceSettings service(updatetest::testService(a, b));
  EXPECT_EQ(halvane_update::updateHosts(), (std::vector<std::string>{updatetest::kPrimaryHost, updatetest::kFallbackHost}));
  EXPECT_EQ(halvane_update::trustedKey("a1"), a.publicBlobBase64());
  // An unknown id gives an empty string rather than an exception.
  EXPECT_EQ(halvane_update::trustedKey("c3"), "");
  EXPECT_EQ(halvane_update::trustedKeyIds(), "a1, b2");
  struct Row {
    const char* url;
    bool allowed;
  };
  // An address has to start with a host of the list, port included, followed by a slash. That
  // slash is what keeps out "updates.test.evil" and "updates.testx", and also the bare host.
  // Capitals in scheme and host make no difference.
  const Row rows[] = {
      {"https://updates.test/x.run", true},
      {"HTTPS://UPDATES.TEST/x.run", true},
      {"https://fallback.test:8443/a/b", true},
      {"https://updates.test", false},
      {"https://updates.test.evil/x", false},
      {"https://updates.testx/x", false},
      {"http://updates.test/x", false},
      {"https://fallback.test/x", false},
      {"https://evil.test/https://updates.test/x", false},
  };
  for (const Row& row : rows) EXPECT_EQ(halvane_update::isAllowedUpdateUrl(row.url), row.allowed) << row.url;
  EXPECT_EQ(halvane_update::resolveManifestFilePath("https://h.test/a/b/latest.json?t=5/x", "c.run"),
            "https://h.test/a/b/c.run");
}

TEST(UpdateHelpers, Sha256FailuresHaveTheirTexts) {
  // Makes the next creation of a hash fail, so the constructor is what throws here.
  platform::failNextCrypto(platform::CryptoError::Step::create);
  try {
    halvane_update::Sha256 hash;
    FAIL() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "SHA-256 unavailable");
  }
  // Succeeds because the failure set above has been used up. It has to be constructed before the
  // next one is set, so that update() is the call that fails.
  halvane_update::Sha256 hash;
  platform::failNextCrypto(platform::CryptoError::Step::update);
  try {
    hash.update("x");
    FAIL() << "hashed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "SHA-256 failed");
  }
}

}  // namespace

}  // namespace manifest_test

/*
 * Pins down how decideOffer turns a list of manifests, an installation's context and its stored
 * settings into a check result and log lines. The fixture freezes the platform clock first and
 * takes its times from that instant, so expiry, reminders and lastCheck can be compared exactly.
 * Tests adjust a manifest from release() or the shared settings, run decide(), then look at the
 * result, the settings written back and the captured log. Manifests are filled in by hand, so no
 * download or signature check takes part.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "update/offer.h"
#include "update_test_keys.h"

namespace offer_test {

namespace {

using halvane_update::CheckResult;
using halvane_update::CheckStatus;
using halvane_update::Manifest;

// Times are counted in ticks of 100 ns: 3600 seconds at 10,000,000 ticks each make 36,000,000,000
// for an hour.
constexpr std::uint64_t kHour = 36000000000ull;
constexpr std::uint64_t kDay = 24 * kHour;
// The rollout bucket is derived from the installation id and the version, so the bucket numbers
// expected below hold for this id.
constexpr const char* kZeroId = "{00000000-0000-0000-0000-000000000000}";

class OfferDecisionTest : public ::testing::Test {
 protected:
  // The manual clock has to be installed before fileTimeNow() is read. Otherwise `now` would hold
  // the real time and the exact comparisons with lastCheck would fail.
  void SetUp() override {
    clock.setSystemNow(std::chrono::system_clock::time_point(std::chrono::seconds(1750000000)));
    platform::setClockForTesting(&clock);
    now = platform::fileTimeNow();
    context.product = halvane_update::ProductKind::player;
    context.installedVersion = "1.0.0";
    context.enabled = true;
    settings.installId = kZeroId;
  }
  // The platform holds a pointer to a member of this fixture, so it is cleared before that member
  // is destroyed.
  void TearDown() override { platform::setClockForTesting(nullptr); }

  // Builds a manifest that is offered as it stands when its version is newer: signed a day ago, 30
  // days left, no rollout limit and no minimum version. Tests then change just the fields they are
  // about.
  Manifest release(const std::string& version, const std::string& channel = "stable") {
    Manifest m;
    m.schema = 1;
    m.product = "player";
    m.channel = channel;
    m.version = version;
    m.keyId = "a1";
    m.signedAt = now - kDay;
    m.expires = now + 30 * kDay;
    return m;
  }

  // Hands over the fixture's own settings, not a copy, so what decideOffer stores there, such as
  // lastCheck, can be checked afterwards and is still present in the next call.
  CheckResult decide(const std::vector<Manifest>& candidates, bool userInitiated = false) {
    CheckResult result;
    halvane_update::decideOffer(candidates, context, settings, userInitiated, result);
    return result;
  }

  platform::ManualClock clock;
  std::uint64_t now = 0;
  halvane_update::Context context;
  halvane_update::Settings settings;
  updatetest::MainLog log;
};

TEST_F(OfferDecisionTest, DecidesEveryStatus) {
  using Setup = std::function<void(Manifest&, halvane_update::Settings&)>;
  struct Row {
    const char* name;
    const char* version;
    // Changes the manifest or settings before the decision; an empty function leaves the defaults.
    Setup setup;
    bool userInitiated;
    CheckStatus status;
    bool mandatory;
    // An empty text means the message is not compared, not that it must be empty.
    std::string message;
  };
  // An update is held back unless the bucket is below the percentage: 1.0.1 falls in bucket 87, so
  // 87% withholds it and 88% offers it. A check asked for by the user passes over rollout and
  // reminder. The row expired for 23 hours is still offered, while a later test refuses one
  // expired for 25, so the grace period ends between the two.
  const Row rows[] = {
      {"newer", "2.0.0", {}, false, CheckStatus::available, false, ""},
      {"same", "1.0.0", {}, false, CheckStatus::upToDate, false, ""},
      {"older: no downgrade", "0.9.0", {}, false, CheckStatus::upToDate, false,
       "The stable channel has 0.9.0, older than 1.0.0 (no downgrade)."},
      {"expired 23 hours ago", "2.0.0", [&](Manifest& m, auto&) { m.expires = now - 23 * kHour; }, false,
       CheckStatus::available, false, ""},
      {"rollout 0", "2.0.0", [](Manifest& m, auto&) { m.rolloutPercent = 0; }, false, CheckStatus::notInRollout, false,
       "staged rollout 0%, bucket 7"},
      {"rollout 87 holds bucket 87 back", "1.0.1", [](Manifest& m, auto&) { m.rolloutPercent = 87; }, false,
       CheckStatus::notInRollout, false, "staged rollout 87%, bucket 87"},
      {"rollout 88 takes bucket 87", "1.0.1", [](Manifest& m, auto&) { m.rolloutPercent = 88; }, false,
       CheckStatus::available, false, ""},
      {"rollout 0, asked by the user", "2.0.0", [](Manifest& m, auto&) { m.rolloutPercent = 0; }, true,
       CheckStatus::available, false, ""},
      {"rollout 100", "2.0.0", [](Manifest& m, auto& s) { m.rolloutPercent = 100; s.installId = "{ANY}"; }, false,
       CheckStatus::available, false, ""},
      {"v2.0 skips 2.0.0", "2.0.0", [](auto&, auto& s) { s.skippedVersion = "v2.0"; }, false, CheckStatus::skipped,
       false, ""},
      {"skipping another version", "2.0.1", [](auto&, auto& s) { s.skippedVersion = "v2.0"; }, false,
       CheckStatus::available, false, ""},
      {"reminder in the future", "2.0.0", [&](auto&, auto& s) { s.remindAfter = platform::formatUInt(now + kHour); },
       false, CheckStatus::deferred, false, ""},
      {"reminder in the future, asked by the user", "2.0.0",
       [&](auto&, auto& s) { s.remindAfter = platform::formatUInt(now + kHour); }, true, CheckStatus::available, false,
       ""},
      {"reminder passed", "2.0.0", [&](auto&, auto& s) { s.remindAfter = platform::formatUInt(now - 1); }, false,
       CheckStatus::available, false, ""},
      {"required over skip, reminder and rollout", "2.0.0",
       [&](Manifest& m, auto& s) {
         // Each of the three settings that follow would withhold the offer by itself; the
         // mandatory flag has to beat them all at once.
         m.mandatory = true;
         m.rolloutPercent = 0;
         s.skippedVersion = "2.0.0";
         s.remindAfter = platform::formatUInt(now + kDay);
       },
       false, CheckStatus::available, true, ""},
      {"installed below the minimum", "2.0.0", [](Manifest& m, auto&) { m.minimumSupportedVersion = "1.0.1"; }, false,
       CheckStatus::available, true, ""},
      {"installed at the minimum", "2.0.0",
       [](Manifest& m, auto& s) {
         // The minimum is inclusive: 1.0.0 installed against a minimum of 1.0.0 is not below it,
         // so the update stays optional and the skipped version is honoured.
         m.minimumSupportedVersion = "1.0.0";
         s.skippedVersion = "2.0.0";
       },
       false, CheckStatus::skipped, false, ""},
      {"mandatory but not newer", "1.0.0", [](Manifest& m, auto&) { m.mandatory = true; }, false, CheckStatus::upToDate,
       false, ""},
  };
  for (const Row& row : rows) {
    // Starts each row from fresh settings, so that a skip, reminder or lastCheck from the row
    // before cannot decide this one.
    settings = {};
    settings.installId = kZeroId;
    Manifest m = release(row.version);
    if (row.setup) row.setup(m, settings);
    const CheckResult result = decide({m}, row.userInitiated);
    EXPECT_EQ(result.status, row.status) << row.name;
    EXPECT_EQ(result.mandatory, row.mandatory) << row.name;
    if (!row.message.empty()) {
      EXPECT_EQ(result.message, row.message) << row.name;
    }
    // The manifest is reported even when the update is withheld or not newer, so a caller can
    // still tell which version was found.
    EXPECT_EQ(result.manifest.version, row.version) << row.name;
    EXPECT_EQ(settings.lastCheck, platform::formatUInt(now)) << row.name;
  }
  // The version takes part in the bucket: the same id gives 80 here, 7 for 2.0.0 and 87 for 1.0.1.
  // An installation is therefore not always among the last to be served.
  EXPECT_EQ(halvane_update::rolloutBucket(kZeroId, "1.0.0"), 80);
}

TEST_F(OfferDecisionTest, LogsTheSummaryLine) {
  context.installedVersion = "0.8.0-beta.1.1";
  Manifest m = release("2.0.0");
  m.rolloutPercent = 0;
  // The installed 0.8.0-beta.1.1 is below 0.9, which makes the update mandatory and overrides the
  // 0% rollout; the line therefore ends in "available mandatory".
  m.minimumSupportedVersion = "0.9";
  decide({m});
  // The line break in the version must come out as a blank, or the text after it would read as a
  // separate log entry. What follows the plus sign is ignored in the comparison, so skipping 2.0.0
  // also covers this version.
  Manifest skipped = release("2.0.0+b\n2099-01-01 00:00:00 check forged");
  settings.skippedVersion = "2.0.0";
  decide({skipped});
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "UPDATE check player channel=stable current=0.8.0-beta.1.1 latest=2.0.0 status=available mandatory");
  EXPECT_EQ(lines[1],
            "UPDATE check player channel=stable current=0.8.0-beta.1.1 latest=2.0.0+b 2099-01-01 00:00:00 check forged "
            "status=skipped");
}

TEST_F(OfferDecisionTest, ExpiredManifestsAreNeverOffered) {
  Manifest expiredNewer = release("2.0.0");
  // One hour beyond a day, which is past the grace period that the 23 hour row above still enjoys.
  expiredNewer.expires = now - 25 * kHour;
  CheckResult result = decide({expiredNewer});
  EXPECT_EQ(result.status, CheckStatus::expired);
  EXPECT_EQ(result.message, "the update manifest has expired");
  // The refused manifest is not passed on in the result, yet the check counts as done and
  // lastCheck is written.
  EXPECT_EQ(result.manifest.version, "");
  EXPECT_EQ(settings.lastCheck, platform::formatUInt(now));

  Manifest expiredSame = release("1.0.0");
  expiredSame.expires = now - 25 * kHour;
  result = decide({expiredSame});
  // An expired manifest that is not newer takes nothing away from the user, so it gives up-to-date
  // instead of an expiry error.
  EXPECT_EQ(result.status, CheckStatus::upToDate);
  EXPECT_EQ(result.manifest.version, "");

  // A fresh manifest wins over an expired newer one.
  result = decide({expiredNewer, release("1.5.0", "beta")});
  EXPECT_EQ(result.status, CheckStatus::available);
  EXPECT_EQ(result.manifest.version, "1.5.0");

  // The log gathers the lines of all three calls in order. In the last one the channel is still
  // the configured stable, although the chosen manifest came from beta.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "UPDATE manifest player stable 2.0.0 (key a1) EXPIRED: its signature is valid but it is too old to "
                "trust; not offered",
                "UPDATE check player channel=stable current=1.0.0 status=expired",
                "UPDATE manifest player stable 1.0.0 (key a1) expired, not newer than the installed version: ignored",
                "UPDATE check player channel=stable current=1.0.0 status=up-to-date (expired manifest, same or older "
                "version)",
                "UPDATE manifest player stable 2.0.0 (key a1) EXPIRED: its signature is valid but it is too old to "
                "trust; not offered",
                "UPDATE check player channel=stable current=1.0.0 latest=1.5.0 status=available"}));
}

TEST_F(OfferDecisionTest, AClockTurnedBackCannotReviveAnExpiredManifest) {
  // A check today saw a manifest signed today; then the clock goes back a year.
  settings.newestSigned = platform::formatUInt(now);
  Manifest m = release("2.0.0");
  m.signedAt = now - 3 * kDay;
  // By the turned-back clock this manifest would have almost a year left; measured against
  // newestSigned it ended two days ago, beyond the grace period.
  m.expires = now - 2 * kDay;
  clock.setSystemNow(clock.systemNow() - std::chrono::hours(24 * 365));
  // The fixture's `now` was read before the clock moved, so it still equals the stored signing
  // time. trustedNow must return that later value.
  EXPECT_EQ(halvane_update::trustedNow(settings), now);
  EXPECT_TRUE(halvane_update::isManifestExpired(m, halvane_update::trustedNow(settings)));
  const CheckResult result = decide({m});
  EXPECT_EQ(result.status, CheckStatus::expired);
  const std::vector<std::string> lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "UPDATE the system clock is behind the newest signed manifest: expiry uses the signing time instead");
}

TEST_F(OfferDecisionTest, ChoosesTheNewestAndKeepsTheFirstOfEqualVersions) {
  context.installedVersion = "0.8.0-beta.1";
  settings.channel = "beta";
  Manifest beta = release("0.8.0", "beta"), stable = release("0.8.0", "stable");
  // The versions are equal, so the release date serves as a mark that shows which of the two was
  // kept.
  beta.releaseDate = "beta";
  CheckResult result = decide({beta, stable});
  EXPECT_EQ(result.status, CheckStatus::available);
  EXPECT_EQ(result.manifest.releaseDate, "beta");
  // A release candidate ranks below its final release, so here the second candidate replaces the
  // first.
  result = decide({release("0.8.0-rc.1", "beta"), release("0.8.0", "stable")});
  EXPECT_EQ(result.manifest.version, "0.8.0");

  // Nothing fetched: the error stays and lastCheck is not touched.
  settings.lastCheck = "7";
  result = decide({});
  EXPECT_EQ(result.status, CheckStatus::error);
  EXPECT_EQ(settings.lastCheck, "7");
}

TEST_F(OfferDecisionTest, LogsAMissingExpiryOncePerProcess) {
  Manifest m = release("2.0.0");
  // Zero stands for no expiry, not for a time long past.
  m.expires = 0;
  decide({m, m});
  decide({m});
  int count = 0;
  for (const std::string& line : log.lines())
    count += line == "UPDATE manifest player stable 2.0.0 (key a1) carries no expiry (normal)";
  // Three manifests in two calls give one line. The memory of it outlives the fixture, so an
  // earlier check of the same manifest in this process would leave the count at 0.
  EXPECT_EQ(count, 1);
  // Even the largest possible time does not expire a manifest without an expiry.
  EXPECT_FALSE(halvane_update::isManifestExpired(m, ~0ull));
}

TEST(OfferTimes, ReadsStoredTicksAndNamesStatuses) {
  // Reading stops at the first character that is not a digit, no digits give 0, and a number too
  // large for 64 bits becomes the maximum instead of wrapping round.
  EXPECT_EQ(halvane_update::ticksFromText(""), 0u);
  EXPECT_EQ(halvane_update::ticksFromText("123abc"), 123u);
  EXPECT_EQ(halvane_update::ticksFromText("99999999999999999999999"), ~0ull);
  EXPECT_STREQ(halvane_update::checkStatusName(CheckStatus::notInRollout), "not-in-rollout");
  EXPECT_STREQ(halvane_update::checkStatusName(CheckStatus::upToDate), "up-to-date");
  // A value outside the named statuses gives a printable placeholder, not a null pointer.
  EXPECT_STREQ(halvane_update::checkStatusName(static_cast<CheckStatus>(8)), "?");
}

}  // namespace

}  // namespace offer_test

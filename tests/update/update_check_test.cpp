/*
 * Runs whole update checks and single HTTP requests against local HTTPS servers that stand for the
 * primary and the fallback update host. The fixture makes the HTTP layer trust its own certificate
 * authority, shortens the time-outs and points the service settings at both servers; tests then
 * set routes, call check() and compare the result, the log and the requests that arrived. A main
 * concern is which failures pass on to the fallback host and which end the check. The later tests
 * call the HTTP functions directly for redirects, body reading, cancelling and proxies.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/http.h"
#include "support/https_server.h"
#include "update/http_access.h"
#include "update/update_check.h"
#include "update_test_keys.h"

namespace update_check_test {

namespace {

using halvane_update::CheckResult;
using halvane_update::CheckStatus;
using testsupport::HttpsRoute;
using testsupport::TestHttpsServer;

// The path that both servers must serve and that the log and request checks expect; it has to
// match what the update code builds from channel and product.
std::string latestPath(const std::string& channel = "stable") { return "/halvane/" + channel + "/player/latest.json"; }

class UpdateCheckTest : public ::testing::Test {
 protected:
  // The primary gets extra host names because the proxy test reaches it as updates.proxied.test
  // instead of by its address.
  UpdateCheckTest() : primary(ca, {"updates.proxied.test", "updates"}), fallback(ca) {}

  void SetUp() override {
    // The test authority is unknown to the system, so without this file the TLS handshake with
    // either server would be refused.
    platform::setHttpExtraCaFileForTesting(ca.caFile());
    platform::setHttpTimeoutsForTesting(platform::HttpTimeouts{3000, 3000, 3000, 1000});
    useHosts(primary.baseUrl(), fallback.baseUrl());
    context.product = halvane_update::ProductKind::player;
    context.installedVersion = "1.0.0";
    context.enabled = true;
    settings.installId = "{00000000-0000-0000-0000-000000000000}";
    // Connects directly, so that a proxy configured on the machine running the tests cannot change
    // the outcome.
    settings.proxy = "none";
  }
  // Both overrides apply to the whole process and the file belongs to this fixture's authority, so
  // they must not reach later tests.
  void TearDown() override {
    platform::setHttpExtraCaFileForTesting("");
    platform::setHttpTimeoutsForTesting(std::nullopt);
  }

  // Sets the hosts in the order they are asked and may be called again within a test. The old
  // scope is ended before the new one starts, so the two never overlap.
  void useHosts(const std::string& first, const std::string& second) {
    halvane_update::ServiceSettings s = updatetest::testService(keyA, keyB);
    s.hosts = {first, second};
    service.reset();
    service.emplace(s);
  }

  // Signs the payload with keyA under the id a1. `extra` is JSON text placed among the manifest's
  // members, as the expiry test does with its dates.
  std::string envelope(const std::string& version, const std::string& channel = "stable",
                       const std::string& extra = "") {
    return testsupport::signedEnvelopeText(testsupport::manifestPayloadText(version, channel, extra), keyA, "a1");
  }
  void serve(TestHttpsServer& server, const std::string& version, const std::string& channel = "stable",
             const std::string& extra = "") {
    HttpsRoute route;
    route.body = envelope(version, channel, extra);
    server.route(latestPath(channel), route);
  }
  void answer(TestHttpsServer& server, int status, const std::string& path = latestPath()) {
    HttpsRoute route;
    route.status = status;
    server.route(path, route);
  }

  CheckResult check(bool userInitiated = false) { return halvane_update::checkForUpdate(context, settings, userInitiated); }

  // Searches for a part of a line, because request URLs end in a time that changes from run to
  // run; expected texts stop at "?t=".
  bool logged(const std::string& text) {
    for (const std::string& line : log.lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  // Members are built in the order of declaration: the authority has to exist before the two
  // servers that receive it in the constructor.
  testsupport::TestCertificateAuthority ca;
  TestHttpsServer primary, fallback;
  testsupport::UpdateSigningKey keyA, keyB;
  // Kept in an optional so that useHosts() can replace the active settings during a test.
  std::optional<halvane_update::ScopedServiceSettings> service;
  halvane_update::Context context;
  halvane_update::Settings settings;
  updatetest::MainLog log;
};

TEST_F(UpdateCheckTest, FallsBackOnlyWhenTheHostIsUnavailable) {
  // The primary does not serve the file: the fallback host is asked.
  answer(primary, 404);
  serve(fallback, "2.0.0");
  CheckResult result = check();
  EXPECT_EQ(result.status, CheckStatus::available);
  EXPECT_EQ(result.manifest.version, "2.0.0");
  // The installer address follows the host that delivered the manifest, so the download does not
  // return to the primary that just failed.
  EXPECT_EQ(result.manifest.files.at(0).url, fallback.baseUrl() + "/halvane/stable/player/setup.run");
  EXPECT_TRUE(logged("UPDATE check " + primary.baseUrl() + latestPath() + " failed: HTTP 404 for " + primary.baseUrl() +
                     latestPath() + "?t="));
  EXPECT_TRUE(logged("; trying the next update host"));
  EXPECT_TRUE(logged("UPDATE manifest stable 2.0.0 from " + fallback.baseUrl() + " (fallback host)"));

  // Every request asks past the caches, with the time in its query.
  const std::vector<testsupport::HttpsRequestRecord> asked = fallback.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].path, latestPath());
  EXPECT_NE(asked[0].requestLine.find("latest.json?t="), std::string::npos) << asked[0].requestLine;
  EXPECT_EQ(asked[0].cacheControl, "no-cache");
  EXPECT_EQ(asked[0].userAgent, "Halvane-Updater/1");
  // A manifest is fetched from its start, so no range is asked for.
  EXPECT_EQ(asked[0].range, "");

  // Refusals, server faults, a host that never answers and one that answers a byte now and then all
  // send the check on to the fallback host. The phase time-outs count silence only; the slow host is
  // ended by the deadline of the whole request.
  platform::HttpTimeouts timeouts{3000, 3000, 3000, 1000};
  // At one byte every 100 ms the silence never reaches even the shortest time-out of 1000 ms.
  // About 20 bytes arrive before the 2000 ms deadline ends the request.
  timeouts.deadlineMs = 2000;
  platform::setHttpTimeoutsForTesting(timeouts);
  const std::string query = primary.baseUrl() + latestPath() + "?t=";
  const auto routeOf = [&](int status, HttpsRoute::Behaviour behaviour) {
    HttpsRoute route;
    route.status = status;
    route.behaviour = behaviour;
    // The primary's version differs from the 2.0.0 on the fallback, so a body wrongly accepted
    // from the primary would show in the result.
    route.body = envelope("3.0.0");
    route.closeAfterBytes = 10;
    return route;
  };
  struct Row {
    const char* name;
    HttpsRoute route;
    // The text expected right after "failed: ". Failures to get an answer end in the URL up to its
    // time; the read failure names no URL, so its row can include the words that follow.
    std::string failure;
  };
  const Row rows[] = {
      {"refused", routeOf(403, HttpsRoute::Behaviour::normal), "HTTP 403 for " + query},
      {"server fault", routeOf(500, HttpsRoute::Behaviour::normal), "HTTP 500 for " + query},
      {"unavailable", routeOf(503, HttpsRoute::Behaviour::normal), "HTTP 503 for " + query},
      {"no answer", routeOf(200, HttpsRoute::Behaviour::stall),
       "HTTP request failed (error 12002, timed out) for " + query},
      {"a byte every 100 ms", routeOf(200, HttpsRoute::Behaviour::trickle),
       "HTTP read failed (error 12002, timed out); trying the next update host"},
  };
  for (const Row& row : rows) {
    primary.route(latestPath(), row.route);
    // Without this, lines left by an earlier row could satisfy the checks of this one.
    log.clear();
    const CheckResult fellBack = check();
    EXPECT_EQ(fellBack.status, CheckStatus::available) << row.name;
    EXPECT_EQ(fellBack.manifest.version, "2.0.0") << row.name;
    EXPECT_TRUE(logged("UPDATE check " + primary.baseUrl() + latestPath() + " failed: " + row.failure)) << row.name;
    EXPECT_TRUE(logged("; trying the next update host")) << row.name;
    EXPECT_TRUE(logged(" (fallback host)")) << row.name;
  }
  // Takes the whole-request deadline away again for the remaining checks.
  platform::setHttpTimeoutsForTesting(platform::HttpTimeouts{3000, 3000, 3000, 1000});

  // The primary's port is closed.
  log.clear();
  const std::string closed = "https://127.0.0.1:" + std::to_string(testsupport::closedLocalPort());
  useHosts(closed, fallback.baseUrl());
  result = check();
  EXPECT_EQ(result.status, CheckStatus::available);
  EXPECT_TRUE(logged("UPDATE check " + closed + latestPath() +
                     " failed: WinHttpConnect failed (error 12029, cannot connect); trying the next update host"));

  // Both unreachable: the primary's text.
  useHosts(closed, "https://127.0.0.1:" + std::to_string(testsupport::closedLocalPort()));
  result = check();
  EXPECT_EQ(result.status, CheckStatus::error);
  // With no host left, the result carries the first host's failure without the log's note about
  // trying the next one.
  EXPECT_EQ(result.message, "WinHttpConnect failed (error 12029, cannot connect)");
  // The earlier successful checks filled lastCheck, and a check that reached no host must not
  // blank it.
  EXPECT_EQ(settings.lastCheck.empty(), false);
}

TEST_F(UpdateCheckTest, AnAnsweredErrorEndsTheChannel) {
  // The fallback holds a good manifest, so asking it by mistake would turn the expected error into
  // an available update.
  serve(fallback, "2.0.0");
  struct Row {
    const char* name;
    HttpsRoute route;
    std::string message;
  };
  HttpsRoute forged;
  forged.body = envelope("2.0.0");
  // Changes the version after signing. The replacement has the same length, so the envelope stays
  // well formed and only the signature can fail.
  forged.body.replace(forged.body.find("2.0.0"), 5, "9.0.0");
  HttpsRoute tooLarge;
  tooLarge.body = envelope("2.0.0");
  // Blanks after the JSON text do not alter its meaning, so size is the sole reason to refuse: the
  // body becomes 1048577 bytes against a cap of 1048576.
  tooLarge.body += std::string(1048576 - tooLarge.body.size() + 1, ' ');
  HttpsRoute toHttp;
  toHttp.status = 302;
  HttpsRoute teapot;
  teapot.status = 418;
  const Row rows[] = {
      {"bad signature", forged, "manifest signature is not valid"},
      {"one byte over the cap", tooLarge, "response too large"},
      {"redirect to http", toHttp, "HTTP 302 for "},
      {"another status", teapot, "HTTP 418 for "},
  };
  // Takes a copy of the row, since the redirect row gets its target address inside the loop.
  for (Row row : rows) {
    // The target is plain http, so the redirect is not followed and the 302 itself becomes the
    // reported error.
    if (row.route.status == 302) row.route.location = "http://127.0.0.1:" + std::to_string(primary.port()) + "/plain";
    primary.route(latestPath(), row.route);
    log.clear();
    // The server keeps its request list across rows, so the count is taken before the check and
    // compared after it.
    const std::size_t fallbackAsked = fallback.requests().size();
    const CheckResult result = check();
    EXPECT_EQ(result.status, CheckStatus::error) << row.name;
    // Compares only the beginning, because the HTTP messages go on with a URL that contains the
    // current time.
    EXPECT_EQ(result.message.rfind(row.message, 0), 0u) << row.name << ": " << result.message;
    EXPECT_EQ(fallback.requests().size(), fallbackAsked) << row.name << ": the fallback host was asked";
    EXPECT_TRUE(logged(" (answered: the next update host is not asked)")) << row.name;
  }

  // A body of exactly the cap is read whole.
  HttpsRoute exact;
  exact.body = envelope("2.0.0");
  exact.body += std::string(1048576 - exact.body.size(), ' ');
  primary.route(latestPath(), exact);
  // Also shows that the padding does no harm to the signature, so the refusal one byte later is
  // due to the cap.
  EXPECT_EQ(check().status, CheckStatus::available);
}

// Beta users must not be left behind when stable has moved ahead: of 1.5.0-beta.1 and 2.0.0 the
// stable release is offered.
TEST_F(UpdateCheckTest, BetaAlsoAsksStableAndOffersTheNewer) {
  settings.channel = "beta";
  serve(primary, "1.5.0-beta.1", "beta");
  serve(primary, "2.0.0", "stable");
  CheckResult result = check();
  EXPECT_EQ(result.status, CheckStatus::available);
  EXPECT_EQ(result.manifest.version, "2.0.0");
  // Both channels are asked even though the first one already had an update, beta first.
  ASSERT_EQ(primary.requests().size(), 2u);
  EXPECT_EQ(primary.requests()[0].path, latestPath("beta"));
  EXPECT_EQ(primary.requests()[1].path, latestPath("stable"));

  // A stable installation asks only its channel.
  settings.channel = "stable";
  result = check();
  // The list still holds the two requests of the beta check, so a total of three means one new
  // request.
  EXPECT_EQ(primary.requests().size(), 3u);
  EXPECT_EQ(result.manifest.version, "2.0.0");
}

TEST_F(UpdateCheckTest, ANewerExpiredManifestIsNotOffered) {
  // Both dates lie in the past by the real clock, which this fixture leaves in place.
  serve(primary, "2.0.0", "stable", R"("signedAt":"2025-01-01T00:00:00Z","expires":"2025-01-31T12:00:00Z")");
  const CheckResult result = check();
  EXPECT_EQ(result.status, CheckStatus::expired);
  EXPECT_EQ(result.message, "the update manifest has expired");
  // This is the signing time, 2025-01-01 00:00 UTC, in 100 ns ticks since 1601. It is recorded
  // although the manifest was refused, so even an expired manifest moves the lower bound for the
  // trusted time.
  EXPECT_EQ(result.newestSigned, "133801632000000000");
  EXPECT_EQ(settings.newestSigned, "133801632000000000");

  // A disabled context ends the check before any request is made, and its reason becomes the
  // message.
  context.enabled = false;
  context.disabledReason = "No settings folder.";
  const std::size_t asked = primary.requests().size();
  const CheckResult disabled = check();
  EXPECT_EQ(disabled.status, CheckStatus::disabled);
  EXPECT_EQ(disabled.message, "No settings folder.");
  EXPECT_EQ(primary.requests().size(), asked);
}

TEST_F(UpdateCheckTest, TheHttpLayerKeepsItsContract) {
  const std::string url = primary.baseUrl() + "/file";
  // Returns an empty text on success. Failures that would send a check to the next host are marked
  // "unavailable: ", while the others come back as their bare message.
  const auto failure = [&](const std::string& address) -> std::string {
    try {
      halvane_update::httpGet(address, "none", 1 << 20);
      return "";
    } catch (const halvane_update::HostUnavailable& e) {
      return std::string("unavailable: ") + e.what();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  };
  EXPECT_EQ(failure("http://127.0.0.1:" + std::to_string(primary.port()) + "/file"),
            "refusing a non-HTTPS update URL: http://127.0.0.1:" + std::to_string(primary.port()) + "/file");
  EXPECT_EQ(failure("https://127.0.0.1:" + std::to_string(primary.port()) + "/a\nb"),
            "invalid URL: https://127.0.0.1:" + std::to_string(primary.port()) + "/a\nb");
  // Both addresses must be turned down before a connection is made; this has to run before the
  // requests below fill the list.
  EXPECT_TRUE(primary.requests().empty()) << "a refused URL reached the server";

  HttpsRoute route;
  route.behaviour = HttpsRoute::Behaviour::stall;
  primary.route("/stall", route);
  EXPECT_EQ(failure(primary.baseUrl() + "/stall"),
            "unavailable: HTTP request failed (error 12002, timed out) for " + primary.baseUrl() + "/stall");

  // Clears the behaviour and sizes of the previous case, which would otherwise carry over into
  // this route.
  route = {};
  route.body = std::string(200000, 'b');
  route.behaviour = HttpsRoute::Behaviour::closeAfter;
  // The connection ends after half of the 200000 announced bytes. A partial body must be an error,
  // never a shorter result.
  route.closeAfterBytes = 100000;
  primary.route("/reset", route);
  EXPECT_EQ(failure(primary.baseUrl() + "/reset"), "unavailable: HTTP read failed (error 12030, connection reset)");

  route = {};
  route.body = "announced";
  route.behaviour = HttpsRoute::Behaviour::overSend;
  // The server sends 5000 bytes beyond the announced length of 9; reading has to stop at that
  // length.
  route.extraBytes = 5000;
  primary.route("/over", route);
  EXPECT_EQ(halvane_update::httpGet(primary.baseUrl() + "/over", "none", 1 << 20), "announced");

  // Redirects to https are followed, to another host as well.
  route = {};
  route.body = "moved here";
  fallback.route("/target", route);
  route = {};
  route.status = 301;
  route.location = fallback.baseUrl() + "/target";
  primary.route("/moved", route);
  EXPECT_EQ(halvane_update::httpGet(primary.baseUrl() + "/moved", "none", 1 << 20), "moved here");

  // A body is read in pieces of at most 64 KiB, and a range start is asked for.
  route = {};
  route.body = std::string(300000, 'r');
  primary.route("/big", route);
  // The server answers this range request with status 200 and the full length, so a caller
  // resuming a download must look at the status before it appends anything.
  halvane_update::OwnedHttpHandles handles =
      halvane_update::openSession(primary.baseUrl() + "/big", "none", 1000, false, platform::HttpPace::lowSpeed);
  EXPECT_EQ(handles->statusCode, 200u);
  EXPECT_EQ(handles->contentLength, 300000u);
  EXPECT_EQ(primary.requests().back().range, "bytes=1000-");
  std::string body;
  std::atomic<bool> cancel{false};
  // At 65536 bytes a piece, 300000 bytes take at least five reads, so the loop has to join the
  // pieces without loss.
  halvane_update::readBody(*handles, body, 300000, &cancel);
  EXPECT_EQ(body.size(), 300000u);
  // The first session's body has been read to its end, so the cancel case needs a new one.
  handles = halvane_update::openSession(primary.baseUrl() + "/big", "none", 0, false, platform::HttpPace::lowSpeed);
  // Set before reading starts: readBody must then throw without having added anything to the body.
  cancel = true;
  body.clear();
  EXPECT_THROW(halvane_update::readBody(*handles, body, 300000, &cancel), std::runtime_error);
  EXPECT_TRUE(body.empty());
}

TEST_F(UpdateCheckTest, AServerOfAnUnknownAuthorityIsRefused) {
  // This authority's file is never given to the HTTP layer, so certificates it issues are not
  // accepted.
  const testsupport::TestCertificateAuthority stranger;
  TestHttpsServer impostor(stranger);
  serve(impostor, "2.0.0");
  serve(fallback, "2.0.0");
  useHosts(impostor.baseUrl(), fallback.baseUrl());
  const CheckResult result = check();
  // Both servers offer 2.0.0, so the status alone does not tell which one answered; the log and
  // the empty request list do.
  EXPECT_EQ(result.status, CheckStatus::available);
  EXPECT_TRUE(logged("failed: HTTP request failed (error 12175, TLS certificate rejected) for " + impostor.baseUrl() +
                     latestPath() + "?t="));
  // The handshake fails before HTTP begins, so the impostor never sees the path or the headers.
  EXPECT_TRUE(impostor.requests().empty());
}

TEST_F(UpdateCheckTest, ProxySettingsChooseTheWay) {
  testsupport::TestConnectProxy proxy;
  const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string port = std::to_string(primary.port());
  struct Row {
    const char* name;
    std::string proxySetting;
    // Only null or not null matters: any text makes the loop point https_proxy at the test proxy.
    const char* environmentProxy;  // https_proxy, or nullptr
    std::string host;              // of the update URL
    bool throughProxy;
  };
  // The setting is read without regard to case or surrounding blanks. An empty one behaves like
  // "system" and takes the environment's proxy, while "none" ignores that proxy even when it is
  // set.
  const Row rows[] = {
      {"system with blanks: the environment's proxy", " System ", "yes", "updates.proxied.test", true},
      {"empty: the environment's proxy", "", "yes", "updates.proxied.test", true},
      {"none in capitals: straight", "NONE", "yes", "127.0.0.1", false},
      {"a named proxy", proxyAddress, nullptr, "updates.proxied.test", true},
      {"a dotless host bypasses the named proxy", proxyAddress, nullptr, "localhost", false},
  };
  for (const Row& row : rows) {
    // Each row sets or removes the variable, so the value of the row before cannot decide the
    // route.
    if (row.environmentProxy) platform::setEnvironment("https_proxy", "http://" + proxyAddress);
    else platform::unsetEnvironment("https_proxy");
    HttpsRoute route;
    route.body = "via";
    primary.route("/via", route);
    const std::size_t tunnels = proxy.requestLines().size();
    std::string got;
    try {
      got = halvane_update::httpGet("https://" + row.host + ":" + port + "/via", row.proxySetting, 1000);
    } catch (const std::exception& e) {
      // Keeps the error text as the result, so that a failed row shows its cause in the comparison
      // below and the remaining rows still run.
      got = e.what();
    }
    EXPECT_EQ(got, "via") << row.name;
    const std::vector<std::string> lines = proxy.requestLines();
    // The body is the same either way; the number of tunnels opened is what shows the route taken.
    EXPECT_EQ(lines.size(), tunnels + (row.throughProxy ? 1 : 0)) << row.name;
    // Without a new line, back() would give an older tunnel or fail on an empty list.
    if (row.throughProxy && lines.size() > tunnels) {
      EXPECT_EQ(lines.back(), "CONNECT " + row.host + ":" + port + " HTTP/1.1") << row.name;
    }
  }
  // The environment belongs to the process, so the variable is removed for the tests that follow.
  platform::unsetEnvironment("https_proxy");
}

TEST(UpdateHttpErrors, DescribeTheLastError) {
  // With no error recorded the code is 0, and no explanation follows it in the brackets.
  EXPECT_EQ(halvane_update::describeWinHttpError("WinHttpConnect"), "WinHttpConnect failed (error 0)");
  const testsupport::UpdateSigningKey a, b;
  const halvane_update::ScopedServiceSettings service(updatetest::testService(a, b));
  halvane_update::Settings settings;
  settings.channel = "beta";
  // One address per host, in the order the hosts are tried; the channel comes from the settings
  // and a port in the host is kept.
  EXPECT_EQ(halvane_update::manifestUrl(settings, halvane_update::ProductKind::player),
            (std::vector<std::string>{"https://updates.test/halvane/beta/player/latest.json",
                                      "https://fallback.test:8443/halvane/beta/player/latest.json"}));
}

}  // namespace

}  // namespace update_check_test

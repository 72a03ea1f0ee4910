// The latency probe: its result texts, the run over a node list (cool-down,
// partial apply, deadline, scores, sort, cache) with measured times injected
// on the fake clock, and the real TCP+TLS probe against the test service's
// node listeners.
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QHostAddress>
#include <QTemporaryDir>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/src/speed_test_result.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/storage.h"
#include "kit/src/wire.h"
#include "testing/fake_clock.h"
#include "testing/service/test_helpers.h"
#include "testing/service/test_service.h"
#include "testing/task_runner.h"

namespace {

using namespace std::chrono_literals;
using kit::PingResults;
using kit::PingTarget;
using kit::SpeedTestResult;
using kit::SpeedTestResultType;
using kit::TolvoApi;
using testing_support::ConsoleCapture;
using testing_support::FakeClock;
using testing_support::TestService;

struct NodeRow {
  const char* ip;
  int port = 443;  // 0: no tunnel endpoint
  bool online = true;
  const char* result = "";
};

// Builds a node whose name is derived from its address. With port 0 the endpoint sub-message is
// never created, which the target and apply code treat as a node without an endpoint.
VpnNode makeNode(const NodeRow& row) {
  VpnNode node;
  node.set_ip(row.ip);
  node.set_name(std::string("node ") + row.ip);
  node.set_isonline(row.online);
  if (row.port != 0) node.mutable_hysteria()->set_port(row.port);
  node.set_speedtestresult(row.result);
  return node;
}

// Builds a response with one group per country code, in the order given, each group holding its
// rows as nodes through putCountryNodes.
VpnNodesResponse nodesOf(std::initializer_list<std::pair<const char*, std::vector<NodeRow>>> countries) {
  VpnNodesResponse list;
  for (const auto& [code, rows] : countries) {
    CountryNodes group;
    for (const auto& row : rows) *group.add_nodes() = makeNode(row);
    kit::putCountryNodes(list, code, group);
  }
  return list;
}

// Lists a country's node addresses in list order, which is how the sorting asserts read the
// result. The country must exist in the list.
std::vector<std::string> ipsOf(const VpnNodesResponse& list, const char* country) {
  std::vector<std::string> ips;
  for (const auto& node : kit::findCountryNodes(list, country)->nodes()) ips.push_back(node.ip());
  return ips;
}

// Maps each node's address to its result text across all countries. A later node with the same
// address overwrites an earlier one, so a duplicated endpoint shows up once.
std::map<std::string, std::string> textsOf(const VpnNodesResponse& list) {
  std::map<std::string, std::string> texts;
  for (const auto& country : list.nodesbycountry()) {
    for (const auto& node : country.value().nodes()) texts[node.ip()] = node.speedtestresult();
  }
  return texts;
}

// ---- The result text

TEST(SpeedTestResultParse, EveryFormOfText) {
  using T = SpeedTestResultType;
  // Each row pairs a raw text with its parse. The score field must be a plain decimal int,
  // optionally signed and padded with spaces, or the whole text is unknown. A bad latency only
  // drops the latency, fields after the third are ignored, and both keywords match only exactly
  // and in lower case.
  const struct {
    std::string text;
    SpeedTestResult expected;
  } cases[] = {
      {"success,10,40", {T::success, 10, 40}},
      {"success,1,220", {T::success, 1, 220}},
      {"success,7", {T::success, 7, std::nullopt}},
      {"success,5,abc", {T::success, 5, std::nullopt}},
      {"success,7,12.5", {T::success, 7, std::nullopt}},
      {"success,7,", {T::success, 7, std::nullopt}},
      {"success,3,4,5", {T::success, 3, 4}},
      {"success, 7 ,40", {T::success, 7, 40}},
      {"success,+7,40", {T::success, 7, 40}},
      {"success,-2,40", {T::success, -2, 40}},
      {"success,a,12", {T::unknown, 0, std::nullopt}},
      {"success,,40", {T::unknown, 0, std::nullopt}},
      {"success,", {T::unknown, 0, std::nullopt}},
      {"success", {T::unknown, 0, std::nullopt}},
      {"success,7x,40", {T::unknown, 0, std::nullopt}},
      {"success,99999999999,40", {T::unknown, 0, std::nullopt}},
      {"success,+-7,40", {T::unknown, 0, std::nullopt}},
      {"success,\xd9\xa7,40", {T::unknown, 0, std::nullopt}},  // an Arabic-Indic seven
      {std::string("success,7\0,40", 13), {T::unknown, 0, std::nullopt}},
      {"Success,7,40", {T::unknown, 0, std::nullopt}},
      {"failed", {T::failed, 0, std::nullopt}},
      {"Failed", {T::unknown, 0, std::nullopt}},
      {"failed ", {T::unknown, 0, std::nullopt}},
      {"failed,1", {T::unknown, 0, std::nullopt}},
      {"", {T::unknown, 0, std::nullopt}},
      {"\xff\xfe", {T::unknown, 0, std::nullopt}},
  };
  // The text is printed in quotes so that empty, trailing-space and binary inputs are visible in a
  // failure message.
  for (const auto& c : cases) {
    EXPECT_EQ(SpeedTestResult::parse(c.text), c.expected) << '"' << c.text << '"';
  }
  EXPECT_EQ(kit::toString(T::success), "SpeedTestResultType.success");
  EXPECT_EQ(kit::toString(T::failed), "SpeedTestResultType.failed");
  EXPECT_EQ(kit::toString(T::unknown), "SpeedTestResultType.unknown");
}

// ---- Scores and texts

TEST(SpeedTestScores, FastestTenSlowestOneHalvesAwayFromZero) {
  // Scores are linear in latency between the run's fastest answer (10) and its slowest (1),
  // rounded half away from zero. For 40, 100 and 220 ms, 100 ms gives 10 - 60/180*9 = 7. With one
  // answer, or all answers equal, every score is 10. The latency field is the rounded
  // milliseconds, so 40.5 ms is written as 41. A node without an answer is "failed", but only when
  // at least one node answered.
  const struct {
    const char* name;
    PingResults results;
    std::map<std::string, std::string> texts;
  } cases[] = {
      {"40, 100, 220 ms",
       {{"a", 40}, {"b", 100}, {"c", 220}},
       {{"a", "success,10,40"}, {"b", "success,7,100"}, {"c", "success,1,220"}}},
      {"all equally fast", {{"a", 80}, {"b", 80}}, {{"a", "success,10,80"}, {"b", "success,10,80"}}},
      {"a single answer", {{"a", 15}}, {{"a", "success,10,15"}}},
      // 0..18 ms: 1 ms is 9.5 points, 3 ms 8.5 and 17 ms 1.5.
      {"halves",
       {{"a", 0}, {"b", 1}, {"c", 3}, {"d", 17}, {"e", 18}},
       {{"a", "success,10,0"},
        {"b", "success,10,1"},
        {"c", "success,9,3"},
        {"d", "success,2,17"},
        {"e", "success,1,18"}}},
      {"fractions of a millisecond", {{"a", 40.5}, {"b", 99.4}}, {{"a", "success,10,41"}, {"b", "success,1,99"}}},
      {"no answer is failed", {{"a", 40}, {"b", std::nullopt}}, {{"a", "success,10,40"}, {"b", "failed"}}},
      {"nobody answered: nothing to write", {{"a", std::nullopt}, {"b", std::nullopt}}, {}},
      {"no results", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kit::internal::resultTexts(c.results), c.texts) << c.name;
  }
}

// Offline nodes and nodes without an endpoint are dropped. An address-and-port pair is kept once
// even when it appears in two countries, in first-seen order, while a second port on the same
// address is a target of its own.
TEST(SpeedTestTargets, OnlineNodesWithAnEndpointEachEndpointOnce) {
  const VpnNodesResponse list = nodesOf({
      {"HK", {{"10.0.0.1", 443}, {"10.0.0.2", 443, /*online=*/false}, {"10.0.0.3", /*port=*/0}}},
      {"JP", {{"10.0.0.1", 443}, {"10.0.0.1", 8443}, {"10.0.0.4", 443}}},
  });
  const std::vector<PingTarget> expected = {{"10.0.0.1", 443}, {"10.0.0.1", 8443}, {"10.0.0.4", 443}};
  EXPECT_EQ(kit::internal::pingTargets(list), expected);
  EXPECT_TRUE(kit::internal::pingTargets(VpnNodesResponse()).empty());
}

TEST(SpeedTestApply, WritesTextsAndSortsEachCountryUnmeasuredLast) {
  VpnNodesResponse list = nodesOf({
      {"HK",
       {{"10.0.0.9", 0, true, "kept: no endpoint"},
        {"10.0.0.1"},
        {"10.0.0.5", 443, true, "still running"},
        {"10.0.0.2"},
        {"10.0.0.3"},
        {"10.0.0.4"}}},
      {"JP", {{"10.0.0.7"}, {"10.0.0.6"}}},
  });
  // The measured range here is 40..120 ms, so 80 ms scores 10 - 40/80*9 = 5.5. A node with no
  // entry in the results and a node without an endpoint keep their text, and a node with a null
  // result becomes "failed" and sorts with the unmeasured ones.
  const PingResults results = {
      {"10.0.0.1", 120}, {"10.0.0.2", std::nullopt}, {"10.0.0.3", 40}, {"10.0.0.4", 120}, {"10.0.0.6", 80}};
  kit::internal::applyResultTexts(list, results, kit::internal::resultTexts(results));

  // Measured fastest first (equal keys keep their order), then the rest in their order.
  EXPECT_EQ(ipsOf(list, "HK"),
            (std::vector<std::string>{"10.0.0.3", "10.0.0.1", "10.0.0.4", "10.0.0.9", "10.0.0.5", "10.0.0.2"}));
  EXPECT_EQ(ipsOf(list, "JP"), (std::vector<std::string>{"10.0.0.6", "10.0.0.7"}));
  const auto texts = textsOf(list);
  EXPECT_EQ(texts.at("10.0.0.9"), "kept: no endpoint");  // a node without an endpoint is left alone
  EXPECT_EQ(texts.at("10.0.0.5"), "still running");      // no entry yet: unchanged
  EXPECT_EQ(texts.at("10.0.0.2"), "failed");
  EXPECT_EQ(texts.at("10.0.0.3"), "success,10,40");
  EXPECT_EQ(texts.at("10.0.0.1"), "success,1,120");
  EXPECT_EQ(texts.at("10.0.0.6"), "success,6,80");  // 5.5 rounds up
  EXPECT_EQ(texts.at("10.0.0.7"), "");
}

// ---- Runs with injected measurements on the fake clock

// address -> what its probe measures, after that many fake milliseconds; none
// ends after `never` without an answer; a missing address throws.
std::map<std::string, std::optional<int>> g_measured;
// Every target handed to the injected probe, in call order, so tests can count probes and see that
// one request starts them all at once.
std::vector<PingTarget> g_probed;
// How long a probe without an answer sleeps on the test clock before returning none. It is longer
// than the five-second deadline the partial-apply test shows.
constexpr int kNoAnswerAfter = 7000;

// Records the target before anything else, so even a probe that throws is counted. The sleep is on
// kit::clock(), the time the tests move with clock.advance, so each measurement ends exactly when
// a test has advanced that many milliseconds.
QCoro::Task<std::optional<double>> injectedProbe(PingTarget target) {
  g_probed.push_back(target);
  const auto hit = g_measured.find(target.ip);
  if (hit == g_measured.end()) throw std::runtime_error("no such node");
  const std::optional<int> ms = hit->second;
  co_await kit::clock().sleep(std::chrono::milliseconds(ms.value_or(kNoAnswerAfter)));
  if (!ms) co_return std::nullopt;
  co_return static_cast<double>(*ms);
}

class SpeedTestRunTest : public ::testing::Test {
 protected:
  // Each test starts with storage in a fresh temporary folder, no published node list and empty
  // injected measurements. The API's endpoint probe is replaced by injectedProbe.
  void SetUp() override {
    ASSERT_TRUE(storageDir.isValid());
    testing_support::runTask(kit::GlobalStorage::init(storageDir.path()));
    kit::nodesSignal().set(nullptr);
    g_measured.clear();
    g_probed.clear();
    api.setEndpointProbe(&injectedProbe);
  }
  // Ten seconds covers the longest injected wait of seven seconds. Settling then runs whatever the
  // finished probes posted, before the fixture members are destroyed.
  void TearDown() override {
    clock.advance(10s);  // lets every injected probe end
    testing_support::settleEventLoop();
  }

  // Publishes a copy of the list as an immutable shared value and returns that pointer. Tests can
  // later check by identity whether it was replaced, and by value whether it was changed.
  kit::NodesValue publish(const VpnNodesResponse& list) {
    auto value = std::make_shared<const VpnNodesResponse>(list);
    kit::nodesSignal().set(value);
    return value;
  }
  std::map<std::string, std::string> shownTexts() { return textsOf(*kit::nodesSignal().peek()); }

  // Declared first, so it is built before api and destroyed after it.
  FakeClock clock;
  ConsoleCapture log;
  QTemporaryDir storageDir;
  // Points at port 1 of the loopback address. These tests replace the probe and publish lists
  // themselves.
  TolvoApi api{QStringLiteral("127.0.0.1:1"), false};
};

TEST_F(SpeedTestRunTest, ScoresTheRunAndPublishesANewSortedList) {
  g_measured = {{"127.0.0.1", 220}, {"127.0.0.2", 40}, {"127.0.0.3", 100}};
  const auto started = publish(nodesOf({{"HK", {{"127.0.0.1"}, {"127.0.0.2"}}}, {"JP", {{"127.0.0.3"}}}}));
  const VpnNodesResponse before = *started;
  int publishes = 0;
  // The effect runs once when created and again on each publish it reads, so publishes starts at
  // 1. Reaching 2 shows that a finished run publishes exactly one new list.
  kit::Effect watcher = kit::effect([&] {
    kit::nodesSignal().get();
    ++publishes;
  });

  api.requestSpeedTest();
  EXPECT_TRUE(log.contains("[API] [ping] probing 3 nodes (TCP+TLS)"));
  EXPECT_EQ(g_probed.size(), 3u);  // all at once
  // 220 ms is the slowest injected answer, so every probe has returned and the run has ended.
  clock.advance(220ms);

  EXPECT_EQ(publishes, 2);
  EXPECT_EQ(shownTexts(), (std::map<std::string, std::string>{
                              {"127.0.0.1", "success,1,220"},
                              {"127.0.0.2", "success,10,40"},
                              {"127.0.0.3", "success,7,100"},
                          }));
  EXPECT_EQ(ipsOf(*kit::nodesSignal().peek(), "HK"), (std::vector<std::string>{"127.0.0.2", "127.0.0.1"}));
  EXPECT_EQ(api.pingCache(), shownTexts());
  // The cache maps address to text and matches what is shown. The end time is the steady time at
  // which the last answer came in, and the cool-down counts from it.
  EXPECT_EQ(api.lastPingEndMs(), clock.steadyMs());
  EXPECT_TRUE(log.contains("[API] [ping] results: 3 success, 0 failed"));
  // The object the run began on was published: it must not have changed.
  EXPECT_TRUE(kit::equals(*started, before));
  // A new object was published rather than the old one being edited.
  EXPECT_NE(kit::nodesSignal().peek(), started);
}

TEST_F(SpeedTestRunTest, CooldownOfFiveSecondsLiftedByANetworkChange) {
  g_measured = {{"127.0.0.1", 50}};
  publish(nodesOf({{"HK", {{"127.0.0.1"}}}}));
  api.requestSpeedTest();
  clock.advance(50ms);
  ASSERT_EQ(g_probed.size(), 1u);

  // The cool-down counts from the run's end, 50 ms after its start. At 3000 ms and at 4999 ms
  // since then, the request is skipped and logged with the elapsed milliseconds, and no probe
  // starts.
  clock.advance(3s);
  api.requestSpeedTest();
  EXPECT_TRUE(log.contains("[API] [ping] cooldown, skip (3000ms since last)"));
  clock.advance(1999ms);
  api.requestSpeedTest();
  EXPECT_TRUE(log.contains("[ping] cooldown, skip (4999ms since last)"));
  EXPECT_EQ(g_probed.size(), 1u);

  // A network change lets the next request run at once, in spite of the cool-down.
  api.notifyNetworkChange();
  api.requestSpeedTest();
  EXPECT_EQ(g_probed.size(), 2u);
  EXPECT_EQ(api.pingCache().at("127.0.0.1"), "success,10,50");  // the cache survives the network change

  clock.advance(50ms + 5s);  // five seconds after that run ended: allowed again
  api.requestSpeedTest();
  EXPECT_EQ(g_probed.size(), 3u);
}

// A time sync moves the wall clock by minutes: the cool-down counts only the
// time that passed.
TEST_F(SpeedTestRunTest, CooldownIgnoresWallClockJumps) {
  g_measured = {{"127.0.0.1", 50}};
  publish(nodesOf({{"HK", {{"127.0.0.1"}}}}));
  const struct {
    const char* name;
    std::chrono::minutes jump;
  } cases[] = {{"set back", -10min}, {"set forward", 10min}};
  size_t probes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the log so each case checks only its own line. Each case runs a probe, moves only the
    // wall clock, then tests the cool-down against the 1 s and 5 s of steady time that really
    // passed.
    log.take();
    api.requestSpeedTest();
    clock.advance(50ms);  // the run ends
    ASSERT_EQ(g_probed.size(), ++probes);

    clock.jumpWall(c.jump);
    clock.advance(1s);
    api.requestSpeedTest();
    EXPECT_EQ(g_probed.size(), probes) << "one second after the run: still cooling down";
    EXPECT_TRUE(log.contains("[ping] cooldown, skip (1000ms since last)"));

    clock.advance(4s);
    api.requestSpeedTest();
    clock.advance(50ms);
    EXPECT_EQ(g_probed.size(), ++probes) << "five seconds after the run: allowed again";
    clock.advance(5s);  // the next case starts outside the cool-down
  }
}

TEST_F(SpeedTestRunTest, PartialApplyAfterTwoSecondsThenDeadlineThenLateAnswer) {
  // Answers at 0.5, 2.5 and 6 s fall before the 2 s partial point, after it, and after the 5 s
  // deadline.
  g_measured = {{"127.0.0.1", 500}, {"127.0.0.2", 2500}, {"127.0.0.3", 6000}};
  publish(nodesOf({{"HK", {{"127.0.0.3"}, {"127.0.0.2"}, {"127.0.0.1"}}}}));
  int publishes = 0;
  kit::Effect watcher = kit::effect([&] {
    kit::nodesSignal().get();
    ++publishes;
  });
  api.requestSpeedTest();

  clock.advance(500ms);  // before 2 s: kept for later
  EXPECT_EQ(publishes, 1);
  // Answers held before 2 s are not in the cache either.
  EXPECT_TRUE(api.pingCache().empty());

  clock.advance(2s);  // 2.5 s: the first partial result
  EXPECT_EQ(publishes, 2);
  EXPECT_EQ(shownTexts(), (std::map<std::string, std::string>{
                              {"127.0.0.1", "success,10,500"},
                              {"127.0.0.2", "success,1,2500"},
                              {"127.0.0.3", ""},
                          }));
  // The run has not ended, so no cool-down has started.
  EXPECT_EQ(api.lastPingEndMs(), 0);

  clock.advance(2500ms);  // 5 s: the deadline writes "failed" for the one still out
  EXPECT_EQ(publishes, 3);
  EXPECT_EQ(shownTexts().at("127.0.0.3"), "failed");
  // The failed node sorts after the measured ones.
  EXPECT_EQ(ipsOf(*kit::nodesSignal().peek(), "HK"), (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"}));
  EXPECT_EQ(api.lastPingEndMs(), clock.steadyMs());
  // A count of one shows that the deadline logs its summary once.
  EXPECT_EQ(log.count("[ping] results: 2 success, 1 failed"), 1);

  clock.advance(1s);  // the late answer still counts, and rescales the run
  EXPECT_EQ(publishes, 4);
  EXPECT_EQ(shownTexts(), (std::map<std::string, std::string>{
                              {"127.0.0.1", "success,10,500"},
                              {"127.0.0.2", "success,7,2500"},  // 10 - 2000/5500 * 9
                              {"127.0.0.3", "success,1,6000"},
                          }));
  EXPECT_EQ(api.lastPingEndMs(), clock.steadyMs());
  EXPECT_TRUE(log.contains("[ping] results: 3 success, 0 failed"));
}

// Three cases where nothing is republished: no list, a list with nothing to probe, and a list
// where every probe gives none or throws. Only the last counts as a finished run and starts the
// cool-down. In no case is the cache filled or the text "old" replaced.
TEST_F(SpeedTestRunTest, NothingToProbeOrNothingAnswered) {
  const struct {
    const char* name;
    bool list;
    VpnNodesResponse nodes;
    bool startsCooldown;
    const char* logLine;
  } cases[] = {
      {"no node list", false, {}, false, nullptr},
      {"offline and endpointless nodes", true, nodesOf({{"HK", {{"127.0.0.1", 443, false, "old"}, {"127.0.0.2", 0}}}}),
       false, "[API] [ping] no Hysteria nodes found, skip"},
      {"every probe failed or threw", true, nodesOf({{"HK", {{"127.0.0.1", 443, true, "old"}, {"127.0.0.9"}}}}), true,
       "[ping] results: 0 success, 2 failed"},
  };
  g_measured = {{"127.0.0.1", std::nullopt}};  // 127.0.0.9 has none: its probe throws
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lifts the previous case's cool-down so that every case makes a real request.
    api.notifyNetworkChange();
    log.take();
    const kit::NodesValue published = c.list ? publish(c.nodes) : nullptr;
    if (!c.list) kit::nodesSignal().set(nullptr);
    api.requestSpeedTest();
    // Eight seconds is past both the seven-second no-answer wait and the five-second deadline, so
    // every run has ended.
    clock.advance(8s);
    EXPECT_EQ(kit::nodesSignal().peek(), published);  // nothing republished
    if (published) {
      EXPECT_TRUE(kit::equals(*published, c.nodes));
    }
    EXPECT_TRUE(api.pingCache().empty());
    EXPECT_EQ(api.lastPingEndMs() != 0, c.startsCooldown);
    const std::string lines = log.take();
    if (c.logLine) {
      EXPECT_NE(lines.find(c.logLine), std::string::npos) << lines;
    }
  }
}

// A list the service pushes while a run is going is the one the results go
// into; neither it nor the list the run began on is changed in place.
TEST_F(SpeedTestRunTest, ResultsGoIntoTheListPushedDuringTheRun) {
  g_measured = {{"127.0.0.1", 3000}, {"127.0.0.2", 100}};
  publish(nodesOf({{"HK", {{"127.0.0.1"}, {"127.0.0.2"}}}}));
  api.requestSpeedTest();
  clock.advance(1s);

  const auto pushed = publish(nodesOf({{"HK", {{"127.0.0.1"}, {"127.0.0.2"}}}, {"US", {{"127.0.0.8", 443}}}}));
  const VpnNodesResponse pushedBefore = *pushed;
  clock.advance(2s);

  const kit::NodesValue shown = kit::nodesSignal().peek();
  ASSERT_NE(shown, pushed);
  EXPECT_TRUE(kit::equals(*pushed, pushedBefore));
  ASSERT_NE(kit::findCountryNodes(*shown, "US"), nullptr);  // the pushed list is not thrown away
  EXPECT_EQ(shownTexts(), (std::map<std::string, std::string>{
                              {"127.0.0.1", "success,1,3000"},
                              {"127.0.0.2", "success,10,100"},
                              {"127.0.0.8", ""},
                          }));
}

TEST_F(SpeedTestRunTest, ServiceListAfterARunShowsCachedTextsWhereItHasNone) {
  TestService service;
  ASSERT_TRUE(service.listen());
  TolvoApi client(service.hostAndPort(), false);
  client.setEndpointProbe(&injectedProbe);
  // Waits for the service's first list to be published before the test's own list replaces it.
  testing_support::runTask(client.start(QStringLiteral("device-1")));
  ASSERT_TRUE(testing_support::spinUntil([] { return kit::nodesSignal().peek() != nullptr; }));

  g_measured = {{"127.0.0.10", 40}, {"127.0.0.11", 100}};
  publish(nodesOf({{"HK", {{"127.0.0.10"}, {"127.0.0.11"}}}}));
  client.requestSpeedTest();
  // Both injected answers are in by 100 ms, so the run has ended and its texts are cached before
  // the service pushes a list.
  clock.advance(100ms);

  // The pushed list has one node with a text of its own, one without, and one address the run
  // never probed.
  service.pushNodes(nodesOf({{"HK", {{"127.0.0.11"}, {"127.0.0.10", 443, true, "success,3,333"}, {"127.0.0.12"}}}}));
  ASSERT_TRUE(testing_support::spinUntil(
      [] { return kit::findCountryNodes(*kit::nodesSignal().peek(), "HK")->nodes_size() == 3; }));
  EXPECT_EQ(shownTexts(), (std::map<std::string, std::string>{
                              {"127.0.0.10", "success,3,333"},  // the service's own text stays
                              {"127.0.0.11", "success,1,100"},
                              {"127.0.0.12", ""},
                          }));
  client.dispose();
}

// ---- The real probe against the test service's node listeners

TEST(SpeedTestProbe, TimesHandshakesOfSlowRefusingAndSilentNodes) {
  FakeClock clock;  // the probes' 5-second limit and the run's deadline
  ConsoleCapture log;
  kit::nodesSignal().set(nullptr);
  TestService service;
  TolvoApi api(QStringLiteral("127.0.0.1:1"), false);

  const QHostAddress fast(QStringLiteral("127.0.1.1")), middle(QStringLiteral("127.0.1.2")),
      slow(QStringLiteral("127.0.1.3")), refusing(QStringLiteral("127.0.1.4")), silent(QStringLiteral("127.0.1.5")),
      offline(QStringLiteral("127.0.1.6"));
  // Far apart, so a loaded machine's hiccup of a few hundred milliseconds
  // changes no order and no end of the scale.
  const int fastPort = service.addNode(fast, 40ms);
  const int middlePort = service.addNode(middle, 400ms);
  const int slowPort = service.addNode(slow, 1200ms);
  const int refusingPort = service.addNode(refusing, 0ms, TestService::NodeMode::Refuse);
  const int silentPort = service.addNode(silent, 0ms, TestService::NodeMode::Stall);
  const int offlinePort = service.addNode(offline);
  for (int port : {fastPort, middlePort, slowPort, refusingPort, silentPort, offlinePort}) ASSERT_NE(port, 0);
  EXPECT_EQ(service.addNode(QHostAddress(QStringLiteral("10.0.0.1"))), 0);  // loopback only

  // HK lists the fast endpoint twice. The US node is offline, so it is not probed and keeps its
  // text.
  kit::nodesSignal().set(std::make_shared<const VpnNodesResponse>(nodesOf({
      {"HK", {{"127.0.1.3", slowPort}, {"127.0.1.1", fastPort}, {"127.0.1.1", fastPort}}},
      {"JP", {{"127.0.1.2", middlePort}, {"127.0.1.4", refusingPort}, {"127.0.1.5", silentPort}}},
      {"US", {{"127.0.1.6", offlinePort, /*online=*/false, "kept"}}},
  })));
  api.requestSpeedTest();
  // The answering nodes are done once the client has closed them again.
  ASSERT_TRUE(testing_support::spinUntil([&] {
    // Waits in real time for the three answering handshakes to finish and for the silent node to
    // be connected. Only then is the fake clock moved past the limit.
    return service.nodeConnectionsEnded(fast, fastPort) == 1 && service.nodeConnectionsEnded(middle, middlePort) == 1 &&
           service.nodeConnectionsEnded(slow, slowPort) == 1 && service.nodeConnections(silent, silentPort) == 1;
  }));
  testing_support::settleEventLoop();
  clock.advance(5s);  // the silent node's limit and the deadline
  // The summary counts the three timed handshakes as successes and the refusing and silent nodes
  // as failures. The offline node is not a target.
  ASSERT_TRUE(testing_support::spinUntil([&] { return log.contains("[ping] results: 3 success, 2 failed"); }));

  const auto texts = textsOf(*kit::nodesSignal().peek());
  const SpeedTestResult fastest = SpeedTestResult::parse(texts.at("127.0.1.1"));
  const SpeedTestResult between = SpeedTestResult::parse(texts.at("127.0.1.2"));
  const SpeedTestResult slowest = SpeedTestResult::parse(texts.at("127.0.1.3"));
  EXPECT_EQ(fastest.type, SpeedTestResultType::success);
  EXPECT_EQ(fastest.score, 10);
  // Real timing varies, so only the lower latency bounds and the ends of the scale are exact. The
  // middle node must just fall strictly between them.
  EXPECT_GE(fastest.latencyMs.value_or(0), 40);
  EXPECT_EQ(slowest.score, 1);
  EXPECT_GE(slowest.latencyMs.value_or(0), 1200);
  EXPECT_GT(between.score, 1);
  EXPECT_LT(between.score, 10);
  EXPECT_EQ(texts.at("127.0.1.4"), "failed");
  EXPECT_EQ(texts.at("127.0.1.5"), "failed");
  EXPECT_EQ(texts.at("127.0.1.6"), "kept");

  EXPECT_EQ(service.nodeConnections(fast, fastPort), 1);  // the same endpoint twice: probed once
  EXPECT_EQ(service.nodeConnections(offline, offlinePort), 0);
}

TEST(SpeedTestProbe, PortsOutsideTheRangeAreNotConnected) {
  TestService service;
  const QHostAddress address(QStringLiteral("127.0.2.1"));
  const int port = service.addNode(address);
  ASSERT_NE(port, 0);
  // port + 65536 becomes the listening port again if cut to 16 bits, so a probe that narrowed the
  // port without a range check would connect. Zero connections afterwards show that none of the
  // four did.
  for (int bad : {0, -1, port + 65536, 70000}) {
    EXPECT_EQ(testing_support::runTask(TolvoApi::probeEndpoint({"127.0.2.1", bad})), std::nullopt) << bad;
  }
  EXPECT_EQ(service.nodeConnections(address, static_cast<quint16>(port)), 0);
  // A valid port gets a handshake time and exactly one connection, so the earlier zero is not
  // caused by a dead listener.
  EXPECT_TRUE(testing_support::runTask(TolvoApi::probeEndpoint({"127.0.2.1", port})).has_value());
  EXPECT_EQ(service.nodeConnections(address, static_cast<quint16>(port)), 1);
}

}  // namespace

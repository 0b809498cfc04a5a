/*
 * Drives the fake Jaeger server through the real jaegerclient Client. FakeJaegerTest shares one
 * Server, built from the VoIP dataset at kNow, and one Client across its tests; SetUp undoes the
 * faults, request log and not-found mode that single tests change. The tests cover the service
 * list, search filtering and ordering, lookup by ID and injected failures, reading the server's
 * request log to see what went on the wire. At the end, a Server over an endless generated Source
 * shows that a search stops producing traces once its limit or window start is reached.
 */
#include "testutil/fakejaeger/server.hpp"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/jaegerclient/client.hpp"
#include "testutil/matchers.hpp"

namespace fakejaeger {
namespace {

using tapwire::jaegerclient::Client;
using tapwire::jaegerclient::SearchParams;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testutil::HasError;
using testutil::IsOkAnd;

// Whole seconds, and handed to setNow below, so the server's clock and the dataset's relative
// times agree and searches without bounds look back from the same instant.
const Instant kNow = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

// Inverse of micros(); it lets a window be pinned to one exact span start, so start == end.
Instant fromMicros(Micros us) { return Instant(std::chrono::microseconds(us)); }

// One server for the whole program, reset before each test.
class FakeJaegerTest : public ::testing::Test {
 protected:
  // Built once for the suite; tests must not depend on state left by another test beyond what
  // SetUp resets.
  static void SetUpTestSuite() {
    server = new Server(voipDataset(kNow));
    server->setNow(kNow);
    client = new Client(server->url());
  }
  static void TearDownTestSuite() {
    delete client;
    delete server;
  }
  // FailsOnDemand injects faults and GetTraceByID switches the not-found mode, so each test starts
  // from no faults, an empty request log and plain 404s.
  void SetUp() override {
    server->clearFaults();
    server->clearRequests();
    server->setNotFound(NotFound::Status404);
  }
  const Dataset& data() const { return server->dataset(); }

  // The IDs of the traces a search returns, in order.
  static base::Result<std::vector<std::string>> searchIDs(const SearchParams& params) {
    // A client error is passed on unchanged; on success only the trace IDs are kept, in the
    // server's order.
    auto got = client->SearchTraces({}, params);
    if (!got) return std::unexpected(got.error());
    std::vector<std::string> out;
    for (const auto& t : *got) out.push_back(t.TraceID);
    return out;
  }

  static Server* server;
  static Client* client;
};

Server* FakeJaegerTest::server = nullptr;
Client* FakeJaegerTest::client = nullptr;

// One client call gives one logged request, with its target and Accept header.
TEST_F(FakeJaegerTest, ListsServicesAndLogsRequests) {
  EXPECT_THAT(client->Tapwires({}),
              IsOkAnd(ElementsAre("tapwire-fraud", "tapwire-rtp", "tapwire-sip")));
  ASSERT_THAT(server->requests(), SizeIs(1));
  EXPECT_EQ(server->requests()[0].target, "/api/services");
  EXPECT_EQ(server->requests()[0].accept, "application/json");
}

// Even with empty params the client sends limit=20, and the server answers 400 for the missing
// service.
TEST_F(FakeJaegerTest, SearchWithoutServiceIsRefused) {
  EXPECT_THAT(client->SearchTraces({}, {}),
              HasError("jaegerclient search_traces: HTTP 400: " +
                       errorBody(400, "parameter 'service' is required")));
  EXPECT_THAT(server->targets(), ElementsAre("/api/traces?limit=20"));
}

TEST_F(FakeJaegerTest, SearchFiltersLikeTheStore) {
  // The last hour with a limit far above the dataset, so each case's expected labels are the whole
  // answer.
  const auto window = [](SearchParams p) {
    p.start = kNow - std::chrono::hours(1);
    p.end = kNow;
    p.limit = 1000;
    return p;
  };
  struct Case {
    std::string name;
    SearchParams params;
    std::vector<std::string> want;  // labels, newest first
  };
  // Example for "every tag must match": call.answered is completed but op-alpha, and call.prefixed
  // is op-beta but failed, so only call.follows has both. In "tags of the other service's spans",
  // op-alpha sits on a tapwire-sip span, so a tapwire-rtp search finds nothing. With limit 1,
  // fraud.hfr wins over fraud.rcc as the newer. The microsecond window has start equal to end, so
  // both bounds are inclusive.
  const std::vector<Case> cases = {
      {"operation",
       window({.service = "tapwire-sip", .operation = "voip.register"}),
       {"register.failed", "register.ok"}},
      {"string tag",
       window({.service = "tapwire-sip", .tags = {{"voip.caller.number", "5511987654321"}}}),
       {"call.answered"}},
      {"number tag compared as text",
       window({.service = "tapwire-sip", .tags = {{"voip.callee.number", "5551234"}}}),
       {"call.poor"}},
      {"bool tag",
       window({.service = "tapwire-sip", .tags = {{"voip.register.auth_failed", "true"}}}),
       {"register.failed"}},
      {"every tag must match",
       window({.service = "tapwire-sip",
               .tags = {{"voip.call.state", "completed"}, {"operation_id", "op-beta"}}}),
       {"call.follows"}},
      {"process tag",
       window({.service = "tapwire-sip",
               .operation = "voip.register",
               .tags = {{"tapwire.version", "1.8.1"}}}),
       {"register.failed", "register.ok"}},
      {"tags of the other service's spans do not count",
       window({.service = "tapwire-rtp", .tags = {{"operation_id", "op-alpha"}}}),
       {}},
      {"service of any span", window({.service = "tapwire-rtp"}), {"call.poor", "call.answered"}},
      {"store's own service", window({.service = "jaeger-query"}), {"jaeger.self"}},
      {"limit keeps the newest",
       {.service = "tapwire-fraud", .start = kNow - std::chrono::hours(1), .end = kNow, .limit = 1},
       {"fraud.hfr"}},
      {"window in microseconds",
       {.service = "tapwire-sip",
        .start = fromMicros(data().byLabel("call.poor").spans[0].start),
        .end = fromMicros(data().byLabel("call.poor").spans[0].start),
        .limit = 10},
       {"call.poor"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want;
    // Labels become IDs at run time, since the IDs come from the dataset.
    for (const std::string& l : c.want) want.push_back(data().byLabel(l).traceID);
    EXPECT_THAT(searchIDs(c.params), IsOkAnd(ElementsAreArray(want)));
  }
}

// Expects answers in the dataset's busy order, each trace whole: the voip.call root and then its
// tapwire-rtp child.
TEST_F(FakeJaegerTest, SearchReturnsWholeTracesNewestFirst) {
  // The busy window: newest first, equal starts in dataset order, every span of each trace.
  auto got = client->SearchTraces(
      {},
      {.service = "tapwire-sip", .start = busyStart(kNow), .end = busyEnd(kNow), .limit = 1000});
  ASSERT_TRUE(got.has_value()) << got.error().text;
  const auto busy = data().withLabelPrefix("busy.");
  ASSERT_EQ(got->size(), busy.size());
  ASSERT_EQ(busy.size(), static_cast<std::size_t>(kBusyTraces));
  for (std::size_t i = 0; i < busy.size(); ++i) {
    SCOPED_TRACE(busy[i]->label);
    EXPECT_EQ((*got)[i].TraceID, busy[i]->traceID);
    ASSERT_THAT((*got)[i].Spans, SizeIs(2));
    EXPECT_EQ((*got)[i].Spans[1].Tapwire, "tapwire-rtp");
  }
  // busy.9 and busy.8 share a start, and those starts have fractions of a second, so the order
  // above rests on microsecond times and on a stable tie order.
  EXPECT_EQ(data().byLabel("busy.9").start(), data().byLabel("busy.8").start());
  EXPECT_NE(data().byLabel("busy.8").start() % 1'000'000, 0);  // sub-second starts

  // Without bounds the store looks back 48 hours from now; the limit defaults to 20 here.
  EXPECT_THAT(searchIDs({.service = "tapwire-sip"}), IsOkAnd(SizeIs(20)));
  EXPECT_THAT(server->targets().back(), "/api/traces?limit=20&service=tapwire-sip");
}

TEST_F(FakeJaegerTest, GetTraceByID) {
  const Trace& answered = data().byLabel("call.answered");
  auto got = client->GetTrace({}, answered.traceID);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->TraceID, answered.traceID);
  ASSERT_EQ(got->Spans.size(), answered.spans.size());
  EXPECT_EQ(got->Spans[0].OperationName, "voip.call");
  EXPECT_EQ(got->Spans[0].Tapwire, "tapwire-sip");
  // The second span's parent is the root, as stored.
  EXPECT_EQ(got->Spans[1].ParentSpanID, answered.spans[0].spanID);

  // IDs are numbers to the store: case does not matter.
  std::string upper = answered.traceID;
  // An upper-case ID still finds the trace, and the answer carries the stored lower-case ID.
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_THAT(client->GetTrace({}, upper),
              IsOkAnd(::testing::Field(&tapwire::jaegerclient::Trace::TraceID, answered.traceID)));

  // "abc123" parses but names no trace, giving 404. "a/b" does not parse, giving 400 with the
  // parse error; the client sends the slash as %2F. An empty ID leaves "/api/traces/", which gets
  // the bare 404 page.
  EXPECT_THAT(client->GetTrace({}, "abc123"),
              HasError("jaegerclient get_trace: HTTP 404: " + errorBody(404, "trace not found")));
  EXPECT_THAT(client->GetTrace({}, "a/b"),
              HasError("jaegerclient get_trace: HTTP 400: " +
                       errorBody(400, R"(strconv.ParseUint: parsing "a/b": invalid syntax)")));
  EXPECT_THAT(client->GetTrace({}, ""),
              HasError("jaegerclient get_trace: HTTP 404: 404 page not found\n"));
  EXPECT_THAT(server->targets(),
              ElementsAre("/api/traces/" + answered.traceID, "/api/traces/" + upper,
                          "/api/traces/abc123", "/api/traces/a%2Fb", "/api/traces/"));

  // In these two modes the client reports the missing trace itself instead of an HTTP status.
  for (NotFound mode : {NotFound::EmptyData, NotFound::NullData}) {
    server->setNotFound(mode);
    EXPECT_THAT(client->GetTrace({}, "abc123"),
                HasError("jaegerclient get_trace: trace abc123 not found"));
  }
}

TEST_F(FakeJaegerTest, FailsOnDemand) {
  const SearchParams sip{.service = "tapwire-sip", .limit = 1};
  // failNext hits only the next request, as the search after it shows.
  server->failNext(503, "overloaded");
  EXPECT_THAT(client->SearchTraces({}, sip),
              HasError("jaegerclient search_traces: HTTP 503: overloaded"));
  EXPECT_THAT(searchIDs(sip), IsOkAnd(SizeIs(1)));  // only the next one failed

  // The next answer is not valid JSON.
  server->garbageNext();
  EXPECT_THAT(client->Tapwires({}),
              HasError(::testing::StartsWith("jaegerclient tapwires: invalid JSON: ")));

  // Only searches for tapwire-rtp fail; tapwire-sip still answers.
  server->failService("tapwire-rtp", 500, "rtp index down");
  EXPECT_THAT(searchIDs(sip), IsOkAnd(SizeIs(1)));
  EXPECT_THAT(client->SearchTraces({}, {.service = "tapwire-rtp"}),
              HasError("jaegerclient search_traces: HTTP 500: rtp index down"));

  server->clearFaults();
  // A client with a 100 ms deadline gives up on the stalled request, while the shared client is
  // still answered at once.
  server->stallNext();
  Client impatient(server->url(), std::chrono::milliseconds(100));
  EXPECT_THAT(impatient.Tapwires({}), HasError(::testing::HasSubstr("context deadline exceeded")));
  EXPECT_THAT(client->Tapwires({}), IsOkAnd(SizeIs(3)));  // a stalled request holds up no other
}

// Every trace starts inside the busy window exactly when it is labelled busy.N, and the same
// instant rebuilds identical data.
TEST(VoipDatasetTest, BusyWindowHoldsOnlyTheBusyTraces) {
  const Dataset d = voipDataset(kNow);
  const Micros lo = micros(busyStart(kNow));
  const Micros hi = micros(busyEnd(kNow));
  std::size_t inside = 0;
  for (const Trace& t : d.traces) {
    const bool busy = t.label.starts_with("busy.");
    if (t.start() >= lo && t.start() <= hi) ++inside;
    EXPECT_EQ(busy, t.start() >= lo && t.start() <= hi) << t.label;
  }
  EXPECT_EQ(inside, static_cast<std::size_t>(kBusyTraces));
  // The same instant gives the same data.
  EXPECT_EQ(traceJSON(voipDataset(kNow).byLabel("call.answered"), d),
            traceJSON(d.byLabel("call.answered"), d));
}

}  // namespace
}  // namespace fakejaeger

namespace fakejaeger {
namespace {

// A generated source without end: one trace a second back from base, each with a root and a
// child that starts 30 s after it. It counts the traces a search makes it produce.
class endlessSource final : public Source {
 public:
  // base is the newest start the source will give; traces lie whole seconds apart below it.
  explicit endlessSource(Micros base) : base_(base) {}
  std::vector<std::string> services() const override { return {"gen"}; }
  const ProcessTags& processTags() const override { return tags_; }
  // Matches the late span's 30 s offset, so the server can walk past the window start by this
  // much.
  Micros maxSpanOffset() const override { return 30'000'000; }
  void newestFirst(Micros latest, const std::function<bool(const Trace&)>& visit) const override {
    // Starts at the lower of latest and base, taken down to a whole second, and walks back one
    // second per trace with no end; only visit returning false stops it. made counts every trace
    // built, including the one that is declined.
    for (Micros t = std::min(latest, base_) / 1'000'000 * 1'000'000;; t -= 1'000'000) {
      ++made;
      if (!visit(make(t))) return;
    }
  }
  std::optional<Trace> find(std::string_view id) const override {
    // Reads the ID as hex seconds and rebuilds that trace, so any hex ID is found; this is the
    // inverse of make's ID.
    return make(static_cast<Micros>(std::stoll(std::string(id), nullptr, 16)) * 1'000'000);
  }
  std::string answerText(const Trace& t) const override { return traceJSON(t, tags_).dump(); }

  // Mutable so the const walk can count.
  mutable std::atomic<int> made = 0;

 private:
  // The ID is the start in seconds as 16 hex digits: a start of 1'700'000'000'000'000 µs gives
  // "000000006553f100". The late child starts 30 s after the root.
  Trace make(Micros start) const {
    Trace t;
    char id[17];
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(start / 1'000'000));
    t.traceID = id;
    Span root{.spanID = "1", .operation = "root", .service = "gen", .start = start};
    Span late{.spanID = "2", .operation = "late", .service = "gen", .start = start + 30'000'000};
    t.spans = {root, std::move(late).childOf("1")};
    return t;
  }
  Micros base_;
  ProcessTags tags_;
};

TEST(SourceServerTest, SearchWalksOnlyAsFarAsItNeeds) {
  const Micros base = micros(kNow);
  auto source = std::make_shared<endlessSource>(base);
  // Traces come from the source on demand, so the server's dataset stays empty.
  Server server(source);
  server.setNow(kNow);
  Client client(server.url());
  EXPECT_THAT(server.dataset().traces, IsEmpty());

  // The limit ends the walk.
  auto got = client.SearchTraces({}, {.service = "gen", .limit = 3});
  ASSERT_TRUE(got.has_value()) << got.error().text;
  ASSERT_THAT(*got, SizeIs(3));
  EXPECT_EQ((*got)[0].Spans.size(), 2u);
  // Exactly three traces were made: the walk stops as soon as the limit is met.
  EXPECT_EQ(source->made, 3);

  // So does the start, less the longest span offset: a trace begun 30 s before the window
  // still matches through its late span.
  source->made = 0;
  // The window is [base-110 s, base-100 s]. Late spans fall in it for roots from base-140 s to
  // base-130 s, 11 traces. Walking from base-100 s down to base-140 s makes 41, plus one more to
  // see the start passed, hence at most 42.
  const Instant end = fromMicros(base - 100'000'000);
  got = client.SearchTraces({}, {.service = "gen",
                                 .operation = "late",
                                 .start = end - std::chrono::seconds(10),
                                 .end = end,
                                 .limit = 100});
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_THAT(*got, SizeIs(11));
  EXPECT_LE(source->made, 42);

  // Lookup goes through find, which rebuilds the trace from its ID.
  const std::string id = (*got)[0].TraceID;
  auto one = client.GetTrace({}, id);
  ASSERT_TRUE(one.has_value()) << one.error().text;
  EXPECT_EQ(one->TraceID, id);
}

}  // namespace
}  // namespace fakejaeger

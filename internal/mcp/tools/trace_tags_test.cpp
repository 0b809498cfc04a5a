/*
 * Tests listTraceTagsImpl and listTraceTagValuesImpl against a fake Jaeger store that serves a
 * VoIP dataset built around kNow. Each test checks both the returned result and the exact request
 * targets the client sent. One store and one client are created for the whole suite. Each test
 * starts with the store's faults and request log cleared, so targets() shows only that test's
 * requests.
 */
#include "internal/mcp/tools/trace_tags.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/fakejaeger/server.hpp"
#include "testutil/matchers.hpp"

namespace tapwire::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testutil::HasError;
using testutil::IsOkAnd;

// Floored to whole seconds so that a window given as Unix seconds text matches, to the
// microsecond, the start and end the tests expect in query strings.
const Instant kNow = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

std::string unixText(Instant t) {
  // Whole seconds since the epoch as decimal text: an instant 90.7 s past the epoch gives "90".
  return std::to_string(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

// The microsecond count as the fake store writes it, to build expected start and end query values.
std::string micros(Instant t) { return std::to_string(fakejaeger::micros(t)); }

// A window that holds every labelled trace and none of the busy ones.
const std::string kHourAgo = unixText(kNow - std::chrono::hours(1));
// The upper bound in the same Unix seconds form that the tools accept for Start and End.
const std::string kNowText = unixText(kNow);
// The expected query parameters come in name order (end, limit, operation, service, start, tags),
// so start follows service and is kept apart.
const std::string kWindowQuery = "end=" + micros(kNow) + "&limit=200";
const std::string kStartQuery = "&start=" + micros(kNow - std::chrono::hours(1));

// One fake store for the program, its log and faults cleared before each test.
class TraceTagsTest : public ::testing::Test {
 protected:
  // Runs once for the suite; the store's clock is set to kNow, the instant the dataset was built
  // around.
  static void SetUpTestSuite() {
    store = new fakejaeger::Server(fakejaeger::voipDataset(kNow));
    store->setNow(kNow);
    client = new jaegerclient::Client(store->url());
  }
  // The client is deleted before the store it points at.
  static void TearDownTestSuite() {
    delete client;
    delete store;
  }
  // Without these, a fault armed or a request logged by one test would leak into the next test's
  // expectations.
  void SetUp() override {
    store->clearFaults();
    store->clearRequests();
  }

  static fakejaeger::Server* store;
  static jaegerclient::Client* client;
};

fakejaeger::Server* TraceTagsTest::store = nullptr;
jaegerclient::Client* TraceTagsTest::client = nullptr;

// Matches a ServiceInfo by its name and its whole operation list, in order.
MATCHER_P2(ServiceIs, name, ops, "") {
  return arg.Tapwire == name && arg.Operations == std::vector<std::string>(ops);
}

TEST_F(TraceTagsTest, ListsEveryServiceWithTheOperationsOfItsTraces) {
  auto got = listTraceTagsImpl({}, *client, {.Start = kHourAgo, .End = kNowText});
  ASSERT_TRUE(got.has_value()) << got.error().text;
  // A fraud trace that holds call spans lists the call's operations too.
  EXPECT_EQ(got->Note, "");
  // Services come in name order, and each service's operations come sorted and without repeats.
  EXPECT_THAT(
      got->Tapwires,
      ElementsAre(ServiceIs("tapwire-fraud",
                            std::vector<std::string>{"voip.call", "voip.call.sip.request",
                                                     "voip.fraud.alert", "voip.fraud.check"}),
                  ServiceIs("tapwire-rtp",
                            std::vector<std::string>{"voip.call", "voip.call.sip.request",
                                                     "voip.call.sip.response", "voip.rtp.stream"}),
                  Field(&ServiceInfo::Tapwire, "tapwire-sip")));
  // tapwire-sip's longer list is checked on its own, after the matcher above checks only its name.
  EXPECT_THAT(got->Tapwires[2].Operations,
              ElementsAre("voip.call", "voip.call.sip.request", "voip.call.sip.response",
                          "voip.fraud.check", "voip.keepalive", "voip.register",
                          "voip.register.transaction", "voip.rtp.stream"));
  // One services lookup, then one trace search per service in the listed order, each capped at 200
  // traces.
  EXPECT_THAT(store->targets(),
              ElementsAre("/api/services",
                          "/api/traces?" + kWindowQuery + "&service=tapwire-fraud" + kStartQuery,
                          "/api/traces?" + kWindowQuery + "&service=tapwire-rtp" + kStartQuery,
                          "/api/traces?" + kWindowQuery + "&service=tapwire-sip" + kStartQuery));
}

TEST_F(TraceTagsTest, ServicesWithoutTracesStillGetAnEntry) {
  // A window long before the dataset, in RFC3339 form, that holds no traces.
  const ListTraceTagsInput quiet{.Start = "2001-01-01T00:00:00Z", .End = "2001-01-02T00:00:00Z"};
  EXPECT_THAT(listTraceTagsImpl({}, *client, quiet),
              IsOkAnd(Field(&ListTraceTagsResult::Tapwires,
                            ElementsAre(ServiceIs("tapwire-fraud", std::vector<std::string>{}),
                                        ServiceIs("tapwire-rtp", std::vector<std::string>{}),
                                        ServiceIs("tapwire-sip", std::vector<std::string>{})))));
  // With no traces, the values tool returns an empty page with a Total of 0 that is not truncated.
  EXPECT_THAT(
      listTraceTagValuesImpl(
          {}, *client, {.TagName = "voip.caller.number", .Start = quiet.Start, .End = quiet.End}),
      IsOkAnd(AllOf(Field(&ListTraceTagValuesResult::Values, IsEmpty()),
                    Field(&ListTraceTagValuesResult::Total, 0),
                    Field(&ListTraceTagValuesResult::Truncated, false))));
}

TEST_F(TraceTagsTest, NamedServiceAndUnboundedWindow) {
  // Neither bound is sent when neither is given; an empty name is a search without service.
  EXPECT_THAT(listTraceTagsImpl({}, *client, {.Tapwire = "tapwire-fraud"}),
              IsOkAnd(Field(&ListTraceTagsResult::Tapwires,
                            ElementsAre(Field(&ServiceInfo::Tapwire, "tapwire-fraud")))));
  // The fake store requires a service, so a search without one fails with HTTP 400. The error
  // names the client call and the status, and it carries the store's body.
  EXPECT_THAT(listTraceTagsImpl({}, *client, {.Tapwire = "", .Start = ""}),
              HasError("jaegerclient search_traces: HTTP 400: " +
                       fakejaeger::errorBody(400, "parameter 'service' is required")));
  // Neither request carries start or end.
  EXPECT_THAT(store->targets(),
              ElementsAre("/api/traces?limit=200&service=tapwire-fraud", "/api/traces?limit=200"));
}

TEST_F(TraceTagsTest, WindowAndServiceFailures) {
  struct Case {
    std::string name;
    ListTraceTagsInput input;
    std::string want;
  };
  // Each message names the field that failed and lists the forms that are accepted.
  const std::vector<Case> cases = {
      {"bad start",
       {.Start = "yesterday", .End = "tomorrow"},
       R"(start: cannot parse "yesterday" as RFC3339, relative (now-1h, -30m) or Unix seconds)"},
      {"bad end",
       {.End = "tomorrow"},
       R"(end: cannot parse "tomorrow" as RFC3339, relative (now-1h, -30m) or Unix seconds)"},
  };
  // The same bad window is checked against both tools.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(listTraceTagsImpl({}, *client, c.input), HasError(c.want));
    EXPECT_THAT(listTraceTagValuesImpl(
                    {}, *client, {.TagName = "k", .Start = c.input.Start, .End = c.input.End}),
                HasError(c.want));
  }
  EXPECT_THAT(store->targets(), IsEmpty());  // nothing is sent for a bad window

  // Only the next request fails, which here is the services lookup.
  store->failNext(503, "down");
  EXPECT_THAT(listTraceTagsImpl({}, *client, {}),
              HasError("jaegerclient tapwires: HTTP 503: down"));
  // The second service fails: the first one's findings are dropped with the call.
  store->failService("tapwire-rtp", 500, "rtp index down");
  EXPECT_THAT(listTraceTagsImpl({}, *client, {}),
              HasError("jaegerclient search_traces: HTTP 500: rtp index down"));
  // The values tool searches the same services, so it fails on the same one.
  EXPECT_THAT(listTraceTagValuesImpl({}, *client, {.TagName = "voip.caller.number"}),
              HasError("jaegerclient search_traces: HTTP 500: rtp index down"));
}

TEST_F(TraceTagsTest, ValuesComeOnceInFirstSeenOrder) {
  auto got = listTraceTagValuesImpl(
      {}, *client, {.TagName = "voip.caller.number", .Start = kHourAgo, .End = kNowText});
  ASSERT_TRUE(got.has_value()) << got.error().text;
  // Services in order (fraud, rtp, sip), traces newest first; 5511987654321 is found under
  // tapwire-rtp first and not again under tapwire-sip; Voip.Caller.Number does not count.
  EXPECT_THAT(got->Values, ElementsAre("5511911112222", "11987654321", "5511987654321",
                                       "5511955554444", "5511900000001", "9011115551234"));
  // Total counts distinct values, the same six as listed.
  EXPECT_EQ(got->Total, 6);
  EXPECT_FALSE(got->Truncated);

  // Tag names are matched exactly, so this capitalized key finds its own value. No End is given
  // here.
  EXPECT_THAT(listTraceTagValuesImpl(
                  {}, *client,
                  {.TagName = "Voip.Caller.Number", .Tapwire = "tapwire-sip", .Start = kHourAgo}),
              IsOkAnd(Field(&ListTraceTagValuesResult::Values, ElementsAre("5511987654321"))));
}

TEST_F(TraceTagsTest, FiltersChooseTracesAndValuesComeFromAllTheirSpans) {
  // The operation and the tag choose the traces; the asked-for tag is then read from every span of
  // those traces.
  auto got =
      listTraceTagValuesImpl({}, *client,
                             {.TagName = "rtp.mos_avg",
                              .Tapwire = "tapwire-sip",
                              .Operation = "voip.call.sip.request",
                              .Tags = std::map<std::string, std::string>{{"sip.method", "BYE"}},
                              .Start = kHourAgo,
                              .End = kNowText});
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_THAT(got->Values, ElementsAre("4.1", "3.9"));  // the RTP spans of the call with a BYE
  // The tag filter is sent as a percent-encoded JSON object.
  EXPECT_THAT(store->targets(),
              ElementsAre("/api/traces?" + kWindowQuery +
                          "&operation=voip.call.sip.request&service=tapwire-sip" + kStartQuery +
                          "&tags=%7B%22sip.method%22%3A%22BYE%22%7D"));

  // Numbers are shown as the client writes them; an empty operation is not sent.
  store->clearRequests();
  EXPECT_THAT(listTraceTagValuesImpl(
                  {}, *client,
                  {.TagName = "voip.callee.number",
                   .Tapwire = "tapwire-sip",
                   .Operation = "",
                   .Tags = std::map<std::string, std::string>{{"voip.call.state", "completed"},
                                                              {"operation_id", "op-alpha"}},
                   .Start = kHourAgo,
                   .End = kNowText}),
              IsOkAnd(Field(&ListTraceTagValuesResult::Values,
                            ElementsAre("3000", "5.551234e+06", "1115551234"))));
  // Exactly one search was sent, and it has no operation parameter.
  EXPECT_THAT(store->targets(), ElementsAre(::testing::Not(::testing::HasSubstr("operation="))));
}

TEST_F(TraceTagsTest, ValuesArePaged) {
  // The newest 200 calls of the busy window have 200 distinct callees.
  const std::string start = unixText(fakejaeger::busyStart(kNow));
  // One second past the end, so that cutting to whole seconds cannot leave the last busy trace
  // outside the window.
  const std::string end = unixText(fakejaeger::busyEnd(kNow) + std::chrono::seconds(1));
  // Asks for one page of callee numbers from tapwire-sip in the busy window.
  auto page = [&](std::int64_t offset, std::int64_t limit) {
    return listTraceTagValuesImpl({}, *client,
                                  {.TagName = "voip.callee.number",
                                   .Tapwire = "tapwire-sip",
                                   .Start = start,
                                   .End = end,
                                   .Limit = limit,
                                   .Offset = offset});
  };
  auto all = page(0, 0);  // limit 0 reads as 500
  ASSERT_TRUE(all.has_value()) << all.error().text;
  ASSERT_THAT(all->Values, SizeIs(200));
  // The newest trace's callee comes first.
  EXPECT_EQ(all->Values.front(), "20000");
  // All 200 values fit under the default, so nothing is cut.
  EXPECT_FALSE(all->Truncated);

  struct Case {
    std::int64_t offset;
    std::int64_t limit;
    std::size_t first;  // index into all->Values
    std::size_t count;
    bool truncated;
  };
  // Traced: offset 0 with limit 50 leaves 150 values unread, so the page is truncated. Offset 180
  // holds only indexes 180 to 199, so it returns 20 values. Offset 200 is past the end and returns
  // none. Offset -5 reads from the start. Limit -1 at offset 199 still returns the one remaining
  // value.
  const Case cases[] = {
      {0, 50, 0, 50, true},   {150, 50, 150, 50, false}, {180, 50, 180, 20, false},
      {200, 50, 0, 0, false}, {-5, 10, 0, 10, true},     {199, -1, 199, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + " limit " + std::to_string(c.limit));
    auto got = page(c.offset, c.limit);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    // Total counts the whole set, whatever the page.
    EXPECT_EQ(got->Total, 200);
    EXPECT_EQ(got->Truncated, c.truncated);
    // The expected page is the matching slice of the full list fetched above.
    const auto from = all->Values.begin() + static_cast<std::ptrdiff_t>(c.first);
    EXPECT_THAT(got->Values, ElementsAreArray(std::vector<std::string>(
                                 from, from + static_cast<std::ptrdiff_t>(c.count))));
  }
}

}  // namespace
}  // namespace tapwire::tools

/*
 * Checks searchTracesImpl and the registered search_traces tool against one in-process fake trace
 * store that holds a generated VoIP dataset placed around a whole-second now. Most tests call the
 * search directly through the fixture's search helper, then read the store's request log, decoded
 * into query maps, to see which requests went out and in what order. Others go through an
 * mcpserver::Server via callTool to see the JSON a client gets, hints and notes included. Paging
 * is tested by feeding next_end back as end until has_more is false, then comparing what came back
 * with what the store holds.
 */
#include "internal/mcp/tools/trace_search.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <time.h>

#include "internal/mcp/tools/timeexpr.hpp"
#include "internal/mcp/tools/trace_scan.hpp"
#include "internal/platform/jaegerclient/client.hpp"
#include "lib/fiber/fiber.hpp"
#include "testutil/fakejaeger/server.hpp"
#include "testutil/jaeger_search.hpp"
#include "testutil/matchers.hpp"

namespace tapwire::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testutil::HasError;
using testutil::IsOk;

// The scan budget that 0 stands for, so direct searches read as far as the tool does by default;
// cases that must stop early pass smaller budgets such as 90, 100 or 250.
constexpr std::uint32_t kBudget = 500;

// Declared here because tests above its definition call it; each call registers the tool on a
// fresh server.
nlohmann::json callTool(const std::string& storeURL, std::uint32_t budget, const std::string& args);
// Floored to whole seconds and computed once, so the dataset's trace starts and the fake store's
// clock (setNow) share one anchor for the whole run.
const Instant kNow = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

// One fake store for the whole program, with its request log cleared before each test.
class SearchTracesTest : public ::testing::Test {
 protected:
  // Runs once per suite: the dataset is generated from kNow, and the client points at the fake
  // store's own url.
  static void SetUpTestSuite() {
    store = new fakejaeger::Server(fakejaeger::voipDataset(kNow));
    store->setNow(kNow);
    client = new jaegerclient::Client(store->url());
  }
  // The client goes first because it was created against the store's url.
  static void TearDownTestSuite() {
    delete client;
    delete store;
  }
  // Runs before each test, so an intercept or failing service left by an earlier test does not
  // change this test's replies, and every request count starts from zero. Blocks inside one test
  // still clear the log themselves.
  void SetUp() override {
    store->clearFaults();
    store->clearRequests();
  }

  // Passes a default-constructed stop_token, which never reports a stop, and the header's defaults
  // for the rest: the default store request bound, no answer byte bound, no hints object (so these
  // answers carry no hint) and no separate rank budget.
  static base::Result<SearchTracesResult> search(const SearchTracesInput& in,
                                                 std::uint32_t budget = kBudget) {
    return searchTracesImpl({}, *client, budget, in);
  }

  // The dataset keeps starts in microseconds. This turns one into an Instant, so expectations such
  // as "one microsecond below busy.19" can be built and formatted with timeTextNano.
  static Instant startOf(std::string_view label) {
    return Instant(std::chrono::microseconds(store->dataset().byLabel(label).start()));
  }
  static std::string idOf(std::string_view label) {
    return store->dataset().byLabel(label).traceID;
  }

  // The trace store requests sent so far, each as its decoded query parameters.
  static std::vector<std::map<std::string, std::string>> searches() {
    std::vector<std::map<std::string, std::string>> out;
    for (const fakejaeger::Request& r : store->requests()) {
      // Only trace searches are kept: service listings and operation look-ups also land in the log
      // and would shift the indexes the tests compare.
      if (r.path == "/api/traces") out.push_back(decodeQuery(r.query));
    }
    return out;
  }

  // Splits on '&' and then on each pair's first '='. A pair with no '=' maps to "", and a key sent
  // twice keeps its last value. Tests read "service", "tags", "limit" and "end" from the result.
  static std::map<std::string, std::string> decodeQuery(std::string_view q) {
    // Undoes form encoding: '+' becomes a space and "%XX" becomes the byte with that hex value, so
    // the JSON in "tags" can be compared as text or parsed. A '%' with fewer than two characters
    // after it is copied as it stands.
    auto unescape = [](std::string_view s) {
      std::string out;
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
          out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size()) {
          out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          out += s[i];
        }
      }
      return out;
    };
    std::map<std::string, std::string> out;
    while (!q.empty()) {
      const std::size_t amp = q.find('&');
      const std::string_view pair = q.substr(0, amp);
      const std::size_t eq = pair.find('=');
      out[unescape(pair.substr(0, eq))] =
          eq == std::string_view::npos ? "" : unescape(pair.substr(eq + 1));
      // An npos from find means the last pair has just been read, so the loop ends on an empty
      // view.
      q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    }
    return out;
  }

  // Raw pointers shared by every test of the suite; SetUpTestSuite sets them and TearDownTestSuite
  // frees them.
  static fakejaeger::Server* store;
  static jaegerclient::Client* client;
};

fakejaeger::Server* SearchTracesTest::store = nullptr;
jaegerclient::Client* SearchTracesTest::client = nullptr;

// Time texts are written in the local zone; this keeps the expectations readable.
const bool kUtc = [] {
  // setenv and tzset run while kUtc is initialised at program start, before any test builds a time
  // text; the bool exists only to carry the call.
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

// A nullopt Traces, which is how an empty answer comes back, gives an empty list, so an empty page
// compares as no ids.
std::vector<std::string> idsOf(const SearchTracesResult& r) {
  std::vector<std::string> out;
  if (r.Traces) {
    for (const TraceSummary& s : *r.Traces) out.push_back(s.TraceID);
  }
  return out;
}

// The property that paging exists for: following next_end from the first page until has_more
// is false offers every trace of the window that passes the filters, and nothing else.
TEST_F(SearchTracesTest, PagingBackwardsOffersEveryMatchOfTheWindow) {
  const std::string busyFrom = timeTextNano(fakejaeger::busyStart(kNow));
  const std::string busyTo = timeTextNano(fakejaeger::busyEnd(kNow));
  const std::string hourAgo = timeTextNano(kNow - std::chrono::hours(1));
  const std::string now = timeTextNano(kNow);
  // Each case is worked out twice: directly from the store, to learn every match of the window,
  // and then through paging. The two sets must be equal.
  struct Case {
    std::string name;
    SearchTracesInput in;
    std::uint32_t budget = kBudget;
  };
  const Case cases[] = {
      {"one service, pages of 20", {.Tapwire = "tapwire-sip", .Start = busyFrom, .End = busyTo}},
      {"one service, pages that split two traces of one start",
       {.Tapwire = "tapwire-sip", .Start = busyFrom, .End = busyTo, .Limit = 19}},
      {"every service, more traces per page than the limit",
       {.Start = busyFrom, .End = busyTo, .Limit = 20}},
      {"every service, services of unlike density, one trace of each per page",
       {.Start = hourAgo, .End = now, .Limit = 2}},
      {"a threshold walks several store pages per call",
       {.Tapwire = "tapwire-sip", .Start = busyFrom, .End = busyTo, .Limit = 7, .MosLt = 2.0}},
      {"a walk cut short by the budget",
       {.Start = busyFrom, .End = busyTo, .Limit = 30, .DurationGtS = 50},
       90},
      {"a number found by substring on every service",
       {.Number = "1000001",
        .MatchMode = "contains",
        .Start = busyFrom,
        .End = busyTo,
        .Limit = 4}},
      {"the number phase alone fills the page; the prefixed number comes from the scan",
       {.Number = "1115551234", .Start = hourAgo, .End = now, .Limit = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything the store holds in the window, filtered the same way.
    std::vector<std::string> services;
    // With no tapwire, the expected set spans every service the store lists, as the search does.
    if (c.in.Tapwire) {
      services.push_back(*c.in.Tapwire);
    } else {
      auto listed = client->Tapwires({});
      ASSERT_THAT(listed, IsOk());
      services = *listed;
    }
    std::set<std::string> want;
    for (const std::string& service : services) {
      // requestTags gives the tags the search sends and passesFilters applies the client-side
      // filters, so the expected set passes the same filters. The limit of 100000 asks for the
      // whole window in one answer per service.
      auto all = testutil::searchTraces(
          *client, {.service = service,
                    .tags = requestTags(c.in),
                    .start = *parseTime(*c.in.Start, std::optional<Instant>()).value(),
                    .end = *parseTime(*c.in.End, std::optional<Instant>()).value(),
                    .limit = 100000});
      ASSERT_THAT(all, IsOk());
      for (const auto& t : *all) {
        if (passesFilters(traceToSummary(t.TraceID, t.Spans), c.in)) want.insert(t.TraceID);
      }
    }

    std::set<std::string> got;
    SearchTracesInput in = c.in;
    int pages = 0;
    // The 400-page cap ends the loop if has_more never clears, so a fault fails the expectations
    // instead of hanging.
    while (pages < 400) {
      ++pages;
      auto page = search(in, c.budget);
      ASSERT_THAT(page, IsOk());
      const auto ids = idsOf(*page);
      // A Limit of 0 or below stands for 20, so 20 is the bound then.
      EXPECT_LE(ids.size(), static_cast<std::size_t>(in.Limit > 0 ? in.Limit : 20));
      EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "a repeat";
      got.insert(ids.begin(), ids.end());
      // has_more and next_end come together. has_more with an empty next_end would send an empty
      // end on the next page.
      EXPECT_EQ(page->HasMore, !page->NextEnd.empty());
      if (!page->HasMore) break;
      // An end that did not move would ask for the same page forever.
      ASSERT_NE(page->NextEnd, in.End) << "no progress";
      in.End = page->NextEnd;
    }
    // A case that fits on one page would not exercise paging. want holding at least two traces
    // keeps an empty window from passing.
    EXPECT_GT(pages, 1) << "the case should need more than one page";
    EXPECT_GT(want.size(), 1u);
    EXPECT_EQ(got, want);
  }
}

// busy.0 is the newest busy trace and busy.N counts back in time, so a page that keeps the newest
// 20 holds busy.0 to busy.19 in that order.
TEST_F(SearchTracesTest, PlainSearchReadsOnePageAndMarksTheNext) {
  const std::string from = timeTextNano(fakejaeger::busyStart(kNow));
  const std::string to = timeTextNano(fakejaeger::busyEnd(kNow));
  {
    SCOPED_TRACE("limit 20: the store is asked for one more, which stays out of the page");
    // A Limit of -3 counts as 20, so the store is asked for 21 traces; the 21st only tells that
    // more exist.
    auto r = search({.Tapwire = "tapwire-sip", .Start = from, .End = to, .Limit = -3});
    ASSERT_THAT(r, IsOk());
    const auto sent = searches();
    ASSERT_THAT(sent, SizeIs(1));
    EXPECT_EQ(sent[0].at("limit"), "21");
    EXPECT_EQ(sent[0].at("service"), "tapwire-sip");
    EXPECT_EQ(sent[0].count("tags"), 0u);
    std::vector<std::string> want;
    for (int n = 0; n < 20; ++n) want.push_back(idOf("busy." + std::to_string(n)));
    EXPECT_THAT(idsOf(*r), ElementsAreArray(want));
    EXPECT_TRUE(r->HasMore);
    // One microsecond below the oldest start read, fraction kept: parseTime reads it back.
    const Instant below = startOf("busy.19") - std::chrono::microseconds(1);
    // The store's end is inclusive, so an end one microsecond below busy.19's start leaves out
    // busy.19 and everything newer.
    EXPECT_EQ(r->NextEnd, timeTextNano(below));
    EXPECT_THAT(r->NextEnd, HasSubstr("."));
    EXPECT_EQ(parseTime(r->NextEnd, std::optional<Instant>()).value(), below);
  }
  {
    SCOPED_TRACE("limit 19: busy.18 and busy.19 share a start and the store's cut splits them");
    store->clearRequests();
    // Worked through: limit 19 asks for 20, and the 20th trace read is busy.19. It shares
    // busy.18's start, so busy.18 leaves this page too (18 kept), and next_end is that shared
    // start, which the next page reads again.
    ASSERT_EQ(startOf("busy.18"), startOf("busy.19"));
    auto r = search({.Tapwire = "tapwire-sip", .Start = from, .End = to, .Limit = 19});
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(searches().at(0).at("limit"), "20");
    // The next page ends at that start itself and returns both; this one leaves busy.18 to it.
    std::vector<std::string> want;
    for (int n = 0; n < 18; ++n) want.push_back(idOf("busy." + std::to_string(n)));
    EXPECT_THAT(idsOf(*r), ElementsAreArray(want));
    EXPECT_EQ(r->NextEnd, timeTextNano(startOf("busy.18")));
  }
}

// Expected order: for each candidate number, the caller searches come first and then the callee
// searches, each over every service in listing order, and the general scan comes last. The fetch
// size is 200 with one service and 67 with three; the scan asks one more.
TEST_F(SearchTracesTest, NumberPhaseAsksEachCandidateAsCallerThenCalleeOnEveryService) {
  struct Want {
    std::string service;
    std::string tags;
    std::string limit;
  };
  struct Case {
    SearchTracesInput in;
    std::vector<Want> want;  // the searches, in order
  };
  // The last hour holds too few traces to fill a page, so the general scan reads one.
  const std::string hourAgo = timeTextNano(kNow - std::chrono::hours(1));
  const std::string now = timeTextNano(kNow);
  const std::string caller = R"({"voip.caller.number":")";
  const std::string callee = R"({"voip.callee.number":")";
  // In the third case a number search replaces a caller tag given in tags: the caller search sends
  // only the number, the callee search keeps the given caller tag, and the scan sends that tag
  // alone.
  const Case cases[] = {
      {{.Number = "5511987654321", .Start = hourAgo, .End = now},
       {{"tapwire-fraud", caller + R"(5511987654321"})", "67"},
        {"tapwire-rtp", caller + R"(5511987654321"})", "67"},
        {"tapwire-sip", caller + R"(5511987654321"})", "67"},
        {"tapwire-fraud", callee + R"(5511987654321"})", "67"},
        {"tapwire-rtp", callee + R"(5511987654321"})", "67"},
        {"tapwire-sip", callee + R"(5511987654321"})", "67"},
        {"tapwire-fraud", caller + R"(11987654321"})", "67"},
        {"tapwire-rtp", caller + R"(11987654321"})", "67"},
        {"tapwire-sip", caller + R"(11987654321"})", "67"},
        {"tapwire-fraud", callee + R"(11987654321"})", "67"},
        {"tapwire-rtp", callee + R"(11987654321"})", "67"},
        {"tapwire-sip", callee + R"(11987654321"})", "67"},
        // the general scan, one trace more than the fetch size
        {"tapwire-fraud", "", "68"},
        {"tapwire-rtp", "", "68"},
        {"tapwire-sip", "", "68"}}},
      {{.Tapwire = "tapwire-sip", .Number = "55", .Start = hourAgo, .End = now},
       {{"tapwire-sip", caller + R"(55"})", "200"},
        {"tapwire-sip", callee + R"(55"})", "200"},
        {"tapwire-sip", "", "201"}}},
      {{.Tapwire = "tapwire-sip",
        .Tags = std::map<std::string, std::string>{{"voip.caller.number", "100"}},
        .Number = "200",
        .Start = hourAgo,
        .End = now},
       {{"tapwire-sip", caller + R"(200"})", "200"},
        {"tapwire-sip", R"({"voip.callee.number":"200","voip.caller.number":"100"})", "200"},
        {"tapwire-sip", caller + R"(100"})", "201"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.in.Number);
    store->clearRequests();
    ASSERT_THAT(search(c.in), IsOk());
    const auto sent = searches();
    // Equal sizes are asserted first, so the per-index checks below cannot read past the end of
    // either list.
    ASSERT_EQ(sent.size(), c.want.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(sent[i].at("service"), c.want[i].service);
      EXPECT_EQ(sent[i].count("tags") ? sent[i].at("tags") : "", c.want[i].tags);
      EXPECT_EQ(sent[i].at("limit"), c.want[i].limit);
    }
  }
}

// A non-empty operation_id overrides an operation_id entry in tags on every request. An empty or
// absent one leaves the tags entry as given.
TEST_F(SearchTracesTest, OperationIdReplacesTheTagOnEveryRequest) {
  const std::map<std::string, std::string> tags = {{"operation_id", "x"},
                                                   {"voip.call.state", "failed"}};
  struct Case {
    std::optional<std::string> operationID;
    std::string want;
  };
  const Case cases[] = {
      {"t1", R"({"operation_id":"t1","voip.call.state":"failed"})"},
      {"", R"({"operation_id":"x","voip.call.state":"failed"})"},
      {std::nullopt, R"({"operation_id":"x","voip.call.state":"failed"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operationID.value_or("absent"));
    store->clearRequests();
    ASSERT_THAT(search({.OperationID = c.operationID, .Tags = tags, .Number = "100"}), IsOk());
    const auto sent = searches();
    // Three services, each with a caller search, a callee search and one scan page, make nine
    // requests.
    ASSERT_THAT(sent, SizeIs(9));  // two number searches and a page, over three services
    for (const auto& q : sent) {
      auto want = nlohmann::json::parse(c.want);
      auto got = nlohmann::json::parse(q.at("tags"));
      // The number phase adds its own caller or callee key, so those keys are dropped before the
      // rest is compared.
      got.erase("voip.caller.number");
      got.erase("voip.callee.number");
      EXPECT_EQ(got, want);
    }
  }
}

// With a threshold the general scan walks back page by page: until the matches fill the
// limit, a page holds all that remains, or the budget is spent.
TEST_F(SearchTracesTest, ThresholdWalksBackUntilLimitOrBudget) {
  // busy.N has MOS 1.5 + (N % 30) / 10: one in thirty is below 1.6, twenty in all.
  const SearchTracesInput in = {.Tapwire = "tapwire-sip",
                                .Start = timeTextNano(fakejaeger::busyStart(kNow)),
                                .End = timeTextNano(fakejaeger::busyEnd(kNow)),
                                .MosLt = 1.6};
  {
    // With the default limit of 20 the scan asks for 201 per page. Each next page ends one
    // microsecond below the 200th trace read, busy.199 and then busy.399. The matches busy.0,
    // busy.30, … busy.570 make twenty, and the last lies on the third page.
    SCOPED_TRACE("the twentieth match lies on the third page");
    auto r = search(in);
    ASSERT_THAT(r, IsOk());
    const auto sent = searches();
    ASSERT_THAT(sent, SizeIs(3));
    for (const auto& q : sent) EXPECT_EQ(q.at("limit"), "201");
    EXPECT_EQ(sent[0].at("end"), std::to_string(fakejaeger::micros(fakejaeger::busyEnd(kNow))));
    EXPECT_EQ(sent[1].at("end"), std::to_string(fakejaeger::micros(startOf("busy.199")) - 1));
    EXPECT_EQ(sent[2].at("end"), std::to_string(fakejaeger::micros(startOf("busy.399")) - 1));
    std::vector<std::string> want;
    for (int n = 0; n < 600; n += 30) want.push_back(idOf("busy." + std::to_string(n)));
    EXPECT_THAT(idsOf(*r), ElementsAreArray(want));
    // The third page held the rest of the window: nothing more to page to.
    EXPECT_FALSE(r->HasMore);
    EXPECT_EQ(r->NextEnd, "");
  }
  {
    // The two pages read busy.0 to busy.399 and hold the 14 matches busy.0 to busy.390; the next
    // page would start below busy.399.
    SCOPED_TRACE("a budget of 250 stops after the second page");
    store->clearRequests();
    auto r = search(in, 250);
    ASSERT_THAT(r, IsOk());
    EXPECT_THAT(searches(), SizeIs(2));
    EXPECT_THAT(idsOf(*r), SizeIs(14));
    EXPECT_TRUE(r->HasMore);
    EXPECT_EQ(r->NextEnd, timeTextNano(startOf("busy.399") - std::chrono::microseconds(1)));
  }
  {
    // No MOS is below 1.0. With a budget of 100, one page is read and the answer is empty yet
    // has_more, and covered and note say how far the scan got.
    SCOPED_TRACE("no match before the budget runs out");
    store->clearRequests();
    SearchTracesInput none = in;
    none.MosLt = 1.0;
    auto r = search(none, 100);
    ASSERT_THAT(r, IsOk());
    EXPECT_THAT(searches(), SizeIs(1));
    EXPECT_EQ(r->Traces, std::nullopt);
    EXPECT_TRUE(r->HasMore);
    EXPECT_EQ(r->NextEnd, timeTextNano(startOf("busy.99") - std::chrono::microseconds(1)));
    auto json = record::encode(*r);
    ASSERT_THAT(json, IsOk());
    EXPECT_EQ(json->dump(),
              R"({"covered":{"from":")" + r->NextEnd + R"(","to":")" +
                  timeTextNano(fakejaeger::busyEnd(kNow)) +
                  R"(","traces_read":100},"has_more":true,"next_end":")" + r->NextEnd +
                  R"(","note":"read only the newest 100 traces of the window (see covered); )"
                  R"(older ones may match: repeat with end=next_end, or narrow by tapwire, )"
                  R"(operation, tags or a later start","traces":null})");
  }
  {
    SCOPED_TRACE("the walk reaches the start of the window");
    // With a budget of 99 the page reads busy.0 to busy.98; busy.99 shares busy.98's start,
    // which is the window's start, so the next page would end there.
    store->clearRequests();
    // The window now starts at busy.99's start, which busy.98 shares, so a page of 99 traces
    // reaches that start without reading busy.99.
    SearchTracesInput tail = in;
    tail.Start = timeTextNano(startOf("busy.99"));
    tail.Limit = 5;
    auto r = search(tail, 99);
    ASSERT_THAT(r, IsOk());
    EXPECT_THAT(searches(), SizeIs(1));
    EXPECT_THAT(idsOf(*r),
                ElementsAre(idOf("busy.0"), idOf("busy.30"), idOf("busy.60"), idOf("busy.90")));
    EXPECT_TRUE(r->HasMore);
    // next_end equals the window's start, so the next page's window is that one instant, where
    // busy.99 lies.
    EXPECT_EQ(r->NextEnd, *tail.Start);
  }
}

TEST_F(SearchTracesTest, OrderByDurationRanksEveryTraceTheBudgetReads) {
  const SearchTracesInput in{.Tapwire = "tapwire-sip",
                             .Start = timeTextNano(fakejaeger::busyStart(kNow)),
                             .End = timeTextNano(fakejaeger::busyEnd(kNow)),
                             .Limit = 5,
                             .OrderBy = "duration"};
  auto r = search(in);
  ASSERT_THAT(r, IsOk());
  // Five pages of 100 (busy.0 to busy.499), up to the budget; busy.N lasts 10 + N % 50
  // seconds. Equal durations come in the reverse of the store's order.
  EXPECT_THAT(searches(), SizeIs(5));
  // The longest, 59 seconds, fall on N = 49, 99, …, 499. With ties reversed the oldest comes
  // first, and the limit keeps five.
  EXPECT_THAT(idsOf(*r), ElementsAre(idOf("busy.499"), idOf("busy.449"), idOf("busy.399"),
                                     idOf("busy.349"), idOf("busy.299")));
  EXPECT_TRUE(r->HasMore);
  // next_end sits just below the oldest trace read, so the next page starts where the ranking
  // stopped and does not offer the ranked traces again.
  EXPECT_EQ(r->NextEnd, timeTextNano(startOf("busy.499") - std::chrono::microseconds(1)));
  ASSERT_TRUE(r->Covered.has_value());
  EXPECT_EQ(r->Covered->TracesRead, 500u);

  // A ranking budget of its own reads further than a filtered search may, which pages on:
  // here the whole window of 600 busy traces.
  auto ranked =
      searchTracesImpl({}, *client, kBudget, in, kDefaultStoreRequestsPerCall, 0, nullptr, 800);
  ASSERT_THAT(ranked, IsOk());
  EXPECT_FALSE(ranked->Covered.has_value());
  EXPECT_FALSE(ranked->HasMore);
  // The same rank budget does not widen an unsorted search. A DurationGtS of 1e9 seconds lets no
  // trace through, so the scan runs up to the scan budget of 500 and reports that in Covered.
  SearchTracesInput filtered = in;
  filtered.OrderBy.reset();
  filtered.DurationGtS = 1e9;
  auto paged = searchTracesImpl({}, *client, kBudget, filtered, kDefaultStoreRequestsPerCall, 0,
                                nullptr, 800);
  ASSERT_THAT(paged, IsOk());
  ASSERT_TRUE(paged->Covered.has_value());
  EXPECT_EQ(paged->Covered->TracesRead, 500u);
}

TEST_F(SearchTracesTest, FailuresAndEmptyAnswers) {
  const std::string busyFrom = timeTextNano(fakejaeger::busyStart(kNow));
  {
    // Both times are parsed before any request, start before end. " x " is reported as "x", so the
    // text is trimmed before parsing.
    SCOPED_TRACE("a bad end sends nothing; a bad start is reported first");
    EXPECT_THAT(search({.End = "yesterday"}),
                HasError(R"(end: cannot parse "yesterday" as RFC3339, relative (now-1h, -30m) )"
                         "or Unix seconds"));
    EXPECT_THAT(search({.Start = " x ", .End = "yesterday"}),
                HasError(StartsWith(R"(start: cannot parse "x")")));
    EXPECT_THAT(store->requests(), IsEmpty());
  }
  {
    SCOPED_TRACE("listing the services fails");
    // With no tapwire the first request is the service listing, and failNext makes that one fail.
    store->failNext(500, "boom");
    EXPECT_THAT(search({}), HasError("jaegerclient tapwires: HTTP 500: boom"));
  }
  {
    SCOPED_TRACE("a search of the number phase fails after others succeeded");
    store->clearRequests();
    store->failService("tapwire-sip", 503, "overloaded");
    EXPECT_THAT(search({.Number = "100"}),
                HasError("jaegerclient search_traces: HTTP 503: overloaded"));
    // Services come in listing order: fraud and rtp answer, and sip's failure ends the search with
    // the client's error unchanged.
    EXPECT_THAT(searches(), SizeIs(3));  // fraud and rtp, then sip
    store->clearFaults();
  }
  {
    SCOPED_TRACE("a page of the walk answers garbage");
    store->clearRequests();
    int n = 0;
    store->intercept([&n](const fakejaeger::Request& req) -> std::optional<fakejaeger::Reply> {
      // Only the second trace search gets the broken body; the search fails with the client's
      // prefix, and no third request follows.
      if (req.path == "/api/traces" && ++n == 2) return fakejaeger::Reply{200, "{not json", false};
      return std::nullopt;
    });
    EXPECT_THAT(search({.Tapwire = "tapwire-sip",
                        .Start = busyFrom,
                        .End = timeTextNano(fakejaeger::busyEnd(kNow)),
                        .MosLt = 1.6}),
                HasError(StartsWith("jaegerclient search_traces: ")));
    EXPECT_THAT(searches(), SizeIs(2));
    store->clearFaults();
  }
  {
    SCOPED_TRACE("an empty tapwire is sent without a service, and the store refuses it");
    store->clearRequests();
    EXPECT_THAT(search({.Tapwire = ""}),
                HasError("jaegerclient search_traces: HTTP 400: " +
                         fakejaeger::errorBody(400, "parameter 'service' is required")));
    // An empty Tapwire counts as a named service, not an absent one: no listing is made, and the
    // only request carries the limit of 21 and no service parameter.
    EXPECT_THAT(store->targets(), ElementsAre("/api/traces?limit=21"));
  }
  {
    SCOPED_TRACE("the store lists only its own services");
    store->clearRequests();
    store->intercept([](const fakejaeger::Request& req) -> std::optional<fakejaeger::Reply> {
      if (req.path == "/api/services")
        return fakejaeger::Reply{200, R"({"data":["jaeger-query","jaeger"]})", false};
      return std::nullopt;
    });
    // A listing holding only these names leads to no trace search at all. The only request is the
    // listing, and the answer is empty without has_more.
    auto r = search({.Number = "100", .MosLt = 3});
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->Traces, std::nullopt);
    EXPECT_FALSE(r->HasMore);
    EXPECT_THAT(store->targets(), ElementsAre("/api/services"));
    store->clearRequests();
    // Through the tool, the empty answer says why, from the listing the search made.
    EXPECT_THAT(callTool(store->url(), kBudget, R"({"number":"100","mos_lt":3})").value("hint", ""),
                StartsWith("the trace store lists no tapwire"));
    // The hint comes from the listing the search already made, so giving it costs no further
    // request.
    EXPECT_THAT(store->targets(), ElementsAre("/api/services"));
    store->clearFaults();
  }
}

// Calls search_traces through a server, the way a client does, and returns the structured
// answer (or the error text as {"error": …}).
nlohmann::json callTool(const std::string& storeURL, std::uint32_t budget,
                        const std::string& args) {
  // Each call builds a new server with a new client, so nothing the tool remembers carries over
  // from one callTool to the next.
  mcpserver::Server server({"tapwire-mcp", "test"});
  AddSearchTracesTool(server, std::make_shared<jaegerclient::Client>(storeURL), budget,
                      kDefaultStoreRequestsPerCall);
  mcpserver::SessionState session;
  auto reply = fiber::call([&] {
    return server.handle(
        session, "tools/call",
        nlohmann::json::parse(R"({"name":"search_traces","arguments":)" + args + "}"), {});
  });
  // A failure of handle itself becomes {"error": message}. A tool error comes inside the reply
  // with isError, and its text is in the first content item.
  if (!reply) return {{"error", reply.error().message}};
  auto json = nlohmann::json::parse(*reply);
  if (json.contains("isError")) return {{"error", json["content"][0]["text"]}};
  return json["structuredContent"];
}

// A trace without MOS has no mos_min, which is read here as 0.0. In both directions every such
// trace must come after all rated ones, with at least two rated traces first.
TEST_F(SearchTracesTest, RankingByMosPutsTracesWithoutMosLast) {
  // The last hour holds answered and poor calls with MOS and failed or cancelled ones without.
  for (std::string dir : {"asc", "desc"}) {
    SCOPED_TRACE(dir);
    auto r = callTool(store->url(), kBudget,
                      R"({"tapwire":"tapwire-sip","operation":"voip.call","order_by":"mos",)"
                      R"("start":"-1h","limit":50,"order_dir":")" +
                          dir + R"("})");
    ASSERT_TRUE(r["traces"].is_array()) << r;
    std::vector<double> mos;
    for (const auto& t : r["traces"]) mos.push_back(t.value("mos_min", 0.0));
    const auto firstUnrated = std::find(mos.begin(), mos.end(), 0.0);
    ASSERT_GE(firstUnrated - mos.begin(), 2) << r;
    EXPECT_TRUE(std::all_of(firstUnrated, mos.end(), [](double m) { return m == 0; })) << r;
    if (dir == "asc") {
      EXPECT_TRUE(std::is_sorted(mos.begin(), firstUnrated)) << r;
    } else {
      // For "desc" the rated part is walked backwards: rbegin, moved past the unrated tail, starts
      // at the last rated value. That reversed run must ascend, so the rated part descends.
      EXPECT_TRUE(std::is_sorted(mos.rbegin() + (mos.end() - firstUnrated), mos.rend())) << r;
    }
  }
}

// A scan that stops before the window's start says what it read, so that a short or empty
// page is not taken for "no more"; one that read the whole window says nothing more.
TEST_F(SearchTracesTest, StoppedScansSayWhatTheyCovered) {
  // The busy period of tapwire-sip as argument text, shared by the first three cases.
  const std::string window = R"("tapwire":"tapwire-sip","start":")" +
                             timeTextNano(fakejaeger::busyStart(kNow)) + R"(","end":")" +
                             timeTextNano(fakejaeger::busyEnd(kNow)) + R"(")";
  struct Case {
    std::string name;
    std::string args;
    std::uint32_t budget;
    std::uint64_t read;  // 0: no coverage member
    std::string noteStart;
  };
  // Against the busy window of 600 traces, a budget of 1000 lets the ranking read to the window's
  // start. The last hour is read whole within 100, and limit 2 with mos_lt 2 fills the page before
  // the budget runs out, so these cases carry no coverage.
  const Case cases[] = {
      {"a threshold nothing meets", "{" + window + R"(,"mos_lt":1.0})", 100, 100,
       "read only the newest 100 traces of the window"},
      {"a ranking over part of the window", "{" + window + R"(,"order_by":"mos","limit":3})", 100,
       100, "ranked only the newest 100 traces of the window"},
      {"a ranking over the whole window", "{" + window + R"(,"order_by":"mos","limit":3})", 1000, 0,
       ""},
      {"a threshold over the last hour", R"({"tapwire":"tapwire-sip","start":"-1h","mos_lt":1})",
       100, 0, ""},
      {"a full page is no stop", "{" + window + R"(,"mos_lt":2,"limit":2})", 100, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = callTool(store->url(), c.budget, c.args);
    ASSERT_FALSE(r.contains("error")) << r;
    if (c.read == 0) {
      EXPECT_FALSE(r.contains("covered")) << r;
      EXPECT_FALSE(r.contains("note")) << r;
      continue;
    }
    ASSERT_TRUE(r.contains("covered")) << r;
    EXPECT_EQ(r["covered"]["traces_read"], c.read);
    // What was read runs from covered.from, which is next_end, up to the window's end.
    EXPECT_EQ(r["covered"]["from"], r["next_end"]);
    EXPECT_EQ(r["covered"]["to"], timeTextNano(fakejaeger::busyEnd(kNow)));
    EXPECT_THAT(r["note"].get<std::string>(), StartsWith(c.noteStart));
    EXPECT_THAT(r["note"].get<std::string>(), HasSubstr("end=next_end"));
  }
}

// Limits and paging across services: the limit is met when the store holds that many, a search
// by an exact number that found everything says so, and no trace comes on two pages.
TEST_F(SearchTracesTest, PagesMeetTheLimitAndNeverRepeat) {
  {
    SCOPED_TRACE("every service asked for the whole limit");
    // Across every service a limit of 200 is met with 200 distinct traces, so the services' shares
    // add up to the limit and no trace repeats.
    auto r = callTool(store->url(), kBudget, R"({"start":"-3h","limit":200})");
    ASSERT_TRUE(r["traces"].is_array()) << r;
    std::set<std::string> ids;
    for (const auto& t : r["traces"]) ids.insert(t["trace_id"]);
    EXPECT_EQ(ids.size(), 200u);
    EXPECT_EQ(r["traces"].size(), 200u);
  }
  {
    SCOPED_TRACE("an exact number found in full");
    // An exact number found in full carries neither has_more nor next_end, since omitEmpty drops
    // false and "".
    auto r = callTool(store->url(), kBudget,
                      R"({"number":"11987654321","match_mode":"exact","start":"-3h"})");
    ASSERT_EQ(r["traces"].size(), 1u) << r;
    EXPECT_EQ(r["traces"][0]["trace_id"], idOf("call.poor"));
    EXPECT_FALSE(r.contains("has_more")) << r;
    EXPECT_FALSE(r.contains("next_end")) << r;
  }
  // This local array hides the fixture's searches() inside this test.
  const std::string searches[] = {
      R"("tags":{"voip.call.state":"completed"},"limit":7)",
      R"("limit":13)",
      R"("operation":"voip.call","limit":40)",
  };
  for (const std::string& args : searches) {
    SCOPED_TRACE(args);
    std::map<std::string, int> seen;
    std::string end;
    int pages = 0;
    // Follows next_end from a "-3h" start. Each trace must come on exactly one page, more than 50
    // must come in all, and fewer than 200 pages must do it.
    for (; pages < 200; ++pages) {
      auto r = callTool(store->url(), kBudget,
                        "{" + args + R"(,"start":"-3h")" +
                            (end.empty() ? std::string() : R"(,"end":")" + end + R"(")") + "}");
      ASSERT_FALSE(r.contains("error")) << r;
      if (r["traces"].is_array()) {
        for (const auto& t : r["traces"]) ++seen[t["trace_id"]];
      }
      if (!r.value("has_more", false)) break;
      end = r["next_end"];
    }
    EXPECT_LT(pages, 200);
    EXPECT_GT(seen.size(), 50u);
    for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
  }
}

// Each case finds its labelled trace by id among the page, since other traces may come first, and
// checks the summary fields the question needs.
TEST_F(SearchTracesTest, SummariesCarryWhatTheQuestionNeeds) {
  struct Case {
    std::string args;
    std::string label;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {R"({"number":"5511987654321","match_mode":"exact","start":"-1h","tapwire":"tapwire-sip"})",
       "call.answered",
       {{"sensor", "10.1.0.11"}, {"trunk", "10.9.0.1"}}},
      {R"({"tapwire":"tapwire-fraud","operation":"voip.fraud.alert","start":"-1h"})",
       "fraud.hfr",
       {{"fraud_rule", "high_failure_rate"}, {"fraud_key", "10.1.0.11"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = callTool(store->url(), kBudget, c.args);
    ASSERT_TRUE(r["traces"].is_array()) << r;
    const nlohmann::json* found = nullptr;
    for (const auto& t : r["traces"]) {
      if (t["trace_id"] == idOf(c.label)) found = &t;
    }
    ASSERT_NE(found, nullptr) << r;
    for (const auto& [k, v] : c.want) EXPECT_EQ(found->value(k, ""), v) << *found;
    // Fraud traces must also carry fraud_value and fraud_threshold; their values are not fixed
    // here.
    if (c.label.starts_with("fraud")) {
      EXPECT_TRUE(found->contains("fraud_value")) << *found;
      EXPECT_TRUE(found->contains("fraud_threshold")) << *found;
    }
  }
}

// An empty answer names what the store does not know, with what the caller probably meant.
TEST_F(SearchTracesTest, EmptyAnswersNameWhatDoesNotExist) {
  // A hint is matched as a prefix, so cases can stop before parts that depend on the data, such as
  // the near values or the window's dates.
  struct Case {
    std::string args;
    std::string hint;  // empty: none
  };
  const Case cases[] = {
      {R"({"tapwire":"sip","start":"-1h"})",
       R"(no tapwire "sip" in the trace store; near: tapwire-sip)"},
      {R"({"tapwire":"Tapwire-Fraud","start":"-1h"})",
       R"(no tapwire "Tapwire-Fraud" in the trace store; near: tapwire-fraud)"},
      {R"({"tapwire":"tapwire-sip","operation_id":"OP-ALPHA","start":"-1h"})",
       R"(no operation_id "OP-ALPHA" in the 100 newest traces of tapwire-sip; near: op-alpha)"},
      {R"({"tapwire":"tapwire-fraud","operation":"voip.fraud.alrt","start":"-1h"})",
       R"(no operation "voip.fraud.alrt" among the operations of tapwire-fraud; near: )"
       R"(voip.fraud.alert)"},
      {R"({"tapwire":"nothing-like-it","start":"-1h"})",
       R"(no tapwire "nothing-like-it" in the trace store)"},
      // Without a tapwire: every tapwire's operations, and the newest traces of those that
      // have the operation.
      {R"({"operation":"voip.cal","start":"-1h"})",
       R"(no operation "voip.cal" among the operations of any tapwire; near: voip.call)"},
      {R"({"operation":"voip.call","operation_id":"OP-ALPHA","start":"-1h"})",
       R"(no operation_id "OP-ALPHA" in the )"},
      // A tag key no span carries, and a value in the wrong case.
      {R"({"tapwire":"tapwire-sip","tags":{"voip.call.status":"failed"},"start":"-1h"})",
       R"(no tag "voip.call.status" on the spans in the 100 newest traces of tapwire-sip; )"
       R"(near: voip.call.state)"},
      {R"({"tapwire":"tapwire-sip","tags":{"voip.call.state":"FAILED"},"start":"-1h"})",
       R"(no voip.call.state value "FAILED" in the 100 newest traces of tapwire-sip; near: )"},
      // Names that all exist but match nothing together in the window: what to try next.
      {R"({"tapwire":"tapwire-sip","operation":"voip.call","start":"2001-01-01T00:00:00Z",)"
       R"("end":"2001-01-02T00:00:00Z"})",
       "the names given exist in the store, but no trace of tapwire-sip between 2001-01-0"},
      {R"({"tapwire":"tapwire-sip","start":"2001-01-01T00:00:00Z","end":"2001-01-02T00:00:00Z"})",
       "no trace of tapwire-sip between 2001-01-0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = callTool(store->url(), kBudget, c.args);
    ASSERT_FALSE(r.contains("error")) << r;
    EXPECT_TRUE(r["traces"].is_null()) << r;
    EXPECT_THAT(r.value("hint", ""), StartsWith(c.hint));
    // Where every name exists, the hint also ends with what to change.
    if (c.hint.starts_with("the names")) {
      EXPECT_THAT(r.value("hint", ""), EndsWith("matched every filter: widen the window, loosen "
                                                "a threshold, or drop a filter"));
    }
  }
}

// The look-ups behind a hint are few, remembered between calls of one tool, and left out when
// the call's store request budget has no room for them.
TEST_F(SearchTracesTest, HintLookUpsAreRememberedAndBudgeted) {
  // One server serves both calls, so they share the tool's remembered look-ups. The operation
  // matches nothing exactly, which leads to /operations look-ups.
  const std::string args = R"({"operation":"voip.cal","start":"-1h"})";
  mcpserver::Server server({"tapwire-mcp", "test"});
  AddSearchTracesTool(server, std::make_shared<jaegerclient::Client>(store->url()), kBudget,
                      kDefaultStoreRequestsPerCall);
  auto hintOf = [&](mcpserver::Server& s) {
    mcpserver::SessionState session;
    auto reply = fiber::call([&] {
      return s.handle(session, "tools/call",
                      nlohmann::json::parse(R"({"name":"search_traces","arguments":)" + args + "}"),
                      {});
    });
    EXPECT_TRUE(reply.has_value());
    return nlohmann::json::parse(*reply)["structuredContent"].value("hint", "");
  };
  auto lookUps = [&] {
    std::size_t n = 0;
    for (const std::string& t : store->targets())
      if (t.ends_with("/operations")) ++n;
    return n;
  };
  store->clearRequests();
  EXPECT_THAT(hintOf(server), StartsWith(R"(no operation "voip.cal")"));
  // The first call needs at least one look-up; the second needs none, as the tool keeps the
  // answers.
  const std::size_t first = lookUps();
  EXPECT_GE(first, 1u);
  store->clearRequests();
  EXPECT_THAT(hintOf(server), StartsWith(R"(no operation "voip.cal")"));
  EXPECT_EQ(lookUps(), 0u) << "the second call asks the store again";

  // A budget the search itself uses up leaves no room for a hint: the answer comes without.
  mcpserver::Server tight({"tapwire-mcp", "test"});
  const std::size_t services = store->dataset().services.size();
  // A request bound of the service count plus one leaves the search no room for look-ups, so the
  // answer has no hint, and the requests sent stay within that bound.
  AddSearchTracesTool(tight, std::make_shared<jaegerclient::Client>(store->url()), kBudget,
                      static_cast<std::uint32_t>(services + 1));
  store->clearRequests();
  EXPECT_EQ(hintOf(tight), "");
  EXPECT_LE(store->targets().size(), services + 1);
}

TEST_F(SearchTracesTest, ToolAnswersThroughTheServer) {
  // Returns the raw reply text of handle, whose JSON holds isError and content on a tool error and
  // structuredContent otherwise.
  auto call = [](mcpserver::Server& server, std::string args) {
    mcpserver::SessionState session;
    return fiber::call([&] {
      return server.handle(
          session, "tools/call",
          nlohmann::json::parse(R"({"name":"search_traces","arguments":)" + args + "}"), {});
    });
  };
  {
    SCOPED_TRACE("no store configured");
    mcpserver::Server server({"tapwire-mcp", "test"});
    // With no client the tool is still registered, and a call fails with the configuration message
    // before any request.
    AddSearchTracesTool(server, nullptr, 0, kDefaultStoreRequestsPerCall);
    auto reply = call(server, "{}");
    ASSERT_TRUE(reply.has_value());
    auto json = nlohmann::json::parse(*reply);
    EXPECT_EQ(json["isError"], true);
    EXPECT_EQ(json["content"][0]["text"], "jaeger: MCP_JAEGER_ADDR not configured");
  }
  {
    SCOPED_TRACE("a search through the tool, output schema and all");
    mcpserver::Server server({"tapwire-mcp", "test"});
    // A budget of 0 here counts as 500.
    AddSearchTracesTool(server, std::make_shared<jaegerclient::Client>(store->url()), 0,
                        kDefaultStoreRequestsPerCall);
    auto reply = call(server, R"({"tapwire":"tapwire-sip","number":"11987654321",)"
                              R"("match_mode":"exact","start":"-1h"})");
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    auto json = nlohmann::json::parse(*reply);
    ASSERT_FALSE(json.contains("isError")) << *reply;
    const auto& traces = json["structuredContent"]["traces"];
    ASSERT_EQ(traces.size(), 1u) << *reply;
    EXPECT_EQ(traces[0]["trace_id"], idOf("call.poor"));
    EXPECT_EQ(traces[0]["mos_min"], 2.8);
    EXPECT_EQ(traces[0]["silence_ratio_max"], 0.4);
    // The store holds this callee number as a JSON number, and the summary carries that number's
    // printed text.
    EXPECT_EQ(traces[0]["callee_number"], "5.551234e+06");  // a JSON number in the store
  }
}

}  // namespace
}  // namespace tapwire::tools

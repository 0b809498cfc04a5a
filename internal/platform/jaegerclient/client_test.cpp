/*
 * Tests Client against a fake store: each test starts a FakeHttp that gives a fixed status and
 * body, or a handler's reply, builds a Client on its url, calls one method and checks both the
 * result or its exact error text and the request the store recorded. Tests that reuse one store
 * across cases read requests().back(), the newest request. Search is driven through
 * testutil::searchTraces, whose result is matched as a list.
 */
#include "internal/platform/jaegerclient/client.hpp"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/fake_http.hpp"
#include "testutil/jaeger_search.hpp"
#include "testutil/matchers.hpp"

namespace tapwire::jaegerclient {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testutil::FakeHttp;
using testutil::HasError;
using testutil::IsOkAnd;

// A traces answer with an empty data list, which every search case expects to decode as no traces.
constexpr std::string_view kEmpty = R"({"data":[],"total":0,"limit":0,"offset":0,"errors":null})";
// The body the API sends with its 404 for an unknown trace; the trailing newline is part of the
// expected "HTTP 404: <body>" text, so the body must pass through unchanged.
constexpr std::string_view kNotFound =
    R"({"data":null,"total":0,"limit":0,"offset":0,"errors":[{"code":404,"msg":"trace not found"}]})"
    "\n";
// Two traces, so GetTrace answers t1, the first, whatever ID was asked for.
constexpr std::string_view kTwoTraces =
    R"({"data":[{"traceID":"t1","spans":[{"spanID":"a"}]},{"traceID":"t2","spans":[]}]})";

using namespace std::chrono_literals;
// Its microsecond count, 1704067200000000, is what the start bound in the search cases must show.
constexpr Instant kNewYear = std::chrono::sys_days{2024y / 1 / 1};

TEST(JaegerClientTest, AddressKeepsItsPrefixAndLosesTrailingSlashes) {
  FakeHttp store(200, R"({"data":["tapwire-sip"]})");
  struct Case {
    std::string suffix;
    std::string prefix;  // what remains of the suffix
  };
  // Trailing slashes are dropped and a path prefix is kept, so "///" leaves no prefix and
  // "/jaeger/" leaves "/jaeger".
  const Case cases[] = {
      {"", ""},
      {"///", ""},
      {"/jaeger", "/jaeger"},
      {"/jaeger/", "/jaeger"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    Client client(store.url() + c.suffix);
    EXPECT_EQ(client.baseURL(), store.url() + c.prefix);
    ASSERT_THAT(client.Tapwires({}), IsOkAnd(ElementsAre("tapwire-sip")));
    const auto req = store.requests().back();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, c.prefix + "/api/services");
    EXPECT_EQ(req.header("Accept"), "application/json");
  }
}

TEST(JaegerClientTest, TapwiresDropsTheStoresOwnServices) {
  // Only "jaeger" exactly and names beginning "jaeger-" are dropped; "jaegerx" lacks the hyphen
  // and "Jaeger" differs in case, so both stay in the store's order.
  FakeHttp store(200, R"({"data":["jaeger-query","tapwire-sip","jaeger","jaegerx","Jaeger"]})");
  Client client(store.url());
  EXPECT_THAT(client.Tapwires({}), IsOkAnd(ElementsAre("tapwire-sip", "jaegerx", "Jaeger")));
}

TEST(JaegerClientTest, OperationsNameTheServiceAsOnePathSegment) {
  struct Case {
    std::string service;
    std::string body;
    std::string target;
    std::vector<std::string> want;
  };
  // The service is escaped as one path segment (space %20, slash %2F, "?" %3F), and a null data
  // list gives no operations rather than an error.
  const Case cases[] = {
      {"tapwire-sip",
       R"({"data":["voip.call","voip.register"],"total":2})",
       "/api/services/tapwire-sip/operations",
       {"voip.call", "voip.register"}},
      {"a b/c?", R"({"data":[],"total":0})", "/api/services/a%20b%2Fc%3F/operations", {}},
      {"gone", R"({"data":null,"total":0})", "/api/services/gone/operations", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    FakeHttp store(200, c.body);
    Client client(store.url());
    EXPECT_THAT(client.Operations({}, c.service), IsOkAnd(c.want));
    EXPECT_EQ(store.requests().back().target, c.target);
  }
  // A failing status still carries the operations prefix.
  FakeHttp failing(500, "boom");
  EXPECT_THAT(Client(failing.url()).Operations({}, "x"),
              HasError(StartsWith("jaegerclient operations: ")));
}

TEST(JaegerClientTest, SearchSendsSortedFormEncodedQuery) {
  FakeHttp store(200, std::string(kEmpty));
  Client client(store.url());
  struct Case {
    std::string name;
    SearchParams params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing given", {}, "/api/traces?limit=20"},
      {"negative limit", {.limit = -4}, "/api/traces?limit=20"},
      {"tags sorted",
       {.service = "tapwire-sip",
        .tags = {{"voip.caller.number", "100"}, {"operation_id", "t1"}},
        .limit = 5},
       "/api/traces?limit=5&service=tapwire-sip&tags=%7B%22operation_id%22%3A%22t1%22%2C%22voip."
       "caller.number%22%3A%22100%22%7D"},
      {"spaces and escapes",
       {.operation = "voip call", .tags = {{"note", "a<b & \"c\"\n"}}, .limit = 1},
       "/api/traces?limit=1&operation=voip+call&tags=%7B%22note%22%3A%22a%5Cu003cb+%5Cu0026+%5C%"
       "22c%5C%22%5Cn%22%7D"},
      {"empty tag value kept",
       {.tags = {{"k", ""}}},
       "/api/traces?limit=20&tags=%7B%22k%22%3A%22%22%7D"},
      {"bounds in microseconds",
       {.start = kNewYear, .end = kNewYear + 1s + 1900ns},
       "/api/traces?end=1704067201000001&limit=20&start=1704067200000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(testutil::searchTraces(client, c.params), IsOkAnd(IsEmpty()));
    EXPECT_EQ(store.requests().back().target, c.want);
  }
}

TEST(JaegerClientTest, TraceIDStaysOnePathSegment) {
  FakeHttp store(200, std::string(kTwoTraces));
  Client client(store.url());
  struct Case {
    std::string id;
    std::string want;
  };
  // Reserved characters, "%" and non-ASCII bytes are percent-encoded, and dot segments are encoded
  // too, so the path is never normalized into another endpoint.
  const Case cases[] = {
      {"4bf92f3577b34da6", "/api/traces/4bf92f3577b34da6"},
      {"a/b", "/api/traces/a%2Fb"},
      {"a?b#c", "/api/traces/a%3Fb%23c"},
      {"50%", "/api/traces/50%25"},
      {"a b", "/api/traces/a%20b"},
      {"caf\xC3\xA9", "/api/traces/caf%C3%A9"},
      {"..", "/api/traces/%2E%2E"},  // not resolved away to /api/
      {".", "/api/traces/%2E"},
      {"a/../b", "/api/traces/a%2F..%2Fb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = client.GetTrace({}, c.id);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->TraceID, "t1");  // the first of the answer's traces
    EXPECT_EQ(store.requests().back().target, c.want);
  }
}

TEST(JaegerClientTest, StoreAnswersBecomeErrors) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;            // after the prefix, for traces
    std::string wantServices;    // after the prefix, for the services
    std::string wantTrace = "";  // after the prefix, for one trace, when not want
  };
  // Each case is checked on three methods. Only the API's 404 body turns GetTrace into a not-found
  // message; a router's 404 stays an HTTP error. Services want strings, so a wrong type fails at
  // data[0] itself, while traces fail one level down at data[0].traceID.
  const std::vector<Case> cases = {
      {"server error", 500, "boom", "HTTP 500: boom", "HTTP 500: boom"},
      {"missing trace", 404, std::string(kNotFound), "HTTP 404: " + std::string(kNotFound),
       "HTTP 404: " + std::string(kNotFound),
       "no trace with ID abc in the window the store keeps; search_traces lists trace IDs"},
      // A router's 404 (a wrong path prefix) is no answer about the trace.
      {"no such path", 404, "404 page not found\n", "HTTP 404: 404 page not found\n",
       "HTTP 404: 404 page not found\n"},
      {"bad request", 400, "", "HTTP 400: ", "HTTP 400: "},
      {"not JSON", 200, "<html>", "invalid JSON: ", "invalid JSON: "},
      {"wrong type", 200, R"({"data":[{"traceID":5}]})",
       "decoding data[0].traceID: cannot decode number as string",
       "decoding data[0]: cannot decode object as string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttp store(c.status, c.body);
    Client client(store.url());
    EXPECT_THAT(client.Tapwires({}),
                HasError(StartsWith("jaegerclient tapwires: " + c.wantServices)));
    EXPECT_THAT(testutil::searchTraces(client, {}),
                HasError(StartsWith("jaegerclient search_traces: " + c.want)));
    EXPECT_THAT(client.GetTrace({}, "abc"),
                HasError(StartsWith("jaegerclient get_trace: " +
                                    (c.wantTrace.empty() ? c.want : c.wantTrace))));
  }
}

TEST(JaegerClientTest, EmptyTraceAnswerIsNotFound) {
  // An empty list, null data and a missing data member all mean the trace is absent, while a
  // search over the same bodies succeeds with no traces.
  for (std::string_view body : {R"({"data":[]})", R"({"data":null})", "{}"}) {
    SCOPED_TRACE(body);
    FakeHttp store(200, std::string(body));
    Client client(store.url());
    EXPECT_THAT(client.GetTrace({}, "a/b"),
                HasError("jaegerclient get_trace: no trace with ID a/b in the window the store "
                         "keeps; search_traces lists trace IDs"));
    // A 4096-byte ID is cut to its first 1024 bytes, then an ellipsis and its full length.
    EXPECT_THAT(client.GetTrace({}, std::string(4096, 'f')),
                HasError("jaegerclient get_trace: no trace with ID " + std::string(1024, 'f') +
                         "\u2026 (4096 bytes) in the window the store keeps; search_traces "
                         "lists trace IDs"));
    EXPECT_THAT(testutil::searchTraces(client, {}), IsOkAnd(IsEmpty()));
  }
}

// An empty ID would ask for the list of traces (/api/traces/) instead of one trace.
TEST(JaegerClientTest, EmptyTraceIDIsRefusedBeforeAnyRequest) {
  FakeHttp store(200, R"({"data":[]})");
  Client client(store.url());
  // The refusal happens before any request, which the empty record of requests proves.
  EXPECT_THAT(client.GetTrace({}, ""),
              HasError("jaegerclient get_trace: empty trace ID; search_traces lists trace IDs"));
  EXPECT_THAT(store.requests(), IsEmpty());
}

TEST(JaegerClientTest, TransportFailuresKeepTheClientsText) {
  // The constructor accepts this address; its parse error surfaces only when a request is made,
  // with the full request URL quoted.
  Client malformed("http://h:x");
  EXPECT_THAT(
      malformed.Tapwires({}),
      HasError(
          R"(jaegerclient tapwires: parse "http://h:x/api/services": invalid port ":x" after host)"));

  std::string closed;
  {
    FakeHttp gone(200, "");
    closed = gone.url();
  }
  Client refused(closed);
  EXPECT_THAT(refused.GetTrace({}, "abc"),
              HasError("jaegerclient get_trace: Get \"" + closed + "/api/traces/abc\": dial tcp " +
                       closed.substr(7) + ": connect: connection refused"));
}

TEST(JaegerClientTest, StalledStoreHitsTheTimeLimit) {
  FakeHttp store([](const FakeHttp::Request&) {
    FakeHttp::Reply r;
    r.mode = FakeHttp::Mode::Stall;
    return r;
  });
  // A 200ms limit against a store that never answers; the error names the wait for headers.
  Client client(store.url(), std::chrono::milliseconds(200));
  EXPECT_THAT(testutil::searchTraces(client, {}),
              HasError("jaegerclient search_traces: Get \"" + store.url() +
                       "/api/traces?limit=20\": context deadline exceeded (Client.Timeout "
                       "exceeded while awaiting headers)"));
}

TEST(JaegerClientTest, CancellationEndsTheRequest) {
  FakeHttp store([](const FakeHttp::Request&) {
    FakeHttp::Reply r;
    r.mode = FakeHttp::Mode::Stall;
    return r;
  });
  Client client(store.url());

  // A stop requested before the call fails it with "context canceled" and no request ever reaches
  // the store.
  std::stop_source early;
  early.request_stop();
  EXPECT_THAT(client.Tapwires(early.get_token()),
              HasError("jaegerclient tapwires: context canceled"));
  EXPECT_THAT(store.requests(), IsEmpty());

  std::stop_source source;
  // The canceller polls until the stalled request has arrived, then stops it, so the call must end
  // on cancellation rather than on the 15s limit; the jthread joins when the test ends.
  std::jthread canceller([&] {
    while (store.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    source.request_stop();
  });
  EXPECT_THAT(client.GetTrace(source.get_token(), "abc"),
              HasError("jaegerclient get_trace: context canceled"));
}

}  // namespace
}  // namespace tapwire::jaegerclient

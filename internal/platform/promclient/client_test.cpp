/*
 * Tests promclient::Client against FakeHttp, a local server that records each request and answers
 * either from a callback or with a fixed status and body. Most tests build a fresh store and
 * client per case, then check the requests the store saw and the result or error text the client
 * returned. The request tests pin the exact method, target, body and headers of each operation.
 * The error tests trace each status and body through to the text after the operation's label. The
 * last tests cover cancellation through the stop token and which addresses New accepts.
 */
#include "internal/platform/promclient/client.hpp"

#include <atomic>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/fake_http.hpp"
#include "testutil/matchers.hpp"

namespace tapwire::promclient {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ElementsAre;
using testing::FieldsAre;
using testing::StartsWith;
using testutil::FakeHttp;
using testutil::HasError;
using testutil::IsOk;
using testutil::IsOkAnd;

// The timestamp has a half second, so it decodes to 1700000000500 ms.
constexpr std::string_view kVector =
    R"({"status":"success","data":{"resultType":"vector","result":[)"
    R"({"metric":{"__name__":"up","job":"sip"},"value":[1700000000.5,"1"]}]}})";
// Two float points one minute apart, with values "1" and "2.5".
constexpr std::string_view kMatrix =
    R"({"status":"success","data":{"resultType":"matrix","result":[)"
    R"({"metric":{"job":"sip"},"values":[[1700000000,"1"],[1700000060,"2.5"]]}]}})";
// A scalar result is a single [time, value] pair rather than an array of series.
constexpr std::string_view kScalar =
    R"({"status":"success","data":{"resultType":"scalar","result":[1700000000,"1"]}})";

const Instant kT0{seconds(1700000000)};

// New fails only for text that does not parse; every address given here parses.
Client mustNew(const std::string& address) {
  auto c = New(address);
  EXPECT_THAT(c, IsOk());
  return std::move(*c);
}

// A store that answers each endpoint with a well-formed reply.
FakeHttp::Reply storeReply(const FakeHttp::Request& r) {
  FakeHttp::Reply reply;
  // "/query_range" is tested before "/query" because the latter is a substring of the former.
  // Anything not matched, metadata included, gets the metadata body.
  if (r.target.find("/query_range") != std::string::npos) {
    reply.body = kMatrix;
  } else if (r.target.find("/query") != std::string::npos) {
    reply.body = kVector;
  } else if (r.target.find("/label/") != std::string::npos) {
    reply.body = R"({"status":"success","data":["sip","rtp"]})";
  } else if (r.target.find("/series") != std::string::npos) {
    reply.body = R"({"status":"success","data":[{"__name__":"up","job":"sip"}]})";
  } else {
    reply.body = R"({"status":"success","data":{"up":[{"type":"gauge","help":"Up.","unit":""}]}})";
  }
  return reply;
}

TEST(ClientTest, SendsExactlyTheDocumentedRequests) {
  struct Case {
    std::string name;
    std::function<bool(const Client&)> call;  // true when the call succeeded
    std::string method;
    std::string target;
    std::string body;
  };
  // This is kT0 plus 250 ms as it appears on the wire.
  const std::string quarter = "1700000000.25";
  const Case cases[] = {
      {"instant",
       [](const Client& c) {
         return c.QueryInstant({}, "up", kT0 + milliseconds(250)).has_value();
       },
       "POST", "/api/v1/query", "query=up&time=" + quarter},
      {"instant without time",
       [](const Client& c) {
         return c.QueryInstant({}, R"(rate(x{job="a b"}[5m]))", {}).has_value();
       },
       "POST", "/api/v1/query", "query=rate%28x%7Bjob%3D%22a+b%22%7D%5B5m%5D%29"},
      {"range, 90 s step",
       [](const Client& c) {
         return c.QueryRange({}, "up", kT0, kT0 + seconds(3600), seconds(90)).has_value();
       },
       "POST", "/api/v1/query_range", "end=1700003600&query=up&start=1700000000&step=90"},
      {"range, 1.5 s step",
       [](const Client& c) {
         return c.QueryRange({}, "up", kT0, kT0 + seconds(3), milliseconds(1500)).has_value();
       },
       "POST", "/api/v1/query_range", "end=1700000003&query=up&start=1700000000&step=1.5"},
      {"label values, nothing optional",
       [](const Client& c) { return c.LabelValues({}, "__name__", {}, {}, {}).has_value(); }, "GET",
       "/api/v1/label/__name__/values", ""},
      // A dot segment would be resolved away and the request would go to /api/v1/values.
      {"label values of \"..\"",
       [](const Client& c) { return c.LabelValues({}, "..", {}, {}, {}).has_value(); }, "GET",
       "/api/v1/label/%2E%2E/values", ""},
      {"label values of \".\"",
       [](const Client& c) { return c.LabelValues({}, ".", {}, {}, {}).has_value(); }, "GET",
       "/api/v1/label/%2E/values", ""},
      {"label values, selectors and bounds",
       [](const Client& c) {
         return c.LabelValues({}, "job", {"up", R"(x{a="b"})"}, kT0, kT0 + seconds(60)).has_value();
       },
       "GET",
       "/api/v1/label/job/values?end=1700000060&match%5B%5D=up&match%5B%5D=x%7Ba%3D%22b%22%7D"
       "&start=1700000000",
       ""},
      {"series, end only",
       [](const Client& c) {
         return c.Series({}, {"up", "down"}, {}, kT0 + milliseconds(1)).has_value();
       },
       "POST", "/api/v1/series", "end=1700000000.001&match%5B%5D=up&match%5B%5D=down"},
      {"metadata, all metrics", [](const Client& c) { return c.Metadata({}, "", "").has_value(); },
       "GET", "/api/v1/metadata?limit=&metric=", ""},
      {"metadata, one metric", [](const Client& c) { return c.Metadata({}, "up", "").has_value(); },
       "GET", "/api/v1/metadata?limit=&metric=up", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttp store(storeReply);
    ASSERT_TRUE(c.call(mustNew(store.url())));
    const auto got = store.requests();
    // A successful POST is never followed by a GET.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].target, c.target);
    EXPECT_EQ(got[0].body, c.body);
    EXPECT_EQ(got[0].header("Content-Type"),
              c.method == "POST" ? "application/x-www-form-urlencoded" : "");
    // No Idempotency-Key header is sent, even with a POST.
    EXPECT_EQ(got[0].header("Idempotency-Key"), "");
  }
}

TEST(ClientTest, PathPrefixIsKept) {
  FakeHttp store(storeReply);
  // All three suffixes trim to "/prom".
  for (const std::string suffix : {"/prom", "/prom/", "/prom///"}) {
    SCOPED_TRACE(suffix);
    ASSERT_THAT(mustNew(store.url() + suffix).QueryInstant({}, "up", kT0), IsOk());
    EXPECT_EQ(store.requests().back().target, "/prom/api/v1/query");
  }
  // A bare "/" trims to an empty path, so no "//" appears in the target.
  ASSERT_THAT(mustNew(store.url() + "/").LabelValues({}, "job", {}, {}, {}), IsOk());
  EXPECT_EQ(store.requests().back().target, "/api/v1/label/job/values");
}

TEST(ClientTest, DecodesAnswers) {
  FakeHttp store(storeReply);
  const Client c = mustNew(store.url());
  // "1" becomes 1.0, and 1700000000.5 s becomes 1700000000500 ms.
  EXPECT_THAT(c.QueryInstant({}, "up", kT0),
              IsOkAnd(ElementsAre(
                  FieldsAre(LabelSet{{"__name__", "up"}, {"job", "sip"}}, 1.0, 1700000000500))));
  FakeHttp scalarStore(200, std::string(kScalar));
  // The scalar becomes a single sample with an empty label set.
  EXPECT_THAT(mustNew(scalarStore.url()).QueryInstant({}, "scalar(up)", kT0),
              IsOkAnd(ElementsAre(FieldsAre(LabelSet{}, 1.0, 1700000000000))));
  // storeReply ignores the parameters, so the bounds here only need to be valid.
  EXPECT_THAT(c.QueryRange({}, "up", kT0, kT0, seconds(60)),
              IsOkAnd(ElementsAre(FieldsAre(
                  LabelSet{{"job", "sip"}},
                  ElementsAre(FieldsAre(1700000000000, 1.0), FieldsAre(1700000060000, 2.5))))));
  EXPECT_THAT(c.LabelValues({}, "job", {}, {}, {}), IsOkAnd(ElementsAre("sip", "rtp")));
  EXPECT_THAT(c.Series({}, {"up"}, {}, {}),
              IsOkAnd(ElementsAre(LabelSet{{"__name__", "up"}, {"job", "sip"}})));
  auto meta = c.Metadata({}, "", "");
  ASSERT_THAT(meta, IsOk());
  EXPECT_THAT(meta->at("up"), ElementsAre(FieldsAre("gauge", "Up.", "")));
}

TEST(ClientTest, RefusedPostIsRetriedAsGet) {
  for (const int refusal : {403, 405, 501}) {
    SCOPED_TRACE(refusal);
    FakeHttp store([&](const FakeHttp::Request& r) {
      if (r.method == "POST") {
        FakeHttp::Reply no;
        no.status = refusal;
        // The refusal's body holds an error envelope that is never decoded, because the GET's
        // response replaces it.
        no.body = R"({"status":"error","errorType":"x","error":"no POST here"})";
        return no;
      }
      return storeReply(r);
    });
    const Client c = mustNew(store.url());
    EXPECT_THAT(c.Series({}, {"up"}, kT0, {}), IsOkAnd(testing::SizeIs(1)));
    const auto got = store.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, "/api/v1/series");
    // The GET target below carries the same encoded text that this POST sent as its body.
    EXPECT_EQ(got[0].body, "match%5B%5D=up&start=1700000000");
    EXPECT_EQ(got[1].method, "GET");
    EXPECT_EQ(got[1].target, "/api/v1/series?match%5B%5D=up&start=1700000000");
    EXPECT_EQ(got[1].body, "");
  }
}

TEST(ClientTest, OtherPostFailuresAreFinal) {
  // 404 is not a refusal status, so the POST's status error is final.
  FakeHttp store(404, "not found");
  EXPECT_THAT(mustNew(store.url()).QueryInstant({}, "up", kT0),
              HasError("promclient query: client_error: client error: 404"));
  EXPECT_EQ(store.requests().size(), 1u);
}

TEST(ClientTest, StoreAnswersBecomeErrorTexts) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // after "promclient query: "
  };
  const std::string fine = std::string(kVector);
  // A 5xx or 4xx other than 400/422 fails before the body is read, even when the body is valid. A
  // 400 or 422 shows the store's errorType and error, or is called inconsistent when the envelope
  // is not an error. The bad_response prefix marks envelope failures. The 204 case and the
  // success-without-data case fail later, in data decoding, so they carry no such prefix.
  const Case cases[] = {
      {503, "overloaded", "server_error: server error: 503"},
      {500, fine, "server_error: server error: 500"},
      {401, fine, "client_error: client error: 401"},
      {304, "", "bad_response: bad response code 304"},
      {400, R"({"status":"error","errorType":"bad_data","error":"parse error at char 4"})",
       "bad_data: parse error at char 4"},
      {422, R"({"status":"error","errorType":"execution","error":"too many samples"})",
       "execution: too many samples"},
      {200, R"({"status":"error","errorType":"timeout","error":"query timed out"})",
       "timeout: query timed out"},
      {400, fine, "bad_response: inconsistent body for response code"},
      {422, R"({"data":[]})", "bad_response: inconsistent body for response code"},
      {200, "", "bad_response: unexpected end of JSON input"},
      {204, "", "unexpected end of JSON input"},
      {200, R"({"status":"success"})", "unexpected end of JSON input"},
      {200, std::string(kMatrix), "the expression gives a range vector"},
      {200, R"({"status":"success","data":{"resultType":"string","result":[1,"a"]}})",
       R"(unexpected value type "string")"},
      {200, R"({"status":"success","data":{"resultType":"vector","result":[{"value":[1,2]}]}})",
       "sample value must be a quoted string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    FakeHttp store(c.status, c.body);
    EXPECT_THAT(mustNew(store.url()).QueryInstant({}, "up", kT0),
                HasError("promclient query: " + c.want));
  }
}

TEST(ClientTest, GarbageAndTruncatedBodiesFail) {
  // The decoder's wording differs between these bodies, so only the label is checked.
  const std::string bodies[] = {
      "<html>502 Bad Gateway</html>",
      std::string(kVector.substr(0, kVector.size() / 2)),
      std::string(kVector.substr(0, kVector.size() - 1)),
      "[]",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    FakeHttp store(200, body);
    EXPECT_THAT(mustNew(store.url()).QueryInstant({}, "up", kT0),
                HasError(StartsWith("promclient query: ")));
  }
  FakeHttp cut([](const FakeHttp::Request&) {
    FakeHttp::Reply reply;
    reply.body = kVector.substr(0, 30);
    // The body is cut off during transfer. The error lacks the bad_response prefix, so it comes
    // from reading the response, before envelope decoding.
    reply.mode = FakeHttp::Mode::Truncate;
    return reply;
  });
  EXPECT_THAT(mustNew(cut.url()).QueryInstant({}, "up", kT0),
              HasError("promclient query: unexpected EOF"));
}

TEST(ClientTest, EveryOperationNamesItselfInErrors) {
  FakeHttp store(503, "down");
  const Client c = mustNew(store.url());
  EXPECT_THAT(c.QueryRange({}, "up", kT0, kT0, seconds(60)),
              HasError("promclient query_range: server_error: server error: 503"));
  EXPECT_THAT(c.LabelValues({}, "job", {}, {}, {}),
              HasError("promclient label_values: server_error: server error: 503"));
  EXPECT_THAT(c.Series({}, {"up"}, {}, {}),
              HasError("promclient series: server_error: server error: 503"));
  EXPECT_THAT(c.Metadata({}, "", ""),
              HasError("promclient metadata: server_error: server error: 503"));

  FakeHttp vector(200, std::string(kVector));
  // A vector answer to a range query is refused and named by its type.
  EXPECT_THAT(mustNew(vector.url()).QueryRange({}, "up", kT0, kT0, seconds(60)),
              HasError("promclient query_range: unexpected result type model.Vector"));
}

TEST(ClientTest, WarningsChangeNothing) {
  // The warnings entry is ignored, and the data decodes as usual.
  FakeHttp store(200, R"({"status":"success","warnings":["partial answer"],"data":["a"]})");
  EXPECT_THAT(mustNew(store.url()).LabelValues({}, "job", {}, {}, {}), IsOkAnd(ElementsAre("a")));
}

TEST(ClientTest, StoreThatIsDown) {
  // Nothing is expected to listen on port 1. The error names the method and URL: POST for a query,
  // GET for label values.
  const Client c = mustNew("http://127.0.0.1:1");
  EXPECT_THAT(c.QueryInstant({}, "up", kT0),
              HasError("promclient query: Post \"http://127.0.0.1:1/api/v1/query\": dial tcp "
                       "127.0.0.1:1: connect: connection refused"));
  EXPECT_THAT(c.LabelValues({}, "job", {}, {}, {}),
              HasError("promclient label_values: Get \"http://127.0.0.1:1/api/v1/label/job/"
                       "values\": dial tcp 127.0.0.1:1: connect: connection refused"));
}

TEST(ClientTest, StopEndsTheCallWithContextCanceled) {
  for (const FakeHttp::Mode mode : {FakeHttp::Mode::Stall, FakeHttp::Mode::StallBody}) {
    SCOPED_TRACE(static_cast<int>(mode));
    FakeHttp store([&](const FakeHttp::Request&) {
      FakeHttp::Reply reply;
      reply.body = kVector.substr(0, 20);
      reply.mode = mode;
      return reply;
    });
    const Client c = mustNew(store.url());
    std::stop_source stop;
    std::atomic<bool> done{false};
    std::thread canceller([&] {
      while (!done && store.requests().empty()) std::this_thread::sleep_for(milliseconds(1));
      stop.request_stop();
    });
    // Stopping the token ends the call with "context canceled" under the operation's label.
    EXPECT_THAT(c.QueryRange(stop.get_token(), "up", kT0, kT0, seconds(60)),
                HasError("promclient query_range: context canceled"));
    done = true;
    canceller.join();
  }
}

TEST(NewTest, RefusesOnlyTextThatDoesNotParse) {
  // Each of these fails to parse, so New reports the parse error under the "promclient" label.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"http://prom:x", R"(promclient: parse "http://prom:x": invalid port ":x" after host)"},
      {"http://[::1:9090", R"(promclient: parse "http://[::1:9090": missing ']' in host)"},
      {"http://prom/%zz", R"(promclient: parse "http://prom/%zz": invalid URL escape "%zz")"},
      {"http://prom\t:9090",
       R"(promclient: parse "http://prom\t:9090": net/url: invalid control character in URL)"},
  };
  for (const auto& [address, want] : bad) {
    SCOPED_TRACE(address);
    EXPECT_THAT(New(address), HasError(std::string(want)));
  }
  // Without a scheme the text still parses; the requests are what fail.
  auto noScheme = New("localhost:9090");
  ASSERT_THAT(noScheme, IsOk());
  EXPECT_THAT(noScheme->QueryInstant({}, "up", kT0),
              HasError(StartsWith("promclient query: Post \"localhost:9090/api/v1/query\": "
                                  "unsupported protocol scheme \"localhost\"")));
  // An empty address leaves prefixURL empty, so requests use a bare path and fail on the empty
  // scheme.
  auto empty = New("");
  ASSERT_THAT(empty, IsOk());
  EXPECT_THAT(empty->Metadata({}, "", ""),
              HasError("promclient metadata: Get \"/api/v1/metadata?limit=&metric=\": "
                       "unsupported protocol scheme \"\""));
}

}  // namespace
}  // namespace tapwire::promclient

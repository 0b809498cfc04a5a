#include "lib/httpclient/client.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "lib/fiber/fiber.hpp"
#include "lib/httpclient/response_reader.hpp"
#include "testutil/fake_http.hpp"
#include "testutil/gzip.hpp"
#include "testutil/matchers.hpp"
#include "testutil/relay_proxy.hpp"

namespace httpclient {
namespace {

using testing::AllOf;
using testing::Field;
using testing::HasSubstr;
using testing::StartsWith;
using testutil::FakeHttp;
using testutil::HasError;
using testutil::IsOk;
using testutil::IsOkAnd;

Request req(Method method, std::string url, std::string body = "") {
  Request r;
  r.method = method;
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

// Requests a stop once the fake holds a request, so the stop lands while the call is under
// way; gives up if the call ends first, so a broken call fails instead of hanging.
class stopWhenReceived {
 public:
  stopWhenReceived(const FakeHttp& fake, std::stop_source& stop)
      : thread([&fake, &stop, this] {
          while (!done && fake.requests().empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          stop.request_stop();
        }) {}
  ~stopWhenReceived() {
    done = true;
    thread.join();
  }

 private:
  std::atomic<bool> done{false};
  std::thread thread;
};

// Where a case runs: on a plain thread, which the call blocks while a loop of the thread's
// own drives the exchange; or on a fiber of a served loop, which the call suspends; or on a
// fiber through an http proxy, where libcurl carries the exchange (as for https stores).
enum class Mode { Blocking, OnFiber, ThroughProxy };

class ClientTest : public testing::TestWithParam<Mode> {
 protected:
  ClientTest() {
    if (GetParam() != Mode::Blocking) loop_ = std::thread([this] { ioc_.run(); });
    if (GetParam() == Mode::ThroughProxy) {
      proxy_.emplace();
      setenv("http_proxy", proxy_->url().c_str(), 1);
    }
  }

  static Options opts() { return Options{}; }
  static bool proxied() { return GetParam() == Mode::ThroughProxy; }

  ~ClientTest() override {
    unsetenv("http_proxy");
    ioc_.stop();  // the loop's idle-connection timer would keep it running
    if (loop_.joinable()) loop_.join();
  }

  base::Result<Response> call(const Client& client, std::stop_token stop, const Request& r) {
    if (GetParam() == Mode::Blocking) return client.Do(stop, r);
    std::promise<base::Result<Response>> done;
    fiber::spawn(ioc_.get_executor(), [&] { done.set_value(client.Do(stop, r)); });
    return done.get_future().get();
  }

  std::optional<testutil::RelayProxy> proxy_;
  boost::asio::io_context ioc_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      ioc_.get_executor()};
  std::thread loop_;
};

INSTANTIATE_TEST_SUITE_P(Blocking, ClientTest, testing::Values(Mode::Blocking));
INSTANTIATE_TEST_SUITE_P(OnFiber, ClientTest, testing::Values(Mode::OnFiber));
INSTANTIATE_TEST_SUITE_P(ThroughProxy, ClientTest, testing::Values(Mode::ThroughProxy));

TEST_P(ClientTest, SendsTheRequestAsGiven) {
  FakeHttp fake([](const FakeHttp::Request&) {
    FakeHttp::Reply reply;
    reply.status = 201;
    reply.body = "made";
    reply.contentType = "text/plain; charset=utf-8";
    return reply;
  });
  Client client(opts());
  const Request post{Method::Post,
                     fake.url() + "/api/x?a=1",
                     {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Trace", "7"}},
                     "query=up&time=1.25"};
  EXPECT_THAT(call(client, {}, post),
              IsOkAnd(AllOf(Field(&Response::status, 201), Field(&Response::body, "made"),
                            Field(&Response::contentType, "text/plain; charset=utf-8"))));
  EXPECT_THAT(call(client, {}, req(Method::Get, fake.url() + "/api/y?b=%20", "")), IsOk());

  const auto got = fake.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/x?a=1");
  EXPECT_EQ(got[0].body, "query=up&time=1.25");
  EXPECT_EQ(got[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(got[0].header("x-trace"), "7");
  EXPECT_EQ(got[1].method, "GET");
  EXPECT_EQ(got[1].target, "/api/y?b=%20");
  EXPECT_EQ(got[1].body, "");
  for (const auto& r : got) {
    EXPECT_EQ(r.header("Accept-Encoding"), "");  // bodies travel uncompressed
    EXPECT_EQ(r.header("Expect"), "");
  }
}

TEST_P(ClientTest, ReusesConnectionsAcrossCallsAndThreads) {
  FakeHttp fake(200, "{}");
  Client client(opts());
  for (int i = 0; i < 5; ++i)
    ASSERT_THAT(call(client, {}, req(Method::Get, fake.url() + "/a")), IsOk());
  std::thread other(
      [&] { EXPECT_THAT(call(client, {}, req(Method::Post, fake.url() + "/b")), IsOk()); });
  other.join();
  EXPECT_EQ(fake.requests().size(), 6u);
  // Connections are kept per event loop: on plain threads, each thread has a loop of its own.
  EXPECT_EQ(fake.connections(), GetParam() == Mode::Blocking ? 2 : 1);
}

TEST_P(ClientTest, ConcurrentCallsAllGetTheirOwnAnswer) {
  FakeHttp fake([](const FakeHttp::Request& r) {
    FakeHttp::Reply reply;
    reply.body = r.target;
    return reply;
  });
  Client client(opts());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        EXPECT_THAT(call(client, {}, req(Method::Get, fake.url() + path)),
                    IsOkAnd(Field(&Response::body, path)));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fake.requests().size(), 100u);
  EXPECT_LE(fake.connections(), 4);
}

TEST_P(ClientTest, SurvivesTheServerClosingAnIdleConnection) {
  FakeHttp fake([](const FakeHttp::Request&) {
    FakeHttp::Reply reply;
    reply.body = "ok";
    reply.mode = FakeHttp::Mode::AnswerClose;
    return reply;
  });
  Client client(opts());
  for (int i = 0; i < 3; ++i)
    EXPECT_THAT(call(client, {}, req(Method::Post, fake.url() + "/q", "x=1")),
                IsOkAnd(Field(&Response::body, "ok")));
}

TEST_P(ClientTest, ReadsLargeBodiesWhole) {
  std::string big(5 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  FakeHttp fake(200, big);
  Client client(opts());
  auto got = call(client, {}, req(Method::Get, fake.url() + "/big"));
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(got->body == big);
  EXPECT_GE(got->body.capacity(), got->body.size() + 64);
}

TEST_P(ClientTest, TransportFailuresReadLikeGo) {
  Client client(opts());
  if (!proxied()) {  // through a proxy, the proxy dials and reports
    EXPECT_THAT(call(client, {}, req(Method::Post, "http://127.0.0.1:1/api/v1/query")),
                HasError(R"(Post "http://127.0.0.1:1/api/v1/query": dial tcp 127.0.0.1:1: )"
                         "connect: connection refused"));
  }
  EXPECT_THAT(call(client, {}, req(Method::Get, "http://h:x/a")),
              HasError(R"(parse "http://h:x/a": invalid port ":x" after host)"));
  EXPECT_THAT(call(client, {}, req(Method::Get, "localhost:9090/api")),
              HasError(R"(Get "localhost:9090/api": unsupported protocol scheme "localhost")"));
  EXPECT_THAT(call(client, {}, req(Method::Get, "ftp://h/x")),
              HasError(R"(Get "ftp://h/x": unsupported protocol scheme "ftp")"));
  EXPECT_THAT(call(client, {}, req(Method::Get, "/api/x")),
              HasError(R"(Get "/api/x": unsupported protocol scheme "")"));
  EXPECT_THAT(call(client, {}, req(Method::Get, "http:///api/x")),
              HasError(R"(Get "http:///api/x": http: no Host in request URL)"));
  if (proxied()) return;
  EXPECT_THAT(call(client, {}, req(Method::Get, "http://u:secret@127.0.0.1:1/")),
              HasError(StartsWith(R"(Get "http://u:xxxxx@127.0.0.1:1/": dial tcp)")));
  // A caller's long value in the URL shows only in part.
  const std::string url =
      "http://127.0.0.1:1/api/v1/label/" + std::string(1 << 20, 'a') + "/values";
  EXPECT_THAT(
      client.Do({}, req(Method::Get, url)),
      HasError(R"(Get ")" + url.substr(0, 1024) + "\u2026\" (" + std::to_string(url.size()) +
               R"( bytes): dial tcp 127.0.0.1:1: connect: connection refused)"));
}

TEST_P(ClientTest, BrokenAnswersReadLikeGo) {
  struct Case {
    FakeHttp::Mode mode;
    std::string want;
  };
  const Case cases[] = {
      {FakeHttp::Mode::Close, "Get \"URL\": EOF"},
      {FakeHttp::Mode::Truncate, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    FakeHttp fake([&](const FakeHttp::Request&) {
      FakeHttp::Reply reply;
      reply.body = "partial";
      reply.mode = c.mode;
      return reply;
    });
    const std::string url = fake.url() + "/x";
    SCOPED_TRACE(static_cast<int>(c.mode));
    std::string want = c.want;
    if (const auto at = want.find("URL"); at != std::string::npos) want.replace(at, 3, url);
    EXPECT_THAT(call(Client(opts()), {}, req(Method::Get, url)), HasError(want));
  }
}

// Answers framed in the less common ways HTTP/1.1 allows, and one that is not HTTP.
TEST_P(ClientTest, ReadsEveryFramingOfAnAnswer) {
  struct Case {
    std::string name;
    std::string wire;
    std::uint64_t limit;
    std::string want;  // the body, or "error: " and the start of the error after the URL
  };
  const Case cases[] = {
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n\r\n",
       0, "hello world"},
      {"interim answer first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0, "ok"},
      {"chunked over the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n\r\n",
       8, "error: response body larger than 8 bytes"},
      {"announced over the limit, sent in one piece",
       "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", 8,
       "error: response body larger than 8 bytes"},
      {"not HTTP", "garbage\r\n\r\n", 0, "error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttp fake([&](const FakeHttp::Request&) {
      FakeHttp::Reply reply;
      reply.mode = FakeHttp::Mode::Raw;
      reply.body = c.wire;
      return reply;
    });
    Options options = opts();
    options.maxBodyBytes = c.limit;
    const std::string url = fake.url() + "/x";
    auto got = call(Client(options), {}, req(Method::Get, url));
    if (c.want.starts_with("error: "))
      EXPECT_THAT(got, HasError(StartsWith("Get \"" + url + "\": " + c.want.substr(7))));
    else
      EXPECT_THAT(got, IsOkAnd(Field(&Response::body, c.want)));
  }
}

TEST_P(ClientTest, RefusesLineBreaksInHeaders) {
  FakeHttp fake(200, "{}");
  const std::string url = fake.url() + "/x";
  Request r = req(Method::Get, url);
  r.headers = {{"X-Scope-OrgID", "acme\r\nX-Admin: yes"}};
  EXPECT_THAT(
      call(Client(opts()), {}, r),
      HasError("Get \"" + url + "\": net/http: invalid header field value for \"X-Scope-OrgID\""));
  r.headers = {{"X-A\nB", "v"}};
  EXPECT_THAT(call(Client(opts()), {}, r), HasError(HasSubstr("invalid header field name")));
  EXPECT_TRUE(fake.requests().empty());
}

TEST_P(ClientTest, StopEndsTheCallWithContextCanceled) {
  for (const FakeHttp::Mode mode : {FakeHttp::Mode::Stall, FakeHttp::Mode::StallBody}) {
    SCOPED_TRACE(static_cast<int>(mode));
    FakeHttp fake([&](const FakeHttp::Request&) {
      FakeHttp::Reply reply;
      reply.body = "half";
      reply.mode = mode;
      return reply;
    });
    Client client(opts());
    std::stop_source stop;
    stopWhenReceived canceller(fake, stop);
    EXPECT_THAT(call(client, stop.get_token(), req(Method::Post, fake.url() + "/slow", "q=1")),
                HasError("context canceled"));
  }
}

TEST_P(ClientTest, StoppedBeforehandSendsNothing) {
  FakeHttp fake(200, "{}");
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THAT(call(Client(opts()), stop.get_token(), req(Method::Get, fake.url() + "/x")),
              HasError("context canceled"));
  EXPECT_TRUE(fake.requests().empty());
}

TEST_P(ClientTest, CanceledCallLeavesTheClientUsable) {
  int calls = 0;
  FakeHttp fake([&](const FakeHttp::Request&) {
    FakeHttp::Reply reply;
    reply.body = "ok";
    if (++calls == 1) reply.mode = FakeHttp::Mode::StallBody;
    return reply;
  });
  Client client(opts());
  std::stop_source stop;
  {
    stopWhenReceived canceller(fake, stop);
    EXPECT_THAT(call(client, stop.get_token(), req(Method::Get, fake.url() + "/x")),
                HasError("context canceled"));
  }
  EXPECT_THAT(call(client, {}, req(Method::Get, fake.url() + "/x")),
              IsOkAnd(Field(&Response::body, "ok")));
}

TEST_P(ClientTest, OverallTimeLimitEndsAStalledCall) {
  FakeHttp fake([](const FakeHttp::Request&) {
    FakeHttp::Reply reply;
    reply.mode = FakeHttp::Mode::Stall;
    return reply;
  });
  Options options = opts();
  options.timeout = std::chrono::milliseconds(50);
  const std::string url = fake.url() + "/x";
  EXPECT_THAT(call(Client(options), {}, req(Method::Get, url)),
              HasError("Get \"" + url +
                       "\": context deadline exceeded (Client.Timeout exceeded while awaiting "
                       "headers)"));
}

// Records what the observer is told.
class recordingObserver final : public Observer {
 public:
  void exchanged(const Request& request, const Exchange& result) const override {
    std::lock_guard lock(mu);
    seen.emplace_back(request.url, result);
  }
  mutable std::mutex mu;
  mutable std::vector<std::pair<std::string, Exchange>> seen;
};

TEST_P(ClientTest, SendsTheOptionsHeadersWithEveryRequestAndReportsEachCall) {
  FakeHttp fake([](const FakeHttp::Request& r) {
    FakeHttp::Reply reply;
    if (r.target == "/stall") reply.mode = FakeHttp::Mode::Stall;
    if (r.target == "/missing") reply.status = 404;
    return reply;
  });
  auto observer = std::make_shared<recordingObserver>();
  Options options;
  options.timeout = std::chrono::milliseconds(200);
  options.headers = {{"Authorization", "Bearer abc"}, {"X-Scope-OrgID", "acme"}};
  options.observer = observer;
  const Client client(options);
  Request get = req(Method::Get, fake.url() + "/ok");
  get.headers.push_back({"Accept", "application/json"});
  EXPECT_THAT(call(client, {}, get), IsOk());
  EXPECT_THAT(call(client, {}, req(Method::Post, fake.url() + "/missing", "q=1")), IsOk());
  EXPECT_FALSE(call(client, {}, req(Method::Get, fake.url() + "/stall")).has_value());
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(call(client, stopped.get_token(), req(Method::Get, fake.url() + "/ok")));
  // A proxy answers 502 for a store it cannot reach.
  auto refused = call(client, {}, req(Method::Get, "http://127.0.0.1:1/refused"));
  if (proxied())
    EXPECT_THAT(refused, IsOkAnd(Field(&Response::status, 502)));
  else
    EXPECT_FALSE(refused.has_value());

  const auto got = fake.requests();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.header("authorization"), "Bearer abc");
    EXPECT_EQ(r.header("x-scope-orgid"), "acme");
  }
  EXPECT_EQ(got[0].header("accept"), "application/json");

  using O = Exchange::Outcome;
  std::lock_guard lock(observer->mu);
  ASSERT_EQ(observer->seen.size(), 5u);
  const std::pair<O, int> want[] = {
      {O::Answered, 200},
      {O::Answered, 404},
      {O::TimedOut, 0},
      {O::Canceled, 0},
      proxied() ? std::pair{O::Answered, 502} : std::pair{O::Failed, 0}};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(observer->seen[i].first);
    EXPECT_EQ(observer->seen[i].second.outcome, want[i].first);
    EXPECT_EQ(observer->seen[i].second.status, want[i].second);
  }
}

TEST(HeaderFaultTest, RefusesNamesValuesAndHeadersTheClientOwns) {
  struct Case {
    std::string name;
    std::string value;
    std::string fault;  // empty: accepted
  };
  const Case cases[] = {
      {"Authorization", "Bearer x", ""},
      {"X-Scope-OrgID", "acme", ""},
      {"x_custom.1~!#$%&'*+^`|", "", ""},
      {"X-Tab", "a\tb", ""},
      {"", "v", "empty header name"},
      {"X Space", "v", "invalid header name \"X Space\""},
      {"X:Colon", "v", "invalid header name \"X:Colon\""},
      {"X-\xc3\xa9", "v", "invalid header name \"X-\xc3\xa9\""},
      {"Host", "h", "header \"Host\" is set by the client itself"},
      {"content-LENGTH", "1", "header \"content-LENGTH\" is set by the client itself"},
      {"Transfer-Encoding", "chunked", "header \"Transfer-Encoding\" is set by the client itself"},
      {"Connection", "close", "header \"Connection\" is set by the client itself"},
      {"X-Evil", "a\r\nHost: evil", "header \"X-Evil\": value holds CR, LF or NUL"},
      {"X-Evil", "a\nb", "header \"X-Evil\": value holds CR, LF or NUL"},
      {"X-Evil", std::string("a\0b", 3), "header \"X-Evil\": value holds CR, LF or NUL"},
      {"X-Ctl", "a\x01", "header \"X-Ctl\": value holds a control character"},
      {"X-Ctl", "a\x7f", "header \"X-Ctl\": value holds a control character"},
      {"X-Ctl", "a\x1b[31m", "header \"X-Ctl\": value holds a control character"},
      {"X-Utf8", "caf\xc3\xa9", ""},
      {"Accept-Encoding", "gzip", "header \"Accept-Encoding\" is set by the client itself"},
      {"te", "trailers", "header \"te\" is set by the client itself"},
      {"Expect", "100-continue", "header \"Expect\" is set by the client itself"},
      {"Upgrade", "h2c", "header \"Upgrade\" is set by the client itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(headerFault(c.name, c.value), c.fault);
  }
}

TEST_P(ClientTest, TakesTheProxyFromTheEnvironment) {
  FakeHttp proxy(200, "via proxy");
  ASSERT_EQ(setenv("http_proxy", proxy.url().c_str(), 1), 0);
  auto got =
      call(Client(opts()), {}, req(Method::Get, "http://store.invalid:9090/api/v1/query?query=up"));
  unsetenv("http_proxy");
  EXPECT_THAT(got, IsOkAnd(Field(&Response::body, "via proxy")));
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].sentTarget, "http://store.invalid:9090/api/v1/query?query=up");
  EXPECT_THAT(proxy.requests()[0].header("Host"), HasSubstr("store.invalid"));
}

TEST_P(ClientTest, FollowsRedirectsOnlyToTheSameSchemeHostAndPort) {
  FakeHttp elsewhere(200, "leaked");
  FakeHttp fake([&](const FakeHttp::Request& r) {
    FakeHttp::Reply reply;
    if (r.target == "/see-other") {
      reply.status = 303;
      reply.headers = {{"Location", "/final"}};
    } else if (r.target == "/keep") {
      reply.status = 307;
      reply.headers = {{"Location", "/final"}};
    } else if (r.target == "/away") {
      reply.status = 302;
      reply.headers = {{"Location", elsewhere.url() + "/steal"}};
    } else if (r.target.starts_with("/loop")) {
      reply.status = 302;
      reply.headers = {{"Location", "/loop" + std::to_string(r.target.size())}};
    } else {
      reply.body = r.method + " " + r.body;
    }
    return reply;
  });
  Client client(opts());
  EXPECT_THAT(call(client, {}, req(Method::Post, fake.url() + "/see-other", "q=1")),
              IsOkAnd(Field(&Response::body, "GET ")));
  EXPECT_THAT(call(client, {}, req(Method::Post, fake.url() + "/keep", "q=1")),
              IsOkAnd(Field(&Response::body, "POST q=1")));
  EXPECT_THAT(call(client, {}, req(Method::Get, fake.url() + "/away")),
              HasError("Get \"" + fake.url() + "/away\": redirect to \"" + elsewhere.url() +
                       "/steal\" refused: only the same scheme, host and port are followed"));
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_THAT(call(client, {}, req(Method::Get, fake.url() + "/loop")),
              HasError(testing::EndsWith(": stopped after 10 redirects")));
}

TEST_P(ClientTest, AnswersOverTheSizeLimitFailWithTheHint) {
  FakeHttp fake(200, std::string(4096, 'x'));
  Options options = opts();
  options.maxBodyBytes = 1000;
  options.bodyLimitHint = "; narrow it";
  const std::string url = fake.url() + "/big";
  EXPECT_THAT(call(Client(options), {}, req(Method::Get, url)),
              HasError("Get \"" + url + "\": response body larger than 1000 bytes; narrow it"));
  options.maxBodyBytes = 4096;
  EXPECT_THAT(call(Client(options), {}, req(Method::Get, url)), IsOk());
}

// One budget for the bodies every call reads at once: an answer that would take it over the
// limit fails its call with the hint, however the answer is framed, and what a call held is
// given back when it ends.
TEST_P(ClientTest, AnswersBeyondTheSharedBudgetFailWithTheHint) {
  FakeHttp::Writes writes = FakeHttp::Writes::Whole;
  FakeHttp fake([&](const FakeHttp::Request& r) {
    FakeHttp::Reply reply;
    reply.writes = writes;
    reply.body = std::string(r.target == "/big" ? 256 << 10 : 4 << 10, 'x');
    return reply;
  });
  Options options = opts();
  auto budget = std::make_shared<BodyBudget>(100 << 10);
  options.bodyBudget = budget;
  options.budgetHint = "; try again";
  const Client client(options);
  const std::string big = fake.url() + "/big";
  for (const FakeHttp::Writes w : {FakeHttp::Writes::Whole, FakeHttp::Writes::HeadThenBody,
                                   FakeHttp::Writes::Chunked, FakeHttp::Writes::Http10}) {
    SCOPED_TRACE(FakeHttp::name(w));
    writes = w;
    EXPECT_THAT(call(client, {}, req(Method::Get, fake.url() + "/small")), IsOk());
    EXPECT_THAT(call(client, {}, req(Method::Get, big)),
                HasError("Get \"" + big +
                         "\": answers being read would hold more than 102400 bytes; try again"));
    EXPECT_EQ(budget->held(), 0u);
  }
  // What other calls hold is not there for this one.
  writes = FakeHttp::Writes::Whole;
  ASSERT_TRUE(budget->take(98 << 10));
  EXPECT_THAT(call(client, {}, req(Method::Get, fake.url() + "/small")),
              HasError(HasSubstr("answers being read would hold more than 102400 bytes")));
  budget->give(98 << 10);
  EXPECT_THAT(call(client, {}, req(Method::Get, fake.url() + "/small")), IsOk());
  EXPECT_EQ(budget->held(), 0u);
}

// Connections kept for reuse are closed once idle for the limit, so a burst does not hold
// sockets on the store for good.
TEST_P(ClientTest, IdlePooledConnectionsAreClosed) {
  if (GetParam() == Mode::Blocking)
    GTEST_SKIP() << "only the event loop closes connections on its own";
  FakeHttp fake(200, "{}");
  Options options = opts();
  options.idleClose = std::chrono::seconds(1);
  Client client(options);
  ASSERT_THAT(call(client, {}, req(Method::Get, fake.url() + "/a")), IsOk());
  EXPECT_EQ(fake.openConnections(), 1);
  for (int i = 0; i < 300 && fake.openConnections() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fake.openConnections(), 0);
  EXPECT_THAT(call(client, {}, req(Method::Get, fake.url() + "/b")), IsOk());
}

// Every way a server or proxy writes an answer gives the same answer, with and without a size
// limit, and leaves the client able to ask again: the head alone in one read and the body in
// later ones is what any server that flushes its head does.
TEST_P(ClientTest, ReadsAnAnswerHoweverItIsWritten) {
  const std::string prom =
      R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":[1700000000,"1"]}]}})";
  std::string large(300 << 10, 'x');
  for (std::size_t i = 0; i < large.size(); i += 97) large[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::string name;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"query answer", 200, prom},
      {"12 bytes", 200, "{\"data\":[1]}"},
      {"empty", 200, ""},
      {"300 KiB", 200, large},
      {"error status", 400, R"({"status":"error"})"},
      {"no content", 204, ""},
      {"not modified", 304, ""},
  };
  for (const FakeHttp::Writes writes : FakeHttp::allWrites()) {
    for (const Case& c : cases) {
      if (writes == FakeHttp::Writes::Http10 && c.status >= 204 && c.body.empty() &&
          c.status != 200)
        continue;  // a 1.0 answer without a body needs no close to end it: covered above
      SCOPED_TRACE(FakeHttp::name(writes) + ", " + c.name);
      FakeHttp fake([&](const FakeHttp::Request&) {
        FakeHttp::Reply reply;
        reply.status = c.status;
        reply.body = c.body;
        reply.writes = writes;
        return reply;
      });
      for (const std::uint64_t limit :
           {std::uint64_t{0}, std::uint64_t{256} << 20, std::uint64_t{c.body.size()}}) {
        Options options = opts();
        options.maxBodyBytes = limit;
        const Client client(options);
        for (int i = 0; i < 2; ++i)  // the second on the kept connection, or a new one
          EXPECT_THAT(
              call(client, {}, req(Method::Get, fake.url() + "/api/v1/query?query=up")),
              IsOkAnd(AllOf(Field(&Response::status, c.status), Field(&Response::body, c.body))))
              << "limit " << limit;
      }
      if (!c.body.empty()) {
        Options options = opts();
        options.maxBodyBytes = c.body.size() - 1;
        EXPECT_THAT(call(Client(options), {}, req(Method::Get, fake.url() + "/q")),
                    HasError(HasSubstr("response body larger than " +
                                       std::to_string(c.body.size() - 1) + " bytes")));
      }
    }
  }
}

// Compressed answers are decoded as they arrive, however they are written; the size limit
// holds for what they decode to, so a small answer that inflates without end fails cleanly.
TEST_P(ClientTest, DecodesCompressedAnswersWithinTheLimit) {
  std::string plain;
  for (int i = 0; i < 20000; ++i)
    plain += R"({"metric":{"sensor_ip":"10.0.0.)" + std::to_string(i % 250) + "\"}},";
  const std::string packed = testutil::gzip(plain);
  const std::string bomb = testutil::gzip(std::string(64 << 20, '\0'));
  FakeHttp::Writes writes = FakeHttp::Writes::Whole;
  FakeHttp fake([&](const FakeHttp::Request& r) {
    FakeHttp::Reply reply;
    reply.writes = writes;
    if (r.header("Accept-Encoding") != "gzip") {
      reply.body = plain;
      return reply;
    }
    reply.headers = {{"Content-Encoding", "gzip"}};
    reply.body = r.target == "/bomb"     ? bomb
                 : r.target == "/broken" ? packed.substr(0, 100)
                                         : packed;
    return reply;
  });
  Options options = opts();
  options.compression = Compression::On;
  options.maxBodyBytes = 1 << 20;
  const Client client(options);
  for (const FakeHttp::Writes w : FakeHttp::allWrites()) {
    SCOPED_TRACE(FakeHttp::name(w));
    writes = w;
    EXPECT_THAT(call(client, {}, req(Method::Get, fake.url() + "/q")),
                IsOkAnd(Field(&Response::body, plain)));
    EXPECT_THAT(call(client, {}, req(Method::Get, fake.url() + "/bomb")),
                HasError(HasSubstr("response body larger than 1048576 bytes")));
  }
  writes = FakeHttp::Writes::Whole;
  // A compressed body cut short fails on the own exchange; libcurl does not check that the
  // stream ended, and the cut text fails where it is decoded.
  if (!proxied()) {
    EXPECT_THAT(call(client, {}, req(Method::Get, fake.url() + "/broken")),
                HasError(HasSubstr("compressed body ends early")));
  }
  EXPECT_EQ(fake.requests().front().header("Accept-Encoding"), "gzip");

  // On loopback nothing is asked for by default: compressing only costs CPU there.
  const std::size_t before = fake.requests().size();
  EXPECT_THAT(call(Client(opts()), {}, req(Method::Get, fake.url() + "/q")),
              IsOkAnd(Field(&Response::body, plain)));
  EXPECT_EQ(fake.requests()[before].header("Accept-Encoding"), "");
}

int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// Many calls waiting on a store that never answers hold no thread each: they wait on one
// loop, and each ends at the time limit.
TEST(ClientFiberTest, HungCallsWaitOnOneThreadAndEndAtTheLimit) {
  FakeHttp fake([](const FakeHttp::Request&) {
    FakeHttp::Reply reply;
    reply.mode = FakeHttp::Mode::Stall;
    return reply;
  });
  Options options;
  options.timeout = std::chrono::milliseconds(300);
  Client client(options);
  boost::asio::io_context ioc(1);
  constexpr int kCalls = 200;
  std::vector<std::string> errors(kCalls);
  int peakThreads = 0, finished = 0;
  for (int i = 0; i < kCalls; ++i) {
    fiber::spawn(ioc.get_executor(), [&, i] {
      auto got = client.Do({}, req(Method::Get, fake.url() + "/q"));
      errors[static_cast<std::size_t>(i)] = got ? "ok" : got.error().text;
      peakThreads = std::max(peakThreads, threadCount());
      if (++finished == kCalls) ioc.stop();
    });
  }
  const int before = threadCount();
  ioc.run();
  for (const auto& e : errors) EXPECT_THAT(e, HasSubstr("context deadline exceeded"));
  EXPECT_LE(peakThreads, before + 1);
}

}  // namespace
}  // namespace httpclient

#include "lib/httpclient/client.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "testutil/fake_http.hpp"
#include "testutil/matchers.hpp"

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

TEST(ClientTest, SendsTheRequestAsGiven) {
  FakeHttp fake([](const FakeHttp::Request&) {
    FakeHttp::Reply reply;
    reply.status = 201;
    reply.body = "made";
    reply.contentType = "text/plain; charset=utf-8";
    return reply;
  });
  Client client;
  const Request post{Method::Post,
                     fake.url() + "/api/x?a=1",
                     {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Trace", "7"}},
                     "query=up&time=1.25"};
  EXPECT_THAT(client.Do({}, post),
              IsOkAnd(AllOf(Field(&Response::status, 201), Field(&Response::body, "made"),
                            Field(&Response::contentType, "text/plain; charset=utf-8"))));
  EXPECT_THAT(client.Do({}, req(Method::Get, fake.url() + "/api/y?b=%20", "")), IsOk());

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

TEST(ClientTest, ReusesConnectionsAcrossCallsAndThreads) {
  FakeHttp fake(200, "{}");
  Client client;
  for (int i = 0; i < 5; ++i)
    ASSERT_THAT(client.Do({}, req(Method::Get, fake.url() + "/a")), IsOk());
  std::thread other(
      [&] { EXPECT_THAT(client.Do({}, req(Method::Post, fake.url() + "/b")), IsOk()); });
  other.join();
  EXPECT_EQ(fake.requests().size(), 6u);
  EXPECT_EQ(fake.connections(), 1);
}

TEST(ClientTest, ConcurrentCallsAllGetTheirOwnAnswer) {
  FakeHttp fake([](const FakeHttp::Request& r) {
    FakeHttp::Reply reply;
    reply.body = r.target;
    return reply;
  });
  Client client;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        EXPECT_THAT(client.Do({}, req(Method::Get, fake.url() + path)),
                    IsOkAnd(Field(&Response::body, path)));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fake.requests().size(), 100u);
  EXPECT_LE(fake.connections(), 4);
}

TEST(ClientTest, SurvivesTheServerClosingAnIdleConnection) {
  FakeHttp fake([](const FakeHttp::Request&) {
    FakeHttp::Reply reply;
    reply.body = "ok";
    reply.mode = FakeHttp::Mode::AnswerClose;
    return reply;
  });
  Client client;
  for (int i = 0; i < 3; ++i)
    EXPECT_THAT(client.Do({}, req(Method::Post, fake.url() + "/q", "x=1")),
                IsOkAnd(Field(&Response::body, "ok")));
}

TEST(ClientTest, ReadsLargeBodiesWhole) {
  std::string big(5 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  FakeHttp fake(200, big);
  Client client;
  auto got = client.Do({}, req(Method::Get, fake.url() + "/big"));
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(got->body == big);
  EXPECT_GE(got->body.capacity(), got->body.size() + 64);
}

TEST(ClientTest, TransportFailuresReadLikeGo) {
  Client client;
  EXPECT_THAT(client.Do({}, req(Method::Post, "http://127.0.0.1:1/api/v1/query")),
              HasError(R"(Post "http://127.0.0.1:1/api/v1/query": dial tcp 127.0.0.1:1: )"
                       "connect: connection refused"));
  EXPECT_THAT(client.Do({}, req(Method::Get, "http://h:x/a")),
              HasError(R"(parse "http://h:x/a": invalid port ":x" after host)"));
  EXPECT_THAT(client.Do({}, req(Method::Get, "localhost:9090/api")),
              HasError(R"(Get "localhost:9090/api": unsupported protocol scheme "localhost")"));
  EXPECT_THAT(client.Do({}, req(Method::Get, "ftp://h/x")),
              HasError(R"(Get "ftp://h/x": unsupported protocol scheme "ftp")"));
  EXPECT_THAT(client.Do({}, req(Method::Get, "/api/x")),
              HasError(R"(Get "/api/x": unsupported protocol scheme "")"));
  EXPECT_THAT(client.Do({}, req(Method::Get, "http:///api/x")),
              HasError(R"(Get "http:///api/x": http: no Host in request URL)"));
  EXPECT_THAT(client.Do({}, req(Method::Get, "http://u:secret@127.0.0.1:1/")),
              HasError(StartsWith(R"(Get "http://u:xxxxx@127.0.0.1:1/": dial tcp)")));
  // A caller's long value in the URL shows only in part.
  const std::string url =
      "http://127.0.0.1:1/api/v1/label/" + std::string(1 << 20, 'a') + "/values";
  EXPECT_THAT(
      client.Do({}, req(Method::Get, url)),
      HasError(R"(Get ")" + url.substr(0, 1024) + "\u2026\" (" + std::to_string(url.size()) +
               R"( bytes): dial tcp 127.0.0.1:1: connect: connection refused)"));
}

TEST(ClientTest, BrokenAnswersReadLikeGo) {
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
    EXPECT_THAT(Client().Do({}, req(Method::Get, url)), HasError(want));
  }
}

TEST(ClientTest, StopEndsTheCallWithContextCanceled) {
  for (const FakeHttp::Mode mode : {FakeHttp::Mode::Stall, FakeHttp::Mode::StallBody}) {
    SCOPED_TRACE(static_cast<int>(mode));
    FakeHttp fake([&](const FakeHttp::Request&) {
      FakeHttp::Reply reply;
      reply.body = "half";
      reply.mode = mode;
      return reply;
    });
    Client client;
    std::stop_source stop;
    stopWhenReceived canceller(fake, stop);
    EXPECT_THAT(client.Do(stop.get_token(), req(Method::Post, fake.url() + "/slow", "q=1")),
                HasError("context canceled"));
  }
}

TEST(ClientTest, StoppedBeforehandSendsNothing) {
  FakeHttp fake(200, "{}");
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THAT(Client().Do(stop.get_token(), req(Method::Get, fake.url() + "/x")),
              HasError("context canceled"));
  EXPECT_TRUE(fake.requests().empty());
}

TEST(ClientTest, CanceledCallLeavesTheClientUsable) {
  int calls = 0;
  FakeHttp fake([&](const FakeHttp::Request&) {
    FakeHttp::Reply reply;
    reply.body = "ok";
    if (++calls == 1) reply.mode = FakeHttp::Mode::StallBody;
    return reply;
  });
  Client client;
  std::stop_source stop;
  {
    stopWhenReceived canceller(fake, stop);
    EXPECT_THAT(client.Do(stop.get_token(), req(Method::Get, fake.url() + "/x")),
                HasError("context canceled"));
  }
  EXPECT_THAT(client.Do({}, req(Method::Get, fake.url() + "/x")),
              IsOkAnd(Field(&Response::body, "ok")));
}

TEST(ClientTest, OverallTimeLimitEndsAStalledCall) {
  FakeHttp fake([](const FakeHttp::Request&) {
    FakeHttp::Reply reply;
    reply.mode = FakeHttp::Mode::Stall;
    return reply;
  });
  Options options;
  options.timeout = std::chrono::milliseconds(50);
  const std::string url = fake.url() + "/x";
  EXPECT_THAT(Client(options).Do({}, req(Method::Get, url)),
              HasError("Get \"" + url +
                       "\": context deadline exceeded (Client.Timeout exceeded while awaiting "
                       "headers)"));
}

TEST(ClientTest, TakesTheProxyFromTheEnvironment) {
  FakeHttp proxy(200, "via proxy");
  ASSERT_EQ(setenv("http_proxy", proxy.url().c_str(), 1), 0);
  auto got = Client().Do({}, req(Method::Get, "http://store.invalid:9090/api/v1/query?query=up"));
  unsetenv("http_proxy");
  EXPECT_THAT(got, IsOkAnd(Field(&Response::body, "via proxy")));
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://store.invalid:9090/api/v1/query?query=up");
  EXPECT_THAT(proxy.requests()[0].header("Host"), HasSubstr("store.invalid"));
}

}  // namespace
}  // namespace httpclient

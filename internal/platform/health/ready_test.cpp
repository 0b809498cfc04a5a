/*
 * Runs ReadyProbe against fake HTTP stores on real event-loop threads. The tests check which
 * request each kind of store gets, how failures are worded, and that concurrent probes share one
 * round and a cached result. They also check that the /readyz handler answers 200 or 503 with the
 * full or brief text depending on the guard.
 */
#include "internal/platform/health/ready.hpp"

#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/httpserver/bearer.hpp"
#include "testutil/fake_http.hpp"
#include "testutil/raw_http.hpp"

namespace tapwire::health {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testutil::FakeHttp;
using namespace std::chrono_literals;

// One event loop on a thread of its own, as an I/O thread of the server.
class Loop {
 public:
  // The thread starts last in member order, after ioc_ and the work guard exist, so run() does not
  // return on an empty queue.
  Loop() : thread_([this] { ioc_.run(); }) {}
  // Dropping the guard and stopping the context let run() return, so the join ends.
  ~Loop() {
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

 private:
  // A concurrency hint of 1 matches the one-thread executor that check requires.
  boost::asio::io_context ioc_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      ioc_.get_executor()};
  std::thread thread_;
};

// Blocks the test thread until done fires, whether at once from the cache or from the loop thread
// that ends the round.
Readiness checkOnce(ReadyProbe& probe, Loop& loop) {
  std::promise<Readiness> got;
  probe.check(loop.executor(), [&got](const Readiness& r) { got.set_value(r); });
  return got.get_future().get();
}

FakeHttp::Reply reply(int status, std::string body = "") {
  FakeHttp::Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(ReadyProbeTest, EachStoreIsAskedItsCheapRequestAndNamedWhenItFails) {
  FakeHttp prometheus([](const FakeHttp::Request& r) {
    return r.target == "/prom/-/ready" ? reply(200, "Prometheus Server is Ready.\n") : reply(500);
  });
  FakeHttp victoria([](const FakeHttp::Request& r) {  // no /-/ready: a query instead
    return r.target == "/api/v1/query?query=1" ? reply(200, "{}") : reply(404);
  });
  FakeHttp jaeger([](const FakeHttp::Request& r) {
    return r.target == "/api/services" ? reply(200, R"({"data":[]})") : reply(404);
  });
  // Any request gets 503 with a two-line body, of which the reason keeps only the first line.
  FakeHttp failing(503, "store is starting\nsecond line");
  // A stalled reply never comes, so only the 300ms transport timeout ends that request.
  FakeHttp stalled([](const FakeHttp::Request&) {
    FakeHttp::Reply r;
    r.mode = FakeHttp::Mode::Stall;
    return r;
  });
  struct Case {
    std::string name;
    std::vector<Store> stores;
    bool ready;
    std::string pattern;
  };
  // Store fields in order are name, base URL and whether the store is asked /-/ready. The trailing
  // slash of "/prom/" is trimmed, so the request is "/prom/-/ready". Port 1 refuses connections.
  const Case cases[] = {
      {"both answer",
       {{"prometheus", prometheus.url() + "/prom/", true}, {"jaeger", jaeger.url(), false}},
       true,
       "prometheus: ok\njaeger: ok\n"},
      {"no ready path", {{"prometheus", victoria.url(), true}}, true, "prometheus: ok\n"},
      {"trace store off",
       {{"prometheus", prometheus.url() + "/prom", true}},
       true,
       "prometheus: ok\n"},
      {"refused",
       {{"prometheus", prometheus.url() + "/prom", true}, {"jaeger", "http://127.0.0.1:1", false}},
       false,
       "prometheus: ok\njaeger: Get \"http://127.0.0.1:1/api/services\": dial tcp "
       "127.0.0.1:1: connect: connection refused\n"},
      {"error status",
       {{"prometheus", failing.url(), true}},
       false,
       "prometheus: HTTP 503: store is starting\n"},
      {"too slow",
       {{"prometheus", stalled.url(), true}, {"jaeger", jaeger.url(), false}},
       false,
       "prometheus: Get \"http://127.0.0.1:[0-9]+/-/ready\": context deadline exceeded "
       "\\(Client.Timeout exceeded while awaiting headers\\)\njaeger: ok\n"},
  };
  Loop loop;
  httpclient::Options transport;
  transport.timeout = 300ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new probe per case, so no cached result or 404 flag carries over from an earlier case.
    ReadyProbe probe(c.stores, transport);
    const Readiness r = checkOnce(probe, loop);
    EXPECT_EQ(r.ready, c.ready);
    EXPECT_THAT(r.text, MatchesRegex(c.pattern));
  }
  // A store without /-/ready is not asked for it again.
  ReadyProbe probe({{"prometheus", victoria.url(), true}}, transport, 0s);
  checkOnce(probe, loop);
  checkOnce(probe, loop);
  std::vector<std::string> asked;
  for (const auto& r : victoria.requests()) asked.push_back(r.target);
  // The first two requests come from the "no ready path" case above. This probe then asks /-/ready
  // and the query in its first round, and only the query in its second.
  EXPECT_THAT(asked, ::testing::ElementsAre("/-/ready", "/api/v1/query?query=1", "/-/ready",
                                            "/api/v1/query?query=1", "/api/v1/query?query=1"));
}

TEST(ReadyProbeTest, ConcurrentProbesShareOneRoundAndItsResultIsKeptAMoment) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  FakeHttp store([open](const FakeHttp::Request&) {
    open.wait();  // holds the check until every probe has asked
    return reply(200);
  });
  httpclient::Options transport;
  transport.timeout = 5s;
  transport.headers = {{"Authorization", "Bearer t0ken"}};
  // An hour of caching, so the later checkOnce is served from the first round.
  ReadyProbe probe({{"prometheus", store.url(), true}, {"jaeger", store.url(), false}}, transport,
                   1h);
  Loop a, b;
  std::vector<std::promise<Readiness>> got(20);
  for (std::size_t i = 0; i < got.size(); ++i)
    probe.check((i % 2 ? a : b).executor(), [&got, i](const Readiness& r) { got[i].set_value(r); });
  // Releasing the gate lets both requests answer, and only after all twenty checks are queued.
  gate.set_value();
  for (auto& g : got) EXPECT_TRUE(g.get_future().get().ready);
  EXPECT_TRUE(checkOnce(probe, a).ready);  // from the kept result
  // One round and two requests, one per store, shared by all twenty-one checks.
  EXPECT_EQ(probe.rounds(), 1);
  const auto requests = store.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The stores carry no headers of their own, so the token comes from the transport options.
  for (const auto& r : requests) EXPECT_EQ(r.header("authorization"), "Bearer t0ken");
}

TEST(ReadyHandlerTest, AnswersTheResultAsText) {
  FakeHttp jaeger(200, "{}");
  httpclient::Options transport;
  transport.timeout = 1s;
  // Port 0 lets the system pick a free port, which is read back through port().
  httpserver::Server http({.addr = "127.0.0.1:0"});
  http.route("/up", NewReadyHandler(std::make_shared<ReadyProbe>(
                        std::vector<Store>{{"jaeger", jaeger.url(), false}}, transport)));
  http.route("/down", NewReadyHandler(std::make_shared<ReadyProbe>(
                          std::vector<Store>{{"jaeger", "http://127.0.0.1:1", false}}, transport)));
  ASSERT_TRUE(http.listen().has_value());
  std::thread serving([&] { (void)http.serve(); });
  auto up = testutil::rawRequest(http.port(), "GET", "/up");
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body, "jaeger: ok\n");
  EXPECT_EQ(up.header("content-type"), "text/plain; charset=utf-8");
  // Port 1 refuses the connection, so the only store fails and the answer is 503 with the error
  // text.
  auto down = testutil::rawRequest(http.port(), "GET", "/down");
  EXPECT_EQ(down.status, 503);
  EXPECT_THAT(down.body, HasSubstr("jaeger: Get \"http://127.0.0.1:1/api/services\""));
  // Stopping the server lets serve return, so the thread can be joined.
  http.stop();
  serving.join();
}

// Behind a token, the reasons (which name the stores' addresses) are for its holders only;
// strangers still learn ready or not, as a balancer needs.
TEST(ReadyHandlerTest, TellsStrangersOnlyWhetherEachStoreIsReady) {
  FakeHttp jaeger(200, "{}");
  httpclient::Options transport;
  transport.timeout = 1s;
  auto token = std::make_shared<const std::string>("t0ken");
  httpserver::Server http({.addr = "127.0.0.1:0"});
  // The fake answers 200 on any path, so the first store is ok. The second store's refused address
  // carries a user part, which its reason would show.
  http.route("/readyz",
             NewReadyHandler(std::make_shared<ReadyProbe>(
                                 std::vector<Store>{{"prometheus", jaeger.url() + "/p", true},
                                                    {"jaeger", "http://u@127.0.0.1:1/x", false}},
                                 transport),
                             httpserver::BearerGuard([token] { return token; })));
  ASSERT_TRUE(http.listen().has_value());
  std::thread serving([&] { (void)http.serve(); });
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    Headers headers;
    std::string body;
  } cases[] = {
      {"no token", {}, "prometheus: ok\njaeger: not ready\n"},
      {"wrong token", {{"Authorization", "Bearer nope"}}, "prometheus: ok\njaeger: not ready\n"},
      {"the token",
       {{"Authorization", "Bearer t0ken"}},
       "prometheus: ok\njaeger: Get \"http://u@127.0.0.1:1/x/api/services\": dial tcp "
       "127.0.0.1:1: connect: connection refused\n"},
  };
  // Every case gets 503 since one store is down; only the body differs, with the full reasons
  // going to the right token alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = testutil::rawRequest(http.port(), "GET", "/readyz", c.headers);
    EXPECT_EQ(got.status, 503);
    EXPECT_EQ(got.body, c.body);
  }
  http.stop();
  serving.join();
}

}  // namespace
}  // namespace tapwire::health

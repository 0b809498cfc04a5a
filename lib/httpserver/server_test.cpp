#include "lib/httpserver/server.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/httpserver/conn.hpp"
#include "testutil/raw_http.hpp"

namespace httpserver {
namespace {

using ::testing::HasSubstr;
using testutil::RawConn;
using namespace std::chrono_literals;

// A route served by a coroutine lambda; the lambda lives as long as the server.
class FnHandler final : public StreamHandler {
 public:
  using Fn = std::function<net::awaitable<bool>(Conn&)>;
  explicit FnHandler(Fn fn) : fn_(std::move(fn)) {}
  net::awaitable<bool> serve(Conn& conn) override { return fn_(conn); }

 private:
  Fn fn_;
};

// Reads the body (up to 1 KiB) and answers it back.
net::awaitable<bool> echo(Conn& conn) {
  bool tooLarge = false;
  if (!co_await conn.readBody(1024, tooLarge)) co_return false;
  co_return co_await conn.respond(http::status::ok, "text/plain", conn.req().body());
}

net::awaitable<void> sleepFor(Conn& conn, std::chrono::milliseconds d) {
  net::steady_timer t{conn.stream.get_executor(), d};
  beast::error_code ec;
  co_await t.async_wait(net::redirect_error(net::use_awaitable, ec));
}

// An in-process server on a free loopback port, serving until the test ends.
class TestServer {
 public:
  explicit TestServer(Options opts, const std::function<void(Server&)>& routes = {}) {
    opts.addr = "127.0.0.1:0";
    opts.diagnostic = [this](std::string_view text) {
      std::lock_guard lock(mu_);
      diags_.emplace_back(text);
    };
    server_ = std::make_unique<Server>(std::move(opts));
    server_->routeStatic("/static", StaticResponse{.status = 200, .body = "hello"});
    server_->route("/echo", std::make_shared<FnHandler>(echo));
    if (routes) routes(*server_);
    EXPECT_TRUE(server_->listen().has_value());
    thread_ = std::thread([this] {
      auto res = server_->serve();
      std::lock_guard lock(mu_);
      served_ = res ? std::string("ok") : res.error().text;
    });
  }
  ~TestServer() {
    server_->stop();
    thread_.join();
  }

  std::uint16_t port() const { return server_->port(); }
  // The diagnostic lines once there are at least n (or after a few seconds).
  std::vector<std::string> waitForDiagnostics(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu_);
        if (diags_.size() >= n) return diags_;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mu_);
    return diags_;
  }
  void stopAndWait() {
    server_->stop();
    thread_.join();
    thread_ = std::thread([] {});
  }
  std::string servedResult() {
    std::lock_guard lock(mu_);
    return served_;
  }
  // A graceful stop; returns what serve() returned, or "" when it had not within wait.
  std::string shutdownAndWait(std::chrono::nanoseconds grace, std::chrono::milliseconds wait) {
    server_->shutdown(grace);
    for (auto waited = 0ms; waited < wait; waited += 10ms) {
      if (auto r = servedResult(); !r.empty()) {
        thread_.join();
        thread_ = std::thread([] {});
        return r;
      }
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }

  // True when a plain request on a fresh connection is still answered.
  bool alive() const { return testutil::rawRequest(port(), "GET", "/static").status == 200; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> diags_;
  std::string served_;
};

std::string get(std::string_view path, std::string_view extraHeaders = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         std::string(extraHeaders) + "\r\n";
}

// A chunked POST of "hi" whose trailer holds one field with a value of trailerBytes.
std::string chunkedWithTrailer(std::string_view path, std::size_t trailerBytes) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\nhi\r\n0\r\nX-Trailer: " +
         std::string(trailerBytes, 't') + "\r\n\r\n";
}

TEST(ServerTest, OversizedHeaderFieldsAreRefusedWith431) {
  TestServer srv({});
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // Beast keeps a field's offsets in 16 bits and throws from inside its parser for a name or
  // value of 65,534 bytes or more; the header limit itself is 1 MiB.
  const Case cases[] = {
      {"value just under 64 KiB", get("/static", "X-Big: " + std::string(65533, 'v') + "\r\n"),
       200},
      {"value of 65534", get("/static", "X-Big: " + std::string(65534, 'v') + "\r\n"), 431},
      {"value of 900 KiB", get("/static", "X-Big: " + std::string(900 << 10, 'v') + "\r\n"), 431},
      {"name of 70000", get("/static", std::string(70000, 'n') + ": v\r\n"), 431},
      {"over the header limit", get("/static", "X-Big: " + std::string(2 << 20, 'v') + "\r\n"),
       431},
      {"on a route that reads the body",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nX-Big: " +
           std::string(100000, 'v') + "\r\n\r\nhi",
       431},
      // A chunked body's trailer goes through the same field table.
      {"trailer just under 64 KiB", chunkedWithTrailer("/echo", 65533), 200},
      {"trailer of 65534", chunkedWithTrailer("/echo", 65534), 431},
      {"trailer over the header limit", chunkedWithTrailer("/echo", 2 << 20), 431},
      {"trailer on a route that drops the body", chunkedWithTrailer("/static", 70000), 431},
      {"trailer on an unknown path", chunkedWithTrailer("/nowhere", 70000), 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(srv.port());
    conn.send(c.request);  // the server may answer before it has read everything
    auto head = conn.readHead();
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, c.status);
    if (c.status != 200) {
      testutil::RawResponse r = *head;
      conn.readBody(r);
      EXPECT_EQ(r.body, "431 Request Header Fields Too Large");
      EXPECT_EQ(r.header("connection"), "close");
      EXPECT_TRUE(conn.waitClosed(5s));
    }
    ASSERT_TRUE(srv.alive());
  }
}

TEST(ServerTest, AnythingButOneHostAndRepeatedCredentialsOrTypesAreRefusedOnEveryRoute) {
  TestServer srv({});
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  const std::string many = "400 Bad Request: too many Host headers";
  const std::string none = "400 Bad Request: missing required Host header";
  const Case cases[] = {
      {"one Host", get("/static"), 200, ""},
      {"loopback then foreign",
       "GET /static HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example.com\r\n\r\n", 400, many},
      {"same value twice, other case",
       "GET /static HTTP/1.1\r\nHost: 127.0.0.1\r\nhOST: 127.0.0.1\r\n\r\n", 400, many},
      {"unknown path", "GET /nowhere HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n", 400,
       many},
      {"with a body",
       "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nHost: x\r\n\r\nhi", 400,
       many},
      {"none, HTTP/1.1", "GET /static HTTP/1.1\r\n\r\n", 400, none},
      {"none, HTTP/1.0", "GET /static HTTP/1.0\r\n\r\n", 200, ""},
      {"two Authorization",
       get("/static", "Authorization: Bearer a\r\nauthorization: Bearer b\r\n"), 400,
       "400 Bad Request: too many Authorization headers"},
      {"two Content-Type, unknown path",
       get("/nowhere", "Content-Type: text/plain\r\nCONTENT-TYPE: text/plain\r\n"), 400,
       "400 Bad Request: too many Content-Type headers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.send(c.request));
    auto head = conn.readHead();
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, c.status);
    if (c.status == 400) {
      testutil::RawResponse r = *head;
      conn.readBody(r);
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.header("connection"), "close");
      EXPECT_TRUE(conn.waitClosed(5s));
    }
  }
}

// Answers with the Host and the target its route was given.
net::awaitable<bool> showTarget(Conn& conn) {
  bool tooLarge = false;
  if (!co_await conn.readBody(1024, tooLarge)) co_return false;
  const auto& req = conn.req();
  const auto host = req[http::field::host];
  const auto target = req.target();
  std::string seen(host.data(), host.size());
  seen += " ";
  seen.append(target.data(), target.size());
  co_return co_await conn.respond(http::status::ok, "text/plain", seen);
}

TEST(ServerTest, AbsoluteFormTargetsAreRoutedByPathWithTheirAuthorityAsHost) {
  TestServer srv({}, [](Server& s) {
    s.route("/", std::make_shared<FnHandler>(showTarget));
    s.route("/show", std::make_shared<FnHandler>(showTarget));
  });
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  const std::string malformed = "400 Bad Request: malformed request target";
  const std::string scheme = "400 Bad Request: unsupported scheme in request target";
  const Case cases[] = {
      {"origin-form", "GET /show?a=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200,
       "127.0.0.1 /show?a=1"},
      {"http, Host header ignored",
       "GET http://localhost:8090/show?a=1 HTTP/1.1\r\nHost: evil.example.com\r\n\r\n", 200,
       "localhost:8090 /show?a=1"},
      {"https, scheme in upper case",
       "GET HTTPS://[::1]:8090/show HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, "[::1]:8090 /show"},
      {"empty path", "GET http://127.0.0.1?a=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200,
       "127.0.0.1 /?a=1"},
      {"HTTP/1.0 without Host", "GET http://127.0.0.1/show HTTP/1.0\r\n\r\n", 200,
       "127.0.0.1 /show"},
      {"static route", "GET http://127.0.0.1/static HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200,
       "hello"},
      {"other scheme", "GET ftp://127.0.0.1/show HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, scheme},
      {"no authority", "GET urn:example:show HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, scheme},
      {"user info",
       "GET http://evil.example.com@127.0.0.1/show HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400,
       malformed},
      {"empty host", "GET http:///show HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, malformed},
      {"no slashes", "GET http:127.0.0.1/show HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, malformed},
      {"bad port", "GET http://127.0.0.1:80x/show HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400,
       malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.send(c.request));
    auto head = conn.readHead();
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, c.status);
    testutil::RawResponse r = *head;
    ASSERT_TRUE(conn.readBody(r));
    EXPECT_EQ(r.body, c.body);
    if (c.status == 400) {
      EXPECT_EQ(r.header("connection"), "close");
      EXPECT_TRUE(conn.waitClosed(5s));
    }
  }
}

// A response whose chunks trickle out for a while, or which comes late.
net::awaitable<bool> trickle(Conn& conn) {
  bool tooLarge = false;
  if (!co_await conn.readBody(0, tooLarge)) co_return false;
  beast::error_code ec;
  const std::string_view head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
  co_await net::async_write(conn.stream, net::buffer(head),
                            net::redirect_error(net::use_awaitable, ec));
  for (int i = 0; i < 8 && !ec; ++i) {
    co_await sleepFor(conn, 100ms);
    co_await net::async_write(conn.stream, net::buffer(std::string_view("1\r\nx\r\n")),
                              net::redirect_error(net::use_awaitable, ec));
  }
  co_await net::async_write(conn.stream, net::buffer(std::string_view("0\r\n\r\n")),
                            net::redirect_error(net::use_awaitable, ec));
  co_return !ec;
}

net::awaitable<bool> late(Conn& conn) {
  bool tooLarge = false;
  if (!co_await conn.readBody(0, tooLarge)) co_return false;
  co_await sleepFor(conn, 800ms);
  co_return co_await conn.respond(http::status::ok, "text/plain", "late");
}

TEST(ServerTest, IdleKeepAliveConnectionsAreClosedAfterIdleTimeout) {
  TestServer srv({.idleTimeout = 250ms}, [](Server& s) {
    s.route("/trickle", std::make_shared<FnHandler>(trickle));
    s.route("/late", std::make_shared<FnHandler>(late));
  });
  RawConn conn(srv.port());
  // A connection that sends nothing at all is held to the header limit, not the idle one.
  RawConn silent(srv.port());

  // Answers that take longer than the idle limit are not idleness.
  ASSERT_TRUE(conn.send(get("/trickle")));
  auto head = conn.readHead();
  ASSERT_TRUE(head.has_value());
  std::string body;
  while (auto chunk = conn.readChunk()) body += *chunk;
  EXPECT_EQ(body, "xxxxxxxx");
  ASSERT_TRUE(conn.send(get("/late")));
  head = conn.readHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  ASSERT_TRUE(conn.readBody(*head));
  EXPECT_EQ(head->body, "late");

  // Between requests it is.
  EXPECT_TRUE(conn.waitClosed(5s));
  EXPECT_FALSE(silent.waitClosed(1s));
}

// Sends a request and reads nothing for a while, then reads what came until the connection
// ends; returns the bytes that came.
std::size_t bytesToAStalledReader(std::uint16_t port, std::string_view request) {
  RawConn conn(port);
  EXPECT_TRUE(conn.send(request));
  std::this_thread::sleep_for(3s);  // three idle limits without reading a byte
  return conn.drain(10s);
}

// A client that stops reading is dropped once a write makes no progress for the idle limit,
// rather than holding its answer in the server for good; a client that reads gets it whole.
TEST(ServerTest, AReaderThatStopsReadingIsDropped) {
  const std::string big(64 << 20, 'x');  // more than the kernel buffers on loopback
  TestServer srv({.idleTimeout = 1s}, [&big](Server& s) {
    s.routeStatic("/big-static", StaticResponse{.status = 200, .body = big});
    s.route("/big", std::make_shared<FnHandler>([&big](Conn& conn) -> net::awaitable<bool> {
              co_return co_await conn.respond(http::status::ok, "text/plain", big);
            }));
  });
  for (const std::string path : {"/big-static", "/big"}) {
    SCOPED_TRACE(path);
    EXPECT_LT(bytesToAStalledReader(srv.port(), get(path)), big.size());
    RawConn reader(srv.port());
    ASSERT_TRUE(reader.send(get(path)));
    auto head = reader.readHead();
    ASSERT_TRUE(head.has_value());
    ASSERT_TRUE(reader.readBody(*head));
    EXPECT_EQ(head->body.size(), big.size());
  }
  EXPECT_TRUE(srv.alive());
}

// Counts what a stopping server tells its handlers; its requests wait until stopNow, or for
// good.
class StopWatcher final : public StreamHandler {
 public:
  net::awaitable<bool> serve(Conn& conn) override {
    bool tooLarge = false;
    if (!co_await conn.readBody(0, tooLarge)) co_return false;
    while (!cut.load()) co_await sleepFor(conn, 10ms);
    co_return co_await conn.respond(http::status::service_unavailable, "text/plain", "cut");
  }
  void stopping() override { ++stops; }
  void stopNow() override { cut = true; }
  std::atomic<int> stops{0};
  std::atomic<bool> cut{false};
};

// A graceful stop closes the listener and the connections that wait between requests, lets
// a request in flight finish (its answer saying Connection: close), and serve() returns
// success once no connection is left, well before the grace period ends.
TEST(ServerTest, ShutdownLetsRequestsInFlightFinishAndClosesTheRest) {
  auto watcher = std::make_shared<StopWatcher>();
  TestServer srv({}, [&watcher](Server& s) {
    s.route("/late", std::make_shared<FnHandler>(late));
    s.route("/watch", watcher);
  });
  RawConn idle(srv.port());
  ASSERT_TRUE(idle.send(get("/static")));
  auto head = idle.readHead();
  ASSERT_TRUE(head.has_value());
  ASSERT_TRUE(idle.readBody(*head));
  RawConn silent(srv.port());  // connected, never sent a byte
  RawConn busy(srv.port());
  ASSERT_TRUE(busy.send(get("/late")));
  std::this_thread::sleep_for(100ms);  // the request is under way

  std::string served;
  std::thread stopper([&] { served = srv.shutdownAndWait(30s, 10s); });
  EXPECT_TRUE(idle.waitClosed(2s));
  EXPECT_TRUE(silent.waitClosed(2s));
  head = busy.readHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("connection"), "close");
  ASSERT_TRUE(busy.readBody(*head));
  EXPECT_EQ(head->body, "late");
  EXPECT_TRUE(busy.waitClosed(2s));
  stopper.join();
  EXPECT_EQ(served, "ok");
  EXPECT_EQ(watcher->stops.load(), 1);
  EXPECT_FALSE(watcher->cut.load());
  EXPECT_FALSE(RawConn(srv.port()).ok());
}

// When the grace period ends first, handlers are told to cut what still runs, and serve()
// returns once those answers are out.
TEST(ServerTest, ShutdownCutsWhatOutlastsTheGracePeriod) {
  auto watcher = std::make_shared<StopWatcher>();
  TestServer srv({}, [&watcher](Server& s) { s.route("/watch", watcher); });
  RawConn held(srv.port());
  ASSERT_TRUE(held.send(get("/watch")));
  std::this_thread::sleep_for(100ms);
  std::string served;
  std::thread stopper([&] { served = srv.shutdownAndWait(300ms, 10s); });
  auto head = held.readHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 503);
  stopper.join();
  EXPECT_EQ(served, "ok");
  EXPECT_TRUE(watcher->cut.load());
}

TEST(ServerTest, IdleTimeoutOfZeroKeepsConnectionsOpen) {
  TestServer srv({.idleTimeout = 0s});
  RawConn conn(srv.port());
  ASSERT_TRUE(conn.send(get("/static")));
  auto head = conn.readHead();
  ASSERT_TRUE(head.has_value());
  ASSERT_TRUE(conn.readBody(*head));
  EXPECT_FALSE(conn.waitClosed(1500ms));
  ASSERT_TRUE(conn.send(get("/static")));
  head = conn.readHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
}

// Answers before it reads the body.
net::awaitable<bool> answerFirst(Conn& conn) {
  co_await conn.respond(http::status::accepted, "text/plain", "early", false);
  bool tooLarge = false;
  co_await conn.readBody(1024, tooLarge);
  co_return false;
}

TEST(ServerTest, BodiesThatDoNotArriveInTimeEndWith408) {
  TestServer srv({.bodyTimeout = 400ms},
                 [](Server& s) { s.route("/early", std::make_shared<FnHandler>(answerFirst)); });
  struct Case {
    std::string name;
    std::string head;
    std::string trickle;  // sent one byte every 100 ms after the head
    int status;
    std::string body;
  };
  const std::string post = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const Case cases[] = {
      {"announced, never sent", post + "Content-Length: 10\r\n\r\n", "", 408,
       "408 Request Timeout"},
      {"one byte at a time", post + "Content-Length: 10\r\n\r\n", std::string(10, 'b'), 408,
       "408 Request Timeout"},
      {"chunked, never ended", post + "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n", "", 408,
       "408 Request Timeout"},
      {"route without a body of its own",
       "POST /static HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n", "", 408,
       "408 Request Timeout"},
      {"unknown path", "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n", "",
       408, "408 Request Timeout"},
      {"answered already", "POST /early HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n",
       "", 202, "early"},
      {"in time", post + "Content-Length: 3\r\n\r\n", "abc", 200, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.send(c.head));
    for (char ch : c.trickle) {
      if (!conn.send(std::string(1, ch))) break;
      if (c.status == 408) std::this_thread::sleep_for(100ms);
    }
    auto head = conn.readHead();
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, c.status);
    ASSERT_TRUE(conn.readBody(*head));
    EXPECT_EQ(head->body, c.body);
    if (c.status != 200) {
      EXPECT_EQ(head->header("connection"), "close");
      EXPECT_FALSE(conn.readHead(5s).has_value());  // nothing more, then the close
      EXPECT_TRUE(conn.waitClosed(5s));
    }
  }
  EXPECT_TRUE(srv.alive());
}

TEST(ServerTest, EachConnectionRunsOnOneThreadAndConnectionsAreSpread) {
  constexpr unsigned kThreads = 3;
  std::mutex mu;
  std::vector<std::thread::id> seen;  // of every step of every connection's handler
  std::vector<bool> sameThread;
  auto hop = [&](Conn& conn) -> net::awaitable<bool> {
    const auto mine = std::this_thread::get_id();
    bool same = true;
    for (int i = 0; i < 20; ++i) {
      // A wake-up posted from another thread, like a finished tool call's answer.
      net::steady_timer wake{conn.stream.get_executor(), 10s};
      std::thread poster([&] { net::post(conn.stream.get_executor(), [&] { wake.cancel(); }); });
      beast::error_code ec;
      co_await wake.async_wait(net::redirect_error(net::use_awaitable, ec));
      poster.join();
      same = same && std::this_thread::get_id() == mine;
      co_await sleepFor(conn, 1ms);
      same = same && std::this_thread::get_id() == mine;
    }
    {
      std::lock_guard lock(mu);
      seen.push_back(mine);
      sameThread.push_back(same);
    }
    co_return co_await conn.respond(http::status::ok, "text/plain", "ok");
  };
  TestServer srv({.threads = kThreads},
                 [&](Server& s) { s.route("/hop", std::make_shared<FnHandler>(hop)); });
  // Held open, so that each next connection is accepted while the earlier ones live.
  std::vector<std::unique_ptr<RawConn>> conns;
  for (unsigned i = 0; i < kThreads; ++i) {
    conns.push_back(std::make_unique<RawConn>(srv.port()));
    ASSERT_TRUE(conns.back()->send(get("/hop")));
    auto head = conns.back()->readHead();
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 200);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(sameThread, std::vector<bool>(kThreads, true));
  EXPECT_EQ(std::set<std::thread::id>(seen.begin(), seen.end()).size(), kThreads);

  srv.stopAndWait();
  EXPECT_EQ(srv.servedResult(), "http: Server closed");
}

TEST(ServerTest, ExceptionsAreLoggedAndServingGoesOn) {
  auto throwInHandler = [](Conn&) -> net::awaitable<bool> {
    throw std::runtime_error("handler failed");
    co_return false;
  };
  auto throwInLoop = [](Conn& conn) -> net::awaitable<bool> {
    net::post(conn.stream.get_executor(), [] { throw std::runtime_error("loop failed"); });
    co_return co_await conn.respond(http::status::ok, "text/plain", "ok");
  };
  TestServer srv({.threads = 2}, [&](Server& s) {
    s.route("/handler", std::make_shared<FnHandler>(throwInHandler));
    s.route("/loop", std::make_shared<FnHandler>(throwInLoop));
  });
  for (int i = 0; i < 4; ++i) {  // every I/O thread gets its turn
    RawConn a(srv.port());
    ASSERT_TRUE(a.send(get("/handler")));
    EXPECT_TRUE(a.waitClosed(5s));
    EXPECT_EQ(testutil::rawRequest(srv.port(), "GET", "/loop").status, 200);
  }
  EXPECT_TRUE(srv.alive());
  const auto diags = srv.waitForDiagnostics(8);
  ASSERT_EQ(diags.size(), 8u);
  for (const auto& d : diags) {
    if (d.find("handler failed") != std::string::npos) {
      EXPECT_THAT(d, ::testing::StartsWith("http: panic serving 127.0.0.1:"));
    } else {
      EXPECT_THAT(d, HasSubstr("loop failed"));
    }
  }
}

}  // namespace
}  // namespace httpserver

namespace httpserver {
namespace {

// Counts answers by route and status.
class countingObserver final : public Observer {
 public:
  std::size_t routeAdded(std::string_view path) override {
    std::lock_guard lock(mu_);
    paths_.emplace_back(path);
    return paths_.size() - 1;
  }
  void answered(std::size_t route, unsigned status) const override {
    std::lock_guard lock(mu_);
    seen_.push_back(paths_[route] + " " + std::to_string(status));
  }
  // What was seen once there are n answers (or after a few seconds): an answer is counted
  // after it is written, so the client may read it first.
  std::vector<std::string> seen(std::size_t n) const {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu_);
        if (seen_.size() >= n) return seen_;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
  mutable std::vector<std::string> seen_;
};

TEST(ServerTest, GuardRefusesBeforeTheBodyIsReadAndObserverSeesEveryAnswer) {
  auto observer = std::make_shared<countingObserver>();
  std::atomic<int> served{0};
  Options opts;
  opts.observer = observer;
  TestServer srv(opts, [&](Server& s) {
    auto guard = [](const RequestHead& head) -> std::optional<StaticResponse> {
      if (head.header("x-key") == "open") return std::nullopt;
      return StaticResponse{401, {{"WWW-Authenticate", "Bearer"}}, "no\n"};
    };
    s.route("/guarded", std::make_shared<FnHandler>([&served](Conn& conn) -> net::awaitable<bool> {
              ++served;
              co_return co_await echo(conn);
            }),
            guard);
    s.routeStatic("/guarded-static", StaticResponse{.body = "secret"}, guard);
  });

  // The body never comes: the refusal must not wait for it, and the connection is closed.
  RawConn c(srv.port());
  ASSERT_TRUE(
      c.send("POST /guarded HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\npartial"));
  auto head = c.readHead(2s);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 401);
  EXPECT_EQ(head->header("www-authenticate"), "Bearer");
  EXPECT_TRUE(c.waitClosed(5s));

  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/guarded", {{"X-Key", "open"}}, 200, "hi"},
      {"/guarded", {{"X-Key", "closed"}}, 401, "no\n"},
      {"/guarded-static", {}, 401, "no\n"},
      {"/guarded-static", {{"X-Key", "open"}}, 200, "secret"},
      {"/nowhere", {}, 404, "404 page not found\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    auto r = testutil::rawRequest(srv.port(), "POST", k.path, k.headers, "hi");
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.body);
  }
  EXPECT_EQ(served.load(), 1);
  // Connections run on two I/O threads, each counting its answer just after writing it: the
  // counts may come in another order than the answers.
  EXPECT_THAT(observer->seen(6), ::testing::UnorderedElementsAre(
                                     "/guarded 401", "/guarded 200", "/guarded 401",
                                     "/guarded-static 401", "/guarded-static 200", " 404"));
}

}  // namespace
}  // namespace httpserver

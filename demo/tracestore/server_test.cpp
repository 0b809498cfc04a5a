#include "demo/tracestore/server.hpp"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/platform/jaegerclient/client.hpp"
#include "lib/fiber/fiber.hpp"
#include "lib/httpclient/client.hpp"
#include "testutil/fakejaeger/dataset.hpp"
#include "testutil/jaeger_search.hpp"
#include "testutil/matchers.hpp"

namespace tracestore {
namespace {

using fakejaeger::busyEnd;
using fakejaeger::busyStart;
using fakejaeger::kBusyTraces;
using fakejaeger::voipDataset;
using tapwire::jaegerclient::Client;
using tapwire::jaegerclient::SearchParams;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testutil::HasError;
using testutil::IsOkAnd;

// How the client reads the store's 404, and an empty answer, for the ID "abc123".
constexpr std::string_view kNoTrace =
    "jaegerclient get_trace: no trace with ID abc123 in the window the store keeps; "
    "search_traces lists trace IDs";

const Instant kNow = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

Instant fromMicros(Micros us) { return Instant(std::chrono::microseconds(us)); }

// One server for the whole program, reset before each test.
class TraceStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new Server(voipDataset(kNow));
    server->setNow(kNow);
    client = new Client(server->url());
  }
  static void TearDownTestSuite() {
    delete client;
    delete server;
  }
  void SetUp() override {
    server->clearFaults();
    server->clearRequests();
    server->setNotFound(NotFound::Status404);
  }
  const Dataset& data() const { return server->dataset(); }

  // The IDs of the traces a search returns, in order.
  static base::Result<std::vector<std::string>> searchIDs(const SearchParams& params) {
    auto got = testutil::searchTraces(*client, params);
    if (!got) return std::unexpected(got.error());
    std::vector<std::string> out;
    for (const auto& t : *got) out.push_back(t.TraceID);
    return out;
  }

  static Server* server;
  static Client* client;
};

Server* TraceStoreTest::server = nullptr;
Client* TraceStoreTest::client = nullptr;

TEST_F(TraceStoreTest, ListsServicesAndLogsRequests) {
  EXPECT_THAT(client->Tapwires({}),
              IsOkAnd(ElementsAre("tapwire-fraud", "tapwire-rtp", "tapwire-sip")));
  ASSERT_THAT(server->requests(), SizeIs(1));
  EXPECT_EQ(server->requests()[0].target, "/api/services");
  EXPECT_EQ(server->requests()[0].accept, "application/json");
}

TEST_F(TraceStoreTest, ListsEveryOperationOfAService) {
  EXPECT_THAT(client->Operations({}, "tapwire-fraud"),
              IsOkAnd(ElementsAre("voip.fraud.alert", "voip.fraud.check")));
  EXPECT_THAT(client->Operations({}, "nobody"), IsOkAnd(IsEmpty()));
}

TEST_F(TraceStoreTest, SearchWithoutServiceIsRefused) {
  EXPECT_THAT(testutil::searchTraces(*client, {}),
              HasError("jaegerclient search_traces: HTTP 400: " +
                       errorBody(400, "parameter 'service' is required")));
  EXPECT_THAT(server->targets(), ElementsAre("/api/traces?limit=20"));
}

TEST_F(TraceStoreTest, SearchFiltersLikeTheStore) {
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
    for (const std::string& l : c.want) want.push_back(data().byLabel(l).traceID);
    EXPECT_THAT(searchIDs(c.params), IsOkAnd(ElementsAreArray(want)));
  }
}

TEST_F(TraceStoreTest, SearchReturnsWholeTracesNewestFirst) {
  // The busy window: newest first, equal starts in dataset order, every span of each trace.
  auto got = testutil::searchTraces(
      *client,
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
  EXPECT_EQ(data().byLabel("busy.9").start(), data().byLabel("busy.8").start());
  EXPECT_NE(data().byLabel("busy.8").start() % 1'000'000, 0);  // sub-second starts

  // Without bounds the store looks back 48 hours from now; the limit defaults to 20 here.
  EXPECT_THAT(searchIDs({.service = "tapwire-sip"}), IsOkAnd(SizeIs(20)));
  EXPECT_THAT(server->targets().back(), "/api/traces?limit=20&service=tapwire-sip");
}

TEST_F(TraceStoreTest, GetTraceByID) {
  const Trace& answered = data().byLabel("call.answered");
  auto got = client->GetTrace({}, answered.traceID);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->TraceID, answered.traceID);
  ASSERT_EQ(got->Spans.size(), answered.spans.size());
  EXPECT_EQ(got->Spans[0].OperationName, "voip.call");
  EXPECT_EQ(got->Spans[0].Tapwire, "tapwire-sip");
  EXPECT_EQ(got->Spans[1].ParentSpanID, answered.spans[0].spanID);

  // IDs are numbers to the store: case does not matter.
  std::string upper = answered.traceID;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_THAT(client->GetTrace({}, upper),
              IsOkAnd(::testing::Field(&tapwire::jaegerclient::Trace::TraceID, answered.traceID)));

  EXPECT_THAT(client->GetTrace({}, "abc123"), HasError(kNoTrace));
  EXPECT_THAT(client->GetTrace({}, "a/b"),
              HasError("jaegerclient get_trace: HTTP 400: " +
                       errorBody(400, R"(strconv.ParseUint: parsing "a/b": invalid syntax)")));
  // The client never asks for the bare path; the store answers it as the real one does.
  EXPECT_THAT(client->GetTrace({}, ""),
              HasError("jaegerclient get_trace: empty trace ID; search_traces lists trace IDs"));
  const httpclient::Client plain;
  auto bare = plain.Do({}, {.url = server->url() + "/api/traces/"});
  ASSERT_TRUE(bare.has_value()) << bare.error().text;
  EXPECT_EQ(bare->status, 404);
  EXPECT_EQ(bare->body, "404 page not found\n");
  EXPECT_THAT(server->targets(),
              ElementsAre("/api/traces/" + answered.traceID, "/api/traces/" + upper,
                          "/api/traces/abc123", "/api/traces/a%2Fb", "/api/traces/"));

  for (NotFound mode : {NotFound::EmptyData, NotFound::NullData}) {
    server->setNotFound(mode);
    EXPECT_THAT(client->GetTrace({}, "abc123"), HasError(kNoTrace));
  }
}

TEST_F(TraceStoreTest, FailsOnDemand) {
  const SearchParams sip{.service = "tapwire-sip", .limit = 1};
  server->failNext(503, "overloaded");
  EXPECT_THAT(testutil::searchTraces(*client, sip),
              HasError("jaegerclient search_traces: HTTP 503: overloaded"));
  EXPECT_THAT(searchIDs(sip), IsOkAnd(SizeIs(1)));  // only the next one failed

  server->garbageNext();
  EXPECT_THAT(client->Tapwires({}),
              HasError(::testing::StartsWith("jaegerclient tapwires: invalid JSON: ")));

  server->failService("tapwire-rtp", 500, "rtp index down");
  EXPECT_THAT(searchIDs(sip), IsOkAnd(SizeIs(1)));
  EXPECT_THAT(testutil::searchTraces(*client, {.service = "tapwire-rtp"}),
              HasError("jaegerclient search_traces: HTTP 500: rtp index down"));

  server->clearFaults();
  server->stallNext();
  Client impatient(server->url(), std::chrono::milliseconds(100));
  EXPECT_THAT(impatient.Tapwires({}), HasError(::testing::HasSubstr("context deadline exceeded")));
  EXPECT_THAT(client->Tapwires({}), IsOkAnd(SizeIs(3)));  // a stalled request holds up no other
}

}  // namespace
}  // namespace tracestore

namespace tracestore {
namespace {

// A generated source without end: one trace a second back from base, each with a root and a
// child that starts 30 s after it. It counts the traces a search makes it produce.
class endlessSource final : public Source {
 public:
  explicit endlessSource(Micros base) : base_(base) {}
  std::vector<std::string> services() const override { return {"gen"}; }
  std::vector<std::string> operations(std::string_view service) const override {
    if (service == "gen") return {"late", "root"};
    return {};
  }
  const ProcessTags& processTags() const override { return tags_; }
  Micros maxSpanOffset() const override { return 30'000'000; }
  void newestFirst(Micros latest, const std::function<bool(const Trace&)>& visit) const override {
    for (Micros t = std::min(latest, base_) / 1'000'000 * 1'000'000;; t -= 1'000'000) {
      ++made;
      if (!visit(make(t))) return;
    }
  }
  std::optional<Trace> find(std::string_view id) const override {
    return make(static_cast<Micros>(std::stoll(std::string(id), nullptr, 16)) * 1'000'000);
  }
  std::string answerText(const Trace& t) const override { return traceJSON(t, tags_).dump(); }

  mutable std::atomic<int> made = 0;

 private:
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
  Server server(source);
  server.setNow(kNow);
  Client client(server.url());
  EXPECT_THAT(server.dataset().traces, IsEmpty());

  // The limit ends the walk.
  auto got = testutil::searchTraces(client, {.service = "gen", .limit = 3});
  ASSERT_TRUE(got.has_value()) << got.error().text;
  ASSERT_THAT(*got, SizeIs(3));
  EXPECT_EQ((*got)[0].Spans.size(), 2u);
  EXPECT_EQ(source->made, 3);

  // So does the start, less the longest span offset: a trace begun 30 s before the window
  // still matches through its late span.
  source->made = 0;
  const Instant end = fromMicros(base - 100'000'000);
  got = testutil::searchTraces(client, {.service = "gen",
                                        .operation = "late",
                                        .start = end - std::chrono::seconds(10),
                                        .end = end,
                                        .limit = 100});
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_THAT(*got, SizeIs(11));
  EXPECT_LE(source->made, 42);

  const std::string id = (*got)[0].TraceID;
  auto one = client.GetTrace({}, id);
  ASSERT_TRUE(one.has_value()) << one.error().text;
  EXPECT_EQ(one->TraceID, id);
}

}  // namespace
}  // namespace tracestore

namespace tracestore {
namespace {

namespace http = boost::beast::http;

// A client connection that keeps the bytes of every recv() and decodes answers with Beast's
// parser, which takes each framing (Content-Length, chunked, up to the close) as RFC 9112 says.
class wireReader {
 public:
  explicit wireReader(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~wireReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  wireReader(const wireReader&) = delete;
  wireReader& operator=(const wireReader&) = delete;

  bool ok() const { return fd_ >= 0 && !eof_; }

  struct answer {
    bool complete = false;
    unsigned version = 0;
    int status = 0;
    std::string contentLength, transferEncoding, connection;
    std::string body;
    std::vector<std::string> reads;  // the bytes of each recv() that carried the answer
  };

  answer get(const std::string& target) {
    answer a;
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      return a;
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(64 << 20);
    std::string pending;
    boost::beast::error_code ec;
    while (!parser.is_done()) {
      std::string got;
      if (!recvSome(got)) {
        parser.put_eof(ec);
        if (ec) return a;
        break;
      }
      a.reads.push_back(got);
      pending += got;
      for (;;) {
        const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
        pending.erase(0, used);
        if (ec == http::error::need_more) {
          ec = {};
          break;
        }
        if (ec) return a;
        if (parser.is_done() || used == 0) break;
      }
    }
    if (!pending.empty()) return a;  // bytes beyond the answer
    const auto& res = parser.get();
    a.complete = true;
    a.version = res.version();
    a.status = static_cast<int>(res.result_int());
    a.contentLength = std::string(res[http::field::content_length]);
    a.transferEncoding = std::string(res[http::field::transfer_encoding]);
    a.connection = std::string(res[http::field::connection]);
    a.body = res.body();
    return a;
  }

  // True when the server has closed the connection (no bytes come before the end).
  bool closedByServer() {
    std::string got;
    return !recvSome(got) && eof_;
  }

 private:
  bool recvSome(std::string& out) {
    if (fd_ < 0 || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return false;
    char buf[65536];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    out.assign(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool eof_ = false;
};

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Every API answer, read under every write pattern: the body is byte for byte the one-write
// answer's, the reader gets exactly the bytes written, and the writes are cut where the pattern
// says, so a client that only copes with one-write answers fails against this stand-in.
TEST(WritePatternTest, EveryAnswerDecodesTheSameUnderEveryPattern) {
  Server server(voipDataset(kNow));
  server.setNow(kNow);
  const Dataset& d = server.dataset();
  const auto us = [](Instant t) { return std::to_string(micros(t)); };
  const std::vector<std::string> targets = {
      "/api/services",
      "/api/traces?service=tapwire-sip&limit=1000&start=" + us(busyStart(kNow)) +
          "&end=" + us(busyEnd(kNow)),
      "/api/traces?service=tapwire-fraud&limit=1",
      "/api/traces?service=nobody",
      "/api/traces?limit=20",
      "/api/traces/" + d.byLabel("call.answered").traceID,
      "/api/traces/abc123",
      "/api/nope",
      "/api/services/tapwire-sip/operations",
  };

  std::map<std::string, wireReader::answer> want;
  server.setWrite(Write::Whole);
  {
    wireReader one(server.port());
    for (const std::string& t : targets) {
      want[t] = one.get(t);
      ASSERT_TRUE(want[t].complete) << t;
      ASSERT_THAT(server.lastWrites(), SizeIs(1)) << t;
    }
  }
  ASSERT_GT(want[targets[1]].body.size(), 20'000u) << "the busy search should answer at length";
  ASSERT_EQ(want["/api/nope"].status, 404);

  for (Write w : kWrites) {
    server.setWrite(w);
    const bool closes = w == Write::CloseDelimited || w == Write::ConnectionClose;
    std::unique_ptr<wireReader> conn;
    for (const std::string& t : targets) {
      SCOPED_TRACE(std::string(writeName(w)) + " " + t);
      // Keep-alive patterns carry every request on one connection: an answer framed a byte
      // short or long would spoil the next one.
      if (!conn || !conn->ok()) conn = std::make_unique<wireReader>(server.port());
      const wireReader::answer got = conn->get(t);
      ASSERT_TRUE(got.complete);
      EXPECT_EQ(got.status, want[t].status);
      EXPECT_EQ(got.body, want[t].body);
      const std::vector<std::string> writes = server.lastWrites();
      EXPECT_EQ(joined(got.reads), joined(writes));

      const std::string& head = writes.front();
      const bool hasBody = !got.body.empty();
      EXPECT_EQ(got.version, w == Write::CloseDelimited ? 10u : 11u);
      EXPECT_EQ(got.transferEncoding, w == Write::Chunked ? "chunked" : "");
      EXPECT_EQ(got.contentLength.empty(), w == Write::Chunked || w == Write::CloseDelimited);
      EXPECT_EQ(got.connection, w == Write::ConnectionClose ? "close" : "");
      if (closes) {
        EXPECT_TRUE(conn->closedByServer());
      }
      switch (w) {
        case Write::Whole:
          EXPECT_THAT(writes, SizeIs(1));
          break;
        case Write::HeadThenBody:
        case Write::ConnectionClose:
          EXPECT_TRUE(head.ends_with("\r\n\r\n"));
          EXPECT_THAT(writes, SizeIs(hasBody ? 2 : 1));
          break;
        case Write::CloseDelimited:
          EXPECT_TRUE(head.ends_with("\r\n\r\n"));
          EXPECT_THAT(writes, SizeIs(3));  // the head and the body in two
          break;
        case Write::Trickle:
          EXPECT_TRUE(head.ends_with("\r\n\r\n"));
          ASSERT_GE(writes.size(), 3u);
          EXPECT_THAT(writes[1], SizeIs(1));
          EXPECT_THAT(writes[2], SizeIs(2));
          break;
        case Write::Chunked: {
          EXPECT_TRUE(head.ends_with("\r\n\r\n"));
          bool betweenCRLF = false, insideSize = false;
          for (std::size_t i = 2; i < writes.size(); ++i) {
            const std::string& prev = writes[i - 1];
            betweenCRLF |= prev.ends_with('\r') && writes[i].starts_with('\n');
            // "1" | "b\r\n...": a write that ends on a size digit and one that goes on with it.
            insideSize |= prev.ends_with("\n1") && isHex(writes[i][0]);
          }
          EXPECT_TRUE(betweenCRLF);
          // Sizes are 1, 3, 9, then 27 (1b): a fourth chunk of 16 bytes or more has two digits.
          if (got.body.size() >= 1 + 3 + 9 + 16) {
            EXPECT_TRUE(insideSize);
          }
          break;
        }
      }
      if (writes.size() > 50) {
        // Writes a millisecond apart reach a waiting reader in more than one read.
        EXPECT_GT(got.reads.size(), 1u);
      }
    }
  }
}

// Runs fn on a fiber, as the server runs tool calls. The loop is the calling thread's own and
// outlives the call, so that a pool thread resuming the fiber never meets a loop already gone.
void onFiber(const std::function<void()>& fn) { fiber::runHere(fn); }

// The server's own store client reads every answer under every pattern as it reads the
// one-write answer: on a fiber, the path tool calls take (its own exchange), and on a plain
// thread (libcurl).
TEST(WritePatternTest, StoreClientReadsEveryPattern) {
  Server server(voipDataset(kNow));
  server.setNow(kNow);
  const Trace& answered = server.dataset().byLabel("call.answered");
  // Failures name the case themselves: a fiber runs on a thread where SCOPED_TRACE is unseen.
  const auto exchange = [&](const std::string& what) {
    Client client(server.url());
    for (int round = 0; round < 2; ++round) {  // the second on a kept connection, if any
      EXPECT_THAT(client.Tapwires({}),
                  IsOkAnd(ElementsAre("tapwire-fraud", "tapwire-rtp", "tapwire-sip")))
          << what;
      auto found = testutil::searchTraces(client, {.service = "tapwire-sip",
                                                   .start = busyStart(kNow),
                                                   .end = busyEnd(kNow),
                                                   .limit = 1000});
      EXPECT_THAT(found, IsOkAnd(SizeIs(kBusyTraces))) << what;
      auto one = client.GetTrace({}, answered.traceID);
      EXPECT_THAT(
          one, IsOkAnd(::testing::Field(&tapwire::jaegerclient::Trace::TraceID, answered.traceID)))
          << what;
      EXPECT_THAT(client.GetTrace({}, "abc123"), HasError(kNoTrace)) << what;
    }
  };
  for (Write w : kWrites) {
    server.setWrite(w);
    const std::string name(writeName(w));
    onFiber([&] { exchange(name + " on a fiber"); });
    exchange(name + " on a plain thread");
  }
}

}  // namespace
}  // namespace tracestore

/*
 * Drives the Streamable HTTP handler end to end over real loopback sockets and checks statuses,
 * headers and server-sent event data. The fixture registers three tools on an mcpserver::Server,
 * routes NewStreamableHTTPHandler at /mcp on an httpserver::Server, and serves it on a thread of
 * its own. The "wait" tool reports through a shared WaitProbe, so a test can block until a handler
 * is running, then cancel it by notification, DELETE or disconnect, or release it. Fixture
 * subclasses change StreamableOptions before the base SetUp copies them into the handler.
 * Subclasses cover call limits, idle and cap limits read from a clock the test moves, and
 * stateless mode.
 */
#include "lib/mcpserver/streamable.hpp"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "lib/fiber/fiber.hpp"
#include "testutil/mcp_session.hpp"
#include "testutil/raw_http.hpp"

namespace mcpserver {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::RawConn;
using testutil::RawResponse;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Argument record with no fields. The input schema derived from it accepts no properties, which is
// why ping with {"x":1} comes back as an "unexpected additional properties" tool error.
struct emptyIn {
  static constexpr auto fields() { return std::tuple{}; }
};
// Result record of ping and wait. Its one field maps to the "pong" key, which is where
// structuredContent {"pong":true} in the expected answers comes from.
struct pongOut {
  bool Pong = false;
  static constexpr auto fields() { return std::tuple{record::field("pong", &pongOut::Pong)}; }
};
// Argument record of wait. The handler never reads tag; it only makes each test's calls tell apart
// on the wire.
struct waitIn {
  std::string Tag;
  static constexpr auto fields() { return std::tuple{record::field("tag", &waitIn::Tag)}; }
};

// Tracks the "wait" tool: a handler that blocks like a call to a stalled store until its
// context is cancelled, the test lets it answer, or a generous bound passes.
struct WaitProbe {
  // Guards every counter and released. The wait handler notifies cv after each change, so waitFor
  // predicates are re-checked under this lock.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  // Wait handlers currently inside their loop. Tests wait for it to reach a count before acting,
  // and TearDown waits for it to reach zero.
  int running = 0;
  // Handlers that saw ctx.stop requested when they left. A handler that was released, or that hit
  // its 20 s bound without a stop, counts only in finished.
  int cancelled = 0;
  int finished = 0;

  // Sets the flag without notifying. Handlers poll isReleased every 2 ms, so no wake-up is needed
  // for them to see it.
  void release() {
    std::lock_guard lock(mu);
    released = true;
  }
  bool isReleased() {
    std::lock_guard lock(mu);
    return released;
  }

  // Waits at most 10 s and returns whether or not pred came true. A stuck case then fails at the
  // caller's EXPECT instead of hanging. pred runs with mu held, so it may read the counters
  // directly.
  void waitFor(const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, pred);
  }
};

// {"blob":"…"} of about bytes bytes.
std::string blobText(std::size_t bytes) {
  static constexpr std::string_view kPattern = "a\\\"b\\\\c\\n\\u0001d é ∑ 😀 ";
  // The string starts with the 9-byte prefix, and whole patterns are appended while it is under
  // bytes. So it overshoots by less than one pattern: bytes 0 or 9 give {"blob":""}, and bytes 10
  // gets one pattern. Callers compare against blobText of the same size, so the overshoot cancels
  // out, and the result is always valid JSON.
  std::string out = R"({"blob":")";
  while (out.size() < bytes) out += kPattern;
  out += R"("})";
  return out;
}

// Owns the MCP server, the HTTP server and its serving thread. options_ must be final before
// SetUp, because SetUp passes it by value into the handler.
class StreamableTest : public ::testing::Test {
 protected:
  void addTextTool(ToolInfo info, ojson in, ojson out, TextToolHandler handler) {
    mcp_.addTextTool(std::move(info), std::move(in), std::move(out), std::move(handler));
  }

  void SetUp() override {
    AddTool<emptyIn, pongOut>(
        mcp_, {.name = "ping", .description = "health check"},
        [](const CallContext&, const emptyIn&) -> base::Result<pongOut> { return pongOut{true}; });
    // Stands in for a call to a stalled store: it counts itself running, waits on its fiber, then
    // records how it ended.
    AddTool<waitIn, pongOut>(
        mcp_, {.name = "wait", .description = "blocks until cancelled"},
        [this](const CallContext& ctx, const waitIn&) -> base::Result<pongOut> {
          {
            std::lock_guard lock(probe_.mu);
            // Incremented under the lock before notify, so a waiter for running == N cannot miss
            // this handler.
            ++probe_.running;
          }
          probe_.cv.notify_all();
          // Waits as a store call would: on the fiber, never holding the server's thread.
          const auto until = std::chrono::steady_clock::now() + 20s;
          // Polls every 2 ms, until released, until the 20 s bound, or until sleepFor returns
          // true, which ends the wait early. The bound keeps a forgotten handler from running
          // forever.
          while (!probe_.isReleased() && std::chrono::steady_clock::now() < until)
            if (fiber::sleepFor(2ms, ctx.stop)) break;
          {
            std::lock_guard lock(probe_.mu);
            --probe_.running;
            ++probe_.finished;
            // Reads stop once more at the end, so a handler whose wait ended for any reason is
            // counted as cancelled if a stop had arrived by then.
            if (ctx.stop.stop_requested()) ++probe_.cancelled;
          }
          probe_.cv.notify_all();
          // Returns a result even when cancelled. CancellationReachesTheHandler expects no event
          // on the stream in that case.
          return pongOut{true};
        });
    // Output text of the asked size that needs escaping throughout: quotes, backslashes,
    // control characters and multi-byte characters.
    addTextTool(
        {.name = "blob", .description = "a result of the asked size"},
        ojson{{"type", "object"}, {"properties", {{"bytes", {{"type", "integer"}}}}}},
        ojson{{"type", "object"}},
        [](const CallContext&, const json& args) -> std::expected<std::string, ToolFailure> {
          // A missing "bytes" argument reads as 0, which yields the bare {"blob":""}.
          return blobText(args.value("bytes", std::size_t{0}));
        });
    http_.route("/mcp", NewStreamableHTTPHandler(mcp_, options_));
    // ASSERT inside SetUp stops the test there if the port cannot be bound, before any request is
    // made.
    ASSERT_TRUE(http_.listen().has_value());
    port_ = http_.port();
    // serve's result is dropped. TearDown's stop is what makes it return so the join can finish.
    thread_ = std::thread([this] { (void)http_.serve(); });
  }

  void TearDown() override {
    // Lets any wait handler still running leave, for up to 10 s, before the server is stopped and
    // its thread joined.
    probe_.waitFor([this] { return probe_.running == 0; });
    http_.stop();
    thread_.join();
  }

  // Content-Type and an Accept that names both types; without text/event-stream the handler
  // answers 406. The session header is added only when one is given, so initialize sends none.
  Headers jsonHeaders(const std::string& session = "") {
    Headers h{{"Content-Type", "application/json"},
              {"Accept", "application/json, text/event-stream"}};
    if (!session.empty()) h.emplace_back("Mcp-Session-Id", session);
    return h;
  }

  // Extra headers are appended after the defaults, not merged with them.
  RawResponse post(const std::string& body, const std::string& session = "", Headers extra = {}) {
    Headers h = jsonHeaders(session);
    for (auto& e : extra) h.push_back(e);
    return testutil::rawRequest(port_, "POST", "/mcp", h, body);
  }

  // Returns an empty string when the answer carries no Mcp-Session-Id. EXPECT rather than ASSERT
  // lets the caller go on and fail at its own check.
  std::string initialize(const std::string& version = "2025-11-25") {
    auto r = post(testutil::initializeRequest(version));
    EXPECT_EQ(r.status, 200);
    return r.header("mcp-session-id");
  }

  // Sends a request on its own connection and returns the connection with the answer's
  // head read, so the caller decides what happens to the stream.
  std::unique_ptr<RawConn> startCall(const std::string& session, const std::string& body,
                                     const std::string& extraHeaders = "") {
    // Writes the request by hand and reads only the head. For a tool call the head arrives before
    // the handler answers, so the stream stays open for the caller to read, close or abandon. Each
    // line in extraHeaders must end in CRLF.
    auto c = std::make_unique<RawConn>(port_);
    std::string req =
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Accept: application/json, text/event-stream\r\n" +
        extraHeaders + (session.empty() ? "" : "Mcp-Session-Id: " + session + "\r\n") +
        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_TRUE(c->send(req));
    auto head = c->readHead();
    EXPECT_TRUE(head.has_value());
    if (head) {
      EXPECT_EQ(head->status, 200);
    }
    return c;
  }

  // args is spliced in raw and must already be JSON text.
  static std::string call(int id, const std::string& tool, const std::string& args = "{}") {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + args +
           "}}";
  }

  // Sends a GET for the session's stream and reads the answer's head.
  std::unique_ptr<RawConn> openGet(const std::string& session) {
    // Opens the session's GET stream and checks only its head. The stream is held open as long as
    // the returned connection lives.
    auto c = std::make_unique<RawConn>(port_);
    EXPECT_TRUE(
        c->send("GET /mcp HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n"
                "Mcp-Session-Id: " +
                session + "\r\n\r\n"));
    auto head = c->readHead();
    EXPECT_TRUE(head.has_value());
    if (head) {
      EXPECT_EQ(head->status, 200);
    }
    return c;
  }

  // Pings on a connection the server closes once it is done with the request, so that the
  // session has been let go when this returns.
  int pingStatus(const std::string& session) {
    // Connection: close makes the server close once it is done with the request. Waiting for that
    // close means the request no longer holds the session when the caller next moves the clock. A
    // missing head returns 0, which no case expects.
    RawConn c(port_);
    const std::string body = call(99, "ping");
    EXPECT_TRUE(
        c.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Accept: application/json, text/event-stream\r\nConnection: close\r\n"
               "Mcp-Session-Id: " +
               session + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    auto head = c.readHead();
    if (!head) return 0;
    c.readBody(*head);
    EXPECT_TRUE(c.waitClosed(10s));
    return head->status;
  }

  // Subclasses set this in their SetUp before calling the base one, or in their constructors,
  // which run before any SetUp.
  StreamableOptions options_;
  // Name and version here are the serverInfo every initialize answer is compared against.
  Server mcp_{{"test-server", "v0"}};
  httpserver::Server http_{{.addr = "127.0.0.1:0"}};
  std::thread thread_;
  std::uint16_t port_ = 0;
  WaitProbe probe_;
};

// Known revisions are echoed back. Older, newer and empty ones are all answered with 2025-11-25,
// and each answer is a single SSE event carrying a 32-character session id.
TEST_F(StreamableTest, InitializeNegotiatesAndOpensSession) {
  struct Case {
    std::string asked, answered;
  };
  const Case cases[] = {{"2025-11-25", "2025-11-25"},
                        {"2025-06-18", "2025-06-18"},
                        {"2025-03-26", "2025-03-26"},
                        {"2024-11-05", "2024-11-05"},
                        {"2024-10-07", "2025-11-25"},
                        {"2026-07-28", "2025-11-25"},
                        {"", "2025-11-25"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    auto r = post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
                  c.asked + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    EXPECT_EQ(r.header("mcp-session-id").size(), 32u);
    auto data = testutil::sseData(r.body);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(
        data[0],
        R"({"jsonrpc":"2.0","id":0,"result":{"capabilities":{"logging":{},"prompts":{"listChanged":true},"resources":{"listChanged":true},"tools":{"listChanged":true}},"protocolVersion":")" +
            c.answered + R"(","serverInfo":{"name":"test-server","version":"v0"}}})");
  }
  // Two initialize calls in a row must get different session ids.
  EXPECT_NE(initialize(), initialize());
}

// A notification gets 202 with an empty body. A second initialize on a live session is an invalid
// request (-32600). A request without a session is 400. After DELETE, every method naming the
// session gets 404.
TEST_F(StreamableTest, SessionLifecycle) {
  const std::string sid = initialize();
  auto note = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", sid);
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");

  auto ping = post(R"({"jsonrpc":"2.0","id":"a","method":"ping"})", sid);
  EXPECT_EQ(testutil::sseData(ping.body),
            std::vector<std::string>{R"({"jsonrpc":"2.0","id":"a","result":{}})"});

  auto again = post(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
      sid);
  EXPECT_EQ(again.status, 400);
  EXPECT_THAT(again.body, HasSubstr("-32600"));

  auto missing = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_THAT(missing.body, HasSubstr("missing Mcp-Session-Id"));

  auto del = testutil::rawRequest(port_, "DELETE", "/mcp", {{"Mcp-Session-Id", sid}});
  EXPECT_EQ(del.status, 204);
  for (const char* method : {"POST", "GET", "DELETE"}) {
    SCOPED_TRACE(method);
    auto r = testutil::rawRequest(
        port_, method, "/mcp",
        {{"Mcp-Session-Id", sid},
         {"Content-Type", "application/json"},
         {"Accept", "application/json, text/event-stream"}},
        std::string(method) == "POST" ? R"({"jsonrpc":"2.0","id":1,"method":"ping"})" : "");
    EXPECT_EQ(r.status, 404);
  }
}

TEST_F(StreamableTest, RefusesBadRequestsAtHttpLevel) {
  const std::string sid = initialize();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  struct Case {
    std::string name;
    std::string method;
    Headers headers;
    std::string body;
    int status;
    std::string text;  // expected in the body
  };
  // Refusals made before any method runs. 2026-07-28 passes the revision check's list but is
  // refused here, on a session, with a body naming it. 100000 nested brackets are refused with the
  // parser's 512-level depth message rather than overflowing a stack.
  const Case cases[] = {
      {"foreign host",
       "POST",
       {{"Host", "evil.example.com"}},
       ping,
       403,
       R"(Forbidden: invalid Host header "evil.example.com")"},
      {"foreign host with port",
       "GET",
       {{"Host", "evil.example.com:8090"}},
       "",
       403,
       R"(Forbidden: invalid Host header "evil.example.com:8090")"},
      {"PUT", "PUT", {}, "", 405, ""},
      {"OPTIONS", "OPTIONS", {}, "", 405, ""},
      {"unsupported revision",
       "POST",
       {{"Mcp-Protocol-Version", "2024-10-07"}},
       ping,
       400,
       "Bad Request: Unsupported protocol version (supported versions: "
       "2026-07-28,2025-11-25,2025-06-18,2025-03-26,2024-11-05)"},
      {"stateless revision",
       "POST",
       {{"Mcp-Protocol-Version", "2026-07-28"}},
       ping,
       400,
       "2026-07-28"},
      {"no event stream in Accept",
       "POST",
       {{"Accept", "application/json"}},
       ping,
       406,
       "Not Acceptable"},
      {"form body", "POST", {{"Content-Type", "text/plain"}}, ping, 415, "Unsupported Media Type"},
      {"malformed JSON", "POST", {}, R"({"jsonrpc":)", 400, R"("code":-32700)"},
      {"invalid UTF-8",
       "POST",
       {},
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\"}",
       400,
       R"("code":-32700)"},
      {"not JSON-RPC", "POST", {}, R"({"hello":1})", 400, R"("code":-32600)"},
      {"wrong version",
       "POST",
       {},
       R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
       400,
       R"("code":-32600)"},
      {"null id",
       "POST",
       {},
       R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       400,
       R"("code":-32600)"},
      {"empty batch", "POST", {}, "[]", 400, R"("code":-32600)"},
      {"nesting past every stack",
       "POST",
       {},
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":)" + std::string(100000, '[') +
           std::string(100000, ']') + "}}",
       400,
       "nesting deeper than 512 levels"},
      {"batch under 2025-06-18",
       "POST",
       {{"Mcp-Protocol-Version", "2025-06-18"}},
       "[" + ping + "]",
       400,
       "batches are not supported"},
      {"unknown session", "POST", {{"Mcp-Session-Id", "nope"}}, ping, 404, "session not found"},
  };
  // Case headers replace defaults of the same exact name and are otherwise appended. The fixture's
  // session is added unless the case names its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h{{"Content-Type", "application/json"},
              {"Accept", "application/json, text/event-stream"}};
    bool hasSession = false;
    for (const auto& e : c.headers) {
      bool replaced = false;
      for (auto& x : h)
        if (x.first == e.first) x.second = e.second, replaced = true;
      if (!replaced) h.push_back(e);
      if (e.first == "Mcp-Session-Id") hasSession = true;
    }
    if (!hasSession) h.emplace_back("Mcp-Session-Id", sid);
    auto r = testutil::rawRequest(port_, c.method, "/mcp", h, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.body, HasSubstr(c.text));
    // Each 405 must also list the methods the handler serves in Allow.
    if (c.status == 405) {
      EXPECT_EQ(r.header("allow"), "GET, POST, DELETE");
    }
  }
  // The session survived all of it.
  auto ok = post(ping, sid);
  // Runs after every refusal above, to show that none of them ended or changed the session.
  EXPECT_EQ(testutil::sseData(ok.body),
            std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{}})"});
}

// Each header the handler reads is sent twice, the second time in lower case. The handler must
// treat the names as case-insensitive and refuse the pair rather than pick one.
TEST_F(StreamableTest, RefusesRepeatedHeadersItReads) {
  const std::string sid = initialize();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  struct Case {
    std::string name;
    std::string first, second;  // the second is sent under the name in lower case
  };
  const Case cases[] = {
      {"Authorization", "Bearer one", "Bearer two"},
      {"Mcp-Session-Id", sid, sid},
      {"MCP-Protocol-Version", "2025-11-25", "2025-06-18"},
      {"Content-Type", "application/json", "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h{{"Accept", "application/json, text/event-stream"}};
    // Default copies are skipped for the header under test, so exactly two copies of it are sent.
    if (c.name != "Content-Type") h.emplace_back("Content-Type", "application/json");
    if (c.name != "Mcp-Session-Id") h.emplace_back("Mcp-Session-Id", sid);
    std::string lower = c.name;
    // tolower is given an unsigned char, because passing a negative char value is undefined.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    h.emplace_back(c.name, c.first);
    h.emplace_back(lower, c.second);
    auto r = testutil::rawRequest(port_, "POST", "/mcp", h, ping);
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(r.body, HasSubstr("Bad Request: too many " + c.name + " headers"));
  }
  auto ok = post(ping, sid);
  EXPECT_EQ(testutil::sseData(ok.body),
            std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{}})"});
}

// An absolute request target overrides Host. A foreign authority in the target gets 403 even under
// a local Host, and a local target gets served even under a foreign Host.
TEST_F(StreamableTest, AnAbsoluteTargetIsJudgedByItsAuthority) {
  const std::string sid = initialize();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string self = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string target;
    std::string host;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"http://evil.example.com/mcp", self, 403,
       R"(Forbidden: invalid Host header "evil.example.com")"},
      {"http://" + self + "/mcp", "evil.example.com", 200, R"("result":{})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Headers h = jsonHeaders(sid);
    h.emplace_back("Host", c.host);
    auto r = testutil::rawRequest(port_, "POST", c.target, h, ping);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.body, HasSubstr(c.text));
  }
}

TEST_F(StreamableTest, RefusesBodiesOverFourMiB) {
  const std::string sid = initialize();
  // 4194304 + 1 bytes is one byte over kMaxBodyBytes, so the length header alone triggers the 413
  // and its exact text.
  const std::string big(kMaxBodyBytes + 1, ' ');
  auto r = post(big, sid);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "request body exceeds 4194304 bytes\n");

  // A chunked body gives no length up front: the limit applies while reading.
  RawConn c(port_);
  ASSERT_TRUE(
      c.send("POST /mcp HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
             "Accept: */*\r\nMcp-Session-Id: " +
             sid + "\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk(1 << 20, ' ');
  char size[16];
  // The chunk-size line is in hex: 1 << 20 gives "100000\r\n". Five such chunks are 5 MiB, past
  // the 4 MiB limit partway through the fifth.
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  for (int i = 0; i < 5; ++i)
    if (!c.send(std::string(size) + chunk + "\r\n")) break;
  auto head = c.readHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 413);

  // A body at the limit is read whole (and here is just not JSON-RPC).
  auto at = post(std::string(kMaxBodyBytes, ' '), sid);
  // Exactly 4194304 bytes is accepted by size. The 400 comes only because spaces are not JSON-RPC.
  EXPECT_EQ(at.status, 400);
}

TEST_F(StreamableTest, ToolCallResultsAndErrors) {
  const std::string sid = initialize();
  struct Case {
    std::string body;
    std::string want;
  };
  // A schema violation in arguments becomes a result with isError, while an unknown tool, prompt,
  // resource or method is a JSON-RPC error. Names over the limit are cut to 1024 bytes, followed
  // by an ellipsis and the full length, here 5000 bytes.
  const Case cases[] = {
      {call(1, "ping"),
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"{\"pong\":true}","type":"text"}],"structuredContent":{"pong":true}}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ping"}})",
       R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"{\"pong\":true}","type":"text"}],"structuredContent":{"pong":true}}})"},
      {call(3, "ping", R"({"x":1})"),
       R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"validating \"arguments\": validating root: unexpected additional properties [\"x\"]","type":"text"}],"isError":true}})"},
      {call(4, "nope"),
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"unknown tool \"nope\""}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"completion/complete","params":{}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"method not found: completion/complete"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"logging/setLevel","params":{"level":"info"}})",
       R"({"jsonrpc":"2.0","id":6,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"resources/read","params":{"uri":"x://y"}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Resource not found","data":{"uri":"x://y"}}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"prompts/get","params":{"name":"p"}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"unknown prompt \"p\""}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"resources/templates/list"})",
       R"({"jsonrpc":"2.0","id":9,"result":{"resourceTemplates":[]}})"},
      // Names the client made up are shown in part when long.
      {call(10, std::string(5000, 'n')),
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"unknown tool \")" +
           std::string(1024, 'n') + "\u2026\\\" (5000 bytes)\"}}"},
      {R"({"jsonrpc":"2.0","id":11,"method":"prompts/get","params":{"name":")" +
           std::string(5000, 'p') + R"("}})",
       R"({"jsonrpc":"2.0","id":11,"error":{"code":-32602,"message":"unknown prompt \")" +
           std::string(1024, 'p') + "\u2026\\\" (5000 bytes)\"}}"},
      {R"({"jsonrpc":"2.0","id":12,"method":")" + std::string(5000, 'm') + R"("})",
       R"({"jsonrpc":"2.0","id":12,"error":{"code":-32601,"message":"method not found: )" +
           std::string(1024, 'm') + "\u2026 (5000 bytes)\"}}"},
      {R"({"jsonrpc":"2.0","id":13,"method":"resources/read","params":{"uri":")" +
           std::string(5000, 'u') + R"("}})",
       R"({"jsonrpc":"2.0","id":13,"error":{"code":-32602,"message":"Resource not found","data":{"uri":")" +
           std::string(1024, 'u') + "\u2026 (5000 bytes)\"}}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 100));
    auto r = post(c.body, sid);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(testutil::sseData(r.body), std::vector<std::string>{c.want});
  }
}

// The sizes are 65336, 65546, 1048276, 1048586 and 5242880 bytes. The largest is bigger than the 4
// MiB request limit, which bounds only request bodies.
TEST_F(StreamableTest, LargeResultsArriveWhole) {
  // Around the sizes where the result is framed off the event loop and where its event is
  // written from where it lies instead of being copied.
  const std::size_t sizes[] = {
      100, (64 << 10) - 200, (64 << 10) + 10, (1 << 20) - 300, (1 << 20) + 10, 5 << 20};
  const std::string sid = initialize();
  for (const std::size_t bytes : sizes) {
    SCOPED_TRACE(bytes);
    auto r = post(call(1, "blob", R"({"bytes":)" + std::to_string(bytes) + "}"), sid);
    EXPECT_EQ(r.status, 200);
    auto data = testutil::sseData(r.body);
    ASSERT_EQ(data.size(), 1u);
    const json got = json::parse(data[0]);
    const std::string want = blobText(bytes);
    EXPECT_EQ(got["id"], 1);
    // Checks the text content and the parsed structuredContent, so any escaping error anywhere in
    // the blob shows up.
    EXPECT_EQ(got["result"]["content"][0]["text"], want);
    EXPECT_EQ(got["result"]["structuredContent"], json::parse(want));
  }
  // Several large and small answers in one stream, in whatever order they finish.
  const std::string older = initialize("2025-03-26");
  // A batch is sent with the 2025-03-26 header, the revision under which batches are accepted.
  auto r = post("[" + call(1, "blob", R"({"bytes":3000000})") + "," + call(2, "ping") + "," +
                    call(3, "blob", R"({"bytes":200000})") + "," +
                    call(4, "blob", R"({"bytes":10})") + "]",
                older, {{"Mcp-Protocol-Version", "2025-03-26"}});
  EXPECT_EQ(r.status, 200);
  // Answers are keyed by id because they may arrive in any order.
  std::map<int, json> byID;
  for (const std::string& d : testutil::sseData(r.body)) {
    const json m = json::parse(d);
    byID[m["id"].get<int>()] = m["result"];
  }
  // Four entries means each request got exactly one answer, with none lost or duplicated.
  ASSERT_EQ(byID.size(), 4u);
  EXPECT_EQ(byID[1]["content"][0]["text"], blobText(3000000));
  EXPECT_EQ(byID[2]["structuredContent"], (json{{"pong", true}}));
  EXPECT_EQ(byID[3]["content"][0]["text"], blobText(200000));
  EXPECT_EQ(byID[4]["structuredContent"], json::parse(blobText(10)));
}

// The notification in the batch gets no answer, so three messages yield two events, for ids 1 and
// 2, in either order.
TEST_F(StreamableTest, BatchesAnswerEachRequestUnderOlderRevisions) {
  const std::string sid = initialize("2025-03-26");
  auto r = post(
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},)" +
          call(2, "ping") + "]",
      sid, {{"Mcp-Protocol-Version", "2025-03-26"}});
  EXPECT_EQ(r.status, 200);
  auto data = testutil::sseData(r.body);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_THAT(data, ::testing::UnorderedElementsAre(StartsWith(R"({"jsonrpc":"2.0","id":1,)"),
                                                    StartsWith(R"({"jsonrpc":"2.0","id":2,)")));
}

TEST_F(StreamableTest, SlowCallDoesNotHoldUpOthers) {
  const std::string sid = initialize();
  auto slow = startCall(sid, call(1, "wait", R"({"tag":"a"})"));
  // The slow call's handler must be running before the others are sent, or they would prove
  // nothing.
  probe_.waitFor([this] { return probe_.running == 1; });
  // Another call on the same session and a new session are both served meanwhile.
  auto r = post(call(2, "ping"), sid);
  EXPECT_THAT(r.body, HasSubstr(R"("structuredContent":{"pong":true})"));
  const std::string other = initialize();
  EXPECT_FALSE(other.empty());
  {
    std::lock_guard lock(probe_.mu);
    // The other requests neither ended nor restarted the running wait handler.
    EXPECT_EQ(probe_.running, 1);
  }
  // Cancels the slow call so TearDown does not wait on it.
  auto cancel =
      post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", sid);
  EXPECT_EQ(cancel.status, 202);
}

TEST_F(StreamableTest, CancellationReachesTheHandler) {
  enum class How { kNotification, kDelete, kDisconnect };
  for (How how : {How::kNotification, How::kDelete, How::kDisconnect}) {
    SCOPED_TRACE(static_cast<int>(how));
    const std::string sid = initialize();
    // Read before the call starts, so each pass expects exactly one new cancellation.
    const int before = probe_.cancelled;
    auto slow = startCall(sid, call(7, "wait", R"({"tag":"b"})"));
    probe_.waitFor([this] { return probe_.running == 1; });
    switch (how) {
      case How::kNotification: {
        // A cancel for another id, or the same number as a string, touches nothing.
        post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"7"}})",
             sid);
        // A cancel for id 8 must leave id 7 alone, just as the string "7" above must.
        post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":8}})",
             sid);
        // Both cancels that named no running call left the handler running.
        EXPECT_EQ(probe_.running, 1);
        auto r = post(
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"reason":"user"}})",
            sid);
        EXPECT_EQ(r.status, 202);
        break;
      }
      case How::kDelete:
        EXPECT_EQ(testutil::rawRequest(port_, "DELETE", "/mcp", {{"Mcp-Session-Id", sid}}).status,
                  204);
        break;
      case How::kDisconnect:
        slow->close();
        break;
    }
    // All three ways of cancelling (notification, DELETE, disconnect) must reach the handler's
    // stop token.
    probe_.waitFor([&] { return probe_.cancelled == before + 1; });
    EXPECT_EQ(probe_.cancelled, before + 1);
    // After a disconnect there is no stream left to read.
    if (how != How::kDisconnect) {
      // The request's stream ends without an answer.
      RawResponse rest;
      // Marks the answer as chunked so readBody reads up to the terminating chunk.
      rest.headers["transfer-encoding"] = "chunked";
      EXPECT_TRUE(slow->readBody(rest));
      // The stream ends with no data event, so the result the handler returned after its stop is
      // never sent.
      EXPECT_EQ(testutil::sseData(rest.body).size(), 0u);
    }
  }
}

// Only two handler-running calls may be in flight at once, set before the base SetUp builds the
// handler.
class StreamableBusyTest : public StreamableTest {
 protected:
  void SetUp() override {
    options_.maxCalls = 2;
    StreamableTest::SetUp();
  }
};

TEST_F(StreamableBusyTest, CallsBeyondTheLimitAreRefusedAtOnceWhileTheRestServes) {
  const std::string sid = initialize();
  auto a = startCall(sid, call(1, "wait", R"({"tag":"a"})"));
  auto b = startCall(sid, call(2, "wait", R"({"tag":"b"})"));
  probe_.waitFor([this] { return probe_.running == 2; });
  // The third call is refused at once with -32000, while the first two keep running.
  auto busy = post(call(3, "ping"), sid);
  EXPECT_EQ(
      testutil::sseData(busy.body),
      std::vector<std::string>{
          R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"server busy: 2 calls in flight"}})"});
  // Methods that run no handler still answer.
  auto ping = post(R"({"jsonrpc":"2.0","id":4,"method":"ping"})", sid);
  EXPECT_EQ(testutil::sseData(ping.body),
            std::vector<std::string>{R"({"jsonrpc":"2.0","id":4,"result":{}})"});
  auto list = post(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})", sid);
  EXPECT_THAT(list.body, HasSubstr(R"("name":"wait")"));
  // A slot is free again once a call ends.
  post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", sid);
  // Cancelling call 1 frees its slot, and the next tool call is served.
  probe_.waitFor([this] { return probe_.running == 1; });
  auto after = post(call(6, "ping"), sid);
  EXPECT_THAT(after.body, HasSubstr(R"("structuredContent":{"pong":true})"));
  // Cancels call 2 so TearDown does not wait on it.
  post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})", sid);
}

// Three calls in flight in all, at most two for any one session.
class SessionShareTest : public StreamableTest {
 protected:
  void SetUp() override {
    options_.maxCalls = 3;
    options_.maxCallsPerSession = 2;
    StreamableTest::SetUp();
  }
};

// One session cannot take every call slot: beyond its share it is refused at once, while
// another session still gets the slot left.
TEST_F(SessionShareTest, ASessionBeyondItsShareIsRefusedWhileOthersServe) {
  const std::string greedy = initialize();
  const std::string other = initialize();
  auto a = startCall(greedy, call(1, "wait", R"({"tag":"a"})"));
  auto b = startCall(greedy, call(2, "wait", R"({"tag":"b"})"));
  probe_.waitFor([this] { return probe_.running == 2; });
  // greedy has two calls running and is refused with the per-session message, although one of the
  // three slots is still free.
  auto refused = post(call(3, "ping"), greedy);
  EXPECT_EQ(
      testutil::sseData(refused.body),
      std::vector<std::string>{
          R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"server busy: 2 calls of this session in flight"}})"});
  // The free slot goes to the other session.
  auto served = post(call(4, "ping"), other);
  EXPECT_THAT(served.body, HasSubstr(R"("structuredContent":{"pong":true})"));
  // Lets both greedy calls finish so TearDown does not wait on them.
  probe_.release();
}

TEST_F(StreamableTest, GetStreamIsHeldAndEndsOnDelete) {
  const std::string sid = initialize();
  RawConn get(port_);
  ASSERT_TRUE(
      get.send("GET /mcp HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n"
               "Mcp-Session-Id: " +
               sid + "\r\n\r\n"));
  auto head = get.readHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-type"), "text/event-stream");

  // A session holds at most one GET stream, so a second one gets 409 while the first is open.
  auto second = testutil::rawRequest(port_, "GET", "/mcp",
                                     {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", sid}});
  EXPECT_EQ(second.status, 409);

  EXPECT_EQ(testutil::rawRequest(port_, "DELETE", "/mcp", {{"Mcp-Session-Id", sid}}).status, 204);
  // After DELETE the open stream gets its terminating chunk.
  EXPECT_FALSE(get.readChunk().has_value());  // the last chunk: the stream ended
}

// Session limits, read from a clock the test moves.
class StreamableLimitsTest : public StreamableTest {
 protected:
  // Points options_.now at the test clock before SetUp copies options_. The clock is atomic
  // because I/O threads read it while the test thread moves it.
  StreamableLimitsTest() {
    options_.now = [this] { return std::chrono::steady_clock::time_point(clock_.load()); };
  }
  // A load and a store, not one atomic step, so only one thread may call it at a time.
  void advance(std::chrono::nanoseconds d) { clock_.store(clock_.load() + d); }

  std::atomic<std::chrono::nanoseconds> clock_{std::chrono::hours(1000)};
};

// One hour of idle time, with no cap on the number of sessions.
class SessionIdleTest : public StreamableLimitsTest {
 protected:
  SessionIdleTest() {
    options_.sessionIdle = 1h;
    options_.maxSessions = 0;
  }
};

// All four sessions start at the same clock time.
TEST_F(SessionIdleTest, UnusedSessionsEndAndSessionsInUseStay) {
  const std::string unused = initialize();
  const std::string pinged = initialize();
  const std::string streaming = initialize();
  const std::string calling = initialize();
  auto get = openGet(streaming);
  auto slow = startCall(calling, call(7, "wait", R"({"tag":"a"})"), "Connection: close\r\n");
  probe_.waitFor([this] { return probe_.running == 1; });

  advance(59min);
  // At 59 min this ping makes pinged's idle time start again.
  EXPECT_EQ(pingStatus(pinged), 200);  // a request starts the idle time again
  // At exactly 60 min, unused has idled the full hour. An idle time equal to sessionIdle already
  // ends the session.
  advance(1min);
  // A session's idle time is up: every request naming it finds it gone, as after DELETE.
  for (const char* method : {"POST", "GET", "DELETE"}) {
    SCOPED_TRACE(method);
    auto r = testutil::rawRequest(port_, method, "/mcp",
                                  {{"Mcp-Session-Id", unused},
                                   {"Content-Type", "application/json"},
                                   {"Accept", "application/json, text/event-stream"}},
                                  std::string(method) == "POST" ? call(1, "ping") : "");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "session not found\n");
  }

  advance(5h);
  // At 6 h, creating a session sweeps the idle ones. Pinged (idle since 59 min) and streaming (GET
  // only) are gone, while calling survives because its call is still running.
  EXPECT_EQ(initialize().size(), 32u);  // a new session looks over the old ones
  // A call still running holds its session; the call was not cancelled. An open stream,
  // which carries nothing, does not: it ends with its session.
  EXPECT_EQ(probe_.cancelled, 0);
  // The ping itself gets 404, showing the session ended before this request named it.
  EXPECT_EQ(pingStatus(pinged), 404);
  EXPECT_EQ(pingStatus(streaming), 404);
  // The stream held open by GET got its terminating chunk when its session ended.
  EXPECT_FALSE(get->readChunk().has_value());  // the last chunk: the stream ended

  // The call is answered after hours: the session's idle time starts then, not when the
  // call was sent.
  probe_.release();
  RawResponse answer;
  answer.headers["transfer-encoding"] = "chunked";
  EXPECT_TRUE(slow->readBody(answer));
  EXPECT_EQ(testutil::sseData(answer.body).size(), 1u);
  // The call's Connection: close makes the server drop the connection once the call is done, so
  // the call no longer holds calling when the clock next moves.
  EXPECT_TRUE(slow->waitClosed(10s));
  advance(59min);
  // 59 min after the answer, calling is still alive, so its idle time started at the answer and
  // not at the send.
  EXPECT_EQ(pingStatus(calling), 200);
  advance(1h);
  // This ping came exactly 1 h after the previous one, so calling has idled out.
  EXPECT_EQ(pingStatus(calling), 404);
}

class SessionCapTest : public StreamableLimitsTest {
 protected:
  SessionCapTest() {
    // With idle time off, only the cap of 3 ends sessions.
    options_.sessionIdle = 0ns;  // never idles out, whatever the clock says
    options_.maxSessions = 3;
  }
};

TEST_F(SessionCapTest, TheLongestIdleSessionMakesRoom) {
  const std::string a = initialize();
  advance(1s);
  const std::string b = initialize();
  advance(1s);
  const std::string c = initialize();
  advance(1s);
  // Last requests are now b at t+1, c at t+2 and a at t+3, so b has idled longest.
  EXPECT_EQ(pingStatus(a), 200);  // b is now the longest idle

  // Creating d with 3 sessions open ends b, the longest idle, to make room.
  const std::string d = initialize();
  EXPECT_EQ(pingStatus(b), 404);
  for (const auto& sid : {a, c, d}) EXPECT_EQ(pingStatus(sid), 200);

  // A session that only holds a GET stream is idle since its last request, and makes room
  // like any other: one client's streams cannot keep every session.
  advance(1000h);
  // After 1000 h every session is long idle. The GET requests make a's last request at T and c's
  // at T+1 s, while d has a call running.
  auto getA = openGet(a);
  advance(1s);
  auto getC = openGet(c);
  auto slow = startCall(d, call(7, "wait", R"({"tag":"a"})"));
  probe_.waitFor([this] { return probe_.running == 1; });
  // Creating e ends a: it only holds a stream, it is the longest idle, and d is busy.
  const std::string e = initialize();
  EXPECT_EQ(pingStatus(a), 404);
  EXPECT_FALSE(getA->readChunk().has_value());  // the last chunk: the stream ended

  // Sessions with a call in flight are not taken: with all three busy a fourth is refused.
  auto slowC = startCall(c, call(8, "wait", R"({"tag":"b"})"));
  auto slowE = startCall(e, call(9, "wait", R"({"tag":"c"})"));
  // Now c, d and e each have a call running, so no session can be ended to make room.
  probe_.waitFor([this] { return probe_.running == 3; });
  // Refused with 503 and no session id, and none of the running calls is cancelled.
  auto refused =
      post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
           R"("2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Service Unavailable: all 3 sessions are in use\n");
  EXPECT_EQ(refused.header("mcp-session-id"), "");
  EXPECT_EQ(probe_.cancelled, 0);

  // DELETE of d cancels its call and frees a place, so the next initialize succeeds.
  EXPECT_EQ(testutil::rawRequest(port_, "DELETE", "/mcp", {{"Mcp-Session-Id", d}}).status, 204);
  probe_.waitFor([this] { return probe_.cancelled == 1; });
  EXPECT_EQ(initialize().size(), 32u);
  EXPECT_EQ(pingStatus(c), 200);
  EXPECT_EQ(pingStatus(e), 200);
  // Lets the calls on c and e finish so TearDown does not wait on them.
  probe_.release();
}

// Zero turns off both idle time and the cap.
class NoSessionLimitTest : public StreamableLimitsTest {
 protected:
  NoSessionLimitTest() {
    options_.sessionIdle = 0ns;
    options_.maxSessions = 0;
  }
};

// Fifty sessions survive 100000 h on the clock, and a fifty-first is still created.
TEST_F(NoSessionLimitTest, ZeroMeansNone) {
  std::vector<std::string> sessions;
  for (int i = 0; i < 50; ++i) sessions.push_back(initialize());
  advance(100000h);
  EXPECT_EQ(initialize().size(), 32u);
  for (const auto& sid : sessions) EXPECT_EQ(pingStatus(sid), 200);
}

// All 1000 GET requests are sent before any head is read, so the streams are open together.
TEST_F(StreamableTest, ThousandIdleGetStreamsBlockNothing) {
  constexpr int kSessions = 1000;
  std::vector<std::unique_ptr<RawConn>> streams;
  for (int i = 0; i < kSessions; ++i) {
    const std::string sid = initialize();
    auto c = std::make_unique<RawConn>(port_);
    ASSERT_TRUE(
        c->send("GET /mcp HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n"
                "Mcp-Session-Id: " +
                sid + "\r\n\r\n"));
    streams.push_back(std::move(c));
  }
  for (auto& c : streams) {
    auto head = c->readHead();
    ASSERT_TRUE(head.has_value());
    ASSERT_EQ(head->status, 200);
  }
  const std::string sid = initialize();
  // A tool call is served with the 1000 streams open.
  auto r = post(call(1, "ping"), sid);
  EXPECT_THAT(r.body, HasSubstr(R"("structuredContent":{"pong":true})"));
  // Half of the clients vanish; the server carries on.
  for (int i = 0; i < kSessions; i += 2) streams[static_cast<std::size_t>(i)]->close();
  r = post(call(2, "ping"), sid);
  EXPECT_THAT(r.body, HasSubstr(R"("structuredContent":{"pong":true})"));
}

// Stateless mode, set before the base SetUp builds the handler.
class StatelessTest : public StreamableTest {
 protected:
  void SetUp() override {
    options_.stateless = true;
    StreamableTest::SetUp();
  }
};

TEST_F(StatelessTest, EveryPostStandsAlone) {
  const std::string init =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string pong = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  const std::string unsupported =
      "Bad Request: Unsupported protocol version (supported versions: "
      "2026-07-28,2025-11-25,2025-06-18,2025-03-26,2024-11-05)";
  struct Case {
    std::string name;
    std::string method;
    Headers headers;
    std::string body;
    int status;
    // When empty on a 200, only the count of one event is checked.
    std::string want;  // the one SSE message, or a text in the body
  };
  // In stateless mode, any session header is ignored and initialize hands out none. A missing
  // revision header reads as 2025-03-26, so a bare batch is served. initialize may not sit in a
  // batch. 2026-07-28 is a known revision but not served. GET, DELETE and PUT all get 405.
  const Case cases[] = {
      {"initialize",
       "POST",
       {},
       init,
       200,
       R"({"jsonrpc":"2.0","id":0,"result":{"capabilities":{"logging":{},"prompts":{"listChanged":true},"resources":{"listChanged":true},"tools":{"listChanged":true}},"protocolVersion":"2025-06-18","serverInfo":{"name":"test-server","version":"v0"}}})"},
      {"initialize naming a session", "POST", {{"Mcp-Session-Id", "old"}}, init, 200, ""},
      {"ping without a session", "POST", {}, ping, 200, pong},
      {"ping naming a session", "POST", {{"Mcp-Session-Id", "nope"}}, ping, 200, pong},
      {"ping under a served revision",
       "POST",
       {{"Mcp-Protocol-Version", "2024-11-05"}},
       ping,
       200,
       pong},
      {"tool call",
       "POST",
       {{"Mcp-Protocol-Version", "2025-11-25"}},
       call(2, "ping"),
       200,
       R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"{\"pong\":true}","type":"text"}],"structuredContent":{"pong":true}}})"},
      {"log level",
       "POST",
       {},
       R"({"jsonrpc":"2.0","id":3,"method":"logging/setLevel","params":{"level":"debug"}})",
       200,
       R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {"notification",
       "POST",
       {},
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       202,
       ""},
      {"cancellation of nothing",
       "POST",
       {},
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
       202,
       ""},
      // Without the header a request is read as 2025-03-26, which allows batches.
      {"batch without a revision", "POST", {}, "[" + ping + "]", 200, pong},
      {"batch under 2025-06-18",
       "POST",
       {{"Mcp-Protocol-Version", "2025-06-18"}},
       "[" + ping + "]",
       400,
       "batches are not supported in protocol version 2025-06-18"},
      {"initialize in a batch", "POST", {}, "[" + init + "]", 400, R"("code":-32600)"},
      {"unsupported revision",
       "POST",
       {{"Mcp-Protocol-Version", "2024-10-07"}},
       ping,
       400,
       unsupported},
      {"unsupported revision on initialize",
       "POST",
       {{"Mcp-Protocol-Version", "1.0"}},
       init,
       400,
       unsupported},
      {"next revision",
       "POST",
       {{"Mcp-Protocol-Version", "2026-07-28"}},
       ping,
       400,
       "Bad Request: protocol version 2026-07-28 is not served"},
      {"GET", "GET", {{"Accept", "text/event-stream"}}, "", 405, "Method Not Allowed"},
      {"DELETE", "DELETE", {{"Mcp-Session-Id", "old"}}, "", 405, "Method Not Allowed"},
      {"PUT", "PUT", {}, "", 405, "Method Not Allowed"},
      {"foreign host",
       "POST",
       {{"Host", "evil.example.com"}},
       ping,
       403,
       R"(Forbidden: invalid Host header "evil.example.com")"},
      {"malformed JSON", "POST", {}, R"({"jsonrpc":)", 400, R"("code":-32700)"},
  };
  // Case headers replace defaults of the same exact name; no session header is added unless a case
  // names one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h = jsonHeaders();
    for (const auto& e : c.headers) {
      bool replaced = false;
      for (auto& x : h)
        if (x.first == e.first) x.second = e.second, replaced = true;
      if (!replaced) h.push_back(e);
    }
    auto r = testutil::rawRequest(port_, c.method, "/mcp", h, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // No answer in stateless mode, of any status, carries a session id.
    EXPECT_EQ(r.header("mcp-session-id"), "");
    if (c.status == 200) {
      auto data = testutil::sseData(r.body);
      ASSERT_EQ(data.size(), 1u);
      if (!c.want.empty()) {
        EXPECT_EQ(data[0], c.want);
      }
    } else {
      EXPECT_THAT(r.body, HasSubstr(c.want));
    }
    if (c.status == 405) {
      // In stateless mode, Allow names POST alone.
      EXPECT_EQ(r.header("allow"), "POST");
    }
  }
}

TEST_F(StatelessTest, OnlyADisconnectEndsACall) {
  // An empty session sends no Mcp-Session-Id header, which stateless mode would ignore anyway.
  auto slow = startCall("", call(7, "wait", R"({"tag":"a"})"));
  probe_.waitFor([this] { return probe_.running == 1; });
  // The notification comes on a POST of its own: there is no session to find the call in.
  auto cancel =
      post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");
  EXPECT_EQ(cancel.status, 202);
  // A second call with the same id is a call of its own, served meanwhile.
  auto other = post(call(7, "ping"));
  EXPECT_THAT(other.body, HasSubstr(R"("structuredContent":{"pong":true})"));
  {
    std::lock_guard lock(probe_.mu);
    EXPECT_EQ(probe_.running, 1);
    EXPECT_EQ(probe_.cancelled, 0);
  }
  // Closing the first call's connection is the one thing that cancels it.
  slow->close();
  probe_.waitFor([this] { return probe_.cancelled == 1; });
  EXPECT_EQ(probe_.cancelled, 1);

  // A call left alone is answered on its own stream.
  auto next = startCall("", call(8, "wait", R"({"tag":"b"})"));
  // The cancelled handler has left, so running counts only the new call.
  probe_.waitFor([this] { return probe_.running == 1; });
  probe_.release();
  RawResponse answer;
  answer.headers["transfer-encoding"] = "chunked";
  EXPECT_TRUE(next->readBody(answer));
  // Released, the call's answer arrives on its own stream as a single event for id 8.
  EXPECT_THAT(testutil::sseData(answer.body),
              ::testing::ElementsAre(StartsWith(R"({"jsonrpc":"2.0","id":8,"result":)")));
}

}  // namespace
}  // namespace mcpserver

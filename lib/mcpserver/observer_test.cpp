/*
 * Checks what the server reports to an Observer: per-tool call outcomes, handlers running, and
 * sessions open. countingObserver tallies outcomes in a map keyed "tool outcome" under a mutex and
 * keeps atomic counters for running calls and sessions. It holds one tool object per registered
 * name in a deque, so the pointers returned by toolAdded stay valid as more are added. The first
 * test drives Server::handle directly. The second serves a real listener on a loopback port and
 * opens sessions with raw HTTP requests to watch the session cap evict one.
 */
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/mcpserver/server.hpp"
#include "lib/mcpserver/streamable.hpp"
#include "testutil/raw_http.hpp"

namespace mcpserver {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// The single mode field picks the handler's behaviour; a non-string mode fails input validation
// before the handler runs.
struct echoIn {
  std::string Mode;
  static constexpr auto fields() { return std::tuple{record::field("mode", &echoIn::Mode)}; }
};
struct echoOut {
  bool Ok = false;
  static constexpr auto fields() { return std::tuple{record::field("ok", &echoOut::Ok)}; }
};

// Counts what the server reports: calls by "tool outcome", handlers running, sessions open.
class countingObserver final : public Observer {
 public:
  class tool final : public ToolObserver {
   public:
    tool(countingObserver& o, std::string name) : o_(o), name_(std::move(name)) {}
    void called(CallOutcome outcome, std::chrono::steady_clock::duration) const override {
      // Labels are indexed by the outcome's integer value, so this order has to match
      // CallOutcome's.
      static constexpr const char* kNames[] = {"ok", "tool_error", "protocol_error", "cancelled"};
      std::lock_guard lock(o_.mu);
      ++o_.calls[name_ + " " + kNames[static_cast<int>(outcome)]];
      // This snapshot of running is taken while the outcome is recorded; the test expects 1,
      // showing that called happens inside the callStarted/callEnded bracket.
      o_.runningAtEnd = o_.running;
    }

   private:
    countingObserver& o_;
    std::string name_;
  };

  const ToolObserver* toolAdded(std::string_view name) override {
    std::lock_guard lock(mu);
    // setObserver passes an empty name for the unknown-tool entry, so those calls are keyed
    // "(unknown)". emplace_back on a deque leaves earlier elements where they are, so returned
    // pointers stay valid.
    return &tools.emplace_back(*this, name.empty() ? "(unknown)" : std::string(name));
  }
  void callStarted() const override { ++running; }
  void callEnded() const override { --running; }
  void sessionOpened() const override { ++sessions; }
  void sessionClosed() const override { --sessions; }

  // mu guards calls, runningAtEnd and tools, while running and sessions are atomics. The members
  // are mutable because the Observer hooks are const.
  mutable std::mutex mu;
  mutable std::map<std::string, int> calls;
  mutable std::atomic<int> running{0};
  mutable int runningAtEnd = -1;
  mutable std::atomic<int> sessions{0};
  std::deque<tool> tools;
};

TEST(ObserverTest, ToolCallsAreCountedByToolAndOutcome) {
  Server server({"t", "v0"});
  // Added before the observer, as the app registers some tools early.
  AddTool<echoIn, echoOut>(server, {.name = "echo", .description = "answers as told"},
                           [](const CallContext& ctx, const echoIn& in) -> base::Result<echoOut> {
                             if (in.Mode == "fail") return base::fail("store down");
                             if (in.Mode == "throw") throw std::runtime_error("boom");
                             if (in.Mode == "cancel") {
                               // What a store call answers once the client has gone.
                               if (ctx.stop.stop_requested()) return base::fail("context canceled");
                             }
                             return echoOut{true};
                           });
  auto observer = std::make_shared<countingObserver>();
  server.setObserver(observer);
  AddTool<echoIn, echoOut>(
      server, {.name = "late", .description = "added after"},
      [](const CallContext&, const echoIn&) -> base::Result<echoOut> { return echoOut{true}; });

  SessionState session;
  // A throwing handler is caught here and turned into an error Reply. The expectation then sees
  // false, while the observer has already recorded the call.
  auto call = [&](const json& params, std::stop_token stop = {}) {
    try {
      return server.handle(session, "tools/call", params, CallContext{stop, "s"});
    } catch (const std::exception&) {
      return Reply(std::unexpected(RpcError{-32603, "thrown", {}}));
    }
  };
  // The source is stopped before use, so the "cancel" handler sees stop_requested. The call is
  // counted as cancelled even though it returns a reply.
  std::stop_source cancelled;
  cancelled.request_stop();
  EXPECT_TRUE(call({{"name", "echo"}, {"arguments", {{"mode", "ok"}}}}));
  EXPECT_TRUE(call({{"name", "echo"}, {"arguments", {{"mode", "ok"}}}}));
  EXPECT_TRUE(call({{"name", "echo"}, {"arguments", {{"mode", "fail"}}}}));
  // A number for mode fails the input schema. callTool answers that with a tool error result,
  // which is a truthy Reply, not a protocol error.
  EXPECT_TRUE(call({{"name", "echo"}, {"arguments", {{"mode", 7}}}}));  // fails validation
  EXPECT_FALSE(call({{"name", "echo"}, {"arguments", {{"mode", "throw"}}}}));
  EXPECT_TRUE(call({{"name", "echo"}, {"arguments", {{"mode", "cancel"}}}}, cancelled.get_token()));
  EXPECT_TRUE(call({{"name", "late"}, {"arguments", {{"mode", ""}}}}));
  // An unknown name and a non-string name are both protocol errors on the "(unknown)" entry, which
  // gives its count of 2.
  EXPECT_FALSE(call({{"name", "nope"}}));
  EXPECT_FALSE(call({{"name", 3}}));
  // tools/list runs no handler, so it adds nothing to the tallies.
  EXPECT_TRUE(server.handle(session, "tools/list", json::object(), {}));

  // The tally is echo ok twice, tool_error twice (fail and the validation failure), protocol_error
  // once (the throw) and cancelled once. echo is counted although it was added before setObserver,
  // because setObserver attaches stats to existing tools. std::map sorts the keys, so ElementsAre
  // lists them in that order.
  EXPECT_THAT(observer->calls,
              ElementsAre(Pair("(unknown) protocol_error", 2), Pair("echo cancelled", 1),
                          Pair("echo ok", 2), Pair("echo protocol_error", 1),
                          Pair("echo tool_error", 2), Pair("late ok", 1)));
  EXPECT_EQ(observer->runningAtEnd, 1);  // the call itself, while it is recorded
  EXPECT_EQ(observer->running.load(), 0);
}

TEST(ObserverTest, SessionsAreCountedAsTheyOpenAndEnd) {
  Server mcp({"t", "v0"});
  auto observer = std::make_shared<countingObserver>();
  mcp.setObserver(observer);
  // Port 0 lets the system pick a free port, read back through http.port().
  httpserver::Server http({.addr = "127.0.0.1:0"});
  http.route("/mcp", NewStreamableHTTPHandler(mcp, {.maxSessions = 2}));
  ASSERT_TRUE(http.listen().has_value());
  // serve blocks, so it runs on its own thread; http.stop() below lets it return before join.
  std::thread serving([&] { (void)http.serve(); });
  const std::vector<std::pair<std::string, std::string>> headers{
      {"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  auto open = [&] {
    auto r = testutil::rawRequest(
        http.port(), "POST", "/mcp", headers,
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
    return r.header("mcp-session-id");
  };
  const std::string a = open();
  open();
  EXPECT_EQ(observer->sessions.load(), 2);
  // With maxSessions 2, a third initialize evicts the session idle longest, which is a. The count
  // stays at 2, and a DELETE for a afterwards gets 404.
  open();  // at the cap: the longest idle one makes room
  EXPECT_EQ(observer->sessions.load(), 2);
  EXPECT_EQ(testutil::rawRequest(http.port(), "DELETE", "/mcp", {{"Mcp-Session-Id", a}}).status,
            404);
  const std::string c = open();
  // Deleting a live session answers 204, and sessionClosed brings the count down to 1.
  EXPECT_EQ(testutil::rawRequest(http.port(), "DELETE", "/mcp", {{"Mcp-Session-Id", c}}).status,
            204);
  EXPECT_EQ(observer->sessions.load(), 1);
  http.stop();
  serving.join();
}

}  // namespace
}  // namespace mcpserver

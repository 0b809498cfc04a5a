/*
 * Table-driven tests for the header rules. Each row pairs an input with its expected answer, and
 * SCOPED_TRACE or a streamed message names the row that fails. They cover Accept matching across
 * case, parameters, tabs and wildcards, and media-type normalisation. They also cover loopback
 * checks on Host values and listener addresses, and exact matching of served protocol revisions.
 */
#include "lib/mcpserver/http_rules.hpp"

#include <gtest/gtest.h>

#include "lib/mcpserver/server.hpp"

namespace mcpserver::streamable {
namespace {

TEST(HttpRulesTest, AcceptCoversJsonAndEvents) {
  struct Case {
    std::string header;
    bool json;
    bool events;
  };
  // "application/jsonx" shows the comparison is on the whole media type, not a prefix. The
  // mixed-case row with a q parameter and a tab shows entries are normalised before matching.
  const Case cases[] = {
      {"", true, true},
      {"application/json, text/event-stream", true, true},
      {"Application/JSON;q=0.9 ,\tTEXT/Event-Stream", true, true},
      {"*/*", true, true},
      {"application/*, text/*", true, true},
      {"application/json", true, false},
      {"text/event-stream", false, true},
      {"text/html, application/xml", false, false},
      {"application/jsonx", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // Both outputs start false, so the empty-header row proves that accepted itself sets them to
    // true.
    bool json = false, events = false;
    accepted(c.header, json, events);
    EXPECT_EQ(json, c.json);
    EXPECT_EQ(events, c.events);
  }
}

TEST(HttpRulesTest, MediaTypeDropsParametersAndCase) {
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"application/json", "application/json"},
      {" Application/JSON ; charset=utf-8", "application/json"},
      {"text/plain;charset=utf-8", "text/plain"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(mediaType(c.value), c.want) << c.value;
}

TEST(HttpRulesTest, LoopbackListenersTakeOnlyLoopbackHosts) {
  struct Case {
    std::string host;
    bool ok;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost:8090", true},
      {"127.0.0.1", true},
      {"127.9.8.7:80", true},
      {"[::1]", true},
      {"[::1]:8090", true},
      {"", false},
      {"evil.example.com", false},
      {"localhost.evil.example.com", false},
      {"128.0.0.1", false},
      {"[::2]:8090", false},
      {"[::1]x", false},
      {"[::1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.ok) << c.host;

  struct Address {
    std::string text;
    bool loopback;
  };
  const Address addresses[] = {
      {"127.0.0.1", true}, {"127.1.2.3", true},        {"::1", true}, {"::ffff:127.0.0.1", true},
      {"10.0.0.1", false}, {"::ffff:10.0.0.1", false}, {"::", false},
  };
  for (const Address& a : addresses)
    EXPECT_EQ(isLoopback(boost::asio::ip::make_address(a.text)), a.loopback) << a.text;
}

TEST(HttpRulesTest, ServedRevisions) {
  for (const char* v : kSupportedVersions) EXPECT_TRUE(servedVersion(v)) << v;
  // The entry with a trailing space shows that servedVersion compares exactly, with no trimming.
  for (const char* v : {"", "2024-10-07", "2026-07-28", "2025-11-25 "})
    EXPECT_FALSE(servedVersion(v)) << v;
}

}  // namespace
}  // namespace mcpserver::streamable

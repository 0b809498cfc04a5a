/*
 * Checks the two guide prompts through the server's own request handling: the listing, and for
 * each guide its one user message and its Markdown section headings.
 */
#include "internal/mcp/prompts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tapwire::mcp {
namespace {

using json = nlohmann::json;

class PromptsTest : public ::testing::Test {
 protected:
  PromptsTest() { RegisterPrompts(server_); }

  // Each call starts a fresh session, so no state carries from one call to the next. A failed
  // reply records a test failure and yields a null json, so the later checks fail instead of
  // reading a missing reply.
  json call(std::string_view method, const json& params) {
    mcpserver::SessionState session;
    auto reply = server_.handle(session, method, params, {});
    EXPECT_TRUE(reply.has_value()) << reply.error().message;
    return reply ? json::parse(*reply) : json();
  }

  mcpserver::Server server_{{"test", "1"}};
};

// The listing has only a name and a description for each prompt, with no arguments entry.
TEST_F(PromptsTest, ListsBothGuidesWithoutArguments) {
  EXPECT_EQ(call("prompts/list", json::object())["prompts"], json::parse(R"([
              {"name": "how_to_filter",
               "description": "Guide for filtering spans: tapwire services, operations and tag key=value syntax with VoIP examples."},
              {"name": "how_to_query",
               "description": "Guide for querying metrics: selector syntax and common VoIP calculations (ASR, MOS, active calls)."}
            ])"));
}

// The Markdown sections of a guide, in order.
std::vector<std::string> headings(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (text.compare(pos, 1, "#") == 0) out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

TEST_F(PromptsTest, EachGuideIsOneUserMessageInItsSectionOrder) {
  struct Case {
    std::string name;
    std::string description;
    std::vector<std::string> headings;
  };
  const Case cases[] = {
      {"how_to_query",
       "Metric query guide",
       {"# How to query metrics", "## Syntax", "## Common VoIP calculations", "## Discovery"}},
      {"how_to_filter",
       "Span filter guide",
       {"# How to filter spans", "## Syntax", "## Searching by phone number",
        "## Paginating large results", "## Common VoIP searches", "## Discovery"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // prompts/get answers with a shorter description than the listing, such as "Metric query
    // guide".
    const json got = call("prompts/get", {{"name", c.name}});
    EXPECT_EQ(got["description"], c.description);
    ASSERT_EQ(got["messages"].size(), 1u);
    const json& m = got["messages"][0];
    EXPECT_EQ(m["role"], "user");
    EXPECT_EQ(m["content"]["type"], "text");
    EXPECT_EQ(headings(m["content"]["text"]), c.headings);

    // Arguments are not part of a guide: the text stays the same with them.
    const json withArgs =
        call("prompts/get", {{"name", c.name}, {"arguments", {{"metric", "voip_calls_total"}}}});
    EXPECT_EQ(withArgs, got);
  }
}

}  // namespace
}  // namespace tapwire::mcp

/*
 * Pins writeJSON output to fixed texts. It checks number forms on both sides of the 1e-6 and 1e21
 * limits, escapes for HTML characters, control bytes, U+2028 and U+2029, and U+FFFD for invalid
 * bytes. It checks sorted keys for nlohmann::json, insertion order for ordered_json, and a tree
 * 300000 levels deep written without recursion.
 */
#include "lib/record/text.hpp"

#include <gtest/gtest.h>

namespace record {
namespace {

TEST(JsonWriteTest, WritesWhatGoClientsHaveAlwaysSeen) {
  struct Case {
    nlohmann::json value;
    std::string want;
  };
  // 1e20 stays plain because it is below 1e21, and 0.000001 is exactly 1e-6, so it is also plain.
  const Case cases[] = {
      {5.0, "5"},
      {-0.25, "-0.25"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-300, "1.5e-300"},
      {std::int64_t{-42}, "-42"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\r\x01", R"("tab\tnl\ncr\r\u0001")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"Größe", "\"Größe\""},
      {nlohmann::json{{"b", 1}, {"a", {nullptr, true}}}, R"({"a":[null,true],"b":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(writeJSON(c.value), c.want);
  }
}

TEST(JsonWriteTest, OrderedValuesKeepTheirOrder) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["type"] = "object";
  v["properties"] = nlohmann::ordered_json::object();
  EXPECT_EQ(writeJSON(v), R"({"type":"object","properties":{}})");
}

TEST(JsonWriteTest, DeepNestingNeedsNoStack) {
  // A span tree as deep as a long trace: {"c":[{"c":[…{}…]}]}.
  constexpr std::size_t kDepth = 300'000;
  nlohmann::json root = nlohmann::json::object();
  nlohmann::json* node = &root;
  for (std::size_t i = 0; i < kDepth; ++i) {
    (*node)["c"] = nlohmann::json::array({nlohmann::json::object()});
    node = &(*node)["c"][0];
  }
  const std::string text = writeJSON(root);
  // Each level writes {"c":[ (6 characters) and later ]} (2), so 8 per level, plus 2 for the
  // innermost {}.
  EXPECT_EQ(text.size(), kDepth * 8 + 2);
  EXPECT_EQ(text.substr(0, 14), R"({"c":[{"c":[{")");
  // The innermost {} starts right after the 300000 opening runs of 6 characters.
  EXPECT_EQ(text.find("{}"), kDepth * 6);  // the innermost object, then "]}" for each level
}

}  // namespace
}  // namespace record

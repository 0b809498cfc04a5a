#include "internal/platform/jaegerclient/split.hpp"

#include <random>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/jaegerclient/split_testing.hpp"

namespace tapwire::jaegerclient {
namespace {

using ::testing::Eq;
using ::testing::Optional;

constexpr std::size_t npos = std::string_view::npos;

// Texts dense in strings, backslash runs and brackets, long enough to cross several 64-byte
// blocks, so escapes and strings straddle block edges in every way. Backslashes stand only
// in strings, as in JSON.
TEST(SkipContainerTest, AgreesWithAByteByByteScan) {
  std::mt19937 rng(20261215);
  const std::string_view outside = "{}[]\"a ";
  const std::string_view inside = "{}[]\"\\\\x";
  const std::string_view escaped = "\"\\n";
  int ended = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = "{";
    const std::size_t length = rng() % 400;
    bool inString = false;
    while (text.size() < length) {
      const std::string_view from = inString ? inside : outside;
      const char c = from[rng() % from.size()];
      text += c;
      if (c == '"') inString = !inString;
      if (c == '\\') text += escaped[rng() % escaped.size()];
    }
    const std::size_t want = skipContainerSlowly(text, 0);
    ASSERT_EQ(skipContainer(text, 0), want) << text;
    if (want != npos) ++ended;
  }
  EXPECT_GT(ended, 1000);  // both outcomes were exercised

  const std::string longString = "{\"" + std::string(200, '\\') + "\\\"}\"}x";
  EXPECT_EQ(skipContainer(longString, 0), longString.size() - 1);
  EXPECT_EQ(skipContainer("[1,[2,{}]]]", 0), 10u);
  EXPECT_EQ(skipContainer("{\"}", 0), npos);
}

TEST(FindTraceTextsTest, MarksTheTraceObjectsOfTheDataList) {
  struct Case {
    std::string_view body;
    std::vector<std::string_view> traces;
  };
  const Case cases[] = {
      {R"({"data":[{"traceID":"a"},{"traceID":"b"}],"total":0})",
       {R"({"traceID":"a"})", R"({"traceID":"b"})"}},
      {" \n{ \"data\" :\n [ { } , null ,\t{\"x\":[1,{\"y\":\"}]\\\"\"}]} ] } ",
       {"{ }", "{\"x\":[1,{\"y\":\"}]\\\"\"}]}"}},
      // Other members first, with brackets and quotes inside their strings.
      {R"({"errors":[{"msg":"]}\"{["}],"total":"x","n":-1.5e3,"ok":true,"data":[{}]})", {"{}"}},
      {R"({"data":[]})", {}},
      {R"({"data":null})", {}},
      {R"({"data":[null,null]})", {}},
      {R"({"total":3})", {}},
      {R"({})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = findTraceTexts(c.body);
    ASSERT_TRUE(got.has_value());
    std::vector<std::string_view> texts;
    for (auto [begin, end] : *got) texts.push_back(c.body.substr(begin, end - begin));
    EXPECT_EQ(texts, c.traces);
  }
}

TEST(FindTraceTextsTest, LeavesAnythingButThePlainFormToAFullReading) {
  for (std::string_view body : {
           R"([{"traceID":"a"}])",        // another root
           R"(null)",                     //
           R"({"data":[{},1]})",          // an item that is no trace
           R"({"data":[[]]})",            //
           R"({"d\u0061ta":[{}]})",       // a name with an escape
           R"({"data":[{}],"data":[]})",  // two lists
           R"({"data":[{"spans":[]})",    // cut short
           R"({"data":[{}] "x":1})",      // no comma
           R"({"data" [{}]})",            // no colon
           R"({"data":[{}])",             //
           "",                            //
       }) {
    SCOPED_TRACE(body);
    EXPECT_EQ(findTraceTexts(body), std::nullopt);
  }
  EXPECT_THAT(findTraceTexts(R"({"data":[{}]} trailing)"),
              Optional(Eq(std::vector<TextRange>{{9, 11}})))
      << "what follows the root is for the parser to judge";
}

}  // namespace
}  // namespace tapwire::jaegerclient

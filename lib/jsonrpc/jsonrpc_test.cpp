/*
 * Table-driven tests of the JSON-RPC helpers. They cover the depth scan over raw text and the
 * classification of parsed messages, including each rejected shape. Id keys are compared pair by
 * pair, and answers are checked both as a fresh string and as text appended after a prefix. Error
 * bodies must equal a responseText built with a null id.
 */
#include "lib/jsonrpc/jsonrpc.hpp"

#include <gtest/gtest.h>

namespace jsonrpc {
namespace {

TEST(NestingDepthTest, CountsArraysAndObjectsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"42", 0},
      {"{}", 1},
      {R"({"a":[1,{"b":[]}]})", 4},
      {R"(["[[[{{{"])", 1},
      {R"(["a\"[[",[1]])", 2},  // an escaped quote does not end the string
      {R"(["a\\",[1]])", 2},    // an escaped backslash does not escape the quote
      {"]]]}}{", 1},            // closers without openers count for nothing
      {"[[[[", 4},              // not JSON: read all the same, before the parser
      {std::string(100000, '['), 100000},
  };
  // Only the first 40 characters go into the trace, so the 100000-bracket case does not flood a
  // failure message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(nestingDepth(c.text), c.want);
  }
}

TEST(ClassifyTest, TellsMessagesApart) {
  struct Case {
    std::string text;
    std::optional<Message::Kind> kind;  // nothing: not a JSON-RPC 2.0 message
    std::string id;                     // written, for requests and answers
    std::string method;
    std::string params;
  };
  // Ids must be strings or integers, across the full unsigned 64-bit range. Null, float, object
  // and boolean ids are refused, and an answer needs an id. Id and params are compared as dumped
  // JSON, so absent params show as null and a string id keeps its quotes.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Message::kRequest, "1", "ping", "null"},
      {R"({"jsonrpc":"2.0","id":"a","method":"x","params":{"k":[1]}})", Message::kRequest, R"("a")",
       "x", R"({"k":[1]})"},
      {R"({"jsonrpc":"2.0","id":-7,"method":"x"})", Message::kRequest, "-7", "x", "null"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"x"})", Message::kRequest,
       "18446744073709551615", "x", "null"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Message::kNotification, "null",
       "notifications/initialized", "null"},
      {R"({"jsonrpc":"2.0","method":"n","params":[1,2]})", Message::kNotification, "null", "n",
       "[1,2]"},
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", Message::kResponse, "3", "", "null"},
      {R"({"jsonrpc":"2.0","id":3,"error":{"code":1}})", Message::kResponse, "3", "", "null"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", std::nullopt},
      {R"("ping")", std::nullopt},
      {R"({"id":1,"method":"ping"})", std::nullopt},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", std::nullopt},
      {R"({"jsonrpc":2.0,"id":1,"method":"ping"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":1})", std::nullopt},
      {R"({"jsonrpc":"2.0","result":{}})", std::nullopt},
      {R"({"hello":1})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    json m = json::parse(c.text);
    auto got = classify(m);
    // ASSERT_EQ returns from the whole test on a mismatch, so later cases go unchecked. Got is
    // dereferenced below only once both sides agree that a message was found.
    ASSERT_EQ(got.has_value(), c.kind.has_value());
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind);
    EXPECT_EQ(got->id.dump(), c.id);
    EXPECT_EQ(got->method, c.method);
    EXPECT_EQ(got->params.dump(), c.params);
  }
}

TEST(IdKeyTest, IdsOfDifferentTypesNeverShareAKey) {
  // Compared as written: nlohmann's == holds -1 and 2^64-1 equal, which two requests are not.
  const json ids[] = {"1", 1, "i1", "", "s", -1, std::uint64_t{18446744073709551615u}, "-1"};
  // The list holds ids that a careless key could confuse. The string "i1" keys as si1 while the
  // integer 1 keys as i1, and the empty string keys as s while "s" keys as ss. Each ordered pair
  // must give equal keys exactly when the written JSON is equal.
  for (const json& a : ids)
    for (const json& b : ids)
      EXPECT_EQ(idKey(a) == idKey(b), a.dump() == b.dump()) << a.dump() << " " << b.dump();
}

TEST(ResponseTest, WritesResultsAndErrors) {
  struct Case {
    std::string name;
    json id;
    Reply reply;
    std::string want;
  };
  const Case cases[] = {
      {"result as it stands", 1, std::string(R"({"b":1,"a":2})"),
       R"({"jsonrpc":"2.0","id":1,"result":{"b":1,"a":2}})"},
      {"string id", "x<1>", std::string("{}"),
       R"({"jsonrpc":"2.0","id":"x\u003c1\u003e","result":{}})"},
      {"error", 7, std::unexpected(Error{kMethodNotFound, "method not found: \"a&b\"", {}}),
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not found: \"a\u0026b\""}})"},
      {"error with data", "r",
       std::unexpected(Error{kInvalidParams, "Resource not found", json{{"uri", "x://y"}}}),
       R"({"jsonrpc":"2.0","id":"r","error":{"code":-32602,"message":"Resource not found","data":{"uri":"x://y"}}})"},
      {"null id", nullptr, std::unexpected(Error{kServerError, "busy", {}}),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"busy"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(responseText(c.id, c.reply), c.want);
    // Appending after "head:" checks that appendResponse keeps what out already held.
    std::string appended = "head:";
    appendResponse(appended, c.id, c.reply);
    EXPECT_EQ(appended, "head:" + c.want);
  }
}

TEST(ResponseTest, ErrorBodiesAreAnswersToNoId) {
  struct Case {
    int code;
    std::string message;
  };
  const Case cases[] = {
      {kParseError, "Parse error"},
      {kInvalidRequest, "Invalid Request: batch of 101 messages"},
      {kParseError, "bad \xff byte <tag>"},
  };
  // The \xff case is not valid UTF-8. Only its equality with responseText is checked, so both
  // paths must write such bytes the same way.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(rpcErrorBody(c.code, c.message),
              responseText(nullptr, std::unexpected(Error{c.code, c.message, {}})));
  }
  EXPECT_EQ(rpcErrorBody(kParseError, "Parse error"),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
}

}  // namespace
}  // namespace jsonrpc

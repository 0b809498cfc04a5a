/*
 * Tests that parseURL refuses what Go refuses, with Go's wording, and keeps the parts of an
 * accepted URL. It also tests segment and query escaping, slash trimming and form encoding. Result
 * values are checked with the HasError and IsOk matchers.
 */
#include "lib/httpclient/url.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/matchers.hpp"

namespace httpclient {
namespace {

using testutil::HasError;
using testutil::IsOk;

TEST(ParseURLTest, RefusesWhatGoRefusesWithItsWording) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"http://h:x", R"(parse "http://h:x": invalid port ":x" after host)"},
      {"http://h:90a/p", R"(parse "http://h:90a/p": invalid port ":90a" after host)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://[::1]:x", R"(parse "http://[::1]:x": invalid port ":x" after host)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/a%4", R"(parse "http://h/a%4": invalid URL escape "%4")"},
      {"http://h/#%g1", R"(parse "http://h/#%g1": invalid URL escape "%g1")"},
      {"http://a b", R"(parse "http://a b": invalid character " " in host name)"},
      {"http://h%41", R"(parse "http://h%41": invalid URL escape "%41")"},
      {"http://h\x7f", R"(parse "http://h\x7f": net/url: invalid control character in URL)"},
      {"http://h/\n", R"(parse "http://h/\n": net/url: invalid control character in URL)"},
      {":9090", R"(parse ":9090": missing protocol scheme)"},
      {"1a:b/c", R"(parse "1a:b/c": first path segment in URL cannot contain colon)"},
      {"http://u:p^w@h", R"(parse "http://u:p^w@h": net/url: invalid userinfo)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(parseURL(c.text), HasError(std::string(c.want)));
  }
}

TEST(ParseURLTest, KeepsTheParts) {
  // One URL with every part: the upper-case scheme is lowered, the zone escape stays in the host,
  // escapes stay in the path, and redacted() hides only the password.
  auto u = parseURL("HTTP://user:pw@[fe80::1%25en0]:9090/prom/a%20b/?x=1#top");
  ASSERT_THAT(u, IsOk());
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "[fe80::1%25en0]:9090");
  EXPECT_EQ(u->path, "/prom/a%20b/");
  EXPECT_EQ(u->rawQuery, "x=1");
  EXPECT_EQ(u->fragment, "top");
  EXPECT_EQ(u->text(), "http://user:pw@[fe80::1%25en0]:9090/prom/a%20b/?x=1#top");
  EXPECT_EQ(u->redacted(), "http://user:xxxxx@[fe80::1%25en0]:9090/prom/a%20b/?x=1#top");

  // Without "//" the rest is opaque, as Go reads it; such a URL is no use for HTTP, which
  // the client reports when it is used.
  auto opaque = parseURL("localhost:9090");
  ASSERT_THAT(opaque, IsOk());
  EXPECT_EQ(opaque->scheme, "localhost");
  EXPECT_EQ(opaque->opaque, "9090");
  EXPECT_EQ(opaque->host, "");
}

TEST(EscapeTest, SegmentAndQueryFollowGo) {
  // A segment escapes space, '/', '?', ';' and ','.
  EXPECT_EQ(escapeSegment("a b/c?d;e,f"), "a%20b%2Fc%3Fd%3Be%2Cf");
  // These marks, and underscores, stay as they are in a segment.
  EXPECT_EQ(escapeSegment("__name__-.~$&+:=@"), "__name__-.~$&+:=@");
  // Non-ASCII text is escaped byte by byte in its UTF-8 form.
  EXPECT_EQ(escapeSegment("grüß"), "gr%C3%BC%C3%9F");
  // Dot segments would be resolved away; dots within a longer segment stay as they are.
  EXPECT_EQ(escapeSegment("."), "%2E");
  EXPECT_EQ(escapeSegment(".."), "%2E%2E");
  EXPECT_EQ(escapeSegment("..."), "...");
  EXPECT_EQ(escapeSegment("a/../b"), "a%2F..%2Fb");
  EXPECT_EQ(escapeSegment(""), "");
  // A space becomes '+', and '+' itself is escaped, so the two stay distinct.
  EXPECT_EQ(queryEscape("a b+c&d=e/f"), "a+b%2Bc%26d%3De%2Ff");
  EXPECT_EQ(queryEscape(R"(up{job="x"})"), "up%7Bjob%3D%22x%22%7D");
}

TEST(TrimTrailingSlashesTest, BaseURLsLoseOnlyTheirTrailingSlashes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://h:9090/prom/", "http://h:9090/prom"},
      {"http://h:9090//", "http://h:9090"},
      {"http://h:9090", "http://h:9090"},
      {"/a/b/", "/a/b"},
      {"/", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimTrailingSlashes(in), want) << in;
}

TEST(EncodeFormTest, SortsNamesAndKeepsRepeatedOrder) {
  EXPECT_EQ(encodeForm({}), "");
  // Names come out sorted, and the two "match[]" values keep b before a as given.
  EXPECT_EQ(encodeForm({{"query", "up"}, {"match[]", "b"}, {"end", "1"}, {"match[]", "a"}}),
            "end=1&match%5B%5D=b&match%5B%5D=a&query=up");
  EXPECT_EQ(encodeForm({{"metric", ""}, {"limit", ""}}), "limit=&metric=");
}

}  // namespace
}  // namespace httpclient

/*
 * Tests BearerGuard through a fake request head holding at most an Authorization header. It checks
 * which headers are admitted, which challenge each refusal carries, that the body never repeats
 * the token, and that the guard follows a changing token. It also tests equalConstantTime on
 * differing lengths.
 */
#include "lib/httpserver/bearer.hpp"

#include <map>

#include <gtest/gtest.h>

namespace httpserver {
namespace {

// Answers only "Authorization". nullopt makes the header absent, while "" makes it present but
// empty.
class fakeHead final : public RequestHead {
 public:
  explicit fakeHead(std::optional<std::string> authorization) : auth_(std::move(authorization)) {}
  std::string_view header(std::string_view name) const override {
    return name == "Authorization" && auth_ ? std::string_view(*auth_) : std::string_view();
  }
  bool hasHeader(std::string_view name) const override {
    return name == "Authorization" && auth_.has_value();
  }

 private:
  std::optional<std::string> auth_;
};

TEST(BearerGuardTest, AdmitsOnlyTheTokenInTheBearerScheme) {
  auto token = std::make_shared<const std::string>("s3cret-token");
  const Guard guard = BearerGuard([token] { return token; });
  struct Case {
    std::optional<std::string> header;
    bool admitted;
    std::string challenge;  // WWW-Authenticate when refused
  };
  const std::string kPlain = "Bearer";
  const std::string kInvalid = "Bearer error=\"invalid_token\"";
  // The plain challenge goes to requests with no bearer token: no header, another scheme, or
  // nothing after the scheme. invalid_token goes to a bearer token that differs, including in case
  // or by extra text.
  const Case cases[] = {
      {"Bearer s3cret-token", true, ""},
      {"bearer s3cret-token", true, ""},
      {"BEARER   s3cret-token ", true, ""},
      {std::nullopt, false, kPlain},
      {"", false, kPlain},
      {"Bearer", false, kPlain},
      {"Bearer ", false, kPlain},
      {"Basic czNjcmV0LXRva2Vu", false, kPlain},
      {"Token s3cret-token", false, kPlain},
      {"s3cret-token", false, kPlain},
      {"Bearer s3cret-toke", false, kInvalid},
      {"Bearer s3cret-token2", false, kInvalid},
      {"Bearer S3CRET-TOKEN", false, kInvalid},
      {"Bearer s3cret-token s3cret-token", false, kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    auto refusal = guard(fakeHead(c.header));
    ASSERT_EQ(!refusal.has_value(), c.admitted);
    if (c.admitted) continue;
    EXPECT_EQ(refusal->status, 401u);
    std::map<std::string, std::string> headers(refusal->headers.begin(), refusal->headers.end());
    EXPECT_EQ(headers["WWW-Authenticate"], c.challenge);
    EXPECT_EQ(refusal->body.find("s3cret"), std::string::npos);
  }
}

TEST(BearerGuardTest, FollowsTheTokenAsItChangesAndRefusesWithoutOne) {
  // Captured by reference, so each reassignment below changes what the guard sees on its next
  // call.
  std::shared_ptr<const std::string> token = std::make_shared<const std::string>("old");
  const Guard guard = BearerGuard([&token] { return token; });
  // A guard returns nothing when it admits, so EXPECT_FALSE means let through and EXPECT_TRUE
  // means refused.
  EXPECT_FALSE(guard(fakeHead("Bearer old")));
  token = std::make_shared<const std::string>("new");
  EXPECT_TRUE(guard(fakeHead("Bearer old")));
  EXPECT_FALSE(guard(fakeHead("Bearer new")));
  token = nullptr;
  EXPECT_TRUE(guard(fakeHead("Bearer new")));
  token = std::make_shared<const std::string>("");
  // An empty expected token refuses too; here the header also trims to no token.
  EXPECT_TRUE(guard(fakeHead("Bearer ")));
}

TEST(EqualConstantTimeTest, ComparesWholeTexts) {
  EXPECT_TRUE(equalConstantTime("", ""));
  EXPECT_TRUE(equalConstantTime("abc", "abc"));
  EXPECT_FALSE(equalConstantTime("abc", "abd"));
  EXPECT_FALSE(equalConstantTime("abc", "ab"));
  EXPECT_FALSE(equalConstantTime("ab", "abc"));
  // The NUL byte counts, so a string padded with it is not equal to the shorter one.
  EXPECT_FALSE(equalConstantTime(std::string_view("a\0", 2), "a"));
}

}  // namespace
}  // namespace httpserver

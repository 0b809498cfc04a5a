/*
 * Builds a guard that admits a request only when its Authorization header holds the expected
 * bearer token. Every refusal is a fixed 401 that never echoes the header. The TokenSource is
 * asked on each request, so a changed token takes effect on the next one. Tokens are compared with
 * equalConstantTime.
 */
#include "lib/httpserver/bearer.hpp"

#include <cstddef>
#include <optional>
#include <utility>

namespace httpserver {
namespace {

StaticResponse unauthorized(bool invalidToken) {
  // invalidToken adds the error attribute. The body is the same fixed text for every refusal.
  return StaticResponse{
      401,
      {{"Content-Type", "text/plain; charset=utf-8"},
       {"WWW-Authenticate", invalidToken ? "Bearer error=\"invalid_token\"" : "Bearer"}},
      "401 Unauthorized\n"};
}

bool isBearer(std::string_view scheme) {
  constexpr std::string_view kBearer = "bearer";
  if (scheme.size() != kBearer.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if ((scheme[i] | 0x20) != kBearer[i]) return false;
  return true;
}

}  // namespace

bool equalConstantTime(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  // volatile keeps the compiler from ending the loop at the first difference.
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

Guard BearerGuard(TokenSource token) {
  return [token = std::move(token)](const RequestHead& head) -> std::optional<StaticResponse> {
    std::string_view value = head.header("Authorization");
    // Leading blanks are skipped. The scheme must then be followed by a space or tab, so a bare
    // "Bearer" gets the plain challenge.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    const std::size_t space = value.find_first_of(" \t");
    if (space == std::string_view::npos || !isBearer(value.substr(0, space)))
      return unauthorized(false);
    std::string_view given = value.substr(space + 1);
    while (!given.empty() && (given.front() == ' ' || given.front() == '\t'))
      given.remove_prefix(1);
    while (!given.empty() && (given.back() == ' ' || given.back() == '\t')) given.remove_suffix(1);
    // A token that trims to nothing counts as no token, so no invalid_token is added.
    if (given.empty()) return unauthorized(false);
    const std::shared_ptr<const std::string> want = token ? token() : nullptr;
    // A missing source, a null token or an empty token refuses every request with invalid_token.
    if (!want || want->empty() || !equalConstantTime(given, *want)) return unauthorized(true);
    return std::nullopt;
  };
}

}  // namespace httpserver

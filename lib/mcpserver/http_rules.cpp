/*
 * Reads HTTP request headers for the Streamable HTTP transport. Media types lose their parameters,
 * are trimmed of spaces and tabs, and are lowercased in ASCII. The Accept list is scanned entry by
 * entry with that same normaliser. Listener addresses and Host values are tested against the
 * loopback ranges, and a protocol-version header must match an entry of kSupportedVersions
 * exactly.
 */
#include "lib/mcpserver/http_rules.hpp"

#include "lib/mcpserver/server.hpp"

namespace mcpserver::streamable {

namespace net = boost::asio;

namespace {

// Only ASCII A to Z are changed, so UTF-8 and other bytes pass through and the result never
// depends on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Everything from the first ';' on is dropped before trimming, so " Application/JSON ;
// charset=utf-8" gives "application/json". With no ';', find gives npos and substr keeps the whole
// value.
std::string mediaType(std::string_view v) { return lower(trim(v.substr(0, v.find(';')))); }

void accepted(std::string_view header, bool& json, bool& events) {
  // An empty header states no preference, so both kinds count as accepted. Otherwise both start
  // false and only matching entries set them.
  json = events = header.empty();
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string m = mediaType(header.substr(0, comma));
    if (m == "*/*") json = events = true;
    if (m == "application/json" || m == "application/*") json = true;
    if (m == "text/event-stream" || m == "text/*") events = true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
}

bool isLoopback(const net::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  const auto v6 = a.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && v6.to_bytes()[12] == 127;
}

bool isLoopbackHost(std::string_view host) {
  if (host.empty()) return false;
  std::string_view name = host;
  // A bracketed IPv6 literal may be followed only by nothing or a ":port". "[::1]x" and the
  // unclosed "[::1" are refused, and only the exact text "::1" inside the brackets passes.
  if (name.front() == '[') {
    auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    return name.substr(1, close - 1) == "::1";
  }
  // rfind drops a trailing port, so "LocalHost:8090" becomes "LocalHost" before the case-free
  // compare.
  if (auto colon = name.rfind(':'); colon != std::string_view::npos) name = name.substr(0, colon);
  if (lower(name) == "localhost") return true;
  boost::system::error_code ec;
  auto a = net::ip::make_address_v4(std::string(name), ec);
  // What is left must parse whole as a dotted IPv4 address with first octet 127, so
  // "localhost.evil.example.com" fails both the name compare and the parse.
  return !ec && a.to_bytes()[0] == 127;
}

bool servedVersion(std::string_view v) {
  for (const char* s : kSupportedVersions)
    if (v == s) return true;
  return false;
}

}  // namespace mcpserver::streamable

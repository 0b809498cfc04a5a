/*
 * Pulls the party and the response code out of SIP header texts; the party is a view into the
 * input, and a status text that is not a bare code gives 0.
 */
#include "internal/mcp/tools/sip_headers.hpp"

#include <algorithm>
#include <charconv>

namespace tapwire::tools {
namespace {

// Schemes are case-insensitive; an ASCII fold is enough for the few letters they hold.
bool ieq(std::string_view a, std::string_view b) {
  // The four-iterator std::equal also requires equal lengths, and OR-ing 0x20 folds ASCII capitals
  // to lower case.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view sipParty(std::string_view header) {
  std::string_view uri = header;
  // The party is taken from inside angle brackets when they are present; without a closing '>' the
  // rest of the header is taken.
  if (const std::size_t lt = header.find('<'); lt != std::string_view::npos) {
    uri = header.substr(lt + 1);
    uri = uri.substr(0, uri.find('>'));
  }
  uri = trim(uri);
  for (std::string_view scheme : {"sip:", "sips:", "tel:"})
    if (uri.size() >= scheme.size() && ieq(uri.substr(0, scheme.size()), scheme)) {
      uri.remove_prefix(scheme.size());
      break;
    }
  // Cuts at the first ';' or '?', whichever comes first; when neither is present, npos leaves the
  // rest whole.
  uri = uri.substr(0, std::min(uri.find(';'), uri.find('?')));
  return trim(uri);
}

std::int64_t sipResponseCode(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be digits, so "200 OK" or " 200" gives 0.
  if (ec != std::errc() || end != text.data() + text.size() || v < 100 || v > 999) return 0;
  return v;
}

}  // namespace tapwire::tools

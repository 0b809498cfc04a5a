/*
 * Parses URL text into its parts, checking escapes, host, port and userinfo with Go's net/url
 * rules and error wording, and joins the parts back into text. parseURL cuts off the fragment,
 * then parseInto takes the scheme, query, opaque part or authority, and path in that order, with
 * parseAuthority and checkHost judging the authority. Every check goes through checkEscapes, whose
 * mode picks through shouldEscape which bytes must be escaped. The same shouldEscape table drives
 * escape, which backs escapeSegment, queryEscape and encodeForm. hostPort and hostOnly read a
 * parsed URL's host for connecting.
 */
#include "lib/httpclient/url.hpp"

#include <algorithm>

#include "lib/base/quote.hpp"

namespace httpclient {
namespace {

// The escaping contexts of Go's net/url; they decide which bytes are allowed as they are.
enum class mode { path, pathSegment, host, zone, userPassword, queryComponent, fragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Letters and digits are never escaped. Host and zone also keep sub-delimiters and brackets as
// they are. The reserved characters depend on the mode: '/' stays in a path but is escaped in a
// path segment or query component. Everything else, space and non-ASCII bytes included, is
// escaped, except the four marks a fragment keeps.
bool shouldEscape(unsigned char c, mode m) {
  if (isAlnum(c)) return false;
  if (m == mode::host || m == mode::zone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (m) {
        case mode::path:
          return c == '?';
        case mode::pathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case mode::userPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case mode::queryComponent:
          return true;
        case mode::fragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (m == mode::fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// Each byte that shouldEscape flags becomes '%' and two upper-case hex digits, e.g. '/' (0x2F) in
// a path segment gives "%2F". A multibyte UTF-8 character is escaped byte by byte. Only a query
// component writes a space as '+'.
std::string escape(std::string_view s, mode m) {
  constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!shouldEscape(c, m)) {
      out += ch;
    } else if (c == ' ' && m == mode::queryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
  return out;
}

base::Result<void> escapeError(std::string_view bad) {
  return base::fail("invalid URL escape " + base::quote(bad));
}

// Checks the escapes of s in mode m, the way Go's unescape does before decoding.
base::Result<void> checkEscapes(std::string_view s, mode m) {
  // Only checks the escapes, decoding nothing, so parsed parts keep their escapes as written.
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // This holds when fewer than two characters follow the '%'. substr then quotes only what is
      // there, e.g. "%4" for "a%4".
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
        return escapeError(s.substr(i, 3));
      const std::string_view seq = s.substr(i, 3);
      // In a host, escapes may only stand for non-ASCII bytes (or the zone's "%25").
      if (m == mode::host && unhex(s[i + 1]) < 8 && seq != "%25") return escapeError(seq);
      if (m == mode::zone) {
        // In a zone the decoded byte is judged like a raw host character, with a space and "%25"
        // allowed as well.
        const auto v = static_cast<unsigned char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
        if (seq != "%25" && v != ' ' && shouldEscape(v, mode::host)) return escapeError(seq);
      }
      i += 3;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    // Raw bytes are checked only in a host or zone, and only ASCII ones. Other modes take any byte
    // that passed parseInto's control-character check.
    if ((m == mode::host || m == mode::zone) && c < 0x80 && shouldEscape(c, m))
      return base::fail("invalid character " + base::quote(s.substr(i, 1)) + " in host name");
    ++i;
  }
  return base::Ok();
}

// The port is empty or ':' followed only by digits. ":" alone passes, and no numeric range is
// checked.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

base::Result<void> checkHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // For a bracketed literal the port is whatever follows the last ']'.
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::fail("missing ']' in host");
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort))
      return base::fail("invalid port " + base::quote(colonPort) + " after host");
    // An IPv6 zone ("%25eth0") may hold characters a host may not.
    const std::string_view inside = host.substr(0, close);
    // With a zone, the address is checked as host, the text from "%25" on as zone, and the ']' and
    // port as host. It returns here, because checking the whole text again as host would refuse
    // escapes a zone allows.
    if (const std::size_t zone = inside.find("%25"); zone != std::string_view::npos) {
      if (auto ok = checkEscapes(inside.substr(0, zone), mode::host); !ok) return ok;
      if (auto ok = checkEscapes(inside.substr(zone), mode::zone); !ok) return ok;
      return checkEscapes(host.substr(close), mode::host);
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort))
      return base::fail("invalid port " + base::quote(colonPort) + " after host");
  }
  return checkEscapes(host, mode::host);
}

// Only these ASCII characters may appear. Any other byte, non-ASCII included, fails, e.g. '^' in
// "u:p^w".
bool validUserinfo(std::string_view s) {
  constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return isAlnum(static_cast<unsigned char>(c)) || kAllowed.find(c) != std::string_view::npos;
  });
}

base::Result<void> parseAuthority(std::string_view authority, URL& u) {
  std::string_view host = authority;
  // The last '@' splits, so an '@' within the userinfo stays there. hasUserinfo is set even for an
  // empty userinfo, so join writes the '@' back.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    host = authority.substr(at + 1);
    if (!validUserinfo(userinfo)) return base::fail("net/url: invalid userinfo");
    if (auto ok = checkEscapes(userinfo, mode::userPassword); !ok) return ok;
    u.userinfo = std::string(userinfo);
    u.hasUserinfo = true;
  }
  if (auto ok = checkHost(host); !ok) return ok;
  u.host = std::string(host);
  return base::Ok();
}

// Splits off the scheme as Go's getScheme does; fails on a leading ':'.
base::Result<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair{std::string_view{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::fail("missing protocol scheme");
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    return std::pair{std::string_view{}, raw};
  }
  return std::pair{std::string_view{}, raw};
}

base::Result<void> parseInto(std::string_view raw, URL& u) {
  // Control bytes are refused before anything else, so no error ever quotes a half-parsed part.
  if (std::any_of(raw.begin(), raw.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return base::fail("net/url: invalid control character in URL");
  if (raw == "*") {
    u.path = "*";
    return base::Ok();
  }
  auto split = splitScheme(raw);
  if (!split) return std::unexpected(split.error());
  u.scheme = std::string(split->first);
  // Lowers ASCII letters only: "HTTP" becomes "http".
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  std::string_view rest = split->second;

  // A lone '?' at the end sets forceQuery so text() writes it back. Otherwise the first '?'
  // splits, and later ones stay in rawQuery: "p?a?b" gives rawQuery "a?b".
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // With a scheme, a rest that does not start with '/' is opaque and parsing stops:
  // "localhost:9090" gives scheme "localhost", opaque "9090". Without a scheme, a colon in the
  // first segment is refused.
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return base::Ok();
    }
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos)
      return base::fail("first path segment in URL cannot contain colon");
  }

  // "//" starts an authority, except that a schemeless "///…" stays a path. The authority runs to
  // the first '/', which starts the path; the query was already cut off.
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto ok = parseAuthority(authority, u); !ok) return ok;
    u.hasAuthority = true;
  }
  if (auto ok = checkEscapes(rest, mode::path); !ok) return ok;
  u.path = std::string(rest);
  return base::Ok();
}

// Writes "//" when an authority was parsed or a host or userinfo is set. Redaction replaces
// everything after the first ':' of the userinfo, so "user:pw" becomes "user:xxxxx", and a
// userinfo without ':' is written as is.
std::string join(const URL& u, bool redact) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    if (u.hasAuthority || !u.host.empty() || u.hasUserinfo) {
      out += "//";
      if (u.hasUserinfo) {
        const std::size_t colon = u.userinfo.find(':');
        if (redact && colon != std::string::npos) {
          out += u.userinfo.substr(0, colon) + ":xxxxx";
        } else {
          out += u.userinfo;
        }
        out += '@';
      }
      out += u.host;
    }
    // Puts a '/' between a host and a path that lacks one, so the two do not run together.
    if (!u.path.empty() && u.path[0] != '/' && !u.host.empty()) out += '/';
    out += u.path;
  }
  // forceQuery writes the '?' even when rawQuery is empty.
  if (u.forceQuery || !u.rawQuery.empty()) out += "?" + u.rawQuery;
  if (u.hasFragment) out += "#" + u.fragment;
  return out;
}

}  // namespace

std::string URL::text() const { return join(*this, false); }

std::string URL::redacted() const { return join(*this, true); }

// Cuts at the first '#', so any later '#' belongs to the fragment. The fragment is checked only
// when the rest parsed, and every failure gets the prefix `parse "<text>": `.
base::Result<URL> parseURL(std::string_view text) {
  URL u;
  std::string_view rest = text;
  std::string_view fragment;
  const std::size_t hash = text.find('#');
  if (hash != std::string_view::npos) {
    rest = text.substr(0, hash);
    fragment = text.substr(hash + 1);
  }
  base::Result<void> ok = parseInto(rest, u);
  if (ok && hash != std::string_view::npos) {
    ok = checkEscapes(fragment, mode::fragment);
    u.fragment = std::string(fragment);
    u.hasFragment = true;
  }
  if (!ok) return base::fail("parse " + base::quoteArg(text) + ": " + ok.error().text);
  return u;
}

std::string escapeSegment(std::string_view s) {
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  return escape(s, mode::pathSegment);
}

std::string queryEscape(std::string_view s) { return escape(s, mode::queryComponent); }

// Takes values by value and sorts that copy. stable_sort keeps a repeated name's values in their
// given order, and an empty value still writes "name=".
std::string encodeForm(FormValues values) {
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : values) {
    if (!out.empty()) out += '&';
    out += queryEscape(name);
    out += '=';
    out += queryEscape(value);
  }
  return out;
}

// "host:port" of an http or https URL, with the scheme's default port when none is given.
std::string hostPort(const URL& u) {
  std::string host = u.host;
  // Drops anything up to and including the last '@' before looking for a port.
  if (const std::size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  const bool bracketed = !host.empty() && host[0] == '[';
  // In a bracketed host only a ':' after the last ']' marks a port: "[::1]" has its last ':'
  // before the ']' and gets ":80". Any scheme but "https" gets port 80.
  const std::size_t colon = host.rfind(':');
  const bool hasPort = colon != std::string::npos && (!bracketed || colon > host.rfind(']'));
  if (!hasPort) host += u.scheme == "https" ? ":443" : ":80";
  return host;
}

// The host of a URL without port or brackets.
std::string hostOnly(const URL& u) {
  std::string host = hostPort(u);
  // hostPort always ends in ":port", so the last ':' is always there to cut at: "[::1]:9090" gives
  // "[::1]", then "::1".
  host.erase(host.rfind(':'));
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host;
}

std::string_view trimTrailingSlashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

}  // namespace httpclient

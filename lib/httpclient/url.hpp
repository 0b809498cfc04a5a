#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"

namespace httpclient {

// URL holds the parts of a URL the way Go's net/url keeps them. Parts keep the text as it
// was written (escapes included), so joining them gives back a URL that means the same.
struct URL {
  std::string scheme;  // lower case; empty for a relative reference
  std::string opaque;  // "scheme:opaque" forms such as "localhost:9090"
  bool hasAuthority = false;
  std::string userinfo;  // without the '@'
  bool hasUserinfo = false;
  std::string host;  // host[:port], IPv6 literals in brackets
  std::string path;  // escaped form
  std::string rawQuery;
  bool forceQuery = false;  // a '?' with nothing after it
  std::string fragment;     // escaped form
  bool hasFragment = false;

  // The URL as text. Passwords are kept; see redacted() for messages.
  std::string text() const;
  // The URL as text with any password replaced by "xxxxx", for error messages.
  std::string redacted() const;
};

// Parses text as Go's url.Parse does and fails with its wording:
// `parse "http://h:x": invalid port ":x" after host`. Relative references parse too;
// a missing scheme or host is for the caller to judge.
base::Result<URL> parseURL(std::string_view text);

// "host:port" of an http or https URL, with the scheme's default port when none is given
// ("127.0.0.1:80", "[::1]:9090").
std::string hostPort(const URL& u);
// The host alone, without port or brackets ("::1").
std::string hostOnly(const URL& u);

// A store's base URL or path without its trailing slashes, so that API paths ("/api/v1/…")
// append to it without doubling one: "http://h:9090/prom/" → "http://h:9090/prom".
std::string_view trimTrailingSlashes(std::string_view base);

// Percent-encodes s for use as one path segment ("/", "?", ";" and "," included),
// as Go's url.PathEscape does, except that a segment of only "." or ".." has its dots
// encoded ("%2E", "%2E%2E"): as they stand, the HTTP client would resolve them away and
// the request would leave the path it was built for.
std::string escapeSegment(std::string_view s);

// Percent-encodes s for a query component, a space as "+", as Go's url.QueryEscape does.
std::string queryEscape(std::string_view s);

// (name, value) pairs of a form or URL query; a name may repeat.
using FormValues = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded text of values: names sorted, a repeated name keeps its
// values in their order, as Go's url.Values.Encode does. No leading '?'.
std::string encodeForm(FormValues values);

}  // namespace httpclient

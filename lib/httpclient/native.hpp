#pragma once
// The client's own HTTP/1.1 exchange for plain-http stores, run on a fiber's event loop. A
// store on the same host or network is asked many small questions; for those libcurl's
// general machinery (and the two TLS stacks, Kerberos and LDAP it loads) costs more CPU and
// memory than the exchange itself. https, proxies and credentials in the URL stay with
// libcurl.
#include <stop_token>
#include <string>

#include "lib/base/error.hpp"
#include "lib/httpclient/client.hpp"
#include "lib/httpclient/url.hpp"

namespace httpclient::native {

// What one exchange gave: the response, and where it points when it is a redirect.
struct Answer {
  Response response;
  std::string location;  // absolute URL, or empty
};

// True when u can be served here: plain http with no credentials in it. Proxies are the
// caller's to rule out.
bool suits(const URL& u);

// Sends request to u and reads the whole answer, on the running fiber's loop (fiber only);
// redirects are not followed. Connections are kept per loop and host for the next calls.
// Error texts are those of the libcurl path: `Get "http://h:1/x": dial tcp 127.0.0.1:1:
// connect: connection refused`, "context canceled", "unexpected EOF", and so on.
base::Result<Answer> exchange(const std::stop_token& stop, const Request& request, const URL& u,
                              const Options& o);

// Resolves ref against base as a browser does (absolute, "//host/…", "/path", "?query", or a
// path relative to base's directory).
std::string resolveReference(const URL& base, const std::string& ref);

}  // namespace httpclient::native

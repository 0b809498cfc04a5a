#pragma once

// What the Streamable HTTP transport reads from request headers before it looks at a body:
// media types, the Accept header, the Host a loopback listener accepts, and the protocol
// revisions it serves.

#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>

namespace mcpserver::streamable {

// The media type of a Content-Type (or Accept) entry: parameters dropped, lower case.
std::string mediaType(std::string_view v);

// Which of application/json and text/event-stream the Accept header covers.
void accepted(std::string_view header, bool& json, bool& events);

// Whether a listener's own address is a loopback one; such a listener answers only requests
// whose Host names the loopback too, so that a page in a browser cannot reach it by a name it
// controls.
bool isLoopback(const boost::asio::ip::address& a);
bool isLoopbackHost(std::string_view host);

// Whether an Mcp-Protocol-Version header names a revision the server speaks.
bool servedVersion(std::string_view v);

}  // namespace mcpserver::streamable

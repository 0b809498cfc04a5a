#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/httpserver/server.hpp"

namespace httpserver {

// The token a bearer guard expects, asked for on every request so that it may change while
// serving; null or empty lets nothing through.
using TokenSource = std::function<std::shared_ptr<const std::string>()>;

// A guard that admits requests carrying "Authorization: Bearer <token>" (the scheme in any
// case) and answers every other one 401 with "WWW-Authenticate: Bearer", adding
// error="invalid_token" when a bearer token was given but was not the one. Tokens are compared
// in time that does not depend on where they differ.
Guard BearerGuard(TokenSource token);

// Whether a and b are equal, looking at every byte of the longer one whatever they hold.
bool equalConstantTime(std::string_view a, std::string_view b);

}  // namespace httpserver

#pragma once

// Texts of system errors as failures show them: the C library's words with the first letter in
// lower case ("connection refused"), the way Go's net package writes them, so that messages
// read the same whichever transport met the error.

#include <string>
#include <string_view>

namespace base {

// The text of errno value err: "connection refused", "no route to host".
std::string errnoText(int err);

// message with its first letter in lower case, unless the first two letters are capitals
// (an acronym such as "RFS specific error" stays as it is).
std::string lowerFirst(std::string_view message);

}  // namespace base

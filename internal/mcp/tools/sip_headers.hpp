#pragma once

// Reading the SIP header values a sensor stores as span tags.

#include <cstdint>
#include <string_view>

namespace tapwire::tools {

// The party a From or To header names, as user@host: '"Ann" <sip:100@pbx;user=phone>;tag=1'
// gives "100@pbx". Parameters, headers and the scheme go, as they differ between the
// messages of one dialog while the party stays the same. A view into header.
std::string_view sipParty(std::string_view header);

// The response code a status text holds: a number from 100 to 999, else 0.
std::int64_t sipResponseCode(std::string_view text);

}  // namespace tapwire::tools

#pragma once
// A text as a JSON string literal, escaped the way the JSON serializer does
// it: \" \\ \b \f \n \r \t, \u00xx (lowercase hex) for the other control
// characters, every other byte (DEL and non-ASCII included) as it is. Shared
// by the log writers and the hand-written Syncplay lines, whose bytes must
// match the serializer's.

#include <string>
#include <string_view>

namespace hostdesk::platform::json {

// Appends `text`, which must already be valid UTF-8, in double quotes.
void append_quoted(std::string& out, std::string_view text);

}  // namespace hostdesk::platform::json

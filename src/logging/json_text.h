#pragma once

#include <string>
#include <string_view>

namespace hostdesk::logging {

// Appends `text` as a JSON string with the standard escapes (\" \\ \b \f \n
// \r \t, \u00xx for the other control characters); invalid UTF-8 becomes
// U+FFFD so the result is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

// Replaces control characters (and DEL) by visible escapes (\n, \r, \t,
// \x1b ...), so a value cannot start a new console line or send terminal
// control sequences.
std::string escape_controls(std::string_view text);
bool has_controls(std::string_view text);

}  // namespace hostdesk::logging

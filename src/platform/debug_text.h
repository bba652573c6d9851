#pragma once
// A text in double quotes as a debug view shows it: quotes and backslashes
// escaped, \n \r \t \0 written so, every other control character (and DEL)
// as \u{hex}; all other bytes as they are. For values in error texts where
// blanks, an empty text or a stray control character must stay visible.

#include <string>
#include <string_view>

namespace hostdesk::platform {

std::string debug_quoted(std::string_view text);

}  // namespace hostdesk::platform

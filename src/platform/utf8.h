#pragma once
// The one UTF-8 validator of the program: file contents, paths, URL escapes,
// log lines and environment values are all judged by the same rules
// (no overlong forms, no surrogates, nothing above U+10FFFF).

#include <cstddef>
#include <string>
#include <string_view>

namespace hostdesk::platform {

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences replaced by U+FFFD, one per maximal invalid subpart, as
// the Unicode standard recommends; valid input comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

}  // namespace hostdesk::platform

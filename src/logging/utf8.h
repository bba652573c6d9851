#pragma once

#include <string>
#include <string_view>

namespace hostdesk::logging {

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD (one per
// maximal invalid subpart, as the Unicode standard recommends).
std::string valid_utf8(std::string_view bytes);

// True when `bytes` is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace hostdesk::logging

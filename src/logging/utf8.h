#pragma once
// Logging's names for the program's UTF-8 rules (platform/utf8.h): a log
// line never carries bytes that a reader of the log could not decode.

#include <string>
#include <string_view>

#include "platform/utf8.h"

namespace hostdesk::logging {

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD (one per
// maximal invalid subpart).
inline std::string valid_utf8(std::string_view bytes) { return platform::lossy_utf8(bytes); }

inline bool is_valid_utf8(std::string_view bytes) { return platform::is_valid_utf8(bytes); }

}  // namespace hostdesk::logging

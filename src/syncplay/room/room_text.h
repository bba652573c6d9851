#pragma once
// Unicode helpers of the room logic over UTF-8 text.

#include <cstddef>
#include <string_view>

namespace hostdesk::syncplay {

// The code point at `i` (which must start one) of valid UTF-8; advances `i`.
char32_t next_code_point(std::string_view text, std::size_t& i);
// Letters (Alphabetic) and numbers (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

}  // namespace hostdesk::syncplay

#pragma once
// Unicode character classes and case mapping over UTF-8 text, from ICU.
// Every function takes valid UTF-8 (make outside bytes valid with
// lossy_utf8 first); an invalid sequence reads as U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace hostdesk::platform::unicode {

// The code point starting at `i`; advances `i` past it.
char32_t next_code_point(std::string_view text, std::size_t& i);
// Appends the UTF-8 form of a code point.
void append_code_point(std::string& out, char32_t c);

// Alphabetic, or numeric (general categories Nd, Nl, No).
bool is_alphanumeric(char32_t c);
// The White_Space property.
bool is_white_space(char32_t c);

// Full lower-case mapping, independent of any locale ("İ" becomes "i̇").
std::string lower_case(std::string_view text);

// The text without the characters at either end for which `drop` holds.
template <class Drop>
std::string_view trim_if(std::string_view text, Drop drop) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t i = begin;
    if (!drop(next_code_point(text, i))) break;
    begin = i;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    if (!drop(next_code_point(text, i))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// White_Space removed from both ends / from the front only.
inline std::string_view trim(std::string_view text) { return trim_if(text, is_white_space); }
std::string_view trim_start(std::string_view text);

}  // namespace hostdesk::platform::unicode

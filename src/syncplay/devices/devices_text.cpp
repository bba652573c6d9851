/*
 * Decodes UTF-8 one scalar value at a time and builds trimming and name cleaning on that. Both
 * public functions step forward by the decoded length, so they do not split a valid character, and
 * an invalid byte moves them on by one.
 */
#include "syncplay/devices/devices_text.h"

#include <cstdint>
#include <optional>

namespace hostdesk::syncplay::devices {
namespace {

// Counts scalar values, not bytes: 60 four-byte characters make a name of 240 bytes.
constexpr std::size_t kNameChars = 60;

struct Decoded {
  char32_t cp;
  std::size_t len;  // bytes taken; 0 never happens
  bool valid;
};

// One UTF-8 scalar value at `pos`; an invalid sequence takes one byte.
Decoded decode_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte gives the length and the top bits; each following byte adds six more. C3 A9
  // starts with 3 and becomes (3 << 6) | 0x29 = 0xE9.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 1, false};
  }
  if (pos + len > s.size()) return {0, 1, false};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    // Only the lead byte is given up, so in C3 41 the 'A' is still decoded on the next call.
    if ((b & 0xC0) != 0x80) return {0, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values past the Unicode range and surrogates. C0 80 decodes to 0,
  // which is below the two-byte minimum of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 1, false};
  return {cp, len, true};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const Decoded d = decode_at(text, start);
    if (!d.valid || !is_white_space(d.cp)) break;
    start += d.len;
  }
  // Walk forward remembering where the last non-space character ends, so
  // multi-byte spaces at the end are found without decoding backwards.
  std::size_t end = start;
  for (std::size_t pos = start; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    pos += d.len;
    if (!d.valid || !is_white_space(d.cp)) end = pos;
  }
  return text.substr(start, end - start);
}

std::string clean_device_name(std::string_view name) {
  std::string kept;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < name.size() && count < kNameChars;) {
    const Decoded d = decode_at(name, pos);
    if (d.valid && !is_control(d.cp)) {
      kept.append(name.substr(pos, d.len));
      ++count;
    }
    pos += d.len;
  }
  // Trimming follows the cut, so a space left at the 60th place goes too. Spaces at the front have
  // already used up part of the 60.
  std::string out(trim_white_space(kept));
  if (out.empty()) return "Unnamed device";
  return out;
}

}  // namespace hostdesk::syncplay::devices

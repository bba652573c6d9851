/*
 * Walks UTF-8 text by code point and classifies the results, so that limits and character checks
 * work on characters instead of bytes. next_code_point is the decoder, and truncate_chars steps
 * with it to find a cut that splits no character. count_chars needs no decoding, and
 * is_alphanumeric takes an already decoded value. The one shared state is the locale handle,
 * created at first use.
 */
#include "syncplay/room/room_text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "syncplay/room/room_server.h"

namespace hostdesk::syncplay {

namespace {

// The C.UTF-8 locale classifies letters and decimal/letter numbers; it is
// created once and never touches the process's global locale.
locale_t utf8_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Other numbers (No), which the locale does not count as alphanumeric.
constexpr std::array<std::pair<char32_t, char32_t>, 40> kOtherNumbers{{
    {0x00B2, 0x00B3},   {0x00B9, 0x00B9},   {0x00BC, 0x00BE},   {0x09F4, 0x09F9},   {0x0B72, 0x0B77},
    {0x0BF0, 0x0BF2},   {0x0C78, 0x0C7E},   {0x0D58, 0x0D5E},   {0x0D70, 0x0D78},   {0x0F2A, 0x0F33},
    {0x1369, 0x137C},   {0x17F0, 0x17F9},   {0x19DA, 0x19DA},   {0x2070, 0x2070},   {0x2074, 0x2079},
    {0x2080, 0x2089},   {0x2150, 0x215F},   {0x2189, 0x2189},   {0x2460, 0x249B},   {0x24EA, 0x24FF},
    {0x2776, 0x2793},   {0x2CFD, 0x2CFD},   {0x3192, 0x3195},   {0x3220, 0x3229},   {0x3248, 0x324F},
    {0x3251, 0x325F},   {0x3280, 0x3289},   {0x32B1, 0x32BF},   {0xA830, 0xA835},   {0x10107, 0x10133},
    {0x10175, 0x10178}, {0x1018A, 0x1018B}, {0x102E1, 0x102FB}, {0x10320, 0x10323}, {0x10858, 0x1085F},
    {0x10A40, 0x10A48}, {0x1D2E0, 0x1D2F3}, {0x1D360, 0x1D378}, {0x1F100, 0x1F10C}, {0x1EC71, 0x1ECB4},
}};

}  // namespace

// `i` must be below s.size(). The lead byte gives the length and its low bits start the value: C3
// A9 yields (3 << 6) | 0x29 = 0xE9, and `i` moves by 2.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = 1;
  char32_t cp = b0;
  if (b0 >= 0xF0) {
    n = 4;
    cp = b0 & 0x07;
  } else if (b0 >= 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
  }
  // The size check keeps a sequence cut off at the end from being read past the text.
  for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i = std::min(s.size(), i + n);
  return cp;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // If the locale could not be created, non-ASCII letters fail this test and only the table below
  // still matches.
  if (const locale_t loc = utf8_ctype(); loc != nullptr && iswalnum_l(static_cast<wint_t>(c), loc) != 0)
    return true;
  return std::any_of(kOtherNumbers.begin(), kOtherNumbers.end(),
                     [c](const auto& r) { return c >= r.first && c <= r.second; });
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, so counting the others counts characters: C3 A9
  // adds one.
  for (const char ch : text) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

std::string truncate_chars(std::string_view text, std::size_t max) {
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size() && chars < max; ++chars) next_code_point(text, i);
  return std::string(text.substr(0, i));
}

}  // namespace hostdesk::syncplay

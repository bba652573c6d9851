/*
 * Reads, classifies and maps Unicode text held as UTF-8, with ICU doing the table work. Decoding
 * goes through next_code_point, which moves a byte index forward, so trim_start and the header's
 * trim_if can walk text without converting it first. The class tests and lower_case answer ASCII
 * themselves and call ICU only for the rest. Lower-casing shares one case map per thread.
 */
#include "platform/unicode.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <memory>

namespace hostdesk::platform::unicode {

// `i` must be below text.size(), since the macro reads a byte before it checks any bound. An
// ill-formed sequence still moves `i` by at least one byte, so loops over bad input end.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  UChar32 c = 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto at = static_cast<std::int32_t>(i);
  U8_NEXT_OR_FFFD(s, at, length, c);
  i = static_cast<std::size_t>(at);
  return static_cast<char32_t>(c);
}

void append_code_point(std::string& out, char32_t c) {
  std::uint8_t buf[U8_MAX_LENGTH];
  std::int32_t n = 0;
  UBool error = false;
  U8_APPEND(buf, n, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
  // Surrogates and values above U+10FFFF have no UTF-8 form; the three bytes of U+FFFD are written
  // for them.
  if (error) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  // Takes in numbers that are not alphabetic, such as "½", which is an Nl/No-style number and not
  // a decimal digit.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// One case map per thread: ucasemap objects are not thread-safe.
UCaseMap* root_case_map() {
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &status));
  }();
  // Null when ICU could not open the map. The thread keeps that result, and lower_case then hands
  // non-ASCII text back unchanged.
  return map.get();
}

bool is_ascii(std::string_view text) {
  for (const char ch : text)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

}  // namespace

std::string lower_case(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
  }
  UCaseMap* map = root_case_map();
  // Lower-casing can lengthen text: "İ" grows from 2 bytes to 3. Seventeen of them are 34 bytes,
  // so the buffer is 50 while 51 are needed; the first attempt overflows and reports 51, and the
  // second fits.
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2 && map != nullptr; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<std::int32_t>(out.size()),
                                                text.data(), static_cast<std::int32_t>(text.size()), &status);
    if (U_SUCCESS(status)) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
    out.assign(static_cast<std::size_t>(n), '\0');
  }
  return std::string(text);
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    // Decoding moves `next`, not `i`, so `i` still points at the first character to keep when the
    // loop breaks.
    if (!is_white_space(next_code_point(text, next))) break;
    i = next;
  }
  return text.substr(i);
}

}  // namespace hostdesk::platform::unicode

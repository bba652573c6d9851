/*
 * Reduces a host name to one form, so that spellings differing in case or trailing dots compare
 * equal. White space is recognised by decoding UTF-8 directly, without a locale.
 */
#include "orchestrator/domain_names.h"

namespace hostdesk::orchestrator {

namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Bytes outside A to Z stay as they are, so UTF-8 sequences pass through intact.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string strip_trailing_dots(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// The length of the Unicode white-space character at `s[i]`, 0 when none.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return is_ascii_space(s[i]) ? 1 : 0;
  auto cp_at = [&](std::size_t n) -> std::uint32_t {
    // A sequence cut off by the end of the text decodes to 0, which is not white space.
    if (i + n > s.size()) return 0;
    // The mask keeps the lead byte's payload bits. For C2 A0, 0xc2 & 0x1f is 2, and (2 << 6) |
    // 0x20 gives 0xa0, a no-break space of length 2.
    std::uint32_t cp = c & (n == 2 ? 0x1f : n == 3 ? 0x0f : 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    return cp;
  };
  // Continuation bytes and four-byte leads give 0; no character in the list below needs four
  // bytes.
  const std::size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 0;
  if (n == 0) return 0;
  const std::uint32_t cp = cp_at(n);
  const bool space = cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) ||
                     cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
  return space ? n : 0;
}

// The start of the Unicode white-space character that ends at `end`, or `end`.
std::size_t space_before(std::string_view s, std::size_t end) {
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    const std::size_t i = end - n;
    if (n > 1 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) continue;
    if (space_at(s, i) == n) return i;
    break;
  }
  return end;
}

}  // namespace

std::string trim_unicode(std::string_view text) {
  std::size_t b = 0;
  while (b < text.size()) {
    const std::size_t n = space_at(text, b);
    if (n == 0) break;
    b += n;
  }
  std::size_t e = text.size();
  while (e > b) {
    const std::size_t i = space_before(text, e);
    if (i == e) break;
    e = i;
  }
  return std::string(text.substr(b, e - b));
}

// Trimming comes first, since a space after the last dot would hide it: "Example.COM.. " becomes
// "example.com".
std::string normalise_host(std::string_view name) { return lower_ascii(strip_trailing_dots(trim_unicode(name))); }

}  // namespace hostdesk::orchestrator

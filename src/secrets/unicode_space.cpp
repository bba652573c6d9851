/*
 * Strips white space from both ends of UTF-8 text by measuring one space at an end, cutting it off
 * and looking again, all on a view without copying.
 */
#include "secrets/unicode_space.h"

#include <array>

namespace hostdesk::secrets {

namespace {

// The non-ASCII code points with the White_Space property, UTF-8 encoded.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::size_t leading(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s.front())) return 1;
  for (auto w : kWideSpaces) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t trailing(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s.back())) return 1;
  for (auto w : kWideSpaces) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

}  // namespace

std::string_view trim_space(std::string_view text) {
  // Each round takes one whole code point, so a tab followed by U+3000 goes in two rounds of 1 and
  // 3 bytes. Zero, also the answer for empty text, ends the loop.
  for (std::size_t n; (n = leading(text)) > 0;) text.remove_prefix(n);
  for (std::size_t n; (n = trailing(text)) > 0;) text.remove_suffix(n);
  return text;
}

}  // namespace hostdesk::secrets

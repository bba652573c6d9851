#include "platform/json_escape.h"

#include <array>

namespace hostdesk::platform::json {

namespace {

// For each byte: 0 when it is written as it is, else the letter after the
// backslash ('u' for the \u00xx form).
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  return t;
}();

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Most texts need no escape at all: copy the runs between escapes whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char e = kEscapes[c];
    if (e == 0) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (e == 'u') {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
      out.append(u, sizeof u);
    } else {
      const char s[2] = {'\\', e};
      out.append(s, sizeof s);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

}  // namespace hostdesk::platform::json

/*
 * Makes text fit for a JSON string or a single console line, repairing invalid UTF-8 only for
 * JSON.
 */
#include "logging/json_text.h"

#include <fmt/format.h>

#include <algorithm>

#include "logging/utf8.h"
#include "platform/json_escape.h"

namespace hostdesk::logging {

namespace {
bool is_control(char c) {
  // Unsigned, because bytes from 0x80 up could be negative as char and would then count as control
  // characters, breaking UTF-8 text.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}
}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  // Declared outside the branch because text may point into it until the append.
  std::string fixed;
  if (!is_valid_utf8(text)) {
    fixed = valid_utf8(text);
    text = fixed;
  }
  platform::json::append_quoted(out, text);
}

bool has_controls(std::string_view text) { return std::any_of(text.begin(), text.end(), is_control); }

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (!is_control(c)) {
      out += c;
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Two hex digits: byte 0x07 becomes \x07.
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

}  // namespace hostdesk::logging

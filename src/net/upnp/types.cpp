/*
 * Puts router-supplied data and errors into printable form. An error prints either its plain text
 * or a one-line account of its SOAP fault, and router strings are made valid UTF-8, stripped of
 * control characters and cut to length.
 */
#include "net/upnp/types.h"

#include <fmt/format.h>

#include "platform/utf8.h"

namespace hostdesk::net::upnp {

std::string_view wire_name(Protocol p) { return p == Protocol::Tcp ? "TCP" : "UDP"; }

std::string_view log_name(Protocol p) { return p == Protocol::Tcp ? "Tcp" : "Udp"; }

std::string UpnpError::text() const {
  // A fault without a code still prints, with "?" in the code's place.
  if (const auto* f = fault()) {
    const std::string code = f->code ? std::to_string(*f->code) : std::string("?");
    return fmt::format("UPnP SOAP fault {}: {} (code {})", f->action, f->description, code);
  }
  return std::get<std::string>(value_);
}

// The limit counts characters, not bytes, so 200 four-byte characters give 800 bytes and no
// character is cut in half.
std::string router_text(std::string_view text) {
  const std::string valid = platform::lossy_utf8(text);
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < valid.size() && chars < kMaxRouterText;) {
    const auto c = static_cast<unsigned char>(valid[i]);
    // The lead byte alone gives the length, which relies on lossy_utf8 having run first.
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + len > valid.size()) len = valid.size() - i;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F; C2 A0 and above are kept.
    const bool c1_control = len == 2 && c == 0xC2 && static_cast<unsigned char>(valid[i + 1]) < 0xA0;
    if (c < 0x20 || c == 0x7F || c1_control) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(valid, i, len);
    }
    i += len;
    ++chars;
  }
  return out;
}

}  // namespace hostdesk::net::upnp

/*
 * Turns text into percent escapes and back, and builds and splits form-encoded strings on top of
 * that. Both encoders share one byte loop and differ only in how a space is written. A query is
 * first split into pairs, then each half is decoded on its own, and last the pairs are matched
 * against the wanted fields. A failure in a lower step ends the whole read.
 */
#include "platform/http/url.h"

#include <fmt/format.h>

#include "platform/utf8.h"

namespace hostdesk::platform::http {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string encode(std::string_view in, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    // Unsigned, so that a byte such as 0xC3 splits into 12 and 3 and gives %C3; a negative char
    // would index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view in, bool plus_is_space) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      // Both digits must exist: "%4" fails here (0 + 2 >= 2), while "%41" goes on to give 4 * 16 +
      // 1 = 65, an A.
      if (i + 2 >= in.size()) return std::nullopt;
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  // Checked on the finished bytes, since one character may span several escapes, as in %C3%A9.
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::string percent_encode(std::string_view in) { return encode(in, false); }
std::string form_encode(std::string_view in) { return encode(in, true); }

std::string form_encode(const Pairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Every pair adds at least its '=', so out is empty only before the first one, even when key
    // and value are empty.
    if (!out.empty()) out.push_back('&');
    out += form_encode(k);
    out.push_back('=');
    out += form_encode(v);
  }
  return out;
}

Result<Pairs> parse_form(std::string_view text) {
  Pairs out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) continue;
    // Splitting comes before decoding, so %26 and %3D stay data. Only the first '=' counts:
    // "a=b=c" gives a the value "b=c".
    const auto eq = piece.find('=');
    auto key = percent_decode(piece.substr(0, eq), true);
    auto value =
        percent_decode(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1), true);
    if (!key || !value) return fail("invalid percent-encoding or UTF-8");
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

Result<std::map<std::string, std::string, std::less<>>> read_query(std::string_view query,
                                                                   std::initializer_list<QueryField> fields) {
  static constexpr std::string_view kPrefix = "Failed to deserialize query string: ";
  // All pairs are decoded first, so a bad escape fails the read even under a key that is then
  // ignored.
  auto pairs = parse_form(query);
  if (!pairs) return fail(fmt::format("{}{}", kPrefix, pairs.error()));
  std::map<std::string, std::string, std::less<>> out;
  for (auto& [k, v] : *pairs) {
    bool known = false;
    for (const auto& f : fields) known = known || f.name == k;
    if (!known) continue;
    if (out.contains(k)) return fail(fmt::format("{}duplicate field `{}`", kPrefix, k));
    out.emplace(std::move(k), std::move(v));
  }
  for (const auto& f : fields) {
    if (f.required && !out.contains(f.name))
      return fail(fmt::format("{}missing field `{}`", kPrefix, f.name));
  }
  return out;
}

}  // namespace hostdesk::platform::http

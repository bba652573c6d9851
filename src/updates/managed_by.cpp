/*
 * Finds out which package channel, if any, looks after this copy and words the message for it. The
 * environment is asked first and the marker file only after it; the file's bytes are checked as
 * UTF-8, trimmed, lower-cased and tested against a small alphabet. managed_by() does this once,
 * and managed_message() without arguments hands that result to the overload that picks the text.
 */
#include "updates/managed_by.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace hostdesk::updates {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The lead byte gives the length of a sequence, and the bytes after it must begin with the bits
// 10. C3 A9 passes as two bytes; a lone C3 at the end fails because i + n exceeds the size.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> detect_managed_by(const paths::EnvLookup& env,
                                             const std::filesystem::path& marker) {
  if (env(kSnapVariable)) return std::string("snap");
  std::ifstream in(marker, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = buf.str();
  // Bytes that are not UTF-8 count as no marker, while readable text that is not one short word
  // still gives kUnnamedChannel.
  if (!valid_utf8(text)) return std::nullopt;
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  std::string word = text.substr(b, e - b);
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // A blank file ends up here with an empty word and gives kUnnamedChannel too.
  bool ok = !word.empty() && word.size() <= kMaxChannelBytes;
  for (char c : word) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  return ok ? word : std::string(kUnnamedChannel);
}

const std::optional<std::string>& managed_by() {
  static const std::optional<std::string> channel =
      detect_managed_by(process_env, std::filesystem::path(kManagedByMarker));
  return channel;
}

std::optional<std::string> managed_message(const std::optional<std::string>& channel) {
  if (!channel) return std::nullopt;
  if (*channel == "snap") return std::string("This copy is updated by the Snap Store");
  if (*channel == "microsoft-store") return std::string("This copy is updated by the Microsoft Store");
  return std::string("This copy is updated by your package manager");
}

std::optional<std::string> managed_message() { return managed_message(managed_by()); }

}  // namespace hostdesk::updates

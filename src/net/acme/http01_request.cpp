// The responder's reading of a request head and its answers: plain text
// work, apart from the sockets in http01.cpp.
#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <system_error>

#include "net/acme/http01.h"
#include "platform/utf8.h"

namespace hostdesk::net::acme {

namespace {

// The set is fixed here, so the split does not depend on the locale, and bytes above 127 need no
// cast as they would with std::isspace.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Stops after `most` words: "GET /a HTTP/1.1" with 2 gives "GET" and "/a". The results are views
// into `line` and must not outlive its text.
std::vector<std::string_view> words(std::string_view line, std::size_t most) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size() && out.size() < most) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t b = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    // Trailing blanks leave i equal to b, which would otherwise add an empty word.
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

std::string own_program_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return "<path to the app>";
  return p.string();
}

}  // namespace

void TokenTable::insert(std::string token, std::string key_authorization) {
  std::lock_guard lock(mutex_);
  // A token inserted twice keeps the newer key authorization.
  entries_[std::move(token)] = std::move(key_authorization);
}

std::optional<std::string> TokenTable::find(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return std::nullopt;
  // Copied while the lock is held, so a later insertion cannot change what the caller reads.
  return it->second;
}

std::optional<std::string> http01_token(std::string_view head) {
  const std::string text = platform::lossy_utf8(head);
  if (text.empty()) return std::nullopt;
  std::string_view line(text);
  // Without a newline find() gives npos and the whole text counts as the line, so an unfinished
  // head is still judged.
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto w = words(line, 2);
  if (w.size() < 2) return std::nullopt;
  if (w[0] != "GET" && w[0] != "HEAD") return std::nullopt;
  if (!w[1].starts_with(kChallengePrefix)) return std::nullopt;
  // Copied out because `w` views `text`, which ends with this call. "GET
  // /.well-known/acme-challenge/abc HTTP/1.1" gives "abc"; nothing after the prefix gives an empty
  // string, not none.
  return std::string(w[1].substr(kChallengePrefix.size()));
}

std::string http01_answer(const std::optional<std::string>& key_authorization) {
  if (!key_authorization) return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      key_authorization->size(), *key_authorization);
}

std::string http01_permission_text(std::uint16_t port) {
  return fmt::format(
      "Couldn't listen on port {} for Let's Encrypt: this system only lets privileged programs use ports "
      "below "
      "1024. On Linux, give this program alone the right with: sudo setcap cap_net_bind_service=+ep {} (and "
      "again after each update)",
      port, own_program_path());
}

std::string http01_in_use_text(std::uint16_t port, std::string_view system_error) {
  return fmt::format(
      "Couldn't listen on port {} for Let's Encrypt ({}). Another program (a web server, IIS, Skype) may be "
      "using "
      "it: stop it, then renew",
      port, system_error);
}

}  // namespace hostdesk::net::acme

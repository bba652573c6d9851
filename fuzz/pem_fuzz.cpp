// Reading a host's certificate files: any chain text, key text and host name
// give a record or an error text, never a crash. The input is the three
// joined by NUL bytes (chain, key, host); a record always names the host
// first, in lower case, and keeps both texts as they were.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/acme/certificate_files.h"

namespace {

std::string_view take_until_nul(std::string_view& rest) {
  const auto at = rest.find('\0');
  const std::string_view part = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
  return part;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view chain = take_until_nul(rest);
  const std::string_view key = take_until_nul(rest);
  const std::string_view host = rest;
  const auto parsed = hostdesk::net::acme::parse_pem(chain, key, host);
  if (!parsed) {
    if (parsed.error().empty()) std::abort();
    return 0;
  }
  if (parsed->names.empty() || parsed->names.front() != lower(host) || parsed->host != host ||
      parsed->chain_pem != chain || parsed->key_pem != key)
    std::abort();
  return 0;
}

#pragma once
// Checks of certificate chains as clients see them: whether a chain's leaf
// verifies against a root for a host name, and what curl is served on a
// TLS port.

#include <cstdint>
#include <filesystem>
#include <string>

namespace hostdesk::test {

// Whether the first certificate of `chain_pem`, with the others as
// intermediates, verifies against the roots in `root_pem` for `name`.
bool chain_verifies(const std::string& chain_pem, const std::string& root_pem, const std::string& name);

// The first certificate block of a PEM text (or of curl's certificate
// report, the served leaf) as its DER bytes in hex; empty when there is none.
std::string first_certificate_hex(const std::string& text);

struct CurlProbe {
  int exit_code = -1;     // curl's; 0 when the request got an answer
  std::string http_code;  // "000" when none
  // The served chain's leaf (first_certificate_hex of curl's report).
  std::string leaf_hex;
  std::string output;  // everything curl wrote, for messages
};

// One GET of https://HOST:PORT/PATH with HOST resolved to 127.0.0.1 and only
// the roots of `ca_file` trusted (curl --resolve --cacert), at most 10 s.
CurlProbe curl_https(const std::string& host, std::uint16_t port, const std::filesystem::path& ca_file,
                     const std::string& path = "/");

}  // namespace hostdesk::test

/*
 * Checks certificate chains in two ways: directly with OpenSSL, and through a curl run against a
 * loopback port. The curl path cuts the certificate blocks out of the captured output and turns
 * the first into hex, so a served leaf can be compared with a known one as plain text.
 */
#include "support/chain_check.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <vector>

#include "platform/crypto/x509.h"
#include "platform/encoding.h"

namespace hostdesk::test {

namespace {

std::vector<X509*> load_certificates(const std::string& pem) {
  std::vector<X509*> out;
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) out.push_back(x);
  BIO_free(b);
  // The loop ends on a failed read, which leaves an error in OpenSSL's per-thread queue; the
  // caller owns the certificates returned.
  ERR_clear_error();
  return out;
}

// Only the "CERTIFICATE" blocks of a text that may hold other lines.
std::string certificate_blocks(const std::string& text) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
  std::string out;
  for (auto at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at + 1)) {
    const auto end = text.find(kEnd, at);
    // A block with no end marker is dropped.
    if (end == std::string::npos) break;
    out += text.substr(at, end + kEnd.size() - at) + "\n";
  }
  return out;
}

}  // namespace

bool chain_verifies(const std::string& chain_pem, const std::string& root_pem, const std::string& name) {
  auto chain = load_certificates(chain_pem);
  auto roots = load_certificates(root_pem);
  bool ok = false;
  if (!chain.empty() && !roots.empty()) {
    X509_STORE* store = X509_STORE_new();
    for (auto* r : roots) X509_STORE_add_cert(store, r);
    // This stack borrows its pointers: sk_X509_free releases the stack alone, and the loops at the
    // end free each certificate once. The store holds references of its own.
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i]);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, chain[0], untrusted);
    // Must be set before verifying; without it a chain for another host would pass as long as it
    // led to the root.
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), name.c_str(), name.size());
    ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    X509_STORE_free(store);
  }
  for (auto* x : chain) X509_free(x);
  for (auto* x : roots) X509_free(x);
  ERR_clear_error();
  return ok;
}

std::string first_certificate_hex(const std::string& text) {
  auto certs = platform::crypto::read_pem_certificates(certificate_blocks(text));
  if (!certs || certs->empty()) return {};
  return platform::hex_encode(certs->front().der);
}

CurlProbe curl_https(const std::string& host, std::uint16_t port, const std::filesystem::path& ca_file,
                     const std::string& path) {
  const std::string authority = host + ":" + std::to_string(port);
  // The shell runs this line, hence the single quotes around the -w format. --resolve keeps the
  // host name in the URL, so curl checks the certificate against it while connecting to loopback.
  const std::string cmd = "curl -sS -o /dev/null --max-time 10 --resolve " + authority + ":127.0.0.1 --cacert " +
                          ca_file.string() + " -w 'code=%{http_code}\\n%{certs}' https://" + authority + path +
                          " 2>&1";
  CurlProbe probe;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return probe;
  std::array<char, 4096> buf{};
  while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) probe.output.append(buf.data(), n);
  const int status = pclose(p);
  probe.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // "code=" is five characters long, so "code=200" yields "200".
  if (auto at = probe.output.find("code="); at != std::string::npos) probe.http_code = probe.output.substr(at + 5, 3);
  probe.leaf_hex = first_certificate_hex(probe.output);
  return probe;
}

}  // namespace hostdesk::test

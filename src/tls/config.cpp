#include "tls/config.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "orchestrator/domain_names.h"

namespace hostdesk::tls {

namespace {

bool is_label(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (char c : l) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

CertificateJob CertificateJob::make(std::filesystem::path folder, const TlsConfig& config) {
  return CertificateJob{std::move(folder), config.email, config.target, config.staging};
}

std::string duckdns_host(std::string_view subdomain) { return std::string(subdomain) + std::string(kDuckDnsSuffix); }

std::string host_name(const TlsTarget& target) {
  if (const auto* d = std::get_if<DuckDnsNames>(&target)) return duckdns_host(d->main.domain);
  return std::get<OwnDomain>(target).name;
}

Result<std::string> validate_domain(std::string_view name) {
  const std::string norm = orchestrator::normalise_host(name);
  std::vector<std::string_view> labels;
  std::string_view rest = norm;
  while (true) {
    const auto dot = rest.find('.');
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  bool ok = labels.size() >= 2 && norm.size() <= 253;
  for (auto l : labels) ok = ok && is_label(l);
  if (ok) {
    bool letter = false;
    for (char c : labels.back()) letter = letter || (c >= 'a' && c <= 'z');
    ok = letter;
  }
  if (ok) return norm;
  return fail("invalid domain " + nlohmann::json(std::string(name)).dump(-1, ' ', false,
                                                                          nlohmann::json::error_handler_t::replace) +
              " (expected e.g. " + std::string(kExampleDomain) + ")");
}

}  // namespace hostdesk::tls

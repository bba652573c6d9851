// The DuckDNS name and token as the certificate task uses them. Kept apart
// from the name helpers, which the UPnP parsers' fuzz target builds alone.
#include "commands/tls_commands.h"
#include "orchestrator/domain_names.h"

namespace hostdesk::orchestrator {

Result<tls::DuckDnsTarget> duckdns_credentials(std::string_view domain, std::string_view token) {
  auto sub = commands::duckdns_subdomain(domain);
  if (!sub) return fail(sub.error());
  std::string t = trim_unicode(token);
  if (t.empty()) return fail("DuckDNS token is empty");
  return tls::DuckDnsTarget{std::move(*sub), std::move(t)};
}

}  // namespace hostdesk::orchestrator

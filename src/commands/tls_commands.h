#pragma once
// The DuckDNS and certificate commands: storing or forgetting the DuckDNS
// token, testing whether the LAN name resolves to this computer, and asking
// the certificate task to renew now; and the rule that reduces a DuckDNS
// name as typed to its sub-domain.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatch.h"
#include "commands/lan_lookup.h"
#include "platform/result.h"
#include "platform/runtime/runtime.h"

namespace hostdesk::orchestrator {
class App;
}

namespace hostdesk::commands {

inline constexpr std::string_view kNoLanAddress = "This PC has no LAN address right now";
// How long the LAN name's look-up may take before it counts as unresolved.
inline constexpr std::chrono::seconds kLanLookupTimeout{10};

// "myname" or "myname.duckdns.org" (any case, blanks and trailing dots
// allowed) to "myname"; else "invalid DuckDNS domain ...".
Result<std::string> duckdns_subdomain(std::string_view name);

struct TlsCommandOptions {
  // Default: the system's resolver (getaddrinfo as for TCP port 443).
  Resolver resolve;
  std::chrono::milliseconds lookup_timeout = kLanLookupTimeout;
  // The look-ups in flight; copies of the options share them.
  LanLookups lookups;
};

// The LAN-name test: the reply text, or the rejection text.
platform::Task<Result<std::string>> test_lan_name(std::string name, std::optional<std::string> lan_ip,
                                                  const TlsCommandOptions& options);

// Registers set_duckdns_token, tls_test_lan_name and renew_certificate.
void add_tls_commands(Dispatcher& dispatcher, std::shared_ptr<orchestrator::App> app,
                      boost::asio::any_io_executor executor, TlsCommandOptions options = {});

}  // namespace hostdesk::commands

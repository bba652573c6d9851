#pragma once
// The DuckDNS client: one update request with retries, used for the
// addresses of the DuckDNS names and for the TXT record of the DNS-01
// challenge; and the shared HTTPS client builder of the certificate code.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/http/client.h"
#include "platform/result.h"
#include "platform/runtime/runtime.h"
#include "tls/config.h"

namespace hostdesk::net::acme {

inline constexpr int kDuckDnsAttempts = 4;
inline constexpr std::chrono::seconds kDuckDnsFirstRetryDelay{2};
inline constexpr std::chrono::seconds kDuckDnsTimeout{15};
inline constexpr std::chrono::seconds kDohTimeout{10};
// Bytes of a DuckDNS or DNS-over-HTTPS answer kept; longer answers fail.
inline constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

// An HTTPS client with this total time-out, trusting `ca_file` when given.
Result<std::shared_ptr<platform::http::Client>> http_client(std::chrono::seconds timeout,
                                                            const std::optional<std::string>& ca_file);

struct DuckDnsService {
  const platform::Clock* clock = &platform::system_clock();
  std::string base;  // the update service's base address
  std::optional<std::string> ca_file;
  std::chrono::seconds timeout = kDuckDnsTimeout;  // per attempt
};

// GET {base}/update?domains=..&token=..&{extra}&verbose=true, at most four
// attempts 2, 4 and 8 s apart for transport failures, 5xx and unreadable
// bodies. The body on "OK", else the error text (never the token).
platform::Task<Result<std::string>> duckdns_update(const DuckDnsService& service,
                                                   const tls::DuckDnsTarget& target,
                                                   platform::http::Pairs extra);

// The addresses DuckDNS reports after an update.
struct ReportedAddresses {
  std::optional<boost::asio::ip::address> ip;
  std::optional<boost::asio::ip::address_v6> ipv6;
};

// An address update: "ip" and "ipv6" only when given.
platform::Task<Result<ReportedAddresses>> duckdns_update_address(
    const DuckDnsService& service, const tls::DuckDnsTarget& target,
    const std::optional<boost::asio::ip::address>& ip,
    const std::optional<boost::asio::ip::address_v6>& ipv6);

// Whether `host` is the target's full DuckDNS name (any case).
bool is_duckdns_host(std::string_view host, const tls::DuckDnsTarget& target);

}  // namespace hostdesk::net::acme

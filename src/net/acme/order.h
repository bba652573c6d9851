#pragma once
// The ACME order flow: answers every pending authorization of a new order
// with one challenge type (DNS-01 through the DuckDNS TXT record, or HTTP-01
// through the responder), waits until the order is ready, finalizes it with
// a new key and downloads the chain.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "net/acme/client.h"
#include "net/acme/dns01.h"
#include "net/acme/duckdns.h"
#include "net/acme/http01.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "platform/runtime/runtime.h"
#include "tls/config.h"

namespace hostdesk::net::acme {

inline constexpr std::string_view kOrderTimedOut = "timed out waiting for an order update";

// The waits between order reads: 250 ms, doubling, until `limit` from the
// start of one poll.
struct RetryPolicy {
  std::chrono::nanoseconds first_delay{std::chrono::milliseconds(250)};
  float factor = 2.0F;
  std::chrono::seconds limit{120};
};

// What the flow reaches outside the authority.
struct OrderEnvironment {
  const platform::Clock* clock = &platform::system_clock();
  DuckDnsService duckdns;
  DohResolvers doh;
  RetryPolicy retry;
};

struct IssuedChain {
  std::string chain_pem;  // as downloaded
  std::string key_pem;    // PKCS#8 "PRIVATE KEY", LF line ends
};

// The hint added to validation failures, by the kind of target.
std::string validation_hint(const tls::TlsTarget& target, const std::string& host);

// Reads the order again and again by the policy until `done` holds for its
// status. Fails with the refresh's error, the order's error document, or
// kOrderTimedOut.
platform::Task<Result<void>> poll_order(Account& account, OrderHandle& order, const RetryPolicy& policy,
                                        const platform::Clock& clock,
                                        std::function<bool(std::string_view status)> done);

// `responder` present: HTTP-01 for every authorization; absent: DNS-01.
platform::Task<Result<IssuedChain>> run_order(Account& account, OrderHandle& order,
                                              const tls::CertificateJob& job, const std::string& host,
                                              Http01Responder* responder, const OrderEnvironment& env);

}  // namespace hostdesk::net::acme

/*
 * Keeps the DNS side of a certificate job current and records the result in the shared TLS status.
 * For an own domain it only looks up what the name resolves to over HTTPS; for DuckDNS names it
 * sends the addresses to the service and stores what was reported back. The main name and the LAN
 * name have separate entry points, and the LAN one passes the last accepted address through its
 * parameter and return value instead of the state. Error texts are written only while the phase is
 * not "issuing".
 */
#include "tls/keepers.h"

#include "logging/log.h"
#include "logging/redaction.h"
#include "net/acme/duckdns.h"
#include "net/ip.h"
#include "platform/json.h"
#include "tls/reconcile.h"

namespace hostdesk::tls {

namespace {

namespace ip = boost::asio::ip;

net::acme::DuckDnsService duckdns_service(const TlsState& state) {
  return net::acme::DuckDnsService{state.env.clock, state.env.endpoints.duckdns.base,
                                   state.env.endpoints.duckdns.ca_file};
}

// The addresses of one record type: the first resolver whose answer is JSON
// decides; a transport failure or another body moves on to the next.
platform::Task<std::vector<ip::address>> doh_lookup(const DnsEndpoints& endpoints, const std::string& domain,
                                                    std::string_view type) {
  std::vector<ip::address> found;
  const std::pair<const config::Endpoint*, std::string_view> resolvers[] = {
      {&endpoints.doh_google, "/resolve"}, {&endpoints.doh_cloudflare, "/dns-query"}};
  for (const auto& [resolver, path] : resolvers) {
    // An empty base takes this resolver out of the look-up.
    if (resolver->base.empty()) continue;
    // A client that cannot be built finds nothing here.
    auto client = net::acme::http_client(net::acme::kDohTimeout, resolver->ca_file);
    if (!client) continue;
    // The paths start with a slash, so a base ending in one would give a double slash.
    std::string base = resolver->base;
    while (base.ends_with('/')) base.pop_back();
    auto req = platform::http::ClientRequest::get(base + std::string(path));
    req.param("name", domain).param("type", std::string(type));
    req.header("accept", "application/dns-json");
    req.max_body = net::acme::kMaxAnswerBytes;
    const auto res = co_await (*client)->send(req);
    if (!res || res->too_large) continue;
    auto doc = platform::json::parse(res->body);
    if (!doc) continue;
    if (doc->is_object())
      if (auto it = doc->find("Answer"); it != doc->end() && it->is_array())
        for (const auto& el : *it) {
          if (!el.is_object()) continue;
          auto t = el.find("type");
          // The answer to an A or AAAA query can also hold the CNAME records on the way, whose
          // data is a name. Types 1 (A) and 28 (AAAA) are the ones that carry an address.
          if (t == el.end() || !t->is_number_integer() || (*t != 1 && *t != 28)) continue;
          if (auto a = doh_answer_ip(el)) found.push_back(*a);
        }
    // Reached for any JSON body, even one without an "Answer" array: an empty result is then final
    // and the next resolver is not asked.
    break;
  }
  co_return found;
}

// Takes the first address of each family from the two look-ups. The family is read from the
// address itself, not from the query that returned it.
platform::Task<void> keep_own_domain(TlsState& state, const std::string& domain) {
  std::optional<ip::address_v4> v4;
  std::optional<ip::address_v6> v6;
  for (std::string_view type : {"A", "AAAA"}) {
    const auto found = co_await doh_lookup(state.env.endpoints, domain, type);
    for (const auto& a : found) {
      if (a.is_v4() && !v4) v4 = a.to_v4();
      if (a.is_v6() && !v6) v6 = a.to_v6();
    }
  }
  // Built before the status is touched because the same text serves twice: it is set when neither
  // family resolves, and compared later so that only this hint is cleared. An error from elsewhere
  // is neither overwritten nor removed.
  const std::string hint = unresolved_hint(domain);
  write_status(state, [&](orchestrator::TlsStatus& s) {
    s.duckdns_ip = v4 ? std::optional<std::string>(v4->to_string()) : std::nullopt;
    s.duckdns_ipv6 = v6 ? std::optional<std::string>(v6->to_string()) : std::nullopt;
    if (!v4 && !v6) {
      if (s.phase != "issuing" && !s.error) s.error = hint;
    } else if (s.error == hint) {
      s.error.reset();
    }
  });
}

}  // namespace

std::string unresolved_hint(const std::string& domain) {
  return domain +
         " doesn't resolve yet: add an A record for it (or a CNAME to your DuckDNS name) at your domain's "
         "DNS";
}

bool is_public_router_address(const ip::address& a) {
  return !a.is_unspecified() && !(a.is_v4() && net::ip::is_nat_v4(a.to_v4()));
}

std::optional<ip::address> doh_answer_ip(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  auto it = element.find("data");
  if (it == element.end() || !it->is_string()) return std::nullopt;
  // With an error code, text that is no address gives an empty result instead of an exception.
  boost::system::error_code ec;
  auto a = ip::make_address(it->get_ref<const std::string&>(), ec);
  if (ec) return std::nullopt;
  return a;
}

platform::Task<void> keep_duckdns_address(TlsState& state, const CertificateJob& job,
                                          const PublicAddressSource& public_address, bool ipv6) {
  if (const auto* own = std::get_if<OwnDomain>(&job.target)) {
    co_await keep_own_domain(state, own->name);
    co_return;
  }
  // The own-domain case has returned above; std::get would throw on a job with any other target.
  const auto& names = std::get<DuckDnsNames>(job.target);
  std::optional<ip::address_v6> v6;
  if (ipv6 && state.env.public_ipv6) v6 = state.env.public_ipv6();
  std::optional<ip::address> address;
  if (public_address) address = public_address();
  // A private or carrier-grade NAT address would point the name at nothing
  // reachable: DuckDNS then takes the address the request comes from.
  if (address && !is_public_router_address(*address)) address.reset();
  const auto service = duckdns_service(state);
  auto reported = co_await net::acme::duckdns_update_address(service, names.main, address, v6);
  if (!reported) {
    log::warn(kTarget, "DuckDNS address update failed", {{"error", reported.error()}});
    // Redacted because this text goes into the status.
    const std::string text = logging::redact(reported.error());
    write_status(state, [&](orchestrator::TlsStatus& s) {
      if (s.phase != "issuing") s.error = text;
    });
    co_return;
  }
  write_status(state, [&](orchestrator::TlsStatus& s) {
    s.duckdns_ip = reported->ip ? std::optional<std::string>(reported->ip->to_string()) : std::nullopt;
    s.duckdns_ipv6 = reported->ipv6 ? std::optional<std::string>(reported->ipv6->to_string()) : std::nullopt;
  });
}

// The return value is what the next call should get as `last`. It becomes the new address only
// after a successful update; on failure the old one comes back, so the address still differs next
// time and is sent again. Without a LAN name it is empty, which forgets any earlier address.
platform::Task<std::optional<ip::address_v4>> keep_duckdns_lan_address(TlsState& state,
                                                                       const CertificateJob& job,
                                                                       std::optional<ip::address_v4> last) {
  const auto* names = std::get_if<DuckDnsNames>(&job.target);
  if (names == nullptr || !names->lan) co_return std::nullopt;
  std::optional<ip::address_v4> lan;
  if (state.env.lan_ipv4) lan = state.env.lan_ipv4();
  if (!lan) co_return last;
  // An empty `last` equals no address, so the first known address is sent.
  if (lan == last) co_return last;
  const auto service = duckdns_service(state);
  const std::optional<ip::address> sent(*lan);
  auto reported = co_await net::acme::duckdns_update_address(service, *names->lan, sent, std::nullopt);
  if (!reported) {
    log::warn(kTarget, "DuckDNS LAN address update failed", {{"error", reported.error()}});
    const std::string text = "LAN name: " + logging::redact(reported.error());
    write_status(state, [&](orchestrator::TlsStatus& s) {
      if (s.phase != "issuing") s.error = text;
    });
    co_return last;
  }
  write_status(state, [&](orchestrator::TlsStatus& s) {
    s.lan_ip = reported->ip ? std::optional<std::string>(reported->ip->to_string()) : std::nullopt;
  });
  co_return lan;
}

}  // namespace hostdesk::tls

/*
 * Sends updates to DuckDNS and reads its plain-text answers. duckdns_update builds the request,
 * sends it, lets one_attempt judge the response, and repeats with growing pauses while the failure
 * looks temporary. duckdns_update_address sits on top: it adds the addresses to the query and
 * picks the reported ones out of the answer's lines. The token travels in the request address, so
 * it is registered for redaction before the first request and also cut out of client error texts.
 * http_client is shared with the DNS check.
 */
#include "net/acme/duckdns.h"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>

#include "logging/log.h"
#include "logging/redaction.h"
#include "platform/http/headers.h"
#include "platform/runtime/timer.h"
#include "secrets/secrets.h"

namespace hostdesk::net::acme {

namespace {

constexpr std::string_view kTarget = "net::acme";

// What one try came to. The retry flag matters only when result is a failure, and tells whether
// another try could help.
struct Outcome {
  Result<std::string> result;
  bool retry = false;
};

// A client's text with the request address (which holds the token) and the
// token itself taken out.
std::string without_address(std::string text, const std::string& url, const std::string& token) {
  // The whole address goes first: replacing the token inside it would leave the rest of the
  // address unmatched and still in the text. The empty checks matter because an empty search
  // string is found everywhere and the loop would not end.
  for (std::size_t at; !url.empty() && (at = text.find(url)) != std::string::npos;)
    text.erase(at, url.size());
  for (std::size_t at; !token.empty() && (at = text.find(token)) != std::string::npos;)
    text.replace(at, token.size(), logging::kRedactionMarker);
  return text;
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

std::string body_line(std::string_view body, std::size_t index) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < index; ++i) {
    pos = body.find('\n', pos);
    if (pos == std::string_view::npos) return {};
    ++pos;
  }
  return trim(body.substr(pos, body.find('\n', pos) - pos));
}

// Transport errors, 5xx statuses and oversized answers may pass, so they ask for a retry. Other
// statuses outside 2xx, and a 2xx body not starting with OK, are final, as the same request would
// be refused again.
Outcome one_attempt(const platform::http::Client& client, const platform::http::ClientRequest& req,
                    const Result<platform::http::ClientResponse>& res, const tls::DuckDnsTarget& target) {
  const std::string url = client.full_url(req);
  if (!res) return {fail("DuckDNS request failed: " + without_address(res.error(), url, target.token)), true};
  if (res->status < 200 || res->status > 299) {
    const auto reason = boost::beast::http::obsolete_reason(
        boost::beast::http::int_to_status(static_cast<unsigned>(res->status)));
    return {
        fail(fmt::format("DuckDNS HTTP {} {}", res->status, std::string_view(reason.data(), reason.size()))),
        res->status >= 500 && res->status <= 599};
  }
  if (res->too_large)
    return {fail(fmt::format("DuckDNS response: the answer is longer than {} bytes", kMaxAnswerBytes)), true};
  const auto first = res->body.find_first_not_of(" \t\r\n\f\v");
  if (first != std::string::npos && std::string_view(res->body).substr(first).starts_with("OK"))
    return {res->body, false};
  return {fail("DuckDNS rejected the update for " + tls::duckdns_host(target.domain) +
               " (KO); check that the token belongs to the account that owns this domain"),
          false};
}

}  // namespace

Result<std::shared_ptr<platform::http::Client>> http_client(std::chrono::seconds timeout,
                                                            const std::optional<std::string>& ca_file) {
  platform::http::ClientConfig cfg;
  cfg.timeout = timeout;
  cfg.ca_file = ca_file;
  auto client = platform::http::Client::create(cfg);
  if (!client) return fail("HTTP client: " + client.error());
  return std::move(*client);
}

// service, its clock and target are used after suspensions, so they must outlive the task. On
// success the result is the raw body, untrimmed.
platform::Task<Result<std::string>> duckdns_update(const DuckDnsService& service,
                                                   const tls::DuckDnsTarget& target,
                                                   platform::http::Pairs extra) {
  // The token must never show in a log line or a status text.
  secrets::register_for_redaction(target.token);
  std::string base = service.base;
  while (base.ends_with('/')) base.pop_back();
  auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(kDuckDnsFirstRetryDelay);
  for (int attempt = 1;; ++attempt) {
    // Built anew for each attempt. A failure to build it ends the update at once, without a retry.
    auto client = http_client(service.timeout, service.ca_file);
    if (!client) co_return fail(client.error());
    auto req = platform::http::ClientRequest::get(base + "/update");
    req.query.emplace_back("domains", target.domain);
    req.query.emplace_back("token", target.token);
    // Copied rather than moved, since a later attempt needs the same pairs.
    for (auto& p : extra) req.query.push_back(p);
    // Asks for the longer answer, whose lines after OK are what duckdns_update_address reads.
    req.query.emplace_back("verbose", "true");
    req.max_body = kMaxAnswerBytes;
    const auto res = co_await (*client)->send(req);
    Outcome out = one_attempt(**client, req, res, target);
    if (out.result || !out.retry || attempt >= kDuckDnsAttempts) co_return std::move(out.result);
    log::warn(kTarget, "DuckDNS update failed, retrying",
              {{"error", out.result.error()}, {"attempt", attempt}});
    co_await platform::sleep_for(*service.clock, delay);
    // The pause doubles after each failed try: d, 2d, 4d and so on, with no pause after the last.
    delay *= 2;
  }
}

platform::Task<Result<ReportedAddresses>> duckdns_update_address(
    const DuckDnsService& service, const tls::DuckDnsTarget& target,
    const std::optional<boost::asio::ip::address>& ip,
    const std::optional<boost::asio::ip::address_v6>& ipv6) {
  platform::http::Pairs extra;
  if (ip) extra.emplace_back("ip", ip->to_string());
  if (ipv6) extra.emplace_back("ipv6", ipv6->to_string());
  auto body = co_await duckdns_update(service, target, std::move(extra));
  if (!body) co_return fail(body.error());
  // The word appears when the stored address changed, so repeated updates with the same address do
  // not fill the log.
  if (body->find("UPDATED") != std::string::npos) {
    const std::string domain = tls::duckdns_host(target.domain);
    constexpr std::string_view kUpdated = "DuckDNS address updated";
    if (ip && ipv6) {
      log::info(kTarget, kUpdated,
                {{"domain", domain}, {"ip", ip->to_string()}, {"ipv6", ipv6->to_string()}});
    } else if (ip) {
      log::info(kTarget, kUpdated, {{"domain", domain}, {"ip", ip->to_string()}});
    } else if (ipv6) {
      log::info(kTarget, kUpdated, {{"domain", domain}, {"ipv6", ipv6->to_string()}});
    } else {
      log::info(kTarget, kUpdated, {{"domain", domain}});
    }
  }
  ReportedAddresses out;
  boost::system::error_code ec;
  const auto v4 = boost::asio::ip::make_address(body_line(*body, 1), ec);
  if (!ec) out.ip = v4;
  const auto v6 = boost::asio::ip::make_address_v6(body_line(*body, 2), ec);
  if (!ec) out.ipv6 = v6;
  co_return out;
}

// Host names do not depend on case, so the comparison ignores it; the whole name must match, not
// just its ending.
bool is_duckdns_host(std::string_view host, const tls::DuckDnsTarget& target) {
  return platform::http::iequals(host, tls::duckdns_host(target.domain));
}

}  // namespace hostdesk::net::acme

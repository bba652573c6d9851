/*
 * Takes an ACME order from its authorizations to the downloaded chain. run_order first prepares a
 * challenge for each authorization still pending, through the responder's token table or a DuckDNS
 * TXT record, and tells the authority it is ready. It then polls until the order is validated,
 * finalizes it, polls again until it is issued and downloads the chain. Both waits go through
 * poll_order, which refreshes the shared order handle, so the status read after a wait is the one
 * that ended it. The first error ends the flow; TXT records and the responder are left for the
 * caller to clean up.
 */
#include "net/acme/order.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/log.h"
#include "platform/crypto/digest.h"
#include "platform/encoding.h"
#include "platform/runtime/timer.h"

namespace hostdesk::net::acme {

namespace {

constexpr std::string_view kTarget = "net::acme";

// Token "abc" and thumbprint "xyz" give "abc.xyz". HTTP-01 serves this text as it is, DNS-01
// publishes only its hash.
std::string key_authorization(const Challenge& challenge, const std::string& thumbprint) {
  return fmt::format("{}.{}", challenge.token.value_or(""), thumbprint);
}

// The 32 digest bytes become 43 characters of unpadded base64url, which fit in one TXT string.
std::string dns01_value(const std::string& key_authorization) {
  const auto digest = platform::crypto::sha256(key_authorization);
  return platform::base64url_encode(platform::ByteView(digest.data(), digest.size()));
}

// The pointer leads into the authorization's own list, so it is valid only while that
// authorization lives.
const Challenge* find_challenge(const Authorization& a, std::string_view type) {
  for (const auto& c : a.challenges)
    if (c.type == type) return &c;
  return nullptr;
}

// "; "-joined problems of every challenge of every authorization, fetched
// anew; a fetch failure ends the list quietly.
platform::Task<std::string> invalid_reasons(Account& account, const Order& order) {
  std::vector<std::string> reasons;
  for (const auto& url : order.authorizations) {
    auto a = co_await account.authorization(url);
    if (!a) break;
    for (const auto& c : a->challenges)
      if (c.error) reasons.push_back(render_problem(*c.error));
  }
  if (reasons.empty()) co_return std::string();
  // The leading ": " lets the caller put the text straight after its closing bracket; with no
  // reasons nothing is added there.
  co_return ": " + fmt::format("{}", fmt::join(reasons, "; "));
}

}  // namespace

std::string validation_hint(const tls::TlsTarget& target, const std::string& host) {
  if (std::holds_alternative<tls::DuckDnsNames>(target))
    return fmt::format(
        "Let's Encrypt must see the TXT record _acme-challenge.{} (and the LAN name's, if set) through "
        "DuckDNS. "
        "Check the DuckDNS token, that both names belong to that account, and that DuckDNS is up.",
        host);
  return fmt::format(
      "Let's Encrypt must reach http://{}/ on port 80. Check that {} points at your public IP (an A record, "
      "or a "
      "CNAME to your DuckDNS name), that port 80 is forwarded to this PC (switch on UPnP, or forward it on "
      "the "
      "router), and that your ISP doesn't block port 80.",
      host, host);
}

// Waits before each refresh, the first one included, and returns success only when `done` accepts
// the status. The caller still has to look at which status that was, since "invalid" may be
// accepted too.
platform::Task<Result<void>> poll_order(Account& account, OrderHandle& order, const RetryPolicy& policy,
                                        const platform::Clock& clock,
                                        std::function<bool(std::string_view status)> done) {
  const auto deadline = clock.now_mono() + policy.limit;
  auto delay = policy.first_delay;
  while (true) {
    // A retry time still ahead replaces the policy's own delay and does not lengthen it; one that
    // has passed is ignored.
    if (order.retry_after && *order.retry_after > clock.now_mono()) {
      // A wait that would end past the deadline fails at once instead of being slept through.
      if (*order.retry_after > deadline) co_return fail(std::string(kOrderTimedOut));
      co_await platform::sleep_until(clock, *order.retry_after);
    } else {
      co_await platform::sleep_for(clock, delay);
      delay = std::chrono::nanoseconds(
          static_cast<std::int64_t>(static_cast<double>(delay.count()) * static_cast<double>(policy.factor)));
      // The check uses the delay already lengthened for the next round. With a first delay of 1 s,
      // factor 2 and a limit of 10 s, and requests taking no time, it refreshes at 1 s and 3 s; at
      // 7 s the next delay is 8 s, 15 is past 10, and it gives up.
      if (clock.now_mono() + delay > deadline) co_return fail(std::string(kOrderTimedOut));
    }
    auto refreshed = co_await account.refresh(order);
    if (!refreshed) co_return fail(refreshed.error());
    // Looked at before the status, so an order that carries a problem fails with that text even
    // when `done` would accept it.
    if (order.order.error) co_return fail(render_problem(*order.order.error));
    if (done(order.order.status)) co_return Result<void>{};
  }
}

platform::Task<Result<IssuedChain>> run_order(Account& account, OrderHandle& order,
                                              const tls::CertificateJob& job, const std::string& host,
                                              Http01Responder* responder, const OrderEnvironment& env) {
  const std::string thumbprint = account.thumbprint();
  std::vector<std::string> names;
  const auto* duck = std::get_if<tls::DuckDnsNames>(&job.target);
  // 1. Authorizations, one after another.
  const std::vector<std::string> urls = order.order.authorizations;
  for (const auto& url : urls) {
    auto authorization = co_await account.authorization(url);
    if (!authorization) co_return fail("fetch authorization: " + authorization.error());
    const Authorization& a = *authorization;
    // Collected before the status is looked at, because finalize needs the names that are already
    // valid as well. Identifier "example.com" with the wildcard flag gives "*.example.com".
    if (a.identifier.type == "dns")
      names.push_back(a.wildcard ? "*." + a.identifier.value : a.identifier.value);
    // Nothing is left to prove for this name, so no challenge is touched.
    if (a.status == "valid") continue;
    if (a.status != "pending")
      co_return fail(fmt::format("authorization for {} is {}", host, status_word(a.status)));
    if (a.identifier.type != "dns")
      co_return fail(fmt::format("unexpected identifier {} {}", a.identifier.type, a.identifier.value));
    const std::string identifier = a.identifier.value;
    if (responder) {
      // 2. HTTP-01.
      const Challenge* challenge = find_challenge(a, "http-01");
      if (!challenge) co_return fail("no HTTP-01 challenge offered for " + identifier);
      const std::string challenge_url = challenge->url;
      // The token must be in the table before the authority is told to look, as its request may
      // come at once and would get a 404.
      responder->tokens()->insert(challenge->token.value_or(""), key_authorization(*challenge, thumbprint));
      log::info(kTarget, "answering Let's Encrypt on port 80", {{"name", identifier}});
      auto ready = co_await account.challenge_ready(challenge_url);
      if (!ready) co_return fail("challenge ready: " + ready.error());
      // The outcome is not awaited here; the polling after the loop covers all the names together.
      continue;
    }
    // 3. DNS-01 through DuckDNS.
    std::optional<tls::DuckDnsTarget> owner;
    if (duck) {
      // The identifier of a wildcard authorization has no "*." in front, so it matches the plain
      // DuckDNS name. The match also picks the target used for the update.
      if (is_duckdns_host(identifier, duck->main))
        owner = duck->main;
      else if (duck->lan && is_duckdns_host(identifier, *duck->lan))
        owner = *duck->lan;
    }
    if (!owner) co_return fail(identifier + " isn't one of this server's DuckDNS names");
    const Challenge* challenge = find_challenge(a, "dns-01");
    if (!challenge) co_return fail("no DNS-01 challenge offered for " + identifier);
    const std::string challenge_url = challenge->url;
    const std::string value = dns01_value(key_authorization(*challenge, thumbprint));
    platform::http::Pairs extra{{"txt", value}};
    auto updated = co_await duckdns_update(env.duckdns, *owner, std::move(extra));
    if (!updated) co_return fail(updated.error());
    log::info(kTarget, "DuckDNS TXT record set", {{"name", identifier}});
    std::string record = "_acme-challenge." + identifier;
    // The authority is told only after the record has been seen: a check made too early fails the
    // challenge, and a failed challenge cannot be tried again.
    auto seen = co_await wait_for_txt(std::move(record), value, env.doh, *env.clock);
    if (!seen) co_return fail(seen.error());
    auto ready = co_await account.challenge_ready(challenge_url);
    if (!ready) co_return fail("challenge ready: " + ready.error());
  }

  // 4. Validation.
  const std::string hint = validation_hint(job.target, host);
  // "invalid" ends the wait too, otherwise a refused order would be polled until the time limit.
  const std::function<bool(std::string_view)> validated_or_not = [](std::string_view s) {
    return s == "ready" || s == "invalid";
  };
  auto validated = co_await poll_order(account, order, env.retry, *env.clock, validated_or_not);
  if (!validated) co_return fail(fmt::format("validation failed: {}. {}", validated.error(), hint));
  // Reached when the order is invalid but carries no problem of its own; the reasons then have to
  // be gathered from the challenges.
  if (order.order.status == "invalid") {
    // 5. Reasons.
    const std::string detail = co_await invalid_reasons(account, order.order);
    co_return fail(fmt::format("validation failed ({}){}. {}", status_word("invalid"), detail, hint));
  }

  // 6. Finalize.
  auto key = co_await account.finalize(order, names);
  if (!key) co_return fail("finalize: " + key.error());

  // 7. Download.
  const std::function<bool(std::string_view)> issued_or_not = [](std::string_view s) {
    return s == "valid" || s == "invalid";
  };
  // This wait has its own full time limit, counted anew from here. "processing" matches neither
  // word and keeps it going.
  auto issued = co_await poll_order(account, order, env.retry, *env.clock, issued_or_not);
  if (!issued) co_return fail("download certificate: " + issued.error());
  if (order.order.status == "invalid") co_return fail("download certificate: invalid order state");
  if (!order.order.certificate) co_return fail("download certificate: no certificate URL found");
  if (order.order.status != "valid")
    co_return fail("download certificate: no certificates received from ACME CA");
  const std::string certificate_url = *order.order.certificate;
  auto chain = co_await account.download(certificate_url);
  if (!chain) co_return fail("download certificate: " + chain.error());
  // Chain and key leave together, since one is of no use without the other.
  co_return IssuedChain{std::move(*chain), std::move(*key)};
}

}  // namespace hostdesk::net::acme

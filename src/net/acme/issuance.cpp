/*
 * Answers a certificate request from the stored copy when that will do, and otherwise races one
 * ACME attempt against a time limit. The attempt gets an account and an order, opens the HTTP-01
 * responder for an own domain and hands over to run_order. It leaves the responder and a flag in
 * variables of obtain_certificate, so the clean-up works even when the attempt was cut off midway.
 * Only after that is the result judged: a new pair is parsed, stored and returned, while a failure
 * falls back to a stored certificate that has not expired.
 */
#include "net/acme/issuance.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/this_coro.hpp>

#include "logging/log.h"
#include "net/acme/certificate_files.h"
#include "net/acme/certificate_store.h"
#include "platform/runtime/awaitable_operators.h"
#include "platform/runtime/timer.h"
#include "tls/reconcile.h"

namespace hostdesk::net::acme {

namespace {

using namespace hostdesk::platform::awaitable_operators;

constexpr std::string_view kTarget = "net::acme";

// Steps 4 to 9 of an attempt: account, order, responder, order flow. The
// responder is left in `responder` for the caller to stop.
platform::Task<Result<IssuedChain>> attempt(const tls::CertificateJob& job, const IssuanceEnvironment& env,
                                            const std::vector<std::string>& names,
                                            std::unique_ptr<Http01Responder>& responder, bool& flow_started) {
  auto account = co_await load_or_create_account(job, env.directories, *env.clock);
  if (!account) co_return fail(account.error());
  auto order = co_await account->new_order(names);
  // A stored account that was deactivated, or that the authority forgot,
  // fails every order alike: one new account per attempt (none when this
  // attempt made the account), and the order goes on with it.
  if (!order && account->restored() && co_await account_lost(*account)) {
    log::warn(kTarget, "ACME account no longer usable, creating a new account", {{"error", order.error()}});
    auto fresh = co_await create_account(job, env.directories, *env.clock);
    if (!fresh) co_return fail(fresh.error());
    // The new account must replace the old one before the second order, because run_order works
    // with this same account and puts its thumbprint into the key authorizations.
    account = std::move(fresh);
    order = co_await account->new_order(names);
  }
  if (!order) co_return fail(fmt::format("new order for {}: {}", fmt::join(names, ", "), order.error()));
  log::info(kTarget, "ACME order started",
            {{"names", fmt::format("{}", fmt::join(names, ", "))}, {"staging", job.staging}});
  // Opened only once an order exists. For DuckDNS names the pointer stays null, which makes
  // run_order use DNS-01.
  if (std::holds_alternative<tls::OwnDomain>(job.target)) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto started = Http01Responder::start(executor, *env.clock, env.http01_port);
    if (!started) co_return fail(started.error());
    responder = std::move(*started);
  }
  // Needs at least one name: front() on an empty list is undefined.
  const std::string host = names.front();
  // Set before the order flow is awaited, so a time-out anywhere inside it still makes the caller
  // clear the TXT records.
  flow_started = true;
  co_return co_await run_order(*account, *order, job, host, responder.get(), env.order);
}

// A failure is only logged, so the clean-up cannot turn an issued certificate into an error.
platform::Task<void> clear_txt(const IssuanceEnvironment& env, const tls::DuckDnsTarget& target) {
  platform::http::Pairs pairs{{"txt", "cleared"}, {"clear", "true"}};
  auto cleared = co_await duckdns_update(env.order.duckdns, target, std::move(pairs));
  if (!cleared)
    log::warn(kTarget, "clearing the DuckDNS TXT record failed",
              {{"error", cleared.error()}, {"domain", tls::duckdns_host(target.domain)}});
}

// The task from obtain() refers to env_ and to the caller's job, so the issuer and the job must
// both outlive it.
class AcmeIssuer final : public tls::Issuer {
 public:
  explicit AcmeIssuer(IssuanceEnvironment env) : env_(std::move(env)) {}
  platform::Task<Result<tls::IssuedCertificate>> obtain(const tls::CertificateJob& job,
                                                        bool forced) override {
    co_return co_await obtain_certificate(job, forced, env_);
  }

 private:
  IssuanceEnvironment env_;
};

}  // namespace

// Only the clock's address is kept, so the clock must outlive the environment and its copies.
IssuanceEnvironment issuance_environment(const config::Endpoints& endpoints, const platform::Clock& clock) {
  IssuanceEnvironment env;
  env.clock = &clock;
  env.directories = {endpoints.acme_production, endpoints.acme_staging};
  env.order.clock = &clock;
  env.order.duckdns = DuckDnsService{&clock, endpoints.duckdns.base, endpoints.duckdns.ca_file};
  env.order.doh = {endpoints.doh_google, endpoints.doh_cloudflare};
  return env;
}

platform::Task<Result<tls::IssuedCertificate>> obtain_certificate(const tls::CertificateJob& job, bool forced,
                                                                  const IssuanceEnvironment& env) {
  const platform::Clock& clock = *env.clock;
  const std::string host = tls::host_name(job.target);
  const std::int64_t now = tls::unix_now(clock);
  auto stored = tls::load_cached_certificate(job);
  const auto names = tls::certificate_names(job);
  // A forced call has still loaded the stored certificate, as the fallback further down needs it.
  if (stored && !forced && tls::is_fresh(*stored, now) && tls::covers_names(*stored, names)) {
    log::info(kTarget, "using cached certificate", {{"host", host}, {"not_after", stored->not_after}});
    co_return tls::IssuedCertificate{std::move(*stored), std::nullopt};
  }

  std::unique_ptr<Http01Responder> responder;
  bool flow_started = false;
  auto steps = attempt(job, env, names, responder, flow_started);
  auto limit = platform::sleep_for(clock, env.attempt_limit);
  auto raced = co_await (std::move(steps) || std::move(limit));
  Result<IssuedChain> result =
      raced.index() == 0 ? std::move(std::get<0>(raced)) : fail(std::string(kAttemptTimedOut));
  // Runs after success, failure and time-out alike, before the returns below, so the listeners are
  // closed by the time the caller goes on.
  if (responder) co_await responder->stop();
  // The order flow may have set TXT records, also when it timed out.
  if (const auto* duck = std::get_if<tls::DuckDnsNames>(&job.target); duck && flow_started) {
    co_await clear_txt(env, duck->main);
    if (duck->lan) co_await clear_txt(env, *duck->lan);
  }

  if (!result) {
    if (stored && now < stored->not_after) {
      log::warn(kTarget, "renewal failed, keeping the cached certificate",
                {{"host", host}, {"error", result.error()}});
      // The error travels with the old certificate, so the caller gets both. With not_after 2000
      // this happens at now 1999; at 2000 only the error is returned.
      co_return tls::IssuedCertificate{std::move(*stored), result.error()};
    }
    co_return fail(result.error());
  }
  // Parsed before it is stored, so a result that parse_pem rejects does not replace the stored
  // files.
  auto record = parse_pem(result->chain_pem, result->key_pem, host);
  if (!record) co_return fail(record.error());
  if (auto stored_now = store_certificate(host_folder(job), result->key_pem, result->chain_pem); !stored_now)
    co_return fail(stored_now.error());
  log::info(kTarget, "certificate issued",
            {{"host", host}, {"not_after", record->not_after}, {"staging", job.staging}});
  co_return tls::IssuedCertificate{std::move(*record), std::nullopt};
}

std::shared_ptr<tls::Issuer> acme_issuer(IssuanceEnvironment env) {
  return std::make_shared<AcmeIssuer>(std::move(env));
}

}  // namespace hostdesk::net::acme

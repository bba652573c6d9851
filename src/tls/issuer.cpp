/*
 * Answers certificate requests from the store on disk alone. obtain loads the stored certificate
 * of the job and returns it when it is fresh and covers the job's names; otherwise it keeps an
 * unexpired one with the error text attached, or fails. The free functions supply the tests behind
 * that choice, and the clock is held by reference, so it must outlive the issuer.
 */
#include "tls/issuer.h"

#include "logging/log.h"
#include "platform/http/headers.h"
#include "tls/reconcile.h"

namespace hostdesk::tls {

namespace {

class StoredOnlyIssuer final : public Issuer {
 public:
  explicit StoredOnlyIssuer(const platform::Clock& clock) : clock_(clock) {}

  platform::Task<Result<IssuedCertificate>> obtain(const CertificateJob& job, bool forced) override {
    const std::string host = host_name(job.target);
    const std::int64_t now = unix_now(clock_);
    auto stored = load_cached_certificate(job);
    if (stored && !forced && is_fresh(*stored, now) && covers_names(*stored, certificate_names(job))) {
      log::info(kAcmeTarget, "using cached certificate", {{"host", host}, {"not_after", stored->not_after}});
      co_return IssuedCertificate{std::move(*stored), std::nullopt};
    }
    const std::string error(kIssuingUnavailable);
    // Reached by a forced request too, even when the certificate is still fresh. Only the expiry
    // counts here, not the renewal time.
    if (stored && now < stored->not_after) {
      log::warn(kAcmeTarget, "renewal failed, keeping the cached certificate",
                {{"host", host}, {"error", error}});
      co_return IssuedCertificate{std::move(*stored), error};
    }
    co_return fail(error);
  }

 private:
  const platform::Clock& clock_;
};

}  // namespace

bool is_fresh(const ParsedCertificate& c, std::int64_t now) {
  return c.not_before < c.not_after && now < renew_at(c.not_before, c.not_after);
}

bool covers_names(const ParsedCertificate& c, const std::vector<std::string>& names) {
  return covers_names(c.names, names);
}

// An empty list of wanted names counts as covered.
bool covers_names(const std::vector<std::string>& have, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    bool found = false;
    for (const auto& h : have) found = found || platform::http::iequals(n, h);
    if (!found) return false;
  }
  return true;
}

std::vector<std::string> certificate_names(const CertificateJob& job) {
  std::vector<std::string> names{host_name(job.target)};
  if (const auto* d = std::get_if<DuckDnsNames>(&job.target); d && d->lan) {
    std::string lan = duckdns_host(d->lan->domain);
    // front() is valid because the list starts out with the host.
    if (lan != names.front()) names.push_back(std::move(lan));
  }
  return names;
}

std::shared_ptr<Issuer> stored_only_issuer(const platform::Clock& clock) {
  return std::make_shared<StoredOnlyIssuer>(clock);
}

}  // namespace hostdesk::tls

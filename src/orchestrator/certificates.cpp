/*
 * Owns the TLS state shared with the certificate task and forwards each operation to the free
 * functions in tls. The object adds the address source and the change hook that reconcile passes
 * along. Destroying it stops the certificate task.
 */
#include "orchestrator/certificates.h"

#include "tls/issuer.h"
#include "tls/reconcile.h"

namespace hostdesk::orchestrator {

TlsCertificates::TlsCertificates(std::filesystem::path acme_folder, tls::TlsEnvironment env,
                                 tls::PublicAddressSource public_address, ChangeHook change_hook)
    : state_(std::make_shared<tls::TlsState>()),
      public_address_(std::move(public_address)),
      change_hook_(std::move(change_hook)) {
  state_->acme_folder = std::move(acme_folder);
  // Must run before env is moved into the state. An environment without an issuer still needs a
  // clock, since it is dereferenced here.
  if (!env.issuer) env.issuer = tls::stored_only_issuer(*env.clock);
  state_->env = std::move(env);
}

TlsCertificates::~TlsCertificates() { tls::stop_certificate_task(*state_); }

void TlsCertificates::reconcile(const std::optional<TlsPlan>& plan, const std::optional<std::string>& incomplete) {
  tls::reconcile(state_, plan, incomplete, public_address_, change_hook_);
}

Result<void> TlsCertificates::renew() { return tls::request_renewal(*state_); }

tls::PublicAddressSource router_address_source(std::weak_ptr<PortForwarding> upnp) {
  // The weak pointer keeps this source from prolonging the port forwarding's life; once that is
  // gone, the answer is nullopt.
  return [upnp = std::move(upnp)]() -> std::optional<boost::asio::ip::address> {
    auto forwarding = upnp.lock();
    if (!forwarding) return std::nullopt;
    const auto status = forwarding->status();
    if (!status.external_ip) return std::nullopt;
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(*status.external_ip, ec);
    if (ec) return std::nullopt;
    return a;
  };
}

}  // namespace hostdesk::orchestrator

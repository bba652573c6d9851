#pragma once
// The certificate part of App: the TLS state with its cell, status and
// certificate task, reached through the Certificates interface.

#include <filesystem>
#include <memory>

#include "orchestrator/services.h"
#include "tls/certificate.h"

namespace hostdesk::orchestrator {

class TlsCertificates final : public Certificates {
 public:
  TlsCertificates(std::filesystem::path acme_folder, tls::TlsEnvironment env,
                  tls::PublicAddressSource public_address, ChangeHook change_hook);
  ~TlsCertificates() override;

  std::shared_ptr<tls::CertificateCell> cell() const override { return state_->cell; }
  TlsStatus status() const override { return state_->status_copy(); }
  void reconcile(const std::optional<TlsPlan>& plan, const std::optional<std::string>& incomplete) override;
  Result<void> renew() override;

  const std::shared_ptr<tls::TlsState>& state() const { return state_; }

 private:
  std::shared_ptr<tls::TlsState> state_;
  tls::PublicAddressSource public_address_;
  ChangeHook change_hook_;
};

// The router's external address from the port-forwarding status.
tls::PublicAddressSource router_address_source(std::weak_ptr<PortForwarding> upnp);

}  // namespace hostdesk::orchestrator

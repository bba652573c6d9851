#pragma once
// A scripted ACME authority over HTTPS (TestCa), for what pebble will not
// do: Retry-After, orders without a certificate URL, a certificate that is
// not UTF-8, error documents on refresh, authorizations in odd states,
// failing endpoints, endpoints that never answer and badNonce answers. Signatures are not checked; every
// request's path, method and nonce are logged.
//
// Paths: /dir, /nonce, /acct (new accounts), /acct/1 (the account),
// /new-order, /order, /authz/N, /chall/N, /finalize, /cert.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http_test_server.h"
#include "support/test_ca.h"

namespace hostdesk::test {

class AcmeStandIn {
 public:
  struct Challenge {
    std::string type = "dns-01";
    std::string token = "tok";
    std::string status = "pending";
    std::string error;  // a problem document's JSON, or empty
  };
  struct Authz {
    std::string status = "pending";
    std::string id_type = "dns";
    std::string id_value;
    std::vector<Challenge> challenges{Challenge{}};
  };
  // One answer to an order read (refresh or finalize).
  struct OrderState {
    std::string status;
    bool certificate = false;  // carries the certificate URL
    std::string error;         // an error document's JSON, or empty
    std::optional<std::string> retry_after;
  };
  struct Logged {
    std::string method;
    std::string path;
    std::string nonce;  // of the signed request, empty for GET and HEAD
  };
  // A failing answer of one path: status and body; status 0 holds the
  // request unanswered until the client gives up or the stand-in stops.
  struct Failure {
    unsigned status = 500;
    std::string body;
  };

  AcmeStandIn(IoThreads& io, const TestCa& ca);
  ~AcmeStandIn();

  std::string directory_url() const;
  std::string url(const std::string& path) const;

  void set_authorizations(std::vector<Authz> authz);
  // The order's status at creation, then one state per refresh or finalize;
  // the last one repeats.
  void set_order(std::string created_status, std::vector<OrderState> states);
  void set_certificate(std::string body);
  // The status a POST-as-GET of the account answers ("valid" at first).
  void set_account_status(std::string status);
  // The next `n` signed requests are refused with badNonce; each refusal
  // carries a fresh Replay-Nonce.
  void reject_nonces(int n);
  void fail_path(const std::string& path, Failure failure);

  std::vector<Logged> log() const;
  std::size_t count(const std::string& path) const;
  // The nonces handed out in Replay-Nonce headers, in order.
  std::vector<std::string> issued_nonces() const;

 private:
  platform::http::Response answer(const platform::http::Request& req);
  std::string order_json(const OrderState& s) const;
  std::string fresh_nonce();

  mutable std::mutex mutex_;
  std::vector<Authz> authz_;
  std::string created_status_ = "pending";
  std::vector<OrderState> states_;
  std::size_t next_state_ = 0;
  std::string certificate_;
  std::string account_status_ = "valid";
  int reject_nonces_ = 0;
  std::map<std::string, Failure> failures_;
  std::vector<Logged> log_;
  std::vector<std::string> nonces_;
  int nonce_counter_ = 0;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace hostdesk::test

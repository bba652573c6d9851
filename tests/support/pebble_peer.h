#pragma once
// pebble (the ACME test authority) and pebble-challtestsrv (its DNS), as
// real peers on free loopback ports. pebble's listener certificate comes
// from a TestCa for localhost and 127.0.0.1; its DNS is always
// challtestsrv, which answers A queries with 127.0.0.1.
//
//   TestCa ca;
//   PebblePeer pebble(ca);
//   ASSERT_TRUE(pebble.ok()) << pebble.error();
//   endpoints.acme_production = {pebble.directory_url(), ca_file};

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/desktop_session.h"
#include "support/sandbox.h"
#include "support/test_ca.h"

namespace hostdesk::test {

struct PebbleOptions {
  // PEBBLE_WFE_NONCEREJECT: the share of good nonces refused as bad.
  int nonce_reject_percent = 0;
  // PEBBLE_AUTHZREUSE: the share of valid authorizations reused.
  int authz_reuse_percent = 0;
  // The port pebble's HTTP-01 validation connects to.
  std::uint16_t http_port = 5002;
  // How long the certificates pebble issues are valid, in seconds; 0 keeps
  // pebble's own period.
  std::uint64_t certificate_validity = 0;
};

class PebblePeer {
 public:
  PebblePeer(const TestCa& ca, PebbleOptions options = {});
  ~PebblePeer();

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  std::string directory_url() const;  // https://127.0.0.1:PORT/dir
  // The TestCa's certificate file (what a client trusts to reach pebble).
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // The root of the certificates pebble issues (new at every start).
  std::string issuing_root_pem() const;

  // TXT records served by challtestsrv ("_acme-challenge.name", no final dot).
  bool set_txt(const std::string& host, const std::string& value) const;
  bool clear_txt(const std::string& host) const;
  // How many DNS questions for `host` (no final dot) challtestsrv has had,
  // pebble's validations among them; -1 when it could not be asked.
  int dns_questions(const std::string& host) const;

  // pebble's own output so far.
  std::string log() const;

  // Stops pebble and starts it again on the same ports: it keeps accounts,
  // orders and its roots in memory only, so it has forgotten them all.
  bool restart();
  // Deactivates the account of an "account.json" record, signed with the
  // account's own key: pebble's answer's status, or none when the request
  // could not be made.
  std::optional<long> deactivate_account(const std::filesystem::path& account_json) const;

 private:
  // One start of both peers on fresh ports; sets ok_ or error_.
  void start(const PebbleOptions& options);
  // Starts pebble with the config written by start(); false when it did not listen.
  bool start_pebble();
  // A POST to challtestsrv's management port: its answer's body, or none.
  std::optional<std::string> manage(const std::string& path, const std::string& body) const;

  Sandbox box_{false};
  std::filesystem::path ca_file_;
  std::uint16_t acme_port_ = 0, management_port_ = 0, chall_port_ = 0, dns_port_ = 0;
  Child challtestsrv_;
  Child pebble_;
  PebbleOptions options_;
  bool ok_ = false;
  std::string error_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_loopback_port();

}  // namespace hostdesk::test

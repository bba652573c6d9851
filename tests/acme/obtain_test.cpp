// Issuance and renewal: the reuse rule with `now` injected, the fallback to
// the stored certificate with the failure, the TXT clean-up, the stored
// files; whole issuances against pebble.
#include <algorithm>
#include <fstream>

#include "acme_fixture.h"
#include "net/acme/certificate_files.h"
#include "net/acme/issuance.h"
#include "platform/crypto/x509.h"
#include "platform/json.h"
#include "support/acme_stand_in.h"
#include "support/chain_check.h"
#include "support/doh_stand_in.h"
#include "support/duckdns_stand_in.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;
using net::acme::IssuanceEnvironment;

IssuedCert leaf_for(const TestCa& ca, std::vector<std::string> names, std::int64_t from, std::int64_t until) {
  TestCa::LeafSpec spec;
  spec.common_name = names.front();
  spec.dns = std::move(names);
  spec.not_before = from;
  spec.not_after = until;
  return ca.issue_leaf(spec);
}

void write_pair(const tls::CertificateJob& job, const IssuedCert& cert) {
  const auto dir = net::acme::host_folder(job);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / net::acme::kChainFile) << cert.chain_pem;
  std::ofstream(dir / net::acme::kKeyFile) << cert.key_pem;
}

class Obtain : public ::testing::Test {
 protected:
  void SetUp() override { logging::app_log().clear(); }

  IssuanceEnvironment env(const std::string& directory = "https://127.0.0.1:1/dir") {
    config::Endpoints e = config::public_endpoints();
    e.acme_production = {directory, ca_file_.string()};
    e.acme_staging = e.acme_production;
    e.duckdns = {duck_.base(), ca_file_.string()};
    e.doh_google = {doh_.base(), ca_file_.string()};
    e.doh_cloudflare = e.doh_google;
    return net::acme::issuance_environment(e, clock_);
  }

  Result<tls::IssuedCertificate> obtain(const tls::CertificateJob& job, bool forced,
                                        const IssuanceEnvironment& e, std::chrono::milliseconds pace = 0ms) {
    return run_stepped(io_, clock_, net::acme::obtain_certificate(job, forced, e), 250ms, pace).first;
  }

  void set_now(std::int64_t unix_seconds) {
    clock_.set_wall(platform::WallTime(std::chrono::seconds(unix_seconds)));
  }

  // TXT clean-ups the DuckDNS stand-in saw, as sub-domains in order.
  std::vector<std::string> cleared() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < duck_.request_count(); ++i)
      if (duck_.query_value(i, "clear") == "true" && duck_.query_value(i, "txt") == "cleared")
        out.push_back(*duck_.query_value(i, "domains"));
    return out;
  }

  // Outlives the I/O threads: a task they end last may still leave the clock.
  platform::ManualClock clock_;
  IoThreads io_;
  TestCa ca_;
  Sandbox box_{false};
  std::filesystem::path acme_ = box_.path("acme");
  std::filesystem::path ca_file_ = ca_.write_cert(box_.root());
  DuckDnsStandIn duck_{io_, ca_};
  DohStandIn doh_{io_, ca_, duck_.txt()};
};

TEST_F(Obtain, ReuseOrFallbackWithNowInjected) {
  const std::string unreachable_prefix = "create ACME account: ";
  const struct Case {
    const char* name;
    std::vector<std::string> cert_names;
    std::int64_t not_before, not_after, now;
    bool forced;
    std::optional<std::string> lan;
    const char* outcome;  // "reused", "kept" (stored with the failure) or "failed"
  } cases[] = {
      {"fresh", {"me.duckdns.org"}, 1000, 3000, 1999, false, std::nullopt, "reused"},
      {"middle reached", {"me.duckdns.org"}, 1000, 3000, 2000, false, std::nullopt, "kept"},
      {"no validity span", {"me.duckdns.org"}, 3000, 3000, 1000, false, std::nullopt, "kept"},
      {"letter case only", {"ME.DuckDNS.org"}, 1000, 3000, 1500, false, std::nullopt, "reused"},
      {"LAN name missing", {"me.duckdns.org"}, 1000, 3000, 1500, false, "melan", "kept"},
      {"LAN name present",
       {"me.duckdns.org", "melan.duckdns.org"},
       1000,
       3000,
       1500,
       false,
       "melan",
       "reused"},
      {"forced while fresh", {"me.duckdns.org"}, 1000, 3000, 1500, true, std::nullopt, "kept"},
      {"expired", {"me.duckdns.org"}, 1000, 3000, 3000, false, std::nullopt, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::app_log().clear();
    std::filesystem::remove_all(acme_);
    const auto job = duck_job(acme_, "me", c.lan);
    write_pair(job, leaf_for(ca_, c.cert_names, c.not_before, c.not_after));
    set_now(c.now);
    const auto before = duck_.request_count();
    auto got = obtain(job, c.forced, env());
    const auto lines = log_lines();
    const std::string outcome = c.outcome;
    if (outcome == "reused") {
      ASSERT_TRUE(got) << got.error();
      EXPECT_FALSE(got->failure);
      EXPECT_EQ(got->certificate.not_after, c.not_after);
      EXPECT_EQ(count_with(lines, "using cached certificate"), 1u);
      EXPECT_EQ(count_with(lines, "ACME account"), 0u);
    } else if (outcome == "kept") {
      ASSERT_TRUE(got) << got.error();
      ASSERT_TRUE(got->failure);
      EXPECT_TRUE(got->failure->starts_with(unreachable_prefix)) << *got->failure;
      EXPECT_EQ(got->certificate.not_after, c.not_after);
      EXPECT_EQ(count_with(lines, "renewal failed, keeping the cached certificate"), 1u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().starts_with(unreachable_prefix)) << got.error();
      EXPECT_EQ(count_with(lines, "renewal failed"), 0u);
    }
    // An attempt that never reached the order flow sets and clears nothing.
    EXPECT_EQ(duck_.request_count(), before);
  }
}

TEST_F(Obtain, OwnDomainMakesNoDuckDnsRequest) {
  set_now(1500);
  auto got = obtain(own_job(acme_), false, env());
  ASSERT_FALSE(got);
  EXPECT_EQ(duck_.request_count(), 0u);
}

TEST_F(Obtain, AttemptTimesOutLikeAnyFailure) {
  // The TXT record never shows in public DNS; the attempt's limit ends it
  // first, the TXT records are cleared and the stored certificate is kept.
  PebblePeer pebble(ca_);
  ASSERT_TRUE(pebble.ok()) << pebble.error();
  doh_.script("/resolve", std::vector<DohStandIn::Reply>(200, DohStandIn::Reply{200, "{}"}));
  doh_.script("/dns-query", std::vector<DohStandIn::Reply>(200, DohStandIn::Reply{200, "{}"}));
  const auto job = duck_job(acme_, "me", "melan");
  const std::int64_t now = clock_.wall_unix();
  write_pair(job, leaf_for(ca_, {"me.duckdns.org"}, now - 100, now + 100));
  auto e = env(pebble.directory_url());
  e.attempt_limit = 30s;
  auto got = obtain(job, true, e);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->failure, "ACME: timed out");
  EXPECT_EQ(cleared(), (std::vector<std::string>{"me", "melan"}));
  EXPECT_EQ(count_with(log_lines(), "renewal failed, keeping the cached certificate"), 1u);
}

class ObtainFromPebble : public Obtain {
 protected:
  void SetUp() override {
    Obtain::SetUp();
    ASSERT_TRUE(pebble_.ok()) << pebble_.error();
    clock_.set_wall(platform::WallClock::now());
    duck_.txt()->set_forward([this](const std::string& host, const std::optional<std::string>& value) {
      if (value)
        pebble_.set_txt(host, *value);
      else
        pebble_.clear_txt(host);
    });
  }
  PebblePeer pebble_{ca_};
};

TEST_F(ObtainFromPebble, DuckDnsNamesIssuedAndStored) {
  const auto job = duck_job(acme_, "me", "melan");
  auto got = obtain(job, false, env(pebble_.directory_url()), 10ms);
  ASSERT_TRUE(got) << got.error() << pebble_.log();
  EXPECT_FALSE(got->failure);
  EXPECT_EQ(got->certificate.names, (std::vector<std::string>{"me.duckdns.org", "melan.duckdns.org"}));
  const auto dir = net::acme::host_folder(job);
  const std::string chain = Sandbox::read(dir / net::acme::kChainFile);
  EXPECT_EQ(chain, got->certificate.chain_pem);
  EXPECT_EQ(Sandbox::read(dir / net::acme::kKeyFile), got->certificate.key_pem);
  EXPECT_TRUE(got->certificate.key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_FALSE(std::filesystem::exists(dir / "fullchain.pem.new"));
  EXPECT_FALSE(std::filesystem::exists(dir / "privkey.pem.new"));
  const std::string root = pebble_.issuing_root_pem();
  EXPECT_TRUE(chain_verifies(chain, root, "me.duckdns.org"));
  EXPECT_TRUE(chain_verifies(chain, root, "melan.duckdns.org"));
  // Both set, then cleared main first.
  std::vector<std::string> set;
  for (std::size_t i = 0; i < duck_.request_count(); ++i)
    if (duck_.query_value(i, "txt") && !duck_.query_value(i, "clear"))
      set.push_back(*duck_.query_value(i, "domains"));
  // pebble lists the authorizations in an order of its own choosing.
  std::sort(set.begin(), set.end());
  EXPECT_EQ(set, (std::vector<std::string>{"me", "melan"}));
  EXPECT_EQ(cleared(), (std::vector<std::string>{"me", "melan"}));
  const auto lines = log_lines();
  EXPECT_EQ(count_with(lines, "ACME order started names=me.duckdns.org, melan.duckdns.org"), 1u);
  EXPECT_EQ(count_with(lines, "certificate issued"), 1u);
  for (const auto& l : lines) EXPECT_EQ(l.find("tok-main-0123456789"), std::string::npos) << l;

  // Fresh and covering: reused from the files, nothing contacted.
  const auto before = duck_.request_count();
  auto again = obtain(job, false, env("https://127.0.0.1:1/dir"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->certificate.chain_pem, chain);
  EXPECT_EQ(duck_.request_count(), before);
}

TEST_F(ObtainFromPebble, AccountTheAuthorityNoLongerTakesIsReplaced) {
  const auto job = duck_job(acme_, "me");
  const auto record = acme_ / net::acme::kAccountFile;
  const auto account_id = [&] {
    auto doc = platform::json::parse(Sandbox::read(record));
    return doc ? (*doc)["id"].get<std::string>() : std::string();
  };
  auto first = obtain(job, false, env(pebble_.directory_url()), 10ms);
  ASSERT_TRUE(first) << first.error() << pebble_.log();
  const struct Case {
    const char* name;
    std::function<bool()> lose;
  } cases[] = {
      {"deactivated with its own key", [&] { return pebble_.deactivate_account(record) == 200; }},
      // pebble keeps its accounts in memory only.
      {"forgotten by the authority", [&] { return pebble_.restart(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = account_id();
    ASSERT_TRUE(c.lose()) << pebble_.log();
    logging::app_log().clear();
    auto got = obtain(job, true, env(pebble_.directory_url()), 10ms);
    ASSERT_TRUE(got) << got.error() << pebble_.log();
    EXPECT_FALSE(got->failure) << *got->failure;
    EXPECT_NE(account_id(), before);
    const auto lines = log_lines();
    EXPECT_EQ(count_with(lines, "ACME account no longer usable, creating a new account"), 1u);
    EXPECT_EQ(count_with(lines, "ACME account created"), 1u);
    EXPECT_EQ(count_with(lines, "certificate issued"), 1u);
  }
}

// The order is refused as unauthorized; what the account's own read shows
// decides whether a new account is made, at most one per attempt.
TEST_F(Obtain, RefusedOrdersMakeANewAccountOnlyForALostOne) {
  const std::string unauthorized =
      R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"Account has been deactivated"})";
  const std::string gone =
      R"({"type":"urn:ietf:params:acme:error:accountDoesNotExist","detail":"Account not found"})";
  const struct Case {
    const char* name;
    std::string refusal;
    std::optional<std::string> account_status;  // none: the account's read fails like the order
    std::optional<AcmeStandIn::Failure> read_failure;
    std::size_t accounts_made;  // in the second attempt
  } cases[] = {
      {"unauthorized for a valid account", unauthorized, "valid", std::nullopt, 0},
      {"unauthorized while the account's read fails", unauthorized, std::nullopt,
       AcmeStandIn::Failure{500, R"({"type":"urn:ietf:params:acme:error:serverInternal"})"}, 0},
      {"another refusal", R"({"type":"urn:ietf:params:acme:error:rejectedIdentifier"})", "deactivated",
       std::nullopt, 0},
      {"unauthorized for a deactivated account", unauthorized, "deactivated", std::nullopt, 1},
      {"unauthorized, and so is the account's read", unauthorized, std::nullopt,
       AcmeStandIn::Failure{403, unauthorized}, 1},
      {"an account the authority does not have", gone, "valid", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(acme_);
    AcmeStandIn acme(io_, ca_);
    set_now(1500);
    const auto job = duck_job(acme_, "me");
    // The first attempt makes the account; its order is refused.
    acme.fail_path("/new-order", {403, c.refusal});
    ASSERT_FALSE(obtain(job, false, env(acme.directory_url())));
    ASSERT_EQ(acme.count("/acct"), 1u);
    if (c.account_status) acme.set_account_status(*c.account_status);
    if (c.read_failure) acme.fail_path("/acct/1", *c.read_failure);
    logging::app_log().clear();
    auto got = obtain(job, false, env(acme.directory_url()));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("new order for me.duckdns.org: ")) << got.error();
    EXPECT_EQ(acme.count("/acct") - 1, c.accounts_made);
    EXPECT_EQ(count_with(log_lines(), "ACME account no longer usable"), c.accounts_made);
  }
}

TEST_F(Obtain, ReusedAuthorizationsAnswerNoChallenge) {
  PebbleOptions options;
  options.authz_reuse_percent = 100;
  PebblePeer pebble(ca_, options);
  ASSERT_TRUE(pebble.ok()) << pebble.error();
  clock_.set_wall(platform::WallClock::now());
  duck_.txt()->set_forward([&](const std::string& host, const std::optional<std::string>& value) {
    if (value)
      pebble.set_txt(host, *value);
    else
      pebble.clear_txt(host);
  });
  const auto job = duck_job(acme_, "me");
  auto first = obtain(job, false, env(pebble.directory_url()), 10ms);
  ASSERT_TRUE(first) << first.error();
  const auto before = duck_.request_count();
  // Forced: a second order, whose authorization is already valid.
  auto second = obtain(job, true, env(pebble.directory_url()), 10ms);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->failure);
  EXPECT_NE(second->certificate.chain_pem, first->certificate.chain_pem);
  // No TXT record set; only the clean-up after the flow.
  EXPECT_EQ(duck_.request_count() - before, 1u);
  EXPECT_EQ(cleared().size(), 2u);
}

TEST_F(ObtainFromPebble, FailedValidationStillClearsTheRecords) {
  // The TXT records never reach pebble's DNS: validation fails.
  duck_.txt()->set_forward(nullptr);
  auto got = obtain(duck_job(acme_, "me", "melan"), false, env(pebble_.directory_url()), 10ms);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("validation failed")) << got.error();
  EXPECT_NE(got.error().find("Let's Encrypt must see the TXT record _acme-challenge.me.duckdns.org"),
            std::string::npos);
  EXPECT_EQ(cleared(), (std::vector<std::string>{"me", "melan"}));
}

TEST_F(ObtainFromPebble, KeyThatCannotBeWrittenLeavesTheOldPair) {
  const auto job = duck_job(acme_, "me");
  const std::int64_t now = clock_.wall_unix();
  const auto old = leaf_for(ca_, {"me.duckdns.org"}, now - 100, now + 100);
  write_pair(job, old);
  const auto dir = net::acme::host_folder(job);
  std::filesystem::create_directories(dir / "privkey.pem.new" / "blocked");
  auto got = obtain(job, true, env(pebble_.directory_url()), 10ms);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("rename to " + (dir / "privkey.pem.new").string())) << got.error();
  EXPECT_EQ(Sandbox::read(dir / net::acme::kChainFile), old.chain_pem);
  EXPECT_EQ(Sandbox::read(dir / net::acme::kKeyFile), old.key_pem);
}

}  // namespace
}  // namespace hostdesk::test

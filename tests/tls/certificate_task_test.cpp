// The certificate task on a stepped clock with a scripted issuer and the
// DuckDNS stand-in: when it issues, what it installs and shows, what it logs,
// and how renewal requests and failures are timed.
#include "tls/certificate_task.h"

#include <gtest/gtest.h>

#include <deque>

#include "platform/runtime/sync.h"
#include "support/duckdns_stand_in.h"
#include "support/http_test_server.h"
#include "support/sandbox.h"
#include "support/wait_for.h"
#include "tls/issuer.h"
#include "tls_fixture.h"

namespace hostdesk::tls {
namespace {

using namespace std::chrono_literals;

class ScriptedIssuer final : public Issuer {
 public:
  struct Step {
    Result<IssuedCertificate> result = fail("not scripted");
    std::chrono::seconds takes{0};  // the clock moves this far during the call
    bool hold = false;              // waits for release()
    bool throws = false;
  };
  explicit ScriptedIssuer(platform::ManualClock& clock) : clock_(clock) {}

  void push(Step s) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(s));
  }
  void release() { gate_.notify(); }
  std::vector<bool> calls() const {
    std::lock_guard lock(mutex_);
    return forced_;
  }
  std::size_t call_count() const { return calls().size(); }
  bool in_call() const { return in_call_; }

  platform::Task<Result<IssuedCertificate>> obtain(const CertificateJob&, bool forced) override {
    Step s;
    {
      std::lock_guard lock(mutex_);
      forced_.push_back(forced);
      if (!steps_.empty()) {
        s = std::move(steps_.front());
        steps_.pop_front();
      }
    }
    in_call_ = true;
    if (s.takes.count() > 0) clock_.advance(s.takes);
    if (s.hold) co_await gate_.wait();
    in_call_ = false;
    if (s.throws) throw std::runtime_error("issuer broke");
    co_return std::move(s.result);
  }

 private:
  platform::ManualClock& clock_;
  mutable std::mutex mutex_;
  std::deque<Step> steps_;
  std::vector<bool> forced_;
  platform::Notify gate_;
  std::atomic<bool> in_call_{false};
};

constexpr std::int64_t kStart = 1'700'000'000;

class CertificateTask : public ::testing::Test {
 protected:
  CertificateTask() {
    state_->acme_folder = sandbox_.path("acme");
    state_->env.clock = &clock_;
    state_->env.executor = io_.executor();
    state_->env.issuer = issuer_;
    state_->env.endpoints.duckdns = {duck_.base(), ca_file_};
    state_->env.lan_ipv4 = [] { return boost::asio::ip::make_address_v4("192.168.1.10"); };
    state_->env.public_ipv6 = [] { return std::nullopt; };
    logging::app_log().clear();
  }
  ~CertificateTask() override {
    stop_certificate_task(*state_);
    // The task ends at its next wait; let it reach one.
    test::wait_for([&] { return !issuer_->in_call(); }, 2s);
  }

  void start(const TlsConfig& c = test::duck_config()) {
    reconcile(state_, c, std::nullopt, nullptr, [this] { ++hooks_; });
  }

  // The task waits in its main loop: its one timer sleeps, nothing runs.
  bool settle(int hooks_at_least = 0) {
    const bool ok =
        test::wait_for([&] { return hooks_ >= hooks_at_least && clock_.listener_count() == 1; }, 20s);
    if (!ok) ADD_FAILURE() << "hooks " << hooks_ << " of " << hooks_at_least << ", sleepers " << clock_.listener_count();
    return ok;
  }
  // Moves the clock and waits for the task to sleep again after what it ran.
  void step(std::chrono::seconds d, bool keeper_due) {
    const int hooks = hooks_;
    clock_.advance(d);
    ASSERT_TRUE(settle(keeper_due ? hooks + 1 : 0));
  }

  IssuedCertificate issued(std::int64_t from, std::int64_t until) {
    auto c = test::leaf(ca_, {"me.duckdns.org"}, from, until);
    ParsedCertificate p;
    p.host = "me.duckdns.org";
    p.names = {"me.duckdns.org"};
    p.chain_pem = c.chain_pem;
    p.key_pem = c.key_pem;
    p.not_before = from;
    p.not_after = until;
    return {p, std::nullopt};
  }

  std::int64_t now() const { return clock_.wall_unix(); }
  orchestrator::TlsStatus status() const { return state_->status_copy(); }
  std::size_t lines(std::string_view prefix) const { return test::count_starting(test::log_messages(), prefix); }

  test::Sandbox sandbox_{false};
  test::TestCa ca_;
  std::string ca_file_ = ca_.write_cert(sandbox_.path("ca")).string();
  platform::ManualClock clock_{platform::WallTime(std::chrono::seconds(kStart))};
  test::IoThreads io_{3};
  test::DuckDnsStandIn duck_{io_, ca_};
  std::shared_ptr<ScriptedIssuer> issuer_ = std::make_shared<ScriptedIssuer>(clock_);
  std::shared_ptr<TlsState> state_ = std::make_shared<TlsState>();
  std::atomic<int> hooks_{0};
};

TEST_F(CertificateTask, FirstStartIssuesAtOnceAfterOneKeeperRun) {
  issuer_->push({issued(kStart - 10, kStart + 86400), 0s, true});
  start();
  ASSERT_TRUE(test::wait_for([&] { return issuer_->in_call(); }));
  EXPECT_EQ(status().phase, "issuing");
  EXPECT_EQ(duck_.request_count(), 1u);
  issuer_->release();
  ASSERT_TRUE(settle());
  const auto st = status();
  EXPECT_EQ(st.phase, "ready");
  EXPECT_EQ(st.error, std::nullopt);
  EXPECT_EQ(st.not_after, kStart + 86400);
  EXPECT_EQ(st.renew_at, kStart - 10 + (86410 / 2));
  EXPECT_EQ(st.duckdns_ip, "127.0.0.1");
  EXPECT_EQ(lines("certificate active"), 1u);
  EXPECT_EQ(lines("using cached certificate"), 0u);
  EXPECT_EQ(issuer_->calls(), std::vector<bool>{false});
}

TEST_F(CertificateTask, CachedCertificateWaitsForItsRenewalTime) {
  const auto cached = test::leaf(ca_, {"me.duckdns.org"}, kStart - 100, kStart + 2000);
  test::write_cached(state_->acme_folder, test::duck_config(), cached.chain_pem, cached.key_pem);
  start();
  ASSERT_TRUE(settle(2));
  // The renewal time is 950 s away: the task sleeps until the next tick.
  EXPECT_EQ(lines("using cached certificate"), 1u);
  EXPECT_EQ(status().phase, "ready");
  EXPECT_EQ(issuer_->call_count(), 0u);
  // The renewal time (950 s from now) comes after three keeper ticks.
  step(300s, true);
  step(300s, true);
  step(300s, true);
  EXPECT_EQ(issuer_->call_count(), 0u);
  EXPECT_EQ(duck_.request_count(), 4u);
  // 50 s before the renewal time the task still sleeps at least 60 s.
  issuer_->push({issued(kStart + 900, kStart + 90000)});
  step(59s, false);
  EXPECT_EQ(issuer_->call_count(), 0u);
  clock_.advance(1s);
  ASSERT_TRUE(test::wait_for([&] { return issuer_->call_count() == 1 && status().phase == "ready"; }));
  EXPECT_EQ(status().not_after, kStart + 90000);
}

TEST_F(CertificateTask, FailureWithoutCertificateWaits1800Seconds) {
  issuer_->push({fail("authority unreachable")});
  start();
  ASSERT_TRUE(settle(3));
  EXPECT_EQ(status().phase, "error");
  EXPECT_EQ(status().error, "authority unreachable");
  EXPECT_EQ(lines("certificate issuance failed"), 1u);
  for (int i = 0; i < 5; ++i) step(300s, true);
  EXPECT_EQ(issuer_->call_count(), 1u);
  EXPECT_EQ(duck_.request_count(), 6u);
  issuer_->push({issued(now() - 10, now() + 86400)});
  step(300s, true);
  EXPECT_EQ(issuer_->call_count(), 2u);
  EXPECT_EQ(status().phase, "ready");
  EXPECT_EQ(status().error, std::nullopt);
}

TEST_F(CertificateTask, FailedRenewalKeepsServingAndWaits) {
  // Past the middle of its life: due at once.
  const auto cached = test::leaf(ca_, {"me.duckdns.org"}, kStart - 3000, kStart + 2000);
  test::write_cached(state_->acme_folder, test::duck_config(), cached.chain_pem, cached.key_pem);
  // The issuer keeps the stored certificate and reports why.
  auto kept = issued(kStart - 3000, kStart + 2000);
  kept.certificate.chain_pem = cached.chain_pem;
  kept.certificate.key_pem = cached.key_pem;
  kept.failure = "new order refused";
  for (int i = 0; i < 3; ++i) issuer_->push({kept});
  start();
  ASSERT_TRUE(settle(3));
  EXPECT_EQ(issuer_->call_count(), 1u);
  EXPECT_EQ(status().phase, "ready");
  EXPECT_EQ(status().error, "new order refused");
  EXPECT_EQ(lines("certificate active"), 0u);
  EXPECT_EQ(lines("certificate issuance failed"), 1u);
  // One attempt per 1800 s, not at every check.
  for (int i = 0; i < 5; ++i) step(300s, true);
  EXPECT_EQ(issuer_->call_count(), 1u);
  step(300s, true);
  EXPECT_EQ(issuer_->call_count(), 2u);
  EXPECT_EQ(current_certificate(*state_)->chain_pem(), cached.chain_pem);
}

TEST_F(CertificateTask, FreshCertificateWithoutTheLanNameIsRenewedAtOnce) {
  const auto lan = test::duck_config("me", "tok-1234567890", "melan");
  const auto cached = test::leaf(ca_, {"me.duckdns.org"}, kStart - 100, kStart + 86400);
  test::write_cached(state_->acme_folder, lan, cached.chain_pem, cached.key_pem);
  auto both = issued(kStart - 10, kStart + 86400);
  both.certificate.names = {"me.duckdns.org", "melan.duckdns.org"};
  issuer_->push({both});
  start(lan);
  ASSERT_TRUE(settle(3));
  EXPECT_EQ(issuer_->calls(), std::vector<bool>{false});
  EXPECT_EQ(current_certificate(*state_)->names(), both.certificate.names);
  // Covering both names and fresh: no further issuance.
  for (int i = 0; i < 3; ++i) step(300s, true);
  EXPECT_EQ(issuer_->call_count(), 1u);
}

TEST(ExpiredText, NamesTheMomentAndTheFailure) {
  EXPECT_EQ(expired_text(1'700'002'000, std::nullopt), "The certificate expired on 2023-11-14 at 22:46 UTC");
  EXPECT_EQ(expired_text(1'700'002'000, "new order refused"),
            "The certificate expired on 2023-11-14 at 22:46 UTC; the last renewal failed: new order refused");
}

TEST_F(CertificateTask, ExpiryIsAnErrorFromItsSecondOnAndStaysServed) {
  // Due at once; every renewal fails, at first keeping the stored certificate.
  const auto cached = test::leaf(ca_, {"me.duckdns.org"}, kStart - 3000, kStart + 2000);
  test::write_cached(state_->acme_folder, test::duck_config(), cached.chain_pem, cached.key_pem);
  auto kept = issued(kStart - 3000, kStart + 2000);
  kept.certificate.chain_pem = cached.chain_pem;
  kept.certificate.key_pem = cached.key_pem;
  kept.failure = "new order refused";
  issuer_->push({kept});
  issuer_->push({kept});
  issuer_->push({fail("authority unreachable")});
  start();
  ASSERT_TRUE(settle(3));
  EXPECT_EQ(status().phase, "ready");
  for (int i = 0; i < 6; ++i) step(300s, true);  // 1800 s: the retry, kept again
  EXPECT_EQ(issuer_->call_count(), 2u);
  EXPECT_EQ(status().phase, "ready");
  // notAfter comes before the next tick and the next retry: shown as it comes.
  step(200s, true);
  auto st = status();
  EXPECT_EQ(st.phase, "error");
  EXPECT_EQ(st.error, expired_text(kStart + 2000, "new order refused"));
  EXPECT_EQ(st.not_after, kStart + 2000);
  EXPECT_EQ(current_certificate(*state_)->chain_pem(), cached.chain_pem);
  // Keeper runs do not bring back "ready"; the next failure (the retry at
  // 3600 s) is named.
  step(100s, true);
  EXPECT_EQ(status().phase, "error");
  for (int i = 0; i < 5; ++i) {
    step(300s, true);
    EXPECT_EQ(status().phase, "error");
  }
  EXPECT_EQ(issuer_->call_count(), 3u);
  EXPECT_EQ(status().error, expired_text(kStart + 2000, "authority unreachable"));
  EXPECT_EQ(current_certificate(*state_)->chain_pem(), cached.chain_pem);
}

TEST_F(CertificateTask, ZeroSpanCertificateIsRenewedOncePer1800SecondsAndOnRequest) {
  issuer_->push({issued(kStart + 100, kStart + 100)});
  issuer_->push({issued(kStart + 200, kStart + 200)});
  issuer_->push({issued(kStart + 300, kStart + 300)});
  start();
  ASSERT_TRUE(settle(3));
  EXPECT_EQ(issuer_->call_count(), 1u);
  EXPECT_EQ(status().phase, "ready");
  step(300s, true);
  EXPECT_EQ(issuer_->call_count(), 1u);
  // A renewal request issues at once, whatever the wait.
  const int hooks = hooks_;
  ASSERT_TRUE(request_renewal(*state_));
  ASSERT_TRUE(settle(hooks + 2));
  EXPECT_EQ(issuer_->calls(), (std::vector<bool>{false, true}));
  for (int i = 0; i < 5; ++i) step(300s, true);
  EXPECT_EQ(issuer_->call_count(), 2u);
  step(300s, true);
  EXPECT_EQ(issuer_->call_count(), 3u);
}

TEST_F(CertificateTask, TwoRequestsDuringAnIssuanceGiveTwoMore) {
  issuer_->push({issued(kStart - 10, kStart + 86400), 0s, true});
  issuer_->push({issued(kStart - 10, kStart + 86401)});
  issuer_->push({issued(kStart - 10, kStart + 86402)});
  start();
  ASSERT_TRUE(test::wait_for([&] { return issuer_->in_call(); }));
  ASSERT_TRUE(request_renewal(*state_));
  ASSERT_TRUE(request_renewal(*state_));
  issuer_->release();
  ASSERT_TRUE(test::wait_for([&] { return issuer_->call_count() == 3 && clock_.listener_count() == 1; }, 20s));
  EXPECT_EQ(issuer_->calls(), (std::vector<bool>{false, true, true}));
  EXPECT_EQ(lines("certificate active"), 3u);
  EXPECT_EQ(status().not_after, kStart + 86402);
}

TEST_F(CertificateTask, LongIssuanceIsFollowedByTheTicksThatFellDue) {
  issuer_->push({issued(kStart + 690, kStart + 86400), 700s});
  start();
  // Two keeper runs right after the issuance (the ticks at 300 and 600 s).
  ASSERT_TRUE(test::wait_for([&] { return duck_.request_count() == 3 && clock_.listener_count() == 1; }, 20s));
  EXPECT_EQ(issuer_->call_count(), 1u);
  step(200s, true);  // 900 s: the next tick on the original schedule
  EXPECT_EQ(duck_.request_count(), 4u);
}

TEST_F(CertificateTask, SameFingerprintIsNotAnnouncedAgain) {
  const auto c = issued(kStart - 10, kStart + 86400);
  issuer_->push({c});
  issuer_->push({c});
  start();
  ASSERT_TRUE(settle(3));
  EXPECT_EQ(lines("certificate active"), 1u);
  const int hooks = hooks_;
  ASSERT_TRUE(request_renewal(*state_));
  ASSERT_TRUE(settle(hooks + 2));
  EXPECT_EQ(issuer_->call_count(), 2u);
  EXPECT_EQ(lines("certificate active"), 1u);
  EXPECT_EQ(status().phase, "ready");
}

TEST_F(CertificateTask, UninstallableCertificateIsAnError) {
  auto bad = issued(kStart - 10, kStart + 86400);
  bad.certificate.key_pem = "";
  issuer_->push({bad});
  start();
  ASSERT_TRUE(settle(3));
  EXPECT_EQ(status().phase, "error");
  EXPECT_EQ(status().error, "no private key in PEM");
  EXPECT_EQ(lines("certificate could not be loaded"), 1u);
}

TEST_F(CertificateTask, TaskThatEndsOnItsOwnIsReplacedByTheNextApply) {
  issuer_->push({fail(""), 0s, false, true});
  start();
  ASSERT_TRUE(test::wait_for([&] { return lines("certificate task ended without being stopped") == 1; }));
  EXPECT_EQ(logging::app_log().snapshot().back().level, log::Level::error);
  EXPECT_EQ(request_renewal(*state_).error(), "certificate task stopped");
  issuer_->push({issued(kStart - 10, kStart + 86400)});
  start();
  ASSERT_TRUE(test::wait_for([&] { return status().phase == "ready"; }));
  EXPECT_TRUE(request_renewal(*state_));
}

TEST_F(CertificateTask, TokenShowsInNoLogLineOrStatus) {
  duck_.script({{200, "KO"}});
  issuer_->push({fail("DuckDNS rejected a request with token tok-1234567890")});
  start();
  ASSERT_TRUE(settle(3));
  EXPECT_EQ(status().error->find("tok-1234567890"), std::string::npos) << *status().error;
  for (const auto& m : test::log_messages()) EXPECT_EQ(m.find("tok-1234567890"), std::string::npos) << m;
}

}  // namespace
}  // namespace hostdesk::tls

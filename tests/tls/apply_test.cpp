// The certificate apply step over a scratch certificate folder: what is
// installed, what the status shows, when the task restarts and when the
// change hook is called. No task runs here (the state has no executor).
#include "tls/reconcile.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/sandbox.h"
#include "tls/certificate_task.h"
#include "tls/config.h"
#include "tls_fixture.h"

namespace hostdesk::tls {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;

struct Applied {
  std::optional<TlsConfig> config;
  std::optional<std::string> reason;
};

class ApplyStep {
 public:
  ApplyStep() : clock_(platform::WallTime(std::chrono::seconds(kNow))) {
    state_->acme_folder = sandbox_.path("acme");
    state_->env.clock = &clock_;
  }
  void apply(const Applied& a) {
    reconcile(state_, a.config, a.reason, nullptr, [this] { ++hooks_; });
  }
  std::shared_ptr<TlsState> state_ = std::make_shared<TlsState>();
  test::Sandbox sandbox_{false};
  platform::ManualClock clock_;
  int hooks_ = 0;
};

TEST(ApplyStep, EveryCase) {
  test::TestCa ca;
  const auto duck = test::duck_config();
  const auto good = test::leaf(ca, {"me.duckdns.org"}, kNow - 100, kNow + 1000);
  const auto staged = test::leaf(ca, {"me.duckdns.org"}, kNow - 100, kNow + 2000);
  const auto other_host = test::leaf(ca, {"you.duckdns.org"}, kNow - 100, kNow + 1000);
  const auto ends_now = test::leaf(ca, {"me.duckdns.org"}, kNow - 100, kNow);
  const auto own = test::leaf(ca, {"media.example.com"}, kNow - 100, kNow + 1000);
  const auto other_pair = test::leaf(ca, {"me.duckdns.org"}, kNow - 100, kNow + 1000);
  auto email = duck;
  email.email = "me@example.com";
  const auto new_token = test::duck_config("me", "tok-0987654321");
  const auto ipv6 = [&] {
    auto c = duck;
    c.ipv6 = true;
    return c;
  }();
  const auto lan = test::duck_config("me", "tok-1234567890", "home");

  enum class Task { none, same, new_one };
  struct Case {
    const char* name;
    std::function<void(ApplyStep&)> prepare;  // files written, earlier applies
    Applied apply;
    std::string phase;
    std::optional<std::string> error;
    std::optional<std::string> served;  // the chain in the cell afterwards
    bool served_staging;
    int hooks;  // during the last apply
    Task task;
    bool warned;  // "cached certificate invalid"
  };
  const auto files = [](const TlsConfig& c, const test::IssuedCert& cert) {
    return [c, cert](ApplyStep& s) { test::write_cached(s.state_->acme_folder, c, cert.chain_pem, cert.key_pem); };
  };
  const auto then = [](std::function<void(ApplyStep&)> a, std::function<void(ApplyStep&)> b) {
    return [a, b](ApplyStep& s) {
      a(s);
      b(s);
    };
  };
  const auto applied = [](Applied a) { return [a](ApplyStep& s) { s.apply(a); }; };
  const auto nothing = [](ApplyStep&) {};
  const auto later = [](std::int64_t seconds) {
    return [seconds](ApplyStep& s) { s.clock_.advance(std::chrono::seconds(seconds)); };
  };

  const Case cases[] = {
      {"no cached files", nothing, {duck, {}}, "issuing", {}, {}, false, 0, Task::new_one, false},
      {"cached certificate installed", files(duck, good), {duck, {}}, "ready", {}, good.chain_pem, false, 0,
       Task::new_one, false},
      {"second identical apply changes nothing", then(files(duck, good), applied({duck, {}})), {duck, {}}, "ready",
       {}, good.chain_pem, false, 0, Task::same, false},
      {"only the e-mail changed", then(files(duck, good), applied({duck, {}})), {email, {}}, "ready", {},
       good.chain_pem, false, 0, Task::new_one, false},
      {"a kept certificate past its end is served but not ready",
       then(then(files(duck, good), applied({duck, {}})), later(1000)), {email, {}}, "error",
       expired_text(kNow + 1000, std::nullopt), good.chain_pem, false, 0, Task::new_one, false},
      {"only the token changed", then(files(duck, good), applied({duck, {}})), {new_token, {}}, "ready", {},
       good.chain_pem, false, 0, Task::new_one, false},
      {"only the IPv6 switch changed", then(files(duck, good), applied({duck, {}})), {ipv6, {}}, "ready", {},
       good.chain_pem, false, 0, Task::new_one, false},
      {"staging on takes the staging folder's certificate",
       then(then(files(duck, good), files(test::with_staging(duck), staged)), applied({duck, {}})),
       {test::with_staging(duck), {}}, "ready", {}, staged.chain_pem, true, 0, Task::new_one, false},
      {"staging on without a staging certificate", then(files(duck, good), applied({duck, {}})),
       {test::with_staging(duck), {}}, "issuing", {}, {}, false, 0, Task::new_one, false},
      {"another host's certificate leaves the cell", then(files(duck, good), applied({duck, {}})),
       {test::duck_config("you"), {}}, "issuing", {}, {}, false, 0, Task::new_one, false},
      {"a cached certificate for another host is not used", files(duck, other_host), {duck, {}}, "issuing", {}, {},
       false, 0, Task::new_one, true},
      {"a cached certificate ending this second is not used", files(duck, ends_now), {duck, {}}, "issuing", {}, {},
       false, 0, Task::new_one, false},
      {"unparsable cached files", files(duck, {"", "not pem", "not pem"}), {duck, {}}, "issuing", {}, {}, false, 0,
       Task::new_one, true},
      {"a cached key of another pair", files(duck, {"", good.chain_pem, other_pair.key_pem}), {duck, {}}, "issuing",
       {}, {}, false, 0, Task::new_one, true},
      {"a cached file that is not UTF-8", files(duck, {"", good.chain_pem + "\xff\xfe", good.key_pem}), {duck, {}},
       "issuing", {}, {}, false, 0, Task::new_one, false},
      {"own domain with its cached certificate", files(test::own_config(), own), {test::own_config(), {}}, "ready",
       {}, own.chain_pem, false, 0, Task::new_one, false},
      {"incomplete settings remove the certificate", then(files(duck, good), applied({duck, {}})),
       {{}, "Enter your DuckDNS token"}, "incomplete", "Enter your DuckDNS token", {}, false, 1, Task::none,
       false},
      {"the same incomplete reason again", applied({{}, "Enter your domain"}), {{}, "Enter your domain"},
       "incomplete", "Enter your domain", {}, false, 0, Task::none, false},
      {"TLS off with a certificate", then(files(duck, good), applied({duck, {}})), {{}, {}}, "off", {}, {}, false,
       1, Task::none, false},
      {"TLS off when it was off", nothing, {{}, {}}, "off", {}, {}, false, 0, Task::none, false},
  };
  for (const auto& c : cases) {
    ApplyStep s;
    c.prepare(s);
    const auto before = s.state_->running;
    const int hooks_before = s.hooks_;
    logging::app_log().clear();
    s.apply(c.apply);
    const auto st = s.state_->status_copy();
    EXPECT_EQ(st.phase, c.phase) << c.name;
    EXPECT_EQ(st.error, c.error) << c.name;
    const auto cert = current_certificate(*s.state_);
    EXPECT_EQ(cert ? std::optional<std::string>(cert->chain_pem()) : std::nullopt, c.served) << c.name;
    if (cert) {
      EXPECT_EQ(cert->staging(), c.served_staging) << c.name;
      EXPECT_EQ(st.host, cert->host()) << c.name;
      EXPECT_EQ(st.not_after, cert->not_after()) << c.name;
      EXPECT_EQ(st.renew_at, renew_at(cert->not_before(), cert->not_after())) << c.name;
      EXPECT_EQ(st.staging, c.served_staging) << c.name;
    } else if (c.apply.config) {
      EXPECT_EQ(st.host, host_name(c.apply.config->target)) << c.name;
      EXPECT_EQ(st.not_after, std::nullopt) << c.name;
      EXPECT_EQ(st.staging, c.apply.config->staging) << c.name;
    }
    EXPECT_EQ(s.hooks_ - hooks_before, c.hooks) << c.name;
    switch (c.task) {
      case Task::none:
        EXPECT_EQ(s.state_->running, nullptr) << c.name;
        break;
      case Task::same:
        EXPECT_EQ(s.state_->running, before) << c.name;
        break;
      case Task::new_one:
        ASSERT_NE(s.state_->running, nullptr) << c.name;
        EXPECT_NE(s.state_->running, before) << c.name;
        EXPECT_EQ(s.state_->running->config, *c.apply.config) << c.name;
        if (before) {
          EXPECT_TRUE(before->renew->is_closed()) << c.name;
        }
        break;
    }
    EXPECT_EQ(test::count_starting(test::log_messages(), "cached certificate invalid") > 0, c.warned) << c.name;
  }
}

TEST(ApplyStep, LanNameShowsAsLanHost) {
  ApplyStep s;
  s.apply({test::duck_config("me", "tok-1234567890", "home"), {}});
  EXPECT_EQ(s.state_->status_copy().lan_host, "home.duckdns.org");
  s.apply({test::duck_config(), {}});
  EXPECT_EQ(s.state_->status_copy().lan_host, std::nullopt);
}

TEST(ApplyStep, RenewalRequests) {
  ApplyStep s;
  EXPECT_EQ(request_renewal(*s.state_).error(), "TLS is not enabled");
  s.apply({test::duck_config(), {}});
  EXPECT_TRUE(request_renewal(*s.state_));
  EXPECT_EQ(s.state_->running->renew->size(), 1u);
  s.state_->running->renew->close();
  EXPECT_EQ(request_renewal(*s.state_).error(), "certificate task stopped");
  s.apply({{}, {}});
  EXPECT_EQ(request_renewal(*s.state_).error(), "TLS is not enabled");
}

TEST(ValidateDomain, NormalisesOrRefuses) {
  struct Case {
    const char* input;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"  Media.Example.COM.. ", "media.example.com"},
      {"a.b", "a.b"},
      {"192.168.1.10", {}},
      {"media..example.com", {}},
      {"example", {}},
      {"-bad.example.com", {}},
      {"bad-.example.com", {}},
      {"under_score.example.com", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto r = validate_domain(c.input);
    if (c.name) {
      ASSERT_TRUE(r) << c.input << ": " << r.error();
      EXPECT_EQ(*r, *c.name);
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error(), "invalid domain " + nlohmann::json(c.input).dump() + " (expected e.g. media.example.com)");
    }
  }
  EXPECT_TRUE(validate_domain(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(61, 'd')));
  EXPECT_FALSE(validate_domain(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                               "." + std::string(62, 'd')));
  EXPECT_FALSE(validate_domain(std::string(64, 'a') + ".com"));
}

}  // namespace
}  // namespace hostdesk::tls

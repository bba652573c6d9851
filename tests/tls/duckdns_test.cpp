// The DuckDNS client and both address keepers against the DuckDNS and
// DNS-over-HTTPS stand-ins, with the retry waits on a stepped clock.
#include "net/acme/duckdns.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "support/doh_stand_in.h"
#include "support/duckdns_stand_in.h"
#include "support/http_test_server.h"
#include "support/sandbox.h"
#include "tls/keepers.h"
#include "tls_fixture.h"

namespace hostdesk::tls {
namespace {

namespace ip = boost::asio::ip;
using test::DuckDnsStandIn;

// Tests search error texts and log lines for this value, so it must be distinct enough not to turn
// up there by chance.
constexpr std::string_view kToken = "tok-1234567890";

class DuckDns : public ::testing::Test {
 protected:
  DuckDns() {
    duck_.set_clock(&clock_);
    service_.clock = &clock_;
    service_.base = duck_.base();
    service_.ca_file = ca_file_;
    service_.timeout = std::chrono::seconds(2);
    state_->acme_folder = sandbox_.path("acme");
    state_->env.clock = &clock_;
    state_->env.endpoints = {{duck_.base(), ca_file_}, {doh_.base(), ca_file_}, {doh_.base(), ca_file_}};
    // These lambdas read the members at each call, so a test can change lan_ or v6_ between runs
    // without touching the environment again.
    state_->env.lan_ipv4 = [this] { return lan_; };
    state_->env.public_ipv6 = [this] { return v6_; };
  }

  // Runs a task to its end, stepping the clock one second whenever the task
  // sleeps on it; returns the result and adds the seconds stepped to waited_.
  template <class T>
  T run(platform::Task<T> task) {
    // The task runs on the threads of io_, which leaves the test thread free to step the clock.
    // The future carries back the result or an exception.
    auto f = boost::asio::co_spawn(io_.executor(), std::move(task), boost::asio::use_future);
    // A guard in real time: a task that waits on something other than the manual clock would
    // otherwise hang the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (f.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("task did not end");
      if (clock_.listener_count() > 0) {
        clock_.advance(std::chrono::seconds(1));
        ++waited_;
        // A sleeper that is due stays registered until its task resumes:
        // step again only once it has gone, or plainly sleeps on.
        const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        // A wait of 2 s shows both ways out. After the first step the sleeper is still registered,
        // so the loop runs its full 200 ms; after the second it wakes and the loop ends early.
        // Waits of 2, 4 and 8 s thus cost about 11 full settles (1 + 3 + 7), or 2.2 s of real
        // time.
        while (clock_.listener_count() > 0 && std::chrono::steady_clock::now() < settle)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return f.get();
  }

  Result<std::string> update(platform::http::Pairs extra = {}) {
    return run(net::acme::duckdns_update(service_, target_, std::move(extra)));
  }

  CertificateJob job(const TlsConfig& c) const { return CertificateJob::make(state_->acme_folder, c); }

  test::Sandbox sandbox_{false};
  test::TestCa ca_;
  std::string ca_file_ = ca_.write_cert(sandbox_.path("ca")).string();
  test::IoThreads io_{3};
  DuckDnsStandIn duck_{io_, ca_};
  test::DohStandIn doh_{io_, ca_, duck_.txt()};
  platform::ManualClock clock_;
  net::acme::DuckDnsService service_;
  DuckDnsTarget target_{"me", std::string(kToken)};
  // It grows over all calls of run() in a test, so a test that measures one call must start from
  // zero.
  int waited_ = 0;
  std::shared_ptr<TlsState> state_ = std::make_shared<TlsState>();
  std::optional<ip::address_v4> lan_ = ip::make_address_v4("192.168.1.10");
  std::optional<ip::address_v6> v6_;
};

TEST_F(DuckDns, RetriesServerErrorsWithGrowingWaits) {
  // Replies are served in order. Three failures use up the waits of 2, 4 and 8 s, and the fourth
  // and last attempt succeeds.
  duck_.script({{503, "busy"}, {503, "busy"}, {503, "busy"}, {200, "OK\n1.2.3.4\n\nUPDATED"}});
  logging::app_log().clear();
  auto r = update();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "OK\n1.2.3.4\n\nUPDATED");
  EXPECT_EQ(duck_.request_count(), 4u);
  // 2 + 4 + 8 s of waits. The stand-in stamps a request when it reads it,
  // which on a slow build can fall after the test stepped the clock once more.
  EXPECT_GE(duck_.seconds_first_to_last(), 14);
  EXPECT_LE(duck_.seconds_first_to_last(), 15);
  std::vector<std::string> warnings;
  for (const auto& e : logging::app_log().snapshot())
    if (e.message.starts_with("DuckDNS update failed, retrying")) warnings.push_back(e.message);
  ASSERT_EQ(warnings.size(), 3u);
  // Each warning names the attempt that just failed, counted from 1. The successful fourth attempt
  // adds none.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(warnings[i].find("DuckDNS HTTP 503 Service Unavailable"), std::string::npos) << warnings[i];
    EXPECT_NE(warnings[i].find("attempt=" + std::to_string(i + 1)), std::string::npos) << warnings[i];
  }
}

// Shows which failures are worth another try. Server errors, a hang and an oversized body are
// retried; KO and 404 are final answers and end the update at once.
TEST_F(DuckDns, OutcomesAndTheirRetries) {
  struct Case {
    const char* name;
    std::vector<DuckDnsStandIn::Reply> script;
    std::string error;  // prefix; empty: success
    std::size_t requests;
    int waited;
  };
  const std::string rejected =
      "DuckDNS rejected the update for me.duckdns.org (KO); check that the token belongs to the account that "
      "owns "
      "this domain";
  // Waits follow from the requests: one retry costs 2 s, three cost 2 + 4 + 8 = 14 s. White space
  // before OK is accepted. The 70 KiB body begins with OK but still counts as a failed attempt, so
  // the size bound comes before the content.
  const Case cases[] = {
      {"KO", {{200, "KO"}}, rejected, 1, 0},
      {"404", {{404, "nope"}}, "DuckDNS HTTP 404 Not Found", 1, 0},
      {"OK after blanks", {{200, "\n  OK\n1.2.3.4"}}, "", 1, 0},
      {"5xx every time",
       {{500, ""}, {502, ""}, {503, ""}, {504, ""}},
       "DuckDNS HTTP 504 Gateway Timeout",
       4,
       14},
      {"a hang, then OK", {{200, "", true}, {200, "OK"}}, "", 2, 2},
      {"a body too long", {{200, "OK" + std::string(70 * 1024, 'x')}, {200, "OK"}}, "", 2, 2},
  };
  for (const auto& c : cases) {
    test::IoThreads io;
    DuckDnsStandIn duck(io, ca_);
    duck.set_clock(&clock_);
    service_.base = duck.base();
    duck.script(c.script);
    waited_ = 0;
    auto r = update();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
    }
    EXPECT_EQ(duck.request_count(), c.requests) << c.name;
    // A hang costs the client's time-out on the real clock, not this one.
    // The stand-in stamps a request when it reads it, which on a slow build
    // can fall after the test stepped the clock once more.
    EXPECT_GE(duck.seconds_first_to_last(), c.waited) << c.name;
    EXPECT_LE(duck.seconds_first_to_last(), c.waited + 1) << c.name;
  }
}

TEST_F(DuckDns, TransportFailureHidesTheToken) {
  std::uint16_t closed = 0;
  {
    // Binding to port 0 lets the system pick a free port. Leaving this block closes the acceptor,
    // so connections to that port are refused.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {ip::address_v4::loopback(), 0});
    closed = a.local_endpoint().port();
  }
  service_.base = "https://127.0.0.1:" + std::to_string(closed);
  logging::app_log().clear();
  auto r = update();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("DuckDNS request failed: ")) << r.error();
  // The token travels in the request's query, so an error text that quoted the full URL would
  // reveal it.
  EXPECT_EQ(r.error().find(kToken), std::string::npos);
  EXPECT_GE(waited_, 14);
  for (const auto& m : test::log_messages()) EXPECT_EQ(m.find(kToken), std::string::npos) << m;
}

TEST_F(DuckDns, QueryKeysInOrderAndOneUpdatePath) {
  // Slashes at the end of the base must not disturb the request: it still has to succeed in a
  // single attempt.
  service_.base = duck_.base() + "//";
  auto r = update({{"ip", "1.2.3.4"}, {"ipv6", "2001:db8::1"}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(duck_.request_count(), 1u);
  // The comparison includes order: the extra pairs belong after the token and before verbose.
  const platform::http::Pairs want{{"domains", "me"},
                                   {"token", std::string(kToken)},
                                   {"ip", "1.2.3.4"},
                                   {"ipv6", "2001:db8::1"},
                                   {"verbose", "true"}};
  EXPECT_EQ(duck_.requests()[0], want);
}

TEST_F(DuckDns, AddressUpdateReportsWhatDuckDnsHolds) {
  logging::app_log().clear();
  // Just the IPv4 address is sent below. The IPv6 address in the result must therefore come from
  // what DuckDNS already holds, as told in its reply.
  duck_.set_addresses("me", "9.9.9.9", "2001:db8::5");
  auto r =
      run(net::acme::duckdns_update_address(service_, target_, ip::make_address("1.2.3.4"), std::nullopt));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->ip, ip::make_address("1.2.3.4"));
  EXPECT_EQ(r->ipv6, ip::make_address_v6("2001:db8::5"));
  EXPECT_EQ(test::count_starting(test::log_messages(), "DuckDNS address updated"), 1u);
  // The same address again: no change, no line.
  logging::app_log().clear();
  r = run(net::acme::duckdns_update_address(service_, target_, ip::make_address("1.2.3.4"), std::nullopt));
  ASSERT_TRUE(r);
  EXPECT_EQ(test::count_starting(test::log_messages(), "DuckDNS address updated"), 0u);
  // Host names match whatever their case, but a name with the final dot does not count as the same
  // host.
  EXPECT_TRUE(net::acme::is_duckdns_host("ME.DuckDNS.org", target_));
  EXPECT_FALSE(net::acme::is_duckdns_host("me.duckdns.org.", target_));
}

TEST_F(DuckDns, MainKeeperSendsOnlyAPublicRouterAddress) {
  struct Case {
    const char* name;
    std::optional<std::string> router;
    bool ipv6_switch;
    std::optional<std::string> sent_ip;
    std::optional<std::string> sent_ipv6;
  };
  v6_ = ip::make_address_v6("2001:db8::77");
  const Case cases[] = {
      {"no router address", {}, false, {}, {}},
      {"public router address", "203.0.113.7", false, "203.0.113.7", {}},
      {"private router address", "192.168.0.1", false, {}, {}},
      {"carrier-grade NAT", "100.64.3.4", false, {}, {}},
      {"IPv6 switch on", "203.0.113.7", true, "203.0.113.7", "2001:db8::77"},
  };
  for (const auto& c : cases) {
    const std::size_t before = duck_.request_count();
    // Puts back known values, or a case would see the addresses left by the one before. The held
    // ::1 differs from the ::77 of v6_, which shows below whether the status came from DuckDNS or
    // from this machine.
    duck_.set_addresses("me", "", "2001:db8::1");
    PublicAddressSource source = [&]() -> std::optional<ip::address> {
      if (!c.router) return std::nullopt;
      return ip::make_address(*c.router);
    };
    run(keep_duckdns_address(*state_, job(test::duck_config()), source, c.ipv6_switch));
    ASSERT_EQ(duck_.request_count(), before + 1) << c.name;
    EXPECT_EQ(duck_.query_value(before, "ip"), c.sent_ip) << c.name;
    EXPECT_EQ(duck_.query_value(before, "ipv6"), c.sent_ipv6) << c.name;
    const auto st = state_->status_copy();
    // Without an "ip" DuckDNS takes the address the request came from.
    EXPECT_EQ(st.duckdns_ip, c.sent_ip ? *c.sent_ip : std::string("127.0.0.1")) << c.name;
    EXPECT_EQ(st.duckdns_ipv6, c.ipv6_switch ? "2001:db8::77" : "2001:db8::1") << c.name;
  }
}

TEST_F(DuckDns, MainKeeperFailureShowsOutsideIssuing) {
  const auto config = test::duck_config();
  duck_.script({{200, "KO"}});
  run(keep_duckdns_address(*state_, job(config), nullptr, false));
  EXPECT_TRUE(state_->status_copy().error->starts_with("DuckDNS rejected the update for me.duckdns.org"));

  // During issuing the status belongs to that work, so a failed address update may only be logged.
  // The old error is cleared first, or the check below could not tell a new one from it.
  write_status(*state_, [](orchestrator::TlsStatus& s) {
    s.phase = "issuing";
    s.error.reset();
  });
  logging::app_log().clear();
  // A 404 is not retried, so exactly one failure line is expected.
  duck_.script({{404, ""}});
  run(keep_duckdns_address(*state_, job(config), nullptr, false));
  EXPECT_EQ(state_->status_copy().error, std::nullopt);
  EXPECT_EQ(test::count_starting(test::log_messages(), "DuckDNS address update failed"), 1u);
}

TEST_F(DuckDns, LanKeeperSendsOnlyAChangedAddress) {
  const auto config = test::duck_config("me", std::string(kToken), "home");
  // The keeper returns the address it last sent with success, and the caller passes it in next
  // time. Starting from nullopt forces the first update.
  auto last = run(keep_duckdns_lan_address(*state_, job(config), std::nullopt));
  EXPECT_EQ(last, lan_);
  ASSERT_EQ(duck_.request_count(), 1u);
  EXPECT_EQ(duck_.query_value(0, "domains"), "home");
  EXPECT_EQ(duck_.query_value(0, "ip"), "192.168.1.10");
  EXPECT_EQ(duck_.query_value(0, "ipv6"), std::nullopt);
  EXPECT_EQ(state_->status_copy().lan_ip, "192.168.1.10");

  // The address equals the last one sent, so no request goes out and the count stays at 1.
  last = run(keep_duckdns_lan_address(*state_, job(config), last));
  EXPECT_EQ(duck_.request_count(), 1u);

  lan_ = ip::make_address_v4("192.168.1.11");
  duck_.script({{200, "KO"}});
  auto kept = run(keep_duckdns_lan_address(*state_, job(config), last));
  // After the refusal the old .10 comes back, not the new .11. The next call therefore still sees
  // a difference and tries again.
  EXPECT_EQ(kept, last);
  EXPECT_TRUE(
      state_->status_copy().error->starts_with("LAN name: DuckDNS rejected the update for home.duckdns.org"));

  lan_.reset();
  // With no LAN address there is nothing to send, but the last one is remembered. A configuration
  // without a LAN name forgets it and returns nullopt. Neither makes a request, so the count stays
  // at 2.
  EXPECT_EQ(run(keep_duckdns_lan_address(*state_, job(config), last)), last);
  EXPECT_EQ(run(keep_duckdns_lan_address(*state_, job(test::duck_config()), last)), std::nullopt);
  EXPECT_EQ(duck_.request_count(), 2u);
}

TEST_F(DuckDns, OwnDomainLookUpAndItsHint) {
  const auto config = test::own_config();
  // The keeper must store exactly this text, since it is also how a later success knows which
  // error it may clear.
  const std::string hint = unresolved_hint("media.example.com");
  run(keep_duckdns_address(*state_, job(config), nullptr, false));
  EXPECT_EQ(state_->status_copy().error, hint);
  // An own domain is only looked up; DuckDNS is not contacted for it.
  EXPECT_EQ(duck_.request_count(), 0u);
  {
    const auto q = doh_.queries();
    // No records are set yet, and still just one resolver is asked, A first and then AAAA. An
    // empty answer is a valid answer and does not lead to the second resolver.
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].path, "/resolve");
    EXPECT_EQ(q[0].type, "A");
    EXPECT_EQ(q[1].path, "/resolve");
    EXPECT_EQ(q[1].type, "AAAA");
    EXPECT_EQ(q[0].name, "media.example.com");
  }

  // Of several addresses the first in the answer is shown. The alias entry placed before them must
  // be passed over, since it holds a name and no address.
  doh_.set_records("media.example.com", "A", {"203.0.113.9", "203.0.113.10"});
  doh_.set_records("media.example.com", "AAAA", {"2001:db8::9"});
  doh_.set_cname_first(true);
  run(keep_duckdns_address(*state_, job(config), nullptr, false));
  auto st = state_->status_copy();
  EXPECT_EQ(st.error, std::nullopt);
  EXPECT_EQ(st.duckdns_ip, "203.0.113.9");
  EXPECT_EQ(st.duckdns_ipv6, "2001:db8::9");

  // Another error text stays when the name resolves.
  write_status(*state_, [](orchestrator::TlsStatus& s) { s.error = "something else"; });
  run(keep_duckdns_address(*state_, job(config), nullptr, false));
  EXPECT_EQ(state_->status_copy().error, "something else");
}

TEST_F(DuckDns, OwnDomainResolverOrder) {
  doh_.set_records("media.example.com", "A", {"203.0.113.9"});
  // Well-formed JSON, but 70 levels deep. The resolver's answer is refused for its depth and
  // treated like a body that is not JSON.
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  // Answers padded with blanks to the body bound, and one byte past it.
  const std::string answer = R"({"Answer":[{"type":1,"data":"203.0.113.1"}]})";
  // Blanks after the closing brace are valid JSON, so the padding changes nothing but the length:
  // exactly kMaxAnswerBytes here, one more in past_bound.
  const std::string at_bound = answer + std::string(net::acme::kMaxAnswerBytes - answer.size(), ' ');
  const std::string past_bound = at_bound + " ";
  struct Case {
    const char* name;
    std::vector<test::DohStandIn::Reply> google;
    std::size_t cloudflare_queries;
    std::optional<std::string> ip;
  };
  // Each script has two replies because A and AAAA are separate lookups. Each falls back on its
  // own, so an unusable pair gives 2 queries on the second path. The HTTP status does not decide:
  // a 500 with readable JSON ends the search without an address. In the mixed answer the first
  // element has the wrong type and the second holds no address, so the third is taken.
  const Case cases[] = {
      {"a 500 with JSON decides", {{500, R"({"Status":2})"}, {500, R"({"Status":2})"}}, 0, {}},
      {"a body that is not JSON moves on", {{200, "<html>"}, {200, "<html>"}}, 2, "203.0.113.9"},
      {"JSON nested too deep moves on", {{200, deep}, {200, deep}}, 2, "203.0.113.9"},
      {"answers of other types are skipped",
       {{200,
         R"({"Answer":[{"type":16,"data":"1.1.1.1"},{"type":1,"data":"nope"},{"type":1,"data":"203.0.113.1"}]})"},
        {200, "{}"}},
       0,
       "203.0.113.1"},
      {"an answer of 64 KiB is read", {{200, at_bound}, {200, at_bound}}, 0, "203.0.113.1"},
      {"a longer answer moves on", {{200, past_bound}, {200, past_bound}}, 2, "203.0.113.9"},
  };
  for (const auto& c : cases) {
    test::IoThreads io;
    test::DohStandIn doh(io, ca_);
    doh.set_records("media.example.com", "A", {"203.0.113.9"});
    doh.script("/resolve", c.google);
    state_->env.endpoints.doh_google.base = doh.base();
    state_->env.endpoints.doh_cloudflare.base = doh.base();
    run(keep_duckdns_address(*state_, job(test::own_config()), nullptr, false));
    std::size_t cloudflare = 0;
    // The comparison adds 1 for a match and 0 otherwise, counting the queries that reached the
    // second resolver.
    for (const auto& q : doh.queries()) cloudflare += q.path == "/dns-query";
    EXPECT_EQ(cloudflare, c.cloudflare_queries) << c.name;
    EXPECT_EQ(state_->status_copy().duckdns_ip, c.ip) << c.name;
  }
}

// The helper reads just the data of one answer element and accepts both address families, so
// matching the record type is left to its caller. A name, a number or an element that is no object
// gives nullopt instead of an exception, because the JSON comes from outside.
TEST(DohAnswer, AddressOfAnElement) {
  EXPECT_EQ(doh_answer_ip(nlohmann::json{{"data", "1.2.3.4"}}), ip::make_address("1.2.3.4"));
  EXPECT_EQ(doh_answer_ip(nlohmann::json{{"data", "2001:db8::1"}}), ip::make_address("2001:db8::1"));
  EXPECT_EQ(doh_answer_ip(nlohmann::json{{"data", "alias.example.com."}}), std::nullopt);
  EXPECT_EQ(doh_answer_ip(nlohmann::json{{"data", 5}}), std::nullopt);
  EXPECT_EQ(doh_answer_ip(nlohmann::json::array({"1.2.3.4"})), std::nullopt);
}

}  // namespace
}  // namespace hostdesk::tls

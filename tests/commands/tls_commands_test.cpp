// The DuckDNS and certificate commands: the token stored trimmed or
// forgotten, the DuckDNS name rule, the LAN-name test with a stand-in
// resolver, and the renewal request.
#include "commands/tls_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "command_fixture.h"
#include "logging/app_log.h"
#include "support/sandbox.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;

class TlsCommands : public CommandFixture {};

TEST_F(TlsCommands, TokenIsStoredTrimmedAndForgotten) {
  logging::app_log().clear();
  auto a = call("set_duckdns_token", {{"token", "  tok-abcdef123456  "}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_TRUE(a.json()["duckdnsTokenSet"].get<bool>());
  EXPECT_EQ(app_->duckdns_token(), "tok-abcdef123456");
  EXPECT_NE(Sandbox::read(config_file("secrets.json")).find("\"tok-abcdef123456\""), std::string::npos);

  for (const nlohmann::json& args : {nlohmann::json{{"token", "   "}}, nlohmann::json{{"token", nullptr}},
                                     nlohmann::json::object()}) {
    ASSERT_TRUE(call("set_duckdns_token", {{"token", "tok-abcdef123456"}}).ok);
    auto gone = call("set_duckdns_token", args);
    ASSERT_TRUE(gone.ok) << gone.text;
    EXPECT_FALSE(gone.json()["duckdnsTokenSet"].get<bool>()) << args.dump();
    EXPECT_EQ(app_->duckdns_token(), std::nullopt);
    EXPECT_EQ(Sandbox::read(config_file("secrets.json")).find("tok-abcdef123456"), std::string::npos);
  }
  for (const auto& e : logging::app_log().snapshot())
    EXPECT_EQ(e.message.find("tok-abcdef123456"), std::string::npos) << e.message;
}

TEST_F(TlsCommands, TokenReachesTheCertificateStepWithoutShowing) {
  configure([](config::Settings& s) {
    s.tls.enabled = true;
    s.tls.duckdns_domain = "home";
  });
  EXPECT_EQ(app_->snapshot().tls.error, "Enter your DuckDNS token");
  auto a = call("set_duckdns_token", {{"token", "tok-abcdef123456"}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.json()["tls"]["phase"], "issuing");
  EXPECT_EQ(a.json()["tls"]["host"], "home.duckdns.org");
  EXPECT_EQ(a.text.find("tok-abcdef123456"), std::string::npos);
  // The renewal request reaches the running task.
  auto r = call("renew_certificate");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "null");
}

TEST_F(TlsCommands, RenewalWithTlsOff) {
  auto r = call("renew_certificate");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "TLS is not enabled");
}

TEST(DuckDnsSubdomain, TheNameRule) {
  struct Case {
    const char* input;
    std::optional<std::string> sub;
    std::string shown;  // the name in the error text
  };
  const Case cases[] = {
      {"My-Name.", "my-name", ""},
      {" my-name.DuckDNS.org ", "my-name", ""},
      {"-bad", {}, "-bad"},
      {"under_score", {}, "under_score"},
      {"", {}, ""},
      {"my.name", {}, "my.name"},
      {".duckdns.org", {}, ".duckdns.org"},
  };
  for (const auto& c : cases) {
    auto r = commands::duckdns_subdomain(c.input);
    if (c.sub) {
      ASSERT_TRUE(r) << c.input << ": " << r.error();
      EXPECT_EQ(*r, *c.sub);
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error(), "invalid DuckDNS domain " + c.shown + " (expected e.g. myname or myname.duckdns.org)");
    }
  }
  EXPECT_TRUE(commands::duckdns_subdomain(std::string(63, 'a')));
  EXPECT_FALSE(commands::duckdns_subdomain(std::string(64, 'a')));
}

TEST(LanNameTest, EveryOutcome) {
  platform::Runtime rt(2);
  const std::string lan = "192.168.1.10";
  const std::string unresolved =
      "home.duckdns.org doesn't resolve here. If DuckDNS already has 192.168.1.10 for it, your router is probably "
      "blocking private-address answers (\"DNS rebinding protection\"): add an exception for home.duckdns.org "
      "there.";
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> lan;
    Result<std::vector<std::string>> answer;
    bool slow;
    Result<std::string> expected;
    int lookups;
  };
  using V = std::vector<std::string>;
  const Case cases[] = {
      {"points here", "Home", lan, V{"2001:db8::1", lan}, false, "home.duckdns.org points at this PC (192.168.1.10)",
       1},
      {"only IPv6", "home", lan, V{"::ffff:192.168.1.10", "2001:db8::1"}, false,
       fail("home.duckdns.org points at ::ffff:192.168.1.10, 2001:db8::1 instead of this PC (192.168.1.10). Save the "
            "LAN name and wait a minute for DuckDNS, then test again."),
       1},
      {"elsewhere", "home.duckdns.org.", lan, V{"10.0.0.2", "10.0.0.3"}, false,
       fail("home.duckdns.org points at 10.0.0.2, 10.0.0.3 instead of this PC (192.168.1.10). Save the LAN name and "
            "wait a minute for DuckDNS, then test again."),
       1},
      {"no answer", "home", lan, fail("Name or service not known"), false, fail(unresolved), 1},
      {"empty answer", "home", lan, V{}, false, fail(unresolved), 1},
      {"look-up too slow", "home", lan, V{lan}, true, fail(unresolved), 1},
      {"no LAN address", "home", std::nullopt, V{lan}, false, fail(std::string(commands::kNoLanAddress)), 0},
      {"not a DuckDNS name", "bad_name", lan, V{lan}, false,
       fail("invalid DuckDNS domain bad_name (expected e.g. myname or myname.duckdns.org)"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lookups = std::make_shared<std::atomic<int>>(0);
    commands::TlsCommandOptions o;
    o.lookup_timeout = 200ms;
    // Copies: a slow look-up goes on after the command gave up on it.
    o.resolve = [answer = c.answer, slow = c.slow, lookups](const std::string& host) -> Result<std::vector<std::string>> {
      ++*lookups;
      if (host != "home.duckdns.org") return fail("asked for " + host);
      if (slow) std::this_thread::sleep_for(300ms);
      return answer;
    };
    auto r = boost::asio::co_spawn(rt.executor(), commands::test_lan_name(c.input, c.lan, o), boost::asio::use_future)
                 .get();
    EXPECT_EQ(r, c.expected) << c.name;
    if (!c.slow) {
      EXPECT_EQ(lookups->load(), c.lookups) << c.name;
    }
  }
}

}  // namespace
}  // namespace hostdesk::test

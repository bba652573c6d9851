// The DuckDNS and certificate commands: the token stored trimmed or
// forgotten, the DuckDNS name rule, the LAN-name test with a stand-in
// resolver and with the system's own resolver in a network of its own, its
// look-ups kept off the blocking pool, and the renewal request.
#include "commands/tls_commands.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "command_fixture.h"
#include "logging/app_log.h"
#include "support/private_network.h"
#include "support/sandbox.h"
#include "updates/update_fixture.h"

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

// A name server on 127.0.0.1:53 that answers "no such name" at once, except
// for names whose first label is "silent": those queries it keeps
// unanswered until release(), then answers like the rest.
class HoldingNameServer {
 public:
  bool start() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return false;
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  ~HoldingNameServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  void release() { released_ = true; }
  int held() const { return held_; }

 private:
  struct Query {
    std::string bytes;
    sockaddr_in from;
  };

  void serve() {
    std::vector<Query> kept;
    while (!stop_) {
      if (released_) {
        for (const auto& q : kept) answer(q);
        kept.clear();
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[512];
      Query q{};
      socklen_t len = sizeof q.from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&q.from), &len);
      if (n < 12) continue;
      q.bytes.assign(buf, static_cast<std::size_t>(n));
      const bool silent = q.bytes.size() > 19 && q.bytes[12] == 6 && q.bytes.compare(13, 6, "silent") == 0;
      if (silent && !released_) {
        ++held_;
        kept.push_back(std::move(q));
      } else {
        answer(q);
      }
    }
  }

  // The query's header and question back, marked as an answer with no
  // records and the code for "no such name".
  void answer(const Query& q) {
    std::size_t end = 12;
    while (end < q.bytes.size() && q.bytes[end] != 0) end += 1 + static_cast<unsigned char>(q.bytes[end]);
    end += 1 + 4;
    if (end > q.bytes.size()) return;
    std::string r = q.bytes.substr(0, end);
    r[2] = static_cast<char>(r[2] | 0x80);
    r[3] = static_cast<char>(0x80 | 3);
    for (std::size_t i = 6; i < 12; ++i) r[i] = 0;
    (void)::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&q.from), sizeof q.from);
  }

  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false}, released_{false};
  std::atomic<int> held_{0};
};

// The command as the panel calls it, the LAN address from the App's options,
// the name looked up by the system's resolver in a network namespace of its
// own: /etc/hosts there says where the names point, and the only name server
// is the one above on loopback.
TEST(LanNameTest, TheSystemResolverInANetworkOfItsOwn) {
  Sandbox box;
  const auto hosts = box.write("etc/hosts",
                               "127.0.0.1 localhost\n"
                               "192.168.1.10 home.duckdns.org\n"
                               "10.9.9.9 other.duckdns.org\n"
                               "2001:db8::7 v6.duckdns.org\n");
  // The resolver itself would wait minutes for the silent name's answer.
  const auto resolv = box.write("etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
  const auto unresolved = [](const std::string& host) {
    return host + " doesn't resolve here. If DuckDNS already has 192.168.1.10 for it, your router is probably "
                  "blocking private-address answers (\"DNS rebinding protection\"): add an exception for " +
           host + " there.";
  };
  const auto elsewhere = [](const std::string& host, const std::string& addresses) {
    return host + " points at " + addresses +
           " instead of this PC (192.168.1.10). Save the LAN name and wait a minute for DuckDNS, then test again.";
  };
  struct Case {
    const char* name;
    bool ok;
    std::string text;
  };
  // The silent name last: its look-up goes on after the command gave up.
  const Case cases[] = {
      {"Home.duckdns.org.", true, "home.duckdns.org points at this PC (192.168.1.10)"},
      {"other", false, elsewhere("other.duckdns.org", "10.9.9.9")},
      {"v6", false, elsewhere("v6.duckdns.org", "2001:db8::7")},
      {"nowhere", false, unresolved("nowhere.duckdns.org")},
      {"silent", false, unresolved("silent.duckdns.org")},
  };
  auto out = run_with_own_resolver(hosts, resolv, [&]() -> std::optional<std::string> {
    HoldingNameServer dns;
    if (!dns.start()) return std::nullopt;
    nlohmann::json answers = nlohmann::json::array();
    int held = 0;
    {
      platform::Runtime rt(2);
      auto app = orchestrator::App::create(paths::app_dirs().value(), [] {}, offline_app_options(rt.executor()));
      commands::Dispatcher d([ex = rt.executor()](std::function<void()> t) { boost::asio::post(ex, std::move(t)); });
      commands::TlsCommandOptions o;
      o.lookup_timeout = 1s;
      commands::add_tls_commands(d, app, rt.executor(), o);
      for (const auto& c : cases) {
        const auto a = call_command(d, "tls_test_lan_name", {{"name", c.name}});
        answers.push_back({a.ok, a.ok ? nlohmann::json::parse(a.text).get<std::string>() : a.text});
      }
      held = dns.held();
      // Lets the abandoned look-up end, so the blocking pool can be joined.
      dns.release();
    }
    return nlohmann::json{{"answers", answers}, {"held", held}}.dump();
  });
  ASSERT_TRUE(out) << "the child could not make its namespaces or bind its files";
  const auto got = nlohmann::json::parse(*out);
  ASSERT_EQ(got["answers"].size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got["answers"][i][0].get<bool>(), cases[i].ok);
    EXPECT_EQ(got["answers"][i][1].get<std::string>(), cases[i].text);
  }
  // The silent name's query reached the name server and was still unanswered
  // when the command replied: the reply came from the time-out.
  EXPECT_GE(got["held"].get<int>(), 1);
}

// A resolver that never answers until the test opens it.
struct StuckResolver {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> entered{0};

  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
  }
};

class LanLookupThreads : public UpdateFixture {};

// Thirty presses of "Test" against a resolver that never answers are one
// look-up on a thread of its own: the blocking pool, where every libcurl
// call runs, stays free, so an update check against the release site
// stand-in answers as usual.
TEST_F(LanLookupThreads, AResolverThatNeverAnswersHoldsNoThreadOfTheBlockingPool) {
  auto stuck = std::make_shared<StuckResolver>();
  commands::TlsCommandOptions o;
  o.lookup_timeout = 200ms;
  o.resolve = [stuck](const std::string&) -> Result<std::vector<std::string>> {
    ++stuck->entered;
    std::unique_lock lock(stuck->mutex);
    stuck->opened.wait(lock, [&] { return stuck->open; });
    return std::vector<std::string>{"192.168.1.10"};
  };
  commands::Dispatcher lan(
      [ex = runtime_.executor()](std::function<void()> t) { boost::asio::post(ex, std::move(t)); });
  commands::add_tls_commands(lan, app_, runtime_.executor(), o);

  std::vector<std::future<Answer>> presses;
  for (int i = 0; i < 30; ++i) {
    auto promise = std::make_shared<std::promise<Answer>>();
    presses.push_back(promise->get_future());
    lan.invoke({"tls_test_lan_name", {{"name", "home"}}},
               commands::Reply([promise](bool ok, std::string text) {
                 promise->set_value({ok, std::move(text)});
               }));
  }
  for (auto& press : presses) {
    ASSERT_EQ(press.wait_for(30s), std::future_status::ready);
    const auto a = press.get();
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.text.starts_with("home.duckdns.org doesn't resolve here.")) << a.text;
  }
  EXPECT_EQ(stuck->entered.load(), 1);
  EXPECT_EQ(o.lookups.in_flight(), 1u);

  site_.offer(UpdateOffer::equal);
  const auto check = call("check_for_update");
  EXPECT_TRUE(check.ok) << check.text;
  EXPECT_EQ(update_part()["phase"], "upToDate");

  // Once the resolver answers, its thread ends and the next press asks afresh.
  stuck->release();
  ASSERT_TRUE(wait_for([&] { return o.lookups.in_flight() == 0; }));
  const auto again = call_command(lan, "tls_test_lan_name", {{"name", "home"}});
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_EQ(nlohmann::json::parse(again.text), "home.duckdns.org points at this PC (192.168.1.10)");
  EXPECT_EQ(stuck->entered.load(), 2);
}

}  // namespace
}  // namespace hostdesk::test

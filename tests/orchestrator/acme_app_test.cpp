// Certificates from pebble through App as the program builds it: its
// certificate task with the ACME issuer, the endpoint table pointing the
// ACME directory at pebble, DuckDNS and DNS-over-HTTPS at their stand-ins.
// DuckDNS names over DNS-01, an own domain over HTTP-01 on port 80 (in a
// network namespace of the test's own); the issued chain served on the
// Syncplay port's direct TLS, and renewed on request with every connection
// meanwhile served.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <future>
#include <mutex>

#include "app_fixture.h"
#include "commands/tls_commands.h"
#include "logging/app_log.h"
#include "net/acme/certificate_files.h"
#include "orchestrator/status_watcher.h"
#include "support/chain_check.h"
#include "support/doh_stand_in.h"
#include "support/duckdns_stand_in.h"
#include "support/netns.h"
#include "support/pebble_peer.h"
#include "support/wait_for.h"
#include "tls/certificate_task.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;

// One TXT change the DuckDNS stand-in passed on to pebble-challtestsrv, with
// what the other peers had seen at that moment.
struct TxtChange {
  bool set = false;
  std::string host;  // "_acme-challenge.NAME"
  // The names the DNS-over-HTTPS stand-in had been asked for.
  std::vector<std::string> doh_names;
  // For a set: pebble had looked up every record set before it in the same
  // order (so those challenges had been reported ready).
  bool earlier_validated = true;
};

class AcmeThroughApp : public AppFixture {
 protected:
  void TearDown() override {
    AppFixture::TearDown();
    duck_.txt()->set_forward(nullptr);
  }

  // pebble (HTTP-01 on `http_port`) with the DuckDNS stand-in's TXT records
  // passed on to its DNS.
  void start_pebble(std::uint16_t http_port = 5002, std::uint64_t certificate_validity = 0) {
    PebbleOptions options;
    options.http_port = http_port;
    options.certificate_validity = certificate_validity;
    pebble_ = std::make_unique<PebblePeer>(ca_, options);
    ASSERT_TRUE(pebble_->ok()) << pebble_->error();
    duck_.txt()->set_forward([this](const std::string& host, const std::optional<std::string>& value) {
      record_txt(host, value);
    });
  }

  void record_txt(const std::string& host, const std::optional<std::string>& value) {
    std::lock_guard lock(txt_mutex_);
    TxtChange change{value.has_value(), host, {}, true};
    for (const auto& q : doh_.queries()) change.doh_names.push_back(q.name);
    if (value) {
      // The order flow reports a challenge ready before it sets the next
      // record, and pebble validates at once: its look-up of each earlier
      // record comes, so wait for it (bounded).
      for (const auto& [earlier, questions] : round_)
        change.earlier_validated =
            change.earlier_validated && wait_for([&, earlier = earlier, questions = questions] {
              return pebble_->dns_questions(earlier) > questions;
            });
      round_.emplace_back(host, pebble_->dns_questions(host));
      pebble_->set_txt(host, *value);
    } else {
      round_.clear();
      pebble_->clear_txt(host);
    }
    txt_changes_.push_back(std::move(change));
  }

  std::vector<TxtChange> txt_changes() {
    std::lock_guard lock(txt_mutex_);
    return txt_changes_;
  }

  orchestrator::AppOptions pebble_options() {
    auto o = options();
    o.clock = &clock_;
    o.endpoints.acme_production = {pebble_->directory_url(), pebble_->ca_file().string()};
    o.endpoints.acme_staging = o.endpoints.acme_production;
    o.endpoints.duckdns = {duck_.base(), ca_file_.string()};
    o.endpoints.doh_google = {doh_.base(), ca_file_.string()};
    o.endpoints.doh_cloudflare = o.endpoints.doh_google;
    return o;
  }

  // App with the status watcher running, as the program has it, and the
  // Syncplay server on a free port with TLS set up by `tls`.
  std::shared_ptr<orchestrator::App> start_app(const std::function<void(config::TlsSettings&)>& tls,
                                               std::optional<std::string> duckdns_token = std::nullopt) {
    auto changes = std::make_shared<platform::Notify>();
    auto app = orchestrator::App::create(dirs(), orchestrator::change_hook_for(changes), pebble_options());
    app->set_duckdns_token(std::move(duckdns_token));
    orchestrator::WatcherOutputs out;
    out.emit_status = [](const std::string&) {};
    out.update_tray = [](const orchestrator::StateSnapshot&) {};
    spawn(orchestrator::status_watcher(app, changes, out));
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      const std::uint16_t p = free_tcp_port();
      auto s = app->settings();
      s.syncplay.enabled = true;
      s.syncplay.port = p;
      s.tls.enabled = true;
      s.tls.ipv6 = false;
      tls(s.tls);
      auto r = run(app->update_settings(s));
      if (!r) ADD_FAILURE() << r.error();
      if (r && r->syncplay.running) port_ = p;
    }
    return app;
  }

  // Moves App's clock on in steps of 250 ms, 20 ms of real time apart
  // (real peers keep up), until `done` holds; `each` runs before every look.
  bool step_until(const std::function<bool()>& done, const std::function<void()>& each = {}) {
    return wait_for(
        [&] {
          if (each) each();
          if (done()) return true;
          clock_.advance(250ms);
          return false;
        },
        120s, 20ms);
  }

  static bool ready(const orchestrator::App& app) {
    const auto tls = app.snapshot().tls;
    return tls.phase == "ready" && !tls.error;
  }

  std::string stored_chain(const std::string& host) {
    return Sandbox::read(dirs().data / "acme" / host / net::acme::kChainFile);
  }

  // Asks the running certificate task to renew through the command.
  std::pair<bool, std::string> renew_certificate(const std::shared_ptr<orchestrator::App>& app) {
    commands::Dispatcher d(
        [ex = runtime_.executor()](std::function<void()> t) { boost::asio::post(ex, std::move(t)); });
    commands::add_tls_commands(d, app, runtime_.executor());
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto answer = promise->get_future();
    d.invoke({"renew_certificate", nlohmann::json::object()},
             commands::Reply([promise](bool ok, std::string text) {
               promise->set_value({ok, std::move(text)});
             }));
    if (answer.wait_for(10s) != std::future_status::ready) return {false, "not answered"};
    return answer.get();
  }

  // Declared before the stand-ins, which reach them from the I/O threads.
  std::mutex txt_mutex_;
  std::vector<TxtChange> txt_changes_;
  std::vector<std::pair<std::string, int>> round_;  // records set since the last clear
  IoThreads io_;
  TestCa ca_;
  std::filesystem::path ca_file_ = ca_.write_cert(sandbox_.path("ca"));
  std::unique_ptr<PebblePeer> pebble_;
  DuckDnsStandIn duck_{io_, ca_};
  DohStandIn doh_{io_, ca_, duck_.txt()};
  std::uint16_t port_ = 0;
};

// Where in `lines` the first line starting with `message` and holding `part` is.
std::size_t position(const std::vector<std::string>& lines, std::string_view message, std::string_view part) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with(message) && lines[i].find(part) != std::string::npos) return i;
  return lines.size();
}

std::vector<std::string> messages_since(std::uint64_t seq) {
  std::vector<std::string> out;
  for (const auto& e : logging::app_log().snapshot())
    if (e.seq > seq) out.push_back(e.message);
  return out;
}

std::uint64_t last_log_seq() {
  const auto entries = logging::app_log().snapshot();
  return entries.empty() ? 0 : entries.back().seq;
}

// One order for the DuckDNS name and its LAN name, as the stand-ins saw it
// (`changes` from the first set on): the records one after the other, each
// asked for through DNS-over-HTTPS before the next was set and validated by
// pebble, then both cleared, the main name first.
//
// A later order of the same account (`renewal`) may find one name already
// authorized: pebble hands out a still-valid authorization now and then even
// when told never to (about once in a hundred names), as an authority may.
// Then only the other name's record is set, and both are cleared.
void expect_one_name_after_the_other(const std::vector<TxtChange>& changes,
                                     const std::vector<std::string>& lines, bool renewal = false) {
  const std::string me = "_acme-challenge.me.duckdns.org", lan = "_acme-challenge.melan.duckdns.org";
  if (renewal && changes.size() == 3 && changes[0].set) {
    EXPECT_TRUE(changes[0].host == me || changes[0].host == lan) << changes[0].host;
    EXPECT_FALSE(changes[1].set);
    EXPECT_EQ(changes[1].host, me);
    EXPECT_FALSE(changes[2].set);
    EXPECT_EQ(changes[2].host, lan);
    const std::string name = changes[0].host.substr(16);
    const auto set = position(lines, "DuckDNS TXT record set", name);
    const auto seen = position(lines, "ACME TXT record visible in public DNS", changes[0].host);
    EXPECT_LT(set, seen);
    EXPECT_LT(seen, lines.size());
    return;
  }
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_TRUE(changes[0].set && changes[1].set);
  // pebble lists the authorizations in an order of its own choosing.
  const std::string first = changes[0].host, second = changes[1].host;
  EXPECT_TRUE((first == me && second == lan) || (first == lan && second == me)) << first << " " << second;
  // How often the DNS-over-HTTPS stand-in had been asked for a name by then.
  const auto asked = [](const TxtChange& c, const std::string& name) {
    return std::count(c.doh_names.begin(), c.doh_names.end(), name);
  };
  EXPECT_GT(asked(changes[1], first), asked(changes[0], first));
  EXPECT_EQ(asked(changes[1], second), asked(changes[0], second));
  EXPECT_TRUE(changes[1].earlier_validated) << "the second record was set before pebble validated the first";
  EXPECT_FALSE(changes[2].set);
  EXPECT_EQ(changes[2].host, me);
  EXPECT_GT(asked(changes[2], second), asked(changes[1], second));
  EXPECT_FALSE(changes[3].set);
  EXPECT_EQ(changes[3].host, lan);
  // The order flow's own account agrees: set, seen, then the next name.
  const std::string first_name = first.substr(16), second_name = second.substr(16);
  const auto set1 = position(lines, "DuckDNS TXT record set", first_name);
  const auto seen1 = position(lines, "ACME TXT record visible in public DNS", first);
  const auto set2 = position(lines, "DuckDNS TXT record set", second_name);
  const auto seen2 = position(lines, "ACME TXT record visible in public DNS", second);
  EXPECT_LT(set1, seen1);
  EXPECT_LT(seen1, set2);
  EXPECT_LT(set2, seen2);
  EXPECT_LT(seen2, lines.size());
}

TEST_F(AcmeThroughApp, DuckDnsNamesIssuedServedAndRenewed) {
  start_pebble();
  clock_.set_wall(platform::WallClock::now());
  logging::app_log().clear();
  auto app = start_app(
      [](config::TlsSettings& t) {
        t.provider = config::TlsProvider::duck_dns;
        t.duckdns_domain = "me";
        t.lan_domain = "melan";
      },
      "tok-duck-0123456789");
  ASSERT_NE(port_, 0);
  ASSERT_TRUE(step_until([&] { return ready(*app); }))
      << app->snapshot().tls.error.value_or("") << pebble_->log();

  const std::string root = pebble_->issuing_root_pem();
  const auto root_file = sandbox_.write("pebble-root.pem", root);
  const std::string chain = stored_chain("me.duckdns.org");
  EXPECT_TRUE(chain_verifies(chain, root, "me.duckdns.org"));
  EXPECT_TRUE(chain_verifies(chain, root, "melan.duckdns.org"));
  expect_one_name_after_the_other(txt_changes(), messages_since(0));
  EXPECT_EQ(app->snapshot().tls.host, "me.duckdns.org");
  // Both names are served on the Syncplay port.
  for (const std::string name : {"me.duckdns.org", "melan.duckdns.org"}) {
    const auto probe = curl_https(name, port_, root_file, "/corvanith/info");
    EXPECT_EQ(probe.exit_code, 0) << probe.output;
    EXPECT_EQ(probe.http_code, "200") << probe.output;
    EXPECT_EQ(probe.leaf_hex, first_certificate_hex(chain)) << name;
  }

  // Renewal on request: connections keep being served throughout, the old
  // certificate until the new one is installed.
  const auto before_renewal = txt_changes().size();
  const auto seq = last_log_seq();
  const auto [ok, reply] = renew_certificate(app);
  ASSERT_TRUE(ok) << reply;
  EXPECT_EQ(reply, "null");
  const std::string old_leaf = first_certificate_hex(chain);
  std::vector<CurlProbe> failed;
  std::size_t probes = 0;
  std::string served;
  ASSERT_TRUE(step_until([&] { return !served.empty() && served != old_leaf && ready(*app); },
                         [&] {
                           auto probe = curl_https("me.duckdns.org", port_, root_file, "/corvanith/info");
                           ++probes;
                           if (probe.exit_code != 0 || probe.http_code != "200" || probe.leaf_hex.empty())
                             failed.push_back(probe);
                           else
                             served = probe.leaf_hex;
                         }))
      << app->snapshot().tls.error.value_or("");
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << probes
                              << " failed, first: " << failed.front().output;
  // The issuance took time on the stepped clock: many connections saw it.
  EXPECT_GE(probes, 20u);
  const std::string renewed = stored_chain("me.duckdns.org");
  EXPECT_NE(renewed, chain);
  EXPECT_EQ(served, first_certificate_hex(renewed));
  EXPECT_TRUE(chain_verifies(renewed, root, "me.duckdns.org"));
  EXPECT_TRUE(chain_verifies(renewed, root, "melan.duckdns.org"));
  const auto all = txt_changes();
  expect_one_name_after_the_other({all.begin() + static_cast<std::ptrdiff_t>(before_renewal), all.end()},
                                  messages_since(seq), true);
  for (const auto& l : messages_since(0)) EXPECT_EQ(l.find("tok-duck-0123456789"), std::string::npos) << l;
}

TEST_F(AcmeThroughApp, LanNameSavedAfterIssuanceReachesTheCertificate) {
  start_pebble();
  clock_.set_wall(platform::WallClock::now());
  logging::app_log().clear();
  auto app = start_app(
      [](config::TlsSettings& t) {
        t.provider = config::TlsProvider::duck_dns;
        t.duckdns_domain = "me";
      },
      "tok-duck-0123456789");
  ASSERT_NE(port_, 0);
  ASSERT_TRUE(step_until([&] { return ready(*app); }))
      << app->snapshot().tls.error.value_or("") << pebble_->log();
  const std::string root = pebble_->issuing_root_pem();
  const auto root_file = sandbox_.write("pebble-root.pem", root);
  const std::string first = stored_chain("me.duckdns.org");
  EXPECT_FALSE(chain_verifies(first, root, "melan.duckdns.org"));

  // The LAN name saved later: the certificate no longer covers the names,
  // fresh as it is, so a new order carries both.
  const auto seq = last_log_seq();
  auto s = app->settings();
  s.tls.lan_domain = "melan";
  ASSERT_TRUE(run(app->update_settings(s)));
  std::string served;
  ASSERT_TRUE(
      step_until([&] { return ready(*app) && stored_chain("me.duckdns.org") != first && !served.empty(); },
                 [&] {
                   const auto probe = curl_https("melan.duckdns.org", port_, root_file, "/corvanith/info");
                   served = probe.exit_code == 0 ? probe.leaf_hex : std::string();
                 }))
      << app->snapshot().tls.error.value_or("") << pebble_->log();
  const std::string renewed = stored_chain("me.duckdns.org");
  EXPECT_TRUE(chain_verifies(renewed, root, "me.duckdns.org"));
  EXPECT_TRUE(chain_verifies(renewed, root, "melan.duckdns.org"));
  EXPECT_EQ(served, first_certificate_hex(renewed));
  const auto lines = messages_since(seq);
  EXPECT_LT(position(lines, "ACME order started", "names=me.duckdns.org, melan.duckdns.org"), lines.size());
}

TEST_F(AcmeThroughApp, ExpiredCertificateIsAnErrorAndStaysServed) {
  // pebble's certificates last ten minutes; once one is issued, pebble goes
  // away and every renewal fails.
  start_pebble(5002, 600);
  clock_.set_wall(platform::WallClock::now());
  logging::app_log().clear();
  auto app = start_app(
      [](config::TlsSettings& t) {
        t.provider = config::TlsProvider::duck_dns;
        t.duckdns_domain = "me";
      },
      "tok-duck-0123456789");
  ASSERT_NE(port_, 0);
  ASSERT_TRUE(step_until([&] { return ready(*app); }))
      << app->snapshot().tls.error.value_or("") << pebble_->log();
  const auto root_file = sandbox_.write("pebble-root.pem", pebble_->issuing_root_pem());
  const std::string chain = stored_chain("me.duckdns.org");
  const auto issued = app->snapshot().tls;
  ASSERT_TRUE(issued.not_after && issued.renew_at);
  ASSERT_LE(*issued.not_after - clock_.wall_unix(), 600);
  pebble_.reset();
  const auto move_to = [&](std::int64_t unix_seconds) {
    const auto left = unix_seconds - clock_.wall_unix();
    if (left > 0) clock_.advance(std::chrono::seconds(left));
  };

  // Past the middle: the renewal fails, the certificate is still good.
  move_to(*issued.renew_at);
  ASSERT_TRUE(wait_for(
      [&] {
        const auto tls = app->snapshot().tls;
        return tls.phase == "ready" && tls.error;
      },
      60s));
  const std::string failure = *app->snapshot().tls.error;

  // From its notAfter on: an error naming the end and the last failure,
  // while the certificate is still served.
  move_to(*issued.not_after - 1);
  EXPECT_EQ(app->snapshot().tls.phase, "ready");
  move_to(*issued.not_after);
  ASSERT_TRUE(wait_for([&] { return app->snapshot().tls.phase == "error"; }, 60s))
      << app->snapshot().tls.phase;
  const auto expired = app->snapshot().tls;
  EXPECT_EQ(expired.error, tls::expired_text(*issued.not_after, failure));
  EXPECT_EQ(expired.not_after, issued.not_after);
  const auto probe = curl_https("me.duckdns.org", port_, root_file, "/corvanith/info");
  EXPECT_EQ(probe.exit_code, 0) << probe.output;
  EXPECT_EQ(probe.leaf_hex, first_certificate_hex(chain));
  // The keeper runs that follow leave it so.
  const auto keeper_requests = duck_.request_count();
  move_to(*issued.not_after + 900);
  ASSERT_TRUE(wait_for([&] { return duck_.request_count() >= keeper_requests + 3; }, 60s));
  EXPECT_EQ(app->snapshot().tls.phase, "error");
  EXPECT_EQ(app->snapshot().tls.error, expired.error);
}

TEST_F(AcmeThroughApp, OwnDomainIssuedOverHttp01AndServed) {
  // Port 80 for pebble's validation and App's responder: in a namespace of its own.
  HOSTDESK_IN_TEST_NAMESPACES(false);
  start_pebble(80);
  clock_.set_wall(platform::WallClock::now());
  logging::app_log().clear();
  auto app = start_app([](config::TlsSettings& t) {
    t.provider = config::TlsProvider::domain;
    t.own_domain = "media.corvanith.test";
  });
  ASSERT_NE(port_, 0);
  ASSERT_TRUE(step_until([&] { return ready(*app); }))
      << app->snapshot().tls.error.value_or("") << pebble_->log();
  const std::string root = pebble_->issuing_root_pem();
  const auto root_file = sandbox_.write("pebble-root.pem", root);
  const std::string chain = stored_chain("media.corvanith.test");
  EXPECT_TRUE(chain_verifies(chain, root, "media.corvanith.test"));
  const auto probe = curl_https("media.corvanith.test", port_, root_file, "/corvanith/info");
  EXPECT_EQ(probe.exit_code, 0) << probe.output;
  EXPECT_EQ(probe.leaf_hex, first_certificate_hex(chain));
  const auto lines = messages_since(0);
  EXPECT_LT(position(lines, "answering Let's Encrypt on port 80", "media.corvanith.test"), lines.size());
  EXPECT_LT(position(lines, "answered Let's Encrypt's HTTP-01 request", ""), lines.size());
  // No DuckDNS request at all for an own domain.
  EXPECT_EQ(duck_.request_count(), 0u);
}

}  // namespace
}  // namespace hostdesk::test

// Over sockets: direct TLS on the Syncplay port gets each newly installed
// certificate at the next connection (curl), while an open TLS Syncplay
// session goes on; the status watcher runs one whole apply per new
// fingerprint.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "app_fixture.h"
#include "net/acme/certificate_files.h"
#include "orchestrator/certificates.h"
#include "orchestrator/status_watcher.h"
#include "support/line_client.h"
#include "support/syncplay_test_server.h"
#include "support/test_ca.h"
#include "support/wait_for.h"
#include "tls/certificate.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHost = "me.example.com";

// curl's verbose lines for one HTTPS request to the host on `port`.
std::string curl_verbose(std::uint16_t port, const std::filesystem::path& ca) {
  const std::string cmd = "curl -sS -v -o /dev/null --max-time 10 --resolve " + std::string(kHost) + ":" +
                          std::to_string(port) + ":127.0.0.1 --cacert " + ca.string() + " https://" +
                          std::string(kHost) + ":" + std::to_string(port) + "/corvanith/info 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf{};
    while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    pclose(p);
  }
  return out;
}

class CertificateRotation : public AppFixture {};

TEST_F(CertificateRotation, NextConnectionGetsTheNewCertificate) {
  TestCa ca;
  const auto ca_file = ca.write_cert(sandbox_.path("ca"));
  // Clients check the validity against the real time.
  const auto now = platform::system_clock().wall_unix();
  const auto leaf = [&](int n) {
    return ca.issue_leaf(TestCa::LeafSpec{"gen-" + std::to_string(n), {std::string(kHost)}, {}, now - 60, now + 86400 * 90});
  };
  const auto first = leaf(0);
  const auto acme = dirs().data / "acme" / std::string(kHost);
  std::filesystem::create_directories(acme);
  std::ofstream(acme / "fullchain.pem") << first.chain_pem;
  std::ofstream(acme / "privkey.pem") << first.key_pem;

  auto o = options();
  o.clock = &clock_;
  auto changes = std::make_shared<platform::Notify>();
  auto app = orchestrator::App::create(dirs(), orchestrator::change_hook_for(changes), std::move(o));
  std::atomic<int> cycles{0};
  orchestrator::WatcherOutputs out;
  out.emit_status = [&](const std::string&) { ++cycles; };
  out.update_tray = [](const orchestrator::StateSnapshot&) {};
  spawn(orchestrator::status_watcher(app, changes, out));

  std::uint16_t port = 0;
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    const std::uint16_t p = free_tcp_port();
    auto s = app->settings();
    s.syncplay.enabled = true;
    s.syncplay.port = p;
    s.tls.enabled = true;
    s.tls.provider = config::TlsProvider::domain;
    s.tls.own_domain = std::string(kHost);
    auto r = run(app->update_settings(s));
    ASSERT_TRUE(r) << r.error();
    if (r->syncplay.running) port = p;
  }
  ASSERT_NE(port, 0);
  ASSERT_EQ(app->snapshot().tls.phase, "ready");
  EXPECT_NE(curl_verbose(port, ca_file).find("CN=gen-0"), std::string::npos);

  // An open Syncplay session over the protocol's TLS upgrade.
  LineClient session(port);
  ASSERT_TRUE(session.connected());
  ASSERT_TRUE(session.send_line(R"({"TLS":{"startTLS":"send"}})"));
  ASSERT_TRUE(session.read_line_containing("\"true\""));
  ASSERT_EQ(session.start_tls(ca.cert_pem(), std::string(kHost)), "");
  ASSERT_TRUE(session.send_line(hello("alice")));
  ASSERT_TRUE(session.read_line_containing("\"Hello\""));

  auto certs = std::dynamic_pointer_cast<orchestrator::TlsCertificates>(app->certificates());
  ASSERT_TRUE(certs);
  const std::string changed_line = "certificate changed, updating services";
  const auto applies_before = log_count(changed_line);
  for (int n = 1; n <= 3; ++n) {
    const auto next = leaf(n);
    auto parsed = net::acme::parse_pem(next.chain_pem, next.key_pem, kHost);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_TRUE(tls::install_certificate(*certs->state(), *parsed, false));
    const auto fp = tls::current_certificate(*certs->state())->fingerprint();
    // Served from the next connection on, before any apply.
    EXPECT_NE(curl_verbose(port, ca_file).find("CN=gen-" + std::to_string(n)), std::string::npos) << n;
    app->changed();
    ASSERT_TRUE(wait_for([&] {
      clock_.advance(50ms);
      return app->applied_cert() == std::optional<std::string>(fp);
    }));
    // Let the apply's own hook settle: it finds the fingerprints equal.
    const int at = cycles.load();
    ASSERT_TRUE(wait_for([&] {
      clock_.advance(50ms);
      return cycles.load() >= at + 1;
    }));
    EXPECT_EQ(log_count(changed_line), applies_before + static_cast<std::size_t>(n)) << n;
    // The session is the same connection and still answers.
    ASSERT_TRUE(session.send_line(R"({"List":null})"));
    EXPECT_TRUE(session.read_line_containing("\"List\"")) << n;
  }
}

}  // namespace
}  // namespace hostdesk::test

// The Jellyfin HTTPS front as App runs it by default: started by the apply
// when TLS is on, a certificate is in the real cell and Jellyfin is on (or
// later, by the status watcher, once the first certificate arrives),
// stopped when Jellyfin is switched off, and what the snapshot shows of it.
// Requests go over HTTPS on the front's port to the echo upstream.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <fstream>

#include "app_fixture.h"
#include "net/acme/certificate_files.h"
#include "orchestrator/certificates.h"
#include "orchestrator/status_watcher.h"
#include "support/echo_upstream.h"
#include "support/test_ca.h"
#include "support/wait_for.h"
#include "tls/certificate.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHost = "me.example.com";

class JellyfinFrontApp : public AppFixture {
 protected:
  void SetUp() override { ca_file_ = ca_.write_cert(sandbox_.path("ca")); }

  IssuedCert leaf() const {
    const auto now = platform::system_clock().wall_unix();
    return ca_.issue_leaf({"front", {std::string(kHost)}, {}, now - 60, now + 86400 * 90});
  }
  // The certificate the program would have stored earlier.
  void store_certificate() {
    const auto cert = leaf();
    const auto acme = dirs().data / "acme" / std::string(kHost);
    std::filesystem::create_directories(acme);
    std::ofstream(acme / "fullchain.pem") << cert.chain_pem;
    std::ofstream(acme / "privkey.pem") << cert.key_pem;
  }
  std::shared_ptr<orchestrator::App> make() {
    auto o = options();
    o.clock = &clock_;
    return orchestrator::App::create(dirs(), orchestrator::change_hook_for(changes_hook_), std::move(o));
  }
  // TLS for the host, Jellyfin on or off, the front on `https_port`.
  void apply(orchestrator::App& app, bool jellyfin, std::uint16_t https_port, bool tls = true) {
    auto s = app.settings();
    s.tls.enabled = tls;
    s.tls.provider = config::TlsProvider::domain;
    s.tls.own_domain = std::string(kHost);
    s.jellyfin.enabled = jellyfin;
    s.jellyfin.https_port = https_port;
    s.jellyfin.http_port = echo_.port();
    auto r = run(app.update_settings(s));
    ASSERT_TRUE(r) << r.error();
  }
  // The body of one HTTPS request to the front, or curl's error.
  std::string request(std::uint16_t port, const std::string& path) {
    const std::string cmd = "curl -sS --max-time 10 --resolve " + std::string(kHost) + ":" +
                            std::to_string(port) + ":127.0.0.1 --cacert " + ca_file_.string() + " https://" +
                            std::string(kHost) + ":" + std::to_string(port) + path + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      std::array<char, 4096> buf{};
      while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
      pclose(p);
    }
    return out;
  }
  static void set_phase(orchestrator::App& app, std::string phase, std::optional<std::string> error = {}) {
    app.jellyfin()->update([&](orchestrator::JellyfinStatus& st) {
      st.phase = std::move(phase);
      st.error = std::move(error);
    });
  }

  TestCa ca_;
  std::filesystem::path ca_file_;
  IoThreads io_{2};
  EchoUpstream echo_{io_};
  std::shared_ptr<platform::Notify> changes_hook_ = std::make_shared<platform::Notify>();
};

TEST_F(JellyfinFrontApp, ApplyStartsAndStopsTheDefaultFront) {
  store_certificate();
  auto app = make();
  const std::uint16_t port = free_tcp_port();
  apply(*app, true, port);
  ASSERT_TRUE(app->jellyfin_front()->running()) << app->jellyfin_front()->error().value_or("");
  const auto body = request(port, "/echo");
  EXPECT_NE(body.find("\"x-forwarded-proto\",\"https\""), std::string::npos) << body;
  EXPECT_EQ(echo_.requests(), 1u);

  // The snapshot shows HTTPS only while Jellyfin runs and the front listens.
  EXPECT_FALSE(app->snapshot().jellyfin.https);
  set_phase(*app, "running");
  EXPECT_TRUE(app->snapshot().jellyfin.https);

  apply(*app, false, port);
  EXPECT_FALSE(app->jellyfin_front()->running());
  EXPECT_FALSE(app->snapshot().jellyfin.https);
  EXPECT_NE(request(port, "/echo").find("curl: ("), std::string::npos);
  EXPECT_EQ(echo_.requests(), 1u);
}

// The front runs only while TLS is on and Jellyfin is on (with a
// certificate); every apply removes a "https.pfx" left in the Jellyfin
// folder, whatever it decides.
TEST_F(JellyfinFrontApp, FrontFollowsTlsAndJellyfinSwitches) {
  store_certificate();
  auto app = make();
  const std::uint16_t port = free_tcp_port();
  const auto pfx = app->jellyfin()->folder / "https.pfx";
  struct Row {
    std::string label;
    bool tls;
    bool jellyfin;
    bool runs;
  } rows[] = {
      {"TLS and Jellyfin on", true, true, true}, {"TLS off", false, true, false},
      {"TLS back on", true, true, true},         {"Jellyfin off", true, false, false},
      {"both off", false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::filesystem::create_directories(pfx.parent_path());
    std::ofstream(pfx) << "left by an older version";
    const auto seen = echo_.requests();
    apply(*app, row.jellyfin, port, row.tls);
    EXPECT_FALSE(std::filesystem::exists(pfx));
    EXPECT_EQ(app->jellyfin_front()->running(), row.runs);
    const auto body = request(port, "/echo");
    if (row.runs) {
      EXPECT_NE(body.find("\"x-forwarded-proto\",\"https\""), std::string::npos) << body;
      EXPECT_EQ(echo_.requests(), seen + 1);
    } else {
      EXPECT_NE(body.find("curl: ("), std::string::npos) << body;
      EXPECT_EQ(echo_.requests(), seen);
    }
  }
}

TEST_F(JellyfinFrontApp, FirstCertificateStartsTheFrontThroughTheWatcher) {
  auto app = make();
  std::atomic<int> cycles{0};
  orchestrator::WatcherOutputs out;
  out.emit_status = [&](const std::string&) { ++cycles; };
  out.update_tray = [](const orchestrator::StateSnapshot&) {};
  spawn(orchestrator::status_watcher(app, changes_hook_, out));
  const std::uint16_t port = free_tcp_port();
  apply(*app, true, port);
  EXPECT_FALSE(app->jellyfin_front()->running()) << "no certificate yet";

  auto certs = std::dynamic_pointer_cast<orchestrator::TlsCertificates>(app->certificates());
  ASSERT_TRUE(certs);
  const auto cert = leaf();
  auto parsed = net::acme::parse_pem(cert.chain_pem, cert.key_pem, kHost);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_TRUE(tls::install_certificate(*certs->state(), *parsed, false));
  app->changed();
  ASSERT_TRUE(wait_for([&] {
    clock_.advance(50ms);
    return app->jellyfin_front()->running();
  }));
  EXPECT_NE(request(port, "/echo").find("\"x-forwarded-proto\",\"https\""), std::string::npos);
}

TEST_F(JellyfinFrontApp, ABindFailureShowsAsTheJellyfinError) {
  store_certificate();
  auto app = make();
  boost::asio::io_context holder_io;
  boost::asio::ip::tcp::acceptor holder(holder_io, {boost::asio::ip::address_v4::any(), 0}, false);
  const std::uint16_t port = holder.local_endpoint().port();
  apply(*app, true, port);
  EXPECT_FALSE(app->jellyfin_front()->running());
  const std::string text =
      "Couldn't listen on the Jellyfin HTTPS port " + std::to_string(port) + ": Address already in use";
  set_phase(*app, "running");
  auto snap = app->snapshot();
  EXPECT_EQ(snap.jellyfin.error, text);
  EXPECT_FALSE(snap.jellyfin.https);
  // Jellyfin's own error comes first.
  set_phase(*app, "error", "Jellyfin exited");
  EXPECT_EQ(app->snapshot().jellyfin.error, "Jellyfin exited");
  set_phase(*app, "off");
  // The port is free again: the next apply listens.
  holder.close();
  apply(*app, true, port);
  EXPECT_TRUE(app->jellyfin_front()->running());
  EXPECT_FALSE(app->snapshot().jellyfin.error);
  apply(*app, false, port);
}

}  // namespace
}  // namespace hostdesk::test

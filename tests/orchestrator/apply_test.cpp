// The apply sequence against the real Syncplay server on loopback sockets.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "app_fixture.h"
#include "support/syncplay_test_server.h"
#include "support/wait_for.h"
#include "syncplay/room/room_server.h"

namespace hostdesk::test {
namespace {

namespace asio = boost::asio;

// Connects to the port over IPv4 loopback and blocks until that succeeds or fails. The error_code
// overload turns a refused connection into false instead of an exception. The socket closes on
// return, so a listening server sees a client that leaves at once.
bool accepts(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

class ApplyTest : public AppFixture {
 protected:
  // Edits a copy of App's current settings and runs the update to its end on the fixture's
  // runtime, so changes add up from one call to the next within a test. A task that does not
  // finish in time throws from run().
  Result<orchestrator::StateSnapshot> set(orchestrator::App& app,
                                          const std::function<void(config::Settings&)>& f) {
    auto s = app.settings();
    f(s);
    return run(app.update_settings(s));
  }
  // Runs the server on a port nobody else took: a port found free can be
  // taken by another process's socket before the server binds it, so this
  // tries a few. Returns 0 when none worked.
  std::uint16_t serve_on_a_free_port(orchestrator::App& app) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::uint16_t port = free_tcp_port();
      auto r = set(app, [&](config::Settings& s) {
        s.syncplay.enabled = true;
        s.syncplay.port = port;
      });
      // A returned value alone does not mean the server is up: a port that is taken still gives a
      // value, with running false and the reason in syncplay.error.
      if (r && r->syncplay.running) return port;
    }
    return 0;
  }
};

TEST_F(ApplyTest, PortChangeMovesTheListener) {
  auto app = make_app();
  const std::uint16_t first = serve_on_a_free_port(*app);
  ASSERT_NE(first, 0);
  ASSERT_TRUE(accepts(first));
  // A baseline, so that later checks count only the stops this test causes.
  const auto stopped_before = log_count("Syncplay server stopped");

  // Same port, other settings: the server and its clients stay.
  auto rooms = app->room_server();
  ASSERT_TRUE(rooms);
  auto r = set(*app, [](config::Settings& s) { s.syncplay.motd = "changed"; });
  ASSERT_TRUE(r);
  // The same server object with the new text in its config shows that the message was changed in
  // place, without a restart.
  EXPECT_EQ(app->room_server(), rooms);
  EXPECT_EQ(log_count("Syncplay server stopped"), stopped_before);
  EXPECT_EQ(rooms->config().motd, "changed");

  const std::uint16_t second = serve_on_a_free_port(*app);
  ASSERT_NE(second, 0);
  EXPECT_TRUE(accepts(second));
  // Polled, so the test does not depend on the old listener being gone the moment the update
  // returns.
  EXPECT_TRUE(wait_for([&] { return !accepts(first); }));
  EXPECT_EQ(log_count("Syncplay server stopped"), stopped_before + 1);

  r = set(*app, [](config::Settings& s) { s.syncplay.enabled = false; });
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->syncplay.running);
  EXPECT_TRUE(wait_for([&] { return !accepts(second); }));
}

TEST_F(ApplyTest, PortHeldByAnotherSocketUntilItIsFree) {
  auto app = make_app();
  const std::uint16_t port = free_tcp_port();
  // Both are held by pointer so the test can free the port midway. The acceptor uses the context
  // and so has to be destroyed before it.
  auto holder = std::make_unique<asio::io_context>();
  auto held = std::make_unique<asio::ip::tcp::acceptor>(
      *holder, asio::ip::tcp::endpoint{asio::ip::address_v4::any(), port});

  auto r = set(*app, [&](config::Settings& s) {
    s.syncplay.enabled = true;
    s.syncplay.port = port;
  });
  // A taken port does not fail the update. The call succeeds and the problem is reported in the
  // snapshot.
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->syncplay.running);
  // Only the text up to the opening bracket is compared; what follows it is left open.
  const std::string expected =
      "EADDRINUSE: Syncplay port " + std::to_string(port) +
      " is already in use. Voice uses this same port, so there is no extra voice port to "
      "open. Stop the other program or pick another port. (";
  ASSERT_TRUE(r->syncplay.error);
  EXPECT_TRUE(r->syncplay.error->starts_with(expected)) << *r->syncplay.error;

  held.reset();
  holder.reset();
  // No settings are passed here: applying again retries the port stored by the earlier update, and
  // a successful start clears the error.
  run(app->apply());
  auto snap = app->snapshot();
  EXPECT_TRUE(snap.syncplay.running);
  EXPECT_EQ(snap.syncplay.error, std::nullopt);
  EXPECT_TRUE(accepts(port));
}

TEST_F(ApplyTest, SwitchingSyncplayOffClearsAStartError) {
  auto app = make_app();
  const std::uint16_t port = free_tcp_port();
  asio::io_context holder;
  // Stays bound for the whole test, so the error can only go because Syncplay is switched off, not
  // because the port became free.
  asio::ip::tcp::acceptor held(holder, asio::ip::tcp::endpoint{asio::ip::address_v4::any(), port});
  auto r = set(*app, [&](config::Settings& s) {
    s.syncplay.enabled = true;
    s.syncplay.port = port;
  });
  ASSERT_TRUE(r && r->syncplay.error);
  r = set(*app, [](config::Settings& s) { s.syncplay.enabled = false; });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->syncplay.error, std::nullopt);
  EXPECT_EQ(app->syncplay_error(), std::nullopt);
}

TEST_F(ApplyTest, DiscoveryWarnsWhenItsUdpPortIsTaken) {
  auto app = make_app();
  const std::uint16_t port = free_tcp_port();
  asio::io_context io;
  // TCP and UDP ports are separate, so the server can still listen on this number over TCP while
  // discovery cannot bind it over UDP. That costs a single warning and leaves the server running.
  asio::ip::udp::socket udp(io, asio::ip::udp::endpoint{asio::ip::address_v4::any(), port});
  const auto warned_before = log_count("LAN discovery unavailable");
  auto r = set(*app, [&](config::Settings& s) {
    s.syncplay.enabled = true;
    s.syncplay.port = port;
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->syncplay.running);
  EXPECT_TRUE(accepts(port));
  EXPECT_EQ(log_count("LAN discovery unavailable"), warned_before + 1);
}

// Calls the functions that derive configuration from settings directly, without an App or any
// sockets.
TEST_F(ApplyTest, RoomConfigAndForwardsFollowTheSettings) {
  config::Settings s;
  s.syncplay.access = config::AccessMode::approved;
  s.syncplay.password = "kept out";
  s.syncplay.web_origins = {" HTTPS://Example.COM/ ", "ftp://nope", "http://localhost:5173",
                            "http://127.0.0.1:5173//"};
  s.syncplay.vanilla_mode = true;
  const auto c = orchestrator::syncplay_server_config("SALTSALTSA", s);
  // The password is set above, but with approved access it is not passed on to the server.
  EXPECT_EQ(c.password, "");
  EXPECT_EQ(c.room_salt, "SALTSALTSA");
  // Every trailing slash goes, as the port's origin check normalises them.
  EXPECT_EQ(c.web_origins, (std::vector<std::string>{"https://example.com", "http://localhost:5173",
                                                     "http://127.0.0.1:5173"}));
  EXPECT_FALSE(c.file_relay);
  EXPECT_EQ(c.access, syncplay::AccessMode::approved);

  struct Case {
    const char* what;
    std::function<void(config::Settings&)> change;
    // Passed as the second argument of wanted_forwards_for; in the Jellyfin cases it alone decides
    // whether "Jellyfin HTTPS" is added.
    bool front;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {"nothing forwarded", [](config::Settings&) {}, false, {}},
      {"Jellyfin without HTTPS",
       [](config::Settings& x) {
         x.jellyfin.enabled = true;
         x.jellyfin.upnp = true;
       },
       false,
       {"Jellyfin HTTP"}},
      {"Jellyfin with HTTPS front",
       [](config::Settings& x) {
         x.jellyfin.enabled = true;
         x.jellyfin.upnp = true;
       },
       true,
       {"Jellyfin HTTP", "Jellyfin HTTPS"}},
      {"own domain, nothing else: no port 80",
       [](config::Settings& x) {
         x.tls.enabled = true;
         x.tls.provider = config::TlsProvider::domain;
       },
       false,
       {}},
      {"own domain and Plex",
       [](config::Settings& x) {
         x.tls.enabled = true;
         x.tls.provider = config::TlsProvider::domain;
         // The own domain alone asked for no forward in the case before. With Plex forwarded too,
         // the certificate's port comes along, listed ahead of Plex.
         x.plex.enabled = true;
         x.plex.upnp = true;
       },
       false,
       {"Certificate (HTTP)", "Plex"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    config::Settings x;
    k.change(x);
    std::vector<std::string> labels;
    for (const auto& [label, fwd] : orchestrator::wanted_forwards_for(x, k.front)) labels.push_back(label);
    // Compares whole vectors, so the order of the forwards counts as well as their names.
    EXPECT_EQ(labels, k.labels);
  }

  // Each value lies outside its limits: 0 seats become 1, a bitrate of 500 rises to 6000, packets
  // of 2000 bytes are cut to 1200 and an activity rate of 0 becomes 1.
  const auto v = orchestrator::voice_limits([] {
    config::SyncplaySettings y;
    y.voice_max_participants = 0;
    y.voice_max_bitrate = 500;
    y.voice_max_packet_bytes = 2000;
    y.voice_activity_per_sec = 0;
    return y;
  }());
  EXPECT_EQ(v.seats, 1u);
  EXPECT_EQ(v.bitrate, 6000u);
  EXPECT_EQ(v.packet_bytes, 1200u);
  EXPECT_EQ(v.activity_per_sec, 1u);
}

TEST_F(ApplyTest, IncompleteCertificatePlanShowsWhatIsMissing) {
  struct Case {
    const char* what;
    std::function<void(config::Settings&)> change;
    // No value means no token is set, while a string of blanks is a token that is empty once
    // trimmed. The two give different messages.
    std::optional<std::string> token;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no DuckDNS name", [](config::Settings&) {}, std::nullopt, "Enter your DuckDNS domain"},
      {"no token", [](config::Settings& s) { s.tls.duckdns_domain = "home"; }, std::nullopt,
       "Enter your DuckDNS token"},
      {"blank token", [](config::Settings& s) { s.tls.duckdns_domain = "home"; }, std::string("  "),
       "DuckDNS token is empty"},
      {"no own domain", [](config::Settings& s) { s.tls.provider = config::TlsProvider::domain; },
       std::nullopt, "Enter your domain"},
  };
  auto app = make_app();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before the settings, because the update that follows already judges the certificate plan
    // with this token.
    app->set_duckdns_token(c.token);
    auto r = set(*app, [&](config::Settings& s) {
      // One App serves all the cases and set() starts from its current settings, so without this
      // reset a name from one case would carry over into the next.
      s = config::Settings{};
      s.tls.enabled = true;
      c.change(s);
    });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->tls.phase, "incomplete");
    EXPECT_EQ(r->tls.error, c.error);
  }
}

TEST_F(ApplyTest, CertificatePlanFromTheSettings) {
  auto app = make_app();
  app->set_duckdns_token("  tok-1234567890 ");
  auto r = set(*app, [](config::Settings& s) {
    s.tls.enabled = true;
    // Case and the trailing dot are normalised and the suffix is not doubled, giving
    // "home.duckdns.org". The bare "home-lan" below gains the suffix.
    s.tls.duckdns_domain = "Home.DuckDNS.org.";
    s.tls.lan_domain = "home-lan";
  });
  ASSERT_TRUE(r) << r.error();
  // The phase shows that the plan was complete; the test does not wait for a certificate.
  EXPECT_EQ(r->tls.phase, "issuing");
  EXPECT_EQ(r->tls.host, "home.duckdns.org");
  EXPECT_EQ(r->tls.lan_host, "home-lan.duckdns.org");
  EXPECT_EQ(r->tls.error, std::nullopt);

  // A LAN name that is not a DuckDNS name is left out without a word.
  auto saved = app->settings();
  saved.tls.lan_domain = "bad_name";
  // Saves and applies in two separate steps, so apply() has to pick up the stored name itself.
  ASSERT_TRUE(app->save_settings(saved));
  run(app->apply());
  auto st = app->snapshot().tls;
  EXPECT_EQ(st.phase, "issuing");
  EXPECT_EQ(st.lan_host, std::nullopt);
  EXPECT_EQ(st.error, std::nullopt);

  r = set(*app, [](config::Settings& s) {
    s.tls.enabled = true;
    s.tls.provider = config::TlsProvider::domain;
    s.tls.own_domain = " Media.Example.COM. ";
    // Removes the "bad_name" saved above, which set() would otherwise carry along.
    s.tls.lan_domain.clear();
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->tls.host, "media.example.com");
  EXPECT_EQ(r->tls.lan_host, std::nullopt);
}

}  // namespace
}  // namespace hostdesk::test

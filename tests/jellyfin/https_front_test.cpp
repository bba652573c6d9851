// The Jellyfin HTTPS front over real sockets and real TLS: what reaches the
// upstream, WebSockets, the start/stop transitions, certificate renewal,
// and what a stop does to the connections that are still open.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "https_front_fixture.h"
#include "logging/log.h"
#include "platform/tls/stream.h"
#include "platform/ws/socket.h"
#include "support/scoped_env.h"
#include "support/syncplay_test_server.h"
#include "support/wait_for.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ws = platform::ws;
using jellyfin::https::FrontPorts;
using tcp = asio::ip::tcp;

std::optional<std::string> header_of(const json& echo, std::string_view name) {
  for (const auto& h : echo["headers"])
    if (platform::http::iequals(h[0].get<std::string>(), name)) return h[1].get<std::string>();
  return std::nullopt;
}

// Whether a TCP connection to 127.0.0.1:port is accepted now.
bool accepts(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

// A WebSocket through the front, kept open on its own stream's executor.
struct OpenSocket {
  platform::http::StreamPtr stream;
  std::optional<ws::Socket> socket;
};

class Front : public FrontTest {
 protected:
  // Opens a WebSocket to the upstream's echo and checks one message.
  std::string open_socket(OpenSocket& out) {
    return io_.run([&]() -> asio::awaitable<std::string> {
      tcp::socket sock(co_await asio::this_coro::executor);
      boost::system::error_code ec;
      co_await sock.async_connect({asio::ip::address_v4::loopback(), port()},
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return "connect: " + ec.message();
      platform::tls::ClientOptions options;
      options.ca_pem = ca_.cert_pem();
      auto ctx = platform::tls::ClientContext::create(options);
      if (!ctx) co_return ctx.error();
      auto shaken = co_await platform::tls::connect(std::move(sock), *ctx, "127.0.0.1");
      if (!shaken) co_return "tls: " + shaken.error().error;
      auto s = co_await ws::connect(*shaken, fmt::format("127.0.0.1:{}", port()), "/socket");
      if (!s) co_return "upgrade: " + s.error();
      if (!co_await s->send_text("through the front")) co_return "send failed";
      auto m = co_await s->read();
      if (!m || m->data != "through the front") co_return "no echo";
      out.stream = *shaken;
      out.socket.emplace(std::move(*s));
      co_return "";
    }());
  }
  // Whether the socket still echoes (run on its stream's executor).
  bool still_echoes(OpenSocket& open) {
    auto task = [&]() -> asio::awaitable<bool> {
      if (!co_await open.socket->send_text("again")) co_return false;
      auto m = co_await open.socket->read();
      co_return m && m->kind == ws::Kind::text && m->data == "again";
    };
    auto future = asio::co_spawn(open.stream->get_executor(), task(), asio::use_future);
    if (future.wait_for(10s) != std::future_status::ready) return false;
    return future.get();
  }
};

TEST_F(Front, RequestsReachTheUpstreamAsHttpsFromTheRealPeer) {
  start_front();
  auto r = get("/echo/a%20b?x=1",
               "X-Forwarded-For: 192.0.2.1\r\nX-Real-IP: 192.0.2.2\r\nForwarded: for=192.0.2.3\r\n"
               "X-Forwarded-Proto: http\r\n");
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.status, 200u);
  auto j = json::parse(r.body);
  EXPECT_EQ(j["method"], "GET");
  EXPECT_EQ(j["target"], "/echo/a%20b?x=1");
  EXPECT_EQ(header_of(j, "x-forwarded-proto"), "https");
  // An IPv4 client on the dual-stack socket, as the listener reports it.
  EXPECT_EQ(header_of(j, "x-forwarded-for"), "::ffff:127.0.0.1");
  EXPECT_EQ(header_of(j, "x-forwarded-host"), "media.example:8920");
  EXPECT_EQ(header_of(j, "Host"), fmt::format("127.0.0.1:{}", echo_.port()));
  EXPECT_FALSE(header_of(j, "x-real-ip"));
  EXPECT_FALSE(header_of(j, "forwarded"));

  // An IPv6 client, with a body (curl).
  auto out = curl("/echo", "-X POST --data-binary payload", true);
  auto v6 = json::parse(out, nullptr, false);
  ASSERT_FALSE(v6.is_discarded()) << out;
  EXPECT_EQ(header_of(v6, "x-forwarded-for"), "::1");
  EXPECT_EQ(v6["method"], "POST");
  EXPECT_EQ(v6["body"], "payload");

  // Redirects come back as they are.
  auto redirect = get("/redirect");
  EXPECT_EQ(redirect.status, 302u);
  EXPECT_EQ(redirect.headers.get("Location").value_or(""), "/elsewhere");
}

TEST_F(Front, WebSocketEchoThroughTheTunnel) {
  start_front();
  OpenSocket open;
  ASSERT_EQ(open_socket(open), "");
  EXPECT_TRUE(still_echoes(open));
  EXPECT_EQ(echo_.open_sockets(), 1);
  open.stream->close();
  EXPECT_TRUE(wait_for([&] { return echo_.open_sockets() == 0; }, 20s));
}

TEST_F(Front, NothingListeningUpstreamIs502) {
  make_front().start(FrontPorts(std::in_place, 0, unused_port()));
  auto r = get("/web/index.html");
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(r.body, "Jellyfin is not reachable");
}

// A stop, or a move to another port, ends the front's connections: an idle
// keep-alive one is closed (or, after a stop, answered 404), a request in
// flight finishes, a WebSocket is cut, and the upstream sees nothing on the
// old port's connections afterwards.
TEST_F(Front, StopOrPortMoveEndsOpenConnectionsAndTunnels) {
  struct Row {
    std::string label;
    bool move;
  };
  for (const Row& row : {Row{"stop", false}, Row{"port moved", true}}) {
    SCOPED_TRACE(row.label);
    start_front();
    const auto seen_before = echo_.requests();
    auto idle = connect();
    ASSERT_EQ(get_on(*idle, "/echo").status, 200u);
    OpenSocket open;
    ASSERT_EQ(open_socket(open), "");
    auto busy = connect();
    ASSERT_TRUE(busy->send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
    // /echo, /socket, /slow
    ASSERT_TRUE(wait_for([&] { return echo_.requests() >= seen_before + 3; }));

    const std::uint16_t was = port();
    std::uint16_t moved_to = unused_port();
    while (moved_to == was) moved_to = unused_port();
    front_->start(row.move ? FrontPorts(std::in_place, moved_to, echo_.port()) : FrontPorts());
    EXPECT_FALSE(accepts(was));
    EXPECT_EQ(front_->running(), row.move);
    const auto seen_at_stop = echo_.requests();

    // The request in flight gets its answer, then the connection closes.
    auto finished = read_reply(*busy);
    EXPECT_EQ(finished.status, 200u);
    EXPECT_EQ(finished.body, "finished");
    EXPECT_TRUE(busy->wait_closed(3s));
    // The idle connection: closed, or a 404 from the proxy once its port is
    // gone, never the upstream.
    if (!row.move && idle->send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n")) {
      auto late = read_reply(*idle);
      if (late.complete) {
        EXPECT_EQ(late.status, 404u);
      }
    }
    EXPECT_TRUE(idle->wait_closed(3s));
    // The tunnel is closed once the grace period is over.
    EXPECT_TRUE(wait_for([&] { return !still_echoes(open); }, 6s));
    EXPECT_EQ(echo_.requests(), seen_at_stop);
    EXPECT_TRUE(wait_for([&] { return echo_.open_sockets() == 0; }, 20s));
    if (row.move) {
      EXPECT_EQ(port(), moved_to);
      EXPECT_EQ(get("/echo").status, 200u);
    }
  }
}

// The transitions of start: one row per call, in order.
TEST_F(Front, StartFollowsItsStateTable) {
  make_front();
  EchoUpstream second(io_);
  const std::uint16_t p1 = unused_port();
  std::uint16_t p2 = unused_port();
  while (p2 == p1) p2 = unused_port();
  // A port held by another listener (no address reuse).
  asio::io_context holder_io;
  auto holder =
      std::make_unique<tcp::acceptor>(holder_io, tcp::endpoint(asio::ip::address_v4::any(), 0), false);
  const std::uint16_t busy = holder->local_endpoint().port();
  const std::string busy_error =
      fmt::format("Couldn't listen on the Jellyfin HTTPS port {}: Address already in use", busy);

  enum class Upstream { first, second, none };
  struct Row {
    std::string label;
    FrontPorts ports;
    std::function<void()> before;
    std::optional<std::uint16_t> listening;
    std::optional<std::string> error;
    int listening_logs;  // new "Jellyfin HTTPS listening" lines
    int stopped_logs;
    int warn_logs;
    Upstream reaches;
  };
  const auto both = [](std::uint16_t p, std::uint16_t h) { return FrontPorts(std::in_place, p, h); };
  std::vector<Row> rows = {
      {"start", both(p1, echo_.port()), {}, p1, {}, 1, 0, 0, Upstream::first},
      {"same ports again", both(p1, echo_.port()), {}, p1, {}, 0, 0, 0, Upstream::first},
      {"new HTTP port", both(p1, second.port()), {}, p1, {}, 0, 0, 0, Upstream::second},
      {"new HTTPS port", both(p2, second.port()), {}, p2, {}, 1, 0, 0, Upstream::second},
      {"port taken", both(busy, echo_.port()), {}, std::nullopt, busy_error, 0, 0, 1, Upstream::none},
      {"port still taken", both(busy, echo_.port()), {}, std::nullopt, busy_error, 0, 0, 1, Upstream::none},
      {"stop while failed", std::nullopt, {}, std::nullopt, {}, 0, 0, 0, Upstream::none},
      {"port taken again", both(busy, echo_.port()), {}, std::nullopt, busy_error, 0, 0, 1, Upstream::none},
      {"freed: retried",
       both(busy, echo_.port()),
       [&] { holder.reset(); },
       busy,
       {},
       1,
       0,
       0,
       Upstream::first},
      {"stop", std::nullopt, {}, std::nullopt, {}, 0, 1, 0, Upstream::none},
      {"stop again", std::nullopt, {}, std::nullopt, {}, 0, 0, 0, Upstream::none},
      {"start after stop", both(p1, echo_.port()), {}, p1, {}, 1, 0, 0, Upstream::first},
  };
  std::unique_ptr<LineClient> kept;  // one keep-alive connection per listening port
  std::optional<std::uint16_t> kept_port;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    if (row.before) row.before();
    const auto seq = last_log_seq();
    const std::uint16_t old_port = port();
    front_->start(row.ports);
    EXPECT_EQ(front_->port(), row.listening);
    EXPECT_EQ(front_->running(), row.listening.has_value());
    EXPECT_EQ(front_->error(), row.error);
    EXPECT_EQ(log_count_since("Jellyfin HTTPS listening", seq), static_cast<std::size_t>(row.listening_logs));
    EXPECT_EQ(log_count_since("Jellyfin HTTPS stopped", seq), static_cast<std::size_t>(row.stopped_logs));
    EXPECT_EQ(log_count_since("Jellyfin HTTPS port", seq), static_cast<std::size_t>(row.warn_logs));
    for (const auto& e : log_entries_since("Jellyfin HTTPS port ", seq)) {
      EXPECT_EQ(e.level, log::Level::warn);
      EXPECT_EQ(e.message, fmt::format("Jellyfin HTTPS port port={} error=Address already in use", busy));
    }
    // The old port is closed by the time start returns when it changed.
    if (old_port != 0 && old_port != port()) {
      EXPECT_FALSE(accepts(old_port));
    }
    EXPECT_EQ(front_->upstream().ports.get(),
              row.ports ? std::optional<std::uint16_t>(row.ports->second) : std::nullopt);
    if (!row.listening) {
      kept.reset();
      kept_port.reset();
      continue;
    }
    // A connection kept from an earlier row on the same port was not cut.
    if (kept && kept_port == row.listening) {
      auto r = get_on(*kept, "/echo");
      EXPECT_EQ(r.status, 200u) << "the kept connection was cut";
    }
    auto r = get("/echo");
    ASSERT_EQ(r.status, 200u);
    const auto host = header_of(json::parse(r.body), "Host");
    EXPECT_EQ(host,
              fmt::format("127.0.0.1:{}", row.reaches == Upstream::first ? echo_.port() : second.port()));
    if (kept_port != row.listening) {
      kept = connect();
      kept_port = row.listening;
    }
  }
  front_->start(std::nullopt);
}

// A renewed certificate serves the next connection; an open one keeps the
// certificate it started with.
TEST_F(Front, NextConnectionGetsTheRenewedCertificate) {
  start_front();
  auto first = connect();
  EXPECT_EQ(first->peer_common_name(), "gen-0");
  ASSERT_EQ(get_on(*first, "/echo").status, 200u);
  install("gen-1");
  auto second = connect();
  EXPECT_EQ(second->peer_common_name(), "gen-1");
  EXPECT_EQ(get_on(*second, "/echo").status, 200u);
  EXPECT_EQ(get_on(*first, "/echo").status, 200u);
  EXPECT_EQ(first->peer_common_name(), "gen-0");
}

// The proxy never goes through a proxy of the environment: the requests and
// their Jellyfin tokens stay on the machine.
TEST_F(Front, EnvironmentProxySettingsAreIgnored) {
  asio::io_context stand_in_io;
  tcp::acceptor stand_in(stand_in_io, {asio::ip::address_v4::loopback(), 0});
  stand_in.non_blocking(true);
  const std::string proxy = fmt::format("http://127.0.0.1:{}", stand_in.local_endpoint().port());
  ScopedEnv env({{"HTTP_PROXY", proxy},
                 {"http_proxy", proxy},
                 {"HTTPS_PROXY", proxy},
                 {"https_proxy", proxy},
                 {"ALL_PROXY", proxy},
                 {"all_proxy", proxy},
                 {"NO_PROXY", ""},
                 {"no_proxy", ""}});
  start_front();
  auto r = get("/echo", "X-Emby-Token: secret-token\r\n");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(header_of(json::parse(r.body), "X-Emby-Token"), "secret-token");
  tcp::socket probe(stand_in_io);
  boost::system::error_code ec;
  stand_in.accept(probe, ec);
  EXPECT_EQ(ec, asio::error::would_block) << "the stand-in proxy was contacted";
}

}  // namespace
}  // namespace hostdesk::test

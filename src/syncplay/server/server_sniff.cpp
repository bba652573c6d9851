// The first look at an accepted connection: TLS (always HTTP inside), plain
// HTTP, or the Syncplay line protocol with its optional TLS upgrade.
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "logging/log.h"
#include "platform/runtime/awaitable_operators.h"
#include "platform/runtime/connection_executors.h"
#include "platform/runtime/runtime.h"
#include "platform/tls/stream.h"
#include "syncplay/room/room_server.h"
#include "syncplay/server/codec.h"
#include "syncplay/server/connection_tasks.h"
#include "syncplay/server/line_stream.h"
#include "syncplay/server/server.h"
#include "syncplay/server/session.h"
#include "syncplay/server/tls_connection.h"
#include "tls/certificate.h"

namespace hostdesk::syncplay {

namespace asio = boost::asio;
using namespace hostdesk::platform::awaitable_operators;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kLog = "syncplay::server";
constexpr std::size_t kHttpPeekBytes = 160;
constexpr std::string_view kWsPath = "/corvanith/ws";

// Built outside the coroutines: g++ 12 cannot keep initializer lists alive
// across a co_await.
const std::string& tls_answer(bool yes) {
  static const std::string t = encode_line(json{{"TLS", {{"startTLS", "true"}}}});
  static const std::string f = encode_line(json{{"TLS", {{"startTLS", "false"}}}});
  return yes ? t : f;
}

enum class FirstByte { tls, http, syncplay };

FirstByte classify(unsigned char b) {
  if (b == 0x16) return FirstByte::tls;
  if (b >= 'A' && b <= 'Z') return FirstByte::http;
  return FirstByte::syncplay;
}

std::shared_ptr<const tls::InstalledCertificate> current_cert(const ServerContext& ctx) {
  return ctx.certificates ? ctx.certificates->current() : nullptr;
}

void size_send_buffer(tcp::socket& s, std::string_view failure_text, const std::string& peer) {
  error_code ec;
  s.set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), ec);
  if (ec) log::debug(kLog, failure_text, {{"peer", peer}, {"error", ec.message()}});
}

std::shared_ptr<platform::tls::ServerContext> http_config(const tls::InstalledCertificate& cert) {
  static const std::vector<std::string> kAlpn = {"http/1.1"};
  return cert.server_config_with_alpn(kAlpn);
}

asio::awaitable<void> hand_to_router(ServerContext& ctx, HttpConnection conn) {
  if (!ctx.http_handoff) co_return;  // no router: dropping closes it
  co_await ctx.http_handoff(std::move(conn));
}

// What a non-blocking peek at the first byte found.
struct PeekNow {
  bool pending = false;               // nothing has arrived yet
  std::optional<unsigned char> byte;  // else: the byte, or none (ended or failed)
};

PeekNow peek_now(tcp::socket& s) {
  unsigned char b = 0;
  const auto n = ::recv(s.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 1) return {false, b};
  return {n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR), std::nullopt};
}

// Waits for the first byte without consuming it; none on time-out, error or end.
asio::awaitable<std::optional<unsigned char>> peek_first(tcp::socket& s, const platform::Clock& clock,
                                                         platform::MonoTime deadline) {
  // Clients speak first, so the byte is often there already, and otherwise
  // comes within moments: a plain timer that cancels the wait spares the
  // race of two tasks and the exception of the cancelled sleep.
  if (const PeekNow now = peek_now(s); !now.pending) co_return now.byte;
  if (&clock == &platform::system_clock()) {
    asio::steady_timer limit(s.get_executor(), deadline);
    // The timer's handler runs on the socket's executor, as this task does.
    auto waiting = std::make_shared<bool>(true);
    limit.async_wait([&s, waiting](error_code ec) {
      if (!ec && *waiting) s.cancel(ec);
    });
    for (;;) {
      auto [ec] = co_await s.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      const PeekNow now = ec ? PeekNow{} : peek_now(s);
      if (!now.pending) {
        *waiting = false;
        limit.cancel();
        co_return now.byte;
      }
    }
  }
  unsigned char b = 0;
  auto r = co_await (s.async_receive(asio::buffer(&b, 1), asio::socket_base::message_peek,
                                     asio::as_tuple(asio::use_awaitable)) ||
                     sleep_until(clock, deadline));
  if (r.index() == 1) co_return std::nullopt;
  auto [ec, n] = std::get<0>(r);
  if (ec || n == 0) co_return std::nullopt;
  co_return b;
}

// The opening of a Syncplay connection: the first line, and the TLS upgrade
// when it asks for one. The session's parameters, or nothing when the
// connection ends here. Apart from the session, so that what the opening
// needs is not kept for the connection's whole life.
asio::awaitable<std::optional<SessionParams>> syncplay_opening(tcp::socket socket, tcp::endpoint peer,
                                                               std::shared_ptr<ServerContext> ctx,
                                                               platform::MonoTime accepted_at) {
  const std::string peer_s = peer_text(peer);
  size_send_buffer(socket, "could not size the Syncplay send buffer", peer_s);
  const ConnId id = ctx->take_conn_id();
  log::debug(kLog, "Syncplay connection", {{"peer", peer_s}, {"id", id}});
  auto stream = std::make_shared<TcpLineStream>(std::move(socket));

  auto frame = co_await stream->next_frame(&ctx->clock, accepted_at + kHelloLimit);
  if (!frame) {
    log::debug(kLog, "Syncplay connection closed: no Hello within the time limit",
               {{"peer", peer_s}, {"id", id}, {"limit_secs", kHelloLimit.count()}});
    co_return std::nullopt;
  }
  if (std::holds_alternative<VoiceFrame>(*frame)) {
    log::error(kLog, "voice relay received a frame where a Syncplay JSON message was required");
    co_return std::nullopt;
  }
  auto* line = std::get_if<LineFrame>(&*frame);
  if (line == nullptr) co_return std::nullopt;
  auto obj = parse_object_line(line->text);
  if (!obj) co_return std::nullopt;

  SessionParams p;
  p.peer = peer;
  p.id = id;
  p.ctx = ctx;
  p.accepted_at = accepted_at;
  if (!obj->contains("TLS")) {
    p.stream = stream;
    p.first_line = std::move(*obj);
    co_return p;
  }
  const auto cert = current_cert(*ctx);
  if (!cert) {
    if (co_await stream->write_all(tls_answer(false), kWriteLimit)) co_return std::nullopt;
    p.stream = stream;
    co_return p;
  }
  if (co_await stream->write_all(tls_answer(true), kWriteLimit)) co_return std::nullopt;
  if (stream->buffered() > 0) {
    log::warn(kLog, "client sent data before the TLS handshake; dropping", {{"peer", peer_s}});
    co_return std::nullopt;
  }
  auto hs = co_await tls_server_handshake(stream->take_socket(), cert->server_config(), kTlsHandshakeLimit);
  if (hs.timed_out) {
    log::debug(kLog, "Syncplay TLS handshake timed out", {{"peer", peer_s}});
    co_return std::nullopt;
  }
  if (!hs.connection) {
    log::debug(kLog, "Syncplay TLS handshake failed", {{"peer", peer_s}, {"error", hs.error.message()}});
    co_return std::nullopt;
  }
  log::debug(kLog, "Syncplay TLS established", {{"peer", peer_s}});
  p.stream = make_tls_line_stream(std::move(hs.connection));
  p.tls = true;
  co_return p;
}

asio::awaitable<void> syncplay_connection(tcp::socket socket, tcp::endpoint peer,
                                          std::shared_ptr<ServerContext> ctx,
                                          platform::MonoTime accepted_at) {
  auto p = co_await syncplay_opening(std::move(socket), peer, std::move(ctx), accepted_at);
  if (!p) co_return;
  // The session goes on as a task of its own, and this one ends: the frames
  // of the accept and the opening are not kept for the connection's life.
  auto home = co_await asio::this_coro::executor;
  auto server = p->ctx;
  spawn_connection_task(server, home, device_flow(std::move(*p)));
}

// HTTPS or plain HTTP, by the first byte: handed to the router.
asio::awaitable<void> web_connection(tcp::socket socket, tcp::endpoint peer,
                                     std::shared_ptr<ServerContext> ctx, platform::MonoTime accepted_at,
                                     FirstByte kind) {
  const std::string peer_s = peer_text(peer);
  switch (kind) {
    case FirstByte::tls: {
      const auto cert = current_cert(*ctx);
      if (!cert) co_return;
      auto hs = co_await platform::tls::accept(
          std::move(socket), http_config(*cert), {},
          std::chrono::duration_cast<std::chrono::milliseconds>(kTlsHandshakeLimit));
      if (!hs) {
        if (hs.error().timed_out)
          log::debug(kLog, "HTTPS handshake timed out", {{"peer", peer_s}});
        else
          log::debug(kLog, "HTTPS handshake failed", {{"peer", peer_s}, {"error", hs.error().error}});
        co_return;
      }
      HttpConnection conn;
      conn.meta = {peer, true, accepted_at};
      conn.stream = std::move(*hs);
      co_await hand_to_router(*ctx, std::move(conn));
      co_return;
    }
    case FirstByte::http: {
      char buf[kHttpPeekBytes] = {};
      error_code ec;
      socket.non_blocking(true, ec);
      const std::size_t n =
          ec ? 0 : socket.receive(asio::buffer(buf, sizeof buf), asio::socket_base::message_peek, ec);
      socket.non_blocking(false, ec);
      if (n >= kWsPath.size() && std::string_view(buf, n).find(kWsPath) != std::string_view::npos)
        size_send_buffer(socket, "could not size the Syncplay WebSocket send buffer", peer_s);
      HttpConnection conn;
      conn.meta = {peer, false, accepted_at};
      conn.stream = platform::http::make_tcp_stream(std::move(socket));
      co_await hand_to_router(*ctx, std::move(conn));
      co_return;
    }
    case FirstByte::syncplay:
      co_return;
  }
}

// Where a web connection is served. Syncplay connections fill one
// connection thread before the next (ConnectionFill): many quiet ones share
// its wake-ups. A browser's or a proxy's connections each keep a thread busy
// while they last and come many at once, so they go to the runtime's
// connection threads in turn, as the HTTP server's own do. Empty when the
// connection stays where it is (no runtime, or its turn is this thread).
asio::any_io_executor web_home(const ServerContext& ctx, tcp::socket& socket) {
  auto target = platform::Runtime::connection_executor_for(ctx.executor);
  if (!target || &target.context() == &socket.get_executor().context()) return {};
  return target;
}

}  // namespace

// The Syncplay path keeps only this small frame (and its own) for the
// connection's life; the web paths' state lives in web_connection's.
asio::awaitable<void> handle_connection(tcp::socket socket, tcp::endpoint peer,
                                        std::shared_ptr<ServerContext> ctx, platform::MonoTime accepted_at) {
  bool vanilla = false;
  {
    auto lock = ctx->room_server->lock();
    vanilla = ctx->room_server->config().vanilla_mode;
  }
  if (vanilla) {
    co_await syncplay_connection(std::move(socket), peer, std::move(ctx), accepted_at);
    co_return;
  }
  const auto first = co_await peek_first(socket, ctx->clock, ctx->clock.now_mono() + kSniffLimit);
  if (!first) co_return;
  const FirstByte kind = classify(*first);
  if (kind == FirstByte::syncplay) {
    co_await syncplay_connection(std::move(socket), peer, std::move(ctx), accepted_at);
  } else if (auto home = web_home(*ctx, socket)) {
    // Nothing was read (the first byte was peeked), so the connection moves
    // as it came, and this task ends.
    auto server = ctx;
    spawn_connection_task(server, home,
                          web_connection(platform::move_socket(std::move(socket), home), peer, std::move(ctx),
                                         accepted_at, kind));
  } else {
    co_await web_connection(std::move(socket), peer, std::move(ctx), accepted_at, kind);
  }
}

}  // namespace hostdesk::syncplay

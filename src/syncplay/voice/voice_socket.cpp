/*
 * Accepts a WebSocket upgrade for a voice seat's token, then moves packets both ways between that
 * socket and the relay. The route handler takes the relay from the slot, checks the token and
 * starts a session that shares ownership of the relay. The session loop reads packets into the
 * relay, while a separate writer coroutine drains the socket's queue of copies; closing that queue
 * is what ends the writer. Dropped packets are counted in state shared with a timer coroutine,
 * which logs what the rate limit held back.
 */
#include "syncplay/voice/voice_socket.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "logging/log.h"
#include "platform/http/url.h"
#include "platform/runtime/timer.h"
#include "platform/ws/socket.h"
#include "syncplay/server/server.h"
#include "syncplay/voice/voice_relay.h"

namespace hostdesk::syncplay {

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
namespace ws = platform::ws;

constexpr std::string_view kLog = "syncplay::voice";
constexpr std::string_view kVoiceOff = "voice disabled on this server";
constexpr std::string_view kTokenRequired = "Voice token required";
constexpr std::string_view kTokenRejected = "Voice token rejected";
constexpr std::string_view kTokenMismatch = "voice relay dropped a legacy WebSocket frame: token mismatch";
constexpr std::string_view kSocketFailed = "voice relay legacy WebSocket failed";

// A client that goes without a Close frame (its TCP connection, or TLS
// without the closing alert, simply ends) has left, not failed.
bool plain_close(std::string_view error) { return error == "early eof" || error == "stream truncated"; }

// The socket's drop lines: the reader counts, a timer of the same
// connection logs the count once the window ends. Both run on the socket's
// executor, one at a time.
struct LegacyDrops {
  DropLog log;
  // True while a flush coroutine is waiting, so a burst of drops starts one timer, not one per
  // packet.
  bool armed = false;
};

// Shares ownership of the counter because it can wake after the session has ended; the session's
// final take_pending has then reset the count, so nothing is logged twice.
asio::awaitable<void> flush_legacy_drops(std::shared_ptr<LegacyDrops> drops, const platform::Clock& clock,
                                         platform::MonoTime due) {
  try {
    co_await platform::sleep_until(clock, due);
  } catch (const std::exception&) {
    // Disarmed on this path too, or later drops could never start another timer.
    drops->armed = false;
    co_return;
  }
  drops->armed = false;
  std::string_view reason;
  if (const auto n = drops->log.take_ended(clock.now_mono(), reason))
    log::warn(kLog, reason, {{"dropped", n}});
}

// Exactly 16 digits 0-9a-f, not all zero.
std::optional<std::uint64_t> parse_token(std::string_view t) {
  // Upper-case digits and shorter forms are refused: "00000000000000ff" gives 255, while "ff" and
  // "00000000000000FF" give nothing.
  if (t.size() != 16) return std::nullopt;
  std::uint64_t v = 0;
  for (const char ch : t) {
    int d = 0;
    if (ch >= '0' && ch <= '9')
      d = ch - '0';
    else if (ch >= 'a' && ch <= 'f')
      d = ch - 'a' + 10;
    else
      return std::nullopt;
    // Sixteen digits of four bits fill the 64 bits exactly, so the shift loses nothing.
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  if (v == 0) return std::nullopt;
  return v;
}

asio::awaitable<void> legacy_voice_writer(std::shared_ptr<LegacyVoiceQueue> queue,
                                          ws::Socket::Writer writer) {
  for (;;) {
    auto packet = co_await queue->pop();
    if (!packet) co_return;
    auto sent = co_await writer.send(ws::Message(ws::Kind::binary, std::string(**packet)));
    if (!sent) {
      log::error(kLog, "voice relay failed to write a frame on the legacy voice WebSocket");
      // Later pushes now fail instead of filling a queue that nobody drains; the session's read
      // loop carries on until its own read ends.
      queue->close();
      co_return;
    }
  }
}

asio::awaitable<void> legacy_voice_session(std::shared_ptr<VoiceRelay> relay, std::uint64_t token,
                                           ws::Socket socket) {
  auto queue = std::make_shared<LegacyVoiceQueue>();
  auto [reader, writer] = socket.split();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, legacy_voice_writer(queue, std::move(writer)), asio::detached);
  auto drops = std::make_shared<LegacyDrops>();
  // Stays empty until the relay has accepted a packet from this socket.
  std::optional<std::uint64_t> attachment;
  for (;;) {
    auto msg = co_await reader.read();
    if (!msg) {
      if (plain_close(msg.error()))
        log::debug(kLog, "voice relay legacy WebSocket closed without a Close frame",
                   {{"error", msg.error()}});
      else
        log::error(kLog, kSocketFailed, {{"error", msg.error()}});
      break;
    }
    if (msg->kind == ws::Kind::close) break;
    if (msg->kind != ws::Kind::binary) continue;
    std::optional<platform::MonoTime> flush_at;
    auto source = FrameSource::legacy_socket(queue, attachment, &drops->log);
    source.flush_at = &flush_at;
    const auto header = parse_yv1_header(msg->data);
    // The packet must carry the token this socket was opened with; a mismatch costs the frame, not
    // the connection.
    if (!header || *header != token) {
      relay->log_drop(kTokenMismatch, source);
    } else if (auto now = relay->validate_and_forward(msg->data, source)) {
      // A dropped packet returns nothing, which leaves the earlier attachment in place for the
      // detach after the loop.
      attachment = now;
    }
    if (flush_at && !drops->armed) {
      drops->armed = true;
      asio::co_spawn(ex, flush_legacy_drops(drops, relay->clock(), *flush_at), asio::detached);
    }
  }
  if (attachment) relay->detach_legacy(token, *attachment);
  std::string_view last;
  // Takes the remaining count without waiting for the window to end, as no further drop can
  // follow.
  if (const auto n = drops->log.take_pending(last); n != 0 && relay->diagnostics())
    log::warn(kLog, last, {{"dropped", n}});
  // Ends the writer; copies still queued for this socket are discarded.
  queue->close();
  socket.abort();
}

asio::awaitable<http::Response> voice_socket(std::shared_ptr<VoiceSlot> slot, http::Request& req) {
  // The query and the upgrade are checked first, as the toolkit's own
  // extractors would; then the relay and the token.
  auto query = http::read_query(req.query, {{"t"}, {"mode"}});
  if (!query) co_return http::query_rejection(query.error());
  if (auto refusal = ws::check_upgrade(req)) co_return std::move(*refusal);
  std::shared_ptr<VoiceRelay> relay;
  {
    // Held only to copy the pointer; the copy keeps the relay alive if the slot is emptied
    // meanwhile.
    std::lock_guard lk(slot->mutex);
    relay = slot->relay;
  }
  if (!relay || !relay->up()) co_return http::bare(404, std::string(kVoiceOff));
  auto t = query->find("t");
  const auto token = t == query->end() ? std::nullopt : parse_token(t->second);
  if (!token) co_return http::bare(401, std::string(kTokenRequired));
  if (!relay->has_token(*token)) co_return http::bare(401, std::string(kTokenRejected));
  co_return ws::upgrade(
      req, ws::Limits{.max_message = kLegacyVoiceMaxMessage},
      [relay, tok = *token](ws::Socket s) { return legacy_voice_session(relay, tok, std::move(s)); });
}

}  // namespace

http::Handler voice_socket_route(std::shared_ptr<VoiceSlot> slot) {
  return [slot](http::Request& req) { return voice_socket(slot, req); };
}

}  // namespace hostdesk::syncplay

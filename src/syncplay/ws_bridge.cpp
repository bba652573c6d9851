// The bridge between a WebSocket client and the Syncplay session: Text
// messages become lines, Binary messages voice frames, and back.

#include "syncplay/ws_bridge.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.h"
#include "syncplay/codec.h"
#include "syncplay/ws_bridge_stream.h"

namespace hostdesk::syncplay::mux {
namespace {

namespace asio = boost::asio;
namespace ws = platform::ws;
constexpr std::string_view kLog = "syncplay::mux";
constexpr std::chrono::seconds kSendLimit{15};

// Client to server: every Text message as lines, every Binary one as a
// voice frame, until the client closes or fails; then the session reads the
// end of its input.
asio::awaitable<void> ws_to_syncplay_writer(ws::Socket socket, std::shared_ptr<platform::PipeEnd> end) {
  for (;;) {
    auto m = co_await socket.read();
    if (!m || m->kind == ws::Kind::close) break;
    if (m->kind == ws::Kind::text) {
      std::string& t = m->data;
      while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.pop_back();
      t.push_back('\n');
      if (!co_await end->write_all(t)) break;
    } else if (m->kind == ws::Kind::binary) {
      auto frame = write_voice_frame(m->data);
      if (!frame) break;
      if (!co_await end->write_all(*frame)) {
        log::error(kLog, "voice relay failed to write a WebSocket voice frame onto the Syncplay connection");
        break;
      }
    }
  }
  end->shutdown_send();
}

asio::awaitable<bool> send_within(ws::Socket& s, ws::Message m) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, kSendLimit);
  auto r = co_await (s.send(std::move(m)) || timer.async_wait(asio::use_awaitable));
  co_return r.index() == 0 && std::get<0>(r).has_value();
}

}  // namespace

ws::Limits bridge_limits() {
  ws::Limits l;
  // Binary messages over the largest voice packet are refused when read.
  l.max_message = kMaxTextMessage;
  return l;
}

asio::awaitable<void> ws_bridge(ws::Socket socket, ConnectionEntry entry, platform::http::ConnMeta meta) {
  auto ex = co_await asio::this_coro::executor;
  auto [server_end, bridge_end] = platform::make_pipe(kBridgePipeBytes);
  auto server_stream = std::make_shared<PipeLineStream>(ex, std::move(server_end));
  auto bridge = std::make_shared<platform::PipeEnd>(std::move(bridge_end));

  auto session_done = std::make_shared<platform::Notify>();
  auto session = [entry, server_stream, meta, session_done]() -> asio::awaitable<void> {
    co_await entry(server_stream, meta.peer, meta.tls);
    server_stream->close();
    session_done->notify();
  };
  asio::co_spawn(ex, session(), asio::detached);

  auto reader_done = std::make_shared<platform::Notify>();
  auto reader = [socket, bridge, reader_done]() -> asio::awaitable<void> {
    co_await ws_to_syncplay_writer(socket, bridge);
    reader_done->notify();
  };
  asio::co_spawn(ex, reader(), asio::detached);

  // Server to client: one Text message per line, one Binary per voice frame.
  FrameDecoder decoder;
  std::string buf(kReadBufferBytes, '\0');
  bool ended = false;
  bool ok = true;
  while (ok) {
    auto r = decoder.next();
    if (!r && ended) r = decoder.finish();
    if (!r) {
      const std::size_t n = co_await bridge->read_some(buf.data(), buf.size());
      if (n == 0)
        ended = true;
      else
        decoder.feed(std::string_view(buf.data(), n));
      continue;
    }
    if (auto* line = std::get_if<LineFrame>(&*r)) {
      ok = co_await send_within(socket, ws::Message(ws::Kind::text, std::move(line->text)));
    } else if (auto* voice = std::get_if<VoiceFrame>(&*r)) {
      ok = co_await send_within(socket, ws::Message(ws::Kind::binary, std::move(voice->packet)));
    } else if (auto* err = std::get_if<ReadError>(&*r)) {
      log::error(kLog, "voice relay failed while reading the Syncplay WebSocket bridge",
                 {{"error", err->text}});
      break;
    } else {
      break;
    }
  }
  if (ok) co_await send_within(socket, ws::Message(ws::Kind::close, {}));
  // The session must see the end of its input even when the client is still there.
  bridge->close();
  socket.abort();
  co_await reader_done->wait();
  co_await session_done->wait();
}

}  // namespace hostdesk::syncplay::mux

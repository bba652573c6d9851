// The bridge between a WebSocket client and the Syncplay session: Text
// messages become lines, Binary messages voice frames, and back.

#include "syncplay/mux/ws_bridge.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <vector>

#include "logging/log.h"
#include "platform/runtime/awaitable_operators.h"
#include "platform/runtime/sync.h"
#include "syncplay/server/codec.h"
#include "syncplay/mux/ws_bridge_stream.h"

namespace hostdesk::syncplay::mux {
namespace {

namespace asio = boost::asio;
namespace ws = platform::ws;
constexpr std::string_view kLog = "syncplay::mux";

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
  using namespace hostdesk::platform::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, kWsSendLimit);
  auto r = co_await (s.send(std::move(m)) || timer.async_wait(asio::use_awaitable));
  co_return r.index() == 0 && std::get<0>(r).has_value();
}

}  // namespace

asio::awaitable<void> ws_client_writer(ws::Socket socket, OutboundReceiver rx, const platform::Clock& clock) {
  auto wake = std::make_shared<platform::Notify>();
  rx.set_waker([wake] { wake->notify(); });
  // Lines wait in `lines`, each one message; the voice frames wait in the
  // outbox, which applies the voice rules.
  Outbox voice;
  std::deque<std::shared_ptr<const std::string>> lines;
  std::vector<OutFrame> ready;
  bool closing = false;
  bool ok = true;
  while (ok) {
    // Taken from the queue only once the lines in hand are out, so the text
    // held here never passes what the queue itself allows.
    if (lines.empty() && !closing) {
      ready.clear();
      rx.pop_ready(ready);
      for (auto& f : ready) {
        if (f.kind == OutFrame::Kind::line) {
          lines.push_back(std::move(f.bytes));
        } else if (f.kind == OutFrame::Kind::voice) {
          voice.push_voice(std::move(f.bytes), f.queued_at);
        } else {
          closing = true;  // pop_ready stops at the close
        }
      }
      voice.note_dropped(rx.take_dropped_voice());
    }
    if (!lines.empty()) {
      // Messages are built before the co_await: g++ 12 mishandles
      // temporaries inside one.
      ws::Message m(ws::Kind::text, lines.front() ? *lines.front() : std::string());
      lines.pop_front();
      ok = co_await send_within(socket, std::move(m));
      continue;
    }
    if (closing) break;
    auto next = voice.pop_batch(clock.now_mono());
    voice.note_dropped(voice.take_dropped_recent());
    if (next) {
      ws::Message m(ws::Kind::binary, *next->packet);
      ok = co_await send_within(socket, std::move(m));
      continue;
    }
    if (rx.finished()) break;
    if (rx.empty()) co_await wake->wait();
  }
  if (voice.dropped_total() != 0)
    log::info(kLog, "voice frames dropped for a WebSocket client that couldn't keep up",
              {{"dropped", voice.dropped_total()}});
  if (ok) {
    ws::Message close(ws::Kind::close, {});
    co_await send_within(socket, std::move(close));
  }
}

ws::Limits bridge_limits() {
  ws::Limits l;
  // Binary messages over the largest voice packet are refused when read.
  l.max_message = kMaxTextMessage;
  return l;
}

asio::awaitable<void> ws_bridge(ws::Socket socket, ConnectionEntry entry, platform::http::ConnMeta meta,
                                const platform::Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  auto [server_end, bridge_end] = platform::make_pipe(kBridgePipeBytes);
  auto server_stream = std::make_shared<PipeLineStream>(ex, std::move(server_end));
  auto bridge = std::make_shared<platform::PipeEnd>(std::move(bridge_end));

  auto session_done = std::make_shared<platform::Notify>();
  auto session = [entry, server_stream, meta, session_done]() -> asio::awaitable<void> {
    co_await entry(server_stream, meta);
    server_stream->close();
    session_done->notify();
  };
  asio::co_spawn(ex, session(), asio::detached);

  auto queue = OutboundQueue::make(meta.peer.address().to_string());
  auto writer_done = std::make_shared<platform::Notify>();
  auto writer = [socket, rx = std::move(queue.receiver), writer_done,
                 &clock]() mutable -> asio::awaitable<void> {
    co_await ws_client_writer(socket, std::move(rx), clock);
    writer_done->notify();
  };
  asio::co_spawn(ex, writer(), asio::detached);
  OutboundSender out = std::move(queue.sender);

  auto reader_done = std::make_shared<platform::Notify>();
  auto reader = [socket, bridge, reader_done]() -> asio::awaitable<void> {
    co_await ws_to_syncplay_writer(socket, bridge);
    reader_done->notify();
  };
  asio::co_spawn(ex, reader(), asio::detached);

  // Server to client: every line and voice frame onto the writer's queue,
  // which never waits; a slow client costs voice frames, never lines.
  FrameDecoder decoder;
  std::string buf(kReadBufferBytes, '\0');
  bool ended = false;
  for (;;) {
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
      if (!out.push(OutFrame::line(std::move(line->text)))) break;
    } else if (auto* voice = std::get_if<VoiceFrame>(&*r)) {
      if (!out.push(OutFrame::voice(std::move(voice->packet), clock.now_mono()))) {
        log::error(kLog, "voice relay failed to send a frame on the Syncplay WebSocket");
        break;
      }
    } else if (auto* err = std::get_if<ReadError>(&*r)) {
      log::error(kLog, "voice relay failed while reading the Syncplay WebSocket bridge",
                 {{"error", err->text}});
      break;
    } else {
      break;
    }
  }
  out.send_close();
  out = OutboundSender();
  // The session must see the end of its input even when the client is still there.
  bridge->close();
  co_await writer_done->wait();
  socket.abort();
  co_await reader_done->wait();
  co_await session_done->wait();
}

}  // namespace hostdesk::syncplay::mux

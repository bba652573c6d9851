#include "syncplay/server/session.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.h"
#include "platform/runtime/awaitable_operators.h"
#include "platform/runtime/connection_fill.h"
#include "platform/runtime/timer.h"
#include "syncplay/devices/devices_store.h"
#include "syncplay/room/room_server.h"
#include "syncplay/server/codec.h"
#include "syncplay/server/connection_tasks.h"
#include "syncplay/server/line_stream.h"
#include "syncplay/server/outbound.h"
#include "syncplay/server/server.h"
#include "syncplay/server/state_input.h"
#include "syncplay/server/writer.h"
#include "syncplay/voice/voice_relay.h"

namespace hostdesk::syncplay {

namespace asio = boost::asio;
using namespace hostdesk::platform::awaitable_operators;

namespace {

constexpr std::string_view kLog = "syncplay::server";
constexpr std::chrono::seconds kRepeatReportInterval{60};

const json& tls_false_line() {
  static const json v = {{"TLS", {{"startTLS", "false"}}}};
  return v;
}

void send_error_line(const OutboundSender& s, std::string_view text) {
  s.send_json(json{{"Error", {{"message", text}}}});
  s.send_close();
}

std::string hello_username(const json& hello) {
  if (!hello.is_object()) return {};
  auto it = hello.find("username");
  if (it == hello.end() || !it->is_string()) return {};
  return std::string(trim_unicode(it->get_ref<const std::string&>()));
}

// How a received object was handled.
enum class Step { go_on, end };

asio::awaitable<void> flush_voice_drops(std::weak_ptr<ServerContext> weak, const platform::Clock& clock,
                                        ConnId id, platform::MonoTime due, std::shared_ptr<bool> armed) {
  try {
    co_await platform::sleep_until(clock, due);
  } catch (const std::exception&) {
    *armed = false;
    co_return;
  }
  *armed = false;
  auto ctx = weak.lock();
  if (!ctx) co_return;
  std::shared_ptr<VoiceRelay> relay;
  {
    std::lock_guard lock(ctx->voice_slot.mutex);
    relay = ctx->voice_slot.relay;
  }
  if (relay) relay->flush_connection_drops(id);
}

class Session {
 public:
  Session(SessionParams p, OutboundSender sender, std::shared_ptr<WriterState> writer)
      : p_(std::move(p)),
        ctx_(*p_.ctx),
        rs_(*ctx_.room_server),
        sender_(std::move(sender)),
        writer_(std::move(writer)),
        peer_(peer_text(p_.peer)),
        early_frames_("voice relay received a frame before login on the Syncplay connection", peer_),
        voice_off_("voice relay received a frame but voice is disabled (voice disabled on this server)",
                   peer_) {}

  asio::awaitable<void> run() {
    if (p_.first_line) {
      json first = std::move(*p_.first_line);
      p_.first_line.reset();
      if (co_await on_object(std::move(first)) == Step::end) co_return;
    }
    const auto hello_deadline = p_.accepted_at + kHelloLimit;
    // The connection waits in this loop for its whole life: what needs no
    // waiting is done in on_frame, so this frame stays small.
    while (true) {
      std::optional<ReadResult> frame;
      if (!logged_in_)
        frame = co_await p_.stream->next_frame(&ctx_.clock, hello_deadline);
      else
        frame = co_await p_.stream->next_frame();
      std::optional<json> obj;
      if (on_frame(frame, obj) == Step::end) co_return;
      if (obj && co_await on_object(std::move(*obj)) == Step::end) co_return;
      if (seat_.on_event([this] { return ctx_.clock.now_mono(); }, writer_->parked && !writer_->ended)) {
        moving_ = true;
        co_return;
      }
    }
  }

  // run() returned to move the connection to another thread (hand_over).
  bool moving() const { return moving_; }

  // Moves the connection where run() found it should go: the writer leaves
  // first (it is parked: nothing of its own to write), then the stream
  // moves, and the writer and the session go on there, in that order, so
  // that what was queued meanwhile goes out first. False when the stream
  // could not move (it is closed then): the session ends here.
  asio::awaitable<bool> hand_over(std::shared_ptr<Session> self) {
    moving_ = false;
    recall_writer(*writer_);
    co_await writer_->done->wait();
    OutboundReceiver rx = std::move(*writer_->handed_back);
    writer_->handed_back.reset();
    const bool moved = p_.stream->move_to(seat_.target());
    const auto ex = p_.stream->get_executor();
    seat_.moved_to(ex);
    asio::co_spawn(ex, run_writer(p_.stream, std::move(rx), peer_, ctx_.clock, writer_), asio::detached);
    if (!moved) {
      log::debug(kLog, "Syncplay connection could not move to another thread", {{"peer", peer_}});
      co_return false;
    }
    // A server that is stopping takes no new task: the session ends here.
    if (!spawn_connection_task(p_.ctx, ex, serve(std::move(self)))) end_now();
    co_return true;
  }

  // The connection's task on its thread, until it ends or moves on.
  static asio::awaitable<void> serve(std::shared_ptr<Session> s) {
    bool aborted = false;
    try {
      co_await s->run();
    } catch (const std::exception&) {
      aborted = true;
    }
    if (aborted) {
      s->end_now();
      co_return;
    }
    if (s->moving()) {
      std::optional<bool> moved;
      try {
        moved = co_await s->hand_over(s);
      } catch (const std::exception&) {
      }
      if (!moved) {
        s->end_now();
        co_return;
      }
      if (*moved) co_return;
    }
    try {
      co_await s->end();
    } catch (const std::exception&) {
      s->end_now();
    }
  }

  // The parts of the end that need no waiting; also run when aborted.
  void end_now() {
    if (ended_) return;
    ended_ = true;
    early_frames_.flush();
    voice_off_.flush();
    bool was_client = false;
    bool effects = false;
    {
      OutboundFlushScope flush;
      auto lock = rs_.lock();
      was_client = rs_.has_client(p_.id);
      rs_.remove_client(p_.id);
      effects = rs_.has_effects();
    }
    if (effects) ctx_.effects();
    if (was_client) ctx_.changed();
    sender_ = OutboundSender();
  }

  asio::awaitable<void> end() {
    end_now();
    if (writer_->ended) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(kWriterDrainLimit);
    auto r = co_await (writer_->done->wait() || t.async_wait(asio::use_awaitable));
    if (r.index() == 1 && !writer_->ended) p_.stream->close();  // abort the writer
  }

 private:
  // One frame read (nothing: the Hello did not come in time). A line that
  // is not a State goes back in `obj`, for on_object.
  Step on_frame(std::optional<ReadResult>& frame, std::optional<json>& obj) {
    if (!frame) {
      log::debug(kLog, "Syncplay connection closed: no Hello within the time limit",
                 {{"peer", peer_}, {"id", p_.id}, {"limit_secs", kHelloLimit.count()}});
      return Step::end;
    }
    if (writer_->ended) return Step::end;
    if (auto* line = std::get_if<LineFrame>(&*frame)) {
      // Most lines are a client's State: read without a JSON tree.
      if (logged_in_) {
        if (auto state = parse_state_line(line->text)) return state_step(*state);
      }
      obj = parse_object_line(line->text);
      if (!obj) {
        log::error(kLog, "Syncplay connection sent a line that is not a JSON object", {{"peer", peer_}});
        return Step::end;
      }
      return Step::go_on;
    }
    if (auto* voice = std::get_if<VoiceFrame>(&*frame)) {
      on_voice(std::move(voice->packet));
      return Step::go_on;
    }
    if (std::holds_alternative<EndOfStream>(*frame)) return Step::end;
    const auto& err = std::get<ReadError>(*frame);
    if (writer_->ended) return Step::end;  // the writer cancelled our read
    if (err.kind == ReadErrorKind::invalid_data)
      log::error(kLog, "voice relay error on the Syncplay connection",
                 {{"peer", peer_}, {"error", err.text}});
    else
      log::debug(kLog, "Syncplay connection error", {{"peer", peer_}, {"error", err.text}});
    return Step::end;
  }

  asio::awaitable<Step> on_object(json obj) {
    if (!logged_in_) co_return co_await login_step(std::move(obj));
    co_return message_step(obj);
  }

  asio::awaitable<Step> login_step(json obj) {
    if (obj.contains("TLS")) {
      sender_.send_json(tls_false_line());
      co_return Step::go_on;
    }
    auto hello_it = obj.find("Hello");
    if (hello_it == obj.end()) {
      send_error_line(sender_, "You must be known to server before sending this command");
      co_return Step::end;
    }
    login_line_ = std::move(obj);
    const json& hello = login_line_["Hello"];
    Admission adm;
    {
      auto lock = rs_.lock();
      adm = rs_.admission_error(hello, ctx_.device_store != nullptr);
    }
    std::optional<std::string> fingerprint;
    if (auto* refuse = std::get_if<Refuse>(&adm)) {
      log::debug(kLog, "Syncplay Hello rejected", {{"peer", peer_}, {"error", refuse->text}});
      send_error_line(sender_, refuse->text);
      co_return Step::end;
    }
    if (auto* need = std::get_if<NeedDeviceHandshake>(&adm)) {
      if (!ctx_.device_store || !ctx_.device_handshake) {
        send_error_line(sender_, "Device authentication failed");
        co_return Step::end;
      }
      DeviceHandshakeRequest req;
      req.access = need->access;
      req.hello = &hello;
      req.peer = p_.peer;
      req.sender = sender_;
      req.store = ctx_.device_store;
      req.room_server = ctx_.room_server;
      req.change_hook = ctx_.change_hook;
      req.stream = p_.stream.get();
      req.clock = &ctx_.clock;
      const DeviceOutcome out = co_await ctx_.device_handshake(std::move(req));
      if (!out.admit) co_return Step::end;
      fingerprint = out.fingerprint;
    }
    Result<void> hello_result;
    bool effects = false;
    {
      OutboundFlushScope flush;
      auto lock = rs_.lock();
      hello_result = rs_.handle_hello(p_.id, hello, sender_, fingerprint, now_secs(ctx_.clock),
                                      canonical_peer(p_.peer).address().to_string());
      effects = rs_.has_effects();
    }
    if (!hello_result) {
      log::debug(kLog, "Syncplay Hello rejected", {{"peer", peer_}, {"error", hello_result.error()}});
      send_error_line(sender_, hello_result.error());
      co_return Step::end;
    }
    logged_in_ = true;
    // A plain connection on a runtime's connection thread may later move to
    // another one (ConnectionFill).
    if (ctx_.fill && p_.stream->can_move())
      seat_ = platform::ConnectionSeat(ctx_.fill.get(), p_.stream->get_executor(), ctx_.clock.now_mono());
    if (fingerprint && ctx_.device_store) ctx_.device_store->mark_seen(*fingerprint, hello_username(hello));
    log::debug(kLog, "Syncplay client logged in",
               {{"peer", peer_}, {"tls", p_.tls}, {"device", fingerprint.value_or("")}});
    if (effects) ctx_.effects();
    ctx_.changed();
    // Whatever else the login line carried is dispatched as one message.
    json rest = json::object();
    for (auto it = login_line_.begin(); it != login_line_.end(); ++it)
      if (it.key() != "Hello") rest[it.key()] = it.value();
    login_line_ = json();
    if (!rest.empty()) {
      bool keep = false;
      {
        OutboundFlushScope flush;
        auto lock = rs_.lock();
        keep = rs_.handle_message(p_.id, rest, now_secs(ctx_.clock));
        effects = rs_.has_effects();
      }
      if (effects) ctx_.effects();
      if (!keep) co_return Step::end;
    }
    co_return Step::go_on;
  }

  Step message_step(const json& obj) {
    if (obj.contains("TLS")) sender_.send_json(tls_false_line());
    return dispatch([&](double now) { return rs_.handle_message(p_.id, obj, now); });
  }

  Step state_step(const StateInput& state) {
    return dispatch([&](double now) { return rs_.handle_state_line(p_.id, state, now); });
  }

  // One message under the lock; the watcher is woken only when the room
  // summaries changed.
  template <class Handle>
  Step dispatch(Handle&& handle) {
    bool keep = false;
    bool changed = false;
    bool effects = false;
    {
      // Lines for idle connections go out once the lock is let go.
      OutboundFlushScope flush(&ctx_.flush_helper);
      auto lock = rs_.lock();
      const auto before = rs_.summary_version();
      keep = handle(now_secs(ctx_.clock));
      changed = keep && rs_.summary_version() != before;
      effects = rs_.has_effects();
    }
    if (effects) ctx_.effects();
    if (changed) ctx_.changed();
    return keep ? Step::go_on : Step::end;
  }

  void on_voice(std::string packet) {
    if (!logged_in_) {
      early_frames_.hit(ctx_.clock.now_mono());
      return;
    }
    bool relay = false;
    {
      std::lock_guard lock(ctx_.voice_slot.mutex);
      relay = ctx_.voice_slot.relay != nullptr;
    }
    if (!relay || !ctx_.voice_ingest) {
      voice_off_.hit(ctx_.clock.now_mono());
      return;
    }
    if (auto due = ctx_.voice_ingest(ctx_.voice_slot, p_.id, sender_, std::move(packet)))
      arm_drop_flush(*due);
  }

  // The relay held back drop lines of this connection: they are logged when
  // their window ends, by a timer of this connection (on its executor).
  void arm_drop_flush(platform::MonoTime due) {
    if (*drop_flush_armed_) return;
    *drop_flush_armed_ = true;
    asio::co_spawn(p_.stream->get_executor(),
                   flush_voice_drops(p_.ctx, ctx_.clock, p_.id, due, drop_flush_armed_), asio::detached);
  }

  SessionParams p_;
  ServerContext& ctx_;
  RoomServer& rs_;
  OutboundSender sender_;
  std::shared_ptr<WriterState> writer_;
  std::string peer_;
  bool logged_in_ = false;
  bool ended_ = false;
  bool moving_ = false;  // run() returned to move the connection
  json login_line_;
  RepeatedLog early_frames_;
  RepeatedLog voice_off_;
  std::shared_ptr<bool> drop_flush_armed_ = std::make_shared<bool>(false);
  platform::ConnectionSeat seat_;
};

}  // namespace

void RepeatedLog::hit(platform::MonoTime now) {
  if (!logged_) {
    logged_ = true;
    last_report_ = now;
    log::error(kLog, message_, {{"peer", peer_}});
    return;
  }
  ++suppressed_;
  if (now - last_report_ >= kRepeatReportInterval) {
    last_report_ = now;
    flush();
  }
}

void RepeatedLog::flush() {
  if (suppressed_ == 0) return;
  log::error(kLog, fmt::format("{} (repeated)", message_), {{"peer", peer_}, {"count", suppressed_}});
  suppressed_ = 0;
}

// Not a coroutine itself: a connection's life costs the frames of its task
// and its writer, and no frame around them.
asio::awaitable<void> device_flow(SessionParams params) {
  const std::string peer = peer_text(params.peer);
  auto q = OutboundQueue::make(peer);
  auto wstate = std::make_shared<WriterState>();
  wstate->done = std::make_shared<platform::Notify>();
  // The writer is not part of the connection task: it outlives an aborted
  // session long enough to write what was queued before a close. A task
  // that never starts drops the session, and with it the last sender: the
  // writer then ends too.
  asio::co_spawn(params.stream->get_executor(),
                 run_writer(params.stream, std::move(q.receiver), peer, params.ctx->clock, wstate),
                 asio::detached);
  return Session::serve(std::make_shared<Session>(std::move(params), std::move(q.sender), std::move(wstate)));
}

namespace {
asio::awaitable<void> ws_connection(std::weak_ptr<ServerContext> weak, std::shared_ptr<LineStream> stream,
                                    platform::http::ConnMeta meta) {
  auto ctx = weak.lock();
  if (!ctx) co_return;
  const ConnId id = ctx->take_conn_id();
  const auto peer = canonical_peer(meta.peer);
  log::debug(kLog, "Syncplay WebSocket connection",
             {{"peer", peer_text(peer)}, {"id", id}, {"tls", meta.tls}});
  SessionParams p;
  p.stream = std::move(stream);
  p.peer = peer;
  p.id = id;
  p.tls = meta.tls;
  // The upgrade does not restart the Hello limit: a connection that spent
  // its time on HTTP requests first has that much less left.
  p.accepted_at = meta.accepted_at.value_or(ctx->clock.now_mono());
  p.ctx = std::move(ctx);
  co_await device_flow(std::move(p));
}
}  // namespace

ConnectionEntry make_connection_entry(std::weak_ptr<ServerContext> weak) {
  return [weak](std::shared_ptr<LineStream> stream, platform::http::ConnMeta meta) {
    return ws_connection(weak, std::move(stream), std::move(meta));
  };
}

}  // namespace hostdesk::syncplay

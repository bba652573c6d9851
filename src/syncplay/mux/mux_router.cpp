// Building the shared-port router and serving the connections the listener
// hands over.

#include <utility>

#include "logging/log.h"
#include "platform/http/server.h"
#include "platform/runtime/sync.h"
#include "syncplay/mux/mux.h"
#include "syncplay/mux/mux_mal.h"

namespace hostdesk::syncplay::mux {
namespace {

constexpr std::string_view kLog = "syncplay::mux";

// What the hand-off reaches while the router's serve task runs; gone with it.
struct Door {
  std::shared_ptr<http::Server> server;
};

// Holds the door open until the task is aborted (the task ends only with its
// server).
boost::asio::awaitable<void> serve([[maybe_unused]] std::shared_ptr<Door> door) {
  platform::Notify never;
  co_await never.wait();
}

}  // namespace

void SyncplaySlot::fill(ConnectionEntry entry) {
  std::lock_guard lock(mutex_);
  if (!entry_) entry_ = std::move(entry);
}

std::optional<ConnectionEntry> SyncplaySlot::get() const {
  std::lock_guard lock(mutex_);
  return entry_;
}

http::Response text_response(unsigned status, std::string_view text) {
  return http::bare(status, std::string(text));
}

http::Router build_router(const StatePtr& state, const MuxOptions& options) {
  http::Router r;
  r.get("/corvanith/info", [state](http::Request&) { return server_info(*state); });
  r.get("/corvanith/ws", [state](http::Request& req) { return syncplay_socket(*state, req); });
  if (options.voice_route) {
    r.get("/corvanith/voice", options.voice_route);
  } else {
    r.get("/corvanith/voice", [](http::Request&) -> boost::asio::awaitable<http::Response> {
      co_return text_response(404, kVoiceOff);
    });
  }
  if (options.mount_relay) options.mount_relay(r, state);
  mount_mal_routes(r, state);
  r.fallback([state](http::Request& req) { return media_passthrough(*state, req); }, {},
             {.body = http::BodyMode::stream});
  // The routes that read a body (upload, MyAnimeList, the pass-through)
  // stream it with their own limits; every other route skips a body it was
  // sent and answers 413 past a small bound, so no request holds memory for
  // a body that nothing reads.
  r.default_body_mode(http::BodyMode::discard);
  r.use(vanilla_guard(state)).use(cors_guard(state));
  return r;
}

RouterParts router(const RouterArgs& args, MuxOptions options) {
  auto state = std::make_shared<MuxState>();
  state->room_server = args.room_server;
  state->services = options.services;
  state->syncplay_slot = std::make_shared<SyncplaySlot>();
  state->mal = std::make_shared<MalProxy>(options.mal);

  auto routes = std::make_shared<const http::Router>(build_router(state, options));
  http::ServerOptions server_options;
  server_options.http2 = true;  // prior knowledge; TLS offers only http/1.1 in ALPN
  auto server = http::Server::create(routes, server_options);
  auto door = std::make_shared<Door>(Door{std::move(server)});

  RouterParts parts;
  // The connection is served from here, on the thread that holds it: a
  // queue to the serve task would cost every connection two thread hops and
  // never fills, as handing over takes no time. Once the serve task is gone
  // the connection is dropped, which closes it.
  parts.handoff = [weak = std::weak_ptr<Door>(door)](HttpConnection c) -> boost::asio::awaitable<bool> {
    auto open = weak.lock();
    if (!open || !c.stream) co_return false;
    open->server->serve(std::move(c.stream), c.meta);
    co_return true;
  };
  parts.serve = TaskHandle::spawn(options.executor, serve(std::move(door)), kLog);
  parts.fill_slot = [slot = state->syncplay_slot](ConnectionEntry e) { slot->fill(std::move(e)); };
  return parts;
}

}  // namespace hostdesk::syncplay::mux

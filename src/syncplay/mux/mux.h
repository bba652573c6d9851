#pragma once
// The HTTP side of the Syncplay port: the router with its routes under
// "/corvanith/", the guards around all of it, the media pass-through for
// every other path, and the hand-off that serves the connections the
// listener passes on as HTTP connections while the router's serve task runs.
//
// The orchestrator mounts it through ServerStartOptions::make_router:
//
//   options.make_router = [&](const syncplay::RouterArgs& args) {
//     syncplay::mux::MuxOptions m;
//     m.services.jellyfin = jellyfin_target;   // net::proxy::Upstream
//     m.services.plex = plex_target;
//     m.mount_relay = relay_routes;            // GET files / PUT upload
//     m.voice_route = voice_handler;           // GET /corvanith/voice
//     return syncplay::mux::router(args, std::move(m));
//   };
//
// Request order: vanilla guard, then the CORS guard, then the route.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/proxy.h"
#include "platform/clock.h"
#include "platform/http/message.h"
#include "platform/http/router.h"
#include "platform/version.h"
#include "syncplay/server/server_start.h"
#include "syncplay/server/session.h"

namespace hostdesk::syncplay {
class RoomServer;
}

namespace hostdesk::syncplay::mux {

namespace http = platform::http;

inline constexpr std::string_view kProduct = "CorvanithHostdesk";
inline constexpr std::string_view kVersion = platform::kProgramVersion;
inline constexpr std::string_view kUserAgent = platform::kProgramUserAgent;

// The texts of this port's answers.
inline constexpr std::string_view kNotFound = "Not found";
inline constexpr std::string_view kOriginRefused = "This web page isn't allowed to use this server";
inline constexpr std::string_view kServerStarting = "The server is starting";
inline constexpr std::string_view kVoiceOff = "voice disabled on this server";

// The local media servers the pass-through may forward to.
struct MuxServices {
  std::shared_ptr<const net::proxy::Upstream> jellyfin;
  std::shared_ptr<const net::proxy::Upstream> plex;
};

// The WebSocket door of the Syncplay server, filled once the server exists.
class SyncplaySlot {
 public:
  void fill(ConnectionEntry entry);
  // A copy of the entry, or nothing while the server has not filled it.
  std::optional<ConnectionEntry> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<ConnectionEntry> entry_;
};

class MalProxy;

// What every handler of the router reads. Shared, never changed after the
// router is built (the slot and the proxy have their own locks).
struct MuxState {
  std::weak_ptr<RoomServer> room_server;
  MuxServices services;
  std::shared_ptr<SyncplaySlot> syncplay_slot;
  std::shared_ptr<MalProxy> mal;
};
using StatePtr = std::shared_ptr<const MuxState>;

// Where the MyAnimeList proxy sends its requests (tests point them at
// loopback stand-ins).
struct MalEndpoints {
  std::string token_url = "https://myanimelist.net/v1/oauth2/token";
  std::string api_base = "https://api.myanimelist.net/v2";
  // Where the client's blocking transfers run; unset = the runtime's pool.
  boost::asio::any_io_executor blocking_executor;
  // The clock of the rate limits.
  const platform::Clock* clock = &platform::system_clock();
};

struct MuxOptions {
  // Where the serve task runs (the Syncplay server's executor).
  boost::asio::any_io_executor executor;
  MuxServices services;
  MalEndpoints mal;
  // Mounts the file relay's routes (GET "/corvanith/files/{id}", PUT
  // "/corvanith/upload/{id}"); called once while the router is built, after
  // the voice route and before the MyAnimeList routes.
  std::function<void(http::Router&, const StatePtr&)> mount_relay;
  // The handler of GET "/corvanith/voice"; without one the route answers
  // 404 "voice disabled on this server".
  http::Handler voice_route;
};

// The shared-port response helper: exactly this status and text, no header.
http::Response text_response(unsigned status, std::string_view text);

// ---- Guards ----

// True for exactly "true" in any ASCII case.
bool is_true(std::optional<std::string_view> value);
// The normal form of a web origin (trimmed, trailing slashes removed,
// lower-cased, scheme http or https and a plain host[:port]); nothing when
// the text is not an acceptable origin.
std::optional<std::string> normalize_origin(std::string_view text);
// True when the normalised origin is on the running server's origin list.
bool origin_allowed(const std::weak_ptr<RoomServer>& room_server, std::string_view origin);
// True when the header value holds only TAB and bytes 0x20..0x7E.
bool is_header_text(std::string_view value);

http::Middleware vanilla_guard(StatePtr state);
http::Middleware cors_guard(StatePtr state);

// ---- Handlers ----

boost::asio::awaitable<http::Response> server_info(const MuxState& state);
// True when the request asks for Plex (a header, query key or path of its).
bool has_plex_marker(const http::Request& req);
boost::asio::awaitable<http::Response> media_passthrough(const MuxState& state, http::Request& req);
boost::asio::awaitable<http::Response> syncplay_socket(const MuxState& state, http::Request& req);

// ---- Building and serving ----

// The router with every route, the fallback and the guards.
http::Router build_router(const StatePtr& state, const MuxOptions& options);

// Builds the router for one server start and spawns its serve task on
// `options.executor`.
RouterParts router(const RouterArgs& args, MuxOptions options);

}  // namespace hostdesk::syncplay::mux

#pragma once
// Carrying out what the room logic queued as RoomEffects: the file relay's
// bookkeeping (through relay::Relay), the relay's notices to clients, and the
// Plex invite and Quick Connect requests, which run as detached tasks and
// answer the client when the orchestrator's hook is done.
//
// run_effects never holds two locks at once: the RoomServer lock to drain the
// queue, then the relay's (inside each relay call), then the RoomServer lock
// again to send the relay's notices.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "platform/result.h"
#include "syncplay/room/room_types.h"

namespace hostdesk::relay {
class Relay;
}

namespace hostdesk::syncplay {

class RoomServer;
struct ServerContext;

// The orchestrator's hooks (the same types ServerContext holds).
using PlexInviteHook =
    std::function<boost::asio::awaitable<Result<void>>(std::string plex_user, std::string username)>;
using QuickConnectHook =
    std::function<boost::asio::awaitable<Result<void>>(std::string code, std::string username)>;

inline constexpr std::string_view kPlexSharingOff = "Plex sharing is off on this server";
inline constexpr std::string_view kJellyfinSharingOff = "Jellyfin sharing is off on this server";

// What run_effects uses of a running server.
struct EffectsTarget {
  std::shared_ptr<RoomServer> room_server;
  std::shared_ptr<relay::Relay> relay;          // null: relay effects are dropped
  boost::asio::any_io_executor executor;        // where the side tasks run
  std::shared_ptr<PlexInviteHook> plex_invite;  // null: Plex sharing is off
  std::shared_ptr<QuickConnectHook> quick_connect;
};

// Drains the RoomServer's effects and carries them out in queue order. Call
// with no lock held, from inside the runtime.
void run_effects(const EffectsTarget& target);

// The same for a running server: what the orchestrator installs as
// ServerContext::run_effects.
EffectsTarget effects_target(const ServerContext& ctx);
void run_effects(ServerContext& ctx);

// Sends every notice the relay queued to the clients it names (only clients
// with a session get them; the rest are skipped).
void deliver_relay_notices(relay::Relay& relay);

// The side tasks; run_effects spawns them detached.
boost::asio::awaitable<void> plex_invite_task(EffectsTarget target, ConnId conn, std::string plex_user,
                                              std::string username);
boost::asio::awaitable<void> quick_connect_task(EffectsTarget target, ConnId conn, std::string code,
                                                std::string username);

}  // namespace hostdesk::syncplay

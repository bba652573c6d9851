/*
 * Takes the room's queued effects out under the room lock, releases it, and then carries them out
 * one by one. Invite and code approval requests become coroutines that await a hook and send their
 * answer later; the others turn into relay calls, after which the relay's own notices are sent to
 * clients. Everything sent to a client goes through the RoomServer under its lock, which is never
 * held across a relay call or an await.
 */
#include "syncplay/server/effects.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <type_traits>
#include <variant>

#include "logging/log.h"
#include "relay/relay_api.h"
#include "syncplay/room/room_server.h"

namespace hostdesk::syncplay {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kTarget = "syncplay::server";

void send_answer(const EffectsTarget& target, ConnId conn, std::string_view name, json answer) {
  // Takes the room lock itself, so it must be called without it. The tasks call it after their
  // await, so a slow hook does not block the room.
  auto lock = target.room_server->lock();
  target.room_server->send_ext(conn, name, std::move(answer));
}

// Awaits a hook; a hook that throws counts as a failure with its text.
template <class Call>
asio::awaitable<Result<void>> await_hook(Call call) {
  // The await sits inside the try, so an exception thrown while the hook runs is caught as well as
  // one thrown when it is called. The client then still gets an answer.
  try {
    co_return co_await call();
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

}  // namespace

void run_effects(const EffectsTarget& target) {
  if (!target.room_server) return;
  std::vector<RoomEffect> effects;
  {
    // The inner scope ends the lock before the effects are carried out, since
    // deliver_relay_notices takes the same lock again.
    auto lock = target.room_server->lock();
    if (!target.room_server->has_effects()) return;
    effects = target.room_server->take_effects();
  }
  for (RoomEffect& effect : effects) {
    if (auto* q = std::get_if<QuickConnectRequest>(&effect)) {
      // The task gets its own copy of the target, whose shared pointers keep the server and hook
      // alive until it ends. These requests are handled before the relay check, so they work
      // without a relay.
      asio::co_spawn(target.executor,
                     quick_connect_task(target, q->conn, std::move(q->code), std::move(q->username)),
                     asio::detached);
      continue;
    }
    if (auto* p = std::get_if<PlexInviteRequest>(&effect)) {
      asio::co_spawn(target.executor,
                     plex_invite_task(target, p->conn, std::move(p->plex_user), std::move(p->username)),
                     asio::detached);
      continue;
    }
    if (!target.relay) continue;
    relay::Relay& relay = *target.relay;
    std::visit(
        [&relay](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, RoomJoined>) {
            relay.room_joined(e.conn, e.room);
          } else if constexpr (std::is_same_v<E, SessionEnded>) {
            relay.connection_left(e.conn);
          } else if constexpr (std::is_same_v<E, FilesOffered>) {
            relay.offer_files(e.conn, e.room, e.files);
          } else if constexpr (std::is_same_v<E, UploadFailed>) {
            relay.upload_failed(e.conn, e.upload_id, e.error);
          }
        },
        effect);
    // Runs after each effect rather than once at the end, so notices from one effect go out before
    // the next is carried out.
    deliver_relay_notices(relay);
    relay.wake_coordinator();
  }
}

void deliver_relay_notices(relay::Relay& relay) {
  // The notices are taken before the server is looked up, so without a server they are discarded,
  // not kept for a later one.
  std::vector<relay::RelayNotice> notices = relay.take_notices();
  if (notices.empty()) return;
  std::shared_ptr<RoomServer> server = relay.room_server();
  if (!server) return;  // no running server: the notices have nobody to go to
  // One lock covers the whole batch, so no other holder of the room lock gets in between its
  // notices.
  auto lock = server->lock();
  for (relay::RelayNotice& notice : notices) {
    if (auto* c = std::get_if<relay::ClientNotice>(&notice)) {
      server->send_ext(c->conn, c->name, std::move(c->value));
    } else {
      const auto& r = std::get<relay::RoomNotice>(notice);
      server->send_ext_to_room(r.room, r.name, r.value);
    }
  }
}

asio::awaitable<void> plex_invite_task(EffectsTarget target, ConnId conn, std::string plex_user,
                                       std::string username) {
  // Starts as the "off" failure, which stands when the pointer is null or the function in it is
  // empty; only a hook that ran replaces it.
  Result<void> result = fail(std::string(kPlexSharingOff));
  if (target.plex_invite && *target.plex_invite) {
    result = co_await await_hook([&] { return (*target.plex_invite)(plex_user, username); });
  }
  json answer{{"ok", true}};
  if (!result) {
    log::debug(kTarget, "Plex invite failed", {{"error", result.error()}});
    answer = json{{"error", result.error()}, {"ok", false}};
  }
  send_answer(target, conn, "plexInvite", std::move(answer));
}

asio::awaitable<void> quick_connect_task(EffectsTarget target, ConnId conn, std::string code,
                                         std::string username) {
  Result<void> result = fail(std::string(kJellyfinSharingOff));
  if (target.quick_connect && *target.quick_connect) {
    // The hook takes its strings by value, so `code` is still intact for the answer below.
    result = co_await await_hook([&] { return (*target.quick_connect)(code, username); });
  }
  // The code goes back on success and on failure, which ties the answer to its request.
  json answer{{"code", code}, {"ok", true}};
  if (!result) {
    log::debug(kTarget, "Quick Connect approval failed", {{"error", result.error()}});
    answer = json{{"code", code}, {"error", result.error()}, {"ok", false}};
  }
  send_answer(target, conn, "jellyfinAuthorize", std::move(answer));
}

}  // namespace hostdesk::syncplay

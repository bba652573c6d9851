/*
 * Builds a running server in one synchronous call. The port is bound first, then the room state is
 * configured, then the optional discovery and router hooks run and the shared context is filled.
 * The accept loop and the watchdog are spawned last, on the caller's executor, and both work from
 * that context. Both error returns come before any task is started, so they have only locals to
 * release.
 */
#include "syncplay/server/server_start.h"

#include "logging/log.h"
#include "syncplay/devices/devices_store.h"
#include "syncplay/server/effects.h"
#include "syncplay/room/room_server.h"
#include "syncplay/server/watchdog.h"
#include "tls/certificate.h"

namespace hostdesk::syncplay {

namespace {
constexpr std::string_view kLog = "syncplay::server";
}

Result<ServerHandle> start_server(boost::asio::any_io_executor executor, const platform::Clock& clock,
                                  ServerStartOptions o) {
  auto listener = bind_dual_stack(executor, o.port, o.allow_ipv6);
  if (!listener) {
    const std::string text = describe_bind_error(o.port, listener.error());
    log::error(kLog, text);
    return fail(text);
  }
  auto room_server = std::make_shared<RoomServer>(clock);
  {
    auto lock = room_server->lock();
    room_server->apply_settings(o.config);
  }
  boost::system::error_code ec;
  const auto local = listener->local_endpoint(ec);
  if (ec) {
    const std::string text = "could not read the Syncplay listener's address: " + ec.message();
    log::error(kLog, text);
    return fail(text);
  }
  // Read back from the socket because it differs from o.port when port 0 lets the system choose;
  // everything below uses this value.
  const std::uint16_t port = local.port();
  auto lan = lan_addresses(port);
  {
    // Built before the lock is taken, so the room is locked only for the store. `lan` stays intact
    // here because the watchdog takes it later.
    auto info = build_lan_info(o.certificates.get(), lan);
    auto lock = room_server->lock();
    room_server->set_lan_info(std::move(info));
  }
  TaskHandle discovery;
  if (o.start_discovery)
    discovery =
        o.start_discovery(port, o.device_store ? o.device_store->server_id() : std::string(), room_server);
  RouterParts router;
  if (o.make_router) router = o.make_router(RouterArgs{room_server, local});

  auto ctx = std::make_shared<ServerContext>(executor, clock);
  ctx->room_server = room_server;
  ctx->certificates = o.certificates;
  ctx->http_handoff = std::move(router.handoff);
  ctx->relay = o.relay;
  ctx->port = port;
  ctx->spread_connections = o.spread_connections;
  // When `fill` stays null, sessions get no seat at login and remain on the thread they started
  // on.
  if (!o.spread_connections) {
    auto threads = platform::connection_threads_for(executor);
    if (!threads.empty())
      ctx->fill = std::make_shared<platform::ConnectionFill>(
          std::move(threads), o.fill_shares.value_or(platform::ConnectionFill::Shares{}));
  }
  ctx->device_store = o.device_store;
  ctx->change_hook = std::move(o.change_hook);
  ctx->plex_invite_hook = std::move(o.plex_invite_hook);
  ctx->quick_connect_hook = std::move(o.quick_connect_hook);
  ctx->device_handshake =
      o.device_handshake ? std::move(o.device_handshake) : DeviceHandshake(run_device_handshake);
  ctx->voice_ingest = std::move(o.voice_ingest);
  ctx->run_effects =
      o.run_effects ? std::move(o.run_effects) : RunEffects([](ServerContext& c) { run_effects(c); });
  ctx->detach_relay = std::move(o.detach_relay);
  if (o.attach_relay) o.attach_relay(room_server);
  // The router was built before the context existed, so its entry is supplied now, ahead of the
  // accept loop that brings in connections.
  if (router.fill_slot) router.fill_slot(make_connection_entry(ctx));

  // The listener is moved away here; its address had to be read earlier.
  auto accept = TaskHandle::spawn(executor, accept_loop(std::move(*listener), ctx), kLog);
  auto dog = TaskHandle::spawn(executor, watchdog(ctx, port, std::move(lan)), kLog);
  log::info(kLog,
            "Syncplay server listening (voice, when enabled, uses this same port; no extra port to open)",
            {{"port", port}});
  return ServerHandle(std::move(ctx), std::move(accept), std::move(dog), std::move(router.serve),
                      std::move(discovery), port);
}

}  // namespace hostdesk::syncplay

#pragma once
// Starting a Syncplay server: bind, the room state, LAN discovery, the
// shared-port router, the shared context, the accept loop and the watchdog.
// The orchestrator calls start_server from its network apply and keeps the
// ServerHandle; a rebind is stop() of the old handle and a new start.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/result.h"
#include "syncplay/room/room_types.h"
#include "syncplay/server/server.h"
#include "syncplay/server/session.h"

namespace hostdesk::syncplay {

// What the router builder gets, and what it gives back.
struct RouterArgs {
  std::weak_ptr<RoomServer> room_server;
  boost::asio::ip::tcp::endpoint listener;  // the listener's local address
};
struct RouterParts {
  HttpHandoff handoff;  // where HTTP connections go
  TaskHandle serve;     // the router's serve task, stopped with the server
  // Fills the router's server slot with the WebSocket door.
  std::function<void(ConnectionEntry)> fill_slot;
};

struct ServerStartOptions {
  std::uint16_t port = 8999;
  RoomConfig config = RoomConfig::placeholder();
  std::shared_ptr<tls::CertificateCell> certificates;
  std::shared_ptr<devices::DeviceStore> device_store;
  std::shared_ptr<relay::Relay> relay;
  std::function<void()> change_hook;
  std::shared_ptr<PlexInviteHook> plex_invite_hook;
  std::shared_ptr<QuickConnectHook> quick_connect_hook;
  DeviceHandshake device_handshake;
  VoiceIngest voice_ingest;
  RunEffects run_effects;
  std::function<void()> detach_relay;
  // Gives the relay a weak link to the new room state.
  std::function<void(std::weak_ptr<RoomServer>)> attach_relay;
  // LAN discovery (port, server id, weak room state); an invalid handle when
  // its socket could not be opened.
  std::function<TaskHandle(std::uint16_t, std::string, std::weak_ptr<RoomServer>)> start_discovery;
  // The shared-port router; without one, HTTP connections are dropped.
  std::function<RouterParts(const RouterArgs&)> make_router;
  // Tests only: skip the dual-stack attempt.
  bool allow_ipv6 = true;
  // Tests only: hand connections to the runtime's connection threads in
  // turn, so that members of one room are served by different threads.
  bool spread_connections = false;
  // Tests only: other busy and idle lines for the connection fill.
  std::optional<platform::ConnectionFill::Shares> fill_shares;
};

// Starts a server. A bind failure is logged at ERROR and returned with the
// text of describe_bind_error; nothing is left running then.
Result<ServerHandle> start_server(boost::asio::any_io_executor executor, const platform::Clock& clock,
                                  ServerStartOptions options);

}  // namespace hostdesk::syncplay

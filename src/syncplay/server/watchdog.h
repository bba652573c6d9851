#pragma once
// The once-a-second task of a running server: keeps the LAN descriptor in
// step with the certificate and the LAN addresses, has the room logic send
// the periodic State lines and drop silent clients, and runs the queued side
// effects. The silence rule reads the monotonic clock (RoomServer::tick);
// the times sent on the wire are wall-clock seconds.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hostdesk::syncplay {

struct ServerContext;

// Fresh LAN addresses every this many ticks.
inline constexpr std::uint64_t kLanRefreshTicks = 30;
// Clients served per hold of the room lock in the periodic State pass.
inline constexpr std::size_t kTickSliceClients = 128;

boost::asio::awaitable<void> watchdog(std::shared_ptr<ServerContext> ctx, std::uint16_t port,
                                      std::vector<std::string> lan);

}  // namespace hostdesk::syncplay

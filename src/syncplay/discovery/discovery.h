#pragma once
// LAN discovery: a UDP responder on the Syncplay port number that tells
// clients on the local network who this server is. It holds only a weak link
// to the RoomServer between datagrams, so it never keeps a stopped server
// alive; it ends on its own at the first datagram after the server is gone.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace hostdesk::syncplay {

class RoomServer;
class TaskHandle;

namespace discovery {

// One datagram at a time; longer ones are cut and then fail to parse.
inline constexpr std::size_t kReceiveBufferBytes = 512;
// Replies per rate window; a window lasts until the first answered request
// one second or more after it began.
inline constexpr std::uint32_t kRepliesPerWindow = 10;
inline constexpr std::chrono::seconds kWindowLength{1};

// Private, link-local, unique-local and loopback sources (IPv4-mapped IPv6
// judged by its IPv4 part).
bool is_lan_source(const boost::asio::ip::address& address);

// The reply to one datagram, or nothing when it is to be dropped silently.
// Called with the RoomServer lock held.
std::optional<std::string> build_reply(const RoomServer& server, const boost::asio::ip::address& source,
                                       std::string_view datagram, std::string_view server_id,
                                       std::uint16_t port);

// The reply budget of one responder.
class RateWindow {
 public:
  explicit RateWindow(platform::MonoTime start) : start_(start) {}
  // Counts one reply about to be sent; false when it must be dropped.
  bool allow(platform::MonoTime now);

 private:
  platform::MonoTime start_;
  std::uint32_t count_ = 0;
};

struct Responder {
  boost::asio::awaitable<void> task;  // spawn it; cancelling it stops the responder
  std::uint16_t port = 0;             // the bound port (the given one unless that was 0)
};

// Binds a UDP socket to 0.0.0.0 on the port and returns the responder task.
// Nothing (and a WARN "LAN discovery unavailable" line) when the socket
// cannot be made; the Syncplay server then runs without discovery.
std::optional<Responder> start(boost::asio::any_io_executor executor, std::uint16_t port,
                               std::string server_id, std::weak_ptr<RoomServer> server,
                               const platform::Clock& clock = platform::system_clock());

// start, then the responder spawned as a task the server's stop aborts; an
// invalid handle when the socket could not be made. What the orchestrator
// installs as ServerStartOptions::start_discovery.
TaskHandle spawn(boost::asio::any_io_executor executor, std::uint16_t port, std::string server_id,
                 std::weak_ptr<RoomServer> server, const platform::Clock& clock = platform::system_clock());

}  // namespace discovery
}  // namespace hostdesk::syncplay

/*
 * Answers JSON discovery requests over UDP so that clients on the local network can find the
 * server's port, id and TLS descriptor. start binds the socket and returns a coroutine that has
 * not begun to run; spawn turns it into a task. Each datagram goes through build_reply under the
 * RoomServer lock, then through the rate window, and is then answered. The clock is held by
 * reference and must outlive the task.
 */
#include "syncplay/discovery/discovery.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "platform/spawn.h"
#include "syncplay/room/room_server.h"
#include "syncplay/server/server.h"

namespace hostdesk::syncplay::discovery {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::string_view kTarget = "syncplay::discovery";

bool is_lan_v4(const asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  // The private blocks are 10.x, 172.16 to 172.31 and 192.168.x; 127.x is loopback and 169.254.x
  // link-local. The middle block needs the range test on the second byte: 172.31 passes, 172.32
  // does not.
  return b[0] == 10 || b[0] == 127 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) ||
         (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
}

std::string endpoint_text(const udp::endpoint& ep) {
  const auto a = ep.address();
  // An IPv6 address contains colons itself, so the brackets mark where it ends and the port
  // begins.
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

asio::awaitable<void> responder(udp::socket socket, std::weak_ptr<RoomServer> weak, std::string server_id,
                                std::uint16_t port, const platform::Clock& clock) {
  try {
    std::array<char, kReceiveBufferBytes> buf{};
    RateWindow window(clock.now_mono());
    while (true) {
      udp::endpoint source;
      auto [ec, n] =
          co_await socket.async_receive_from(asio::buffer(buf), source, asio::as_tuple(asio::use_awaitable));
      // as_tuple delivers cancellation as an error code here instead of an exception. A closed
      // socket must also end the loop, because each further receive would fail at once and the
      // loop would spin.
      if (ec == asio::error::operation_aborted || !socket.is_open()) co_return;
      if (ec) continue;  // for example an ICMP "port unreachable" from an earlier reply

      std::optional<std::string> reply;
      {
        // The strong reference and the lock live only in this block, so neither is held while the
        // coroutine is suspended in the send. The lock is declared second and so is released
        // first, while the server surely still exists.
        std::shared_ptr<RoomServer> server = weak.lock();
        if (!server) co_return;
        auto lock = server->lock();
        reply = build_reply(*server, source.address(), std::string_view(buf.data(), n), server_id, port);
      }
      // The order matters: allow counts each call, so it runs only for datagrams that earned a
      // reply. Noise and foreign sources do not use up the budget.
      if (!reply || !window.allow(clock.now_mono())) continue;
      log::debug(kTarget, "LAN discovery reply", {{"src", endpoint_text(source)}});
      // The reply string lives in the coroutine frame and stays valid until the send completes.
      // The result is ignored, as a lost datagram concerns that one client only.
      co_await socket.async_send_to(asio::buffer(*reply), source, asio::as_tuple(asio::use_awaitable));
    }
  } catch (const std::exception&) {
    // Cancelled while suspended: the server is stopping.
  }
}

}  // namespace

bool is_lan_source(const asio::ip::address& address) {
  if (address.is_v4()) return is_lan_v4(address.to_v4());
  const asio::ip::address_v6 v6 = address.to_v6();
  const auto b = v6.to_bytes();
  const unsigned first = (static_cast<unsigned>(b[0]) << 8) | b[1];
  // The mask keeps the top ten bits, which is fe80::/10: 0xfebf & 0xffc0 gives 0xfe80 and passes,
  // while 0xfec0 stays 0xfec0 and does not.
  if ((first & 0xffc0) == 0xfe80) return true;
  // The mask keeps the top seven bits, which is fc00::/7, so addresses that begin with fd pass
  // too: 0xfd12 & 0xfe00 gives 0xfc00.
  if ((first & 0xfe00) == 0xfc00) return true;
  if (v6.is_loopback()) return true;
  if (v6.is_v4_mapped()) return is_lan_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  return false;
}

std::optional<std::string> build_reply(const RoomServer& server, const asio::ip::address& source,
                                       std::string_view datagram, std::string_view server_id,
                                       std::uint16_t port) {
  if (!is_lan_source(source)) return std::nullopt;
  if (server.config().vanilla_mode) return std::nullopt;
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value. An
  // exception here would leave the receive loop and end the responder.
  const nlohmann::json request = nlohmann::json::parse(datagram, nullptr, false);
  if (request.is_discarded() || !request.is_object()) return std::nullopt;
  auto member = request.find("corvanith");
  // A member of another type, such as a number or null, simply compares unequal and the datagram
  // is dropped.
  if (member == request.end() || *member != "discover") return std::nullopt;
  const nlohmann::json reply{{"corvanith", "server"},
                             {"port", port},
                             {"server", kServerProductName},
                             {"serverId", server_id},
                             {"tls", server.lan_descriptor_json()},
                             {"version", kExtensionVersion}};
  return reply.dump();
}

bool RateWindow::allow(platform::MonoTime now) {
  // With a window begun at 0 s, ten calls at 0.2 s pass and the eleventh is refused. A call at 1.0
  // s opens a new window and counts as its first reply, hence the 1.
  if (now - start_ >= kWindowLength) {
    start_ = now;
    count_ = 1;
    return true;
  }
  ++count_;
  return count_ <= kRepliesPerWindow;
}

std::optional<Responder> start(asio::any_io_executor executor, std::uint16_t port, std::string server_id,
                               std::weak_ptr<RoomServer> server, const platform::Clock& clock) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  // Each later step runs only while ec is clear, so the warning below reports the first failure.
  socket.open(udp::v4(), ec);
  if (!ec) platform::set_close_on_exec(socket.native_handle());
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
  std::uint16_t bound = port;
  // With port 0 the system picks a free port, so the real number is read back; it is what the
  // replies announce.
  if (!ec) bound = socket.local_endpoint(ec).port();
  if (ec) {
    log::warn(kTarget, "LAN discovery unavailable", {{"error", ec.message()}, {"port", port}});
    return std::nullopt;
  }
  return Responder{responder(std::move(socket), std::move(server), std::move(server_id), bound, clock),
                   bound};
}

TaskHandle spawn(asio::any_io_executor executor, std::uint16_t port, std::string server_id,
                 std::weak_ptr<RoomServer> server, const platform::Clock& clock) {
  // The executor is copied here, not moved, because it is needed again to spawn the task.
  auto responder = start(executor, port, std::move(server_id), std::move(server), clock);
  if (!responder) return TaskHandle();
  return TaskHandle::spawn(executor, std::move(responder->task), kTarget);
}

}  // namespace hostdesk::syncplay::discovery

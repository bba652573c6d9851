#pragma once
// The session of one Syncplay connection (plain, TLS-upgraded or over a
// WebSocket): starts the writer, takes the client through login (with the
// device handshake when admission asks for it), dispatches every later line
// to the room logic and every voice frame to the voice relay, and at the end
// removes the client and lets the writer drain.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/clock.h"
#include "platform/http/message.h"
#include "syncplay/room/room_types.h"

namespace hostdesk::syncplay {

class LineStream;
struct ServerContext;

struct SessionParams {
  std::shared_ptr<LineStream> stream;
  boost::asio::ip::tcp::endpoint peer;
  ConnId id = 0;
  bool tls = false;
  std::shared_ptr<ServerContext> ctx;
  // The first line, already read by the sniffing stage.
  std::optional<nlohmann::json> first_line;
  // When the connection was accepted: the Hello must be handled within
  // kHelloLimit of it.
  platform::MonoTime accepted_at{};
};

// The session body; runs on the stream's executor until the connection ends
// (a plain connection may move to another connection thread on the way).
// The call starts the connection's writer.
boost::asio::awaitable<void> device_flow(SessionParams params);

// The device handshake over a session's stream: drives
// devices::DeviceApproval with the client's messages, the host's decision and
// the clock. The default DeviceHandshake of a server.
struct DeviceHandshakeRequest;
struct DeviceOutcome;
boost::asio::awaitable<DeviceOutcome> run_device_handshake(DeviceHandshakeRequest req);

// The door for Syncplay carried over a WebSocket: the bridge calls it with
// the bridged stream and the facts of the connection the upgrade came on.
// The Hello limit runs from that connection's accept (from the call when the
// accept time is unknown). Holds only a weak link, so a stopped server is
// not kept alive; returns the task body to run.
using ConnectionEntry = std::function<boost::asio::awaitable<void>(std::shared_ptr<LineStream> stream,
                                                                   platform::http::ConnMeta meta)>;
ConnectionEntry make_connection_entry(std::weak_ptr<ServerContext> ctx);

// Counts events a remote peer can repeat at will (frames before login,
// voice frames while voice is off): the first is logged, the rest are
// counted and reported in one later line (at most once a minute, and at the
// end of the connection).
class RepeatedLog {
 public:
  RepeatedLog(std::string_view message, std::string peer) : message_(message), peer_(std::move(peer)) {}
  void hit(platform::MonoTime now);
  void flush();
  std::uint64_t suppressed() const { return suppressed_; }

 private:
  std::string_view message_;
  std::string peer_;
  bool logged_ = false;
  std::uint64_t suppressed_ = 0;
  platform::MonoTime last_report_{};
};

}  // namespace hostdesk::syncplay

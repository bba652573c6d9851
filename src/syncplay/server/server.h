#pragma once
// The Syncplay server on its port: the listener and accept loop, the state
// its tasks share (ServerContext), the handle the orchestrator keeps to stop
// it (ServerHandle), the LAN addresses it announces, and the clock of the
// room logic. Sniffing, sessions, the writer and the watchdog live in their
// own files (server_sniff.cpp, session.cpp, writer.cpp, watchdog.cpp).
//
// Hooks other modules install (all optional unless noted):
//   http_handoff      the shared-port router: takes HTTP connections;
//   device_handshake  device approval, run when admission asks for it;
//   voice_ingest      the voice relay: takes voice frames of logged-in clients;
//   run_effects       carries out the room logic's queued side effects;
//   change_hook, plex_invite_hook, quick_connect_hook  the orchestrator's.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "net/ip.h"
#include "platform/clock.h"
#include "platform/http/message.h"
#include "platform/http/stream.h"
#include "platform/result.h"
#include "platform/runtime/connection_fill.h"
#include "syncplay/room/room_types.h"
#include "syncplay/server/outbound.h"

namespace hostdesk::tls {
class CertificateCell;
}
namespace hostdesk::relay {
class Relay;
}

namespace hostdesk::syncplay {

namespace devices {
class DeviceStore;
}
class RoomServer;
class VoiceRelay;
class LineStream;

// Time limits of a connection before it is a logged-in client.
inline constexpr std::chrono::seconds kSniffLimit{15};
inline constexpr std::chrono::seconds kTlsHandshakeLimit{15};
// A connection whose Hello has not been handled this long after it was
// accepted is closed (the device approval wait does not count).
inline constexpr std::chrono::seconds kHelloLimit{30};
// Writer limits.
inline constexpr std::chrono::seconds kWriteLimit{15};
inline constexpr std::chrono::seconds kShutdownLimit{2};
// How long the session waits for its writer to drain at the end.
inline constexpr std::chrono::seconds kWriterDrainLimit{5};
// Send buffer of Syncplay connections and WebSocket upgrade requests.
inline constexpr int kSendBufferBytes = 8192;
// Backlogs of the dual-stack listener and of the IPv4 fallback.
inline constexpr int kBacklogDualStack = 1024;
inline constexpr int kBacklogV4 = 128;
// Pause of the accept loop after the process or system ran out of
// descriptors (or memory), so a lasting shortage does not spin it.
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};

// Facts of an accepted connection, attached to every HTTP request served on
// the port: the peer (IPv4-mapped addresses given as IPv4), whether this
// server performed a TLS handshake, and when the accept loop accepted it.
using ConnMeta = platform::http::ConnMeta;

// One connection the sniffing stage recognised as HTTP: the plain TCP
// stream (nothing consumed: sniffing only peeks) or the TLS stream after a
// completed handshake with ALPN "http/1.1", whose reads give decrypted bytes.
struct HttpConnection {
  ConnMeta meta;
  platform::http::StreamPtr stream;
};

// Takes an HTTP connection; false when the router is gone (the connection is
// then dropped). The router serves it on the caller's thread, without waiting.
using HttpHandoff = std::function<boost::asio::awaitable<bool>(HttpConnection)>;

// The device handshake's view of the session.
struct DeviceHandshakeRequest {
  AccessMode access = AccessMode::password;
  const nlohmann::json* hello = nullptr;  // the Hello value of the login line
  boost::asio::ip::tcp::endpoint peer;
  OutboundSender sender;
  std::shared_ptr<devices::DeviceStore> store;
  std::shared_ptr<RoomServer> room_server;
  std::function<void()> change_hook;
  // Reads the client's next frames (check_json_frame turns one into a JSON
  // message).
  LineStream* stream = nullptr;
  const platform::Clock* clock = nullptr;
};
struct DeviceOutcome {
  bool admit = false;                      // false: close (all replies queued)
  std::optional<std::string> fingerprint;  // admitted as this approved device
};
using DeviceHandshake = std::function<boost::asio::awaitable<DeviceOutcome>(DeviceHandshakeRequest)>;

// The voice relay slot: empty while voice is off.
struct VoiceSlot {
  std::mutex mutex;
  std::shared_ptr<VoiceRelay> relay;
};
// Takes one voice frame of a logged-in connection; returns when the drop
// lines it held back are due (the session then calls the relay's
// flush_connection_drops), or nothing.
using VoiceIngest = std::function<std::optional<platform::MonoTime>(VoiceSlot&, ConnId, const OutboundSender&,
                                                                    std::string packet)>;

using PlexInviteHook =
    std::function<boost::asio::awaitable<Result<void>>(std::string plex_user, std::string username)>;
using QuickConnectHook =
    std::function<boost::asio::awaitable<Result<void>>(std::string code, std::string username)>;

struct ServerContext;
// Carries out the queued RoomEffects; called with no lock held.
using RunEffects = std::function<void(ServerContext&)>;

// The state of one running server, shared by its tasks. Built once per start.
struct ServerContext {
  ServerContext(boost::asio::any_io_executor executor, const platform::Clock& clock);

  boost::asio::any_io_executor executor;
  const platform::Clock& clock;
  std::shared_ptr<RoomServer> room_server;
  std::shared_ptr<tls::CertificateCell> certificates;  // may be null: no TLS
  HttpHandoff http_handoff;
  std::atomic<std::uint64_t> next_conn_id{1};
  VoiceSlot voice_slot;
  std::shared_ptr<relay::Relay> relay;
  std::uint16_t port = 0;
  std::shared_ptr<devices::DeviceStore> device_store;
  std::function<void()> change_hook;
  std::shared_ptr<QuickConnectHook> quick_connect_hook;
  std::shared_ptr<PlexInviteHook> plex_invite_hook;
  DeviceHandshake device_handshake;
  VoiceIngest voice_ingest;
  RunEffects run_effects;
  // Detaches the file relay from this server at stop (installed with the relay).
  std::function<void()> detach_relay;
  // Shares large flushes of queued lines with another worker thread.
  FlushHelper flush_helper;
  // Tests only: connections go to the runtime's connection threads in turn
  // instead of filling one thread before the next (server_accept.cpp).
  bool spread_connections = false;
  // Where the accept loop places connections and how busy ones move off a
  // busy thread (none without a runtime, or when they go in turn).
  std::shared_ptr<platform::ConnectionFill> fill;

  // Live connection tasks (for stop); see server_accept.cpp.
  struct Connections;
  std::shared_ptr<Connections> connections;

  ConnId take_conn_id() { return next_conn_id.fetch_add(1, std::memory_order_relaxed); }
  void changed() const {
    if (change_hook) change_hook();
  }
  // run_effects, or dropping the effects when no executor is installed.
  void effects();
};

// ---- Listener ----

using Acceptor = boost::asio::ip::tcp::acceptor;

// Listens on [::] (dual stack, backlog 1024), else on 0.0.0.0 (backlog 128)
// with a DEBUG line. `allow_ipv6` false forces the IPv4 path.
std::expected<Acceptor, boost::system::error_code> bind_dual_stack(boost::asio::any_io_executor ex,
                                                                   std::uint16_t port,
                                                                   bool allow_ipv6 = true);
// The user-facing text of a bind failure.
std::string describe_bind_error(std::uint16_t port, const boost::system::error_code& ec);

// ---- LAN addresses ----

// The machine's LAN addresses with the port: "a.b.c.d:port", then the
// public IPv6 as "[addr]:port".
std::vector<std::string> lan_addresses(std::uint16_t port);
// The rules of lan_addresses over given inputs (tests use this one).
struct LanSources {
  std::vector<net::ip::Adapter> adapters;
  std::optional<boost::asio::ip::address_v4> preferred;
  std::optional<boost::asio::ip::address_v6> public_v6;
};
std::vector<std::string> lan_addresses_from(const LanSources& src, std::uint16_t port);
// The LAN descriptor while a certificate is in use.
std::optional<LanInfo> build_lan_info(const tls::CertificateCell* cell,
                                      const std::vector<std::string>& addresses);

// ---- Clock ----

// Wall-clock seconds since 1970 as a float (0.0 before 1970).
double now_secs(const platform::Clock& clock);

// ---- Running server ----

// A task that can be aborted.
class TaskHandle {
 public:
  TaskHandle() = default;
  static TaskHandle spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task,
                          std::string_view target);
  // Aborts the task at its next suspension point; nobody waits for it.
  void abort();
  bool valid() const { return state_ != nullptr; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class ServerHandle {
 public:
  ServerHandle() = default;
  ServerHandle(std::shared_ptr<ServerContext> ctx, TaskHandle accept, TaskHandle watchdog, TaskHandle router,
               TaskHandle discovery, std::uint16_t port);
  ServerHandle(ServerHandle&&) noexcept = default;
  ServerHandle& operator=(ServerHandle&&) noexcept;
  ServerHandle(const ServerHandle&) = delete;
  ServerHandle& operator=(const ServerHandle&) = delete;
  // Dropping without stop aborts the tasks and empties the voice slot only.
  ~ServerHandle();

  // Aborts the tasks, releases the relay and voice slot, sends every client a
  // close, empties the room tables and logs "Syncplay server stopped".
  void stop();

  const std::shared_ptr<ServerContext>& context() const { return ctx_; }
  std::uint16_t port() const { return port_; }
  explicit operator bool() const { return ctx_ != nullptr; }

 private:
  void release();

  std::shared_ptr<ServerContext> ctx_;
  TaskHandle accept_;
  TaskHandle watchdog_;
  TaskHandle router_;
  TaskHandle discovery_;
  std::uint16_t port_ = 0;
};

// The accept loop body; ends only when aborted.
boost::asio::awaitable<void> accept_loop(Acceptor listener, std::shared_ptr<ServerContext> ctx);

// The connection task of one accepted connection (server_sniff.cpp).
boost::asio::awaitable<void> handle_connection(boost::asio::ip::tcp::socket socket,
                                               boost::asio::ip::tcp::endpoint peer,
                                               std::shared_ptr<ServerContext> ctx,
                                               platform::MonoTime accepted_at);

// IPv4-mapped IPv6 endpoints become plain IPv4 with the same port.
boost::asio::ip::tcp::endpoint canonical_peer(const boost::asio::ip::tcp::endpoint& ep);
// "a.b.c.d:port" or "[v6]:port" for the log field `peer`.
std::string peer_text(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace hostdesk::syncplay

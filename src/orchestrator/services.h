#pragma once
// What App needs of the services it owns, as small interfaces. Each
// subsystem implements its own; until it exists, App runs the off state
// (off_services.h), which shows in the status exactly like a switched-off
// service. Implementations are shared with App (shared_ptr) and must be safe
// to call from any thread; none of these calls waits on the network.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orchestrator/status.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"
#include "syncplay/server/effects.h"
#include "syncplay/room/room_types.h"
#include "tls/config.h"

namespace hostdesk::syncplay {
class RoomServer;
}
namespace hostdesk::relay {
class Relay;
}
namespace hostdesk::platform::http {
class Router;
}
namespace hostdesk::tls {
class CertificateCell;
}
namespace hostdesk::syncplay::devices {
class DeviceStore;
}

namespace hostdesk::orchestrator {

using ChangeHook = std::function<void()>;

// ---- Syncplay server ----

// Voice as the status shows it: whether the relay is up and the seats per room.
struct VoiceView {
  bool relay_up = false;
  std::map<std::string, std::uint64_t> seats_per_room;
};

// The voice settings of a running server, clamped to their ranges.
struct VoiceLimits {
  std::string app_id;
  std::uint32_t seats = 8;
  std::uint32_t bitrate = 32000;
  std::uint32_t packet_bytes = 1200;
  std::uint32_t activity_per_sec = 5;
  bool diagnostics = true;
  bool fec = true;
  bool dtx = true;
  bool operator==(const VoiceLimits&) const = default;
};

// One running Syncplay server, kept in App's server slot. stop() is
// synchronous and is called with the slot's lock held.
class RunningServer {
 public:
  virtual ~RunningServer() = default;
  // The port the listener was bound to.
  virtual std::uint16_t port() const = 0;
  virtual std::shared_ptr<syncplay::RoomServer> room_server() const = 0;
  // Ends the server's tasks, closes every client, logs "Syncplay server stopped".
  virtual void stop() = 0;
  // Carries out the room logic's queued side effects now (no lock held).
  virtual void run_effects() = 0;
  // Switches the file relay of this server.
  virtual void set_file_relay(bool on) = 0;
  // Voice on or off with these limits; sends the services line again when
  // the clients' voice descriptor changed. Called with no lock held.
  virtual void apply_voice(bool wanted, const VoiceLimits& limits) = 0;
  virtual VoiceView voice() const = 0;
};

// What a server start needs besides the port and the room configuration;
// App fills it from its own parts.
struct ServerStartContext {
  ChangeHook change_hook;
  std::shared_ptr<syncplay::devices::DeviceStore> device_store;
  std::shared_ptr<tls::CertificateCell> certificates;
  std::shared_ptr<relay::Relay> relay;
  // Switches App's file relay (the server's start and its config changes).
  std::function<void(bool)> set_file_relay;
  // The relay's link to the new server's room state, released when that
  // server stops, and its routes on the server's shared-port router.
  std::function<void(std::weak_ptr<syncplay::RoomServer>)> attach_relay;
  std::function<void()> detach_relay;
  std::function<void(platform::http::Router&, std::weak_ptr<syncplay::RoomServer>)> mount_relay;
  // Quick Connect approvals and Plex invites; null: the server answers that
  // the sharing is off. App always sets both: the room server refuses while
  // no descriptor is announced, and the hooks check the sharing state again.
  std::shared_ptr<syncplay::QuickConnectHook> quick_connect;
  std::shared_ptr<syncplay::PlexInviteHook> plex_invite;
  // The Jellyfin HTTP port while Jellyfin is shared, read on every request
  // the shared port passes through; null: nothing is passed to Jellyfin.
  std::function<std::optional<std::uint16_t>()> jellyfin_port;
};

// Starts a server on the port; the error is the user-facing text of the
// failed listen (the address-in-use wording names the port).
using StartServer = std::function<Result<std::unique_ptr<RunningServer>>(
    std::uint16_t port, syncplay::RoomConfig config, const ServerStartContext& ctx)>;

// ---- Certificates ----

struct CertificateInfo {
  std::string host;         // the name it was issued for
  std::string fingerprint;  // SHA-256 of the chain, lower-case hex
  bool operator==(const CertificateInfo&) const = default;
};

// What the certificate part is asked to do on every network step.
using TlsPlan = tls::TlsConfig;

class Certificates {
 public:
  virtual ~Certificates() = default;
  // The cell every TLS listener reads at each new connection.
  virtual std::shared_ptr<tls::CertificateCell> cell() const = 0;
  // The certificate in the cell, or none.
  std::optional<CertificateInfo> current() const;
  virtual TlsStatus status() const = 0;
  // No plan: off ("incomplete" with the message when one is given).
  virtual void reconcile(const std::optional<TlsPlan>& plan,
                         const std::optional<std::string>& incomplete) = 0;
  // Asks the certificate task to renew now: "TLS is not enabled" without
  // one, "certificate task stopped" when it has ended.
  virtual Result<void> renew();
};

// ---- Port forwarding ----

struct WantedForward {
  std::string protocol = "TCP";
  std::uint16_t port = 0;
  bool operator==(const WantedForward&) const = default;
};
// Label ("Syncplay", "Jellyfin HTTP", ...) to forward.
using WantedForwards = std::map<std::string, WantedForward>;

class PortForwarding {
 public:
  virtual ~PortForwarding() = default;
  // One forwarding pass at a time: callers hold this across reconcile.
  virtual platform::AsyncMutex& pass_lock() = 0;
  // Brings the router in line with `wanted` and publishes the status; an
  // empty map removes every forward held.
  virtual platform::Task<void> reconcile(WantedForwards wanted, bool recheck) = 0;
  virtual void forget_gateway() = 0;
  // Whether any forward is currently added on the router.
  virtual bool holds_forwards() const = 0;
  virtual UpnpStatus status() const = 0;
};

// ---- File relay ----

// One cached file as the relay reports it under its lock.
struct RelayEntryView {
  std::string room;
  std::string name;
  std::uint64_t size = 0;
  std::vector<bool> chunks_done;  // per 4 MiB chunk
  std::uint64_t sources = 0;
  std::uint64_t readers = 0;
  std::uint64_t rate = 0;  // bytes per second over the last 5 s
};

struct RelayReading {
  bool enabled = false;
  std::uint64_t cache_bytes = 0;
  std::uint64_t configured_limit = 0;
  std::vector<RelayEntryView> entries;
};

class FileRelay {
 public:
  virtual ~FileRelay() = default;
  virtual std::filesystem::path cache_dir() const = 0;
  // One reading under the relay's lock (rates at `now`).
  virtual RelayReading read(platform::MonoTime now) = 0;
  // Stores both limits and evicts idle entries down to the effective one.
  virtual void set_limits(std::uint64_t configured, std::uint64_t effective) = 0;
  virtual void set_enabled(bool on) = 0;
  // The Syncplay side of the relay, handed to each started server.
  virtual std::shared_ptr<relay::Relay> syncplay_side() = 0;
  // Drops every complete chunk no download is reading (files deleted, the
  // total recounted, waiting downloads told), then wakes the coordinator so
  // seeders are asked again. A relay without a cache has nothing to drop.
  virtual void clear_cache() {}
  // A server started: the relay delivers its notices through `server` and
  // runs its background task on `ex`. Detaching from a server the relay is
  // no longer linked to does nothing.
  virtual void attach_server(std::weak_ptr<syncplay::RoomServer> /*server*/,
                             boost::asio::any_io_executor /*ex*/) {}
  virtual void detach_server(const std::weak_ptr<syncplay::RoomServer>& /*server*/) {}
  // The upload and download routes on a server's shared-port router.
  virtual void mount_routes(platform::http::Router& /*router*/,
                            std::weak_ptr<syncplay::RoomServer> /*server*/) {}
};

// ---- Jellyfin hosting ----

// What the supervisor is asked to run; none means "not wanted".
struct JellyfinRunConfig {
  std::uint16_t http_port = 8096;
  std::uint16_t https_port = 8920;
  bool operator==(const JellyfinRunConfig&) const = default;
};

// The Jellyfin HTTPS front.
class JellyfinFront {
 public:
  virtual ~JellyfinFront() = default;
  virtual void apply(bool wanted, std::uint16_t https_port, std::uint16_t http_port) = 0;
  virtual bool running() const = 0;
  virtual std::optional<std::string> error() const = 0;
};

// ---- Jellyfin library (sorting) ----

class SortService {
 public:
  virtual ~SortService() = default;
  // Sorts one kept folder; the number of files moved.
  virtual platform::Task<Result<std::uint64_t>> sort_folder(std::string folder) = 0;
  virtual platform::Task<Result<void>> rescan() = 0;
};

// ---- Status watcher outputs ----

// The tray as the watcher updates it (the shell's tray implements it).
class TrayView {
 public:
  virtual ~TrayView() = default;
  virtual void set_label(std::string_view id, std::string text) = 0;
  virtual void set_enabled(std::string_view id, bool enabled) = 0;
  virtual void set_checked(std::string_view id, bool checked) = 0;
  virtual void set_tooltip(std::string text) = 0;
};

}  // namespace hostdesk::orchestrator

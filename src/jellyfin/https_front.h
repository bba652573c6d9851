#pragma once
// The Jellyfin HTTPS front: TLS on the Jellyfin HTTPS port with the
// program's own certificate, every request handed to the reverse proxy,
// which reaches Jellyfin's plain HTTP port on 127.0.0.1.
//
// Each accepted connection reads the certificate cell once, so a renewed
// certificate serves the next connection while open ones keep theirs. The
// accept task hands connections to handshake tasks, at most kMaxHandshakes
// at once: past that, a new connection ends the oldest handshake of the
// source address that has the most, so one address that opens silent
// connections cannot lock out the others. Handshaken connections wait in a
// queue of kConnectionQueue for the serve task, which gives them to the
// HTTP server.
//
// Stopping (or moving the port) ends the front's connections too: the
// listening socket stops at once, a request in flight gets kStopGrace to
// finish and tunnels are closed, so nothing reaches Jellyfin over the old
// port once the user switched it off.
//
// start() is called by the apply sequence only (one call at a time); the
// listener slot's mutex is held across the bind, and the error's mutex is
// taken inside it, never the other way round.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "net/proxy.h"
#include "orchestrator/app.h"
#include "orchestrator/services.h"
#include "platform/clock.h"

namespace hostdesk::tls {
class CertificateCell;
}

namespace hostdesk::jellyfin::https {

inline constexpr std::string_view kTarget = "jellyfin::https";
// Handshaken connections waiting for the serve task.
inline constexpr std::size_t kConnectionQueue = 64;
// Handshakes running at once; a connection past this takes the place of the
// oldest handshake of the address with the most.
inline constexpr std::size_t kMaxHandshakes = 256;
inline constexpr std::chrono::milliseconds kHandshakeLimit{15'000};
// What a request in flight gets to finish when the front stops.
inline constexpr std::chrono::milliseconds kStopGrace{2'000};
// Handshakes ended at the bound are logged once per this.
inline constexpr std::chrono::seconds kDropReportEvery{1};

struct FrontOptions {
  std::chrono::milliseconds handshake_limit = kHandshakeLimit;
  std::size_t max_handshakes = kMaxHandshakes;
  std::chrono::milliseconds stop_grace = kStopGrace;
  const platform::Clock* clock = &platform::system_clock();
};

// (HTTPS port, Jellyfin HTTP port); none stops the front.
using FrontPorts = std::optional<std::pair<std::uint16_t, std::uint16_t>>;

// The front's only handler: every request to `upstream` with the
// connection's peer and the TLS flag set.
boost::asio::awaitable<platform::http::Response> proxy_handler(const net::proxy::Upstream& upstream,
                                                               platform::http::Request& req);

class HttpsFront final : public orchestrator::JellyfinFront {
 public:
  HttpsFront(boost::asio::any_io_executor executor, std::shared_ptr<tls::CertificateCell> tls_config,
             FrontOptions options = {});
  ~HttpsFront() override;
  HttpsFront(const HttpsFront&) = delete;
  HttpsFront& operator=(const HttpsFront&) = delete;

  void start(FrontPorts ports);
  void apply(bool wanted, std::uint16_t https_port, std::uint16_t http_port) override;
  // Whether the front listens, and the last failure to listen.
  bool running() const override;
  std::optional<std::string> error() const override;

  // The port it listens on (the bound one when asked for port 0), none
  // while stopped.
  std::optional<std::uint16_t> port() const;
  // The destination: the Jellyfin HTTP port while the front runs.
  const orchestrator::Upstream& upstream() const { return *upstream_; }

  struct Listener;

 private:
  // Ends a running front (its port, tasks and connections).
  static void end(std::unique_ptr<Listener> listener);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<tls::CertificateCell> tls_config_;
  FrontOptions options_;
  std::shared_ptr<orchestrator::Upstream> upstream_;
  std::shared_ptr<const net::proxy::Upstream> proxy_upstream_;

  mutable std::mutex listener_mutex_;
  std::unique_ptr<Listener> listener_;
  mutable std::mutex error_mutex_;
  std::optional<std::string> last_error_;
};

}  // namespace hostdesk::jellyfin::https

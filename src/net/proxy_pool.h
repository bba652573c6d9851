#pragma once
// Idle keep-alive connections to the proxy's upstreams, kept for the next
// request to the same place.
//
// There is one pool per event loop: it is an Asio service of the execution
// context the request runs on, so a socket is only ever reused on the loop
// that owns it, and every pooled socket is closed when that loop shuts down
// (a pool that outlived its io_context would close sockets into freed
// memory). Any strand of the loop may take and return connections; the
// pool's own lock is held only to move entries in and out.
//
// A connection goes back only after its answer was read completely on a
// keep-alive exchange (net::proxy::forward decides). Taking one checks it
// first: one that sat idle past the time-out, was closed by the upstream or
// has unexpected bytes waiting is closed instead of handed out.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/clock.h"

namespace hostdesk::net::proxy {

// Idle connections kept per upstream: enough for the parallel requests of a
// few web clients (a browser opens six per host) without holding sockets an
// upstream would time out anyway.
inline constexpr std::size_t kIdlePerUpstream = 64;
// Idle connections kept by one event loop's pool over all upstreams.
inline constexpr std::size_t kIdleTotal = 256;
// An idle connection is closed after this long unused.
inline constexpr std::chrono::seconds kIdleTimeout{30};

// Where a pooled connection leads. Plain and TLS connections to the same
// port never share a pool entry.
struct PoolKey {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
  bool tls = false;
  bool operator==(const PoolKey&) const = default;
};

struct PoolLimits {
  std::size_t idle_per_upstream = kIdlePerUpstream;
  std::size_t idle_total = kIdleTotal;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
};

namespace detail {
struct PoolState;
}

class ConnectionPool final : public boost::asio::execution_context::service {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  static boost::asio::execution_context::id id;

  explicit ConnectionPool(boost::asio::execution_context& context);
  ~ConnectionPool() override;

  // Other bounds and another clock (tests); connections already idle keep
  // the stamps they got.
  void configure(PoolLimits limits, const platform::Clock& clock);

  // The most recently returned usable connection to `key`, or nothing.
  std::optional<Socket> take(const PoolKey& key);
  // Keeps `socket` for the next request to `key`. When a bound is reached
  // the oldest idle connection makes room. The idle time-out runs on `ex`.
  void put(const PoolKey& key, Socket socket, const boost::asio::any_io_executor& ex);

  // The clock of the idle time-outs, also the tunnels' linger.
  const platform::Clock& clock() const;

  std::size_t idle(const PoolKey& key) const;
  std::size_t idle_total() const;

 private:
  void shutdown() override;
  std::shared_ptr<detail::PoolState> state_;
};

// The pool of the event loop that runs `ex`.
ConnectionPool& pool_for(const boost::asio::any_io_executor& ex);

}  // namespace hostdesk::net::proxy

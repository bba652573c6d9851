// The Jellyfin HTTPS front: the listener slot, the accept loop, one
// handshake task per connection and the serve task.

#include "jellyfin/https_front.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "logging/log.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/runtime/channels.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/timer.h"
#include "platform/tls/stream.h"
#include "syncplay/server/server.h"
#include "tls/certificate.h"

namespace hostdesk::jellyfin::https {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// One handshaken connection on its way to the serve task.
struct Handoff {
  http::StreamPtr stream;
  http::ConnMeta meta;
};
using ConnectionQueue = platform::Queue<Handoff>;

// The handshakes in progress, by source address, oldest first. At the bound
// a new connection takes the place of the oldest handshake of the address
// that holds the most, so silent connections from one address end each
// other instead of locking every other client out. A handshake is ended by
// shutting its socket down through a duplicate of its descriptor, kept here
// until the handshake is removed: the number cannot be reused meanwhile.
class PendingHandshakes {
 public:
  explicit PendingHandshakes(std::size_t max) : max_(max) {}
  PendingHandshakes(const PendingHandshakes&) = delete;
  PendingHandshakes& operator=(const PendingHandshakes&) = delete;
  ~PendingHandshakes() {
    for (auto& [address, entries] : by_address_)
      for (const auto& e : entries) ::close(e.fd);
  }

  struct Added {
    std::uint64_t id = 0;
    bool evicted = false;  // an older handshake was ended to make room
  };
  // Registers a handshake on socket `fd` from `from`; none when no room
  // could be made (or the descriptor could not be duplicated).
  std::optional<Added> add(const asio::ip::address& from, int fd) {
    std::lock_guard lock(mutex_);
    Added out;
    if (count_ >= max_) {
      if (!evict_one()) return std::nullopt;
      out.evicted = true;
    }
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return std::nullopt;
    out.id = ++next_;
    by_address_[from].push_back({out.id, dup});
    ++count_;
    return out;
  }

  // The handshake ended (or was ended); nothing when it was evicted.
  void remove(const asio::ip::address& from, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = by_address_.find(from);
    if (it == by_address_.end()) return;
    auto& entries = it->second;
    for (auto e = entries.begin(); e != entries.end(); ++e) {
      if (e->id != id) continue;
      ::close(e->fd);
      entries.erase(e);
      --count_;
      break;
    }
    if (entries.empty()) by_address_.erase(it);
  }

 private:
  struct Entry {
    std::uint64_t id;
    int fd;  // a duplicate of the handshake's socket, owned here
  };

  // Ends the oldest handshake of the address with the most (of two with as
  // many, the one whose oldest is older).
  bool evict_one() {
    auto victim = by_address_.end();
    for (auto it = by_address_.begin(); it != by_address_.end(); ++it) {
      if (victim == by_address_.end() || it->second.size() > victim->second.size() ||
          (it->second.size() == victim->second.size() && it->second.front().id < victim->second.front().id))
        victim = it;
    }
    if (victim == by_address_.end()) return false;
    const Entry oldest = victim->second.front();
    victim->second.pop_front();
    if (victim->second.empty()) by_address_.erase(victim);
    --count_;
    // The handshake's read ends with the end of the stream; its task then
    // closes the connection as after any failed handshake.
    ::shutdown(oldest.fd, SHUT_RDWR);
    ::close(oldest.fd);
    return true;
  }

  std::mutex mutex_;
  std::map<asio::ip::address, std::deque<Entry>> by_address_;
  std::size_t count_ = 0;
  std::uint64_t next_ = 0;
  std::size_t max_;
};

// What the accept loop and its handshake tasks share.
struct AcceptState {
  AcceptState(std::shared_ptr<tls::CertificateCell> c, std::shared_ptr<ConnectionQueue> q, FrontOptions o,
              std::uint16_t p)
      : cell(std::move(c)), queue(std::move(q)), options(o), port(p), pending(o.max_handshakes) {}
  std::shared_ptr<tls::CertificateCell> cell;
  std::shared_ptr<ConnectionQueue> queue;
  FrontOptions options;
  std::uint16_t port;
  PendingHandshakes pending;
  // Handshakes ended to make room since the last report.
  std::atomic<std::uint64_t> evicted{0};
};

const std::vector<std::string>& alpn_http11() {
  static const std::vector<std::string> protocols{"http/1.1"};
  return protocols;
}

bool out_of_resources(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

// Takes a handshake off the pending list however the handshake ends.
struct HandshakeSlot {
  HandshakeSlot(std::shared_ptr<AcceptState> s, asio::ip::address a, std::uint64_t i)
      : state(std::move(s)), address(std::move(a)), id(i) {}
  HandshakeSlot(const HandshakeSlot&) = delete;
  HandshakeSlot& operator=(const HandshakeSlot&) = delete;
  ~HandshakeSlot() { release(); }
  void release() {
    if (state) state->pending.remove(address, id);
    state.reset();
  }
  std::shared_ptr<AcceptState> state;
  asio::ip::address address;
  std::uint64_t id;
};

asio::awaitable<void> handle_connection(tcp::socket socket, tcp::endpoint peer,
                                        platform::MonoTime accepted_at,
                                        std::shared_ptr<tls::ServerConfig> config,
                                        std::shared_ptr<AcceptState> state, std::uint64_t id) {
  HandshakeSlot slot(state, peer.address(), id);
  auto shaken = co_await platform::tls::accept(std::move(socket), std::move(config), {},
                                               state->options.handshake_limit);
  slot.release();
  if (!shaken) {
    if (shaken.error().timed_out)
      log::debug(kTarget, "Jellyfin HTTPS handshake timed out", {{"peer", syncplay::peer_text(peer)}});
    else
      log::debug(kTarget, "Jellyfin HTTPS handshake failed",
                 {{"peer", syncplay::peer_text(peer)}, {"error", shaken.error().error}});
    co_return;
  }
  Handoff handoff;
  handoff.stream = *shaken;
  handoff.meta.peer = peer;  // as accepted: IPv4 clients in their ::ffff: form
  handoff.meta.tls = true;
  handoff.meta.accepted_at = accepted_at;
  auto stream = handoff.stream;
  if (!co_await state->queue->send(std::move(handoff))) stream->close();  // the front stopped
}

asio::awaitable<void> report_evictions(std::shared_ptr<AcceptState> state) {
  co_await platform::sleep_for(*state->options.clock, kDropReportEvery);
  const auto closed = state->evicted.exchange(0);
  log::debug(kTarget, "Jellyfin HTTPS handshake limit reached, oldest handshakes closed",
             {{"closed", closed}, {"limit", state->options.max_handshakes}, {"port", state->port}});
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<AcceptState> state,
                                  asio::any_io_executor home) {
  auto here = co_await asio::this_coro::executor;
  asio::steady_timer backoff(here);
  bool starved = false;
  for (;;) {
    // Each connection on one of the runtime's connection contexts, else on
    // a strand of its own (a test's io_context).
    auto conn_ex = platform::Runtime::connection_executor_for(home);
    tcp::socket socket(conn_ex ? std::move(conn_ex) : asio::make_strand(home));
    auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Aborted, or the listening socket was shut down by a stop.
      if (ec == asio::error::operation_aborted || ec == asio::error::invalid_argument) co_return;
      if (out_of_resources(ec)) {
        if (!starved)
          log::warn(kTarget, "Jellyfin HTTPS ran out of file descriptors; pausing new connections",
                    {{"error", ec.message()}, {"port", state->port}});
        starved = true;
        backoff.expires_after(syncplay::kAcceptBackoff);
        co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    starved = false;
    const auto accepted_at = state->options.clock->now_mono();
    // No certificate: closed before a byte of TLS, no alert, no log line.
    auto cert = state->cell ? state->cell->current() : nullptr;
    if (!cert) continue;
    auto config = cert->server_config_with_alpn(alpn_http11());
    if (!config) continue;
    error_code ignored;
    const auto peer = socket.remote_endpoint(ignored);
    if (ignored) continue;  // the peer already went away
    socket.set_option(tcp::no_delay(true), ignored);
    const auto added = state->pending.add(peer.address(), socket.native_handle());
    if (!added) continue;
    if (added->evicted && state->evicted.fetch_add(1) == 0)
      platform::spawn_detached(here, report_evictions(state), kTarget);
    auto ex = socket.get_executor();
    asio::co_spawn(
        ex, handle_connection(std::move(socket), peer, accepted_at, std::move(config), state, added->id),
        asio::detached);
  }
}

asio::awaitable<void> serve_task(std::shared_ptr<ConnectionQueue> queue,
                                 std::shared_ptr<http::Server> server) {
  for (;;) {
    auto next = co_await queue->recv();
    if (!next) co_return;
    server->serve(std::move(next->stream), next->meta);
  }
}

asio::awaitable<void> stop_server(std::shared_ptr<http::Server> server, std::chrono::milliseconds grace) {
  co_await server->stop(grace);
}

}  // namespace

struct HttpsFront::Listener {
  std::uint16_t port = 0;   // as asked for
  std::uint16_t bound = 0;  // as bound
  int fd = -1;              // the listening socket, owned by the accept task
  asio::any_io_executor executor;
  std::chrono::milliseconds grace{0};
  std::shared_ptr<ConnectionQueue> queue;
  std::shared_ptr<http::Server> server;
  syncplay::TaskHandle accept;
  syncplay::TaskHandle serve;
};

asio::awaitable<http::Response> proxy_handler(const net::proxy::Upstream& upstream, http::Request& req) {
  return net::proxy::forward(upstream, req, req.meta.peer.address(), true);
}

HttpsFront::HttpsFront(asio::any_io_executor executor, std::shared_ptr<tls::CertificateCell> tls_config,
                       FrontOptions options)
    : executor_(std::move(executor)),
      tls_config_(std::move(tls_config)),
      options_(options),
      upstream_(std::make_shared<orchestrator::Upstream>("Jellyfin")) {
  auto proxy = std::make_shared<net::proxy::Upstream>();
  proxy->name = upstream_->name;
  proxy->port = [ports = upstream_]() { return ports->ports.get(); };
  proxy_upstream_ = std::move(proxy);
}

HttpsFront::~HttpsFront() {
  std::lock_guard lock(listener_mutex_);
  if (listener_) end(std::move(listener_));
}

void HttpsFront::apply(bool wanted, std::uint16_t https_port, std::uint16_t http_port) {
  start(wanted ? FrontPorts(std::in_place, https_port, http_port) : std::nullopt);
}

void HttpsFront::end(std::unique_ptr<Listener> l) {
  // The port stops listening now, not when the accept task gets to run:
  // a bind of the same port right after must not find it taken.
  if (l->fd >= 0) ::shutdown(l->fd, SHUT_RDWR);
  l->queue->close();
  l->accept.abort();
  l->serve.abort();
  asio::co_spawn(l->executor, stop_server(std::move(l->server), l->grace), asio::detached);
}

void HttpsFront::start(FrontPorts ports) {
  if (!ports) {
    upstream_->ports.set(std::nullopt);
    std::unique_ptr<Listener> running;
    {
      std::lock_guard lock(listener_mutex_);
      running = std::move(listener_);
    }
    if (running) {
      end(std::move(running));
      log::info(kTarget, "Jellyfin HTTPS stopped");
    }
    std::lock_guard lock(error_mutex_);
    last_error_.reset();
    return;
  }
  const auto [https_port, http_port] = *ports;
  upstream_->ports.set(http_port);

  std::lock_guard lock(listener_mutex_);
  if (listener_ && listener_->port == https_port) return;
  if (listener_) end(std::move(listener_));

  auto bound = syncplay::bind_dual_stack(executor_, https_port);
  if (!bound) {
    const std::string text = bound.error().message();
    log::warn(kTarget, "Jellyfin HTTPS port", {{"port", https_port}, {"error", text}});
    std::lock_guard error_lock(error_mutex_);
    last_error_ = fmt::format("Couldn't listen on the Jellyfin HTTPS port {}: {}", https_port, text);
    return;
  }
  {
    std::lock_guard error_lock(error_mutex_);
    last_error_.reset();
  }

  http::Router router;
  router.fallback([upstream = proxy_upstream_](http::Request& req) { return proxy_handler(*upstream, req); },
                  {}, {.body = http::BodyMode::stream});
  auto l = std::make_unique<Listener>();
  l->port = https_port;
  error_code ignored;
  l->bound = bound->local_endpoint(ignored).port();
  l->fd = bound->native_handle();
  l->executor = executor_;
  l->grace = options_.stop_grace;
  l->queue = std::make_shared<ConnectionQueue>(kConnectionQueue);
  l->server = http::Server::create(std::make_shared<const http::Router>(std::move(router)));
  auto state = std::make_shared<AcceptState>(tls_config_, l->queue, options_, l->bound);
  l->serve = syncplay::TaskHandle::spawn(executor_, serve_task(l->queue, l->server), kTarget);
  l->accept =
      syncplay::TaskHandle::spawn(executor_, accept_loop(std::move(*bound), state, executor_), kTarget);
  log::info(kTarget, "Jellyfin HTTPS listening", {{"port", l->bound}});
  listener_ = std::move(l);
}

bool HttpsFront::running() const {
  std::lock_guard lock(listener_mutex_);
  return listener_ != nullptr;
}

std::optional<std::string> HttpsFront::error() const {
  std::lock_guard lock(error_mutex_);
  return last_error_;
}

std::optional<std::uint16_t> HttpsFront::port() const {
  std::lock_guard lock(listener_mutex_);
  if (!listener_) return std::nullopt;
  return listener_->bound;
}

}  // namespace hostdesk::jellyfin::https

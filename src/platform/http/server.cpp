// Connection tracking, the accept loop and graceful stop. The per-connection
// HTTP loop is in session.cpp.

#include "platform/http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.h"
#include "platform/runtime/runtime.h"
#include "platform/spawn.h"

namespace hostdesk::platform::http {
namespace {

constexpr std::string_view kLogTarget = "platform::http";
// How often stop() looks whether every connection has ended.
constexpr auto kStopPoll = std::chrono::milliseconds(10);
// How long stop() waits for connections after closing them hard.
constexpr auto kHardCloseWait = std::chrono::seconds(2);

}  // namespace

ServerOptions with_connection_pool(ServerOptions options, const asio::any_io_executor& home) {
  if (Runtime::connection_executor_for(home)) {
    options.connection_executor = [home]() -> asio::any_io_executor {
      // Empty once the runtime is shutting down; the connection then stays
      // on a strand of the acceptor's executor.
      if (auto ex = Runtime::connection_executor_for(home)) return ex;
      return asio::make_strand(home);
    };
  }
  return options;
}

Server::Server(std::shared_ptr<const Router> router, ServerOptions options)
    : router_(std::move(router)), options_(options) {}

std::shared_ptr<Server> Server::create(std::shared_ptr<const Router> router, ServerOptions options) {
  return std::make_shared<Server>(std::move(router), options);
}

std::shared_ptr<Server::Conn> Server::track(StreamPtr stream, asio::any_io_executor ex) {
  auto c = std::make_shared<Conn>();
  c->stream = std::move(stream);
  c->executor = std::move(ex);
  std::lock_guard lock(mu_);
  conns_.emplace(c.get(), c);
  return c;
}

void Server::untrack(const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(mu_);
  conns_.erase(c.get());
}

std::size_t Server::open_connections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

void Server::close_all(bool idle_only) {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, c] : conns_) conns.push_back(c);
  }
  // Each stream is closed on its own connection's executor, where its
  // operations run; the idle flag is read there too, so a connection that
  // just started reading a request is not cut.
  for (auto& c : conns) {
    asio::post(c->executor, [c, idle_only] {
      if (idle_only && c->graceful)
        c->graceful();
      else if (!idle_only || c->idle.load())
        c->stream->close();
    });
  }
}

void Server::serve(StreamPtr stream, ConnMeta meta) {
  auto ex = stream->get_executor();
  // A runtime's connection context is one thread: a strand on it would only
  // add a queue and a lock to every step of the connection.
  if (!Runtime::is_connection_executor(ex)) ex = asio::make_strand(ex);
  // The connection's task starts later, on its own executor: the server is
  // kept alive from here on, as the last owner may let go before it starts.
  auto self = weak_from_this().lock();
  if (!self) return;
  asio::co_spawn(ex, serve_connection(std::move(stream), meta), [self](std::exception_ptr) {});
}

asio::awaitable<void> Server::serve_connection(StreamPtr stream, ConnMeta meta) {
  if (stopping_) {
    stream->close();
    co_return;
  }
  auto conn = track(std::move(stream), co_await asio::this_coro::executor);
  try {
    co_await run_session(conn, meta);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "HTTP connection failed", {{"error", e.what()}});
  }
  untrack(conn);
}

asio::awaitable<std::tuple<ErrorCode, asio::ip::tcp::socket>> Server::accept_next(
    asio::ip::tcp::acceptor& acceptor, asio::any_io_executor target) {
  auto initiate = [this, &acceptor, target](auto handler) {
    std::unique_lock lock(mu_);
    if (acceptor.is_open()) {
      acceptor.async_accept(target, std::move(handler));
      return;
    }
    lock.unlock();
    auto ex = asio::get_associated_executor(handler, target);
    asio::post(ex, [handler = std::move(handler), target]() mutable {
      std::move(handler)(ErrorCode(asio::error::operation_aborted), asio::ip::tcp::socket(target));
    });
  };
  return asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>,
                              void(ErrorCode, asio::ip::tcp::socket)>(std::move(initiate),
                                                                      asio::as_tuple(asio::use_awaitable));
}

void Server::close_listeners() {
  std::lock_guard lock(mu_);
  listeners_closed_ = true;
  for (auto* acceptor : acceptors_) {
    ErrorCode ec;
    acceptor->close(ec);
  }
}

asio::awaitable<void> Server::accept_loop(asio::ip::tcp::acceptor& acceptor) {
  auto self = shared_from_this();
  {
    std::lock_guard lock(mu_);
    if (listeners_closed_) {
      ErrorCode ec;
      acceptor.close(ec);
    }
    acceptors_.insert(&acceptor);
  }
  while (!stopping_) {
    asio::any_io_executor target;
    if (options_.connection_executor) target = options_.connection_executor();
    if (!target) target = asio::make_strand(acceptor.get_executor());
    auto next = accept_next(acceptor, target);
    auto [ec, socket] = co_await std::move(next);
    if (ec) {
      if (ec == asio::error::operation_aborted || stopping_) break;
      log::warn(kLogTarget, "accept failed", {{"error", ec.message()}});
      // A full descriptor table clears up as connections end; do not spin.
      asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    platform::set_close_on_exec(socket.native_handle());
    ErrorCode opt_ec;
    socket.set_option(asio::ip::tcp::no_delay(true), opt_ec);
    auto ep = socket.remote_endpoint(opt_ec);
    if (opt_ec) continue;  // the peer already went away
    // The socket's executor is already a strand or a single thread.
    ConnMeta meta;
    meta.peer = canonical_peer(ep);
    asio::co_spawn(target, serve_connection(make_tcp_stream(std::move(socket)), meta),
                   [self](std::exception_ptr) {});
  }
  std::lock_guard lock(mu_);
  acceptors_.erase(&acceptor);
}

asio::awaitable<void> Server::stop(std::chrono::milliseconds grace) {
  auto self = shared_from_this();
  stopping_ = true;
  close_listeners();
  close_all(true);
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto wait_empty = [&](auto bound) -> asio::awaitable<bool> {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (open_connections() > 0) {
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      timer.expires_after(kStopPoll);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // Connections that were mid-request when stop began close after their
      // response; ones that became idle since are closed here.
      close_all(true);
    }
    co_return true;
  };
  if (co_await wait_empty(grace)) co_return;
  close_all(false);
  co_await wait_empty(kHardCloseWait);
}

}  // namespace hostdesk::platform::http

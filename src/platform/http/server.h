#pragma once
// Serving HTTP/1.1 connections with a Router.
//
// A listener that sniffs its connections (the shared port) hands each one
// over with `serve(stream, meta)`: the stream may be plain TCP or TLS after
// the handshake, and bytes already taken off it go back with
// `stream->unread(...)` (or the `prefix` of make_tcp_stream). A plain TCP
// listener can use `accept_loop` instead.
//
//   auto server = Server::create(std::make_shared<Router>(std::move(router)));
//   server->serve(make_tcp_stream(std::move(socket)), {canonical_peer(ep), false});
//   ...
//   co_await server->stop(std::chrono::seconds(5));
//
// Graceful stop: the listeners close at once (the port is free, and nothing
// waits in a backlog nobody serves); idle keep-alive connections close at
// once; a connection in a request finishes its response, then closes; after
// the grace period every connection still open (streams, upgrades) is
// closed hard. A caller that lets its connections finish before the stop
// closes the listeners first with close_listeners().

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "platform/http/message.h"
#include "platform/http/router.h"
#include "platform/http/stream.h"

namespace hostdesk::platform::http {

struct ServerOptions {
  // Time allowed for a request head to arrive, counted from the start of the
  // connection or the end of the previous response (keep-alive idle time).
  std::chrono::milliseconds head_timeout{std::chrono::seconds(60)};
  // Largest request head (request line and header fields); 431 past it.
  std::size_t header_limit = 64 * 1024;
  // Unread request body bytes skipped after a response to keep the
  // connection; a longer rest closes it instead.
  std::size_t drain_limit = 1024 * 1024;
  // Where accept_loop puts each new connection; unset = a new strand of the
  // acceptor's executor. (A pool of single-threaded io_contexts avoids the
  // cross-thread wake-ups of one io_context run by several threads.)
  std::function<asio::any_io_executor()> connection_executor;
  // Also serve HTTP/2 with prior knowledge: a connection that opens with the
  // HTTP/2 preface is served by h2_connection instead of the HTTP/1.1 loop.
  bool http2 = false;
};

// `options` with its connections put on the runtime's connection contexts
// (Runtime::connection_executor_for) when `home`, where the acceptor runs, is
// a runtime's shared executor; unchanged otherwise.
ServerOptions with_connection_pool(ServerOptions options, const asio::any_io_executor& home);

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> create(std::shared_ptr<const Router> router, ServerOptions options = {});

  // Serves one connection in a task of its own on a strand of the stream's
  // executor (on the executor itself when it is a runtime's connection
  // context). Refused (closed) once the server is stopping.
  void serve(StreamPtr stream, ConnMeta meta);
  // The same, in the caller's task; returns when the connection ends.
  asio::awaitable<void> serve_connection(StreamPtr stream, ConnMeta meta);

  // Accepts on `acceptor` (each connection on a strand of its own, no-delay
  // on) until stop() or close_listeners(), which close it; the peer is
  // canonicalised and `tls` is false.
  asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor);

  // Closes every acceptor accept_loop serves, now and from now on; the
  // connections already accepted go on. Thread-safe, never waits.
  void close_listeners();

  // Graceful stop bounded by `grace`; returns once every connection has ended
  // (or a short while after closing them hard).
  asio::awaitable<void> stop(std::chrono::milliseconds grace);

  bool stopping() const { return stopping_.load(); }
  std::size_t open_connections() const;

  const ServerOptions& options() const { return options_; }
  const Router& router() const { return *router_; }

  Server(std::shared_ptr<const Router> router, ServerOptions options);

 private:
  struct Conn {
    StreamPtr stream;
    asio::any_io_executor executor;
    std::atomic<bool> idle{true};
    // Set by protocols that stop gently (HTTP/2's GOAWAY): stop() calls it
    // instead of closing an idle connection. Used on `executor` only.
    std::function<void()> graceful;
  };
  std::shared_ptr<Conn> track(StreamPtr stream, asio::any_io_executor ex);
  // The next connection of `acceptor`, started under mu_ so that
  // close_listeners() never closes the acceptor while an accept is being
  // set up on it; operation_aborted once it is closed.
  asio::awaitable<std::tuple<ErrorCode, asio::ip::tcp::socket>> accept_next(asio::ip::tcp::acceptor& acceptor,
                                                                            asio::any_io_executor target);
  void untrack(const std::shared_ptr<Conn>& c);
  // Closes every tracked connection (only idle ones when `idle_only`).
  void close_all(bool idle_only);
  asio::awaitable<void> run_session(std::shared_ptr<Conn> conn, ConnMeta meta);

  std::shared_ptr<const Router> router_;
  ServerOptions options_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;  // guards conns_, acceptors_, listeners_closed_ and the acceptors' state
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns_;
  std::unordered_set<asio::ip::tcp::acceptor*> acceptors_;
  bool listeners_closed_ = false;
};

}  // namespace hostdesk::platform::http

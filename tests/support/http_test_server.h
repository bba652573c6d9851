#pragma once
// Loopback HTTP servers and raw clients for tests.
//
//   hostdesk::test::IoThreads io;
//   hostdesk::test::LoopbackHttpServer srv(io, std::move(router));      // plain
//   hostdesk::test::LoopbackHttpServer tls_srv(io, router, tls_context); // HTTPS
//   hostdesk::test::RawConnection c(srv.port());
//   c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
//   auto r = c.read_response();

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/headers.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/tls/context.h"

namespace hostdesk::test {

namespace asio = boost::asio;

// An io_context run by a few threads for the life of the object.
class IoThreads {
 public:
  explicit IoThreads(int threads = 2);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  asio::io_context& context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs a coroutine on a fresh strand and waits for its result.
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// An HTTP or HTTPS server for a router on 127.0.0.1 and a port of its own.
class LoopbackHttpServer {
 public:
  LoopbackHttpServer(IoThreads& io, platform::http::Router router,
                     std::shared_ptr<platform::tls::ServerContext> tls = nullptr,
                     platform::http::ServerOptions options = {});
  ~LoopbackHttpServer();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https://localhost:PORT with TLS) + path.
  std::string url(std::string_view path = "") const;
  platform::http::Server& server() { return *server_; }
  // Graceful stop, as a server owner would do it; waits for it.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

 private:
  IoThreads& io_;
  std::shared_ptr<platform::http::Server> server_;
  std::shared_ptr<platform::tls::ServerContext> tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::future<void> loop_;
  bool stopped_ = false;
};

struct RawResponse {
  unsigned status = 0;
  platform::http::Headers headers;
  std::string body;
  std::string head;  // the status line and header fields as received
};

// A blocking client on one TCP connection to 127.0.0.1, for exact bytes.
// Every read waits at most `timeout` (10 s by default).
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void send(std::string_view bytes);
  // One response; the body by Content-Length, chunked, or to the close
  // (`head_only` for answers to HEAD).
  RawResponse read_response(bool head_only = false);
  // Reads until `needle` appears in what was received after the last
  // response (or fails the wait); returns everything received so far.
  std::string read_until(std::string_view needle);
  // True when the server closed the connection (reads end).
  bool closed_by_peer();
  void shutdown_send();

 private:
  bool fill();
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::string buffer_;
};

// One request on a fresh connection.
RawResponse raw_request(std::uint16_t port, std::string_view bytes);

// Handlers for tests of the server's stop.
// A request still in flight when the stop begins: counts itself in
// `started` on entry, then answers "finished" after 300 ms.
platform::http::Handler slow_handler(std::shared_ptr<std::atomic<int>> started);
// A 101 whose takeover reads until the client goes away: a connection that
// never ends by itself.
platform::http::Handler holding_takeover();

}  // namespace hostdesk::test

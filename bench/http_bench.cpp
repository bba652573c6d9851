// A load target for the HTTP toolkit: serves GET /bench with a 100-byte body
// on 127.0.0.1 until killed. bench/http_vs_nginx.sh drives it and nginx
// with wrk and prints the ratio.
//
//   bench_http_bench [--port N] [--threads N] [--contexts]
//
// --threads N: one io_context run by N threads (as the application's
// runtime does); with --contexts, N io_contexts of one thread each, the
// connections spread over them.

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/router.h"
#include "platform/http/server.h"

namespace asio = boost::asio;
namespace http = hostdesk::platform::http;

int main(int argc, char** argv) {
  unsigned short port = 0;
  int threads = 4;
  bool contexts = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--contexts") == 0) contexts = true;
    if (i + 1 >= argc) continue;
    if (std::strcmp(argv[i], "--port") == 0) port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);
  }
  static const std::string kBody(100, 'x');
  http::Router router;
  router.get("/bench",
             [](http::Request&) -> asio::awaitable<http::Response> { co_return http::text(200, kBody); });
  std::vector<std::unique_ptr<asio::io_context>> pool_ios;
  http::ServerOptions options;
  if (contexts) {
    for (int i = 0; i < threads; ++i) pool_ios.push_back(std::make_unique<asio::io_context>(1));
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    options.connection_executor = [&pool_ios, next] {
      return asio::any_io_executor(pool_ios[(*next)++ % pool_ios.size()]->get_executor());
    };
  }
  auto server = http::Server::create(std::make_shared<const http::Router>(std::move(router)), options);

  asio::io_context io(contexts ? 1 : threads);
  asio::ip::tcp::acceptor acceptor(asio::make_strand(io), {asio::ip::make_address("127.0.0.1"), port});
  std::printf("listening on 127.0.0.1:%u with %d threads\n", acceptor.local_endpoint().port(), threads);
  std::fflush(stdout);
  asio::co_spawn(acceptor.get_executor(), server->accept_loop(acceptor), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    asio::co_spawn(io, server->stop(std::chrono::seconds(1)), [&](std::exception_ptr) {
      io.stop();
      for (auto& c : pool_ios) c->stop();
    });
  });
  std::vector<std::thread> pool;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : pool_ios) {
    guards.emplace_back(c->get_executor());
    pool.emplace_back([&c] { c->run(); });
  }
  for (int i = 1; i < (contexts ? 1 : threads); ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}

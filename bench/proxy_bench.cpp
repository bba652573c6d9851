// A load target for the reverse proxy: an upstream on one port (GET /small:
// 100 bytes, GET /large: 256 MiB streamed) and the proxy in front of it on
// another, both on 127.0.0.1; bench/proxy_vs_nginx.sh drives it with wrk and
// curl next to nginx's proxy_pass to the same upstream.
//
//   bench_proxy_bench --upstream-port U --proxy-port P [--threads N] [--loops]
//
// The proxy runs as the program runs it: one io_context with N threads.
// With --loops it runs on N single-threaded io_contexts instead, each
// connection on one of them (each loop then has its own connection pool).
//
// The upstream and the proxy run on event loops of their own, N threads
// each: nginx's workers do not share their CPU with the upstream either, so
// both proxies get the same upstream and the same number of threads.

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "harness/media_upstream.h"
#include "net/proxy.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace asio = boost::asio;
namespace http = hostdesk::platform::http;

int main(int argc, char** argv) {
  unsigned short upstream_port = 0, proxy_port = 0;
  int threads = 4;
  bool loops = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--loops") == 0) loops = true;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--upstream-port") == 0)
      upstream_port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--proxy-port") == 0)
      proxy_port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);
  }
  asio::io_context up_io;
  asio::io_context io;
  std::vector<std::unique_ptr<asio::io_context>> proxy_loops;
  if (loops)
    for (int i = 0; i < threads; ++i) proxy_loops.push_back(std::make_unique<asio::io_context>(1));
  const auto loopback = asio::ip::address_v4::loopback();
  asio::ip::tcp::acceptor up_acc(up_io, {loopback, upstream_port});
  asio::ip::tcp::acceptor px_acc(io, {loopback, proxy_port});

  auto upstream =
      http::Server::create(std::make_shared<const http::Router>(hostdesk::bench::media_upstream_router()));
  auto target = std::make_shared<hostdesk::net::proxy::Upstream>();
  target->name = "Jellyfin";
  target->port = [p = up_acc.local_endpoint().port()]() -> std::optional<std::uint16_t> { return p; };
  http::Router pr;
  pr.fallback(
      [target](http::Request& req) -> asio::awaitable<http::Response> {
        co_return co_await hostdesk::net::proxy::forward(*target, req, req.meta.peer.address(), false);
      },
      {}, {.body = http::BodyMode::stream});
  http::ServerOptions proxy_options;
  if (loops) {
    proxy_options.connection_executor = [&proxy_loops, next = std::make_shared<std::atomic<std::size_t>>(0)] {
      return asio::any_io_executor(proxy_loops[next->fetch_add(1) % proxy_loops.size()]->get_executor());
    };
  }
  auto proxy = http::Server::create(std::make_shared<const http::Router>(std::move(pr)), proxy_options);

  asio::co_spawn(up_io, upstream->accept_loop(up_acc), asio::detached);
  asio::co_spawn(io, proxy->accept_loop(px_acc), asio::detached);
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](auto, int) {
    io.stop();
    up_io.stop();
    for (auto& l : proxy_loops) l->stop();
  });
  std::printf("upstream %u proxy %u\n", up_acc.local_endpoint().port(), px_acc.local_endpoint().port());
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { up_io.run(); });
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  for (auto& l : proxy_loops) {
    busy.push_back(asio::make_work_guard(*l));
    pool.emplace_back([&l] { l->run(); });
  }
  if (!loops)
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}

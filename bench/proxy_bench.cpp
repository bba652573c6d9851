// A load target for the reverse proxy: an upstream on one port (GET /small:
// 100 bytes, GET /large: 256 MiB streamed) and the proxy in front of it on
// another, both on 127.0.0.1; bench/proxy_vs_nginx.sh drives it with wrk and
// curl next to nginx's proxy_pass to the same upstream.
//
//   bench_proxy_bench --upstream-port U --proxy-port P [--threads N]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "net/proxy.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace asio = boost::asio;
namespace http = hostdesk::platform::http;

namespace {

constexpr std::uint64_t kLarge = 256ull << 20;

http::Router upstream_router() {
  http::Router r;
  r.get("/small", [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::text(200, std::string(100, 'x'));
  });
  r.get("/large", [](http::Request&) -> asio::awaitable<http::Response> {
    http::Response res;
    res.content_length = kLarge;
    res.stream = [](http::BodyWriter& w) -> asio::awaitable<hostdesk::Result<void>> {
      const std::string chunk(256 * 1024, 'l');
      for (std::uint64_t sent = 0; sent < kLarge; sent += chunk.size()) {
        auto ok = co_await w.write(chunk);
        if (!ok) co_return ok;
      }
      co_return hostdesk::Result<void>{};
    };
    co_return res;
  });
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short upstream_port = 0, proxy_port = 0;
  int threads = 4;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--upstream-port") == 0)
      upstream_port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--proxy-port") == 0)
      proxy_port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);
  }
  asio::io_context io;
  const auto loopback = asio::ip::address_v4::loopback();
  asio::ip::tcp::acceptor up_acc(io, {loopback, upstream_port});
  asio::ip::tcp::acceptor px_acc(io, {loopback, proxy_port});

  auto upstream = http::Server::create(std::make_shared<const http::Router>(upstream_router()));
  auto target = std::make_shared<hostdesk::net::proxy::Upstream>();
  target->name = "Jellyfin";
  target->port = [p = up_acc.local_endpoint().port()]() -> std::optional<std::uint16_t> { return p; };
  http::Router pr;
  pr.fallback(
      [target](http::Request& req) -> asio::awaitable<http::Response> {
        co_return co_await hostdesk::net::proxy::forward(*target, req, req.meta.peer.address(), false);
      },
      {}, {.body = http::BodyMode::stream});
  auto proxy = http::Server::create(std::make_shared<const http::Router>(std::move(pr)));

  asio::co_spawn(io, upstream->accept_loop(up_acc), asio::detached);
  asio::co_spawn(io, proxy->accept_loop(px_acc), asio::detached);
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](auto, int) { io.stop(); });
  std::printf("upstream %u proxy %u\n", up_acc.local_endpoint().port(), px_acc.local_endpoint().port());
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}

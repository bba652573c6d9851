// A load target for the HTTP toolkit in the program's own shape: serves
// GET /bench with a 100-byte body on 127.0.0.1 until SIGINT/SIGTERM.
// bench/http_vs_nginx.sh drives it and nginx with wrk and prints the ratio.
//
//   bench_http_bench [--port N] [--threads N] [--shape runtime|shared|syncplay]
//
// Every shape runs on a platform::Runtime with N worker threads, built as
// the program builds it:
//   runtime   the browser panel's way: the acceptor on the runtime's shared
//             io_context, connections on its connection contexts
//             (with_connection_pool);
//   shared    the same server with every connection on a strand of the
//             shared io_context (how it ran before the connection pool);
//   syncplay  a Syncplay server (start_server) whose shared-port router
//             serves the route: sniffing, the hand-over and the guards of
//             the Syncplay port included. It listens on every address of
//             the machine, as that server does; the load stays on loopback.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/runtime/runtime.h"
#include "syncplay/mux/mux.h"
#include "syncplay/server/server_start.h"

namespace asio = boost::asio;
namespace http = hostdesk::platform::http;
namespace platform = hostdesk::platform;
namespace syncplay = hostdesk::syncplay;

namespace {

const std::string kBody(100, 'x');

void add_route(http::Router& router) {
  router.get("/bench",
             [](http::Request&) -> asio::awaitable<http::Response> { co_return http::text(200, kBody); });
}

// Blocks until SIGINT or SIGTERM arrives on the runtime.
void wait_for_signal(platform::Runtime& rt) {
  std::promise<void> got;
  asio::signal_set signals(rt.executor(), SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { got.set_value(); });
  got.get_future().wait();
}

// The toolkit's server on its own acceptor, as the browser panel runs it.
int serve_toolkit(platform::Runtime& rt, unsigned short port, bool pool) {
  http::Router router;
  add_route(router);
  const auto ex = rt.executor();
  const http::ServerOptions options = pool ? http::with_connection_pool({}, ex) : http::ServerOptions{};
  auto server = http::Server::create(std::make_shared<const http::Router>(std::move(router)), options);
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), port});
  std::printf("listening on 127.0.0.1:%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(ex, server->accept_loop(acceptor), asio::detached);
  wait_for_signal(rt);
  auto stopped = asio::co_spawn(ex, server->stop(std::chrono::seconds(1)), asio::use_future);
  stopped.wait();
  std::promise<void> closed;
  asio::post(ex, [&] {
    acceptor.close();
    closed.set_value();
  });
  closed.get_future().wait();
  return 0;
}

// The Syncplay port with its shared-port router, the route mounted where the
// file relay's routes go.
int serve_syncplay(platform::Runtime& rt, unsigned short port) {
  syncplay::ServerStartOptions o;
  o.port = port;
  o.allow_ipv6 = false;
  o.make_router = [&rt](const syncplay::RouterArgs& args) {
    syncplay::mux::MuxOptions m;
    m.executor = rt.executor();
    m.mount_relay = [](http::Router& r, const syncplay::mux::StatePtr&) { add_route(r); };
    return syncplay::mux::router(args, std::move(m));
  };
  auto handle = syncplay::start_server(rt.executor(), platform::system_clock(), std::move(o));
  if (!handle) {
    std::fprintf(stderr, "%s\n", handle.error().c_str());
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", handle->port());
  std::fflush(stdout);
  wait_for_signal(rt);
  std::promise<void> stopped;
  asio::post(rt.executor(), [&] {
    handle->stop();
    stopped.set_value();
  });
  stopped.get_future().wait();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  int threads = 4;
  std::string shape = "runtime";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--shape") == 0) shape = argv[i + 1];
  }
  if (threads < 1 || (shape != "runtime" && shape != "shared" && shape != "syncplay")) {
    std::fprintf(stderr, "usage: %s [--port N] [--threads N] [--shape runtime|shared|syncplay]\n", argv[0]);
    return 2;
  }
  // The program's runtime with N workers (and N connection contexts).
  platform::Runtime rt(static_cast<std::size_t>(threads), 1);
  if (shape == "syncplay") return serve_syncplay(rt, port);
  return serve_toolkit(rt, port, shape == "runtime");
}

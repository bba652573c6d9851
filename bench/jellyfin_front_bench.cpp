// A load target for the Jellyfin HTTPS front, in one of two roles, each a
// process of its own so that the front's CPU is counted apart from the
// upstream's:
//
//   bench_jellyfin_front_bench --role upstream --port U [--threads N]
//       the media server stand-in (bench/harness/media_upstream.h) on
//       127.0.0.1:U, on an io_context of N threads;
//   bench_jellyfin_front_bench --role front --port P --upstream-port U
//                              --cert chain.pem --key key.pem [--threads N]
//       the front as the program runs it: a platform::Runtime of N worker
//       threads, the certificate in a cell, start(P, U). It listens on
//       every address, as the program's front does; the load stays on
//       loopback.
//
// bench/jellyfin_front_vs_nginx.sh drives both next to nginx.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/media_upstream.h"
#include "jellyfin/https_front.h"
#include "net/acme/certificate_files.h"
#include "platform/http/server.h"
#include "platform/runtime/runtime.h"
#include "tls/certificate.h"

namespace asio = boost::asio;
namespace http = hostdesk::platform::http;
namespace platform = hostdesk::platform;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int serve_upstream(unsigned short port, int threads) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), port});
  auto server =
      http::Server::create(std::make_shared<const http::Router>(hostdesk::bench::media_upstream_router()));
  asio::co_spawn(io, server->accept_loop(acceptor), asio::detached);
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](auto, int) { io.stop(); });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}

int serve_front(unsigned short port, unsigned short upstream_port, int threads, const std::string& cert,
                const std::string& key) {
  auto parsed = hostdesk::net::acme::parse_pem(read_file(cert), read_file(key), "localhost");
  if (!parsed) {
    std::fprintf(stderr, "certificate: %s\n", parsed.error().c_str());
    return 1;
  }
  hostdesk::tls::TlsState certs;
  if (auto ok = hostdesk::tls::install_certificate(certs, *parsed, false); !ok) {
    std::fprintf(stderr, "certificate: %s\n", ok.error().c_str());
    return 1;
  }
  platform::Runtime rt(static_cast<std::size_t>(threads), 1);
  {
    hostdesk::jellyfin::https::HttpsFront front(rt.executor(), certs.cell);
    front.start(hostdesk::jellyfin::https::FrontPorts(std::in_place, port, upstream_port));
    if (!front.running()) {
      std::fprintf(stderr, "%s\n", front.error().value_or("the front did not start").c_str());
      return 1;
    }
    std::promise<void> got;
    asio::signal_set signals(rt.executor(), SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) { got.set_value(); });
    got.get_future().wait();
  }
  rt.shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string role, cert, key;
  unsigned short port = 0, upstream_port = 0;
  int threads = 4;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--role") role = argv[i + 1];
    if (arg == "--port") port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    if (arg == "--upstream-port") upstream_port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    if (arg == "--threads") threads = std::atoi(argv[i + 1]);
    if (arg == "--cert") cert = argv[i + 1];
    if (arg == "--key") key = argv[i + 1];
  }
  if (threads < 1 || port == 0 || (role != "upstream" && role != "front") ||
      (role == "front" && (upstream_port == 0 || cert.empty() || key.empty()))) {
    std::fprintf(stderr,
                 "usage: %s --role upstream --port U [--threads N]\n"
                 "       %s --role front --port P --upstream-port U --cert PEM --key PEM [--threads N]\n",
                 argv[0], argv[0]);
    return 2;
  }
  if (role == "upstream") return serve_upstream(port, threads);
  return serve_front(port, upstream_port, threads, cert, key);
}

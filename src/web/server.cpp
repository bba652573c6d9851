#include "web/server.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.h"
#include "platform/http/server.h"
#include "platform/http/url.h"
#include "platform/ui_assets.h"
#include "web/auth.h"
#include "web/events.h"
#include "web/invoke.h"

namespace hostdesk::web {

namespace http = platform::http;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// How long a stopping panel lets open requests finish before closing them.
constexpr std::chrono::milliseconds kDrainGrace{5'000};
// How long a stopping panel waits for its event streams to send what was
// queued before the stop (the server's stop ends a stream between two writes).
constexpr std::chrono::milliseconds kStreamFlush{2'000};

Result<tcp::acceptor> bind_loopback(const asio::any_io_executor& ex, std::uint16_t port) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(ex);
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  // Close-on-exec from the start: a child started meanwhile (Jellyfin)
  // would otherwise keep the port listening, with connections queued that
  // nobody accepts, long after the panel closed it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::system_category().message(errno));
  acceptor.assign(ep.protocol(), fd, ec);
  if (ec) ::close(fd);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  return acceptor;
}

// The content type of a page file: the embedded type without parameters.
std::string_view bare_type(std::string_view mime) {
  const auto semi = mime.find(';');
  return mime.substr(0, semi);
}

platform::Task<void> accept_until_stopped(std::shared_ptr<http::Server> server,
                                          std::shared_ptr<tcp::acceptor> acceptor) {
  co_await server->accept_loop(*acceptor);
}

}  // namespace

http::Response static_asset(std::string_view path) {
  std::string p = path.empty() ? std::string("/") : std::string(path);
  if (p == "/") p = "/index.html";
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  const ui_assets::Asset* asset = nullptr;
  if (auto decoded = http::percent_decode(p)) {
    asset = ui_assets::find(*decoded);
    if (asset == nullptr) asset = ui_assets::find(*decoded + ".html");
    if (asset == nullptr) asset = ui_assets::find(*decoded + "/index.html");
  }
  if (asset == nullptr) asset = ui_assets::find("/index.html");
  if (asset == nullptr) return http::not_found();
  auto r = http::bare(200, std::string(asset->body));
  r.headers.add("Content-Type", std::string(bare_type(asset->mime)));
  r.headers.add("Content-Security-Policy", std::string(kContentSecurityPolicy));
  r.headers.add("X-Content-Type-Options", "nosniff");
  r.headers.add("Cache-Control", "no-cache");
  return r;
}

platform::Task<http::Response> host_guard(http::Request& req, const http::Next& next) {
  const std::uint16_t port = hub().port.load();
  // Two Host fields make the request ambiguous (a proxy in front might
  // have read the other one): it is malformed, whatever the values say.
  std::size_t host_fields = 0;
  for (const auto& field : req.headers.fields()) host_fields += http::iequals(field.first, "Host") ? 1 : 0;
  if (host_fields > 1) co_return http::bare(400);
  const auto host = req.headers.get("Host");
  if (!host || !is_visible_header_text(*host)) co_return http::bare(403);
  if (*host != fmt::format("127.0.0.1:{}", port) && *host != fmt::format("localhost:{}", port)) {
    co_return http::bare(403);
  }
  co_return co_await next(req);
}

platform::Task<http::Response> jellyfin_image(const PanelHandle& handle, const http::Request& req) {
  if (!has_session(req.headers)) co_return http::bare(401);
  if (!handle.jellyfin_image) co_return http::bare(404);
  auto image =
      co_await handle.jellyfin_image(std::string(req.param("item_id")), std::string(req.param("kind")));
  if (!image) co_return http::bare(404);
  if (!is_visible_header_text(image->content_type)) co_return http::text(500, "failed to parse header value");
  auto r = http::bare(200, std::move(image->bytes));
  r.headers.add("Content-Type", std::move(image->content_type));
  r.headers.add("Cache-Control", "private, max-age=86400");
  r.headers.add("X-Content-Type-Options", "nosniff");
  co_return r;
}

http::Router make_router(const PanelHandle& handle) {
  http::Router r;
  r.get("/api/auth", [](http::Request& req) -> platform::Task<http::Response> { co_return auth(req); });
  r.get("/api/events", [](http::Request& req) -> platform::Task<http::Response> { co_return events(req); });
  r.post("/api/invoke/{command}",
         [handle](http::Request& req) -> platform::Task<http::Response> {
           co_return co_await invoke(handle, req);
         },
         {.body = http::BodyMode::buffered});
  r.get("/api/jellyfin-image/{item_id}/{kind}",
        [handle](http::Request& req) -> platform::Task<http::Response> {
          co_return co_await jellyfin_image(handle, req);
        });
  r.fallback([](http::Request& req) -> platform::Task<http::Response> { co_return static_asset(req.path); },
             {"GET"});
  // Only the command endpoint reads a body; the other routes skip one.
  r.default_body_mode(http::BodyMode::discard);
  r.use(host_guard);
  return r;
}

platform::Task<void> serve(PanelHandle handle, StopReceiver stop, Tally streams,
                           [[maybe_unused]] Tally::Ticket running) {
  auto ex = co_await asio::this_coro::executor;
  auto bound = bind_loopback(ex, handle.preferred_port);
  if (!bound) {
    log::warn(kTarget, "browser control panel port is busy; using a random port",
              {{"error", bound.error()}, {"port", handle.preferred_port}});
    bound = bind_loopback(ex, 0);
    if (!bound) {
      log::warn(kTarget, "browser control panel unavailable", {{"error", bound.error()}});
      co_return;
    }
  }
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(*bound));
  boost::system::error_code ec;
  const auto local = acceptor->local_endpoint(ec);
  const std::uint16_t port = ec ? 0 : local.port();
  // Connections on the runtime's single-threaded connection contexts: no
  // cross-thread wake-up per socket event, as on the shared io_context.
  auto server = http::Server::create(std::make_shared<http::Router>(make_router(handle)),
                                     http::with_connection_pool({}, ex));
  {
    auto& h = hub();
    std::lock_guard lock(h.stop_mutex);
    if (stop.get()) {
      acceptor->close(ec);
      co_return;
    }
    h.port.store(port);
    h.close_listener = [server] { server->close_listeners(); };
  }
  log::info(kTarget, "browser control panel on 127.0.0.1", {{"port", port}});
  platform::spawn_detached(ex, accept_until_stopped(server, acceptor), kTarget);
  try {
    co_await wait_stop(std::move(stop));
  } catch (const std::exception& e) {
    log::warn(kTarget, "browser control panel stopped", {{"error", e.what()}});
  }
  // The streams end on the same signal once their queues are empty.
  co_await streams.drained(kStreamFlush);
  co_await server->stop(kDrainGrace);
}

}  // namespace hostdesk::web

/*
 * Runs a loopback HTTP server whose replies show what reached it. A middleware records each
 * request head and then passes the request to its route, with echo() taking the paths no route
 * claims. The handlers share the record and the socket count with the object through shared
 * pointers, and a test reads both while the server runs.
 */
#include "support/echo_upstream.h"

#include <nlohmann/json.hpp>

#include "platform/ws/socket.h"

namespace hostdesk::test {
namespace {

namespace http = platform::http;
namespace ws = platform::ws;

asio::awaitable<http::Response> echo(http::Request& req) {
  nlohmann::json j;
  j["method"] = req.method;
  j["target"] = req.target;
  nlohmann::json headers = nlohmann::json::array();
  // Headers go out as an array of [name, value] pairs, not an object, so repeated names and their
  // order survive.
  for (const auto& [k, v] : req.headers.fields()) headers.push_back({k, v});
  j["headers"] = headers;
  std::string body;
  if (req.body_reader) {
    char buf[8192];
    for (;;) {
      auto got = co_await req.body_stream().read(asio::buffer(buf));
      // A read error ends the loop like the end of the body, so what came before it is still
      // echoed.
      if (!got || *got == 0) break;
      body.append(buf, *got);
    }
  }
  j["body"] = body;
  // dump() throws on text that isn't UTF-8, so bodies and headers sent here must be UTF-8.
  auto r = http::json(200, j.dump());
  r.headers.add("Access-Control-Allow-Origin", "upstream");
  r.headers.add("Keep-Alive", "timeout=5");
  co_return r;
}

}  // namespace

EchoUpstream::EchoUpstream(IoThreads& io) {
  http::Router r;
  r.use([record = record_](http::Request& req, const http::Next& next) -> asio::awaitable<http::Response> {
    {
      // The lock ends before co_await: a coroutine may resume on another thread, and a std::mutex
      // must be unlocked by the thread that locked it. The head is recorded before the handler
      // runs, so it shows up even while the answer is pending.
      std::lock_guard lock(record->mutex);
      record->heads.push_back({req.method, req.target, req.headers});
    }
    co_return co_await next(req);
  });
  r.get("/socket", [sockets = sockets_](http::Request& req) -> asio::awaitable<http::Response> {
    co_return ws::upgrade(req, {}, [sockets](ws::Socket s) -> asio::awaitable<void> {
      ++*sockets;
      for (;;) {
        auto m = co_await s.read();
        if (!m || m->kind == ws::Kind::close) break;
        if (!co_await s.send(*m)) break;
      }
      // Close, read failure and send failure all break out of the loop to here, so the count falls
      // again.
      --*sockets;
    });
  });
  r.any("/count",
        [](http::Request& req) -> asio::awaitable<http::Response> {
          std::uint64_t total = 0;
          std::vector<char> buf(64 * 1024);
          for (;;) {
            auto got = co_await req.body_stream().read(asio::buffer(buf));
            if (!got) co_return http::text(400, got.error());
            if (*got == 0) break;
            // Only the length is kept, so a large body needs no more than the 64 KiB buffer.
            total += *got;
          }
          co_return http::text(200, std::to_string(total));
        },
        {.body = http::BodyMode::stream});
  r.get("/bytes/{n}", [](http::Request& req) -> asio::awaitable<http::Response> {
    const std::uint64_t n = std::stoull(std::string(req.param("n")));
    http::Response res;
    res.content_length = n;
    res.stream = [n](http::BodyWriter& w) -> asio::awaitable<Result<void>> {
      const std::string chunk(64 * 1024, 'x');
      for (std::uint64_t sent = 0; sent < n;) {
        // The last piece is cut to fit the announced length: n = 100000 sends 65536 bytes, then
        // 34464.
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), n - sent));
        auto ok = co_await w.write(std::string_view(chunk).substr(0, take));
        if (!ok) co_return ok;
        sent += take;
      }
      co_return Result<void>{};
    };
    co_return res;
  });
  r.get("/redirect", [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::redirect(302, "/elsewhere");
  });
  r.any("/slow", slow_handler(std::make_shared<std::atomic<int>>(0)));
  // This also answers /elsewhere, so a client that follows /redirect gets an echo.
  r.fallback(echo, {}, {.body = http::BodyMode::stream});
  server_ = std::make_unique<LoopbackHttpServer>(io, std::move(r));
}

std::vector<SeenRequest> EchoUpstream::seen() const {
  std::lock_guard lock(record_->mutex);
  return record_->heads;
}

std::size_t EchoUpstream::requests() const {
  std::lock_guard lock(record_->mutex);
  return record_->heads.size();
}

}  // namespace hostdesk::test

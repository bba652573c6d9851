/*
 * Serves a loopback HTTP server that mirrors requests back as JSON, so a test can check exactly
 * what its client sent. Three fixed routes give awkward answers instead; everything else falls
 * through to the echo.
 */
#include "support/mal_stand_in.h"

#include <nlohmann/json.hpp>

namespace hostdesk::test {
namespace {

namespace http = platform::http;

asio::awaitable<http::Response> echo(http::Request& req) {
  nlohmann::json j;
  j["method"] = req.method;
  j["target"] = req.target;
  // Starts as an object so that a request without headers shows {} rather than null. A repeated
  // name keeps its last value.
  nlohmann::json h = nlohmann::json::object();
  for (const auto& [k, v] : req.headers.fields()) h[k] = v;
  j["headers"] = h;
  j["body"] = req.body;
  co_return http::json(200, j.dump());
}

}  // namespace

MalStandIn::MalStandIn(IoThreads& io) {
  http::Router r;
  r.any("/v2/empty", [](http::Request&) -> asio::awaitable<http::Response> { co_return http::bare(204); },
        {.body_limit = 8 * 1024 * 1024});
  // 4,194,305 bytes, the smallest body that exceeds a 4 MiB limit.
  r.any("/v2/huge", [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::text(200, std::string(4 * 1024 * 1024 + 1, 'h'));
  });
  // Announces 1,000 bytes, sends 10 and drops the connection.
  r.any("/v2/broken", [](http::Request&) -> asio::awaitable<http::Response> {
    http::Response res = http::bare(200);
    res.headers.set("Content-Type", "application/json");
    res.content_length = 1000;
    res.stream = [](http::BodyWriter& w) -> asio::awaitable<Result<void>> {
      if (auto ok = co_await w.write("{\"partial\""); !ok) co_return ok;
      co_return std::unexpected(std::string("stand-in stops here"));
    };
    co_return res;
  });
  r.fallback(echo, {}, {.body_limit = 8 * 1024 * 1024});
  // The router is moved into the server, so routes must be registered before this.
  server_ = std::make_unique<LoopbackHttpServer>(io, std::move(r));
}

std::string MalStandIn::token_url() const { return server_->url("/v1/oauth2/token"); }
std::string MalStandIn::api_base() const { return server_->url("/v2/"); }

}  // namespace hostdesk::test

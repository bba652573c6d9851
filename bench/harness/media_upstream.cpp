/*
 * Serves a small fixed body and a large streamed one, so proxies can be measured on both short
 * requests and bulk transfer.
 */
#include "harness/media_upstream.h"

#include <string>

namespace hostdesk::bench {

namespace http = platform::http;
namespace asio = boost::asio;

http::Router media_upstream_router() {
  http::Router r;
  r.get("/small", [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::text(200, std::string(100, 'x'));
  });
  r.get("/large", [](http::Request&) -> asio::awaitable<http::Response> {
    http::Response res;
    res.content_length = kLargeBody;
    res.stream = [](http::BodyWriter& w) -> asio::awaitable<Result<void>> {
      const std::string chunk(256 * 1024, 'l');
      // 1,024 chunks of 256 KiB make exactly kLargeBody; a chunk size that does not divide it
      // would overrun the announced Content-Length.
      for (std::uint64_t sent = 0; sent < kLargeBody; sent += chunk.size()) {
        auto ok = co_await w.write(chunk);
        if (!ok) co_return ok;
      }
      co_return Result<void>{};
    };
    co_return res;
  });
  return r;
}

}  // namespace hostdesk::bench

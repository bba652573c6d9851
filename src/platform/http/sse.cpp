#include "platform/http/sse.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

namespace hostdesk::platform::http {
namespace {
constexpr std::chrono::milliseconds kStopPoll{500};
}  // namespace

std::string format_sse(const SseEvent& e) {
  std::string out;
  if (!e.event.empty()) {
    out += "event: ";
    out += e.event;
    out += '\n';
  }
  if (e.data) {
    std::string_view rest = *e.data;
    if (rest.empty()) {
      out += "data:\n";
    } else {
      while (true) {
        const auto brk = rest.find_first_of("\r\n");
        out += "data: ";
        out += rest.substr(0, brk);
        out += '\n';
        if (brk == std::string_view::npos) break;
        rest.remove_prefix(brk + 1);
        if (rest.empty()) break;
      }
    }
  }
  out += '\n';
  return out;
}

Response sse_response(SseNext next, std::chrono::milliseconds keep_alive) {
  Response r;
  r.headers.add("Content-Type", "text/event-stream");
  r.headers.add("Cache-Control", "no-cache");
  r.stream = [next = std::move(next), keep_alive](BodyWriter& w) -> asio::awaitable<Result<void>> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto last_write = std::chrono::steady_clock::now();
    while (!w.stopping()) {
      // Wake at least every kStopPoll to notice a server stop while idle.
      const auto due = last_write + keep_alive;
      timer.expires_at(std::min(due, std::chrono::steady_clock::now() + kStopPoll));
      auto got = co_await (next() || timer.async_wait(asio::use_awaitable));
      std::string chunk;
      if (got.index() == 0) {
        auto& ev = std::get<0>(got);
        if (!ev) break;
        chunk = format_sse(*ev);
      } else if (std::chrono::steady_clock::now() >= due) {
        chunk = std::string(kSseKeepAliveComment);
      } else {
        continue;
      }
      if (auto ok = co_await w.write(chunk); !ok) co_return ok;
      last_write = std::chrono::steady_clock::now();
    }
    co_return Result<void>{};
  };
  return r;
}

}  // namespace hostdesk::platform::http

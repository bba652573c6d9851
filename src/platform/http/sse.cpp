#include "platform/http/sse.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

namespace {

// The state shared by the writer and the task that awaits `next`. Both run
// on the connection's executor, one at a time, so no lock is needed.
struct SseState {
  explicit SseState(asio::any_io_executor ex) : wake(ex) {}
  std::optional<std::optional<SseEvent>> ready;  // fetched, not yet written
  asio::steady_timer wake;                       // cancelled when `ready` fills
  asio::steady_timer* resume_fetch = nullptr;    // the fetcher waits here while `ready` is full
  bool finished = false;                         // the writer has ended
};

asio::awaitable<void> fetch(std::shared_ptr<SseState> st, SseNext next) {
  asio::steady_timer space(co_await asio::this_coro::executor);
  while (!st->finished) {
    std::optional<SseEvent> ev;
    try {
      ev = co_await next();
    } catch (const std::exception&) {
      ev.reset();  // a failing source ends the stream
    }
    if (st->finished) co_return;
    const bool last = !ev.has_value();
    st->ready.emplace(std::move(ev));
    st->wake.cancel();
    if (last) co_return;
    // One event at a time: wait until the writer has taken it.
    while (st->ready && !st->finished) {
      space.expires_at(asio::steady_timer::time_point::max());
      st->resume_fetch = &space;
      co_await space.async_wait(asio::as_tuple(asio::use_awaitable));
      st->resume_fetch = nullptr;
    }
  }
}

}  // namespace

Response sse_response(SseNext next, std::chrono::milliseconds keep_alive, const Clock& clock) {
  Response r;
  r.headers.add("Content-Type", "text/event-stream");
  r.headers.add("Cache-Control", "no-cache");
  r.stream = [next = std::move(next), keep_alive, &clock](BodyWriter& w) -> asio::awaitable<Result<void>> {
    // `next` runs in a task of its own and is never cancelled (cancelling a
    // wait on a channel can lose later sends); the writer waits on a timer
    // that the fetcher cuts short.
    auto ex = co_await asio::this_coro::executor;
    auto st = std::make_shared<SseState>(ex);
    asio::co_spawn(ex, fetch(st, next), asio::detached);
    auto last_write = clock.now_mono();
    Result<void> outcome;
    while (!w.stopping()) {
      std::string chunk;
      if (st->ready) {
        std::optional<SseEvent> ev = std::move(*st->ready);
        st->ready.reset();
        if (st->resume_fetch) st->resume_fetch->cancel();
        if (!ev) break;
        chunk = format_sse(*ev);
      } else {
        const auto due = last_write + keep_alive;
        const auto now = clock.now_mono();
        if (now < due) {
          // Wake at least every kStopPoll to notice a server stop (or a
          // stepped test clock) while idle.
          st->wake.expires_after(std::min<std::chrono::steady_clock::duration>(due - now, kStopPoll));
          co_await st->wake.async_wait(asio::as_tuple(asio::use_awaitable));
          continue;
        }
        chunk = std::string(kSseKeepAliveComment);
      }
      // Counted from the start of the write: a reader that has the bytes
      // knows the interval began no later than that.
      last_write = clock.now_mono();
      outcome = co_await w.write(chunk);
      if (!outcome) break;
    }
    st->finished = true;
    if (st->resume_fetch) st->resume_fetch->cancel();
    co_return outcome;
  };
  return r;
}

}  // namespace hostdesk::platform::http

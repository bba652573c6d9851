#include "syncplay/server/writer.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "logging/log.h"
#include "platform/runtime/awaitable_operators.h"
#include "syncplay/server/codec.h"
#include "syncplay/server/line_stream.h"
#include "syncplay/server/server.h"

namespace hostdesk::syncplay {

namespace asio = boost::asio;
using namespace hostdesk::platform::awaitable_operators;

namespace {
constexpr std::string_view kLog = "syncplay::server";
// A write buffer larger than this (after a burst) is given back, not kept.
constexpr std::size_t kKeptWriteBufferBytes = 16 * 1024;
}  // namespace

// The writer's wake-up: a timer of the connection's executor that a wake
// cancels, through a post to that executor (wakers run on any thread). A
// connection's writer is parked for most of its life, and a parked timer
// wait costs one small operation, where a general-purpose notification
// keeps a few coroutine frames and a waiter record per connection.
class WriterWake : public std::enable_shared_from_this<WriterWake> {
 public:
  explicit WriterWake(const asio::any_io_executor& ex) : timer_(ex) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }

  // Any thread; a wake-up that finds no wait is kept for the next one.
  void notify() {
    asio::post(timer_.get_executor(), [self = shared_from_this()] {
      self->pending_ = true;
      self->timer_.cancel();
    });
  }

  // On the connection's executor: returns at once when a wake-up is pending,
  // else once one comes or the wait is cancelled.
  asio::awaitable<void> wait() {
    if (std::exchange(pending_, false)) co_return;
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    pending_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;  // on the connection's executor only
};

void recall_writer(WriterState& state) {
  state.leave = true;
  state.parked->notify();
}

namespace {

// Returns once the queue has overflowed its text bound, or when cancelled
// (the write it races ended first).
asio::awaitable<void> until_overflow(OutboundReceiver& rx, WriterWake& wake) {
  while (!rx.overflowed()) {
    co_await wake.wait();
    // Named in a statement of its own: g++ 12 mishandles this co_await
    // inside a larger expression.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}
}  // namespace

asio::awaitable<void> run_writer(std::shared_ptr<LineStream> stream, OutboundReceiver rx, std::string peer,
                                 const platform::Clock& clock, std::shared_ptr<WriterState> state) {
  auto wake = std::make_shared<WriterWake>(stream->get_executor());
  rx.set_waker([wake] { wake->notify(); });
  // While this task waits, pushing threads may write lines themselves.
  rx.set_direct_sink(stream->direct_sink());
  Outbox box;
  std::string buf;  // kept across writes while more are waiting
  try {
    while (true) {
      // 1. Receive.
      if (!box.closing()) {
        if (box.empty()) {
          while (!rx.ready_or_park()) {
            state->parked = wake.get();
            co_await wake->wait();
            state->parked = nullptr;
            if (state->leave) {
              // The connection moves: the writer on its new thread takes
              // the queue as it stands (direct writes go on meanwhile).
              state->leave = false;
              state->handed_back.emplace(std::move(rx));
              state->done->notify();
              co_return;
            }
          }
          if (rx.finished()) break;
        }
        box.receive_ready(rx);
        if (const int e = rx.take_direct_error(); e != 0) {
          log::debug(kLog, "Syncplay connection write failed",
                     {{"peer", peer}, {"error", sink_error(e).message()}});
          break;
        }
      }
      // 2./3. What to write.
      if (box.has_text()) {
        box.take_text_into(buf);
      } else if (box.closing()) {
        break;
      } else {
        auto v = box.pop_batch(clock.now_mono());
        if (!v) {
          if (box.note_dropped(box.take_dropped_recent()))
            log::warn(kLog, "voice relay is dropping late audio: this client's connection can't keep up",
                      {{"peer", peer}});
          continue;
        }
        auto framed = write_voice_frame(*v->packet);
        if (!framed) continue;
        buf = std::move(*framed);
      }
      // 4. Note the drops.
      if (box.note_dropped(box.take_dropped_recent()))
        log::warn(kLog, "voice relay is dropping late audio: this client's connection can't keep up",
                  {{"peer", peer}});
      // 5. Write within the limit. What the socket takes at once goes
      // without a timer; a write that has to wait also ends when the queue
      // overflows (the client is closed at once then, not after 15 s).
      boost::system::error_code ec;
      const std::size_t now_written = stream->try_write(buf, ec);
      if (!ec && now_written < buf.size()) {
        auto r = co_await (stream->write_all(std::string_view(buf).substr(now_written), kWriteLimit) ||
                           until_overflow(rx, *wake));
        if (r.index() == 1) break;
        ec = std::get<0>(r);
      }
      if (ec == asio::error::timed_out) {
        log::warn(kLog,
                  fmt::format("Syncplay client stopped reading for {}s; closing the connection",
                              kWriteLimit.count()),
                  {{"peer", peer}});
        break;
      }
      if (ec) {
        log::debug(kLog, "Syncplay connection write failed", {{"peer", peer}, {"error", ec.message()}});
        break;
      }
      // An idle connection keeps no write buffer; a busy one keeps a
      // moderate one for the next write.
      if (buf.capacity() > kKeptWriteBufferBytes || box.empty()) std::string().swap(buf);
    }
  } catch (const std::exception&) {
    // Aborted with the server: nothing more to write.
    state->parked = nullptr;
    rx.set_direct_sink(nullptr);
    rx.set_waker(nullptr);
    state->ended = true;
    if (state->done) state->done->notify();
    throw;
  }
  if (box.dropped_total() != 0)
    log::info(kLog, "voice frames dropped for a client that couldn't keep up",
              {{"peer", peer}, {"dropped", box.dropped_total()}});
  rx.set_direct_sink(nullptr);
  rx.set_waker(nullptr);
  state->ended = true;
  // The session may be waiting for the client: tell it the writer is gone.
  stream->cancel();
  co_await stream->shutdown_send(kShutdownLimit);
  if (state->done) state->done->notify();
  // Dropping `rx` closes the queue: later pushes fail.
}

}  // namespace hostdesk::syncplay

// The accept loop, the tasks of a running server, and its stop.
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <unordered_map>

#include "logging/log.h"
#include "platform/runtime/connection_executors.h"
#include "platform/runtime/connection_fill.h"
#include "platform/runtime/runtime.h"
#include "platform/spawn.h"
#include "syncplay/room/room_server.h"
#include "syncplay/server/connection_tasks.h"
#include "syncplay/server/server.h"

namespace hostdesk::syncplay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr std::string_view kLog = "syncplay::server";

// Asks whether the exception is a system_error carrying operation_aborted, which is how a
// cancelled wait ends. Rethrowing is the way to look inside an exception_ptr; it must not be null,
// so the caller tests it first.
bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace

// ---- TaskHandle ----

struct TaskHandle::State {
  asio::any_io_executor ex;
  // Emitting is not thread-safe against the running task, so abort() posts the emit to ex instead
  // of calling it directly.
  asio::cancellation_signal signal;
};

// Gives the task a strand of its own, so its steps and a later abort never overlap, even on a pool
// of threads. The completion handler holds a reference to the state, which keeps the signal alive
// until the task ends, even if the handle is gone. A cancelled task ends silently; another
// exception is logged under the target.
TaskHandle TaskHandle::spawn(asio::any_io_executor ex, asio::awaitable<void> task, std::string_view target) {
  TaskHandle h;
  h.state_ = std::make_shared<State>();
  h.state_->ex = asio::make_strand(ex);
  auto st = h.state_;
  asio::co_spawn(
      st->ex, std::move(task),
      asio::bind_cancellation_slot(st->signal.slot(), [st, t = std::string(target)](std::exception_ptr e) {
        if (e && !is_cancellation(e)) log::error(t, "task failed", {{"error", exception_text(e)}});
      }));
  return h;
}

// Moving the state out makes a second call do nothing. It returns at once: the cancellation is
// only queued, and the task may still be running afterwards.
void TaskHandle::abort() {
  if (!state_) return;
  auto st = std::move(state_);
  asio::post(st->ex, [st] { st->signal.emit(asio::cancellation_type::terminal); });
}

// ---- The connection tasks of one server ----

struct ServerContext::Connections {
  struct Entry {
    asio::any_io_executor ex;
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  std::mutex mutex;
  // Key of the next entry. It only counts up, so a late completion cannot erase the entry of a
  // newer task.
  std::uint64_t next = 0;
  // Once set it stays set, and spawn_connection_task refuses new work from then on.
  bool aborted = false;
  std::unordered_map<std::uint64_t, Entry> live;

  // The flag and the swap share one lock, so a concurrent spawn either has its entry in the
  // swapped map or sees aborted and gives up. Signals are then posted outside the lock, each to
  // its task's own executor. A task that completes later finds its key already gone, and its erase
  // does nothing.
  void abort_all() {
    std::unordered_map<std::uint64_t, Entry> all;
    {
      std::lock_guard lock(mutex);
      aborted = true;
      all.swap(live);
    }
    for (auto& [k, e] : all)
      asio::post(e.ex, [sig = e.signal] { sig->emit(asio::cancellation_type::terminal); });
  }
};

ServerContext::ServerContext(asio::any_io_executor ex, const platform::Clock& c)
    : executor(std::move(ex)), clock(c), connections(std::make_shared<Connections>()) {
  // Captures a copy of the member, because the parameter was moved from in the initializer list.
  // It does not capture this, so the function does not depend on the context's address.
  flush_helper = [ex = executor](std::function<void()> work) { asio::post(ex, std::move(work)); };
}

// The room lock is not taken here before run_effects is called; only the fallback takes it.
void ServerContext::effects() {
  if (run_effects) {
    run_effects(*this);
    return;
  }
  // Nobody carries them out: drop them so they do not pile up.
  auto lock = room_server->lock();
  (void)room_server->take_effects();
}

// A dual-stack listener reports IPv4 clients as mapped IPv6 addresses. This turns them back into
// plain IPv4 with the same port, so one client looks alike on either kind of listener.
tcp::endpoint canonical_peer(const tcp::endpoint& ep) {
  if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped())
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()), ep.port()};
  return ep;
}

// The brackets keep the colons of an IPv6 address apart from the one before the port.
std::string peer_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Registers the task so abort_all can reach it, then starts it on ex. Returns false, with the task
// never started, once the server is stopping. ex must run one handler at a time, since the signal
// is emitted there while the task uses its slot.
bool spawn_connection_task(const std::shared_ptr<ServerContext>& ctx, const asio::any_io_executor& ex,
                           asio::awaitable<void> task) {
  auto& set = *ctx->connections;
  auto sig = std::make_shared<asio::cancellation_signal>();
  std::uint64_t key;
  {
    std::lock_guard lock(set.mutex);
    if (set.aborted) return false;  // the server is stopping; dropping the task closes its connection
    key = set.next++;
    // Registered before co_spawn, because the task may finish on another thread straight away and
    // its handler must find the entry to erase.
    set.live.emplace(key, ServerContext::Connections::Entry{ex, sig});
  }
  // A weak reference, so a running task does not keep the set alive. The handler does hold sig,
  // since the slot is valid only as long as its signal.
  std::weak_ptr<ServerContext::Connections> weak_set = ctx->connections;
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(sig->slot(), [weak_set, key, sig](std::exception_ptr) {
                   // Finished or aborted: reaped without a log line.
                   if (auto s = weak_set.lock()) {
                     std::lock_guard lock(s->mutex);
                     s->live.erase(key);
                   }
                 }));
  return true;
}

namespace {

// no_descriptors covers the limit of this process. ENFILE is the system-wide limit and has no asio
// name, so it is compared by value.
bool out_of_resources(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

void spawn_connection(const std::shared_ptr<ServerContext>& ctx, tcp::socket socket, tcp::endpoint peer) {
  // Read before the socket is moved into the coroutine. If the task is refused, the socket is
  // destroyed with it, so the result needs no check.
  auto ex = socket.get_executor();
  const auto accepted_at = ctx->clock.now_mono();
  spawn_connection_task(ctx, ex, handle_connection(std::move(socket), peer, ctx, accepted_at));
}

}  // namespace

namespace {

// Where the accept loop puts each connection. Each connection's session and
// writer must never run at the same time: a connection context is one
// thread, which gives that for free and keeps its wake-ups on that thread;
// without one (a test's own io_context) the connection gets a strand.
class Placement {
 public:
  Placement(const std::vector<platform::ConnectionThread>& threads, bool in_turn) {
    if (in_turn)
      for (const auto& t : threads) in_turn_.push_back(t.executor);
  }

  asio::any_io_executor next(const ServerContext& ctx) {
    // With three executors, turn_ values 0, 1, 2, 3 pick the first, second, third and first again.
    // The counter needs no lock because the accept loop owns its Placement.
    if (!in_turn_.empty()) return in_turn_[turn_++ % in_turn_.size()];
    if (ctx.fill) return ctx.fill->next(ctx.clock.now_mono());
    return asio::make_strand(ctx.executor);
  }

 private:
  std::vector<asio::any_io_executor> in_turn_;
  std::size_t turn_ = 0;
};

// Accepts until the listener is closed or the loop cancelled.
asio::awaitable<void> accept_connections(std::shared_ptr<Acceptor> listener,
                                         std::shared_ptr<ServerContext> ctx, Placement placement) {
  auto self = co_await asio::this_coro::executor;
  asio::steady_timer backoff(self);
  bool starved = false;
  while (listener->is_open()) {
    // The socket is bound to its executor before a client arrives, so the connection starts out
    // where it will run. A failed accept therefore still uses up a turn.
    tcp::socket socket(placement.next(*ctx));
    auto [ec] = co_await listener->async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !listener->is_open()) co_return;
      if (out_of_resources(ec)) {
        // Warns once per shortage: starved stays true through repeated failures and is cleared by
        // the next successful accept.
        if (!std::exchange(starved, true))
          log::warn(kLog, "Syncplay server ran out of file descriptors; pausing new connections",
                    {{"error", ec.message()}, {"port", ctx->port}});
        // The waiting client stays in the queue, so retrying at once would fail again and spin.
        backoff.expires_after(kAcceptBackoff);
        co_await backoff.async_wait(asio::use_awaitable);
      }
      // Other errors, such as a client that gave up while queued, concern one connection, so the
      // loop carries on.
      continue;
    }
    starved = false;
    platform::set_close_on_exec(socket.native_handle());
    error_code ignored;
    // If the client has already gone, this yields an empty endpoint and the connection is still
    // started; its first read then finds the end.
    auto peer = socket.remote_endpoint(ignored);
    socket.set_option(tcp::no_delay(true), ignored);
    spawn_connection(ctx, std::move(socket), canonical_peer(peer));
  }
}

// A second handle of the listening socket on `ex` (the same socket, so one
// port and one queue).
std::shared_ptr<Acceptor> listener_on(const asio::any_io_executor& ex, Acceptor& listener) {
  error_code ec;
  const auto protocol = listener.local_endpoint(ec).protocol();
  if (ec) return nullptr;
  // Duplicates the descriptor with close-on-exec set in the same step, leaving no moment in which
  // a child process could inherit it.
  const int fd = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  auto out = std::make_shared<Acceptor>(ex);
  // From here a successful assign makes the acceptor the owner of fd. On failure it is still ours
  // and is closed by hand. The original listener stays usable in either case.
  out->assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return nullptr;
  }
  return out;
}

}  // namespace

asio::awaitable<void> accept_loop(Acceptor listener, std::shared_ptr<ServerContext> ctx) {
  // On the program's runtime the first connection thread accepts, so the
  // connections it keeps (most of them, see ConnectionFill) are never handed
  // from an accepting thread to the one that serves them.
  auto threads = platform::connection_threads_for(ctx->executor);
  std::shared_ptr<Acceptor> handle;
  if (!threads.empty()) {
    handle = listener_on(threads.front().executor, listener);
    if (!handle)
      log::debug(kLog, "Syncplay server accepts on its own executor: the listener could not be moved",
                 {{"port", ctx->port}});
  }
  Placement placement(threads, ctx->spread_connections);
  if (!handle) {
    auto only = std::make_shared<Acceptor>(std::move(listener));
    co_await accept_connections(std::move(only), std::move(ctx), std::move(placement));
    co_return;
  }
  {
    // The duplicate keeps the socket listening, so the original descriptor can go. Left open, it
    // would hold the port after the loop's handle closes.
    error_code ec;
    const int fd = listener.release(ec);
    if (!ec && fd >= 0) ::close(fd);
  }
  // The loop owns its handle; this task closes it when it ends (aborted
  // with the server), on the handle's own thread.
  std::weak_ptr<Acceptor> open = handle;
  // Taken before handle is moved into the loop on the next line.
  auto ex = handle->get_executor();
  platform::spawn_detached(ex, accept_connections(std::move(handle), ctx, std::move(placement)), kLog);
  struct CloseOnEnd {
    std::weak_ptr<Acceptor> handle;
    // Runs when this coroutine's frame is destroyed, cancelled or not. The close is posted because
    // the acceptor belongs to another thread, and the weak reference is locked again there since
    // the loop may have ended meanwhile. Closing makes a pending accept fail, which ends the loop.
    ~CloseOnEnd() {
      auto h = handle.lock();
      if (!h) return;
      asio::post(h->get_executor(), [weak = handle] {
        error_code ignored;
        if (auto live = weak.lock()) live->close(ignored);
      });
    }
  } close_on_end{std::move(open)};
  // A timer that never expires: the wait ends only by cancellation, which as_tuple turns into an
  // ordinary return.
  asio::steady_timer until_aborted(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await until_aborted.async_wait(asio::as_tuple(asio::use_awaitable));
}

// ---- ServerHandle ----

ServerHandle::ServerHandle(std::shared_ptr<ServerContext> ctx, TaskHandle accept, TaskHandle watchdog,
                           TaskHandle router, TaskHandle discovery, std::uint16_t port)
    : ctx_(std::move(ctx)),
      accept_(std::move(accept)),
      watchdog_(std::move(watchdog)),
      router_(std::move(router)),
      discovery_(std::move(discovery)),
      port_(port) {}

ServerHandle& ServerHandle::operator=(ServerHandle&& other) noexcept {
  if (this != &other) {
    // Shuts down the server held so far before its handles are overwritten. The self-check keeps
    // an assignment to itself from stopping its own server.
    release();
    ctx_ = std::move(other.ctx_);
    accept_ = std::move(other.accept_);
    watchdog_ = std::move(other.watchdog_);
    router_ = std::move(other.router_);
    discovery_ = std::move(other.discovery_);
    port_ = other.port_;
  }
  return *this;
}

ServerHandle::~ServerHandle() { release(); }

// Safe to repeat: aborted handles are empty and the relay parts are taken out before use. New
// connections are cut off first, then the live ones, then the voice relay. It does not close the
// rooms; stop() does that.
void ServerHandle::release() {
  accept_.abort();
  watchdog_.abort();
  router_.abort();
  discovery_.abort();
  if (!ctx_) return;
  ctx_->connections->abort_all();
  if (ctx_->detach_relay) {
    auto detach = std::move(ctx_->detach_relay);
    ctx_->detach_relay = nullptr;
    detach();
  }
  // Declared outside the lock's scope, so if this is the last reference the relay is destroyed
  // after the mutex is released.
  std::shared_ptr<VoiceRelay> voice;
  {
    std::lock_guard lock(ctx_->voice_slot.mutex);
    voice.swap(ctx_->voice_slot.relay);
  }
}

// Tasks are told to end before the rooms are closed under the room lock. Resetting ctx_ turns a
// second stop(), and the destructor's release(), into no-ops.
void ServerHandle::stop() {
  if (!ctx_) return;
  release();
  {
    auto lock = ctx_->room_server->lock();
    ctx_->room_server->close_all();
  }
  log::info(kLog, "Syncplay server stopped", {{"port", port_}});
  ctx_.reset();
}

}  // namespace hostdesk::syncplay

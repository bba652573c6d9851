#include "net/proxy_pool.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <cerrno>
#include <deque>
#include <list>
#include <mutex>
#include <vector>

#include "platform/runtime/timer.h"

namespace hostdesk::net::proxy {

namespace asio = boost::asio;
using Socket = ConnectionPool::Socket;

namespace detail {

struct PoolState {
  struct Idle {
    Socket socket;
    platform::MonoTime since;
  };
  struct Bucket {
    PoolKey key;
    std::deque<Idle> idle;  // oldest first
  };

  mutable std::mutex mutex;
  // A handful: one per upstream port in use. (A list: deques do not move
  // without the chance of throwing, so a vector would copy them.)
  std::list<Bucket> buckets;
  std::size_t total = 0;
  PoolLimits limits;
  const platform::Clock* clock = &platform::system_clock();
  bool sweeping = false;  // a sweep task is running
  bool shut = false;      // the event loop is shutting down

  Bucket* find(const PoolKey& key) {
    for (auto& b : buckets)
      if (b.key == key) return &b;
    return nullptr;
  }

  // The bucket whose oldest entry is the oldest of all, or null.
  Bucket* oldest() {
    Bucket* best = nullptr;
    for (auto& b : buckets)
      if (!b.idle.empty() && (!best || b.idle.front().since < best->idle.front().since)) best = &b;
    return best;
  }
};

}  // namespace detail

namespace {

using State = detail::PoolState;

// True when the connection is open with nothing waiting: an upstream that
// closed it has left a FIN (read gives 0), and bytes nobody asked for mean
// the exchange is not where we think it is.
bool quiet_and_open(Socket& s) {
  char c;
  const auto n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Closes idle connections once they pass the time-out; ends when the pool is
// empty (the next put starts another).
asio::awaitable<void> sweep(std::shared_ptr<State> st) {
  for (;;) {
    platform::MonoTime deadline;
    const platform::Clock* clock = nullptr;
    {
      std::lock_guard lk(st->mutex);
      auto* b = st->oldest();
      if (st->shut || !b) {
        st->sweeping = false;
        co_return;
      }
      deadline = b->idle.front().since + st->limits.idle_timeout;
      clock = st->clock;
    }
    try {
      co_await platform::sleep_until(*clock, deadline);
    } catch (...) {
      std::lock_guard lk(st->mutex);
      st->sweeping = false;
      co_return;
    }
    std::vector<State::Idle> expired;  // closed outside the lock
    {
      std::lock_guard lk(st->mutex);
      const auto now = st->clock->now_mono();
      for (auto& b : st->buckets) {
        while (!b.idle.empty() && now - b.idle.front().since >= st->limits.idle_timeout) {
          expired.push_back(std::move(b.idle.front()));
          b.idle.pop_front();
          --st->total;
        }
      }
    }
  }
}

}  // namespace

asio::execution_context::id ConnectionPool::id;

ConnectionPool::ConnectionPool(asio::execution_context& context)
    : asio::execution_context::service(context), state_(std::make_shared<State>()) {}

ConnectionPool::~ConnectionPool() = default;

void ConnectionPool::configure(PoolLimits limits, const platform::Clock& clock) {
  std::lock_guard lk(state_->mutex);
  state_->limits = limits;
  state_->clock = &clock;
}

const platform::Clock& ConnectionPool::clock() const {
  std::lock_guard lk(state_->mutex);
  return *state_->clock;
}

std::optional<Socket> ConnectionPool::take(const PoolKey& key) {
  for (;;) {
    std::optional<State::Idle> got;
    platform::MonoTime now;
    std::chrono::milliseconds timeout;
    {
      std::lock_guard lk(state_->mutex);
      auto* b = state_->find(key);
      if (!b || b->idle.empty()) return std::nullopt;
      // The newest: the most likely to be alive, and the older ones age out.
      got.emplace(std::move(b->idle.back()));
      b->idle.pop_back();
      --state_->total;
      now = state_->clock->now_mono();
      timeout = state_->limits.idle_timeout;
    }
    if (now - got->since >= timeout) continue;  // the newest is stale: so are the rest
    if (!quiet_and_open(got->socket)) continue;
    return std::move(got->socket);
  }
}

void ConnectionPool::put(const PoolKey& key, Socket socket, const asio::any_io_executor& ex) {
  std::vector<State::Idle> evicted;  // closed outside the lock
  bool start_sweep = false;
  {
    std::lock_guard lk(state_->mutex);
    auto& st = *state_;
    const auto now = st.clock->now_mono();
    if (st.shut || st.limits.idle_per_upstream == 0 || st.limits.idle_total == 0) {
      evicted.push_back({std::move(socket), now});
    } else {
      auto* b = st.find(key);
      if (!b) b = &st.buckets.emplace_back(State::Bucket{key, {}});
      if (b->idle.size() >= st.limits.idle_per_upstream) {
        evicted.push_back(std::move(b->idle.front()));
        b->idle.pop_front();
        --st.total;
      }
      while (st.total >= st.limits.idle_total) {
        auto* old = st.oldest();
        evicted.push_back(std::move(old->idle.front()));
        old->idle.pop_front();
        --st.total;
      }
      b->idle.push_back({std::move(socket), now});
      ++st.total;
      if (!st.sweeping) start_sweep = st.sweeping = true;
    }
  }
  if (start_sweep) asio::co_spawn(ex, sweep(state_), asio::detached);
}

std::size_t ConnectionPool::idle(const PoolKey& key) const {
  std::lock_guard lk(state_->mutex);
  auto* b = state_->find(key);
  return b ? b->idle.size() : 0;
}

std::size_t ConnectionPool::idle_total() const {
  std::lock_guard lk(state_->mutex);
  return state_->total;
}

void ConnectionPool::shutdown() {
  std::list<State::Bucket> all;  // closed outside the lock
  std::lock_guard lk(state_->mutex);
  state_->shut = true;
  state_->total = 0;
  all.swap(state_->buckets);
}

ConnectionPool& pool_for(const asio::any_io_executor& ex) {
  auto& context = asio::query(ex, asio::execution::context);
  if (!asio::has_service<ConnectionPool>(context)) {
    // Make sure the loop's socket machinery exists before the pool: services
    // shut down in reverse order, so the pool's sockets are closed while the
    // reactor below them is still there.
    Socket probe(ex);
  }
  return asio::use_service<ConnectionPool>(context);
}

}  // namespace hostdesk::net::proxy

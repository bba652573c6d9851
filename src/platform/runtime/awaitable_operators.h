#pragma once
// `a || b` and `a && b` for tasks, safe on any executor. Use these instead of
// Asio's own (`using namespace hostdesk::platform::awaitable_operators;`).
//
// Asio's operators run both operands on the awaiting task's executor, and the
// first to finish cancels the other through a cancellation signal, which is
// not thread-safe. On an executor run by several threads (the runtime's
// shared pool) the loser can be finishing on another thread at the same
// moment, and the signal then calls into a handler that thread has just
// destroyed. These operators give the race a strand of its own whenever the
// awaiting task's executor may run handlers concurrently; on a strand or on a
// single-threaded connection context they are Asio's, at no extra cost.
// Results, exceptions and cancellation from outside are exactly Asio's.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "platform/runtime/runtime.h"

namespace hostdesk::platform {

// True when no two handlers of `ex` can run at once: a strand, or the
// runtime connection context whose thread is the caller's.
bool runs_serially(const asio::any_io_executor& ex);

namespace detail {

template <class Group>
Task<typename Group::value_type> await_serially(Group group) {
  const auto ex = co_await asio::this_coro::executor;
  if (runs_serially(ex)) co_return co_await std::move(group);
  co_return co_await asio::co_spawn(asio::make_strand(ex), std::move(group), asio::use_awaitable);
}

}  // namespace detail

namespace awaitable_operators {

template <class A, class B>
auto operator||(Task<A> a, Task<B> b) {
  using asio::experimental::awaitable_operators::operator||;
  return detail::await_serially(std::move(a) || std::move(b));
}

template <class A, class B>
auto operator&&(Task<A> a, Task<B> b) {
  using asio::experimental::awaitable_operators::operator&&;
  return detail::await_serially(std::move(a) && std::move(b));
}

}  // namespace awaitable_operators

}  // namespace hostdesk::platform

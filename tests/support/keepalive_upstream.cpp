/*
 * Runs a small scripted HTTP/1.1 server as coroutines on a single strand. The constructor starts
 * an accept loop, which spawns one serving coroutine per connection; that coroutine reads a head,
 * discards the body, optionally waits at a shared gate, and then answers according to the path.
 * The state is held by shared pointer, so coroutines still unwinding after the owner is gone keep
 * it alive. Connection bookkeeping is touched only on the strand, while counters are atomics and
 * the recorded heads sit behind a mutex, so tests can read them from their own threads.
 */
#include "support/keepalive_upstream.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/headers.h"

namespace hostdesk::test {

namespace {
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
// Errors come back as values beside the result instead of being thrown, so a closed socket is an
// ordinary branch in the loops below.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

struct KeepAliveUpstream::State {
  explicit State(asio::io_context& io)
      : strand(asio::make_strand(io)),
        acceptor(strand, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        gate(strand, asio::steady_timer::time_point::max()) {}

  // Shared by `conns` and the coroutine serving it, so either can drop it first.
  struct Conn {
    explicit Conn(tcp::socket s, int n) : socket(std::move(s)), id(n) {}
    tcp::socket socket;
    int id;
    bool idle = false;         // waiting for its next request head
    // Set before the socket is closed, so that the read which then fails in `serve` is not counted
    // as ended by the peer.
    bool closed_here = false;  // this side ended it
  };

  // Declared first because the acceptor and the gate are constructed from it, and members
  // initialise in declaration order.
  Strand strand;
  tcp::acceptor acceptor;
  // Its expiry is the furthest time point, so in practice a wait on it ends only through cancel().
  asio::steady_timer gate;  // holds answers while a hold is on
  Behaviour behaviour;
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> ended_by_peer{0};
  std::atomic<std::size_t> open{0};
  // Strand only:
  std::size_t waiting = 0;
  std::vector<std::shared_ptr<Conn>> conns;
  // Any thread:
  mutable std::mutex heads_mutex;
  std::vector<std::string> heads;
};

namespace {

using State = KeepAliveUpstream::State;

// Finds the value by stepping from one CR LF to the next, which skips the request line. Names
// compare without regard to case; a head without the field gives 0, meaning no body.
std::uint64_t content_length(std::string_view head) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    auto line = head.substr(at, head.find("\r\n", at) - at);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!platform::http::iequals(line.substr(0, colon), "content-length")) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return std::stoull(std::string(value));
  }
  return 0;
}

// The leading CR LF in the pattern ties the match to the start of a header line, so the same words
// inside another value do not count.
bool asks_close(std::string_view head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("\r\nconnection: close") != std::string::npos;
}

// Takes the bytes by value: the coroutine frame then owns them until the write has finished.
asio::awaitable<bool> send(tcp::socket& s, std::string bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), kAsTuple);
  co_return !ec;
}

// Bytes that arrived in the same read as the request head are already in `buffered` and must go
// back first, or the echo would lose them.
asio::awaitable<void> echo(tcp::socket& s, std::string& buffered) {
  if (!buffered.empty() && !co_await send(s, std::exchange(buffered, {}))) co_return;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kAsTuple);
    if (ec) co_return;
    if (!co_await send(s, std::string(buf, n))) co_return;
  }
}

asio::awaitable<void> serve(std::shared_ptr<State> st, std::shared_ptr<State::Conn> c) {
  std::string buf;
  for (int n = 1;; ++n) {
    // Set before the first request too, so `close_idle` also closes a connection that has sent
    // nothing yet.
    c->idle = true;
    auto [ec, got] =
        co_await asio::async_read_until(c->socket, asio::dynamic_buffer(buf), "\r\n\r\n", kAsTuple);
    c->idle = false;
    if (ec) {
      if (!c->closed_here) ++st->ended_by_peer;
      break;
    }
    // `got` ends just past the blank line; the read may have taken more, and what stays in `buf`
    // is the start of the body or of the next request.
    const std::string head = buf.substr(0, got);
    buf.erase(0, got);
    {
      std::lock_guard lk(st->heads_mutex);
      st->heads.push_back(head);
    }
    // The head is already recorded here, so a test can see the dropped request in `heads()`
    // although it got no answer.
    if (n == 2 && st->behaviour.drop_second_request) {
      c->closed_here = true;
      break;
    }
    std::uint64_t left = content_length(head);
    // With a length of 10 and 4 bytes already buffered, 4 are dropped here and 6 are read below.
    // Capping each read at `left` keeps it from swallowing the next request.
    const auto from_buffer = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    buf.erase(0, from_buffer);
    left -= from_buffer;
    while (left > 0) {
      char body[4096];
      auto [rec, m] = co_await c->socket.async_read_some(
          asio::buffer(body, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof body, left))), kAsTuple);
      if (rec) break;
      left -= m;
    }
    if (left > 0) {
      ++st->ended_by_peer;
      break;
    }
    // With a hold of 3, the first two requests wait at the gate and the third wakes them and goes
    // on itself. A connection serves one request at a time, so the three must come over three
    // connections.
    if (st->behaviour.hold_until > 0) {
      if (++st->waiting >= st->behaviour.hold_until) {
        // Cleared before the gate is cancelled, so requests arriving later pass straight through.
        st->behaviour.hold_until = 0;
        st->waiting = 0;
        st->gate.cancel();
      } else {
        co_await st->gate.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }

    // "GET /len HTTP/1.1" splits at its first two spaces into the method "GET" and the path
    // "/len".
    const std::string method = head.substr(0, head.find(' '));
    const auto path_start = head.find(' ') + 1;
    const std::string path = head.substr(path_start, head.find(' ', path_start) - path_start);
    const std::string body = fmt::format("c{} r{}", c->id, n);
    // An answer to HEAD carries no body, yet the Content-Length below is still taken from `body`,
    // such as 5 for "c2 r1".
    const std::string shown = method == "HEAD" ? "" : body;
    std::string answer;
    bool close_after = asks_close(head);
    if (path == "/upgrade-half") {
      // This side's sending half ends right after the 101; its reading half
      // stays open until the other side ends the connection.
      if (co_await send(c->socket,
                        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n")) {
        boost::system::error_code ignored;
        c->socket.shutdown(tcp::socket::shutdown_send, ignored);
        for (;;) {
          char sink[4096];
          auto [rec, m] = co_await c->socket.async_read_some(asio::buffer(sink), kAsTuple);
          if (rec) break;
        }
        ++st->ended_by_peer;
      }
      break;
    }
    if (path == "/upgrade") {
      if (co_await send(c->socket,
                        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n"))
        co_await echo(c->socket, buf);
      c->closed_here = true;
      break;
    } else if (path == "/chunked") {
      // Chunk sizes are hexadecimal; the zero-sized chunk ends the body.
      answer = fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                           body.size(), body);
    } else if (path == "/empty") {
      answer = "HTTP/1.1 204 No Content\r\n\r\n";
    } else if (path == "/close") {
      answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                           body.size(), shown);
      close_after = true;
    } else if (path == "/http10") {
      answer = fmt::format("HTTP/1.0 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), shown);
      close_after = true;
    } else if (path == "/eof") {
      answer = fmt::format("HTTP/1.1 200 OK\r\n\r\n{}", shown);
      close_after = true;
    } else if (path == "/interim") {
      answer = fmt::format("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}",
                           body.size(), shown);
    } else {
      answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), shown);
    }
    // A failed write means the connection went away before its answer was out, so it counts as
    // ended by the peer.
    if (!co_await send(c->socket, std::move(answer))) {
      ++st->ended_by_peer;
      break;
    }
    if (close_after) {
      c->closed_here = true;
      break;
    }
  }
  // Every way out of the loop by `break` lands here, which takes the connection off the list and
  // lowers the open count once.
  boost::system::error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_both, ignored);
  c->socket.close(ignored);
  std::erase(st->conns, c);
  --st->open;
}

// Numbers connections from 1, the "c" part of the answers. Closing the acceptor fails the pending
// accept and so ends the loop.
asio::awaitable<void> accept_loop(std::shared_ptr<State> st) {
  for (int id = 1;; ++id) {
    auto [ec, socket] = co_await st->acceptor.async_accept(kAsTuple);
    if (ec) co_return;
    auto c = std::make_shared<State::Conn>(std::move(socket), id);
    st->conns.push_back(c);
    ++st->accepted;
    ++st->open;
    asio::co_spawn(st->strand, serve(st, c), asio::detached);
  }
}

}  // namespace

KeepAliveUpstream::KeepAliveUpstream(IoThreads& io) : KeepAliveUpstream(io, Behaviour{}) {}

// Binding to port 0 lets the system choose a free one, known as soon as the state exists. The
// behaviour is stored before the loop is spawned, so no connection can see the default instead.
KeepAliveUpstream::KeepAliveUpstream(IoThreads& io, Behaviour behaviour)
    : io_(io), state_(std::make_shared<State>(io.context())) {
  state_->behaviour = behaviour;
  port_ = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->strand, accept_loop(state_), asio::detached);
}

// Closes everything on the strand and blocks until that is done. The io threads must still be
// running, and this must not be called from the strand itself, or the wait would never end.
KeepAliveUpstream::~KeepAliveUpstream() {
  asio::co_spawn(
      state_->strand,
      [st = state_]() -> asio::awaitable<void> {
        boost::system::error_code ignored;
        st->acceptor.close(ignored);
        st->gate.cancel();
        // Closing a socket only queues its failed read, so no `serve` can erase from `conns`
        // during this loop.
        for (auto& c : st->conns) {
          c->closed_here = true;
          c->socket.close(ignored);
        }
        co_return;
      },
      asio::use_future)
      .get();
}

std::size_t KeepAliveUpstream::accepted() const { return state_->accepted.load(); }
std::size_t KeepAliveUpstream::ended_by_peer() const { return state_->ended_by_peer.load(); }
std::size_t KeepAliveUpstream::open() const { return state_->open.load(); }

std::vector<std::string> KeepAliveUpstream::heads() const {
  std::lock_guard lk(state_->heads_mutex);
  return state_->heads;
}

// Runs on the strand, where `idle` cannot change during the pass, and blocks the caller for the
// count.
std::size_t KeepAliveUpstream::close_idle() {
  return asio::co_spawn(
             state_->strand,
             [st = state_]() -> asio::awaitable<std::size_t> {
               std::size_t closed = 0;
               for (auto& c : st->conns) {
                 // Skipping those already closed keeps a second call from counting a connection
                 // whose coroutine has not yet removed it.
                 if (!c->idle || c->closed_here) continue;
                 c->closed_here = true;
                 boost::system::error_code ignored;
                 c->socket.close(ignored);
                 ++closed;
               }
               co_return closed;
             },
             asio::use_future)
      .get();
}

}  // namespace hostdesk::test

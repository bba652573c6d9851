#include "net/acme/http01.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <deque>

#include "logging/log.h"
#include "platform/fs.h"
#include "platform/runtime/awaitable_operators.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/timer.h"
#include "platform/spawn.h"

namespace hostdesk::net::acme {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace hostdesk::platform::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "net::acme";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Strand = asio::strand<asio::any_io_executor>;

// The connections being answered, oldest first. Past the bound, the oldest
// one that has not sent its request line yet is ended to make room: silent
// connections cannot keep the authority's validation out. A connection is
// ended by shutting its socket down; it is taken off the list before its
// socket is closed, so the descriptor here is always still its own.
class Connections {
 public:
  // Registers socket `fd`; none when the bound is reached and every
  // connection has sent its request line (the new one is then refused).
  std::optional<std::uint64_t> add(int fd) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= static_cast<std::size_t>(kHttp01MaxConnections)) {
      auto silent = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.spoke; });
      if (silent == entries_.end()) return std::nullopt;
      ::shutdown(silent->fd, SHUT_RDWR);  // its read ends; its task closes it
      entries_.erase(silent);
    }
    entries_.push_back({++next_, fd, false});
    return next_;
  }
  // Its request line arrived: it is answered, not ended to make room.
  void spoke(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_)
      if (e.id == id) e.spoke = true;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
  }

 private:
  struct Entry {
    std::uint64_t id;
    int fd;
    bool spoke;
  };
  std::mutex mutex_;
  std::deque<Entry> entries_;
  std::uint64_t next_ = 0;
};

// Reads the head, answers it. Runs under the caller's time limit.
platform::Task<void> serve(tcp::socket& socket, const TokenTable& tokens, Connections& connections,
                           std::uint64_t id) {
  std::string buffer;
  char chunk[kHttp01ReadChunk];
  bool spoke = false;
  while (true) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
    if (ec || n == 0) break;
    buffer.append(chunk, n);
    if (!spoke && buffer.find('\n') != std::string::npos) {
      spoke = true;
      connections.spoke(id);
    }
    if (buffer.size() >= 4 &&
        (buffer.find("\r\n\r\n") != std::string::npos || buffer.size() > kHttp01HeadLimit))
      break;
  }
  std::optional<std::string> key_authorization;
  if (auto token = http01_token(buffer); token && !token->empty()) key_authorization = tokens.find(*token);
  if (key_authorization) log::info(kTarget, "answered Let's Encrypt's HTTP-01 request");
  const std::string answer = http01_answer(key_authorization);
  co_await asio::async_write(socket, asio::buffer(answer), kTuple);
}

platform::Task<void> answer_http01(tcp::socket socket, std::shared_ptr<const TokenTable> tokens,
                                   std::shared_ptr<Connections> connections, std::uint64_t id,
                                   const platform::Clock* clock) {
  // Off the list before the socket (a parameter, so destroyed after this)
  // is closed, however the task ends.
  struct Registered {
    Connections& c;
    std::uint64_t id;
    ~Registered() { c.remove(id); }
  } registered{*connections, id};
  const auto deadline = clock->now_mono() + kHttp01ConnectionLimit;
  auto work = serve(socket, *tokens, *connections, id);
  auto limit = platform::sleep_until(*clock, deadline);
  try {
    co_await (std::move(work) || std::move(limit));
  } catch (const std::exception&) {
    // A cancelled wait or a failed write: the connection just closes.
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  connections->remove(id);
  socket.close(ignored);
}

}  // namespace

struct Http01Responder::Listener {
  Strand strand;
  tcp::acceptor acceptor;
  platform::Notify done;  // notified when the accept loop has ended
  explicit Listener(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), acceptor(strand) {}
};

namespace {

platform::Task<void> http01_listener_task(std::shared_ptr<Http01Responder::Listener> listener,
                                          std::shared_ptr<const TokenTable> tokens,
                                          std::shared_ptr<Connections> connections,
                                          const platform::Clock* clock, asio::any_io_executor connection_ex) {
  while (true) {
    auto [ec, socket] = co_await listener->acceptor.async_accept(asio::make_strand(connection_ex), kTuple);
    if (ec) break;
    platform::set_close_on_exec(socket.native_handle());
    const auto id = connections->add(socket.native_handle());
    if (!id) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto ex = socket.get_executor();
    platform::spawn_detached(ex, answer_http01(std::move(socket), tokens, connections, *id, clock), kTarget);
  }
  boost::system::error_code ignored;
  listener->acceptor.close(ignored);
  listener->done.notify();
}

Result<void> open_listener(tcp::acceptor& acceptor, const tcp::endpoint& at, bool v6_only) {
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
  if (!ec) platform::set_close_on_exec(acceptor.native_handle());
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && v6_only) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    if (ec == boost::system::errc::permission_denied) return fail("permission");
    return fail(platform::fs::error_text(ec));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Http01Responder>> Http01Responder::start(asio::any_io_executor executor,
                                                                const platform::Clock& clock,
                                                                std::uint16_t port) {
  std::unique_ptr<Http01Responder> r(new Http01Responder());
  auto v4 = std::make_shared<Listener>(executor);
  if (auto opened = open_listener(v4->acceptor, tcp::endpoint(asio::ip::address_v4::any(), port), false);
      !opened) {
    if (opened.error() == "permission") return fail(http01_permission_text(port));
    return fail(http01_in_use_text(port, opened.error()));
  }
  r->listeners_.push_back(std::move(v4));
  // Without IPV6_V6ONLY the "::" socket would also claim IPv4 and collide
  // with the listener above.
  auto v6 = std::make_shared<Listener>(executor);
  if (open_listener(v6->acceptor, tcp::endpoint(asio::ip::address_v6::any(), port), true))
    r->listeners_.push_back(std::move(v6));
  auto connections = std::make_shared<Connections>();
  for (const auto& l : r->listeners_)
    platform::spawn_detached(l->strand, http01_listener_task(l, r->tokens_, connections, &clock, executor),
                             kTarget);
  return r;
}

Http01Responder::~Http01Responder() {
  // Without a stop() first (a task torn down), the listeners still close.
  for (const auto& l : listeners_)
    asio::dispatch(l->strand, [l] {
      boost::system::error_code ignored;
      l->acceptor.close(ignored);
    });
}

platform::Task<void> Http01Responder::stop() {
  if (stopped_) co_return;
  stopped_ = true;
  for (const auto& l : listeners_) {
    const auto listener = l;
    co_await asio::dispatch(asio::bind_executor(listener->strand, asio::use_awaitable));
    boost::system::error_code ignored;
    listener->acceptor.cancel(ignored);
    listener->acceptor.close(ignored);
  }
  for (const auto& l : listeners_) co_await l->done.wait();
}

}  // namespace hostdesk::net::acme

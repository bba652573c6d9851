/*
 * Runs an HTTP server on a loopback port of the kernel's choosing and talks to it with a raw
 * blocking client. IoThreads supplies the threads on which the server's coroutines run, while
 * RawConnection works on the test's own thread and keeps unread bytes in buffer_ from one call to
 * the next. Plain connections go through the server's own accept loop; TLS ones go through the
 * loop here, which does the handshake and then hands over the stream. The handlers at the end keep
 * requests or upgraded connections open, for tests of what happens meanwhile.
 */
#include "support/http_test_server.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>

#include "platform/http/message.h"
#include "platform/tls/stream.h"
#include "support/body_flood.h"

namespace hostdesk::test {

namespace http = platform::http;

IoThreads::IoThreads(int threads) {
  // Without this guard, run() would return at once in threads that start before there is work.
  work_.emplace(io_.get_executor());
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

IoThreads::~IoThreads() {
  work_.reset();
  // Makes run() return even with operations pending, so the joins below don't wait for them.
  io_.stop();
  for (auto& t : threads_) t.join();
}

namespace {

asio::awaitable<void> tls_accept_loop(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<http::Server> server,
                                      std::shared_ptr<platform::tls::ServerContext> tls) {
  while (!server->stopping()) {
    // Each connection gets its own strand, so its handlers don't run at the same time on two
    // threads.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    // A separate coroutine per connection keeps a slow handshake from holding up the next accept.
    // The captured shared pointers keep the server and TLS context alive until it ends.
    asio::co_spawn(
        socket.get_executor(),
        [socket = std::move(socket), server, tls]() mutable -> asio::awaitable<void> {
          boost::system::error_code ep_ec;
          // The address is read before the socket is moved away, and through an error code because
          // the peer may already be gone.
          auto ep = socket.remote_endpoint(ep_ec);
          auto s = co_await platform::tls::accept(std::move(socket), tls);
          if (!s) co_return;
          http::ConnMeta meta;
          meta.peer = http::canonical_peer(ep);
          meta.tls = true;
          co_await server->serve_connection(*s, meta);
        },
        asio::detached);
  }
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(IoThreads& io, http::Router router,
                                       std::shared_ptr<platform::tls::ServerContext> tls,
                                       http::ServerOptions options, std::string address)
    : io_(io),
      server_(http::Server::create(std::make_shared<const http::Router>(std::move(router)), options)),
      tls_(std::move(tls)),
      // The acceptor lives on a strand so that stop() can close it safely.
      acceptor_(asio::make_strand(io.context()),
                asio::ip::tcp::endpoint(asio::ip::make_address(address), 0)),
      address_(std::move(address)) {
  // The acceptor was bound to port 0, so the real number is known only from the bound socket. It
  // is already listening here, so clients may connect as soon as the constructor returns.
  port_ = acceptor_.local_endpoint().port();
  if (tls_) {
    loop_ =
        asio::co_spawn(acceptor_.get_executor(), tls_accept_loop(acceptor_, server_, tls_), asio::use_future);
  } else {
    loop_ = asio::co_spawn(acceptor_.get_executor(), server_->accept_loop(acceptor_), asio::use_future);
  }
}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

void LoopbackHttpServer::stop(std::chrono::milliseconds grace) {
  // Lets a test call stop() itself and the destructor call it again without effect.
  if (stopped_) return;
  stopped_ = true;
  io_.run(server_->stop(grace));
  // The TLS loop is not known to the server; closing the acceptor ends it.
  // Waits for the close itself too: the acceptor dies with this object.
  std::promise<void> closed;
  // Runs on the acceptor's strand, where the accept loop also uses it. The wait below keeps
  // `closed` alive for the lambda. Calling stop() from the only io thread would block the thread
  // that has to run this.
  asio::post(acceptor_.get_executor(), [this, &closed] {
    boost::system::error_code ec;
    acceptor_.close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
  // The loop holds a reference to acceptor_, so it must be over before the members go. wait()
  // doesn't rethrow an exception the loop ended with, as get() would.
  loop_.wait();
}

std::string LoopbackHttpServer::url(std::string_view path) const {
  return fmt::format("{}://{}:{}{}", tls_ ? "https" : "http", tls_ ? "localhost" : address_.c_str(), port_, path);
}

RawConnection::RawConnection(std::uint16_t port, std::chrono::milliseconds timeout) : socket_(io_) {
  socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  timeval tv{};
  // Splits the timeout: 1500 ms becomes 1 s and 500000 µs. It bounds the direct recv() calls in
  // this class.
  tv.tv_sec = static_cast<long>(timeout.count() / 1000);
  tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void RawConnection::send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

void RawConnection::shutdown_send() { socket_.shutdown(asio::ip::tcp::socket::shutdown_send); }

bool RawConnection::fill() {
  char buf[16384];
  const auto n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
  // A close, an error and the receive timeout all give false.
  if (n <= 0) return false;
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool RawConnection::closed_by_peer() {
  // Unread bytes mean the end hasn't been reached. Otherwise one byte is tried: data goes back
  // into the buffer for later reads, a timeout counts as still open, and an end or another error
  // such as a reset counts as closed.
  if (!buffer_.empty()) return false;
  char c;
  const auto n = ::recv(socket_.native_handle(), &c, 1, 0);
  if (n > 0) buffer_.push_back(c);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

std::string RawConnection::read_until(std::string_view needle) {
  while (buffer_.find(needle) == std::string::npos) {
    if (!fill()) throw std::runtime_error("connection ended before " + std::string(needle));
  }
  // Returns the whole buffer, including what follows the needle, and consumes nothing, so
  // read_response() can still parse the same bytes.
  return buffer_;
}

std::uint64_t RawConnection::send_body_until_answered(std::uint64_t total, bool chunked) {
  timeval tv{};
  socklen_t tv_len = sizeof tv;
  ::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, &tv_len);
  // Reuses the timeout set at construction: 1 s and 500000 µs give 1500 ms again.
  const std::chrono::milliseconds wait(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  return test::send_body_until_answered(socket_.native_handle(), total, chunked, wait);
}

// Takes one response off the front of the buffer and leaves later bytes for the next call, so
// several responses on one connection can be read in turn. Pass head_only for an answer to HEAD,
// whose Content-Length describes a body that isn't sent.
RawResponse RawConnection::read_response(bool head_only) {
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) throw std::runtime_error("connection ended inside a response head");
  }
  RawResponse r;
  r.head = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  std::string_view head = r.head;
  const auto sp = head.find(' ');
  // In "HTTP/1.1 200 OK" the first space is at 8, and the three characters after it are the
  // status.
  r.status = static_cast<unsigned>(std::stoul(std::string(head.substr(sp + 1, 3))));
  auto line_end = head.find("\r\n");
  // Each round drops the line before. The last field has no CRLF, as the head was cut in front of
  // the blank line, so line_end becomes npos, substr takes the rest and the loop ends.
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.add(std::string(line.substr(0, colon)), std::string(value));
  }
  // These statuses have no body. After a 101, bytes of the new protocol stay in the buffer.
  if (head_only || r.status < 200 || r.status == 204 || r.status == 304) return r;
  if (auto cl = r.headers.get("Content-Length")) {
    const auto n = std::stoull(std::string(*cl));
    while (buffer_.size() < n) {
      if (!fill()) throw std::runtime_error("connection ended inside a body");
    }
    r.body = buffer_.substr(0, n);
    buffer_.erase(0, n);
  } else if (r.headers.has_token("Transfer-Encoding", "chunked")) {
    while (true) {
      std::size_t le;
      while ((le = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill()) throw std::runtime_error("connection ended inside a chunk");
      }
      const auto size = std::stoull(buffer_.substr(0, le), nullptr, 16);
      // Waits for the size line, the data and both line ends. For "5\r\nhello\r\n", le is 1 and 1
      // + 2 + 5 + 2 = 10 bytes are needed. The closing "0\r\n\r\n" needs 5 and adds nothing to the
      // body.
      while (buffer_.size() < le + 2 + size + 2) {
        if (!fill()) throw std::runtime_error("connection ended inside a chunk");
      }
      r.body += buffer_.substr(le + 2, size);
      buffer_.erase(0, le + 2 + size + 2);
      if (size == 0) break;
    }
  } else {
    // With neither length nor chunks, the body runs until the connection ends or the receive
    // timeout passes.
    while (fill()) {
    }
    r.body = std::move(buffer_);
    buffer_.clear();
  }
  return r;
}

RawResponse raw_request(std::uint16_t port, std::string_view bytes) {
  RawConnection c(port);
  c.send(bytes);
  return c.read_response();
}

http::Handler slow_handler(std::shared_ptr<std::atomic<int>> started) {
  return [started](http::Request&) -> asio::awaitable<http::Response> {
    // Counted before the wait, so a test can tell that a request is in progress and act within the
    // 300 ms.
    ++*started;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return http::text(200, "finished");
  };
}

asio::awaitable<http::Response> hold_unanswered(std::shared_ptr<const std::atomic<bool>> stopping) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Checks the flag about every 100 ms and gives up after 600 rounds, roughly 60 s, so a test that
  // never sets it still ends.
  for (int i = 0; i < 600 && !*stopping; ++i) {
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return http::bare(503);
}

http::Handler holding_takeover() {
  return [](http::Request&) -> asio::awaitable<http::Response> {
    http::Response res = http::bare(101);
    // Neither lambda captures anything, so the coroutines don't depend on a closure that may be
    // gone by the time they resume.
    res.takeover = [](http::Upgraded up) -> asio::awaitable<void> {
      std::array<char, 64> buf;
      while (true) {
        auto n = co_await up.stream->read_some(asio::buffer(buf));
        // Input is discarded; an error or a read of zero bytes ends the takeover.
        if (!n || *n == 0) co_return;
      }
    };
    co_return res;
  };
}

}  // namespace hostdesk::test

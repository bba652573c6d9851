// The TLS instance of LineStream, and the server handshake.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/runtime/awaitable_operators.h"
#include "syncplay/server/tls_connection.h"

namespace hostdesk::syncplay {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using namespace hostdesk::platform::awaitable_operators;
using boost::system::error_code;

namespace {

// Keeps the base's defaults for in-place reads, direct sinks and moves, so frames come through
// read_buffered and other threads never write to the connection directly.
class TlsLineStream final : public LineStream {
 public:
  explicit TlsLineStream(std::shared_ptr<TlsConnection> c) : c_(std::move(c)) {}

  asio::any_io_executor get_executor() override { return c_->stream.get_executor(); }

  // Unlike plain TCP there is no immediate attempt first: each write starts a timer and races it.
  // The count `n` is of bytes before encryption.
  asio::awaitable<error_code> write_all(std::string_view bytes, std::chrono::milliseconds limit) override {
    asio::steady_timer timer(get_executor());
    timer.expires_after(limit);
    auto r = co_await (asio::async_write(c_->stream, asio::buffer(bytes.data(), bytes.size()),
                                         asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Part of the buffer may already have gone out when the timer wins, so the same bytes cannot
    // simply be written again.
    if (r.index() == 1) co_return asio::error::make_error_code(asio::error::timed_out);
    auto [ec, n] = std::get<0>(r);
    if (!ec && n < bytes.size()) co_return write_zero_error();
    co_return ec;
  }

  // The TLS shutdown sends the closing alert and then waits for the peer's, which may never come;
  // the timer bounds that wait.
  asio::awaitable<void> shutdown_send(std::chrono::milliseconds limit) override {
    asio::steady_timer timer(get_executor());
    timer.expires_after(limit);
    co_await (c_->stream.async_shutdown(asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    error_code ec;
    // Runs whether the alerts were exchanged or the timer won, so the peer sees the end of the TCP
    // stream in either case.
    c_->stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }

  // Closes the TCP socket underneath without a closing alert; shutdown_send must come first where
  // the peer should get one.
  void close() override {
    error_code ec;
    c_->stream.next_layer().close(ec);
  }

  void cancel() override {
    error_code ec;
    c_->stream.next_layer().cancel(ec);
  }

 protected:
  // read_buffered takes eof as the end of the stream and reports other errors as io failures, so
  // the mapping below decides which of the two a missing alert becomes.
  asio::awaitable<std::size_t> read_some(char* buf, std::size_t n, error_code& ec) override {
    auto [e, got] =
        co_await c_->stream.async_read_some(asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
    // A peer that closes without the TLS closing alert is still an end.
    if (e == ssl::error::stream_truncated) e = asio::error::eof;
    ec = e;
    co_return got;
  }

 private:
  std::shared_ptr<TlsConnection> c_;
};

}  // namespace

// Takes the socket for good: on failure the connection is dropped with it. The result has
// `connection` set on success, `timed_out` when the limit passed, or else `error`.
asio::awaitable<TlsHandshake> tls_server_handshake(asio::ip::tcp::socket socket,
                                                   std::shared_ptr<platform::tls::ServerContext> context,
                                                   std::chrono::steady_clock::duration limit) {
  auto conn = std::make_shared<TlsConnection>(std::move(socket), context);
  // The context must be attached before the handshake starts, since the handshake runs on this
  // native handle. A refusal returns before any TLS byte is exchanged.
  if (auto ok = context->attach(conn->stream.native_handle()); !ok) {
    TlsHandshake refused;
    refused.error = asio::error::make_error_code(asio::error::no_protocol_option);
    co_return refused;
  }
  asio::steady_timer timer(conn->stream.get_executor());
  timer.expires_after(limit);
  auto r =
      co_await (conn->stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  TlsHandshake out;
  // `error` is left unset here, so a caller has to check `timed_out` as well.
  if (r.index() == 1) {
    out.timed_out = true;
    co_return out;
  }
  auto [ec] = std::get<0>(r);
  if (ec) {
    out.error = ec;
    co_return out;
  }
  out.connection = std::move(conn);
  co_return out;
}

LineStreamPtr make_tls_line_stream(std::shared_ptr<TlsConnection> connection) {
  return std::make_shared<TlsLineStream>(std::move(connection));
}

}  // namespace hostdesk::syncplay

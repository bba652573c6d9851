// The TLS implementation of ByteStream (asio::ssl over a TCP socket).

#include "platform/tls/stream.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

namespace hostdesk::platform::tls {
namespace {

namespace asio = boost::asio;
using http::ConstBuffers;
using http::ErrorCode;
using http::IoHandler;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Bytes gathered into one TLS record write; Asio's TLS stream writes only
// the first buffer of a sequence, which would turn a head and a body into two
// records and two round trips.
constexpr std::size_t kGatherCopyLimit = 16 * 1024;

template <class Context>
class TlsStream final : public http::ByteStream {
 public:
  TlsStream(asio::ip::tcp::socket socket, std::shared_ptr<Context> context)
      : context_(std::move(context)), stream_(std::move(socket), context_->native()) {}

  executor_type get_executor() override { return stream_.get_executor(); }
  bool is_tls() const override { return true; }
  std::optional<asio::ip::tcp::endpoint> remote_endpoint() const override {
    ErrorCode ec;
    auto ep = stream_.next_layer().remote_endpoint(ec);
    if (ec) return std::nullopt;
    return ep;
  }
  void close() override {
    ErrorCode ec;
    stream_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    stream_.next_layer().close(ec);
  }
  void shutdown_send() override {
    ErrorCode ec;
    stream_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
  asio::ip::tcp::socket* tcp_socket() override { return &stream_.next_layer(); }
  std::string alpn() const override {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(const_cast<asio::ssl::stream<asio::ip::tcp::socket>&>(stream_).native_handle(), &p,
                           &len);
    return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
  }

  asio::ssl::stream<asio::ip::tcp::socket>& ssl() { return stream_; }

  // Server side: the session tickets the library would send right after the
  // handshake go out with this stream's first write instead (see accept()).
  void send_tickets_with_first_write(int tickets) { tickets_due_ = tickets; }

 protected:
  void do_read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void do_write_some(ConstBuffers buffers, IoHandler handler) override {
    if (tickets_due_ > 0) {
      // Queued here, the library writes them ahead of this write's records.
      SSL* ssl = stream_.native_handle();
      for (int i = 0; i < tickets_due_; ++i)
        if (SSL_new_session_ticket(ssl) != 1) break;
      tickets_due_ = 0;
    }
    std::size_t total = 0;
    for (const auto& b : buffers) total += b.size();
    if (buffers.count > 1 && total <= kGatherCopyLimit) {
      gather_.resize(total);
      std::size_t at = 0;
      for (const auto& b : buffers) {
        std::memcpy(gather_.data() + at, b.data(), b.size());
        at += b.size();
      }
      stream_.async_write_some(asio::buffer(gather_), std::move(handler));
      return;
    }
    stream_.async_write_some(buffers.count ? buffers.items[0] : asio::const_buffer(), std::move(handler));
  }

 private:
  std::shared_ptr<Context> context_;  // outlives stream_
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  std::string gather_;
  int tickets_due_ = 0;
};

template <class Context, class Start>
asio::awaitable<HandshakeResult> handshake(std::shared_ptr<TlsStream<Context>> s,
                                           std::chrono::milliseconds timeout, Start start) {
  asio::steady_timer timer(s->get_executor(), timeout);
  // 0 = running, 1 = finished, 2 = timed out; the timer may fire on another
  // thread just as the handshake ends.
  auto state = std::make_shared<std::atomic<int>>(0);
  timer.async_wait([state, s](ErrorCode ec) {
    int running = 0;
    if (!ec && state->compare_exchange_strong(running, 2)) s->close();
  });
  ErrorCode ec = co_await start(*s);
  int running = 0;
  const bool timed_out = !state->compare_exchange_strong(running, 1);
  timer.cancel();
  if (timed_out) co_return std::unexpected(HandshakeFailure{true, "handshake timed out"});
  if (ec) {
    s->close();
    co_return std::unexpected(HandshakeFailure{false, ec.message()});
  }
  co_return http::StreamPtr(std::move(s));
}

}  // namespace

asio::awaitable<HandshakeResult> accept(asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context,
                                        std::string_view prefix, std::chrono::milliseconds timeout) {
  auto s = std::make_shared<TlsStream<ServerContext>>(std::move(socket), context);
  SSL* ssl = s->ssl().native_handle();
  if (auto ok = context->attach(ssl); !ok) {
    s->close();
    co_return std::unexpected(HandshakeFailure{false, ok.error()});
  }
  // A TLS 1.3 server sends its session tickets right after the handshake,
  // and making two costs a tenth or more of a full handshake. Here they go
  // with the first answer: every client that asks for something gets them
  // (and can resume), a connection that never sends a request costs none.
  // As the library does, a resumed session gets one ticket.
  const int tickets = static_cast<int>(SSL_get_num_tickets(ssl));
  SSL_set_num_tickets(ssl, 0);
  std::string pre(prefix);
  // Named, not a temporary in the co_await: g++ 12 destroys a lambda or
  // aggregate temporary inside a co_await expression twice.
  auto start = [pre](TlsStream<ServerContext>& t) -> asio::awaitable<ErrorCode> {
    if (pre.empty()) {
      auto [ec] = co_await t.ssl().async_handshake(asio::ssl::stream_base::server, use_tuple);
      co_return ec;
    }
    auto [ec, used] =
        co_await t.ssl().async_handshake(asio::ssl::stream_base::server, asio::buffer(pre), use_tuple);
    // Bytes of the prefix past the handshake (early application data) are
    // kept inside the TLS engine; nothing to give back here.
    (void)used;
    co_return ec;
  };
  auto done = co_await handshake(s, timeout, std::move(start));
  if (done && tickets > 0) s->send_tickets_with_first_write(SSL_session_reused(ssl) == 1 ? 1 : tickets);
  co_return done;
}

asio::awaitable<HandshakeResult> connect(asio::ip::tcp::socket socket, std::shared_ptr<ClientContext> context,
                                         std::string host, std::chrono::milliseconds timeout) {
  auto s = std::make_shared<TlsStream<ClientContext>>(std::move(socket), context);
  if (auto ok = context->prepare(s->ssl().native_handle(), host); !ok) {
    co_return std::unexpected(HandshakeFailure{false, ok.error()});
  }
  auto start = [](TlsStream<ClientContext>& t) -> asio::awaitable<ErrorCode> {
    auto [ec] = co_await t.ssl().async_handshake(asio::ssl::stream_base::client, use_tuple);
    co_return ec;
  };
  co_return co_await handshake(s, timeout, std::move(start));
}

}  // namespace hostdesk::platform::tls

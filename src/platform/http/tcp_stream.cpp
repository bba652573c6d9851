// The plain TCP implementation of ByteStream.

#include <boost/asio/ip/tcp.hpp>

#include "platform/http/stream.h"

namespace hostdesk::platform::http {
namespace {

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() override { return socket_.get_executor(); }
  bool is_tls() const override { return false; }
  std::optional<asio::ip::tcp::endpoint> remote_endpoint() const override {
    ErrorCode ec;
    auto ep = socket_.remote_endpoint(ec);
    if (ec) return std::nullopt;
    return ep;
  }
  void close() override {
    ErrorCode ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
  void shutdown_send() override {
    ErrorCode ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
  asio::ip::tcp::socket* tcp_socket() override { return &socket_; }

 protected:
  void do_read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    socket_.async_read_some(buffer, std::move(handler));
  }
  void do_write_some(ConstBuffers buffers, IoHandler handler) override {
    socket_.async_write_some(buffers, std::move(handler));
  }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace

StreamPtr make_tcp_stream(asio::ip::tcp::socket socket, std::string_view prefix) {
  auto s = std::make_shared<TcpStream>(std::move(socket));
  s->unread(prefix);
  return s;
}

}  // namespace hostdesk::platform::http

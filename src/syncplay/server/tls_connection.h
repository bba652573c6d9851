#pragma once
// The TLS stream of a Syncplay connection upgraded by the protocol's {"TLS"}
// line. Only line_stream_tls.cpp and the sniffing stage include this header
// (it pulls in the TLS templates).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>

#include "platform/clock.h"
#include "platform/tls/context.h"
#include "syncplay/server/line_stream.h"

namespace hostdesk::syncplay {

struct TlsConnection {
  TlsConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<platform::tls::ServerContext> context)
      : context(std::move(context)), stream(std::move(socket), this->context->native()) {}

  std::shared_ptr<platform::tls::ServerContext> context;  // outlives the stream
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
};

// Outcome of a server handshake.
struct TlsHandshake {
  std::shared_ptr<TlsConnection> connection;  // set on success
  boost::system::error_code error;            // set on failure
  bool timed_out = false;
};

// Runs the server handshake on the socket, giving up at `deadline`.
boost::asio::awaitable<TlsHandshake> tls_server_handshake(
    boost::asio::ip::tcp::socket socket, std::shared_ptr<platform::tls::ServerContext> context,
    std::chrono::steady_clock::duration limit);

// The TLS instance of LineStream.
LineStreamPtr make_tls_line_stream(std::shared_ptr<TlsConnection> connection);

}  // namespace hostdesk::syncplay

#pragma once
// An open event stream read as raw bytes over a loopback socket, with
// bounded waits; body() is the event text of the chunks that arrived whole.

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/wait_for.h"
#include "web/events.h"

namespace hostdesk::test {

class StreamClient {
 public:
  StreamClient(std::uint16_t port, const std::string& request) : socket_(io_) {
    socket_.connect({boost::asio::ip::address_v4::loopback(), port});
    boost::asio::write(socket_, boost::asio::buffer(request));
  }

  // Reads until `seen` holds for the body or the peer closes; false when
  // neither happened within `limit`.
  bool read_until(const std::function<bool(const std::string&)>& seen,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!seen(body()) && !closed_) {
      bool done = false;
      socket_.async_read_some(boost::asio::buffer(chunk_), [&](boost::system::error_code ec, std::size_t n) {
        raw_.append(chunk_.data(), n);
        if (ec) closed_ = true;
        done = true;
      });
      io_.restart();
      while (!done && std::chrono::steady_clock::now() < deadline) io_.run_for(std::chrono::milliseconds(50));
      if (!done) {
        socket_.cancel();
        io_.restart();
        io_.run();
        return seen(body());
      }
    }
    return seen(body()) || closed_;
  }
  bool read_until_contains(const std::string& text) {
    return read_until([&](const std::string& b) { return b.find(text) != std::string::npos; });
  }
  // Reads until the server closes the connection.
  bool read_to_close(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return read_until([](const std::string&) { return false; }, limit) && closed_;
  }

  const std::string& raw() const { return raw_; }
  std::string head() const { return raw_.substr(0, raw_.find("\r\n\r\n") + 4); }
  bool closed() const { return closed_; }
  // The chunked body ended ("0" chunk).
  bool body_ended() {
    dechunk();
    return ended_;
  }
  const std::string& body() {
    dechunk();
    return body_;
  }

 private:
  // Moves the chunks that arrived whole from raw_ into body_.
  void dechunk() {
    if (parsed_ == 0) {
      const auto head_end = raw_.find("\r\n\r\n");
      if (head_end == std::string::npos) return;
      parsed_ = head_end + 4;
    }
    while (!ended_) {
      const auto eol = raw_.find("\r\n", parsed_);
      if (eol == std::string::npos) return;
      const auto n = std::stoul(raw_.substr(parsed_, eol - parsed_), nullptr, 16);
      if (n == 0) {
        ended_ = true;
        return;
      }
      if (raw_.size() < eol + 2 + n + 2) return;
      body_.append(raw_, eol + 2, n);
      parsed_ = eol + 2 + n + 2;
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::array<char, 65536> chunk_{};
  std::string raw_;
  bool closed_ = false;
  std::size_t parsed_ = 0;  // where the next chunk starts in raw_
  std::string body_;
  bool ended_ = false;
};

// Opens /api/events with a session cookie, reads the response head and waits
// until the hub counts the new subscriber, so what is published next reaches it.
inline std::unique_ptr<StreamClient> open_event_stream(std::uint16_t port, const std::string& cookie) {
  const auto before = web::hub().events.receiver_count();
  auto c = std::make_unique<StreamClient>(
      port, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nCookie: " + cookie +
                "\r\n\r\n");
  EXPECT_TRUE(
      c->read_until([&](const std::string&) { return c->raw().find("\r\n\r\n") != std::string::npos; }));
  EXPECT_TRUE(wait_for([&] { return web::hub().events.receiver_count() > before; }));
  return c;
}

}  // namespace hostdesk::test

#pragma once
// A blocking HTTP/2 client with prior knowledge on one loopback connection,
// built on nghttp2's client session, for tests that need to see frames:
// several streams at once, resets, GOAWAY, a small receive window.
//
//   hostdesk::test::H2Client c(port);
//   auto a = c.submit("GET", "/x");
//   auto b = c.submit("POST", "/y", {{"content-type", "text/plain"}}, "body");
//   ASSERT_TRUE(c.run_until_done());
//   EXPECT_EQ(c.reply(a).status, 200u);
//
// Every wait is bounded by the timeout given at construction.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/headers.h"

namespace hostdesk::test {

class H2Client {
 public:
  struct Options {
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
    // The client's SETTINGS_INITIAL_WINDOW_SIZE (how much of a response
    // body the server may send before the client reads it).
    std::uint32_t window = 1 << 20;
    // False: the test sends its own bytes first (send_raw).
    bool start_session = true;
  };
  struct Reply {
    unsigned status = 0;
    platform::http::Headers headers;  // regular fields, lower-case names
    std::string body;
    bool ended = false;   // END_STREAM received
    bool closed = false;  // the stream is closed (ended or reset)
    std::optional<std::uint32_t> reset_code;
  };

  explicit H2Client(std::uint16_t port, Options options);
  explicit H2Client(std::uint16_t port) : H2Client(port, Options{}) {}
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Queues a request; `body` nullopt sends none (END_STREAM on the headers).
  // ":authority" is "127.0.0.1:PORT" unless `authority` is given.
  std::int32_t submit(std::string_view method, std::string_view path,
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::optional<std::string> body = std::nullopt,
                      std::optional<std::string> authority = {});

  // Exchanges frames until every submitted stream is closed; false on the
  // timeout or when the connection ended first.
  bool run_until_done();
  // Exchanges frames until `pred` holds; false on the timeout or when the
  // connection ended first.
  bool run_until(const std::function<bool()>& pred);
  // Reads until the server closes the connection; false on the timeout.
  bool wait_closed();

  const Reply& reply(std::int32_t stream) const { return replies_.at(stream); }
  // Response body bytes received and not yet given back to flow control;
  // with `hold_window` set they are kept, so the server must stop sending.
  void hold_window(bool hold);

  bool goaway_received() const { return goaway_.has_value(); }
  // (last stream id, error code) of the server's GOAWAY.
  std::optional<std::pair<std::int32_t, std::uint32_t>> goaway() const { return goaway_; }
  bool closed_by_peer() const { return peer_closed_; }
  // SETTINGS_MAX_CONCURRENT_STREAMS as the server's SETTINGS gave it.
  std::optional<std::uint32_t> server_max_streams() const { return max_streams_; }

  // Raw bytes on the socket (before or instead of the session's own).
  void send_raw(std::string_view bytes);

  struct Impl;

 private:
  bool step(std::chrono::steady_clock::time_point deadline);
  bool flush();

  std::unique_ptr<Impl> impl_;
  Options options_;
  std::uint16_t port_;
  int fd_ = -1;
  std::map<std::int32_t, Reply> replies_;
  std::optional<std::pair<std::int32_t, std::uint32_t>> goaway_;
  bool peer_closed_ = false;
  std::optional<std::uint32_t> max_streams_;
  friend struct Impl;
};

}  // namespace hostdesk::test

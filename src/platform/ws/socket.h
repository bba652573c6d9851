#pragma once
// WebSocket connections over any ByteStream, with explicit limits.
//
// Server side, in a handler:
//   co_return ws::upgrade(req, {.max_message = 1200}, [](ws::Socket s) -> asio::awaitable<void> {
//     auto [reader, writer] = s.split();   // halves for two tasks
//     ...
//   });
// Client side: `co_await ws::connect(stream, "host:port", "/path")`.
//
// Pings are answered by the socket itself; `read` returns text, binary and
// close messages. Every operation runs on the executor of the task that
// opened the socket (the connection's strand on the server side), so the
// reading half and the writing half may be used from different tasks, one
// read and one write at a time.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/headers.h"
#include "platform/http/message.h"
#include "platform/http/stream.h"
#include "platform/result.h"

namespace hostdesk::platform::ws {

namespace asio = boost::asio;

enum class Kind { text, binary, ping, pong, close };

// (Constructors rather than an aggregate: g++ 12 destroys an aggregate
// temporary inside a co_await expression twice.)
struct Message {
  Message() = default;
  Message(Kind k, std::string d, std::uint16_t c = 0) : kind(k), data(std::move(d)), code(c) {}

  Kind kind = Kind::text;
  std::string data;        // payload; the reason of a close
  std::uint16_t code = 0;  // close status (0 = none given)
};

// Default largest incoming message; handlers set their own.
inline constexpr std::size_t kDefaultMaxMessage = 64 * 1024;
// Default largest outgoing frame (longer messages go out fragmented).
inline constexpr std::size_t kDefaultMaxFrame = 16 * 1024;

struct Limits {
  // Largest message accepted; a longer one closes the connection with 1009.
  std::size_t max_message = kDefaultMaxMessage;
  // Largest frame written; longer messages are fragmented.
  std::size_t max_frame = kDefaultMaxFrame;
};

struct Impl;

class Socket {
 public:
  explicit Socket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // The next message. Fails when the connection fails; a close from the
  // peer comes as a Kind::close message (and the socket is then done).
  asio::awaitable<Result<Message>> read();

  // Sends one message: text, binary, ping, pong or close (close code and
  // reason from the message).
  asio::awaitable<Result<void>> send(Message m);
  asio::awaitable<Result<void>> send_text(std::string text);
  asio::awaitable<Result<void>> send_binary(std::string bytes);
  asio::awaitable<Result<void>> close(std::uint16_t code = 1000, std::string reason = {});

  // Ends at once without a closing handshake.
  void abort();

  // Halves that share this socket, for a reading task and a writing task.
  class Reader;
  class Writer;
  std::pair<Reader, Writer> split() const;

  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

class Socket::Reader {
 public:
  explicit Reader(Socket s) : s_(std::move(s)) {}
  asio::awaitable<Result<Message>> read() { return s_.read(); }

 private:
  Socket s_;
};

class Socket::Writer {
 public:
  explicit Writer(Socket s) : s_(std::move(s)) {}
  asio::awaitable<Result<void>> send(Message m) { return s_.send(std::move(m)); }
  asio::awaitable<Result<void>> close(std::uint16_t code = 1000, std::string reason = {}) {
    return s_.close(code, std::move(reason));
  }
  void abort() { s_.abort(); }

 private:
  Socket s_;
};

using OnOpen = std::function<asio::awaitable<void>(Socket)>;

// The toolkit's answers to requests that are not a valid WebSocket upgrade.
inline constexpr std::string_view kNotGet = "Request method must be `GET`";
inline constexpr std::string_view kNoConnectionUpgrade = "Connection header did not include 'upgrade'";
inline constexpr std::string_view kNoUpgradeWebsocket = "`Upgrade` header did not include 'websocket'";
inline constexpr std::string_view kBadVersion = "`Sec-WebSocket-Version` header did not include '13'";
inline constexpr std::string_view kNoKey = "`Sec-WebSocket-Key` header missing";

// The refusal for a request that is not a valid upgrade, or nullopt.
std::optional<http::Response> check_upgrade(const http::Request& req);

// Answers a valid upgrade with 101 and runs `on_open` on the socket (in the
// connection's task); otherwise the refusal of check_upgrade.
http::Response upgrade(const http::Request& req, Limits limits, OnOpen on_open);

// Client handshake over a connected stream. `host` goes in the Host header.
asio::awaitable<Result<Socket>> connect(http::StreamPtr stream, std::string host, std::string target,
                                        Limits limits = {}, http::Headers extra = {});

}  // namespace hostdesk::platform::ws

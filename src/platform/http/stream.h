#pragma once
// A byte stream with one non-template interface over plain TCP and TLS, so the
// HTTP session, the WebSocket layer and handlers that take over a connection
// are compiled once instead of once per stream type.
//
// It meets Asio's AsyncReadStream/AsyncWriteStream requirements (Beast can
// read and write it); the two small forwarding templates below are all the
// template code a user instantiates. Operations must be started from the
// stream's executor (make the socket on a strand when the io_context runs on
// several threads); at most one read and one write may be pending at a time.

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace hostdesk::platform::http {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

// Up to kMaxGather buffers of one gathered write; the rest go in a later write.
inline constexpr std::size_t kMaxGather = 16;

struct ConstBuffers {
  std::array<asio::const_buffer, kMaxGather> items{};
  std::size_t count = 0;
  const asio::const_buffer* begin() const { return items.data(); }
  const asio::const_buffer* end() const { return items.data() + count; }
};

// The completion of one read or write: the caller's handler, type-erased,
// with the executor it runs on kept as it was. An erased handler alone would
// offer the socket only an any_completion_executor, which it cannot tell
// from a foreign executor: it would take work on it (three allocations per
// operation) and post every completion. With the caller's own executor the
// socket sees its io_context and completes in place when they match.
class IoHandler {
 public:
  using executor_type = asio::any_io_executor;
  using cancellation_slot_type = asio::cancellation_slot;

  template <class Handler>
  IoHandler(Handler&& handler, executor_type executor)
      : handler_(std::forward<Handler>(handler)), executor_(std::move(executor)) {}
  IoHandler(IoHandler&&) noexcept = default;
  IoHandler& operator=(IoHandler&&) noexcept = default;

  executor_type get_executor() const noexcept { return executor_; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return handler_.get_cancellation_slot(); }
  void operator()(ErrorCode ec, std::size_t n) { std::move(handler_)(ec, n); }

 private:
  asio::any_completion_handler<void(ErrorCode, std::size_t)> handler_;
  executor_type executor_;
};

class ByteStream {
 public:
  using executor_type = asio::any_io_executor;

  virtual ~ByteStream() = default;
  virtual executor_type get_executor() = 0;

  // True when this server or client performed a TLS handshake on it.
  virtual bool is_tls() const = 0;
  // The peer's address, when the stream sits on a socket.
  virtual std::optional<asio::ip::tcp::endpoint> remote_endpoint() const = 0;
  // Closes at once; pending operations end with operation_aborted.
  virtual void close() = 0;
  // Ends the sending direction (TCP FIN); reads keep working.
  virtual void shutdown_send() = 0;
  // The TCP socket below, for socket options (send buffer, no-delay).
  virtual asio::ip::tcp::socket* tcp_socket() = 0;
  // The protocol chosen by ALPN in the TLS handshake ("" when none).
  virtual std::string alpn() const { return {}; }

  // True when send_file hands file bytes to the socket without copying them
  // through this process (a plain TCP stream; TLS must see the bytes).
  virtual bool sends_files() const { return false; }
  // Writes `length` bytes of the open file `fd` from `offset` (the file's
  // own position is left alone). The count is short of `length` only when
  // the file ended or could not be read first; a failure is the stream's.
  // Only where sends_files() is true; elsewhere it fails.
  virtual asio::awaitable<Result<std::uint64_t>> send_file(int fd, std::uint64_t offset, std::uint64_t length);

  // Bytes already taken off the wire (a sniffed prefix, what a parser read
  // past its message): the next reads return them before reading again.
  void unread(std::string_view bytes);
  bool has_unread() const { return unread_pos_ < unread_.size(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          asio::mutable_buffer first;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
            asio::mutable_buffer m(*it);
            if (m.size() > 0) {
              first = m;
              break;
            }
          }
          auto ex = asio::get_associated_executor(handler, get_executor());
          start_read(first, IoHandler(std::move(handler), std::move(ex)));
        },
        token, buffers);
  }

  template <class ConstBufferSeq, class Token>
  auto async_write_some(const ConstBufferSeq& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const ConstBufferSeq& b) {
          ConstBuffers out;
          for (auto it = asio::buffer_sequence_begin(b);
               it != asio::buffer_sequence_end(b) && out.count < kMaxGather; ++it) {
            asio::const_buffer c(*it);
            if (c.size() > 0) out.items[out.count++] = c;
          }
          auto ex = asio::get_associated_executor(handler, get_executor());
          do_write_some(out, IoHandler(std::move(handler), std::move(ex)));
        },
        token, buffers);
  }

  // Coroutine forms for code that does not go through Beast: a read of at
  // least one byte (0 = the peer ended the stream), and a write of everything.
  asio::awaitable<Result<std::size_t>> read_some(asio::mutable_buffer buffer);
  asio::awaitable<Result<void>> write_all(asio::const_buffer buffer);

 protected:
  virtual void do_read_some(asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void do_write_some(ConstBuffers buffers, IoHandler handler) = 0;

 private:
  void start_read(asio::mutable_buffer buffer, IoHandler handler);

  std::string unread_;
  std::size_t unread_pos_ = 0;
};

using StreamPtr = std::shared_ptr<ByteStream>;

// Wraps an accepted or connected TCP socket. `prefix` is given back first by
// reads (bytes the caller already consumed while sniffing).
StreamPtr make_tcp_stream(asio::ip::tcp::socket socket, std::string_view prefix = {});

// The failure text of an I/O error, as logs and results carry it.
std::string io_error_text(const ErrorCode& ec);

}  // namespace hostdesk::platform::http

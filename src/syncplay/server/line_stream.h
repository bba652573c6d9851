#pragma once
// One Syncplay connection's byte stream seen as frames (lines and voice
// frames in, whole buffers out), behind a non-template interface so the
// session, the device handshake and the writer are compiled once for plain
// TCP, TLS and the WebSocket bridge. Each stream type has its own .cpp.
//
// Threading: every operation runs on the connection's strand (the executor
// of the stream); one read and one write may be in progress at once (the
// session reads, the writer writes).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "platform/clock.h"
#include "syncplay/server/codec.h"

namespace hostdesk::syncplay {

class DirectSink;
class TcpSendGate;

// Read buffer size of a Syncplay connection that reads into a buffer of its
// own (TLS, the WebSocket bridge, plain TCP off the connection contexts).
inline constexpr std::size_t kReadBufferBytes = 8192;
// Plain TCP on a connection context reads into its thread's buffer of this
// size instead: one read takes what the socket holds, and an idle connection
// holds no buffer at all.
inline constexpr std::size_t kThreadReadBufferBytes = 65536;

class LineStream {
 public:
  virtual ~LineStream() = default;

  virtual boost::asio::any_io_executor get_executor() = 0;

  // The next frame: a line, a voice frame, the end of the stream or an error
  // (transport failures have kind io). With a deadline, the read gives up at
  // that monotonic time of `clock` and returns nothing.
  boost::asio::awaitable<std::optional<ReadResult>> next_frame(
      const platform::Clock* clock = nullptr, std::optional<platform::MonoTime> deadline = std::nullopt);
  // Bytes received but not yet returned as frames.
  std::size_t buffered() const { return decoder_.buffered(); }

  // Writes the whole buffer. The error is set on failure, or timed_out when
  // the peer took nothing for `limit`.
  virtual boost::asio::awaitable<boost::system::error_code> write_all(std::string_view bytes,
                                                                      std::chrono::milliseconds limit) = 0;
  // Writes what the transport takes at once without waiting; returns how
  // many bytes that was (set `ec` on a failure).
  virtual std::size_t try_write(std::string_view, boost::system::error_code&) { return 0; }
  // A sink that other threads may write to without waiting while the writer
  // is idle (outbound.h), or nullptr when the transport cannot be shared
  // that way (TLS, the WebSocket bridge).
  virtual std::shared_ptr<DirectSink> direct_sink() { return nullptr; }
  // Ends the sending direction (TLS: close alert first), bounded by `limit`;
  // failures are ignored.
  virtual boost::asio::awaitable<void> shutdown_send(std::chrono::milliseconds limit) = 0;
  // Closes at once; pending operations end.
  virtual void close() = 0;
  // Ends the pending operations (the session's read) with operation_aborted;
  // the connection stays open.
  virtual void cancel() = 0;
  // True when the stream can move to another connection context (move_to).
  virtual bool can_move() const { return false; }
  // Moves the stream to the connection context of `ex`, bytes received and
  // not yet returned included; nothing may be in progress on it. False when
  // it could not: the stream is then closed.
  virtual bool move_to(const boost::asio::any_io_executor&) { return false; }

 protected:
  // Reads at least one byte into `buf` (0 = the peer ended the stream).
  virtual boost::asio::awaitable<std::size_t> read_some(char* buf, std::size_t n,
                                                        boost::system::error_code& ec) = 0;

  // A stream that returns true reads through the two calls below into the
  // thread's buffer, and must run on a connection context of the runtime
  // (one thread, which counts its handlers: platform::connection_turn).
  virtual bool reads_in_place() const { return false; }
  // Reads what is there without waiting: the bytes read, 0 at the end of the
  // stream, or `ec` set (would_block when nothing is there).
  virtual std::size_t read_now(char*, std::size_t, boost::system::error_code& ec) {
    ec = boost::asio::error::operation_not_supported;
    return 0;
  }
  // Waits until the transport has something to read (or an error or the
  // end); the wait's error. An idle connection waits here for most of its
  // life, so this is the transport's own wait, not a coroutine around it.
  // `just_emptied`: a read_now in this same handler turn found the socket
  // empty, so the wait needs only the next arrival (no re-arming).
  virtual boost::asio::awaitable<std::tuple<boost::system::error_code>> wait_readable(bool just_emptied);
  // On another thread the next read is tried before any wait.
  void forget_empty_read() { empty_ = false; }

 private:
  // The next result of an in-place read that needs no waiting, or nothing.
  std::optional<ReadResult> take_in_place();
  // Waits until readable (the wait's error) or until `deadline` (nothing).
  boost::asio::awaitable<std::optional<boost::system::error_code>> wait_readable_until(
      const platform::Clock& clock, platform::MonoTime deadline);
  // Reads into the decoder through a buffer of the stream's own.
  boost::asio::awaitable<std::optional<ReadResult>> read_buffered(const platform::Clock* clock,
                                                                  std::optional<platform::MonoTime> deadline);

  FrameDecoder decoder_;
  std::string read_buf_;
  bool ended_ = false;
  // The last in-place read found the socket empty, in the handler turn
  // `empty_turn_`: until the turn changes, no read is tried before waiting.
  bool empty_ = false;
  std::uint64_t empty_turn_ = 0;
};

using LineStreamPtr = std::shared_ptr<LineStream>;

// A plain TCP connection (line_stream_tcp.cpp).
class TcpLineStream final : public LineStream {
 public:
  explicit TcpLineStream(boost::asio::ip::tcp::socket socket);
  ~TcpLineStream() override;
  boost::asio::any_io_executor get_executor() override { return socket_.get_executor(); }
  boost::asio::awaitable<boost::system::error_code> write_all(std::string_view bytes,
                                                              std::chrono::milliseconds limit) override;
  boost::asio::awaitable<void> shutdown_send(std::chrono::milliseconds limit) override;
  void close() override;
  void cancel() override;
  std::size_t try_write(std::string_view bytes, boost::system::error_code& ec) override;
  std::shared_ptr<DirectSink> direct_sink() override;
  bool can_move() const override { return in_place_; }
  bool move_to(const boost::asio::any_io_executor& ex) override;
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // Hands the socket over (the TLS upgrade); the stream is unusable afterwards.
  boost::asio::ip::tcp::socket take_socket();

 protected:
  boost::asio::awaitable<std::size_t> read_some(char* buf, std::size_t n,
                                                boost::system::error_code& ec) override;
  bool reads_in_place() const override { return in_place_; }
  std::size_t read_now(char* buf, std::size_t n, boost::system::error_code& ec) override;
  boost::asio::awaitable<std::tuple<boost::system::error_code>> wait_readable(bool just_emptied) override;

 private:
  boost::asio::ip::tcp::socket socket_;
  // On a connection context of the runtime (set at construction and by a move).
  bool in_place_ = false;
  // Sends from any thread, shut before the descriptor is closed or handed on.
  std::shared_ptr<TcpSendGate> gate_;
};

// The error of a write that accepted no bytes ("write zero").
boost::system::error_code write_zero_error();
// A DirectSink's error as an error code (an errno value, or kSinkWriteZero).
boost::system::error_code sink_error(int error);

// Sleeps until the monotonic time `deadline` of `clock`. Waits in steps of at
// most a second of real time and re-reads the clock, so a stepped test clock
// is seen within one step.
boost::asio::awaitable<void> sleep_until(const platform::Clock& clock, platform::MonoTime deadline);

}  // namespace hostdesk::syncplay

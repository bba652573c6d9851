/*
 * Joins two byte streams in memory through one shared core that holds a bounded queue for each
 * direction. A read or write is parked in its direction under the core's mutex, then the feed
 * functions move bytes between the callers' buffers and the queue and complete what they can.
 * Bytes pass through the queue even when a read is already waiting. Results are posted to the
 * executor, so a handler never runs under the lock and can start the next operation itself.
 */
#include "platform/http/pipe.h"

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

namespace hostdesk::platform::http {
namespace {

struct PendingRead {
  asio::mutable_buffer buffer;
  IoHandler handler;
};
// The memory behind the buffers must stay valid until the handler is called, since the bytes may
// be copied out only later, during a read by the other end.
struct PendingWrite {
  ConstBuffers buffers;
  IoHandler handler;
};

// One direction: bytes from its writer to its reader.
struct Direction {
  std::deque<char> bytes;
  bool writer_done = false;  // no more bytes will come (shutdown or close)
  bool reader_gone = false;  // the reading end was closed
  std::optional<PendingRead> read;
  std::optional<PendingWrite> write;
};

// The feed functions do not lock: their callers must already hold `mu`, which is not recursive.
struct Core {
  explicit Core(asio::any_io_executor ex, std::size_t cap) : executor(std::move(ex)), capacity(cap) {}
  asio::any_io_executor executor;
  std::size_t capacity;
  std::mutex mu;  // guards both directions
  Direction dirs[2];

  void complete(IoHandler h, ErrorCode ec, std::size_t n) {
    asio::post(executor, asio::append(std::move(h), ec, n));
  }

  // Moves what fits of a waiting write into the buffer; completes it.
  void feed_from_writer(Direction& d) {
    if (!d.write) return;
    std::size_t taken = 0;
    for (const auto& b : d.write->buffers) {
      // With capacity 4 and an empty queue, a 6-byte write puts in 4 bytes and completes with 4;
      // sending the other 2 is up to the caller.
      const std::size_t room = capacity - std::min(capacity, d.bytes.size());
      const std::size_t n = std::min(room, b.size());
      const char* p = static_cast<const char*>(b.data());
      d.bytes.insert(d.bytes.end(), p, p + n);
      taken += n;
      if (n < b.size()) break;
    }
    // Nothing fitted, so the write stays parked until a read makes room.
    if (taken == 0) return;
    auto h = std::move(d.write->handler);
    d.write.reset();
    complete(std::move(h), {}, taken);
  }

  // Hands buffered bytes (or the end) to a waiting read.
  void feed_reader(Direction& d) {
    if (!d.read) return;
    if (!d.bytes.empty()) {
      const std::size_t n = std::min(d.read->buffer.size(), d.bytes.size());
      std::copy_n(d.bytes.begin(), n, static_cast<char*>(d.read->buffer.data()));
      d.bytes.erase(d.bytes.begin(), d.bytes.begin() + static_cast<std::ptrdiff_t>(n));
      auto h = std::move(d.read->handler);
      d.read.reset();
      complete(std::move(h), {}, n);
      // The read has just made room. Refilling here also means that a write parked before
      // shutdown_send() is delivered before the reader sees the end.
      feed_from_writer(d);
    } else if (d.writer_done) {
      auto h = std::move(d.read->handler);
      d.read.reset();
      complete(std::move(h), asio::error::eof, 0);
    }
  }
};

class PipeEnd final : public ByteStream {
 public:
  PipeEnd(std::shared_ptr<Core> core, int side) : core_(std::move(core)), side_(side) {}
  ~PipeEnd() override { close(); }

  executor_type get_executor() override { return core_->executor; }
  bool is_tls() const override { return false; }
  std::optional<asio::ip::tcp::endpoint> remote_endpoint() const override { return std::nullopt; }
  asio::ip::tcp::socket* tcp_socket() override { return nullptr; }

  void shutdown_send() override {
    std::lock_guard lock(core_->mu);
    Direction& out = core_->dirs[side_];
    out.writer_done = true;
    core_->feed_reader(out);
  }

  // Bytes already queued for the other end stay readable, but a write still parked is aborted. A
  // second call, such as the destructor's, finds nothing left to complete.
  void close() override {
    std::lock_guard lock(core_->mu);
    Direction& out = core_->dirs[side_];
    Direction& in = core_->dirs[1 - side_];
    out.writer_done = true;
    core_->feed_reader(out);
    if (out.write) {
      auto h = std::move(out.write->handler);
      out.write.reset();
      core_->complete(std::move(h), asio::error::operation_aborted, 0);
    }
    in.reader_gone = true;
    in.bytes.clear();
    if (in.read) {
      auto h = std::move(in.read->handler);
      in.read.reset();
      core_->complete(std::move(h), asio::error::operation_aborted, 0);
    }
    if (in.write) {
      auto h = std::move(in.write->handler);
      in.write.reset();
      core_->complete(std::move(h), asio::error::broken_pipe, 0);
    }
  }

 protected:
  void do_read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    std::lock_guard lock(core_->mu);
    Direction& in = core_->dirs[1 - side_];
    if (in.reader_gone) {
      core_->complete(std::move(handler), asio::error::operation_aborted, 0);
      return;
    }
    // Handled apart because a parked empty read would wait for data it has no space for.
    if (buffer.size() == 0) {
      core_->complete(std::move(handler), {}, 0);
      return;
    }
    in.read.emplace(PendingRead{buffer, std::move(handler)});
    core_->feed_reader(in);
  }

  void do_write_some(ConstBuffers buffers, IoHandler handler) override {
    std::lock_guard lock(core_->mu);
    Direction& out = core_->dirs[side_];
    if (out.reader_gone || out.writer_done) {
      core_->complete(std::move(handler), asio::error::broken_pipe, 0);
      return;
    }
    std::size_t total = 0;
    for (const auto& b : buffers) total += b.size();
    // feed_from_writer takes zero moved bytes to mean a full queue, so an empty write would stay
    // parked.
    if (total == 0) {
      core_->complete(std::move(handler), {}, 0);
      return;
    }
    out.write.emplace(PendingWrite{buffers, std::move(handler)});
    // The queue is filled first because a read is served only from it; in the other order a
    // waiting read would miss these bytes.
    core_->feed_from_writer(out);
    core_->feed_reader(out);
  }

 private:
  std::shared_ptr<Core> core_;
  int side_;  // writes go into dirs[side_], reads come from dirs[1 - side_]
};

}  // namespace

PipeEnds make_pipe(asio::any_io_executor executor, std::size_t capacity) {
  // A capacity of 0 would leave every non-empty write waiting forever.
  auto core = std::make_shared<Core>(std::move(executor), std::max<std::size_t>(capacity, 1));
  return {std::make_shared<PipeEnd>(core, 0), std::make_shared<PipeEnd>(core, 1)};
}

}  // namespace hostdesk::platform::http

/*
 * Carries bytes between two ends through two shared buffers, one per direction, each guarded by
 * its own mutex. Reads and writes move what they can under the lock, notify the other side, and
 * otherwise release the lock, wait and check the state again.
 */
#include "platform/runtime/pipe.h"

#include <algorithm>
#include <cstring>

namespace hostdesk::platform {
namespace detail {

// One direction: the bytes in flight, and who has gone.
struct PipeBuffer {
  // Zero becomes 1, since with no room ever a writer would wait forever.
  explicit PipeBuffer(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  const std::size_t capacity;
  std::mutex mutex;
  std::string data;
  bool writer_done = false;  // no more bytes will come
  bool reader_gone = false;  // nobody reads any more
  Notify readable;           // data, or writer_done
  Notify writable;           // room, or reader_gone
};

}  // namespace detail

PipeEnd::PipeEnd(std::shared_ptr<detail::PipeBuffer> in, std::shared_ptr<detail::PipeBuffer> out)
    : in_(std::move(in)), out_(std::move(out)) {}

PipeEnd::~PipeEnd() { close(); }

Task<std::size_t> PipeEnd::read_some(char* buf, std::size_t n) {
  // This copy keeps the buffer alive while the coroutine is suspended, even if the end is moved or
  // destroyed.
  auto in = in_;
  if (!in || n == 0) co_return 0;
  for (;;) {
    {
      std::lock_guard lock(in->mutex);
      if (!in->data.empty()) {
        const std::size_t take = std::min(n, in->data.size());
        std::memcpy(buf, in->data.data(), take);
        in->data.erase(0, take);
        in->writable.notify();
        co_return take;
      }
      // Checked only once the data is empty, so bytes sent before the shutdown are still
      // delivered.
      if (in->writer_done || in->reader_gone) co_return 0;
    }
    co_await in->readable.wait();
  }
}

Task<bool> PipeEnd::write_all(std::string_view bytes) {
  auto out = out_;
  if (!out) co_return false;
  while (!bytes.empty()) {
    {
      std::lock_guard lock(out->mutex);
      if (out->reader_gone || out->writer_done) co_return false;
      // With capacity 4 and an undrained buffer, writing 10 bytes puts 4, then waits with 6 left.
      const std::size_t room = out->capacity - std::min(out->capacity, out->data.size());
      if (room > 0) {
        const std::size_t put = std::min(room, bytes.size());
        out->data.append(bytes.substr(0, put));
        bytes.remove_prefix(put);
        out->readable.notify();
        continue;
      }
    }
    co_await out->writable.wait();
  }
  co_return true;
}

void PipeEnd::shutdown_send() {
  if (!out_) return;
  std::lock_guard lock(out_->mutex);
  out_->writer_done = true;
  out_->readable.notify();
}

void PipeEnd::close() {
  shutdown_send();
  if (!in_) return;
  std::lock_guard lock(in_->mutex);
  in_->reader_gone = true;
  in_->data.clear();
  in_->writable.notify();
  // Wakes this end's own pending read, which then sees reader_gone and returns 0.
  in_->readable.notify();
}

std::pair<PipeEnd, PipeEnd> make_pipe(std::size_t capacity) {
  auto a_to_b = std::make_shared<detail::PipeBuffer>(capacity);
  auto b_to_a = std::make_shared<detail::PipeBuffer>(capacity);
  return {PipeEnd(b_to_a, a_to_b), PipeEnd(a_to_b, b_to_a)};
}

}  // namespace hostdesk::platform

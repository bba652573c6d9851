#pragma once
// An in-memory byte stream between two tasks: a pair of ends, each with a
// bounded buffer per direction. A writer waits while the other side's buffer
// is full; a reader waits while its buffer is empty. One reader and one
// writer per end at a time.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"

namespace hostdesk::platform {

namespace detail {
struct PipeBuffer;
}

class PipeEnd {
 public:
  PipeEnd(std::shared_ptr<detail::PipeBuffer> in, std::shared_ptr<detail::PipeBuffer> out);
  PipeEnd(PipeEnd&&) noexcept = default;
  PipeEnd& operator=(PipeEnd&&) noexcept = default;
  // Closing on destruction tells the other end (its reads end, its writes fail).
  ~PipeEnd();

  // Up to `n` bytes into `buf`; 0 once the other end has shut its sending
  // side (or closed) and everything was read.
  Task<std::size_t> read_some(char* buf, std::size_t n);
  // Writes everything, waiting for room; false when the other end is gone.
  Task<bool> write_all(std::string_view bytes);
  // Ends this end's sending side; the other end reads the end of the stream.
  void shutdown_send();
  // Ends both directions at once; pending reads return 0, writes fail.
  void close();

 private:
  std::shared_ptr<detail::PipeBuffer> in_;
  std::shared_ptr<detail::PipeBuffer> out_;
};

// Two connected ends; `capacity` bytes of buffer per direction.
std::pair<PipeEnd, PipeEnd> make_pipe(std::size_t capacity);

}  // namespace hostdesk::platform

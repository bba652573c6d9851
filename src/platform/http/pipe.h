#pragma once
// An in-memory, bidirectional byte pipe: two ByteStreams joined back to back,
// each direction with a bounded buffer. What one end writes the other reads;
// a writer waits while its direction is full. shutdown_send() gives the other
// end the end of its input once it has read what is buffered; close() does
// the same and makes later writes from the other end fail.
//
// Both ends may be used from any thread; each keeps the one-read,
// one-write-at-a-time rule of a ByteStream.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>

#include "platform/http/stream.h"

namespace hostdesk::platform::http {

struct PipeEnds {
  StreamPtr first;
  StreamPtr second;
};

// `capacity`: bytes buffered per direction (at least 1).
PipeEnds make_pipe(asio::any_io_executor executor, std::size_t capacity);

}  // namespace hostdesk::platform::http

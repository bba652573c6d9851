#pragma once
// One end of an in-memory pipe as a Syncplay connection's LineStream, so the
// session serves a bridged WebSocket client like a TCP one.

#include <boost/asio/any_io_executor.hpp>

#include "platform/runtime/pipe.h"
#include "syncplay/server/line_stream.h"

namespace hostdesk::syncplay::mux {

class PipeLineStream final : public LineStream {
 public:
  PipeLineStream(boost::asio::any_io_executor ex, platform::PipeEnd end)
      : ex_(std::move(ex)), end_(std::move(end)) {}
  boost::asio::any_io_executor get_executor() override { return ex_; }
  boost::asio::awaitable<boost::system::error_code> write_all(std::string_view bytes,
                                                              std::chrono::milliseconds limit) override;
  boost::asio::awaitable<void> shutdown_send(std::chrono::milliseconds) override;
  void close() override { end_.close(); }
  // Ends the session's wait for input: the input side is closed.
  void cancel() override { end_.close(); }

 protected:
  boost::asio::awaitable<std::size_t> read_some(char* buf, std::size_t n,
                                                boost::system::error_code& ec) override;

 private:
  boost::asio::any_io_executor ex_;
  platform::PipeEnd end_;
};

}  // namespace hostdesk::syncplay::mux

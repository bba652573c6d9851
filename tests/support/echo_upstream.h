#pragma once
// A loopback stand-in for a local media server behind the reverse proxy:
//   /echo...       any method: JSON of the method, target, headers and body;
//   /count         any method: streams the body in, answers its length;
//   /bytes/{n}     GET: n bytes of 'x', streamed with a Content-Length;
//   /socket        WebSocket echo; counts its open sockets;
//   /redirect      302 to /elsewhere.

#include <atomic>
#include <cstdint>
#include <memory>

#include "support/http_test_server.h"

namespace hostdesk::test {

class EchoUpstream {
 public:
  explicit EchoUpstream(IoThreads& io);
  std::uint16_t port() const { return server_->port(); }
  // WebSocket echo sockets currently open on the upstream side.
  int open_sockets() const { return sockets_->load(); }

 private:
  std::shared_ptr<std::atomic<int>> sockets_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace hostdesk::test

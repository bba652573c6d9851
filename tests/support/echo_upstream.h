#pragma once
// A loopback stand-in for a local media server behind the reverse proxy:
//   /echo...       any method: JSON of the method, target, headers and body;
//   /count         any method: streams the body in, answers its length;
//   /bytes/{n}     GET: n bytes of 'x', streamed with a Content-Length;
//   /socket        WebSocket echo; counts its open sockets;
//   /redirect      302 to /elsewhere;
//   /slow          any method: answers "finished" after 300 ms.
// Every request head it receives is recorded.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_test_server.h"

namespace hostdesk::test {

// A request head as the upstream received it.
struct SeenRequest {
  std::string method;
  std::string target;
  platform::http::Headers headers;
};

class EchoUpstream {
 public:
  explicit EchoUpstream(IoThreads& io);
  std::uint16_t port() const { return server_->port(); }
  // WebSocket echo sockets currently open on the upstream side.
  int open_sockets() const { return sockets_->load(); }
  // Every request head received so far, oldest first.
  std::vector<SeenRequest> seen() const;
  std::size_t requests() const;

 private:
  struct Record {
    std::mutex mutex;
    std::vector<SeenRequest> heads;
  };
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
  std::shared_ptr<std::atomic<int>> sockets_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace hostdesk::test

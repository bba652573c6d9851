#pragma once
// A raw HTTP/1.1 upstream on 127.0.0.1 that counts its connections, for the
// reverse proxy's connection reuse. Every answer's body names the connection
// and the request on it ("c2 r1": second connection, first request), so a
// test sees which connection served what. The path picks the answer:
//   /len        200 with a Content-Length body;
//   /chunked    200 with a chunked body;
//   /empty      204, no body;
//   /close      200 with "Connection: close", then the connection closes;
//   /http10     an HTTP/1.0 answer without keep-alive, then it closes;
//   /eof        200 without a length, the body ending with the connection;
//   /interim    "100 Continue", then 200 with a body;
//   /upgrade    101, then every byte is echoed back until the other side ends;
//   /upgrade-half  101, then this side stops sending but reads (and drops)
//               what comes until the other side ends the connection.
// Anything else gets /len's answer. Request bodies are read by Content-Length.
//
// All connections run on one strand of the given threads.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_test_server.h"

namespace hostdesk::test {

class KeepAliveUpstream {
 public:
  struct Behaviour {
    // The second request on every connection: its head is read, then the
    // connection closes without an answer (an upstream that gave up on a
    // kept connection just as it was reused).
    bool drop_second_request = false;
    // Answers wait until this many requests are waiting at once (0: answer
    // at once); then every waiting one is answered and the hold ends.
    std::size_t hold_until = 0;
  };

  explicit KeepAliveUpstream(IoThreads& io);
  KeepAliveUpstream(IoThreads& io, Behaviour behaviour);
  ~KeepAliveUpstream();
  KeepAliveUpstream(const KeepAliveUpstream&) = delete;
  KeepAliveUpstream& operator=(const KeepAliveUpstream&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections accepted so far.
  std::size_t accepted() const;
  // Connections that the other side (the proxy) ended.
  std::size_t ended_by_peer() const;
  // Connections open now.
  std::size_t open() const;
  // Request heads received so far, in order.
  std::vector<std::string> heads() const;
  // Closes every connection that is waiting for its next request, as an
  // upstream's own idle time-out would; returns how many it closed.
  std::size_t close_idle();

  struct State;

 private:
  IoThreads& io_;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace hostdesk::test

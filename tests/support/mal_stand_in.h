#pragma once
// A loopback stand-in for MyAnimeList: the OAuth2 token endpoint at
// /v1/oauth2/token and the API under /v2/. Every request is answered with a
// JSON echo of its method, target, headers and body; /v2/empty answers 204,
// /v2/huge answers 4 MiB and one byte, /v2/broken breaks off its body after
// 10 of the 1,000 bytes it announced.

#include <memory>
#include <string>

#include "support/http_test_server.h"

namespace hostdesk::test {

class MalStandIn {
 public:
  explicit MalStandIn(IoThreads& io);
  std::string token_url() const;
  std::string api_base() const;
  std::uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace hostdesk::test

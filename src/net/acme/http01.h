#pragma once
// The HTTP-01 responder: for the length of one own-domain order, port 80 on
// 0.0.0.0 (and on "::" when it can) answers the authority's
// "/.well-known/acme-challenge/<token>" requests from a token table the
// order flow fills. One short-lived task per connection, each bounded to
// kHttp01ConnectionLimit, at most kHttp01MaxConnections at once: past that
// a new connection ends the oldest one that has sent no request line yet
// (silent connections cannot keep the authority out), and is refused only
// when every connection has sent one.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/result.h"
#include "platform/runtime/runtime.h"

namespace hostdesk::net::acme {

inline constexpr std::uint16_t kHttp01Port = 80;
inline constexpr std::chrono::seconds kHttp01ConnectionLimit{10};
inline constexpr std::size_t kHttp01ReadChunk = 1024;
// Reading stops once more than this many bytes arrived.
inline constexpr std::size_t kHttp01HeadLimit = 8191;
// Connections answered at once (see above for what happens past it).
inline constexpr int kHttp01MaxConnections = 64;
inline constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

// Challenge token -> key authorization, shared by the order flow (writer)
// and the connection tasks (readers). The lock is held only for one
// insertion or one look-up and copy.
class TokenTable {
 public:
  void insert(std::string token, std::string key_authorization);
  std::optional<std::string> find(const std::string& token) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> entries_;
};

// The token a request head asks for: its first line's method is exactly
// "GET" or "HEAD" and its path starts with the prefix (the rest, query
// included, is the token, possibly empty). None otherwise.
std::optional<std::string> http01_token(std::string_view head);

// The whole answer: 200 with the key authorization, or the 64-byte 404.
std::string http01_answer(const std::optional<std::string>& key_authorization);

// The listen failure texts.
std::string http01_permission_text(std::uint16_t port);
std::string http01_in_use_text(std::uint16_t port, std::string_view system_error);

class Http01Responder {
 public:
  // Binds 0.0.0.0:`port` (a failure is the issuance's error) and "::" with
  // IPV6_V6ONLY (a failure is ignored), then starts one listener task each.
  static Result<std::unique_ptr<Http01Responder>> start(boost::asio::any_io_executor executor,
                                                        const platform::Clock& clock,
                                                        std::uint16_t port = kHttp01Port);
  ~Http01Responder();
  Http01Responder(const Http01Responder&) = delete;
  Http01Responder& operator=(const Http01Responder&) = delete;

  const std::shared_ptr<TokenTable>& tokens() const { return tokens_; }
  // How many listeners are bound (1 or 2).
  std::size_t listener_count() const { return listeners_.size(); }

  // Closes the listeners (new connections are refused from here on) and
  // waits until every listener task has ended. Connections already
  // accepted finish on their own. Idempotent.
  platform::Task<void> stop();

  struct Listener;

 private:
  Http01Responder() = default;
  std::shared_ptr<TokenTable> tokens_ = std::make_shared<TokenTable>();
  std::vector<std::shared_ptr<Listener>> listeners_;
  bool stopped_ = false;
};

}  // namespace hostdesk::net::acme

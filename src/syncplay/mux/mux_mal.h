#pragma once
// The MyAnimeList proxy of the shared port: POST "/corvanith/mal/token" to
// the OAuth2 token endpoint and "/corvanith/mal/api/{*path}" (any method) to
// the API, for allowed web pages only, within per-address rate limits.

#include <boost/asio/ip/address.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "platform/http/client.h"
#include "syncplay/mux/mux.h"

namespace hostdesk::syncplay::mux {

inline constexpr std::size_t kMalBodyLimit = 4 * 1024 * 1024;
// The token request is a short form; anything longer is refused unread.
inline constexpr std::size_t kMalTokenBodyLimit = 16 * 1024;
inline constexpr std::size_t kMalTokenLimit = 10;
inline constexpr std::size_t kMalApiLimit = 60;
inline constexpr std::chrono::seconds kMalWindow{60};

inline constexpr std::string_view kMalOriginRefused = "Only the CorvanithView web app may use this";
inline constexpr std::string_view kMalTooMany = "Too many MyAnimeList requests; try again in a minute";
inline constexpr std::string_view kMalBadPath = "Bad path";
inline constexpr std::string_view kMalTooLarge = "Request too large";
inline constexpr std::string_view kMalAnswerTooLarge = "MyAnimeList's answer is too large";

enum class MalKind { token, api };

class MalProxy {
 public:
  explicit MalProxy(MalEndpoints endpoints);
  const MalEndpoints& endpoints() const { return endpoints_; }
  const platform::http::Client& client() const { return *client_; }

  // Records a request of (address, kind) when under its limit; false when
  // the limit is reached (nothing recorded then).
  bool admit(const boost::asio::ip::address& client, MalKind kind);

 private:
  MalEndpoints endpoints_;
  std::shared_ptr<platform::http::Client> client_;
  std::mutex mutex_;
  std::map<std::pair<std::string, MalKind>, std::deque<platform::MonoTime>> recent_;
};

// The user agent of the proxy's client (also for other outside clients).
platform::http::ClientConfig& http_client_builder(platform::http::ClientConfig& config);

// Nothing (admitted) or the refusal.
std::optional<http::Response> mal_guard(const std::weak_ptr<RoomServer>& room_server, MalProxy& mal,
                                        const http::Headers& headers, const boost::asio::ip::address& client,
                                        MalKind kind);
http::Response mal_reply(const Result<platform::http::ClientResponse>& outcome, std::string_view url);

inline constexpr std::string_view kMalAnswerFailed = "MyAnimeList's answer: ";
inline constexpr std::string_view kMalApiPrefix = "/corvanith/mal/api/";

// False for a decoded API path with a ".." piece or a backslash.
bool mal_path_allowed(std::string_view decoded);
// The upstream path of an API path as received (not decoded): each segment
// decoded and encoded again, so an escaped "/" stays inside its segment;
// nothing when a segment does not decode.
std::optional<std::string> mal_upstream_path(std::string_view raw);

// Mounts POST "/corvanith/mal/token" and "/corvanith/mal/api/{*path}".
void mount_mal_routes(http::Router& r, const StatePtr& state);

}  // namespace hostdesk::syncplay::mux

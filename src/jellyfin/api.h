#pragma once
// The client of the local Jellyfin server's HTTP interface. One `JellyfinApi`
// per operation: plain HTTP to 127.0.0.1 on Jellyfin's HTTP port, a 30 s
// limit per request, the MediaBrowser Authorization header with the device
// and, once signed in, the token.
//
// Every failure is an `ApiError`: a text that starts with the action label
// ("sign in: not signed in to Jellyfin (401)") and, when Jellyfin answered,
// the HTTP status beside it. Callers decide on the status (the 401 recovery,
// a wrong password), never on digits inside the text: a transport error
// naming port 8401 is not a 401.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/client.h"
#include "platform/json.h"
#include "platform/runtime/runtime.h"

namespace hostdesk::jellyfin::api {

inline constexpr std::string_view kClientName = "CorvanithHostdesk";
inline constexpr auto kRequestTimeout = std::chrono::seconds(30);
// A failure reply's body is quoted only up to this many bytes (trimmed).
inline constexpr std::size_t kMaxQuotedBody = 300;
// Largest reply body read (JSON documents and images alike); a longer one
// fails with "{action}: reply too large".
inline constexpr std::size_t kMaxReplyBytes = 16 * 1024 * 1024;

struct ApiError {
  std::string text;
  // The HTTP status Jellyfin answered with; none when it did not answer or
  // the reply could not be read.
  std::optional<long> status;
  bool operator==(const ApiError&) const = default;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

inline std::unexpected<ApiError> api_fail(std::string text, std::optional<long> status = std::nullopt) {
  return std::unexpected(ApiError{std::move(text), status});
}

// The computer's name for Jellyfin: COMPUTERNAME when set (empty counts as
// set), else HOSTNAME; "CorvanithHostdesk" when that is empty or not UTF-8.
std::string device_name();

// The Authorization header value (double quotes removed from the values).
std::string authorization(std::string_view device, std::string_view device_id,
                          const std::optional<std::string>& token);

class JellyfinApi {
 public:
  // `timeout` is the whole-request limit (tests shorten it).
  JellyfinApi(std::uint16_t port, std::string device_id, std::optional<std::string> token,
              std::chrono::milliseconds timeout = kRequestTimeout);

  const std::string& base_url() const { return base_url_; }
  std::uint16_t port() const { return port_; }
  const std::string& device_id() const { return device_id_; }
  const std::optional<std::string>& token() const { return token_; }

  // A request to base URL + path (taken as given) with the Authorization
  // header, its reply bounded by kMaxReplyBytes.
  platform::http::ClientRequest request(std::string method, std::string path) const;

  // Sends and classifies: a 2xx reply, or the labelled failure.
  platform::Task<ApiResult<platform::http::ClientResponse>> send(platform::http::ClientRequest req,
                                                                 std::string action) const;

 private:
  std::uint16_t port_;
  std::string base_url_;
  std::string device_id_;
  std::optional<std::string> token_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<platform::http::Client> client_;
};

// The failure text of a non-2xx answer under `action` (see the header).
std::string status_failure(std::string_view action, long status, std::string_view body);

std::string too_large_text(std::string_view action);

// The reply's body as one JSON document; the decoding text on failure.
ApiResult<platform::json::Json> read_json(const platform::http::ClientResponse& reply);

}  // namespace hostdesk::jellyfin::api

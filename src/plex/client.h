#pragma once
// The request layer of the two Plex services: the user's own Plex Media
// Server (plain HTTP on 127.0.0.1 at the Plex port, module `plex::api`) and
// the Plex account service (HTTPS at its root address from the endpoint
// table, module `plex::tv`). A `PlexClient` serves one operation: it carries
// the base address, the identity headers' client identifier and the account
// token, and an HTTP client of its own with a whole-request limit of 30 s.
//
// The account token goes to the local server too: whatever listens on the
// Plex port of this computer receives it.
//
// Every failure is a `PlexError`: the user-facing text, which starts with
// the call's action label and holds "(401)" exactly when a service answered
// 401, and beside it the service and the status that caused it. Callers
// decide on those two, never on a substring of the text.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/endpoints.h"
#include "platform/http/client.h"
#include "platform/json.h"
#include "platform/runtime/runtime.h"

namespace hostdesk::plex {

inline constexpr std::string_view kProduct = "CorvanithHostdesk";
inline constexpr auto kRequestTimeout = std::chrono::seconds(30);
// Replies past this size fail as a transport failure of their side.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{4} << 20;

enum class Service : std::uint8_t { local, account };

struct PlexError {
  std::string text;
  Service service = Service::local;
  // The status the service answered with; none when no answer arrived or
  // the failure is not a reply's.
  std::optional<long> status;
  bool operator==(const PlexError&) const = default;
};

template <class T>
using PlexResult = std::expected<T, PlexError>;

inline std::unexpected<PlexError> plex_fail(std::string text, Service service = Service::local,
                                            std::optional<long> status = std::nullopt) {
  return std::unexpected(PlexError{std::move(text), service, status});
}

// True for the one failure that means the account token was rejected: a
// 401 of the account service.
bool rejected_sign_in(const PlexError& e);

struct PlexClient {
  std::string base_url;  // no trailing '/'
  std::string client_id;
  std::optional<std::string> token;
  Service service = Service::local;
  // The account service's host name (texts name it); empty for the local server.
  std::string host;
  std::shared_ptr<platform::http::Client> http;
};

// The host name of an address ("https://plex.tv:443/x" -> "plex.tv").
std::string host_of(std::string_view base_url);

namespace api {

// The local server at http://127.0.0.1:{port}.
PlexClient local_client(std::uint16_t port, std::string client_id, std::optional<std::string> token,
                        std::chrono::milliseconds timeout = kRequestTimeout);

// Base URL + `path` (unchanged) with the identity headers, in order:
// Accept, X-Plex-Product, X-Plex-Version, X-Plex-Client-Identifier,
// X-Plex-Device-Name and, with a token, X-Plex-Token. Callers append more.
platform::http::ClientRequest request(const PlexClient& client, std::string method, std::string path);

// Local server: a 2xx reply, or "{label}: Plex is not reachable (...)",
// "{label}: not signed in to Plex (401)", "{label}: not allowed (403)",
// "{label}: {status}".
platform::Task<PlexResult<platform::http::ClientResponse>> send_local(const PlexClient& client,
                                                                      platform::http::ClientRequest req,
                                                                      std::string label);
platform::Task<PlexResult<platform::json::Json>> get_json(const PlexClient& client,
                                                          platform::http::ClientRequest req, std::string label);

// A member as text: a text unchanged, a number in its JSON form, else "".
std::string json_text_field(const platform::json::Json& value, std::string_view key);
// The same, cut to the peer-text length: for a text a Plex service chose
// (a name, a version, a message) that goes on to the snapshot, the page, the
// Syncplay members or the log. Identifiers are checked with usable_id
// instead: cut short, they would name something else.
std::string json_peer_text(const platform::json::Json& value, std::string_view key);

// Letters, digits and "-._~" kept, every other byte as %XX (upper case).
std::string percent_encode(std::string_view text);

// Whether an identifier a Plex service gave (a machine id, a share id, a
// library key) can stand as one segment of a request path: not empty, not
// "." or ".." (percent-encoding keeps dots, and the URL's dot segments would
// then take the path somewhere else) and no longer than the peer-text
// length. An id that fails is refused where it is read.
bool usable_id(std::string_view id);
// `id` percent-encoded for one path segment; none when it is not usable.
std::optional<std::string> path_segment(std::string_view id);
// The failure of a path builder given an unusable id.
std::string unusable_id_text(std::string_view label, std::string_view id);

// A reply's body as one JSON document (invalid UTF-8 replaced); the
// decoder's text on failure.
Result<platform::json::Json> read_json(const platform::http::ClientResponse& reply);

}  // namespace api

namespace tv {

// The account service at the endpoint's root address.
PlexClient account_client(const config::Endpoint& endpoint, std::string client_id,
                          std::optional<std::string> token, std::chrono::milliseconds timeout = kRequestTimeout);

// Account service: a 2xx reply, or "{label}: {host} is not reachable (...)",
// "{label}: not signed in to {host} (401)", "{label}: {message}" with the
// reply's /errors/0/message, "{label}: {status}".
platform::Task<PlexResult<platform::http::ClientResponse>> send(const PlexClient& client,
                                                                platform::http::ClientRequest req,
                                                                std::string label);
platform::Task<PlexResult<platform::json::Json>> send_json(const PlexClient& client,
                                                           platform::http::ClientRequest req, std::string label);

inline std::string json_string(const platform::json::Json& value, std::string_view key) {
  return api::json_text_field(value, key);
}

}  // namespace tv

}  // namespace hostdesk::plex

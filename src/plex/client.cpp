/*
 * Builds and sends HTTP requests to the local Plex server and to the account service, and turns
 * every failure into a labelled text for the user. A PlexClient holds the base address, identity
 * and token; request adds them to a call, and transfer sends it with checks common to both
 * services. On top of that, api::send_local and tv::send judge the status in their own words, and
 * get_json and send_json decode the body. Text chosen by the peer goes through log::peer_text
 * before it enters an error message.
 */
#include "plex/client.h"

#include <fmt/format.h>

#include "jellyfin/api.h"
#include "logging/peer_text.h"
#include "orchestrator/status.h"
#include "platform/http/status_text.h"
#include "platform/utf8.h"

namespace hostdesk::plex {

namespace http = platform::http;
namespace json = platform::json;

namespace {

std::shared_ptr<http::Client> make_http(std::chrono::milliseconds timeout, std::optional<std::string> ca_file) {
  http::ClientConfig cfg;
  cfg.timeout = timeout;
  cfg.ca_file = std::move(ca_file);
  auto c = http::Client::create(std::move(cfg));
  // Creation fails only when libcurl cannot start; send() reports it then.
  return c ? *c : nullptr;
}

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// Header text that HTTP cannot carry (line breaks, NUL, other controls but tab).
std::optional<std::string> bad_header(const http::ClientRequest& req) {
  for (const auto& [name, value] : req.headers.fields()) {
    // The bytes are read as unsigned, since with a signed char those from 0x80 up would be
    // negative and count as control characters.
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return fmt::format("invalid value of header {}", name);
  }
  return std::nullopt;
}

// Sends with the reply bound; a transport failure's description on failure.
platform::Task<Result<http::ClientResponse>> transfer(const PlexClient& client, http::ClientRequest req) {
  // make_http returns null when creation failed; this is where that shows up, as an ordinary
  // failure and not a null dereference.
  if (!client.http) co_return fail("no HTTP client");
  if (auto bad = bad_header(req)) co_return fail(*bad);
  req.max_body = kMaxReplyBytes;
  auto reply = co_await client.http->send(std::move(req));
  if (!reply) co_return fail(reply.error());
  // An oversized reply arrives as a success with a flag set, so it needs its own check or a
  // cut-off body would be used.
  if (reply->too_large) co_return fail(fmt::format("reply larger than {} bytes", kMaxReplyBytes));
  co_return std::move(*reply);
}

}  // namespace

// The service matters as much as the status: a 401 from the local server says nothing about the
// account link.
bool rejected_sign_in(const PlexError& e) { return e.service == Service::account && e.status == 401; }

std::string host_of(std::string_view base) {
  if (auto p = base.find("://"); p != std::string_view::npos) base.remove_prefix(p + 3);
  // The path is cut before the search for '@', so an '@' in the path is not taken for the end of
  // user information.
  base = base.substr(0, base.find_first_of("/?#"));
  if (auto at = base.rfind('@'); at != std::string_view::npos) base.remove_prefix(at + 1);
  // A bracketed IPv6 address contains colons itself, so it is cut at the bracket: "[::1]:80" gives
  // "::1".
  if (base.starts_with('[')) return std::string(base.substr(1, base.find(']') - 1));
  // Without a port, rfind returns npos and substr keeps the whole text.
  return std::string(base.substr(0, base.rfind(':')));
}

namespace api {

PlexClient local_client(std::uint16_t port, std::string client_id, std::optional<std::string> token,
                        std::chrono::milliseconds timeout) {
  PlexClient c;
  // Plain HTTP over loopback, which is why make_http gets no CA file below.
  c.base_url = fmt::format("http://127.0.0.1:{}", port);
  c.client_id = std::move(client_id);
  c.token = std::move(token);
  c.service = Service::local;
  c.http = make_http(timeout, std::nullopt);
  return c;
}

// The path is appended as it stands, so it must start with '/', and any identifier in it must have
// been through path_segment.
http::ClientRequest request(const PlexClient& client, std::string method, std::string path) {
  auto req = http::ClientRequest::make(std::move(method), client.base_url + path);
  req.header("Accept", "application/json");
  req.header("X-Plex-Product", std::string(kProduct));
  req.header("X-Plex-Version", std::string(orchestrator::kAppVersion));
  req.header("X-Plex-Client-Identifier", client.client_id);
  req.header("X-Plex-Device-Name", jellyfin::api::device_name());
  // The header is left out when there is no token, so the same function serves requests made
  // before an account is linked.
  if (client.token) req.header("X-Plex-Token", *client.token);
  return req;
}

// The client is held by reference, so it must outlive the task. Any status outside 200 to 299
// becomes an error that carries the status for callers to test.
platform::Task<PlexResult<http::ClientResponse>> send_local(const PlexClient& client, http::ClientRequest req,
                                                            std::string label) {
  auto reply = co_await transfer(client, std::move(req));
  if (!reply) co_return plex_fail(fmt::format("{}: Plex is not reachable ({})", label, reply.error()));
  const long status = reply->status;
  if (is_2xx(status)) co_return std::move(*reply);
  // Marked Service::local, so forget_link_on_unauthorized lets this 401 through without dropping
  // the account link.
  if (status == 401) co_return plex_fail(fmt::format("{}: not signed in to Plex (401)", label), Service::local, 401);
  if (status == 403) co_return plex_fail(fmt::format("{}: not allowed (403)", label), Service::local, 403);
  co_return plex_fail(fmt::format("{}: {}", label, http::status_text(status)), Service::local, status);
}

platform::Task<PlexResult<json::Json>> get_json(const PlexClient& client, http::ClientRequest req,
                                                std::string label) {
  // `label` is copied, not moved, because the decoding error below needs it again.
  auto reply = co_await send_local(client, std::move(req), label);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto doc = read_json(*reply);
  // The status here is a 2xx one: the request succeeded and only its body could not be read.
  if (!doc) co_return plex_fail(fmt::format("{}: {}", label, doc.error()), Service::local, reply->status);
  co_return std::move(*doc);
}

// Accepts an identifier sent either as a string or as a number: "42" and 42 both give 42. A
// missing key, a non-object or any other type gives an empty string, so callers can't tell these
// apart.
std::string json_text_field(const json::Json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  if (it == value.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return {};
}

std::string json_peer_text(const json::Json& value, std::string_view key) {
  return log::peer_text(json_text_field(value, key));
}

// "." and ".." are refused because percent_encode leaves dots alone, and as path segments they
// would point the request at a different path. The length limit counts bytes.
bool usable_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.size() <= log::kMaxPeerTextChars;
}

// Returns nullopt for an unusable identifier; unusable_id_text supplies the matching error
// message.
std::optional<std::string> path_segment(std::string_view id) {
  if (!usable_id(id)) return std::nullopt;
  return percent_encode(id);
}

std::string unusable_id_text(std::string_view label, std::string_view id) {
  return fmt::format("{}: \"{}\" is not a valid identifier", label, log::peer_text(id));
}

// Works byte by byte and keeps only the unreserved URL characters, so "a/b" becomes "a%2Fb" and
// can't add a path level, and the two bytes of "é" become "%C3%A9".
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, because a negative char would make c >> 4 an index outside kHex.
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

Result<json::Json> read_json(const http::ClientResponse& reply) {
  // Invalid bytes are replaced first, so one badly encoded name does not make the whole reply
  // unreadable. Valid bodies skip that copy.
  auto doc = platform::is_valid_utf8(reply.body) ? json::parse(reply.body)
                                                 : json::parse(platform::lossy_utf8(reply.body));
  // The decoder's text quotes what it read, which the peer chose.
  if (!doc) return fail("error decoding response body: " + log::peer_text(doc.error()));
  return std::move(*doc);
}

}  // namespace api

namespace tv {

PlexClient account_client(const config::Endpoint& endpoint, std::string client_id,
                          std::optional<std::string> token, std::chrono::milliseconds timeout) {
  PlexClient c;
  c.base_url = endpoint.base;
  while (c.base_url.ends_with('/')) c.base_url.pop_back();
  c.client_id = std::move(client_id);
  c.token = std::move(token);
  c.service = Service::account;
  // Kept for the error texts, which name the service by its host.
  c.host = host_of(c.base_url);
  c.http = make_http(timeout, endpoint.ca_file);
  return c;
}

platform::Task<PlexResult<http::ClientResponse>> send(const PlexClient& client, http::ClientRequest req,
                                                      std::string label) {
  auto reply = co_await transfer(client, std::move(req));
  if (!reply)
    co_return plex_fail(fmt::format("{}: {} is not reachable ({})", label, client.host, reply.error()),
                        Service::account);
  const long status = reply->status;
  if (is_2xx(status)) co_return std::move(*reply);
  std::optional<std::string> message;
  // A body that is not JSON is no error of its own here; `message` stays empty and the status text
  // is used instead.
  if (auto doc = api::read_json(*reply)) {
    const auto ptr = json::Json::json_pointer("/errors/0/message");
    // contains is asked first because operator[] on this mutable document could otherwise insert
    // the missing entries or throw.
    if (doc->contains(ptr) && (*doc)[ptr].is_string())
      message = log::peer_text((*doc)[ptr].get<std::string>());
  }
  // Comes before the service's own message, so a rejected token gets the same text whatever the
  // body says. Service and status together are what rejected_sign_in looks for.
  if (status == 401)
    co_return plex_fail(fmt::format("{}: not signed in to {} (401)", label, client.host), Service::account, 401);
  if (message) co_return plex_fail(fmt::format("{}: {}", label, *message), Service::account, status);
  co_return plex_fail(fmt::format("{}: {}", label, http::status_text(status)), Service::account, status);
}

// The account counterpart of api::get_json. An HTTP failure passes on unchanged, so its 401 still
// reaches the rule that forgets the link.
platform::Task<PlexResult<json::Json>> send_json(const PlexClient& client, http::ClientRequest req,
                                                 std::string label) {
  auto reply = co_await send(client, std::move(req), label);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto doc = api::read_json(*reply);
  if (!doc) co_return plex_fail(fmt::format("{}: {}", label, doc.error()), Service::account, reply->status);
  co_return std::move(*doc);
}

}  // namespace tv

}  // namespace hostdesk::plex

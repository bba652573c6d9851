/*
 * Talks to the Jellyfin server on the loopback address: builds authorized requests, sends them and
 * turns each outcome into a reply or an error with text and, where there was an answer, its
 * status. A caller gets a request from `request`, may adjust it, hands it to `send` with an action
 * label, and can pass the successful reply to `read_json`. The object's port, device id and token
 * are set at construction and not changed by these methods, so a new token needs a new object.
 */
#include "jellyfin/api.h"

#include <fmt/format.h>

#include <cstdlib>

#include "orchestrator/status.h"
#include "platform/http/status_text.h"
#include "platform/utf8.h"
#include "secrets/unicode_space.h"

namespace hostdesk::jellyfin::api {

namespace http = platform::http;

namespace {

// The values go between double quotes in the header, where a quote inside one would end it early;
// `Den "PC"` becomes `Den PC`.
std::string without_quotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '"') out.push_back(c);
  return out;
}

std::shared_ptr<http::Client> make_client(std::chrono::milliseconds timeout) {
  http::ClientConfig cfg;
  cfg.timeout = timeout;
  auto c = http::Client::create(std::move(cfg));
  // Creation fails only when libcurl itself cannot start, which no request
  // could survive anyway; send() then reports it.
  return c ? *c : nullptr;
}

}  // namespace

std::string device_name() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* v = std::getenv(name);
    if (v == nullptr) continue;
    std::string_view value(v);
    // Text that is not UTF-8 moves on to the next variable, whereas an empty value ends the search
    // with the client name.
    if (!platform::is_valid_utf8(value)) continue;
    return value.empty() ? std::string(kClientName) : std::string(value);
  }
  return std::string(kClientName);
}

std::string authorization(std::string_view device, std::string_view device_id,
                          const std::optional<std::string>& token) {
  std::string v =
      fmt::format(R"(MediaBrowser Client="{}", Device="{}", DeviceId="{}", Version="{}")", kClientName,
                  without_quotes(device), without_quotes(device_id), orchestrator::kAppVersion);
  // An engaged but empty token still adds `Token=""`; only nullopt leaves the part out.
  if (token) v += fmt::format(R"(, Token="{}")", without_quotes(*token));
  return v;
}

JellyfinApi::JellyfinApi(std::uint16_t port, std::string device_id, std::optional<std::string> token,
                         std::chrono::milliseconds timeout)
    : port_(port),
      base_url_(fmt::format("http://127.0.0.1:{}", port)),
      device_id_(std::move(device_id)),
      token_(std::move(token)),
      timeout_(timeout),
      client_(make_client(timeout)) {}

http::ClientRequest JellyfinApi::request(std::string method, std::string path) const {
  auto req = http::ClientRequest::make(std::move(method), base_url_ + path);
  req.header("Authorization", authorization(device_name(), device_id_, token_));
  req.max_body = kMaxReplyBytes;
  return req;
}

std::string status_failure(std::string_view action, long status, std::string_view body) {
  if (status == 401) return fmt::format("{}: not signed in to Jellyfin (401)", action);
  if (status == 403) return fmt::format("{}: not allowed (403)", action);
  const std::string_view text =
      platform::is_valid_utf8(body) ? secrets::trim_space(body) : std::string_view{};
  const std::string code = http::status_text(status);
  // The length is measured after trimming, and a longer body is dropped whole, not cut: 300 bytes
  // are quoted, 301 leave just the status text.
  if (text.empty() || text.size() > kMaxQuotedBody) return fmt::format("{}: {}", action, code);
  return fmt::format("{}: {}: {}", action, code, text);
}

// The coroutine reads `client_` through `this`, so the object must outlive the task; `req` and
// `action` are by value and live in its frame.
platform::Task<ApiResult<http::ClientResponse>> JellyfinApi::send(http::ClientRequest req,
                                                                  std::string action) const {
  if (!client_) co_return api_fail(fmt::format("{}: Jellyfin is not reachable (no HTTP client)", action));
  auto reply = co_await client_->send(std::move(req));
  if (!reply) co_return api_fail(fmt::format("{}: Jellyfin is not reachable ({})", action, reply.error()));
  if (reply->status >= 200 && reply->status <= 299) {
    // Checked only for 2xx, so an oversized failure reply still reports its own status.
    if (reply->too_large) co_return api_fail(too_large_text(action), reply->status);
    co_return std::move(*reply);
  }
  co_return api_fail(status_failure(action, reply->status, reply->body), reply->status);
}

std::string too_large_text(std::string_view action) { return fmt::format("{}: reply too large", action); }

ApiResult<platform::json::Json> read_json(const http::ClientResponse& reply) {
  auto doc = platform::json::parse(reply.body);
  // The error carries the reply's status, so a 200 can accompany a failure; the text has no action
  // label.
  if (!doc) return api_fail("error decoding response body: " + doc.error(), reply.status);
  return std::move(*doc);
}

}  // namespace hostdesk::jellyfin::api

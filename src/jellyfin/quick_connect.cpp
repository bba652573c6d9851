/*
 * Two independent coroutines over the Jellyfin API client, each ending in success or an error with
 * text and status. Switching the feature on is a read, change, write sequence on the whole
 * configuration document, so the other settings go back as they were read. Approving a code is one
 * POST, judged by its status first and by its body second.
 */
#include "jellyfin/quick_connect.h"

namespace hostdesk::jellyfin::api {

platform::Task<ApiResult<void>> enable_quick_connect(const JellyfinApi& api) {
  auto get = api.request("GET", "/System/Configuration");
  auto reply = co_await api.send(std::move(get), "server configuration");
  if (!reply) co_return std::unexpected(reply.error());
  auto doc = read_json(*reply);
  if (!doc) co_return std::unexpected(doc.error());
  // Comes before the lookup and the assignment by key below, which both need an object.
  if (!doc->is_object()) co_return api_fail("error decoding response body: expected a JSON object", reply->status);
  // Already on: nothing is written back.
  if (auto it = doc->find("QuickConnectAvailable"); it != doc->end() && *it == true) co_return ApiResult<void>{};
  (*doc)["QuickConnectAvailable"] = true;
  auto post = api.request("POST", "/System/Configuration");
  post.json(platform::json::dump(*doc));
  auto written = co_await api.send(std::move(post), "enable Quick Connect");
  if (!written) co_return std::unexpected(written.error());
  co_return ApiResult<void>{};
}

platform::Task<ApiResult<void>> authorize_quick_connect(const JellyfinApi& api, std::string code,
                                                        std::string user_id) {
  auto req = api.request("POST", "/QuickConnect/Authorize");
  req.param("code", std::move(code)).param("userId", std::move(user_id));
  auto reply = co_await api.send(std::move(req), "Quick Connect");
  if (!reply) {
    // Only 404 gets its own text; other failures keep the text and status that the client gave
    // them.
    if (reply.error().status == 404) co_return api_fail(std::string(kUnknownCode), 404);
    co_return std::unexpected(reply.error());
  }
  // An empty or unreadable body counts as approval; only an explicit false refuses.
  if (auto doc = platform::json::parse(reply->body); doc && doc->is_boolean() && !doc->get<bool>())
    co_return api_fail(std::string(kCodeRefused), reply->status);
  co_return ApiResult<void>{};
}

}  // namespace hostdesk::jellyfin::api

#include "jellyfin/quick_connect.h"

namespace hostdesk::jellyfin::api {

platform::Task<ApiResult<void>> enable_quick_connect(const JellyfinApi& api) {
  auto get = api.request("GET", "/System/Configuration");
  auto reply = co_await api.send(std::move(get), "server configuration");
  if (!reply) co_return std::unexpected(reply.error());
  auto doc = read_json(*reply);
  if (!doc) co_return std::unexpected(doc.error());
  if (!doc->is_object()) co_return api_fail("error decoding response body: expected a JSON object", reply->status);
  (*doc)["QuickConnectAvailable"] = true;
  auto post = api.request("POST", "/System/Configuration");
  post.json(platform::json::dump(*doc));
  auto written = co_await api.send(std::move(post), "enable Quick Connect");
  if (!written) co_return std::unexpected(written.error());
  co_return ApiResult<void>{};
}

}  // namespace hostdesk::jellyfin::api

#pragma once
// Switching Quick Connect on in Jellyfin's server configuration, and
// approving a code shown by a Jellyfin app for one user.

#include "jellyfin/api.h"

namespace hostdesk::jellyfin::api {

// GET /System/Configuration ("server configuration"), QuickConnectAvailable
// set to true and POSTed back ("enable Quick Connect") unless it is true already.
platform::Task<ApiResult<void>> enable_quick_connect(const JellyfinApi& api);

inline constexpr std::string_view kUnknownCode = "Unknown or expired Quick Connect code";
inline constexpr std::string_view kCodeRefused = "Jellyfin refused the Quick Connect code";

// POST /QuickConnect/Authorize?code=&userId= ("Quick Connect"). A 404 answer
// is kUnknownCode (decided on the status, not on the text), a reply of
// JSON false kCodeRefused; any other 2xx reply is success.
platform::Task<ApiResult<void>> authorize_quick_connect(const JellyfinApi& api, std::string code,
                                                        std::string user_id);

}  // namespace hostdesk::jellyfin::api

#pragma once
// Switching Quick Connect on in Jellyfin's server configuration.

#include "jellyfin/api.h"

namespace hostdesk::jellyfin::api {

// GET /System/Configuration ("server configuration"), QuickConnectAvailable
// set to true, POSTed back ("enable Quick Connect").
platform::Task<ApiResult<void>> enable_quick_connect(const JellyfinApi& api);

}  // namespace hostdesk::jellyfin::api

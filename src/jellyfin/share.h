#pragma once
// The one Jellyfin user that Syncplay guests watch as: found by its stored
// id or by its name, created when sharing is on and it is missing, and its
// policy written on every run (hidden, no administration, disabled while
// sharing is off).
//
// Every id that goes into a request path passes library::check_item_id
// first: a stored id that does not is treated as absent, and a user entry or
// a creation reply whose id does not is treated as one without an id.

#include <optional>
#include <string>
#include <string_view>

#include "jellyfin/api.h"
#include "platform/json.h"

namespace hostdesk::jellyfin::share {

inline constexpr std::string_view kGuestName = "Syncplay guests";
inline constexpr std::string_view kNoIdInReply = "create user: no id in reply";

// The guest user's id; none when it does not exist and sharing is off.
platform::Task<api::ApiResult<std::optional<std::string>>> ensure_guest_user(
    const api::JellyfinApi& api, std::optional<std::string> guest_id, std::optional<std::string> admin_id,
    bool sharing);

// `policy` (any JSON; not an object counts as empty) with the guest's
// members set; written back with its keys in ascending byte order.
platform::json::Json guest_policy(const platform::json::Json& policy, bool sharing);

// A 48-digit lower-case hex password from the strong random source.
std::string new_guest_password();

}  // namespace hostdesk::jellyfin::share

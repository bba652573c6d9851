#pragma once
// Sign-in by user name and password, and the server's public facts.

#include <string>

#include "jellyfin/api.h"

namespace hostdesk::jellyfin::api {

inline constexpr std::string_view kWrongPassword = "Wrong Jellyfin username or password";

struct SignIn {
  std::string token;
  std::string user_id;    // "" when the reply has none
  std::string user_name;  // the name sent when the reply has none
  bool operator==(const SignIn&) const = default;
};

struct PublicInfo {
  std::string server_name;
  std::string version;
  std::string id;
  bool startup_wizard_completed = false;
  bool operator==(const PublicInfo&) const = default;
};

// POST /Users/AuthenticateByName ("sign in"). Only a 401 answer is a wrong
// password (kWrongPassword, status kept); every other failure is returned
// as it came.
platform::Task<ApiResult<SignIn>> authenticate_by_name(const JellyfinApi& api, std::string user,
                                                       std::string password);

// GET /System/Info/Public ("server info").
platform::Task<ApiResult<PublicInfo>> public_info(const JellyfinApi& api);

// The reading of a /System/Info/Public body (exact keys, each at most once,
// no nulls), for the client and its fuzz target.
ApiResult<PublicInfo> parse_public_info(std::string_view body);

}  // namespace hostdesk::jellyfin::api

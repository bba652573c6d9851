#pragma once
// Linking a Plex account by a short code: the account service's PIN, the
// code's lifetime, and the task that polls the PIN every 2 s until the user
// approved the code or it expired, then completes the link (the user's
// name, the secret "plex-token", the token in memory, `plex.accountUser`,
// one apply).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orchestrator/app.h"
#include "plex/client.h"

namespace hostdesk::plex {

inline constexpr std::string_view kLinkExpired = "The link code expired. Get a new one.";
inline constexpr auto kPollEvery = std::chrono::seconds(2);
inline constexpr std::uint64_t kMinLifetime = 60;
inline constexpr std::uint64_t kMaxLifetime = 1800;
// Repeated poll failures with one text are logged once a minute.
inline constexpr auto kRepeatedWarnEvery = std::chrono::minutes(1);

struct Pin {
  std::uint64_t id = 0;
  std::string code;
  std::uint64_t expires_in = 0;
  std::optional<std::string> auth_token;
};

// The JSON reader's text on failure (the caller prefixes "link code: ").
Result<Pin> read_pin(const platform::json::Json& doc);
// `expires_in` within 60 to 1800 seconds.
std::chrono::seconds link_lifetime(std::uint64_t expires_in);

namespace tv {

// Polls until approval, expiry or `task` is aborted, then completes the link
// (only while the pending link is still this pin's). Holds `app` weakly.
platform::Task<void> link_check_task(PlexClient client, std::uint64_t pin_id, std::chrono::seconds lifetime,
                                     std::weak_ptr<orchestrator::App> app,
                                     std::shared_ptr<orchestrator::PlexLinkTask> task);

}  // namespace tv

}  // namespace hostdesk::plex

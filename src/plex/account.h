#pragma once
// What every Plex operation of App needs: the two gatekeepers that hand out
// clients only when their conditions hold, the rule that forgets the
// account link once the account service rejected the token, and the
// operations that save single Plex fields of the settings.

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/settings.h"
#include "orchestrator/app.h"
#include "plex/client.h"

namespace hostdesk::plex {

inline constexpr std::string_view kLinkFirst = "Link your Plex account first";
inline constexpr std::string_view kSwitchedOff = "Plex is switched off here";
inline constexpr std::string_view kUnclaimed = "Finish Plex's own setup first";
inline constexpr std::string_view kNotRunning = "Plex Media Server is not running";
inline constexpr std::string_view kSignInExpired = "Your Plex sign-in expired. Link your Plex account again.";

// An account-service client with the token and `plex.clientId`, or
// "Link your Plex account first".
PlexResult<PlexClient> linked_tv_client(const orchestrator::App& app);
// A local-server client with the token, or the first refusal that holds:
// Plex off, not claimed, not running, no token, owned by another account.
PlexResult<PlexClient> local_admin_client(const orchestrator::App& app);
// "This Plex server belongs to another {host} account".
std::string other_owner_text(const orchestrator::App& app);

// Forgets the link (secret, token, ownership, `plex.accountUser`, then the
// change hook); the outcomes of the deletion and the save are ignored.
void forget_link(orchestrator::App& app);

// A failure that is the account service's 401 forgets the link and becomes
// the sign-in-expired text, which is also kept as the account error; every
// other outcome passes unchanged.
PlexError forget_link_on_unauthorized(orchestrator::App& app, PlexError error);
template <class T>
PlexResult<T> forget_link_on_unauthorized(orchestrator::App& app, PlexResult<T> result) {
  if (result) return result;
  return std::unexpected(forget_link_on_unauthorized(app, std::move(result.error())));
}

// A request's outcome after that rule, its failure as the user's text.
template <class T>
Result<T> after_sign_in_rule(orchestrator::App& app, PlexResult<T> result) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return fail(forget_link_on_unauthorized(app, std::move(result.error())).text);
}

Result<void> save_invited(orchestrator::App& app, std::vector<config::PlexInvite> invited);
Result<void> store_saved_custom_connections(orchestrator::App& app, std::string value);
Result<void> clear_saved_custom_connections(orchestrator::App& app);
Result<void> save_account_user(orchestrator::App& app, std::string user);
Result<void> clear_account_user(orchestrator::App& app);

}  // namespace hostdesk::plex

/*
 * Decides when a Plex client may be handed out and keeps the stored account link consistent. The
 * two client functions read the App's state, return the first refusal that applies, and otherwise
 * build a client with the token. When the account service rejects that token,
 * forget_link_on_unauthorized records the reason and forget_link wipes the link. Single settings
 * fields are saved through one helper, change.
 */
#include "plex/account.h"

#include <fmt/format.h>

#include "secrets/secrets.h"

namespace hostdesk::plex {

using orchestrator::App;

namespace {

// Runs `edit` on the Plex part of the settings inside modify_settings and drops the value that
// call returns, so callers see only success or the error.
Result<void> change(App& app, const std::function<void(config::PlexSettings&)>& edit) {
  auto saved = app.modify_settings([&](config::Settings& s) { edit(s.plex); });
  if (!saved) return fail(saved.error());
  return {};
}

}  // namespace

PlexResult<PlexClient> linked_tv_client(const App& app) {
  auto token = app.plex_token();
  if (!token) return plex_fail(std::string(kLinkFirst), Service::account);
  return tv::account_client(app.endpoints().plex_account, app.settings().plex.client_id, std::move(token));
}

std::string other_owner_text(const App& app) {
  return fmt::format("This Plex server belongs to another {} account", host_of(app.endpoints().plex_account.base));
}

PlexResult<PlexClient> local_admin_client(const App& app) {
  // One copy serves the whole function, so the enabled flag, the port and the client id come from
  // the same state.
  const auto s = app.settings();
  if (!s.plex.enabled) return plex_fail(std::string(kSwitchedOff));
  const auto phase = app.plex_status().phase;
  // Tested before the general check, since "unclaimed" also differs from "running" and would
  // otherwise get the less helpful text.
  if (phase == "unclaimed") return plex_fail(std::string(kUnclaimed));
  if (phase != "running") return plex_fail(std::string(kNotRunning));
  auto token = app.plex_token();
  if (!token) return plex_fail(std::string(kLinkFirst));
  // Refuses only on a known mismatch; while ownership has not been determined, the client is still
  // handed out.
  if (auto owner = app.plex_ownership(); owner && !owner->owns) return plex_fail(other_owner_text(app));
  return api::local_client(s.plex.port, s.plex.client_id, std::move(token));
}

// Clears the stored secret as well as the copy in memory. If only the memory copy went, the secret
// would remain in the file.
void forget_link(App& app) {
  (void)secrets::delete_secret(app.config_dir() / secrets::kSecretsFileName, secrets::kPlexToken);
  app.set_plex_token(std::nullopt);
  app.set_plex_ownership(std::nullopt);
  (void)clear_account_user(app);
  // Comes last, so whatever reacts to the change finds the token, ownership and account user
  // already handled.
  app.changed();
}

PlexError forget_link_on_unauthorized(App& app, PlexError error) {
  // A 401 from the local server does not pass this test, so it leaves the account link alone.
  if (!rejected_sign_in(error)) return error;
  // The link card then says why the link went; the next link clears it.
  app.set_plex_account_error(std::string(kSignInExpired));
  forget_link(app);
  // Still an account error with status 401, so rejected_sign_in holds for the new error too; apply
  // this rule once per failure.
  return PlexError{std::string(kSignInExpired), Service::account, 401};
}

Result<void> save_invited(App& app, std::vector<config::PlexInvite> invited) {
  return change(app, [&](config::PlexSettings& p) { p.invited = std::move(invited); });
}
Result<void> store_saved_custom_connections(App& app, std::string value) {
  return change(app, [&](config::PlexSettings& p) { p.saved_custom_connections = std::move(value); });
}
// reset leaves the field without a value, which differs from storing an empty string through
// store_saved_custom_connections.
Result<void> clear_saved_custom_connections(App& app) {
  return change(app, [](config::PlexSettings& p) { p.saved_custom_connections.reset(); });
}
Result<void> save_account_user(App& app, std::string user) {
  return change(app, [&](config::PlexSettings& p) { p.account_user = std::move(user); });
}
Result<void> clear_account_user(App& app) {
  return change(app, [](config::PlexSettings& p) { p.account_user.reset(); });
}

}  // namespace hostdesk::plex

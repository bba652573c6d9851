// The orchestrator's side of Jellyfin hosting: the administrator API
// context, the retry nudge, the administrator token (from a sign-in or from
// Jellyfin's database) and the recovery rule every Jellyfin call runs under.

#include <fmt/format.h>

#include "jellyfin/libraries.h"
#include "jellyfin/supervisor.h"
#include "logging/log.h"
#include "orchestrator/app.h"
#include "secrets/secrets.h"

namespace hostdesk::orchestrator {

namespace api = jellyfin::api;

void App::set_jellyfin_session(std::optional<api::JellyfinApi> api) { jellyfin_->set_api(std::move(api)); }

void App::jellyfin_retry() {
  jellyfin_->wanted.modify([](std::optional<JellyfinRunConfig>&) {});
}

// Any phase other than "running" is an error, so callers get a port only while Jellyfin is
// reported as up.
Result<std::uint16_t> App::jellyfin_port() const {
  if (jellyfin_->status.get().phase != "running") return fail(std::string(kJellyfinNotRunning));
  std::shared_lock lock(settings_mutex_);
  return settings_.jellyfin.http_port;
}

// Builds a fresh context from the current port, token and device id. Without a token it tries
// Jellyfin's database once, then fails with kSignInFirst.
platform::Task<Result<api::JellyfinApi>> App::jellyfin_api() {
  auto port = jellyfin_port();
  if (!port) co_return fail(port.error());
  auto token = jellyfin_token();
  if (!token) {
    co_await sync_jellyfin_admin_session();
    token = jellyfin_token();
  }
  if (!token) co_return fail(std::string(kSignInFirst));
  std::string device_id;
  {
    std::shared_lock lock(settings_mutex_);
    device_id = settings_.jellyfin.device_id;
  }
  co_return api::JellyfinApi(*port, std::move(device_id), std::move(token));
}

// Looks for a key in the database, but not within kDbRetryHold of a failed attempt; once exactly
// that time has passed, it tries again. Only an error starts the hold: a lookup that succeeds
// without finding a session clears it.
platform::Task<void> App::sync_jellyfin_admin_session() {
  {
    std::lock_guard lock(db_retry_mutex_);
    if (db_reuse_failed_at_ && clock().now_mono() - *db_reuse_failed_at_ < kDbRetryHold) co_return;
  }
  auto job = [folder = jellyfin_->folder] { return jellyfin::db::ensure_api_key(folder, false); };
  // The database work runs on a blocking thread, and db_retry_mutex_ is not held across the
  // suspension; it guards just the timestamp.
  const jellyfin::db::KeyOutcome outcome = co_await platform::spawn_blocking(std::move(job));
  {
    std::lock_guard lock(db_retry_mutex_);
    if (outcome) {
      db_reuse_failed_at_.reset();
    } else {
      db_reuse_failed_at_ = clock().now_mono();
    }
  }
  // With the same token already held, applying it again would only rewrite the secret and the
  // settings and announce a change.
  if (outcome && *outcome && std::optional<std::string>((*outcome)->token) == jellyfin_token()) co_return;
  (void)apply_jellyfin_admin_session(outcome);
}

// Callers queue on reprovision_lock_, held across the database work. If two calls are both
// rejected with k1, the first one replaces it with k2; the second then finds k2 held, differing
// from its k1, and returns true without replacing the key again. Without a rejected token that
// shortcut is skipped.
platform::Task<bool> App::reprovision_jellyfin_admin(std::optional<std::string> rejected) {
  auto guard = co_await reprovision_lock_.lock();
  if (rejected) {
    // Another caller met the same rejection and replaced the key already.
    const auto held = jellyfin_token();
    if (held && *held != *rejected) co_return true;
  }
  auto job = [folder = jellyfin_->folder] { return jellyfin::db::ensure_api_key(folder, true); };
  const jellyfin::db::KeyOutcome outcome = co_await platform::spawn_blocking(std::move(job));
  co_return apply_jellyfin_admin_session(outcome);
}

// Tells three outcomes apart: an error is logged, an empty result is silent, and both return false
// with nothing changed. With a session the token is taken into memory even if storing the secret
// fails, and true is returned.
bool App::apply_jellyfin_admin_session(const jellyfin::db::KeyOutcome& outcome) {
  if (!outcome) {
    log::warn(kTarget, "could not ensure Jellyfin admin session from database", {{"error", outcome.error()}});
    return false;
  }
  if (!*outcome) return false;
  const jellyfin::db::DbAdminSession& session = **outcome;
  log::info(kTarget, "applied Jellyfin admin session from database", {{"user", session.user_name}});
  (void)secrets::store(config_dir() / secrets::kSecretsFileName, secrets::kJellyfinToken, session.token);
  {
    std::unique_lock lock(tokens_mutex_);
    jellyfin_token_ = session.token;
  }
  const auto change = [&](config::Settings& s) {
    s.jellyfin.setup_complete = true;
    // Fills the administrator only where none is recorded, so a name saved at sign-in is kept;
    // store_jellyfin_session overwrites it instead.
    if (!s.jellyfin.admin_user) s.jellyfin.admin_user = session.user_name;
    if (!s.jellyfin.admin_user_id) s.jellyfin.admin_user_id = session.user_id;
  };
  (void)modify_settings(change);
  const config::Settings s = settings();
  {
    // The API context is set only if hosting is enabled and App is not stopping. The token taken
    // above stays in either case.
    std::lock_guard lock(jellyfin_run_mutex_);
    if (s.jellyfin.enabled && !stopping())
      set_jellyfin_session(api::JellyfinApi(s.jellyfin.http_port, s.jellyfin.device_id, session.token));
  }
  changed();
  return true;
}

// Here the secret has to reach the file first: if that fails, the token in memory and the API
// context stay untouched and the error is returned.
platform::Task<Result<void>> App::store_jellyfin_session(std::uint16_t port, api::SignIn signed_in) {
  const auto file = config_dir() / secrets::kSecretsFileName;
  if (auto stored = secrets::store(file, secrets::kJellyfinToken, signed_in.token); !stored)
    co_return fail(stored.error());
  {
    std::unique_lock lock(tokens_mutex_);
    jellyfin_token_ = signed_in.token;
  }
  {
    std::lock_guard lock(jellyfin_run_mutex_);
    if (!stopping()) set_jellyfin_session(api::JellyfinApi(port, settings().jellyfin.device_id, signed_in.token));
  }
  // The program's own key, for when this sign-in's token is gone.
  auto job = [folder = jellyfin_->folder] { return jellyfin::db::ensure_api_key(folder, false); };
  (void)co_await platform::spawn_blocking(std::move(job));
  // The outcome is checked only after changed() has run, because the token is already in use even
  // when the settings could not be saved.
  auto saved = modify_settings([&](config::Settings& s) {
    s.jellyfin.setup_complete = true;
    s.jellyfin.admin_user = signed_in.user_name;
    s.jellyfin.admin_user_id = signed_in.user_id;
  });
  // Other tabs, the window and the tray show the new administrator.
  changed();
  if (!saved) co_return fail(saved.error());
  co_return Result<void>{};
}

// Deletes the stored secret before anything in memory, so a failed deletion leaves the session as
// it was. setup_complete is not reset, only the administrator's name and id.
Result<void> App::forget_jellyfin_session() {
  if (auto gone = secrets::delete_secret(config_dir() / secrets::kSecretsFileName, secrets::kJellyfinToken); !gone)
    return fail(gone.error());
  {
    std::unique_lock lock(tokens_mutex_);
    jellyfin_token_.reset();
  }
  set_jellyfin_session(std::nullopt);
  auto saved = modify_settings([](config::Settings& s) {
    s.jellyfin.admin_user.reset();
    s.jellyfin.admin_user_id.reset();
  });
  changed();
  if (!saved) return fail(saved.error());
  return {};
}

// Runs the call at most twice. Only a 401 leads to a new key and a second attempt; other errors,
// and a second 401, go back to the caller as text. The call is invoked again on a retry, so it
// must not use up its own state the first time.
platform::Task<Result<void>> App::with_jellyfin_retry(JellyfinCall call) {
  auto first_api = co_await jellyfin_api();
  if (!first_api) co_return fail(first_api.error());
  // Copied before the context is moved into the call; reprovision_jellyfin_admin compares it with
  // the token held by then.
  const std::optional<std::string> used = first_api->token();
  auto first_task = call(std::move(*first_api));
  const api::ApiResult<void> first = co_await std::move(first_task);
  if (first) co_return Result<void>{};
  // Decided on the status Jellyfin answered with, never on the text.
  if (first.error().status != 401) co_return fail(first.error().text);
  log::warn(kTarget, "Jellyfin token rejected (401), reprovisioning admin session from database and retrying");
  auto reprovision = reprovision_jellyfin_admin(used);
  if (!co_await std::move(reprovision)) {
    log::warn(kTarget, "could not reprovision Jellyfin admin session from database");
    co_return fail(first.error().text);
  }
  // A new context is needed to pick up the replaced token. This also checks the phase again, so a
  // Jellyfin that stopped meanwhile ends the retry.
  auto second_api = co_await jellyfin_api();
  if (!second_api) co_return fail(second_api.error());
  auto second_task = call(std::move(*second_api));
  const api::ApiResult<void> second = co_await std::move(second_task);
  if (!second) co_return fail(second.error().text);
  co_return Result<void>{};
}

platform::Task<Result<void>> App::jellyfin_rescan() {
  auto task = with_jellyfin_retry([this](api::JellyfinApi a) { return jellyfin_rescan_attempt(std::move(a)); });
  co_return co_await std::move(task);
}

platform::Task<Result<jellyfin::library::Artwork>> App::jellyfin_image(std::string item_id, std::string kind) {
  // The id and the image kind are checked before a token is looked up or Jellyfin is contacted.
  if (auto checked = jellyfin::library::check_item_id(item_id); !checked) co_return fail(checked.error());
  const auto parsed = jellyfin::library::parse_image_kind(kind);
  if (!parsed) co_return fail(std::string(kUnknownImageType));
  const jellyfin::library::ImageKind which = *parsed;
  // A coroutine lambda reads its captures through the closure object, so that object must live
  // until the returned task has finished. Capturing by value keeps the id and kind usable for a
  // second attempt.
  std::function<platform::Task<api::ApiResult<jellyfin::library::Artwork>>(api::JellyfinApi)> fetch =
      [item_id, which](api::JellyfinApi a) -> platform::Task<api::ApiResult<jellyfin::library::Artwork>> {
    co_return co_await jellyfin::library::fetch_image(a, item_id, which);
  };
  auto task = with_jellyfin_retry<jellyfin::library::Artwork>(std::move(fetch));
  co_return co_await std::move(task);
}

platform::Task<api::ApiResult<void>> App::jellyfin_rescan_attempt(api::JellyfinApi a) {
  co_return co_await api::refresh_library(a);
}

// A failed removal is only logged and the refresh still runs; the result returned is that of the
// refresh alone.
platform::Task<api::ApiResult<void>> App::remove_empty_libraries(api::JellyfinApi a) {
  auto removed = co_await jellyfin::library::remove_empty_libraries(a);
  if (!removed) {
    log::warn(kTarget, "removing empty Jellyfin libraries", {{"error", removed.error().text}});
  } else {
    for (const auto& name : *removed) log::info(kTarget, "removed empty Jellyfin library", {{"library", name}});
  }
  co_return co_await api::refresh_library(a);
}

}  // namespace hostdesk::orchestrator

// The orchestrator's side of Jellyfin hosting: the administrator API
// context, the retry nudge and what a sign-in leaves behind.

#include "jellyfin/supervisor.h"
#include "orchestrator/app.h"
#include "secrets/secrets.h"

namespace hostdesk::orchestrator {

void App::set_jellyfin_session(std::optional<jellyfin::api::JellyfinApi> api) {
  jellyfin_->set_api(std::move(api));
}

void App::jellyfin_retry() {
  jellyfin_->wanted.modify([](std::optional<JellyfinRunConfig>&) {});
}

platform::Task<Result<void>> App::complete_jellyfin_sign_in(jellyfin::api::SignIn signed_in) {
  const auto file = config_dir() / secrets::kSecretsFileName;
  if (auto stored = secrets::store(file, secrets::kJellyfinToken, signed_in.token); !stored)
    co_return fail(stored.error());
  {
    std::unique_lock lock(tokens_mutex_);
    jellyfin_token_ = signed_in.token;
  }
  auto saved = modify_settings([&](config::Settings& s) {
    s.jellyfin.admin_user = signed_in.user_name;
    s.jellyfin.admin_user_id = signed_in.user_id;
  });
  if (!saved) co_return fail(saved.error());
  std::optional<std::uint16_t> port;
  {
    std::lock_guard lock(jellyfin_run_mutex_);
    if (saved->jellyfin.enabled && !stopping()) {
      port = saved->jellyfin.http_port;
      set_jellyfin_session(jellyfin::api::JellyfinApi(*port, saved->jellyfin.device_id, signed_in.token));
    }
  }
  if (port) co_await jellyfin::refresh_server_info(*jellyfin_, *port);
  co_return Result<void>{};
}

}  // namespace hostdesk::orchestrator

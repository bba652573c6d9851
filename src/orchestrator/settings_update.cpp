// The one door through which the settings change.
//
// Every change is read-modify-write under settings_write_mutex_: the current
// record is read, changed, written to "settings.json" and only then put in
// memory, all before the next change starts. So a field one task maintains
// is never lost to another task's save of an older copy, and the file and
// memory always hold the last saved record. The lock is blocking and short
// (one local file write); it is never held across the apply sequence.

#include <mutex>

#include "config/settings_file.h"
#include "orchestrator/app.h"
#include "orchestrator/settings_check.h"

namespace hostdesk::orchestrator {

namespace {

Result<void> write_and_replace(const std::filesystem::path& config_dir,
                               const std::optional<std::string>& blocked, std::shared_mutex& mutex,
                               config::Settings& current, config::Settings next) {
  if (blocked) return fail(*blocked);
  auto written = config::write_settings_file(config_dir / config::kSettingsFileName, next);
  if (!written) return written;
  std::unique_lock lock(mutex);
  current = std::move(next);
  return {};
}

}  // namespace

config::Settings App::settings() const {
  std::shared_lock lock(settings_mutex_);
  return settings_;
}

Result<void> App::save_settings(config::Settings s) {
  std::lock_guard write(settings_write_mutex_);
  return write_and_replace(dirs_.config, settings_save_blocked_, settings_mutex_, settings_, std::move(s));
}

Result<config::Settings> App::modify_settings(const std::function<void(config::Settings&)>& change) {
  std::lock_guard write(settings_write_mutex_);
  config::Settings next = settings();
  change(next);
  auto saved = write_and_replace(dirs_.config, settings_save_blocked_, settings_mutex_, settings_, next);
  if (!saved) return fail(saved.error());
  return next;
}

void App::modify_settings_in_memory(const std::function<void(config::Settings&)>& change) {
  std::lock_guard write(settings_write_mutex_);
  config::Settings next = settings();
  change(next);
  std::unique_lock lock(settings_mutex_);
  settings_ = std::move(next);
}

platform::Task<Result<StateSnapshot>> App::update_settings(config::Settings incoming) {
  {
    std::lock_guard write(settings_write_mutex_);
    keep_maintained_fields(incoming, settings());
    auto checked = check_settings(std::move(incoming));
    if (!checked) co_return fail(checked.error());
    auto saved = write_and_replace(dirs_.config, settings_save_blocked_, settings_mutex_, settings_,
                                   std::move(*checked));
    if (!saved) co_return fail(saved.error());
  }
  // The sharing syncs follow in the watcher's reaction to the change hook
  // the network step ends with: a Plex or Jellyfin request of theirs may
  // take 30 s, and the page's switch stays busy until this answers.
  co_await apply_network();
  co_return snapshot();
}

}  // namespace hostdesk::orchestrator

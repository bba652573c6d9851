/*
 * Registers the command bodies that work on the application object by handing one shared app to
 * each group's add function, then adds two commands itself. Folder requests go from open_folder
 * through a lookup callback into app_folder, which turns a short name into a path.
 */
#include "commands/app_commands.h"

#include "commands/desktop.h"
#include "commands/jellyfin_commands.h"
#include "commands/plex_commands.h"
#include "commands/sort_commands.h"
#include "commands/syncplay_commands.h"
#include "commands/tls_commands.h"
#include "commands/update_commands.h"
#include "orchestrator/app.h"

namespace hostdesk::commands {

namespace {
// The Jellyfin folder set: data, config, cache and log inside the Jellyfin folder.
constexpr std::string_view kJellyfinLogFolder = "log";
}  // namespace

std::optional<std::filesystem::path> app_folder(const orchestrator::App& app, std::string_view which) {
  if (which == "data") return app.data_dir();
  // Only the path is built here; open_folder creates the folder if it is missing.
  if (which == "jellyfin-logs") return app.jellyfin()->folder / kJellyfinLogFolder;
  return std::nullopt;
}

void add_app_commands(Dispatcher& d, const std::shared_ptr<orchestrator::App>& app,
                      boost::asio::any_io_executor executor, platform::shell::Shell& shell,
                      SettingsHooks hooks) {
  add_settings_commands(d, app, executor, std::move(hooks));
  add_tls_commands(d, app, executor);
  add_syncplay_commands(d, app);
  add_update_commands(d, app, executor);
  add_jellyfin_commands(d, app, executor);
  add_sort_commands(d, app, executor);
  add_plex_commands(d, app, executor);
  // The lookup holds the app weakly. Once the app is gone it returns no folder, which open_folder
  // rejects as an unknown folder.
  std::weak_ptr<orchestrator::App> weak = app;
  add_open_folder(d, shell, [weak](std::string_view which) -> std::optional<std::filesystem::path> {
    auto a = weak.lock();
    return a ? app_folder(*a, which) : std::nullopt;
  });
  (void)d.add("jellyfin_retry", [app](const Args&, Reply reply) {
    // The reply is null whatever the retry leads to.
    app->jellyfin_retry();
    reply.resolve_null();
  });
}

}  // namespace hostdesk::commands

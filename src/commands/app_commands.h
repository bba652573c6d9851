#pragma once
// The command bodies that need the application object, registered in one
// call by the shell's set-up: the settings and status commands, the Syncplay
// device and room commands, and open_folder over App's folders.

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "commands/dispatch.h"
#include "commands/settings_commands.h"

namespace hostdesk::orchestrator {
class App;
}

namespace hostdesk::commands {

// "data" is the data folder, "jellyfin-logs" the log folder of the Jellyfin
// folder set; none for any other name (names are case-sensitive).
std::optional<std::filesystem::path> app_folder(const orchestrator::App& app, std::string_view which);

void add_app_commands(Dispatcher& dispatcher, const std::shared_ptr<orchestrator::App>& app,
                      boost::asio::any_io_executor executor, platform::shell::Shell& shell,
                      SettingsHooks hooks = {});

}  // namespace hostdesk::commands

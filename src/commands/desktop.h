#pragma once
// Bodies of the commands that need no application object: quit_app,
// open_url, open_in_browser, pick_folder, get_autostart, set_autostart,
// get_logs, clear_logs, and open_folder given the folders it may open.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "commands/dispatch.h"
#include "tray/actions.h"

namespace hostdesk::commands {

inline constexpr std::string_view kOnlyWebLinks = "only web links can be opened";
inline constexpr std::string_view kUnknownFolder = "unknown folder";

// Registers quit_app, open_url, open_in_browser, pick_folder, get_autostart,
// set_autostart, get_logs and clear_logs. `actions` must outlive the dispatcher (open_in_browser
// and the blocking runner are read at call time).
void add_desktop_commands(Dispatcher& dispatcher, platform::shell::Shell& shell,
                          const tray::Actions& actions);

// The folder of "data" or "jellyfin-logs"; none for any other name.
using FolderOf = std::function<std::optional<std::filesystem::path>(std::string_view which)>;
void add_open_folder(Dispatcher& dispatcher, platform::shell::Shell& shell, FolderOf folder_of);

}  // namespace hostdesk::commands

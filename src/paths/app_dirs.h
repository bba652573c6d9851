#pragma once
// Where the program keeps its settings and its data.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/result.h"

namespace hostdesk::paths {

struct AppDirs {
  std::filesystem::path config;  // settings, secrets, the device list
  std::filesystem::path data;    // Jellyfin, certificates, relay cache, sort log

  bool operator==(const AppDirs&) const = default;
};

// The application's folder name under the XDG base folders.
inline constexpr std::string_view kAppFolderName = "corvanithhostdesk";
// Puts both folders under one folder ("<it>/config", "<it>/data").
inline constexpr std::string_view kHomeVariable = "CORVANITHHOSTDESK_HOME";

// Reads one environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The folders: CORVANITHHOSTDESK_HOME (used as given) when set, else
// $XDG_CONFIG_HOME/corvanithhostdesk and $XDG_DATA_HOME/corvanithhostdesk,
// where an unset, empty or relative variable falls back to ~/.config and
// ~/.local/share ($HOME, else the user database). Fails with
// "no home directory" when none is found. Creates nothing.
Result<AppDirs> app_dirs(const EnvLookup& env);
// The same, from the process environment.
Result<AppDirs> app_dirs();

}  // namespace hostdesk::paths

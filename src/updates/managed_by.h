#pragma once
// Whether a package channel (a store or a package manager) looks after this
// copy of the program. Such copies never update themselves.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "paths/app_dirs.h"

namespace hostdesk::updates {

// Written by distribution packages; holds one word naming the channel.
inline constexpr std::string_view kManagedByMarker = "/usr/lib/corvanithhostdesk/managed-by";
// Set by the snap runtime for every process of a snap.
inline constexpr std::string_view kSnapVariable = "SNAP";
// A marker text that is not one short word still means a package manager.
inline constexpr std::string_view kUnnamedChannel = "package-manager";
inline constexpr std::size_t kMaxChannelBytes = 32;

// The channel of this process: detected on first use, then fixed for the
// life of the process. None when the program updates itself.
const std::optional<std::string>& managed_by();

// A variable of this process's environment (the lookup managed_by() uses).
std::optional<std::string> process_env(std::string_view name);

// The detection itself: "snap" when SNAP is set (any value), else the
// marker file's trimmed, lower-cased word (1 to 32 letters, digits or "-";
// anything else gives "package-manager"); none when the file cannot be read.
std::optional<std::string> detect_managed_by(const paths::EnvLookup& env,
                                             const std::filesystem::path& marker);

// "This copy is updated by ..." for a managed copy; none otherwise.
std::optional<std::string> managed_message(const std::optional<std::string>& channel);
std::optional<std::string> managed_message();

}  // namespace hostdesk::updates

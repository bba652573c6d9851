#pragma once
// Keeps a file that could be read but not understood, so that the next save
// of defaults does not destroy what the user had.

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "platform/result.h"

namespace hostdesk::config {

// Renames `file` to "<name>.corrupt-<unix seconds>" beside it (a "-2", "-3"
// ... suffix when that name is taken), makes it owner-only and logs the move
// at warn under `log_target`. Returns the new path or the failure's text
// (also logged).
Result<std::filesystem::path> move_aside(const std::filesystem::path& file, const platform::Clock& clock,
                                         std::string_view log_target);

}  // namespace hostdesk::config

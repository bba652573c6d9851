#pragma once
// The texts the file helpers put into their error messages.

#include <filesystem>
#include <string>

namespace hostdesk::config {

// The system's description of an errno value followed by its number:
// "Permission denied (os error 13)".
std::string os_error_text(int err);

// A path as a user reads it: bytes that are not valid UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& p);

}  // namespace hostdesk::config

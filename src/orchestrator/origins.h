#pragma once
// The web origins allowed to reach the Syncplay port from a browser.

#include <optional>
#include <string>
#include <string_view>

namespace hostdesk::orchestrator {

// Trimmed, one trailing "/" removed, lower-cased; "http://" or "https://"
// followed by a non-empty host[:port] of letters, digits, "-", ".", ":",
// "[" and "]". None for anything else.
std::optional<std::string> normalize_origin(std::string_view text);

}  // namespace hostdesk::orchestrator

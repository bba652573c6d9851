#pragma once
// Texts a remote peer chose (user and room names, versions, unknown keys,
// file names) go into log lines cut short: a peer picks their length at
// will, and neither the console nor the in-app log may grow with it.
//   log::info("syncplay::room", "user joined", {{"user", log::peer_text(name)}});

#include <cstddef>
#include <string>
#include <string_view>

namespace hostdesk::log {

// Characters kept of a peer's text in a log line.
inline constexpr std::size_t kMaxPeerTextChars = 200;

// The first kMaxPeerTextChars characters of `text`, never cutting a UTF-8
// sequence (a continuation byte goes with whatever comes before it).
std::string peer_text(std::string_view text);

}  // namespace hostdesk::log

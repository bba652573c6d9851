#pragma once
// Jellyfin's "network.xml", brought in line with the wanted ports before
// every start: the ten managed elements get their values, 127.0.0.1 is among
// the known proxies, and every other element the file held (Jellyfin's own)
// is carried over as it stood. Comments and loose text are dropped.
//
// A file that exists but cannot be used (not readable, not UTF-8, not XML,
// another root element) is moved aside first ("network.xml.corrupt-<secs>"),
// so the settings Jellyfin kept in it survive, and a fresh file is written.
// A folder in its place stays where it is and the write fails.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/result.h"

namespace hostdesk::jellyfin::netconfig {

inline constexpr std::string_view kFileName = "network.xml";
// Larger files are not parsed (they count as unusable).
inline constexpr std::size_t kMaxFileBytes = 4 << 20;
inline constexpr std::string_view kLocalProxy = "127.0.0.1";

// "&" -> "&amp;", then "<", ">" and '"'; the apostrophe stays.
std::string xml_escape(std::string_view text);

// The entries of a known-proxies element's source text (trimmed, non-empty,
// in document order) with 127.0.0.1 added when missing.
std::vector<std::string> read_existing(std::string_view known_proxies_xml);

// "  <KnownProxies>\n    <string>e</string>\n...  </KnownProxies>".
std::string known_proxies_block(const std::vector<std::string>& entries);

// The file's new text for these ports from the old text (none: a fresh file).
// `old_usable` tells whether the old text could be used.
struct Rendered {
  std::string text;
  bool old_usable = false;
};
Rendered render(const std::optional<std::string_view>& old_text, std::uint16_t http_port,
                std::uint16_t https_port);

// Rewrites <config_dir>/network.xml when its text differs from the new one
// (atomically, owner-only). Fails with the atomic write's text.
Result<void> write_network_config(const std::filesystem::path& config_dir, std::uint16_t http_port,
                                  std::uint16_t https_port, const platform::Clock& clock);

}  // namespace hostdesk::jellyfin::netconfig

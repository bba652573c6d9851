#pragma once
// The three service tokens, kept out of the settings file: in the desktop's
// secret store when it answers without prompting, else in an owner-only
// "secrets.json" in the config folder. Every token that passes through here
// is registered for redaction, so no log line shows it.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/result.h"

namespace hostdesk::secrets {

inline constexpr std::string_view kDuckdnsToken = "duckdns-token";
inline constexpr std::string_view kJellyfinToken = "jellyfin-token";
inline constexpr std::string_view kPlexToken = "plex-token";

inline constexpr std::string_view kSecretsFileName = "secrets.json";
// Overrides the stored DuckDNS token when set and not blank.
inline constexpr std::string_view kDuckdnsTokenVariable = "CORVANITHHOSTDESK_DUCKDNS_TOKEN";
// Shorter texts are never registered (they would hide ordinary words).
inline constexpr std::size_t kMinRedactedBytes = 4;

// Registers `text`, trimmed of white space, unless it is shorter than
// kMinRedactedBytes. Never fails.
void register_for_redaction(std::string_view text);

// Stores `value` unchanged. Secret store first; after a successful store
// there any older copy leaves the file. When the store is unavailable the
// value goes into the file (a warning names the key, never the value).
// Errors are the file write's texts.
Result<void> store(const std::filesystem::path& file, std::string_view name, std::string_view value);

// The override variable (for "duckdns-token"), else the secret store, else
// the file; none when nowhere. Never fails. What it returns is registered.
std::optional<std::string> load(const std::filesystem::path& file, std::string_view name);

// Removes the secret from the secret store (failures ignored) and from the
// file. Deleting what exists nowhere succeeds and writes nothing.
Result<void> delete_secret(const std::filesystem::path& file, std::string_view name);

using SecretMap = std::map<std::string, std::string, std::less<>>;

// What reading the fallback file found.
struct FileRead {
  SecretMap secrets;  // empty when missing or unusable
  std::string error;  // set when the file exists but could not be read;
                      // it is then left as it is and must not be rewritten
};

// Reads the fallback file. A file that is not one JSON object of strings is
// moved aside as "secrets.json.corrupt-<unix seconds>" (logged at warn) and
// reads as empty.
FileRead read_file(const std::filesystem::path& file,
                   const platform::Clock& clock = platform::system_clock());

// Writes the map compact with sorted keys, owner-only; an empty map removes
// the file.
Result<void> write_file(const std::filesystem::path& file, const SecretMap& secrets);

}  // namespace hostdesk::secrets

#pragma once
// "settings.json": reading at start-up and writing on every save.

#include <filesystem>
#include <string>

#include "config/settings.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace hostdesk::config {

inline constexpr std::string_view kSettingsFileName = "settings.json";

// What reading the file found.
enum class SettingsSource : std::uint8_t {
  file,         // read and understood
  missing,      // no file: defaults (a first start)
  unreadable,   // the file could not be read (permission, I/O, ...), or was
                // not understood and could not be moved aside: defaults, the
                // file is left where it is and must not be saved over
  moved_aside,  // the file was read but not understood: defaults, the file was
                // moved aside as "settings.json.corrupt-<unix seconds>"
};

struct LoadedSettings {
  Settings settings;
  SettingsSource source = SettingsSource::missing;
  std::string error;  // why the file was not used (empty for file and missing)
};

// Reads `path`: strict JSON, then Settings::deserialize, then the one
// migration (a password without an access key means access "password").
// Never fails; every problem yields the defaults and is logged at warn,
// except a missing file.
LoadedSettings read_settings_file(const std::filesystem::path& path,
                                  const platform::Clock& clock = platform::system_clock());

// read_settings_file of "<config_dir>/settings.json", the record only.
Settings load_settings(const std::filesystem::path& config_dir);

// Parses a document's text into a record, with the file's migration. Used by
// read_settings_file and by anything else that reads a settings document.
Result<Settings> parse_settings_text(std::string_view text);

// Writes the record to `path` atomically; the error is write_atomic's text.
Result<void> write_settings_file(const std::filesystem::path& path, const Settings& settings);

}  // namespace hostdesk::config

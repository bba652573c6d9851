#include "config/settings_file.h"

#include <fmt/format.h>

#include <cerrno>

#include "config/atomic_write.h"
#include "config/move_aside.h"
#include "platform/fs.h"
#include "config/strict_json.h"
#include "logging/log.h"
#include "logging/utf8.h"

namespace hostdesk::config {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "config";
}  // namespace

Result<Settings> parse_settings_text(std::string_view text) {
  if (!logging::is_valid_utf8(text)) return fail("the file is not valid UTF-8");
  auto doc = parse_strict_json(text);
  if (!doc) return fail(std::move(doc.error()));
  auto settings = Settings::deserialize(*doc);
  if (!settings) return settings;
  // Files from before the access mode existed: a password meant "password or
  // an approved device".
  if (!settings->syncplay.password.empty() && !doc->at("syncplay").contains("access")) {
    settings->syncplay.access = AccessMode::password;
  }
  return settings;
}

LoadedSettings read_settings_file(const fs::path& path, const platform::Clock& clock) {
  LoadedSettings out;
  auto text = platform::fs::read_file_errno(path);
  if (!text) {
    if (text.error() == ENOENT || text.error() == ENOTDIR) {  // not there at all
      out.source = SettingsSource::missing;
      return out;
    }
    // A passing problem (permission, I/O, too many open files, a folder in
    // its place): keep the file as it is and run on defaults.
    out.source = SettingsSource::unreadable;
    out.error = fmt::format("read {}: {}", platform::fs::display_path(path), platform::fs::os_error_text(text.error()));
    log::warn(kTarget, "settings file could not be read, using defaults", {{"error", out.error}});
    return out;
  }
  auto parsed = parse_settings_text(*text);
  if (parsed) {
    out.settings = std::move(*parsed);
    out.source = SettingsSource::file;
    return out;
  }
  out.error = std::move(parsed.error());
  log::warn(kTarget, "settings file unreadable, using defaults", {{"error", out.error}});
  // When even the move fails the file stays; treat it like a read failure so
  // the caller does not save defaults over it without need.
  out.source = move_aside(path, clock, kTarget) ? SettingsSource::moved_aside : SettingsSource::unreadable;
  return out;
}

Settings load_settings(const fs::path& config_dir) {
  return read_settings_file(config_dir / kSettingsFileName).settings;
}

Result<void> write_settings_file(const fs::path& path, const Settings& settings) {
  return write_atomic(path, settings_file_text(settings));
}

}  // namespace hostdesk::config

/*
 * Turns the device file on disk into a LoadedDeviceFile and writes bytes back through
 * config::write_atomic. Loading has no error result: trouble is passed on in two optional fields,
 * which DeviceStore takes over and checks in save_locked. With save_blocked set, saving is refused
 * for the whole run; with keep_before_save set, the first save goes through keep_corrupt_copy
 * before write_device_file replaces the file.
 */
#include "syncplay/devices/devices_persist.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "config/atomic_write.h"
#include "config/move_aside.h"
#include "platform/fs.h"
#include "logging/log.h"
#include "syncplay/devices/devices_store.h"

namespace hostdesk::syncplay::devices {
namespace {

constexpr std::string_view kTarget = "syncplay::devices";
// Names tried when several copies were kept in the same second.
constexpr int kCopyNameAttempts = 100;

// The first "<name>.corrupt-<secs>" (then "-2", "-3", ...) that does not exist
// yet, so an earlier copy is never overwritten.
std::filesystem::path free_corrupt_path(const std::filesystem::path& path, std::int64_t now_unix) {
  // The suffix is added to this base name each round, which gives "-3" and not "-2-3". With
  // "x.corrupt-100" and "x.corrupt-100-2" on disk, the result is "x.corrupt-100-3".
  const std::filesystem::path first = corrupt_copy_path(path, now_unix);
  std::filesystem::path candidate = first;
  std::error_code ec;
  for (int n = 2; std::filesystem::exists(candidate, ec) && n <= kCopyNameAttempts; ++n) {
    candidate = first;
    candidate += fmt::format("-{}", n);
  }
  return candidate;
}

}  // namespace

std::filesystem::path corrupt_copy_path(const std::filesystem::path& file, std::int64_t unix_secs) {
  std::filesystem::path out = file;
  out += fmt::format(".corrupt-{}", unix_secs);
  return out;
}

LoadedDeviceFile load_device_file(const std::filesystem::path& path, const platform::Clock& clock) {
  LoadedDeviceFile out;
  auto read = platform::fs::read_file_errno(path);
  // Must come before the general error branch, which would block saving and so keep a first start
  // from creating the file.
  if (!read && read.error() == ENOENT) return out;
  if (!read) {
    const std::string error = platform::fs::os_error_text(read.error());
    log::warn(
        kTarget,
        "Syncplay device list could not be read; running with an empty list and leaving the file as it is",
        {{"error", error}, {"path", platform::fs::display_path(path)}});
    out.save_blocked =
        fmt::format("not saving the Syncplay device list: {} could not be read at start-up ({})",
                    platform::fs::display_path(path), error);
    return out;
  }

  auto parsed = parse_device_file(*read);
  if (!parsed) {
    log::warn(kTarget, "Syncplay device list unreadable, starting empty", {{"error", parsed.error()}});
    // After a successful move save_blocked stays unset, so the next save can create a fresh file
    // at the path.
    auto moved = config::move_aside(path, clock, kTarget);
    if (!moved) {
      // Saving now would destroy the only copy of what may be repairable.
      out.save_blocked = fmt::format("not saving the Syncplay device list: {}", moved.error());
    }
    return out;
  }

  for (const SkippedDevice& s : parsed->skipped) {
    log::warn(kTarget, "skipped an unreadable entry of the Syncplay device list",
              {{"index", s.index}, {"fingerprint", s.fingerprint}, {"error", s.error}});
  }
  // The bytes may be moved out only after parsing; the parsed fields are strings of their own and
  // do not point into them.
  if (!parsed->skipped.empty()) out.keep_before_save = std::move(*read);
  out.file = std::move(parsed->file);
  return out;
}

Result<void> write_device_file(const std::filesystem::path& path, std::string_view bytes) {
  return config::write_atomic(path, bytes);
}

Result<std::filesystem::path> keep_corrupt_copy(const std::filesystem::path& path, std::string_view bytes,
                                                std::int64_t now_unix) {
  const std::filesystem::path copy = free_corrupt_path(path, now_unix);
  // On this error DeviceStore::save_locked gives up its own write, so the original file stays in
  // place.
  if (auto written = config::write_atomic(copy, bytes); !written) return std::unexpected(written.error());
  log::warn(kTarget, "kept the original Syncplay device list before dropping unreadable entries",
            {{"kept_as", platform::fs::display_path(copy)}});
  return copy;
}

}  // namespace hostdesk::syncplay::devices

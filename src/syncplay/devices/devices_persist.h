#pragma once
// Reading and writing "syncplay-devices.json" on disk. Only a missing file
// starts an empty list; anything else that goes wrong keeps the old bytes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/result.h"
#include "syncplay/devices/devices_file.h"

namespace hostdesk::syncplay::devices {

struct LoadedDeviceFile {
  DeviceFile file;
  // Set when this run must not write the file (it exists but could not be
  // read, or a damaged file could not be moved aside): the text says why.
  std::optional<std::string> save_blocked;
  // The original bytes when entries were skipped; written as a .corrupt copy
  // before the first save.
  std::optional<std::string> keep_before_save;
};

// A missing file gives an empty content without a log line. A read error
// blocks saving for this run. A file that does not parse is moved aside as
// "<name>.corrupt-<unix seconds>". Skipped entries are logged one by one.
LoadedDeviceFile load_device_file(const std::filesystem::path& path, const platform::Clock& clock);

// The program's atomic owner-only write.
Result<void> write_device_file(const std::filesystem::path& path, std::string_view bytes);

// Writes the bytes as the .corrupt copy of `path` (mode 0600).
Result<std::filesystem::path> keep_corrupt_copy(const std::filesystem::path& path, std::string_view bytes,
                                                std::int64_t now_unix);

}  // namespace hostdesk::syncplay::devices

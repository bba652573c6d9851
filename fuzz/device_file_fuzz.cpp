// Feeds arbitrary bytes to the device list reader. Whatever it accepts must
// survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "logging/console.h"
#include "syncplay/devices/devices_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    hostdesk::logging::set_console_fd(-1);
    return true;
  }();
  (void)quiet;
  namespace d = hostdesk::syncplay::devices;
  auto parsed = d::parse_device_file(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const std::string written = d::serialize_device_file(parsed->file);
  auto again = d::parse_device_file(written);
  if (!again || !again->skipped.empty() || !(again->file == parsed->file)) std::abort();
  return 0;
}

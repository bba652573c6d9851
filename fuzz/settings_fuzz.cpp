// Feeds arbitrary bytes to the settings reader. Whatever it accepts must
// survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/settings.h"
#include "config/settings_file.h"
#include "logging/console.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    hostdesk::logging::set_console_fd(-1);
    return true;
  }();
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = hostdesk::config::parse_settings_text(text);
  if (!settings) return 0;
  const std::string written = hostdesk::config::settings_file_text(*settings);
  auto again = hostdesk::config::parse_settings_text(written);
  if (!again || !(*again == *settings)) std::abort();
  if (hostdesk::config::settings_file_text(*again) != written) std::abort();
  return 0;
}

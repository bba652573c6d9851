#include "config/os_error.h"

#include <fmt/format.h>

#include <cstring>

#include "logging/utf8.h"

namespace hostdesk::config {

std::string os_error_text(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not be `buf`.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

std::string display_path(const std::filesystem::path& p) { return logging::valid_utf8(p.native()); }

}  // namespace hostdesk::config

#include "logging/log.h"

#include <cstdio>

namespace hostdesk::log {

// Placeholder sink until the redacting console writer and the in-app ring land.
bool enabled(Level level, std::string_view) { return level >= Level::info; }

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (!enabled(level, target)) return;
  std::string line = fmt::format("{}{}: {}", kTargetPrefix, target, message);
  for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace hostdesk::log

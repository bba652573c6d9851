#pragma once
// Start-up of logging: the filter from the environment and the bridge that
// brings other libraries' log events into the same outputs.

#include <optional>
#include <string>

#include "logging/filter.h"

namespace hostdesk::logging {

// Replaces the process-wide filter.
void set_filter(Filter f);

// Sets the filter from `filter_value` (the value of CORVANITHHOSTDESK_LOG,
// none when unset or not UTF-8; a value that does not parse gives the
// default) and routes spdlog's default logger into the pipeline. Runs once;
// later calls change nothing and return false. Never fails.
bool init(const std::optional<std::string>& filter_value);

// init() with the value read from the process environment.
bool init_from_environment();

}  // namespace hostdesk::logging

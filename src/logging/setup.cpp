/*
 * Installs the filter once per process and makes spdlog's default logger feed the same event
 * pipeline. The filter is set before the bridge, so bridged events meet the chosen filter from the
 * start.
 */
#include "logging/setup.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "logging/log.h"
#include "logging/utf8.h"

namespace hostdesk::logging {

namespace {

std::atomic<bool> g_initialised{false};

// Libraries that log through spdlog's default logger land here, under the
// logger's name as their target.
class BridgeSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  // Runs without a lock, as the sink uses a null mutex, so it must keep no state of its own.
  // Critical events become errors, and levels outside the cases are dropped.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    log::Level level = log::Level::info;
    switch (msg.level) {
      case spdlog::level::trace:
        level = log::Level::trace;
        break;
      case spdlog::level::debug:
        level = log::Level::debug;
        break;
      case spdlog::level::info:
        level = log::Level::info;
        break;
      case spdlog::level::warn:
        level = log::Level::warn;
        break;
      case spdlog::level::err:
      case spdlog::level::critical:
        level = log::Level::error;
        break;
      default:
        return;
    }
    const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    // The logger that init installs has an empty name, so its events carry the target "spdlog".
    log::write_external(level, name.empty() ? "spdlog" : name,
                        std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

}  // namespace

bool init(const std::optional<std::string>& filter_value) {
  // The exchange lets exactly one caller through, even when several threads call at once.
  if (g_initialised.exchange(true)) return false;
  set_filter(filter_from_variable(filter_value));
  try {
    auto logger = std::make_shared<spdlog::logger>("", std::make_shared<BridgeSink>());
    // Otherwise spdlog's own level, info by default, would drop debug and trace events before the
    // filter sees them.
    logger->set_level(spdlog::level::trace);  // our filter decides
    spdlog::set_default_logger(std::move(logger));
  } catch (...) {
    // Logging set-up is never fatal.
  }
  return true;
}

bool init_from_environment() {
  std::optional<std::string> value;
  // A variable that is set but empty still counts as a value and gives the errors-only filter, not
  // the default.
  if (const char* v = std::getenv(std::string(kFilterVariable).c_str()); v != nullptr && is_valid_utf8(v)) {
    value = v;
  }
  return init(value);
}

}  // namespace hostdesk::logging

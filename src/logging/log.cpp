// The event pipeline behind log.h: filter, console line, in-app entry, sink.
#include "logging/log.h"

#include <atomic>
#include <cmath>
#include <ctime>

#include "logging/app_log.h"
#include "logging/console.h"
#include "logging/filter.h"
#include "logging/json_text.h"
#include "logging/redaction.h"
#include "logging/setup.h"
#include "logging/utf8.h"

namespace hostdesk::log {

namespace {

// The program's root target, as events logged with an empty target carry it.
constexpr std::string_view kRootTarget = "corvanithhostdesk_lib";

// Null until set_filter runs; it does not own the filter it points to.
std::atomic<const logging::Filter*> g_filter{nullptr};

const logging::Filter& filter() {
  // Acquire pairs with the release store in set_filter, so a reader that sees the pointer also
  // sees the finished filter.
  const logging::Filter* f = g_filter.load(std::memory_order_acquire);
  return f != nullptr ? *f : logging::Filter::default_filter();
}

std::string_view upper_level(Level level) {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      // The blank pads the name to five characters, so the targets line up.
      return " INFO";
    case Level::warn:
      return " WARN";
    case Level::error:
      return "ERROR";
  }
  return " INFO";
}

// "2026-01-02T03:04:05.123456Z"
void append_timestamp(std::string& out, platform::WallTime t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  // Rounds down for times before 1970, since plain division rounds towards zero. For -1
  // microsecond this gives second -1 and a fraction of 999999, never a negative fraction.
  const std::time_t secs = static_cast<std::time_t>(us >= 0 ? us / 1'000'000 : (us - 999'999) / 1'000'000);
  const auto frac = static_cast<long>(us - static_cast<long long>(secs) * 1'000'000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// Callers have already applied the filter. The message and its fields are joined into one text,
// redacted once, and that result feeds both the console line and the in-app entry.
void emit(Level level, std::string_view full_target, std::string_view message, Fields fields) {
  std::string text(message);
  for (const auto& f : fields) {
    text += ' ';
    text += f.name;
    text += '=';
    text += f.value;
  }
  // Redacting after the join also catches a secret that runs across the message and a field.
  std::string redacted = logging::redact(text);
  const auto& clock = logging::detail::log_clock();

  if (logging::console_fd() >= 0) {
    std::string line;
    line.reserve(redacted.size() + full_target.size() + 48);
    append_timestamp(line, clock.now_wall());
    line += ' ';
    line += upper_level(level);
    line += ' ';
    line += full_target;
    line += ": ";
    // Escaped after redaction: an escape cannot hide a secret from it.
    line += logging::has_controls(redacted) ? logging::escape_controls(redacted) : redacted;
    line += '\n';
    logging::RedactingStderr::write(line);
  }

  // Checked after the console part, so an event that the in-app log does not keep still reaches
  // the console.
  if (!logging::keeps(level, full_target)) return;
  std::string_view short_target = full_target;
  if (short_target.starts_with(kTargetPrefix)) short_target.remove_prefix(kTargetPrefix.size());
  // The console writer repairs its own line; the entry needs the repair here.
  if (!logging::is_valid_utf8(redacted)) redacted = logging::valid_utf8(redacted);
  const logging::LogEntry entry =
      logging::app_log().push(level, std::string(short_target), std::move(redacted), clock);
  // The sink receives the entry that push returned, not the raw event.
  logging::detail::forward_to_sink(entry);
}

}  // namespace

namespace detail {
std::string float_text(double v) {
  std::string s = fmt::to_string(v);
  // Text that already has a point or an exponent stays as it is: "3" becomes "3.0", "1e+20" is
  // unchanged, and infinities and NaN get no suffix.
  if (std::isfinite(v) && s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}
}  // namespace detail

std::string quoted(std::string_view text) {
  std::string out;
  logging::append_json_string(out, text);
  return out;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace:
      return "trace";
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warn:
      return "warn";
    case Level::error:
      return "error";
  }
  return "info";
}

// Accepts the target with or without the program prefix. An empty one is checked as the root
// target, which has no trailing "::".
bool enabled(Level level, std::string_view target) {
  if (target.empty()) return filter().enabled(level, kRootTarget);
  if (target.starts_with(kTargetPrefix)) target.remove_prefix(kTargetPrefix.size());
  return filter().enabled(level, kTargetPrefix, target);
}

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (!enabled(level, target)) return;
  // Removing the prefix before adding it below keeps it from appearing twice when the caller
  // passed a full target.
  if (target.starts_with(kTargetPrefix)) target.remove_prefix(kTargetPrefix.size());
  if (target.empty()) return emit(level, kRootTarget, message, fields);
  std::string full(kTargetPrefix);
  full += target;
  emit(level, full, message, fields);
}

void write_external(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (!filter().enabled(level, target)) return;
  emit(level, target, message, fields);
}

}  // namespace hostdesk::log

namespace hostdesk::logging {

// Stores the new filter first and publishes its address afterwards; the lock keeps concurrent
// callers from changing the list together.
void set_filter(Filter f) {
  // Filters are replaced at most a few times per run (start-up, tests); the
  // old one stays alive because a racing event may still read it.
  static std::mutex mu;
  // Held by pointer, so growth of the vector does not move a filter that readers still use.
  static std::vector<std::unique_ptr<Filter>> keep;
  std::lock_guard lock(mu);
  keep.push_back(std::make_unique<Filter>(std::move(f)));
  log::g_filter.store(keep.back().get(), std::memory_order_release);
}

}  // namespace hostdesk::logging

/*
 * Keeps recent log entries in a bounded ring and passes single entries to one process-wide sink.
 * The ring numbers and stamps entries under its own lock, while the sink and the clock are atomic
 * pointers that logging threads read without locking. Storing and forwarding are separate steps:
 * push does not call the sink.
 */
#include "logging/app_log.h"

#include <atomic>
#include <memory>

#include "logging/json_text.h"

namespace hostdesk::logging {

namespace {

std::atomic<const platform::Clock*> g_clock{nullptr};

// The sink lives for the rest of the process once installed; the pointer is
// published once and read without a lock on every entry.
std::atomic<const LogSink*> g_sink{nullptr};
std::mutex g_sink_install;
// Each sink has its own allocation and is not removed, so a pointer a reader has loaded stays
// valid even when the vector grows or a test resets the sink.
std::vector<std::unique_ptr<LogSink>>& sink_storage() {
  static std::vector<std::unique_ptr<LogSink>> v;
  return v;
}

// One flag per thread: it stops a sink that logs from calling itself, but several threads can be
// in the sink at once, so the sink must allow concurrent calls.
thread_local bool t_in_sink = false;

}  // namespace

void LogEntry::write_json(std::string& out) const {
  out += "{\"seq\":";
  out += std::to_string(seq);
  out += ",\"time\":";
  out += std::to_string(time);
  out += ",\"level\":\"";
  out += log::level_name(level);
  out += "\",\"target\":";
  append_json_string(out, target);
  out += ",\"message\":";
  append_json_string(out, message);
  out += '}';
}

std::string LogEntry::json() const {
  std::string s;
  write_json(s);
  return s;
}

LogEntry LogRing::push(log::Level level, std::string target, std::string message,
                       const platform::Clock& clock) {
  std::lock_guard lock(mu_);
  LogEntry e;
  e.seq = ++seq_;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now_wall().time_since_epoch()).count();
  e.time = ms < 0 ? 0 : ms;
  e.level = level;
  e.target = std::move(target);
  e.message = std::move(message);
  // Stored as a copy because e is also returned. With a capacity of 2000, entry 2001 pushes out
  // the oldest; with 0 nothing is kept, yet the caller still gets its entry.
  entries_.push_back(e);
  while (entries_.size() > capacity_) entries_.pop_front();
  return e;
}

std::vector<LogEntry> LogRing::snapshot() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

void LogRing::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

LogRing& app_log() {
  static LogRing ring;
  return ring;
}

bool keeps(log::Level level, std::string_view full_target) {
  // The prefix is 17 characters long and no separator is required after it, so
  // "corvanithhostdesk_lib::run" matches at every level, while another target's info entry is
  // dropped.
  if (full_target.size() >= 17 && full_target.starts_with("corvanithhostdesk")) return true;
  return level >= log::Level::warn;
}

bool install_log_sink(LogSink sink) {
  std::lock_guard lock(g_sink_install);
  if (g_sink.load() != nullptr) return false;
  sink_storage().push_back(std::make_unique<LogSink>(std::move(sink)));
  // The release store pairs with the acquire load in forward_to_sink, so a reader that sees the
  // pointer also sees the finished sink.
  g_sink.store(sink_storage().back().get(), std::memory_order_release);
  return true;
}

void set_log_clock(const platform::Clock& clock) { g_clock.store(&clock); }

namespace detail {

void forward_to_sink(const LogEntry& entry) {
  const LogSink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr || t_in_sink) return;
  t_in_sink = true;
  try {
    (*sink)(entry);
  } catch (...) {
    // A failing forward must not take the logging caller down.
  }
  // Reached after an exception too, since the catch swallows it; otherwise this thread would never
  // forward again.
  t_in_sink = false;
}

const platform::Clock& log_clock() {
  const platform::Clock* c = g_clock.load(std::memory_order_acquire);
  return c != nullptr ? *c : platform::system_clock();
}

void reset_sink_for_tests() {
  std::lock_guard lock(g_sink_install);
  g_sink.store(nullptr);  // the old sink stays allocated: a racing reader may hold it
}

}  // namespace detail

}  // namespace hostdesk::logging

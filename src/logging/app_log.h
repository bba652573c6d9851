#pragma once
// The in-app log: the last entries the interface shows on its Logs page, and
// the one sink that forwards each new entry to the window and the browsers.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"
#include "platform/clock.h"

namespace hostdesk::logging {

// Entries kept; the oldest is dropped for each new one beyond this.
inline constexpr std::size_t kLogRingCapacity = 2000;

struct LogEntry {
  std::uint64_t seq = 0;  // 1 for the first entry of the process, never reset
  std::int64_t time = 0;  // milliseconds since the Unix epoch (0 before it)
  log::Level level = log::Level::info;
  std::string target;   // without the "corvanithhostdesk_lib::" prefix
  std::string message;  // message and fields, redacted

  // Appends {"seq":..,"time":..,"level":"..","target":"..","message":".."}.
  void write_json(std::string& out) const;
  std::string json() const;

  bool operator==(const LogEntry&) const = default;
};

// Called with every new entry, outside the ring's lock.
using LogSink = std::function<void(const LogEntry&)>;

class LogRing {
 public:
  explicit LogRing(std::size_t capacity = kLogRingCapacity) : capacity_(capacity) {}

  // Numbers, stamps and keeps the entry (seq and time are filled here, under
  // the lock, so seq order is ring order); returns the stored copy.
  LogEntry push(log::Level level, std::string target, std::string message, const platform::Clock& clock);

  // Oldest first.
  std::vector<LogEntry> snapshot() const;
  // Drops every entry; the numbering goes on.
  void clear();

 private:
  mutable std::mutex mu_;  // guards entries_ and seq_
  std::deque<LogEntry> entries_;
  std::uint64_t seq_ = 0;
  std::size_t capacity_;
};

// The process-wide ring (get_logs / clear_logs read and empty it).
LogRing& app_log();

// The keep rule of the in-app log: this program's events at every level that
// passed the filter, everyone else's at warn and error only.
bool keeps(log::Level level, std::string_view full_target);

// Installs the process-wide sink once; a second call changes nothing and
// returns false. An entry logged while the sink runs on the same thread is
// kept and written to the console but not forwarded again.
bool install_log_sink(LogSink sink);

// The clock that stamps entries and console lines (tests step a ManualClock);
// the clock must outlive every later event.
void set_log_clock(const platform::Clock& clock);

namespace detail {
// Forwards `entry` to the installed sink unless this thread is already in it.
void forward_to_sink(const LogEntry& entry);
const platform::Clock& log_clock();
// Lets a test install its own sink again.
void reset_sink_for_tests();
}  // namespace detail

}  // namespace hostdesk::logging

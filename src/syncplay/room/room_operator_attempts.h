#pragma once
// Recent operator-password attempts ("controllerAuth") per source address,
// counted across reconnections. An IPv6 source counts by its /64, which one
// subscriber holds in full. The table is bounded: when it is full, sources
// whose minute has passed go first, then the one whose last attempt is
// oldest, so a source that is still guessing keeps its count.

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/clock.h"

namespace hostdesk::syncplay {

inline constexpr std::size_t kMaxOperatorAttemptsPerAddress = 20;
inline constexpr std::chrono::seconds kOperatorAttemptWindow{60};
inline constexpr std::size_t kMaxTrackedAddresses = 4096;

// The table key of an address: "a:b:c:d::/64" for IPv6, an IPv4-mapped
// address as IPv4, anything else as it is.
std::string operator_source_key(std::string_view address);

class OperatorAttempts {
 public:
  // True while the source has made fewer than the limit in the last minute.
  bool allowed(std::string_view address, platform::MonoTime now);
  // Records one attempt (beyond the limit nothing more is recorded).
  void note(std::string_view address, platform::MonoTime now);
  std::size_t size() const { return table_.size(); }

 private:
  std::deque<platform::MonoTime>& window(std::string_view address, platform::MonoTime now);

  std::unordered_map<std::string, std::deque<platform::MonoTime>> table_;
};

}  // namespace hostdesk::syncplay

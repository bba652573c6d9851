/*
 * Limits attempts per network source with a sliding window of times for each source key. Both
 * public calls go through window(), which finds or creates the entry and drops expired times, so
 * even a mere check can add an entry or push out another. Asking with allowed() and recording with
 * note() are separate steps.
 */
#include "syncplay/room/room_operator_attempts.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

namespace hostdesk::syncplay {

namespace ip = boost::asio::ip;

std::string operator_source_key(std::string_view address) {
  boost::system::error_code ec;
  const ip::address parsed = ip::make_address(address, ec);
  // Text that does not parse as an address serves as its own key.
  if (ec || !parsed.is_v6()) return std::string(address);
  const ip::address_v6 v6 = parsed.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  // Clears the lower 8 of 16 bytes, so all addresses of one /64 network share a window.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes).to_string() + "/64";
}

std::deque<platform::MonoTime>& OperatorAttempts::window(std::string_view address, platform::MonoTime now) {
  std::string key = operator_source_key(address);
  auto it = table_.find(key);
  if (it == table_.end()) {
    if (table_.size() >= kMaxTrackedAddresses) {
      std::erase_if(table_, [now](const auto& entry) {
        return entry.second.empty() || now - entry.second.back() >= kOperatorAttemptWindow;
      });
    }
    // Still full after the sweep, so the source with the oldest last attempt gives way. The sweep
    // also removed empty windows, which makes back() valid here.
    if (table_.size() >= kMaxTrackedAddresses) {
      // Every entry left holds an attempt of the last minute.
      const auto oldest = std::min_element(table_.begin(), table_.end(), [](const auto& a, const auto& b) {
        return a.second.back() < b.second.back();
      });
      table_.erase(oldest);
    }
    it = table_.emplace(std::move(key), std::deque<platform::MonoTime>{}).first;
  }
  auto& w = it->second;
  while (!w.empty() && now - w.front() >= kOperatorAttemptWindow) w.pop_front();
  return w;
}

bool OperatorAttempts::allowed(std::string_view address, platform::MonoTime now) {
  return window(address, now).size() < kMaxOperatorAttemptsPerAddress;
}

void OperatorAttempts::note(std::string_view address, platform::MonoTime now) {
  auto& w = window(address, now);
  if (w.size() < kMaxOperatorAttemptsPerAddress) w.push_back(now);
}

}  // namespace hostdesk::syncplay

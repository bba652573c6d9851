// The LAN addresses the server announces, and its LAN descriptor.
#include <fmt/format.h>

#include <algorithm>

#include "syncplay/server/server.h"
#include "tls/certificate.h"

namespace hostdesk::syncplay {

// The order is the preferred address, other private IPv4 addresses in adapter order, then the
// public IPv6 one. With preferred A, adapters A, B and a virtual V, and port 9000, the result is
// A:9000, B:9000. The preferred address is not required to be private, unlike those from adapters.
std::vector<std::string> lan_addresses_from(const LanSources& src, std::uint16_t port) {
  std::vector<boost::asio::ip::address_v4> list;
  if (src.preferred) {
    // A preferred address that belongs to a virtual adapter (a VPN's route,
    // a container bridge) is not one other people on the LAN can reach.
    const bool on_virtual =
        std::any_of(src.adapters.begin(), src.adapters.end(), [&](const net::ip::Adapter& a) {
          return a.address == *src.preferred && net::ip::is_virtual_adapter(a.name);
        });
    if (!on_virtual) list.push_back(*src.preferred);
  }
  for (const auto& a : src.adapters) {
    if (!net::ip::is_private_v4(a.address) || net::ip::is_virtual_adapter(a.name)) continue;
    // Skips the preferred address when its adapter comes up, and addresses listed twice.
    if (std::find(list.begin(), list.end(), a.address) == list.end()) list.push_back(a.address);
  }
  std::vector<std::string> out;
  out.reserve(list.size() + 1);
  for (const auto& a : list) out.push_back(fmt::format("{}:{}", a.to_string(), port));
  if (src.public_v6) out.push_back(fmt::format("[{}]:{}", src.public_v6->to_string(), port));
  return out;
}

std::vector<std::string> lan_addresses(std::uint16_t port) {
  return lan_addresses_from({net::ip::list_interfaces(), net::ip::local_ipv4(), net::ip::public_ipv6()},
                            port);
}

namespace {
// Folds only A to Z, whatever the locale; other bytes must match exactly.
bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
}  // namespace

std::optional<LanInfo> build_lan_info(const tls::CertificateCell* cell,
                                      const std::vector<std::string>& addresses) {
  if (cell == nullptr) return std::nullopt;
  // Held for the whole function, so host and names come from one certificate even if the cell is
  // given a new one meanwhile.
  const auto cert = cell->current();
  if (!cert) return std::nullopt;
  LanInfo info;
  info.name = cert->host();
  info.lan = addresses;
  // Takes the first name that differs from the host. With host "box" and names "BOX" and
  // "box.lan", lan_name becomes "box.lan"; with no other name it keeps its default.
  for (const auto& n : cert->names()) {
    if (!equal_ascii_nocase(n, info.name)) {
      info.lan_name = n;
      break;
    }
  }
  return info;
}

// Seconds since the epoch, with times before it clamped to 0. Whole seconds and the remainder are
// converted apart, as a present-day nanosecond count is too large for a double to hold exactly:
// 1,500,000,000 ns gives 1 + 0.5 = 1.5.
double now_secs(const platform::Clock& clock) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now_wall().time_since_epoch()).count();
  if (ns < 0) return 0.0;
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

}  // namespace hostdesk::syncplay

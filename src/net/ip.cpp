/*
 * Asks the kernel for this machine's adapters and for the source address it would pick for
 * outgoing traffic, then sorts the results by address range and name. The IPv4 lookup probes the
 * route first and reads the adapter list only when the probe gives nothing usable; the IPv6 lookup
 * relies on the probe alone. System call failures surface as an absent value or an empty list,
 * never as an error text. Adapter names pass through the UTF-8 repair before they are stored, and
 * the raw listing is filtered before it is returned.
 */
#include "net/ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace hostdesk::net::ip {
namespace {

namespace aip = boost::asio::ip;

// Connecting a UDP socket only picks a route; nothing is sent. These are the
// addresses of a well-known public DNS resolver.
constexpr std::array<unsigned char, 4> kProbeV4 = {8, 8, 8, 8};
constexpr std::uint16_t kProbeV4Port = 80;
constexpr std::array<unsigned char, 16> kProbeV6 = {0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0,    0,
                                                    0,    0,    0,    0,    0,    0,    0x88, 0x88};
constexpr std::uint16_t kProbeV6Port = 53;

// Closes the socket on every early return of probe. It must not be copied, since both copies would
// close the same descriptor.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Tests for a space sequence starting at byte i, which must be inside s. len is written only on a
// true result. Reads past the end yield 0, which matches no continuation byte, so a truncated
// sequence is not a space.
bool is_unicode_space(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
    len = 1;
    return true;
  }
  // Multi-byte White_Space: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
  // U+2029, U+202F, U+205F, U+3000.
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) {
    len = 2;
    return true;
  }
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) {
    len = 3;
    return true;
  }
  if (c == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    len = 3;
    return true;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) {
    len = 3;
    return true;
  }
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) {
    len = 3;
    return true;
  }
  return false;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_unicode_space(s, 0, len)) s.remove_prefix(len);
  // From the back: try the longest sequences first.
  bool again = true;
  while (again && !s.empty()) {
    again = false;
    for (std::size_t n : {3u, 2u, 1u}) {
      // The len == n check makes the match end exactly at the end of the string. For "a b" with n
      // = 2 the space is found with len 1, so "b" is not cut off.
      if (s.size() >= n && is_unicode_space(s, s.size() - n, len) && len == n) {
        s.remove_suffix(n);
        again = true;
        break;
      }
    }
  }
  return s;
}

// Binds to the wildcard address, connects, then reads back the local address. The connect makes
// the kernel fill in the source address of the chosen route, so getsockname has to come after it.
// With no route the connect fails and the result is absent.
std::optional<aip::address> probe(bool v6) {
  Fd s;
  s.fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return std::nullopt;
  if (v6) {
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(kProbeV6Port);
    std::memcpy(&to.sin6_addr, kProbeV6.data(), 16);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
    sockaddr_in6 local{};
    socklen_t n = sizeof local;
    if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 || local.sin6_family != AF_INET6)
      return std::nullopt;
    aip::address_v6::bytes_type b;
    std::memcpy(b.data(), &local.sin6_addr, 16);
    return aip::address(aip::address_v6(b));
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kProbeV4Port);
  std::memcpy(&to.sin_addr, kProbeV4.data(), 4);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t n = sizeof local;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 || local.sin_family != AF_INET)
    return std::nullopt;
  // address_v4 takes an integer in host order, hence ntohl; the IPv6 branch copies bytes and needs
  // no swap.
  return aip::address(aip::address_v4(ntohl(local.sin_addr.s_addr)));
}

}  // namespace

std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::size_t need = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      need = 1;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      need = 2;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      need = 3;
      min = 0x10000;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
    // continuation bytes. C3 A9 gives 3, then (3 << 6) | 0x29 = U+00E9.
    std::uint32_t cp = c & (0x3F >> need);
    std::size_t k = 1;
    for (; k <= need && i + k < in.size(); ++k) {
      const auto d = static_cast<unsigned char>(in[i + k]);
      if ((d & 0xC0) != 0x80) break;
      cp = (cp << 6) | (d & 0x3F);
    }
    // k <= need means the sequence was cut short. The other tests reject overlong forms, values
    // past the Unicode range and surrogates.
    if (k <= need || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += "\xEF\xBF\xBD";
      // Skips the lead and the continuation bytes accepted so far, but not the byte that broke the
      // sequence. E2 82 41 stops at k = 2, giving one U+FFFD and then "A".
      i += std::max<std::size_t>(1, k == 1 ? 1 : k);
      continue;
    }
    out.append(in.substr(i, need + 1));
    i += need + 1;
  }
  return out;
}

bool is_private_v4(const aip::address_v4& a) {
  const auto b = a.to_bytes();
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

bool is_nat_v4(const aip::address_v4& a) {
  const std::uint32_t v = a.to_uint();
  auto in = [v](std::uint32_t net, unsigned prefix) {
    return (v >> (32 - prefix)) == (net >> (32 - prefix));
  };
  return is_private_v4(a) || in(0x7F000000, 8) || in(0xA9FE0000, 16) || in(0x64400000, 10);
}

std::vector<Adapter> filter_interfaces(const std::vector<Adapter>& raw) {
  std::vector<Adapter> out;
  for (const auto& a : raw) {
    const auto b = a.address.to_bytes();
    if (a.address.is_unspecified() || b[0] == 127 || (b[0] == 169 && b[1] == 254)) continue;
    // The first adapter to list an address keeps it, so the order of raw decides which name
    // survives.
    if (std::any_of(out.begin(), out.end(), [&](const Adapter& o) { return o.address == a.address; }))
      continue;
    out.push_back(a);
  }
  return out;
}

std::vector<Adapter> list_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<Adapter> raw;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // Interfaces without an address have a null ifa_addr, so that test must precede the family
    // check.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || it->ifa_name == nullptr) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    raw.push_back({lossy_utf8(it->ifa_name), aip::address_v4(ntohl(sin->sin_addr.s_addr))});
  }
  ::freeifaddrs(list);
  return filter_interfaces(raw);
}

// Words match anywhere in the name, prefixes only at its start, because short ones like "wg" could
// occur inside unrelated names. Only ASCII letters are lowered, so both tables must stay in lower
// case.
bool is_virtual_adapter(std::string_view name) {
  static constexpr std::string_view kWords[] = {
      "vethernet", "wsl",         "hyper-v",   "virtualbox", "vmware",   "docker",
      "tailscale", "zerotier",    "wireguard", "hamachi",    "radmin",   "nordlynx",
      "openvpn",   "tap-windows", "wintun",    "vpn",        "bluetooth"};
  static constexpr std::string_view kPrefixes[] = {"vboxnet", "vmnet", "virbr", "veth",    "br-",   "zt",
                                                   "wg",      "tun",   "tap",   "utun",    "ppp",   "ipsec",
                                                   "lxc",     "lxd",   "cni",   "flannel", "podman"};
  std::string s(trim_unicode(name));
  for (auto& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  for (auto w : kWords)
    if (s.find(w) != std::string::npos) return true;
  for (auto p : kPrefixes)
    if (s.starts_with(p)) return true;
  return false;
}

// A usable routed address wins even when it is not private. The fallback takes only private
// adapter addresses, in list order, and does not leave out virtual adapters.
std::optional<aip::address_v4> choose_local_ipv4(const std::optional<aip::address>& routed,
                                                 const std::vector<Adapter>& adapters) {
  if (routed && routed->is_v4()) {
    const auto v4 = routed->to_v4();
    if (!v4.is_unspecified() && v4.to_bytes()[0] != 127) return v4;
  }
  for (const auto& a : adapters)
    if (is_private_v4(a.address)) return a.address;
  return std::nullopt;
}

std::optional<aip::address_v4> local_ipv4() {
  const auto routed = probe(false);
  // The adapter list is only needed when the route gives nothing usable.
  if (routed && routed->is_v4() && !routed->to_v4().is_unspecified() && routed->to_v4().to_bytes()[0] != 127)
    return routed->to_v4();
  // The routed address has just failed the same test choose_local_ipv4 applies, so passing nullopt
  // loses nothing. Keep the two tests alike.
  return choose_local_ipv4(std::nullopt, list_interfaces());
}

bool is_global_ipv6(const aip::address_v6& a) {
  const auto b = a.to_bytes();
  // The top three bits must be 001, so the first byte is 0x20 to 0x3F; this rules out fe80:: and
  // fc00::/7.
  if ((b[0] & 0xE0) != 0x20) return false;
  return !(b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8);
}

// If the routed source address is not global, the result is absent even when another adapter holds
// a global one.
std::optional<aip::address_v6> public_ipv6() {
  const auto a = probe(true);
  if (!a || !a->is_v6() || !is_global_ipv6(a->to_v6())) return std::nullopt;
  return a->to_v6();
}

}  // namespace hostdesk::net::ip

#pragma once
// Byte buffers as the crypto and encoding helpers take and return them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hostdesk::platform {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace hostdesk::platform

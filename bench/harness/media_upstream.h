#pragma once
// The loopback stand-in of a media server that the proxy benchmarks put
// their proxies in front of: GET /small answers 100 bytes, GET /large
// streams kLargeBody bytes with a Content-Length.

#include <cstdint>

#include "platform/http/router.h"

namespace hostdesk::bench {

inline constexpr std::uint64_t kLargeBody = 256ull << 20;

platform::http::Router media_upstream_router();

}  // namespace hostdesk::bench

#include "platform/http/status_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/beast/http/status.hpp>

namespace hostdesk::platform::http {

namespace {

// The registered codes with a canonical phrase; Beast also names a few
// unofficial ones (599 ...), which count as unknown here.
constexpr std::array<long, 60> kRegistered = {
    100, 101, 102, 200, 201, 202, 203, 204, 205, 206, 207, 208, 226, 300, 301, 302, 303, 304, 305, 307,
    308, 400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 412, 413, 414, 415, 416, 417, 418,
    421, 422, 423, 424, 426, 428, 429, 431, 451, 500, 501, 502, 503, 504, 505, 506, 507, 508, 510, 511};

}  // namespace

std::string_view reason_phrase(long status) {
  namespace bh = boost::beast::http;
  if (!std::binary_search(kRegistered.begin(), kRegistered.end(), status)) return "<unknown status code>";
  return bh::obsolete_reason(static_cast<bh::status>(static_cast<unsigned>(status)));
}

std::string status_text(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

}  // namespace hostdesk::platform::http

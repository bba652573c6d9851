#pragma once
// The DNS-01 propagation check: asks the two public DNS-over-HTTPS JSON
// resolvers for the challenge's TXT record until one shows the value, then
// waits a little more so the authority's own resolvers see it too.

#include <chrono>
#include <string>
#include <string_view>

#include "config/endpoints.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/runtime/runtime.h"

namespace hostdesk::net::acme {

inline constexpr std::chrono::seconds kTxtLimit{120};
inline constexpr std::chrono::seconds kTxtPause{4};
inline constexpr std::chrono::seconds kTxtSettle{10};

struct DohResolvers {
  config::Endpoint google;      // its "/resolve" path is asked
  config::Endpoint cloudflare;  // its "/dns-query" path is asked
};

// Whether a resolver's JSON answer holds a TXT record (type 16) whose
// quoted parts, joined and trimmed, equal `value`.
bool txt_answer_matches(const platform::json::Json& answer, std::string_view value);

platform::Task<Result<void>> wait_for_txt(std::string name, std::string value, const DohResolvers& resolvers,
                                          const platform::Clock& clock);

}  // namespace hostdesk::net::acme

#pragma once
// What a step of a test logged: a mark taken before the step, then the
// in-app log's messages (with their fields) after it.
//   const auto mark = log_mark();
//   ... the step ...
//   EXPECT_EQ(logged(mark, "Jellyfin guest account updated").size(), 1u);

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logging/app_log.h"

namespace hostdesk::test {

inline std::uint64_t log_mark() {
  auto all = logging::app_log().snapshot();
  return all.empty() ? 0 : all.back().seq;
}

// Messages logged since `mark` that start with `prefix`, oldest first.
inline std::vector<std::string> logged(std::uint64_t mark, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : logging::app_log().snapshot())
    if (e.seq > mark && e.message.starts_with(prefix)) out.push_back(e.message);
  return out;
}

}  // namespace hostdesk::test

#pragma once
// The level filter: comma-separated directives, each a level ("info"), a
// target with its level ("corvanithhostdesk_lib::syncplay=trace") or a bare
// target (every level of it). The directive with the longest target that
// starts the event's target decides; otherwise the bare level; otherwise
// nothing passes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"
#include "platform/result.h"

namespace hostdesk::logging {

// The environment variable whose directives replace the default filter.
inline constexpr std::string_view kFilterVariable = "CORVANITHHOSTDESK_LOG";
// Information and above from everyone, debug and above from this program.
inline constexpr std::string_view kDefaultFilter = "info,corvanithhostdesk_lib=debug";

class Filter {
 public:
  // Fails (naming the directive) when any directive does not parse. An empty
  // text is a filter without directives, which lets only errors through.
  static Result<Filter> parse(std::string_view directives);
  static const Filter& default_filter();

  // `prefix` + `target` is the event's full target; passing it in two parts
  // spares building it for this program's own events.
  bool enabled(log::Level level, std::string_view prefix, std::string_view target) const;
  bool enabled(log::Level level, std::string_view full_target) const {
    return enabled(level, {}, full_target);
  }

 private:
  // 0..4 = trace..error (the lowest level that passes); kOff = none.
  static constexpr int kOff = 5;
  struct Directive {
    std::string target;
    int min_level;
  };
  std::vector<Directive> targeted_;  // longest target first
  int global_ = kOff;
  int most_verbose_ = kOff;  // the lowest min_level of all directives
};

// The filter for a value of the filter variable: its directives when set and
// every one parses, else the default. `value` is none when the variable is
// unset or not valid UTF-8.
Filter filter_from_variable(const std::optional<std::string>& value);

}  // namespace hostdesk::logging

// The level filter and the choice between the variable and the default.
#include "logging/filter.h"

#include <gtest/gtest.h>

namespace hostdesk::logging {
namespace {

using log::Level;

// Blanks around a directive, empty pieces between commas and a bare target are accepted. A piece
// needs a known level after its "=", a target before it and no second "="; blanks inside a name,
// brackets and braces are refused.
TEST(LogFilter, ParsesLevelsTargetsAndRejectsTheRest) {
  for (const char* good : {"info", "DEBUG", "warn,corvanithhostdesk_lib=trace", " info , h2=off ", "hyper",
                           "corvanithhostdesk_lib::syncplay::room=error", "a,,b", ""}) {
    EXPECT_TRUE(Filter::parse(good).has_value()) << good;
  }
  for (const char* bad :
       {"x=loud", "=info", "x[span]=info", "a b=info", "info=", "x=info=debug", "x{f=1}=info"}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
  }
}

struct Case {
  // A C string, so the tables can pass kDefaultFilter.data(), which carries no length; this needs
  // the default's text to end in a null character.
  const char* filter;
  Level level;
  const char* target;
  bool passes;
};

// The longest directive that fits the target decides, not the most generous one. With the
// three-part filter, syncplay::room gets trace from the third directive, while jellyfin falls back
// to the second, warn, and loses its info event although the general level is info. A bare target
// lets even trace through, and of two directives for the same target the later one counts. A
// target that no directive fits is blocked even at error once the filter names other targets only.
TEST(LogFilter, MostSpecificTargetDecides) {
  const std::vector<Case> cases = {
      {kDefaultFilter.data(), Level::debug, "corvanithhostdesk_lib::config", true},
      {kDefaultFilter.data(), Level::trace, "corvanithhostdesk_lib::config", false},
      {kDefaultFilter.data(), Level::debug, "corvanithhostdesk_lib", true},
      {kDefaultFilter.data(), Level::info, "hyper", true},
      {kDefaultFilter.data(), Level::debug, "hyper", false},
      {"warn", Level::info, "corvanithhostdesk_lib::x", false},
      {"warn", Level::warn, "other", true},
      {"corvanithhostdesk_lib=debug", Level::error, "other", false},
      {"info,corvanithhostdesk_lib=warn,corvanithhostdesk_lib::syncplay=trace", Level::trace,
       "corvanithhostdesk_lib::syncplay::room", true},
      {"info,corvanithhostdesk_lib=warn,corvanithhostdesk_lib::syncplay=trace", Level::info,
       "corvanithhostdesk_lib::jellyfin", false},
      {"info,gtk=off", Level::error, "gtk", false},
      {"hyper", Level::trace, "hyper::client", true},
      {"x=debug,x=error", Level::warn, "x", false},
      {"", Level::warn, "corvanithhostdesk_lib", false},
      {"", Level::error, "anything", true},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    // Stops before f is dereferenced below when the filter does not parse.
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.passes) << c.filter << " / " << c.target;
  }
}

// The two parts are compared as if joined. A directive's target is a plain text prefix and need
// not end at "::", so "sync" covers "syncplay"; "relay" is left with the general info level, which
// blocks trace.
TEST(LogFilter, TargetGivenInTwoPartsMatchesTheWholeName) {
  auto f = Filter::parse("info,corvanithhostdesk_lib::sync=trace");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled(Level::trace, "corvanithhostdesk_lib::", "syncplay"));
  EXPECT_FALSE(f->enabled(Level::trace, "corvanithhostdesk_lib::", "relay"));
  EXPECT_TRUE(f->enabled(Level::trace, "corvanithhostdesk_lib::sync", ""));
}

TEST(LogFilter, VariableReplacesTheDefaultOnlyWhenEveryDirectiveParses) {
  const auto ours = "corvanithhostdesk_lib::config";
  // Two probes tell which filter is in force: the default passes both debug from this program and
  // info from others, while "warn" passes neither.
  struct V {
    std::optional<std::string> value;
    bool ours_debug;
    bool other_info;
  };
  const std::vector<V> cases = {
      {std::nullopt, true, true},      // unset: default
      {"warn", false, false},          // replaces the default
      {"debug,bad=loud", true, true},  // one bad directive: default
      {"", false, false},              // empty counts as set: errors only
  };
  for (const auto& c : cases) {
    const Filter f = filter_from_variable(c.value);
    // The variable's text is printed on failure, with a marker in place of an unset one.
    EXPECT_EQ(f.enabled(Level::debug, ours), c.ours_debug) << c.value.value_or("<unset>");
    EXPECT_EQ(f.enabled(Level::info, "other"), c.other_info) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace hostdesk::logging

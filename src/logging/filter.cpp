/*
 * Turns a comma-separated directive text into a filter and answers whether an event passes it.
 * Parsing collects one bare level and a list of targets, drops replaced duplicates, sorts the list
 * longest target first and stores the lowest level found. The check relies on that order, because
 * it stops at the first target that matches.
 */
#include "logging/filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace hostdesk::logging {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Ignores case, so "WARN" gives 3; the index in the array is the level number, and "off" lands on
// 5, above every event level.
std::optional<int> level_word(std::string_view w) {
  static constexpr std::array<std::string_view, 6> kWords = {"trace", "debug", "info",
                                                             "warn",  "error", "off"};
  std::string lower(w);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (lower == kWords[i]) return static_cast<int>(i);
  }
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// Does `dir` start the text `prefix` + `target`?
bool starts(std::string_view dir, std::string_view prefix, std::string_view target) {
  // A directive no longer than the prefix is settled by the prefix alone; a longer one must
  // contain the whole prefix and continue into the target.
  if (dir.size() <= prefix.size()) return prefix.substr(0, dir.size()) == dir;
  return prefix == dir.substr(0, prefix.size()) && target.starts_with(dir.substr(prefix.size()));
}

}  // namespace

Result<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string_view raw =
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    // One past the end stops the loop, while a trailing comma leaves start equal to the size and
    // gives one last empty piece, which is skipped.
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    const std::string_view d = trim(raw);
    if (d.empty()) continue;
    any = true;
    const std::size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      // Level words are tried first, so a bare "info" sets the global level and cannot name a
      // target.
      if (auto lvl = level_word(d)) {
        f.global_ = *lvl;
      } else if (valid_target(d)) {
        f.targeted_.push_back({std::string(d), 0});
      } else {
        return fail(fmt::format("invalid log directive \"{}\"", d));
      }
      continue;
    }
    const std::string_view target = trim(d.substr(0, eq));
    auto lvl = level_word(trim(d.substr(eq + 1)));
    if (!valid_target(target) || !lvl) return fail(fmt::format("invalid log directive \"{}\"", d));
    f.targeted_.push_back({std::string(target), *lvl});
  }
  if (!any) f.global_ = static_cast<int>(log::Level::error);
  // A later directive for the same target replaces an earlier one.
  std::vector<Directive> unique;
  // Walking backwards meets the latest directive for a target first: "a=info,a=trace" keeps only
  // trace.
  for (auto it = f.targeted_.rbegin(); it != f.targeted_.rend(); ++it) {
    if (std::none_of(unique.begin(), unique.end(),
                     [&](const Directive& u) { return u.target == it->target; })) {
      unique.push_back(*it);
    }
  }
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  f.targeted_ = std::move(unique);
  // For "info,x=debug" this becomes 1, so trace events are refused without looking at the targets.
  f.most_verbose_ = f.global_;
  for (const auto& d : f.targeted_) f.most_verbose_ = std::min(f.most_verbose_, d.min_level);
  return f;
}

const Filter& Filter::default_filter() {
  static const Filter f = *parse(kDefaultFilter);
  return f;
}

bool Filter::enabled(log::Level level, std::string_view prefix, std::string_view target) const {
  const int lvl = static_cast<int>(level);
  if (lvl < most_verbose_) return false;
  for (const auto& d : targeted_) {
    // The matching target decides even when it is stricter than the global level: with
    // "info,x=error" an info event from x is dropped.
    if (starts(d.target, prefix, target)) return lvl >= d.min_level;
  }
  return lvl >= global_;
}

Filter filter_from_variable(const std::optional<std::string>& value) {
  if (!value) return Filter::default_filter();
  auto parsed = Filter::parse(*value);
  return parsed ? std::move(*parsed) : Filter::default_filter();
}

}  // namespace hostdesk::logging

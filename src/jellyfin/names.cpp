/*
 * Reads show, season and episode out of video file names and builds keys under which spellings of
 * a show compare equal. parse_episode evens out the separators, then tries season-and-episode
 * markers, the number behind the last " - " and finally "ep" words. A match hands the text in
 * front of it to clean_show_name, which drops season words and, when no season came with the
 * match, looks for one in show_key. There is no shared mutable state, but several helpers return
 * views into their argument, which must outlive them.
 */
#include "jellyfin/names.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "platform/unicode.h"

namespace hostdesk::jellyfin::names {

namespace {

namespace uni = platform::unicode;

constexpr std::size_t kMaxEpisodeDigits = 4;
constexpr std::size_t kMaxExtensionChars = 5;
// Keeps cross_marker from reading a resolution such as "1920x1080" as season 1920.
constexpr std::size_t kMaxSeasonDigits = 2;
constexpr std::size_t kMinDigitsAfterX = 2;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::uint32_t> decimal_or_roman(std::string_view s) {
  if (auto n = parse_decimal(s)) return n;
  return roman_value(s);
}

// The text split at runs of White_Space, without empty words.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const bool space = uni::is_white_space(uni::next_code_point(text, i));
    if (space && start != std::string_view::npos) {
      out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

template <class Range>
std::string join(const Range& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

std::vector<std::string_view> split_spaces(std::string_view key) {
  std::vector<std::string_view> out;
  while (!key.empty()) {
    const auto sp = key.find(' ');
    out.push_back(key.substr(0, sp));
    if (sp == std::string_view::npos) break;
    key.remove_prefix(sp + 1);
  }
  return out;
}

bool is_part_word(std::string_view w) { return w == "part" || w == "cour"; }

// Unicode lower case without the non-alphanumeric characters at either end.
std::string comparison_form(std::string_view word) {
  const std::string lower = uni::lower_case(word);
  return std::string(uni::trim_if(lower, [](char32_t c) { return !uni::is_alphanumeric(c); }));
}

// Whitespace and , - : _ and the en dash removed from both ends.
std::string_view trim_name_punctuation(std::string_view s) {
  return uni::trim_if(s, [](char32_t c) {
    return uni::is_white_space(c) || c == ',' || c == '-' || c == ':' || c == '_' || c == U'\u2013';
  });
}

// "s01e02", "s1e2", "s02e05v2": season and episode.
std::optional<std::pair<std::uint32_t, std::uint32_t>> season_episode_marker(std::string_view w) {
  if (w.size() < 2 || w.front() != 's') return std::nullopt;
  const std::string_view rest = w.substr(1);
  const auto e = rest.find('e');
  // This also catches npos. In "s01e02" the rest is "01e02" and e is 2, while "s100e01" gives 3
  // and is refused.
  if (e != 1 && e != 2) return std::nullopt;
  const std::string_view season = rest.substr(0, e);
  if (!all_digits(season)) return std::nullopt;
  const auto episode = parse_episode_number(rest.substr(e + 1));
  if (!episode) return std::nullopt;
  return std::pair{*parse_decimal(season), *episode};
}

// "1x05", "01x12": season and episode.
std::optional<std::pair<std::uint32_t, std::uint32_t>> cross_marker(std::string_view w) {
  const auto x = w.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const std::string_view season = w.substr(0, x);
  const std::string_view after = w.substr(x + 1);
  if (season.size() > kMaxSeasonDigits || !all_digits(season) || after.size() < kMinDigitsAfterX)
    return std::nullopt;
  const auto episode = parse_episode_number(after);
  if (!episode) return std::nullopt;
  return std::pair{*parse_decimal(season), *episode};
}

std::string join_before(const std::vector<std::string_view>& words, std::size_t end) {
  return join(std::vector<std::string_view>(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(end)));
}

}  // namespace

std::optional<std::uint32_t> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : s) {
    // The value is at most 4294967295 before each round, so another digit cannot overflow 64 bits;
    // the check after it turns 4294967296 into no result instead of a wrapped 0.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string lowercase_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return ascii_lower(name.substr(dot + 1));
}

std::string_view strip_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  const std::string_view ext = name.substr(dot + 1);
  // These limits keep a dot inside a title from starting an extension: in "Mr. Fox" the tail "
  // Fox" holds a space, so nothing is cut.
  if (ext.empty() || ext.size() > kMaxExtensionChars || !std::all_of(ext.begin(), ext.end(), is_ascii_alnum))
    return name;
  return name.substr(0, dot);
}

std::optional<std::uint32_t> parse_episode_number(std::string_view token) {
  std::string_view digits = token;
  if (const auto v = token.find_first_of("vV"); v != std::string_view::npos) {
    if (!all_digits(token.substr(v + 1))) return std::nullopt;
    digits = token.substr(0, v);
  }
  if (digits.size() > kMaxEpisodeDigits || !all_digits(digits)) return std::nullopt;
  return parse_decimal(digits);
}

std::optional<std::uint32_t> parse_ordinal(std::string_view word) {
  // Counts the ASCII letters at the end. "2nd" has the required two, while "west" has four and
  // fails although it ends in "st".
  std::size_t letters = 0;
  while (letters < word.size()) {
    const char c = word[word.size() - 1 - letters];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) break;
    ++letters;
  }
  if (letters != 2) return std::nullopt;
  const std::string_view suffix = word.substr(word.size() - 2);
  if (suffix != "st" && suffix != "nd" && suffix != "rd" && suffix != "th") return std::nullopt;
  return parse_decimal(word.substr(0, word.size() - 2));
}

std::optional<std::uint32_t> roman_value(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, std::uint32_t>, 7> kNumerals{
      {{"ii", 2}, {"iii", 3}, {"iv", 4}, {"vi", 6}, {"vii", 7}, {"viii", 8}, {"ix", 9}}};
  for (const auto& [text, value] : kNumerals)
    if (word == text) return value;
  return std::nullopt;
}

bool is_season_token(std::string_view word) {
  return word.size() > 1 && (word.front() == 's' || word.front() == 'p') && all_digits(word.substr(1));
}

// Characters that are not alphanumeric become spaces, then the words are read left to right, one
// or two per round. "The Harbor Lights: 2nd Season (2021)" gives the, harbor, lights, 2nd, season,
// 2021; "the" and the year are skipped, "2nd season" becomes "s2", and the key is "harbor lights
// s2".
std::string show_key(std::string_view show) {
  const std::string lower = uni::lower_case(show);
  std::string spaced;
  spaced.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size();) {
    const std::size_t at = i;
    const char32_t c = uni::next_code_point(lower, i);
    if (uni::is_alphanumeric(c))
      spaced.append(lower, at, i - at);
    else
      spaced += ' ';
  }
  const auto words = words_of(spaced);
  const std::size_t n = words.size();
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < n;) {
    const std::string_view w = words[i];
    const std::optional<std::string_view> next = i + 1 < n ? std::optional(words[i + 1]) : std::nullopt;
    if (w == "season" && next) {
      if (auto v = decimal_or_roman(*next)) {
        tokens.push_back("s" + std::to_string(*v));
        i += 2;
        continue;
      }
    }
    if (is_part_word(w) && next) {
      if (auto v = decimal_or_roman(*next)) {
        tokens.push_back("p" + std::to_string(*v));
        i += 2;
        continue;
      }
    }
    if (auto ordinal = parse_ordinal(w); ordinal && next) {
      if (is_part_word(*next)) {
        tokens.push_back("p" + std::to_string(*ordinal));
        i += 2;
        continue;
      }
      if (*next == "season") {
        tokens.push_back("s" + std::to_string(*ordinal));
        i += 2;
        continue;
      }
    }
    // A roman numeral counts as a season only as the last word or right before a part word. One
    // word is taken, so in "lights ii part 2" the next round still reads the part, giving "lights
    // s2 p2".
    if (auto roman = roman_value(w); roman && (!next || is_part_word(*next))) {
      tokens.push_back("s" + std::to_string(*roman));
      i += 1;
      continue;
    }
    const bool year = w.size() == 4 && (w.starts_with("19") || w.starts_with("20")) && all_digits(w);
    // The position tests protect titles: a show called "2012" keeps its first word, and n > 1
    // keeps a show called just "The" from getting an empty key.
    if ((year && i != 0) || (w == "tv" && i != 0) || (w == "the" && tokens.empty() && n > 1)) {
      i += 1;
      continue;
    }
    tokens.emplace_back(w);
    i += 1;
  }
  // Without this, "Harbor Lights" and "Harbor Lights Season 1" would have different keys.
  std::erase_if(tokens, [](const std::string& t) { return t == "s1" || t == "p1"; });
  return join(tokens);
}

std::string show_key_of(std::string_view show) {
  // The key needs a name of its own, since the tokens are views into it until join copies them.
  const std::string key = show_key(show);
  auto tokens = split_spaces(key);
  std::erase_if(tokens, [](std::string_view t) { return is_season_token(t); });
  return join(tokens);
}

// Lowered, trimmed forms decide which words go; the original words at the same indexes make the
// name. "Harbor Lights 2nd Season -" without a given season has the key "harbor lights s2", so the
// season is 2, and the show is "Harbor Lights" once the dash is trimmed.
std::optional<ParsedEpisode> clean_show_name(std::string_view text, std::optional<std::uint32_t> season,
                                             std::uint32_t episode) {
  if (!season) {
    const std::string key = show_key(text);
    for (const std::string_view token : split_spaces(key)) {
      // The first season token wins. The extra test for "s" is needed because is_season_token
      // accepts part tokens too.
      if (token.starts_with('s') && is_season_token(token)) {
        season = parse_decimal(token.substr(1));
        break;
      }
    }
  }
  const auto words = words_of(text);
  std::vector<std::string> forms;
  forms.reserve(words.size());
  for (const auto w : words) forms.push_back(comparison_form(w));
  const auto is_marker_word = [](std::string_view f) { return f == "season" || is_part_word(f); };

  std::vector<bool> kept(words.size(), true);
  for (std::size_t i = 0; i < forms.size();) {
    const bool has_next = i + 1 < forms.size();
    // Both pair tests come before the first-word rule, so a text of just "Season 2" loses both
    // words and ends in no result.
    if (has_next && is_marker_word(forms[i]) && decimal_or_roman(forms[i + 1])) {
      kept[i] = kept[i + 1] = false;
      i += 2;
      continue;
    }
    if (has_next && parse_ordinal(forms[i]) && is_marker_word(forms[i + 1])) {
      kept[i] = kept[i + 1] = false;
      i += 2;
      continue;
    }
    // From here on single words are judged, and the first is kept, so a show whose name starts
    // with "S4" does not lose it.
    if (i == 0) {
      i += 1;
      continue;
    }
    if (forms[i].starts_with('s') && is_season_token(forms[i])) {
      kept[i] = false;
      i += 1;
      continue;
    }
    // Only a closing roman numeral is dropped: "Harbor Lights II" becomes "Harbor Lights", while
    // one in mid-title stays.
    if (!has_next) {
      if (roman_value(forms[i])) kept[i] = false;
      break;
    }
    i += 1;
  }
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!kept[i]) continue;
    if (!joined.empty()) joined += ' ';
    joined += words[i];
  }
  const std::string_view show = trim_name_punctuation(joined);
  if (show.empty()) return std::nullopt;
  return ParsedEpisode{std::string(show), season, episode};
}

std::optional<ParsedEpisode> parse_episode(std::string_view file_name) {
  std::string stem(strip_extension(uni::trim(file_name)));
  if (stem.starts_with('[')) {
    if (const auto close = stem.find(']'); close != std::string::npos)
      stem = std::string(uni::trim_start(std::string_view(stem).substr(close + 1)));
  }
  // Counted before any replacement, so underscores turned into spaces do not weigh against the
  // dots in the second comparison.
  const auto spaces = std::count(stem.begin(), stem.end(), ' ');
  const auto dots = [&] { return std::count(stem.begin(), stem.end(), '.'); };
  // More dots than spaces means the dots separate words: "Harbor.Lights.S02E05" has 2 against 0.
  // In "Mr. Fox - 05" one dot faces three spaces and stays.
  if (stem.find('_') != std::string::npos || dots() > spaces) {
    std::replace(stem.begin(), stem.end(), '_', ' ');
    if (dots() > spaces) std::replace(stem.begin(), stem.end(), '.', ' ');
  }
  // head and words are views into stem, so stem must not change from here on. Cutting at the first
  // bracket keeps numbers such as "(1080p)" out of the search.
  const std::string_view head = uni::trim(std::string_view(stem).substr(0, stem.find_first_of("[(")));
  const auto words = words_of(head);

  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string lower = ascii_lower(words[i]);
    auto marker = season_episode_marker(lower);
    if (!marker) marker = cross_marker(lower);
    // The first marker settles the result even without a title before it: "S01E02 Harbor" gives
    // nothing and the later forms are not tried.
    if (marker) return clean_show_name(join_before(words, i), marker->first, marker->second);
  }

  // The last dash counts, so "Harbor - Lights - 05" keeps "Harbor - Lights" as the show. If no
  // number follows it, the loop below still runs.
  if (const auto dash = head.rfind(" - "); dash != std::string_view::npos) {
    const auto after = words_of(head.substr(dash + 3));
    if (!after.empty()) {
      if (const auto episode = parse_episode_number(after.front()))
        return clean_show_name(head.substr(0, dash), std::nullopt, *episode);
    }
  }

  // Runs from the last word down to index 1, because a match at word 0 would leave no title in
  // front.
  for (std::size_t i = words.size(); i-- > 1;) {
    std::string lower = ascii_lower(words[i]);
    std::string_view bare = lower;
    while (bare.ends_with('.')) bare.remove_suffix(1);
    if ((bare == "episode" || bare == "ep") && i + 1 < words.size()) {
      if (const auto episode = parse_episode_number(words[i + 1]))
        return clean_show_name(join_before(words, i), std::nullopt, *episode);
    }
    // Here the number sits in the same word: "ep.05" loses "ep" and the dot and leaves "05".
    // "episode" leaves "isode", which is no number, so the search moves on.
    std::string_view taken = lower;
    if (taken.starts_with("ep"))
      taken.remove_prefix(2);
    else if (taken.starts_with('e'))
      taken.remove_prefix(1);
    else
      continue;
    while (taken.starts_with('.')) taken.remove_prefix(1);
    if (const auto episode = parse_episode_number(taken))
      return clean_show_name(join_before(words, i), std::nullopt, *episode);
  }
  return std::nullopt;
}

}  // namespace hostdesk::jellyfin::names

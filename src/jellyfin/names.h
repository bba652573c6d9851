#pragma once
// Reading episode file names: which show, which season (when the name says
// one) and which episode a video file is, and the keys under which two
// spellings of a show, or a file and an existing folder, count as the same
// show. Pure functions of their text arguments (valid UTF-8); "no result"
// is the only failure.
//
// Two families of names are read: dotted names with a season and episode
// marker ("Harbor.Lights.S02E05.1080p.WEB") and names with a leading group
// tag and " - " before the number ("[Group] Harbor Lights - 05 (1080p)"),
// plus a few variants of each. Nothing else is guessed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hostdesk::jellyfin::names {

struct ParsedEpisode {
  std::string show;  // never empty; the file name's letter case, single spaces
  std::optional<std::uint32_t> season;
  std::uint32_t episode = 0;
  bool operator==(const ParsedEpisode&) const = default;
};

// The text after the last "." with A-Z lower-cased; empty without a ".".
std::string lowercase_extension(std::string_view name);
// The name without a final ".ext" of 1 to 5 ASCII letters and digits; a
// name whose only "." is its first character comes back whole.
std::string_view strip_extension(std::string_view name);
// A decimal number: an optional "+", then ASCII digits, fitting in 32 bits.
std::optional<std::uint32_t> parse_decimal(std::string_view text);
// "05" -> 5, "06v2" -> 6 (the version is dropped): 1 to 4 ASCII digits.
std::optional<std::uint32_t> parse_episode_number(std::string_view token);
// "2nd" -> 2, "21st" -> 21 (the suffix need not agree with the number).
std::optional<std::uint32_t> parse_ordinal(std::string_view word);
// The lower-case roman numerals 2 to 9 except 5 ("ii" ... "ix").
std::optional<std::uint32_t> roman_value(std::string_view word);
// "s2", "p3", "s01": "s" or "p" followed by one or more ASCII digits.
bool is_season_token(std::string_view word);

// Lower-case tokens joined by single spaces, with season and part markers
// written "s2"/"p2" (season 1 and part 1 left out) and years after the first
// word, "tv" after the first word and a leading "the" dropped.
std::string show_key(std::string_view show);
// show_key without its season and part tokens: all seasons of one show.
std::string show_key_of(std::string_view show);

// The show's display name from the text in front of the episode marker:
// season and part words dropped, punctuation trimmed. `season` is the one
// the marker carried; without it the text's own season words give it.
std::optional<ParsedEpisode> clean_show_name(std::string_view text, std::optional<std::uint32_t> season,
                                             std::uint32_t episode);
// The whole file name, extension included.
std::optional<ParsedEpisode> parse_episode(std::string_view file_name);

}  // namespace hostdesk::jellyfin::names

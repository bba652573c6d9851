// Reading episode file names and show keys.

#include "jellyfin/names.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace hostdesk::jellyfin::names {
namespace {

// The rows of a tab-separated table under tests/data/jellyfin/ ("#" lines are comments).
std::vector<std::vector<std::string>> read_table(const std::string& name) {
  std::ifstream in(std::string(HOSTDESK_TEST_DATA_DIR) + "/jellyfin/" + name);
  // An ASSERT can't be used in a function that returns a value. A file that won't open is recorded
  // as a failure and yields no rows, and the callers' size checks then end the test.
  EXPECT_TRUE(in) << name;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    // Because empty lines are skipped, each row has at least one cell and the callers may read
    // row[0] without a check.
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> cells;
    // Splitting this way drops an empty cell at the end of a line: "a<TAB>" gives one cell, while
    // "a<TAB><TAB>b" gives three. The callers' checks on the row size catch a row that came out
    // short.
    std::stringstream cells_in(line);
    std::string cell;
    while (std::getline(cells_in, cell, '\t')) cells.push_back(cell);
    rows.push_back(std::move(cells));
  }
  return rows;
}

TEST(EpisodeNames, WorkedTablesFromDataFiles) {
  const auto episodes = read_table("episode_names.tsv");
  ASSERT_GE(episodes.size(), 17u);
  for (const auto& row : episodes) {
    // The cells are the file name, the show, the season and the episode, with "-" where the name
    // gives no season.
    ASSERT_EQ(row.size(), 4u) << row[0];
    const auto parsed = parse_episode(row[0]);
    ASSERT_TRUE(parsed) << row[0];
    EXPECT_EQ(parsed->show, row[1]) << row[0];
    if (row[2] == "-")
      EXPECT_EQ(parsed->season, std::nullopt) << row[0];
    else
      EXPECT_EQ(parsed->season, std::stoul(row[2])) << row[0];
    EXPECT_EQ(parsed->episode, std::stoul(row[3])) << row[0];
  }

  const auto rejected = read_table("no_episode.tsv");
  ASSERT_GE(rejected.size(), 7u);
  // Only the first cell counts; the parser must find no episode in it at all.
  for (const auto& row : rejected) EXPECT_EQ(parse_episode(row[0]), std::nullopt) << row[0];

  const auto keys = read_table("show_keys.tsv");
  ASSERT_GE(keys.size(), 13u);
  for (const auto& row : keys) {
    // The cells are the input, the key wanted from show_key and the key wanted from show_key_of,
    // both run on the same input.
    ASSERT_EQ(row.size(), 3u) << row[0];
    EXPECT_EQ(show_key(row[0]), row[1]) << row[0];
    EXPECT_EQ(show_key_of(row[0]), row[2]) << row[0];
  }
}

TEST(EpisodeNames, EpisodeNumbersOrdinalsAndRomanWords) {
  // The rows put the limit between four digits (1080) and five (12345). A "v" in either case with
  // digits after it is dropped, so "06v2" is 6, but "12v" has no digits after the "v" and is
  // refused. "+5" guards against a number parser that accepts a sign.
  const struct {
    std::string_view token;
    std::optional<std::uint32_t> episode;
  } numbers[] = {{"05", 5},
                 {"06v2", 6},
                 {"1080", 1080},
                 {"12345", std::nullopt},
                 {"v2", std::nullopt},
                 {"12v", std::nullopt},
                 {"7a", std::nullopt},
                 {"0", 0},
                 {"0007", 7},
                 {"", std::nullopt},
                 {"3V10", 3},
                 {"+5", std::nullopt}};
  for (const auto& row : numbers) EXPECT_EQ(parse_episode_number(row.token), row.episode) << row.token;

  // The suffix needn't fit the number ("2th" is 2), but it must be lower case and end the word.
  // 4294967296 is one more than 32 bits can hold, so it has to be refused and not wrap round to 0.
  const struct {
    std::string_view word;
    std::optional<std::uint32_t> value;
  } ordinals[] = {{"2nd", 2},
                  {"21st", 21},
                  {"2th", 2},
                  {"th", std::nullopt},
                  {"2nds", std::nullopt},
                  {"3rd", 3},
                  {"4ND", std::nullopt},
                  {"4294967296th", std::nullopt}};
  for (const auto& row : ordinals) EXPECT_EQ(parse_ordinal(row.word), row.value) << row.word;

  // Only lower-case numerals of two or more letters count, up to ix; the single letters i, v and x
  // give no value, and neither does xi.
  const struct {
    std::string_view word;
    std::optional<std::uint32_t> value;
  } romans[] = {{"ii", 2},           {"iii", 3},           {"iv", 4},
                {"vi", 6},           {"vii", 7},           {"viii", 8},
                {"ix", 9},           {"i", std::nullopt},  {"v", std::nullopt},
                {"x", std::nullopt}, {"II", std::nullopt}, {"xi", std::nullopt}};
  for (const auto& row : romans) EXPECT_EQ(roman_value(row.word), row.value) << row.word;
}

TEST(EpisodeNames, SeasonTokensAndExtensions) {
  // A token is a lower-case "s" or "p" followed by digits and nothing else.
  const struct {
    std::string_view word;
    bool season;
  } tokens[] = {{"s2", true},   {"p3", true},  {"s01", true}, {"s", false},
                {"sx1", false}, {"S2", false}, {"x2", false}};
  for (const auto& row : tokens) EXPECT_EQ(is_season_token(row.word), row.season) << row.word;

  // The two functions differ on purpose. lowercase_extension reports whatever follows the last
  // dot, while strip_extension cuts it only when it looks like a short extension: "12345" goes,
  // "subtitle" and "en-US" stay. ".hidden" is kept because nothing would be left of it.
  const struct {
    std::string_view name;
    std::string_view stripped;
    std::string_view extension;
  } names[] = {
      {"Harbor.Lights.S02E05.mkv", "Harbor.Lights.S02E05", "mkv"},
      {".hidden", ".hidden", "hidden"},
      {"a.b", "a", "b"},
      {"clip.M2TS", "clip", "m2ts"},
      {"clip.12345", "clip", "12345"},
      {"Lights.S02E05.subtitle", "Lights.S02E05.subtitle", "subtitle"},
      {"Lights.S02E05.en-US", "Lights.S02E05.en-US", "en-us"},
      {"no extension", "no extension", ""},
      {"trailing.", "trailing.", ""},
  };
  for (const auto& row : names) {
    EXPECT_EQ(strip_extension(row.name), row.stripped) << row.name;
    EXPECT_EQ(lowercase_extension(row.name), row.extension) << row.name;
  }
}

TEST(EpisodeNames, ShowNamesKeepLetterCaseAndDropOnlySeasonWords) {
  // "season" is what the caller already knows, and it wins over the text: "Harbor S2:" with 7
  // gives 7, though "S2" is still dropped from the name. A season number too large for 32 bits is
  // dropped without giving a season.
  const struct {
    std::string_view text;
    std::optional<std::uint32_t> season;
    std::optional<std::string_view> show;
    std::optional<std::uint32_t> season_out;
  } rows[] = {
      {"Harbor Lights (Season 2)", std::nullopt, "Harbor Lights", 2},
      {"The Harbor TV 2019", std::nullopt, "The Harbor TV 2019", std::nullopt},
      {"Season 2", std::nullopt, std::nullopt, 2},
      {"Harbor S2:", 7, "Harbor", 7},
      {"Harbor s99999999999", std::nullopt, "Harbor", std::nullopt},
      {"  -_: ", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    const auto parsed = clean_show_name(row.text, row.season, 3);
    // Without a show name there is no result at all, so the season column of such a row isn't
    // compared.
    if (!row.show) {
      EXPECT_EQ(parsed, std::nullopt) << row.text;
      continue;
    }
    ASSERT_TRUE(parsed) << row.text;
    EXPECT_EQ(parsed->show, *row.show) << row.text;
    EXPECT_EQ(parsed->season, row.season_out) << row.text;
    // The episode isn't read from the text; the 3 passed in must come back unchanged.
    EXPECT_EQ(parsed->episode, 3u);
  }
}

}  // namespace
}  // namespace hostdesk::jellyfin::names

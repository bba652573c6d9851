// Percent-encoding, form pairs and query reading.

#include <gtest/gtest.h>

#include "platform/http/url.h"

namespace hostdesk {
namespace {

namespace http = platform::http;

TEST(PercentDecode, Table) {
  struct Case {
    std::string in;
    // When set, a plus sign decodes to a space; the two "a+b" rows differ only in this flag.
    bool plus;
    // Empty means the whole text is refused: a cut or non-hex escape, or decoded bytes that are
    // not valid UTF-8.
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"a%20b", false, "a b"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%2e%2E", false, ".."},
      {"%C3%A9", false, "\xC3\xA9"},
      {"%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"%zz", false, std::nullopt},
      {"%ff", false, std::nullopt},        // not UTF-8
      {"%C0%AF", false, std::nullopt},     // an overlong form
      {"%ED%A0%80", false, std::nullopt},  // a surrogate
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::percent_decode(c.in, c.plus), c.out) << c.in;
  }
}

TEST(FormEncode, RoundTripsThroughParse) {
  // The first value holds both separators, so they must come out as %26 and %3D or parsing would
  // split it; the empty value keeps its equals sign.
  const http::Pairs pairs = {{"a b", "c&d=e"}, {"k", ""}, {"\xC3\xA9", "~-._"}};
  const std::string text = http::form_encode(pairs);
  EXPECT_EQ(text, "a+b=c%26d%3De&k=&%C3%A9=~-._");
  auto back = http::parse_form(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pairs);
  // Unlike the form encoding above, a space becomes %20 here, not a plus sign.
  EXPECT_EQ(http::percent_encode("a b/c"), "a%20b%2Fc");
}

TEST(ReadQuery, KnownKeysOnceEachRequiredOnesPresent) {
  struct Case {
    std::string query;
    std::string result;  // "t=..,mode=.." or the error
  };
  // The repeated key "other" is not in the list, so it is ignored instead of reported as a
  // duplicate. A bare "t" counts as present with an empty value.
  const std::vector<Case> cases = {
      {"t=abc&mode=x&other=1&other=2", "mode=x t=abc"},
      {"t=a%20b", "t=a b"},
      {"mode=only", "Failed to deserialize query string: missing field `t`"},
      {"t=1&t=2", "Failed to deserialize query string: duplicate field `t`"},
      {"&&t=1&", "t=1"},
      {"t", "t="},
  };
  for (const auto& c : cases) {
    auto q = http::read_query(c.query, {{"t", true}, {"mode", false}});
    std::string got;
    if (q) {
      // Pairs come out in key order: the first row expects mode before t although its query has t
      // first.
      for (const auto& [k, v] : *q) got += (got.empty() ? "" : " ") + k + "=" + v;
    } else {
      got = q.error();
    }
    EXPECT_EQ(got, c.result) << c.query;
  }
}

}  // namespace
}  // namespace hostdesk

#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/debug_text.h"

namespace {

namespace platform = hostdesk::platform;

TEST(Utf8, LossyFormReplacesEachMaximalInvalidPart) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xffz", "a\xEF\xBF\xBDz"},
      {"\xe2\x82", "\xEF\xBF\xBD"},  // truncated 3-byte sequence: one replacement
      {"\xe2\x82z", "\xEF\xBF\xBDz"},
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a surrogate: three
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\x80z", "\xEF\xBF\xBDz"},                                                // a lone continuation byte
      {"\xe0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong, three bytes
      {"\xf0\x8f\xbf\xbf", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong, four bytes
      {"\xf5\x80\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // no such lead byte
      {"\xf0\x9f\x98", "\xEF\xBF\xBD"},          // truncated four-byte sequence
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},          // U+D7FF, just below the surrogates
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF, the last code point
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::lossy_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(platform::is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

// The debug view quotes what blanks, an empty text or a stray control byte
// would otherwise hide; UTF-8 passes through as it is.
TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "\"\""},
      {" a b ", "\" a b \""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("x\0y", 3), "\"x\\0y\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"caf\xc3\xa9 \xEF\xBF\xBD", "\"caf\xc3\xa9 \xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::debug_quoted(c.in), c.out) << c.in;
}

}  // namespace

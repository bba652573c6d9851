/*
 * Calls the relay's HTTP helpers directly, with no server running: resolving a Range header
 * against a file size, choosing a request's session token and naming a content type. Each test
 * walks its own table of inputs and exact results, and a failure message names the row it came
 * from.
 */
#include "relay/relay_http.h"

#include <gtest/gtest.h>

namespace hostdesk::relay::http {
namespace {

TEST(RelayHttp, RangeTable) {
  struct Case {
    std::optional<std::string> header;
    std::uint64_t size;
    ByteRange::Kind kind;
    std::uint64_t start, end;
  };
  const auto W = ByteRange::whole, P = ByteRange::partial, U = ByteRange::unsatisfiable;
  // Ranges that overshoot are clamped: "-20" of 10 bytes starts at 0 and "0-99" ends at 9. Numbers
  // too large for 64 bits are unsatisfiable instead, even as an end. A header without the "bytes="
  // prefix, or with \x01 in it, gives the whole file.
  const std::vector<Case> cases = {
      {std::nullopt, 10, W, 0, 9},
      {"bytes=0-", 10, P, 0, 9},
      {"bytes=-5", 10, P, 5, 9},
      {"bytes=-20", 10, P, 0, 9},
      {"bytes=0-99", 10, P, 0, 9},
      {" bytes=2-3\t", 10, P, 2, 3},
      {"bytes= +2 - 3 ", 10, P, 2, 3},
      {"bytes=5-3", 10, U, 0, 0},
      {"bytes=10-", 10, U, 0, 0},
      {"bytes=-0", 10, U, 0, 0},
      {"bytes=-", 10, U, 0, 0},
      {"bytes=a-5", 10, U, 0, 0},
      {"bytes=+-5", 10, U, 0, 0},
      {"bytes=5", 10, U, 0, 0},
      {"bytes=0-1,5-6", 10, U, 0, 0},
      {"bytes=99999999999999999999-", 10, U, 0, 0},
      {"bytes=0-99999999999999999999", 10, U, 0, 0},
      {"items=0-5", 10, W, 0, 9},
      {"bytes 0-5", 10, W, 0, 9},
      {"bytes=0-5\x01", 10, W, 0, 9},
      {std::nullopt, 0, W, 0, 0},
      {"bytes=0-", 0, U, 0, 0},
      {"items=0-", 0, W, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)") + " / " + std::to_string(c.size));
    ByteRange r = resolve_range(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, c.size);
    EXPECT_EQ(r.kind, c.kind);
    if (r.kind == ByteRange::unsatisfiable) continue;
    EXPECT_EQ(r.start, c.start);
    EXPECT_EQ(r.end, c.end);
    // The end is inclusive, so 2-3 is two bytes; an empty file also has start and end 0, where the
    // formula would give 1.
    EXPECT_EQ(r.length, c.size == 0 ? 0 : c.end - c.start + 1);
  }
}

TEST(RelayHttp, SessionTokenForms) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> t;
    std::optional<std::string> token;
  };
  // "Bearer" is matched in exact case and wins even when trimming leaves an empty token. Otherwise
  // the session header is tried, then t; values with non-ASCII bytes are passed over.
  const std::vector<Case> cases = {
      {{{"Authorization", "Bearer  abc "}}, "q", "abc"},
      {{{"Authorization", "Bearer zzz"}, {"x-corvanith-session", "good"}}, std::nullopt, "zzz"},
      {{{"Authorization", "Bearer    "}}, "q", ""},
      {{{"Authorization", "Basic abc"}}, "q", "q"},
      {{{"Authorization", "bearer abc"}, {"X-Corvanith-Session", " s1\t"}}, "q", "s1"},
      {{{"Authorization", "Bearer \x80"}}, "q", "q"},
      {{{"x-corvanith-session", "caf\xc3\xa9"}}, "q", "q"},
      {{}, "", ""},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    platform::http::Headers h;
    for (const auto& [k, v] : c.headers) h.add(k, v);
    EXPECT_EQ(session_token(h, c.t), c.token) << (c.headers.empty() ? "" : c.headers[0].second);
  }
  EXPECT_FALSE(find_caller({}, std::string("abc"))) << "no server";
}

TEST(RelayHttp, ContentTypeByExtension) {
  // The text after the last dot decides, in either case; a name without a dot is looked up whole,
  // so "flac" is audio.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"movie.MKV", "video/x-matroska"},
      {"show.ts", "video/mp2t"},
      {"clip.tar.gz", "application/octet-stream"},
      {"flac", "audio/flac"},
      {"a.m4v", "video/mp4"},
      {"a.mp4", "video/mp4"},
      {"a.avi", "video/x-msvideo"},
      {"a.mov", "video/quicktime"},
      {"a.mp3", "audio/mpeg"},
      {"a.webm", "video/webm"},
      {"a.m2ts", "video/mp2t"},
      {"noext", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type(name), type) << name;
}

}  // namespace
}  // namespace hostdesk::relay::http

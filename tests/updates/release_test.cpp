// The release feed's document, the version rule and the signed text, with
// keys and signatures made by the openssl command line.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/encoding.h"
#include "support/sandbox.h"
#include "support/test_ca.h"
#include "support/update_feed_stand_in.h"
#include "updates/release.h"

namespace hostdesk::updates {
namespace {

// Takes a release through the steps before it is accepted: `parse_version` and the order of its
// results, `parse_feed` with a named fault for each bad document, and `verify_release` over the
// text that `signed_text` builds. The feed cases mostly spoil one field of a valid document, so
// the error found belongs to that field. The signature test signs one release and then changes one
// signed value, or the key, at a time.
TEST(ReleaseVersion, DecimalsCompareNumberByNumber) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of a <=> b
  };
  // Parts compare as numbers, so 10 is above 9 in "2.10.0" where a text comparison would say the
  // opposite. A leading zero does not count ("2.01" equals "2.1"), and a missing part is 0 ("2.1"
  // equals "2.1.0").
  const Case cases[] = {
      {"2.10.0", "2.9.9", 1}, {"2.1.3", "2.1.3", 0}, {"2.1", "2.1.0", 0}, {"2.1.3", "2.1.4", -1},
      {"10.0", "9.99.99", 1}, {"2.01", "2.1", 0},    {"3", "2.99", 1},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a);
    auto b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    const auto o = *a <=> *b;
    EXPECT_EQ(o < 0 ? -1 : o > 0 ? 1 : 0, c.order) << c.a << " vs " << c.b;
  }
  // No empty parts, signs, blanks or suffixes. The last one is refused for its ten digits,
  // although 1234567890 would fit in 32 bits.
  for (const char* bad : {"", "2.", ".2", "2..1", "v2.2.0", "2.2.0-beta", "2.2.0 ", "+2", "1234567890.0"}) {
    auto v = parse_version(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error(), std::string("unparsable version \"") + bad + "\"");
  }
}

// Valid in form only: the signature is 64 letters, so `parse_feed` accepts it without verifying
// anything.
nlohmann::json good_feed() {
  return {{"version", "2.2.0"},
          {"notes", "n"},
          {"url", "https://127.0.0.1:1/f"},
          {"size", 10},
          {"sha256", std::string(64, 'a')},
          {"signature", platform::base64_encode(std::string(64, 's'))}};
}

TEST(ReleaseFeed, FaultsOfTheDocumentAreNamed) {
  // The unspoiled document has to pass, or the errors below could come from something other than
  // the changed field.
  ASSERT_TRUE(parse_feed(good_feed().dump()));
  auto without_notes = good_feed();
  without_notes.erase("notes");
  ASSERT_TRUE(parse_feed(without_notes.dump())) << "notes may be left out";

  // A discarded value means "remove the key"; null would not do for that, as it is a value a field
  // can hold.
  const auto with = [](const char* key, nlohmann::json value) {
    auto f = good_feed();
    if (value.is_discarded()) {
      f.erase(key);
    } else {
      f[key] = std::move(value);
    }
    return f.dump();
  };
  const auto missing = nlohmann::json(nlohmann::json::value_t::discarded);
  // 65 arrays inside each other are well-formed JSON, so this refusal comes from a depth limit.
  std::string deep(65, '[');
  deep += std::string(65, ']');
  struct Case {
    std::string text;
    const char* error_part;
  };
  // The last text is all blanks and one byte over the limit. It is no JSON either, yet the error
  // names the size, so the size is checked before parsing.
  const Case cases[] = {
      {"<html>", "not valid JSON"},
      {deep, "not valid JSON"},
      {"[1]", "not a JSON object"},
      {with("version", missing), "missing field `version`"},
      {with("url", missing), "missing field `url`"},
      {with("size", missing), "missing field `size`"},
      {with("sha256", missing), "missing field `sha256`"},
      {with("signature", missing), "missing field `signature`"},
      {with("size", "10"), "invalid type: string \"10\", expected u64"},
      {with("size", -1), "expected u64"},
      {with("version", 2.2), "invalid type"},
      {with("notes", 5), "invalid type"},
      {with("version", "2.2.0-rc1"), "unparsable version \"2.2.0-rc1\""},
      {with("signature", "not base64!"), "not base64"},
      {with("signature", platform::base64_encode(std::string(63, 's'))), "not 64 bytes long"},
      {with("sha256", std::string(64, 'A')), "not 64 lower-case hexadecimal digits"},
      {with("url", "ftp://x/f"), "not an http or https address"},
      {R"({"version":"2.2.0","version":"2.3.0"})", "duplicate"},
      {std::string(kMaxFeedBytes + 1, ' '), "larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    auto r = parse_feed(c.text);
    // Cut to 80 characters, as one of the texts is over 64 KiB.
    ASSERT_FALSE(r) << c.text.substr(0, 80);
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text.substr(0, 80) << " -> " << r.error();
  }
}

TEST(ReleaseSignature, CoversVersionKindMachineSizeAndDigest) {
  test::Sandbox box(false);
  test::TestCa ca;
  test::UpdateFeedStandIn site(ca, box.path("site"), "appimage", "x86_64");
  Release r;
  r.version = "2.2.0";
  // Not among the signed values: the site is never told this address, and the two texts below are
  // still equal.
  r.url = "https://127.0.0.1:1/f";
  r.size = 1234;
  r.sha256 = std::string(64, 'b');
  EXPECT_EQ(signed_text(r, "appimage", "x86_64"), site.release_text("2.2.0", 1234, r.sha256))
      << "the site and the program sign the same text";
  // Signature and key travel as base64, but `Release` and `verify_release` take the raw bytes.
  auto sig = platform::base64_decode(site.sign(site.release_text("2.2.0", 1234, r.sha256)));
  ASSERT_TRUE(sig);
  r.signature = *sig;
  auto key = platform::base64_decode(site.public_key());
  ASSERT_TRUE(key);
  EXPECT_TRUE(verify_release(r, "appimage", "x86_64", *key));
  EXPECT_FALSE(verify_release(r, "unknown", "x86_64", *key)) << "another package kind";
  EXPECT_FALSE(verify_release(r, "appimage", "aarch64", *key)) << "another machine";
  // An old signed release offered again under a newer version number.
  auto replay = r;
  replay.version = "9.0.0";
  EXPECT_FALSE(verify_release(replay, "appimage", "x86_64", *key));
  // The copy keeps the signature made for 1234, so a difference of one byte in the size is enough
  // to fail.
  auto resized = r;
  resized.size = 1235;
  EXPECT_FALSE(verify_release(resized, "appimage", "x86_64", *key));
  auto other_file = r;
  other_file.sha256 = std::string(64, 'c');
  EXPECT_FALSE(verify_release(other_file, "appimage", "x86_64", *key));
  // Release and signature are unchanged here; only the key differs.
  test::UpdateFeedStandIn other(ca, box.path("other"), "appimage", "x86_64");
  auto other_key = platform::base64_decode(other.public_key());
  ASSERT_TRUE(other_key);
  EXPECT_FALSE(verify_release(r, "appimage", "x86_64", *other_key)) << "another key";
}

}  // namespace
}  // namespace hostdesk::updates

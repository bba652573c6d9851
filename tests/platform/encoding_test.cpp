/*
 * Pins the text forms of binary data (Base64, its URL variant and hex) and the shape of the random
 * values built on them. The codec tests compare exact strings in both directions and check which
 * malformed inputs the decoders refuse. The random tests cannot expect fixed output, so they check
 * length, fixed positions, alphabet, range and the absence of repeats.
 */
#include "platform/encoding.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/crypto/random.h"

namespace {

using namespace hostdesk::platform;

struct B64Case {
  std::string plain;
  std::string encoded;
};

TEST(Base64, Rfc4648VectorsRoundTrip) {
  // The lengths cover the three remainders modulo 3: one byte left over gives two pad characters,
  // two give one, none gives no padding.
  const B64Case cases[] = {{"", ""},
                           {"f", "Zg=="},
                           {"fo", "Zm8="},
                           {"foo", "Zm9v"},
                           {"foob", "Zm9vYg=="},
                           {"fooba", "Zm9vYmE="},
                           {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    auto back = base64_decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(as_text(*back), c.plain);
  }
}

TEST(Base64, DecoderAcceptsOnlyTheCanonicalForm) {
  const std::string bad[] = {
      "Zg=",       // padding missing a character
      "Zg",        // no padding at all
      "Zh==",      // unused bits set: not what the encoder would write
      "Zm9=",      // same, one-byte pad
      "Zm9v\n",    // white space
      " Zm9v",     // white space
      "Z===",      // too much padding
      "Zg==Zg==",  // padding in the middle
      "Zm9v-_8=",  // URL alphabet
      "Zm*v",      // stray character
  };
  // In "Zh==" the h is 33 (100001), whose low four bits belong to no byte and must be zero. A
  // lenient decoder would return "f" for it, as for "Zg==", so two texts would mean the same
  // bytes.
  for (const auto& text : bad) EXPECT_FALSE(base64_decode(text)) << text;
}

TEST(Base64Url, NoPaddingUrlAlphabet) {
  // Split into six-bit groups these bytes are 62, 63, 62, 63, exactly the two values where the URL
  // and standard alphabets differ.
  const Bytes b = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64url_encode(b), "-_-_");
  EXPECT_EQ(base64url_encode(std::string_view("f")), "Zg");
  EXPECT_EQ(base64url_decode("Zg").value(), to_bytes("f"));
  EXPECT_EQ(base64url_decode("-_-_").value(), b);
  EXPECT_FALSE(base64url_decode("Zg=="));  // padding is not part of the form
  EXPECT_FALSE(base64url_decode("Z"));     // impossible length
  EXPECT_FALSE(base64url_decode("+/+/"));  // standard alphabet
}

TEST(Hex, BothCasesInLowerOrUpperOut) {
  const Bytes b = {0x00, 0x9f, 0xab, 0xff};
  EXPECT_EQ(hex_encode(b), "009fabff");
  EXPECT_EQ(hex_encode_upper(b), "009FABFF");
  EXPECT_EQ(hex_decode("009FabfF").value(), b);
  // Refused for its odd length; "zz" has an even length but no hex digits.
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Uuid, Version4FormsAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = crypto::uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    // The groups are 8-4-4-4-12 digits long, which puts the hyphens here, the version digit at 14
    // and the variant digit at 19.
    for (std::size_t p : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[p], '-') << id;
    EXPECT_EQ(id[14], '4') << id;                                          // version
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // variant
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second);
  }
  const std::string simple = crypto::uuid_v4_simple();
  EXPECT_EQ(simple.size(), 32u);
  // Without the two hyphens before it, the version digit moves from index 14 to 12.
  EXPECT_EQ(simple[12], '4');
  EXPECT_EQ(simple.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Random, BelowStaysInRange) {
  for (int i = 0; i < 1000; ++i) EXPECT_LT(crypto::random_below(7), 7u);
  // No number lies below zero, so a bound of 0 is a special case that yields 0.
  EXPECT_EQ(crypto::random_below(0), 0u);
  EXPECT_NE(crypto::random_bytes(32), crypto::random_bytes(32));
}

}  // namespace

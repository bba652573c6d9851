// Managed-room names: parsing, the hash, issuing names and checking them.

#include "syncplay/managed/managed.h"

#include <gtest/gtest.h>

#include "syncplay/room/room_server.h"

namespace hostdesk::syncplay {
namespace {

TEST(ManagedNames, Parse) {
  struct Case {
    std::string name;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // The name is split at its last colon, so "+a:b:ABCDEF012345" gives the base "a:b". Exactly 12
  // letters, digits or underscores must follow, counted in characters: the non-ASCII case has 12
  // characters in 24 bytes. An empty base is allowed.
  const std::vector<Case> cases = {
      {"+movie:ABCDEF012345", std::pair{"movie", "ABCDEF012345"}},
      {"movie:ABCDEF012345", std::nullopt},
      {"+movieABCDEF012345", std::nullopt},
      {"+movie:ABCDEF01234", std::nullopt},
      {"+movie:ABCDEF0123456", std::nullopt},
      {"+movie:ABCDEF-12345", std::nullopt},
      {"+movie:ABCDEF 12345", std::nullopt},
      {"+a:b:ABCDEF012345", std::pair{"a:b", "ABCDEF012345"}},
      {"+:ABCDEF012345", std::pair{"", "ABCDEF012345"}},
      {"+x:abc_ef012345", std::pair{"x", "abc_ef012345"}},
      // 12 non-ASCII letters are alphanumeric: a managed name, though it never matches
      {"+x:\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       std::pair{"x",
                 "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                 "\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    auto got = parse_controlled_room(c.name);
    // Must stop the test on a mismatch, as the lines below read c.want whenever got has a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->first, c.want->first) << c.name;
      EXPECT_EQ(got->second, c.want->second) << c.name;
    }
  }
}

TEST(ManagedNames, HashIsStableUpperHex) {
  const std::string h = room_hash("movie", "AB-123-456", "SALTSALTSA");
  // The name keeps 12 hex digits, the length parse_controlled_room requires after the colon.
  EXPECT_EQ(h.size(), 12u);
  EXPECT_EQ(h.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(h, room_hash("movie", "AB-123-456", "SALTSALTSA"));
  // Fixed value: the hash must not change between versions, or every issued
  // name would stop working. sha1(sha256(base + S) + S + pw), S = sha256(salt).
  EXPECT_EQ(room_hash("", "", ""), "B2E7C457035D");
}

TEST(ManagedNames, IssuedNamesCheckOnlyWithTheirPassword) {
  const std::string salt = "QWERTYUIOP";
  const std::string name = controlled_room_name("movie", "AB-123-456", salt);
  EXPECT_TRUE(name.starts_with("+movie:"));
  EXPECT_TRUE(check_room_password(name, "AB-123-456", salt));
  EXPECT_FALSE(check_room_password(name, "AB-123-457", salt));
  EXPECT_FALSE(check_room_password(name, "AB-123-456", "QWERTYUIOX"));
  // "+movie" is six characters, so substr(6) keeps the colon and the hash. The base goes into the
  // hash, so the old hash does not fit the changed name.
  EXPECT_FALSE(check_room_password("+movif" + name.substr(6), "AB-123-456", salt));
  // A name that is not managed is simply refused, whatever the password.
  EXPECT_FALSE(check_room_password("movie", "AB-123-456", salt));
  // A hash written in lower case never matches.
  std::string lower = name;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_FALSE(check_room_password("+movie" + lower.substr(6), "AB-123-456", salt));
}

TEST(ManagedNames, LongBaseNamesAreCutSoTheNameKeepsItsHash) {
  const std::string salt = "QWERTYUIOP";
  // The plus, the colon and the hash take 14 of the 35 characters, which leaves 21 for the base.
  // So 21 just fits and 22 is one too many. The last base has 31 characters in 32 bytes, to show
  // that characters are counted.
  for (const std::string& base : {std::string(21, 'b'), std::string(22, 'b'), std::string(40, 'b'),
                                  std::string("\xC3\xA9") + std::string(30, 'b')}) {
    const std::string name = controlled_room_name(base, "AB-123-456", salt);
    EXPECT_LE(count_chars(name), kMaxRoomNameChars) << base;
    // The room join cuts names to 35 characters; the issued name survives it.
    EXPECT_EQ(truncate_chars(name, kMaxRoomNameChars), name);
    // The check knows only the base left in the name, so the hash must be made from the base after
    // cutting, not from the full one.
    EXPECT_TRUE(check_room_password(name, "AB-123-456", salt)) << base;
  }
}

TEST(ManagedNames, OperatorPasswordForm) {
  // Two capital letters, then two groups of three digits, joined by dashes. Text after the last
  // group is accepted, as "ZZ-000-000extra" shows.
  for (const char* ok : {"AB-123-456", "ZZ-000-000extra"}) EXPECT_TRUE(is_operator_password_form(ok)) << ok;
  // Each entry breaks one part of the form: letter case, length, the dash, a digit or a letter out
  // of place, and no text at all.
  for (const char* bad : {"ab-123-456", "AB-123-45", "AB_123-456", "AB-12a-456", "A1-123-456", ""}) {
    EXPECT_FALSE(is_operator_password_form(bad)) << bad;
  }
}

TEST(ManagedNames, RandomHexIds) {
  const std::string a = random_hex_id(), b = random_hex_id();
  // 48 hex digits stand for 24 bytes. They are lower case here, unlike the hash in a room name.
  EXPECT_EQ(a.size(), 48u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace hostdesk::syncplay

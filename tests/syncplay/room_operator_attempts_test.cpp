// The table of operator-password attempts per source: which addresses count
// together, the per-minute limit, and what goes when the table is full.

#include "syncplay/room/room_operator_attempts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace hostdesk::syncplay {
namespace {

using namespace std::chrono_literals;

TEST(OperatorAttempts, SourceKeys) {
  struct Case {
    const char* address;
    const char* key;
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1%1", "fe80::/64"},
      {"::1", "::/64"},
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(operator_source_key(c.address), c.key) << c.address;
}

TEST(OperatorAttempts, OneIpv6SubnetSharesTheLimitForAMinute) {
  OperatorAttempts table;
  const platform::MonoTime t0{};
  // Twenty attempts from addresses all over one /64 use up its minute.
  for (std::size_t i = 0; i < kMaxOperatorAttemptsPerAddress; ++i) {
    const std::string address = fmt::format("2001:db8:1:2::{:x}", i + 1);
    ASSERT_TRUE(table.allowed(address, t0)) << i;
    table.note(address, t0);
  }
  EXPECT_FALSE(table.allowed("2001:db8:1:2:abcd::9", t0 + 59s));
  EXPECT_TRUE(table.allowed("2001:db8:1:3::1", t0 + 59s)) << "the next /64 is another source";
  EXPECT_TRUE(table.allowed("198.51.100.1", t0 + 59s));
  EXPECT_TRUE(table.allowed("2001:db8:1:2::1", t0 + 60s)) << "the minute has passed";
}

TEST(OperatorAttempts, AFullTableLetsTheOldestSourceGo) {
  OperatorAttempts table;
  const platform::MonoTime t0{};
  auto use_up = [&](const std::string& address, platform::MonoTime at) {
    for (std::size_t i = 0; i < kMaxOperatorAttemptsPerAddress; ++i) table.note(address, at);
    ASSERT_FALSE(table.allowed(address, at));
  };
  // The oldest source, then one still guessing, then the rest of the table,
  // all within one minute.
  use_up("198.51.100.1", t0);
  use_up("198.51.100.2", t0 + 2s);
  for (std::size_t i = 2; i < kMaxTrackedAddresses; ++i)
    table.note(fmt::format("10.{}.{}.1", i / 256, i % 256), t0 + 1s);
  ASSERT_EQ(table.size(), kMaxTrackedAddresses);
  // A new source makes room by dropping the one whose last attempt is oldest.
  table.note("203.0.113.9", t0 + 3s);
  EXPECT_EQ(table.size(), kMaxTrackedAddresses);
  EXPECT_FALSE(table.allowed("198.51.100.2", t0 + 3s)) << "a source still guessing keeps its count";
  EXPECT_EQ(table.size(), kMaxTrackedAddresses);
  EXPECT_TRUE(table.allowed("198.51.100.1", t0 + 4s)) << "the oldest went, and starts afresh";
  // Once the minute is over, sources past it are cleared before anyone else.
  table.note("203.0.113.10", t0 + 62s);
  EXPECT_EQ(table.size(), 2u) << "only 203.0.113.9 (59 s old) and the newcomer stay";
}

}  // namespace
}  // namespace hostdesk::syncplay

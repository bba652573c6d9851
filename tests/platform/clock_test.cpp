/*
 * Checks the hand-driven clock: advancing moves monotonic and wall time together, while setting
 * the wall time, even backwards, leaves the monotonic time alone.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using hostdesk::platform::ManualClock;

TEST(ManualClock, AdvancesBothClocksAndWallAlone) {
  ManualClock clock(hostdesk::platform::WallTime(1'700'000'000s));
  const auto mono0 = clock.now_mono();
  EXPECT_EQ(clock.wall_unix(), 1'700'000'000);
  clock.advance(1500ms);
  EXPECT_EQ(clock.now_mono() - mono0, 1500ms);
  // 1,700,000,000 s plus 1.5 s, in milliseconds.
  EXPECT_EQ(clock.wall_millis(), 1'700'000'001'500);
  EXPECT_DOUBLE_EQ(clock.wall_secs(), 1'700'000'001.5);
  clock.set_wall(hostdesk::platform::WallTime(5s));
  EXPECT_EQ(clock.wall_unix(), 5);
  EXPECT_EQ(clock.now_mono() - mono0, 1500ms);  // the monotonic clock ignores wall changes
}

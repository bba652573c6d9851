// Copies held to share sends while the relay is busy: nothing may be lost,
// overtaken or left waiting when no further packet comes.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "support/voice_packets.h"
#include "syncplay/server/outbound.h"
#include "syncplay/voice/voice_relay.h"

namespace hostdesk::syncplay {
namespace {

using namespace std::chrono_literals;

// What one seat received: (sender, sequence) of each copy, in arrival order.
struct Seat {
  OutboundQueue queue = OutboundQueue::make("test");
  SeatOpened opened;
  std::vector<std::pair<ConnId, std::uint32_t>> got;

  std::size_t take() {
    while (auto f = queue.receiver.try_pop()) {
      if (f->kind != OutFrame::Kind::voice) continue;
      const auto* p = reinterpret_cast<const unsigned char*>(f->bytes->data());
      got.emplace_back(read_be64(p + 12), read_be32(p + 20));
    }
    return got.size();
  }
  // Bounded wait until `n` copies have arrived.
  bool wait_for(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (take() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

class VoiceCopyBatching : public ::testing::Test {
 protected:
  platform::ManualClock clock;
  VoiceRelay relay{clock, 8999, VoiceConfig{}};
  std::map<ConnId, Seat> seats;

  void SetUp() override {
    for (ConnId id : {1, 2, 3, 4}) {
      auto opened = relay.open_seat(id, "r", "user" + std::to_string(id), 1);
      ASSERT_TRUE(opened.has_value());
      seats[id].opened = *opened;
      relay.attach_connection(id, std::make_shared<ConnectionSink>(seats[id].queue.sender));
    }
  }
  void talk(ConnId from, std::uint32_t seq) {
    relay.validate_and_forward(test::audio_packet(seats[from].opened, seq, "frame"),
                               FrameSource::connection(from));
  }
  static std::vector<std::pair<ConnId, std::uint32_t>> from(ConnId sender, std::uint32_t first,
                                                            std::uint32_t last) {
    std::vector<std::pair<ConnId, std::uint32_t>> v;
    for (std::uint32_t s = first; s <= last; ++s) v.emplace_back(sender, s);
    return v;
  }
};

TEST_F(VoiceCopyBatching, AQuietRelayHoldsNothing) {
  talk(1, 1);
  EXPECT_EQ(relay.held_copies(), 0u);
  for (ConnId id : {2, 3, 4}) EXPECT_EQ(seats[id].take(), 1u) << "seat " << id;
}

TEST_F(VoiceCopyBatching, HeldCopiesLeaveInOrderWithoutAnotherPacket) {
  relay.set_copy_batching(300ms, 0);
  for (std::uint32_t seq = 1; seq <= 5; ++seq) talk(1, seq);
  EXPECT_GT(relay.held_copies(), 0u);
  for (ConnId id : {2, 3, 4}) {
    ASSERT_TRUE(seats[id].wait_for(5)) << "seat " << id << " got " << seats[id].got.size();
    EXPECT_EQ(seats[id].got, from(1, 1, 5)) << "seat " << id;
  }
  EXPECT_EQ(relay.held_copies(), 0u);
  EXPECT_EQ(seats[1].take(), 0u) << "the sender gets no copy of its own";
}

TEST_F(VoiceCopyBatching, CopiesMadeAsHoldingStopsGoOutBehindTheHeldOnes) {
  relay.set_copy_batching(10s, 0);
  for (std::uint32_t seq = 1; seq <= 3; ++seq) talk(1, seq);
  EXPECT_EQ(relay.held_copies(), 9u);
  relay.set_copy_batching(10s, 1'000'000);  // the relay counts as quiet again
  talk(1, 4);
  EXPECT_EQ(relay.held_copies(), 0u);
  for (ConnId id : {2, 3, 4}) {
    seats[id].take();
    EXPECT_EQ(seats[id].got, from(1, 1, 4)) << "seat " << id;
  }
}

TEST_F(VoiceCopyBatching, TwoSendersOnTwoThreadsLoseNothingAndKeepEachOrder) {
  relay.set_copy_batching(1ms, 0);
  // Read only at the end: a connection's queue keeps its newest 128 frames.
  constexpr std::uint32_t kPackets = kMaxPendingVoiceFrames / 2;
  auto speak = [&](ConnId id) {
    for (std::uint32_t seq = 1; seq <= kPackets; ++seq) talk(id, seq);
  };
  std::thread a(speak, 1);
  std::thread b(speak, 2);
  a.join();
  b.join();
  for (ConnId id : {1, 2, 3, 4}) {
    const std::size_t expected = id <= 2 ? kPackets : 2 * kPackets;
    ASSERT_TRUE(seats[id].wait_for(expected)) << "seat " << id << " got " << seats[id].got.size();
    EXPECT_EQ(seats[id].got.size(), expected);
    std::map<ConnId, std::uint32_t> last;
    for (const auto& [sender, seq] : seats[id].got) {
      EXPECT_NE(sender, id);
      EXPECT_EQ(seq, last[sender] + 1) << "seat " << id << ", copy of " << sender;
      last[sender] = seq;
    }
  }
}

}  // namespace
}  // namespace hostdesk::syncplay

// Copies held to share sends while the relay is busy: nothing may be lost,
// overtaken or left waiting when no further packet comes.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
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

// A plain connection whose writer is parked: the relay's threads write the
// copies straight to it. Records which threads did.
class RecordingSink final : public DirectSink {
 public:
  std::size_t send_now(std::string_view bytes, int&) override {
    std::lock_guard lk(mutex_);
    written_.append(bytes);
    threads_.insert(std::this_thread::get_id());
    return bytes.size();
  }
  std::string written() {
    std::lock_guard lk(mutex_);
    return written_;
  }
  std::set<std::thread::id> threads() {
    std::lock_guard lk(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::string written_;
  std::set<std::thread::id> threads_;
};

// (sender, sequence) of each voice frame in `bytes` (marker, 16-bit length,
// packet), in order.
std::vector<std::pair<ConnId, std::uint32_t>> frames_in(std::string_view bytes) {
  std::vector<std::pair<ConnId, std::uint32_t>> got;
  while (bytes.size() >= 3) {
    const auto len = static_cast<std::size_t>(static_cast<unsigned char>(bytes[1]) << 8 |
                                              static_cast<unsigned char>(bytes[2]));
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + 3);
    got.emplace_back(read_be64(p + 12), read_be32(p + 20));
    bytes.remove_prefix(std::min(bytes.size(), 3 + len));
  }
  return got;
}

// Batches for hundreds of connections are sent in shares by several
// threads; batch after batch, each connection must still get every copy once
// and each speaker's copies in order.
TEST(VoiceCopyShares, ABatchCutIntoSharesLosesNothingAndKeepsEachOrder) {
  constexpr int kRooms = 40;  // 320 connections: three shares a batch
  constexpr std::uint32_t kPackets = kMaxPendingVoiceFrames / 2;
  platform::ManualClock clock;
  auto relay = std::make_unique<VoiceRelay>(clock, 8999, VoiceConfig{});
  relay->set_copy_batching(20ms, 0);  // several batches, each for every connection
  struct Conn {
    OutboundQueue queue = OutboundQueue::make("test");
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    SeatOpened opened;
  };
  std::map<ConnId, Conn> conns;
  for (int room = 0; room < kRooms; ++room) {
    for (int i = 0; i < 8; ++i) {
      const ConnId id = static_cast<ConnId>(room * 8 + i + 1);
      Conn& c = conns[id];
      c.queue.receiver.set_direct_sink(c.sink);
      ASSERT_FALSE(c.queue.receiver.ready_or_park());
      auto opened = relay->open_seat(id, "room" + std::to_string(room), "user" + std::to_string(id), 1);
      ASSERT_TRUE(opened.has_value());
      c.opened = *opened;
      relay->attach_connection(id, std::make_shared<ConnectionSink>(c.queue.sender));
    }
  }
  // The first two seats of every room speak, one thread each, room by room.
  auto speak = [&](int seat) {
    for (std::uint32_t seq = 1; seq <= kPackets; ++seq) {
      for (int room = 0; room < kRooms; ++room) {
        const ConnId id = static_cast<ConnId>(room * 8 + seat + 1);
        relay->validate_and_forward(test::audio_packet(conns[id].opened, seq, "frame"),
                                    FrameSource::connection(id));
      }
    }
  };
  std::thread a(speak, 0);
  std::thread b(speak, 1);
  a.join();
  b.join();

  // Ending the relay ends its batch and share threads once their sends are
  // done. A connection has then received what its sink took, followed by
  // what still waits for its writer.
  relay.reset();
  std::set<std::thread::id> senders;
  for (auto& [id, c] : conns) {
    auto got = frames_in(c.sink->written());
    while (auto f = c.queue.receiver.try_pop()) {
      if (f->kind != OutFrame::Kind::voice) continue;
      const auto* p = reinterpret_cast<const unsigned char*>(f->bytes->data());
      got.emplace_back(read_be64(p + 12), read_be32(p + 20));
    }
    const bool speaks = (id - 1) % 8 < 2;
    ASSERT_EQ(got.size(), speaks ? kPackets : 2 * kPackets) << "connection " << id;
    std::map<ConnId, std::uint32_t> last;
    for (const auto& [sender, seq] : got) {
      ASSERT_NE(sender, id);
      ASSERT_EQ(seq, last[sender] + 1) << "connection " << id << ", copy of " << sender;
      last[sender] = seq;
    }
    for (const auto& t : c.sink->threads()) senders.insert(t);
  }
  // Ending the relay sent its last batch on this thread.
  senders.erase(std::this_thread::get_id());
  EXPECT_GE(senders.size(), 2u) << "every batch was sent by the batch thread alone";
}

}  // namespace
}  // namespace hostdesk::syncplay

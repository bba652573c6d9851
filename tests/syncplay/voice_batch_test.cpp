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
#include "syncplay/server/codec.h"
#include "syncplay/server/outbound.h"
#include "syncplay/voice/voice_batch.h"
#include "syncplay/voice/voice_relay.h"

namespace hostdesk::syncplay {
namespace {

using namespace std::chrono_literals;
using Got = std::vector<std::pair<ConnId, std::uint32_t>>;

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

// (sender, sequence) of a copy.
std::pair<ConnId, std::uint32_t> copy_of(std::string_view packet) {
  const auto* p = reinterpret_cast<const unsigned char*>(packet.data());
  return {read_be64(p + 12), read_be32(p + 20)};
}

// One connection, its writer parked.
struct Conn {
  OutboundQueue queue = OutboundQueue::make("test");
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<ConnectionSink> relay_sink = std::make_shared<ConnectionSink>(queue.sender);

  Conn() {
    queue.receiver.set_direct_sink(sink);
    EXPECT_FALSE(queue.receiver.ready_or_park());
  }
  // The copies written so far (marker, 16-bit length, packet each).
  Got written() {
    Got got;
    const std::string bytes = sink->written();
    std::string_view rest = bytes;
    while (rest.size() >= 3) {
      const std::size_t len =
          static_cast<std::size_t>(static_cast<unsigned char>(rest[1]) << 8 | static_cast<unsigned char>(rest[2]));
      got.push_back(copy_of(rest.substr(3, len)));
      rest.remove_prefix(std::min(rest.size(), 3 + len));
    }
    return got;
  }
  // Everything it received once no thread writes any more: what was written,
  // then what waits for its writer.
  Got received() {
    Got got = written();
    while (auto f = queue.receiver.try_pop())
      if (f->kind == OutFrame::Kind::voice) got.push_back(copy_of(*f->bytes));
    return got;
  }
  // Bounded wait until `n` copies have been written.
  bool wait_written(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (written().size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

// Each sender's copies arrive once each, in order, and none is the
// connection's own.
void expect_each_in_order(const Got& got, ConnId self, std::size_t expected) {
  ASSERT_EQ(got.size(), expected) << "connection " << self;
  std::map<ConnId, std::uint32_t> last;
  for (const auto& [sender, seq] : got) {
    ASSERT_NE(sender, self);
    ASSERT_EQ(seq, last[sender] + 1) << "connection " << self << ", copy of " << sender;
    last[sender] = seq;
  }
}

Got from(ConnId sender, std::uint32_t first, std::uint32_t last) {
  Got v;
  for (std::uint32_t s = first; s <= last; ++s) v.emplace_back(sender, s);
  return v;
}

class VoiceCopyBatching : public ::testing::Test {
 protected:
  platform::ManualClock clock;
  std::unique_ptr<VoiceRelay> relay = std::make_unique<VoiceRelay>(clock, 8999, VoiceConfig{});
  std::map<ConnId, Conn> conns;
  std::map<ConnId, SeatOpened> opened;

  void SetUp() override {
    for (ConnId id : {1, 2, 3, 4}) {
      auto seat = relay->open_seat(id, "r", "user" + std::to_string(id), 1);
      ASSERT_TRUE(seat.has_value());
      opened[id] = *seat;
      relay->attach_connection(id, conns[id].relay_sink);
    }
  }
  void talk(ConnId from, std::uint32_t seq) {
    relay->validate_and_forward(test::audio_packet(opened[from], seq, "frame"), FrameSource::connection(from));
  }
};

TEST_F(VoiceCopyBatching, AQuietRelayHoldsNothing) {
  talk(1, 1);
  EXPECT_EQ(relay->held_connections(), 0u);
  for (ConnId id : {2, 3, 4}) EXPECT_EQ(conns[id].written(), from(1, 1, 1)) << "connection " << id;
}

TEST_F(VoiceCopyBatching, HeldCopiesLeaveInOrderWithoutAnotherPacket) {
  relay->set_copy_batching(300ms, 0);
  for (std::uint32_t seq = 1; seq <= 5; ++seq) talk(1, seq);
  EXPECT_EQ(relay->held_connections(), 3u);
  for (ConnId id : {2, 3, 4}) {
    ASSERT_TRUE(conns[id].wait_written(5)) << "connection " << id << " got " << conns[id].written().size();
    EXPECT_EQ(conns[id].written(), from(1, 1, 5)) << "connection " << id << ": one write of five copies";
  }
  EXPECT_EQ(relay->held_connections(), 0u);
  EXPECT_TRUE(conns[1].received().empty()) << "the sender gets no copy of its own";
}

TEST_F(VoiceCopyBatching, CopiesMadeAsHoldingStopsGoOutBehindTheHeldOnes) {
  relay->set_copy_batching(10s, 0);
  for (std::uint32_t seq = 1; seq <= 3; ++seq) talk(1, seq);
  EXPECT_EQ(relay->held_connections(), 3u);
  for (ConnId id : {2, 3, 4}) EXPECT_TRUE(conns[id].written().empty()) << "connection " << id;
  relay->set_copy_batching(10s, 1'000'000);  // the relay counts as quiet again
  talk(1, 4);
  EXPECT_EQ(relay->held_connections(), 0u);
  for (ConnId id : {2, 3, 4}) EXPECT_EQ(conns[id].written(), from(1, 1, 4)) << "connection " << id;
}

TEST_F(VoiceCopyBatching, TwoSendersOnTwoThreadsLoseNothingAndKeepEachOrder) {
  relay->set_copy_batching(1ms, 0);
  // A connection's queue keeps its newest 128 frames.
  constexpr std::uint32_t kPackets = kMaxPendingVoiceFrames / 2;
  auto speak = [&](ConnId id) {
    for (std::uint32_t seq = 1; seq <= kPackets; ++seq) talk(id, seq);
  };
  std::thread a(speak, 1);
  std::thread b(speak, 2);
  a.join();
  b.join();
  relay.reset();  // writes what still waits, once its threads are done
  for (ConnId id : {1, 2, 3, 4})
    expect_each_in_order(conns[id].received(), id, id <= 2 ? kPackets : 2 * kPackets);
}

// Connections due at the same moment are written in shares by several
// threads; round after round, each must still get every copy once and each
// speaker's copies in order.
TEST(VoiceCopyShares, ManyConnectionsDueAtOnceAreWrittenSideBySideLosingNothing) {
  constexpr int kConns = 320;  // three shares
  constexpr std::uint32_t kRounds = kMaxPendingVoiceFrames / 2;
  std::map<ConnId, Conn> conns;
  for (int i = 1; i <= kConns; ++i) conns[static_cast<ConnId>(i)];
  auto batch = std::make_unique<VoiceCopyBatch>(std::chrono::microseconds(2000), 0);
  // Speakers 1001 and 1002 send a copy of each round to every connection
  // at once, each on its own thread.
  auto speak = [&](ConnId speaker) {
    std::vector<VoiceCopyBatch::Copy> copies;
    for (std::uint32_t seq = 1; seq <= kRounds; ++seq) {
      for (auto& [id, c] : conns) {
        auto packet = std::make_shared<std::string>(kMinVoicePacketBytes, '\0');
        auto* p = reinterpret_cast<unsigned char*>(packet->data());
        write_be64(p + 12, speaker);
        p[20] = static_cast<unsigned char>(seq >> 24);
        p[21] = static_cast<unsigned char>(seq >> 16);
        p[22] = static_cast<unsigned char>(seq >> 8);
        p[23] = static_cast<unsigned char>(seq);
        VoiceCopyBatch::Copy copy;
        copy.sink = c.relay_sink;
        copy.bytes = std::move(packet);
        copies.push_back(std::move(copy));
      }
      batch->deliver(copies);
      std::this_thread::sleep_for(200us);
    }
  };
  std::thread a(speak, 1001);
  std::thread b(speak, 1002);
  a.join();
  b.join();
  batch.reset();
  std::set<std::thread::id> writers;
  for (auto& [id, c] : conns) {
    expect_each_in_order(c.received(), id, 2 * kRounds);
    for (const auto& t : c.sink->threads()) writers.insert(t);
  }
  // Ending the batch wrote what still waited on this thread.
  writers.erase(std::this_thread::get_id());
  EXPECT_GE(writers.size(), 2u) << "every connection was written by the batch thread alone";
}

}  // namespace
}  // namespace hostdesk::syncplay

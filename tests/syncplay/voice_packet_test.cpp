// The relay's packet path against packets sealed by an independent
// AES-256-GCM implementation (tests/data/voice/make_packets.py, run once with
// python3-cryptography): every rejection, the replay window, the copy each
// recipient receives, and the age limit of copies on a connection.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "logging/app_log.h"
#include "platform/crypto/aes_gcm.h"
#include "platform/encoding.h"
#include "support/sandbox.h"
#include "support/syncplay_test_server.h"
#include "support/voice_packets.h"
#include "syncplay/server/outbound.h"
#include "syncplay/server/server.h"
#include "syncplay/voice/voice_relay.h"

namespace hostdesk::syncplay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Bad hex records a failure and yields an empty string, so the test runs on; ASSERT cannot be used
// here because the function returns a value.
std::string unhex(std::string_view h) {
  auto b = platform::hex_decode(h);
  EXPECT_TRUE(b.has_value());
  return b ? std::string(b->begin(), b->end()) : std::string();
}

// A missing file leaves the text empty, and json::parse then throws instead of giving an empty
// table.
json fixture() {
  std::ifstream in(std::string(HOSTDESK_TEST_DATA_DIR) + "/voice/packets.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

// One seat from the fixture data together with the queue that stands in for its connection. No
// writer runs, so copies stay in the queue until frames() takes them.
struct Member {
  ConnId id = 0;
  std::uint64_t token = 0;
  VoiceKey key{};
  OutboundQueue queue = OutboundQueue::make("test");

  // Empties the queue, so a second call returns only what was queued in between.
  std::vector<OutFrame> frames() {
    std::vector<OutFrame> out;
    while (auto f = queue.receiver.try_pop()) out.push_back(std::move(*f));
    return out;
  }
};

// Each test gets its own relay, seats and clock. Time moves only through clock.advance, which
// makes log windows and queue stamps exact. The clock is declared before the relay that uses it,
// so it is destroyed after it.
class VoicePacketTest : public ::testing::Test {
 protected:
  platform::ManualClock clock;
  std::shared_ptr<VoiceRelay> relay = std::make_shared<VoiceRelay>(clock, 8999, VoiceConfig{});
  std::map<ConnId, std::unique_ptr<Member>> members;
  json data = fixture();

  void SetUp() override {
    for (const auto& s : data["seats"]) {
      auto m = std::make_unique<Member>();
      m->id = s["participant"].get<ConnId>();
      m->token = std::stoull(s["token"].get<std::string>(), nullptr, 16);
      const std::string key = unhex(s["key"].get<std::string>());
      std::copy(key.begin(), key.end(), m->key.begin());
      // The packets were sealed in advance, so the seat must take the token and key from the data
      // instead of new ones; otherwise none of them would open.
      auto opened = relay->open_seat(m->id, s["room"], "user" + std::to_string(m->id), 1,
                                     SeatSecrets{m->token, m->key});
      ASSERT_TRUE(opened.has_value());
      ASSERT_EQ(opened->token, m->token);
      relay->attach_connection(m->id, std::make_shared<ConnectionSink>(m->queue.sender));
      // Passing m->id beside std::move(m) works because the move is only a cast until the map node
      // is built, and the id lives in the heap object, which stays where it is.
      members.emplace(m->id, std::move(m));
    }
  }

  // One step past the drop-line window, so every drop of the next packet logs.
  void next_window() { clock.advance(kVoiceDropLogWindow); }
};

// One relay serves the whole table and each packet comes from connection 1, so sequences accepted
// in one case still count in the next. The order of the cases in the data is therefore part of the
// test.
TEST_F(VoicePacketTest, FixtureTableOfAcceptedForwardedAndRefusedPackets) {
  Member& a = *members.at(1);
  Member& b = *members.at(2);
  Member& c = *members.at(3);
  std::vector<json> copies_for_python;
  for (const auto& cs : data["cases"]) {
    SCOPED_TRACE(cs["name"].get<std::string>());
    // Without this step, a second case dropped on connection 1 within the same window would only
    // be counted, and the check for one more log line would fail.
    next_window();
    const std::string packet = unhex(cs["packet"].get<std::string>());
    // Either the word "forwarded" or "accepted", or else the text of the log line that the drop
    // must produce.
    const std::string expect = cs["expect"];
    const auto logged_before = test::log_count(expect);
    relay->validate_and_forward(packet, FrameSource::connection(1));

    // All three queues are drained in every case, so a stray copy is blamed on the case that made
    // it and not on a later one.
    auto to_a = a.frames();
    auto to_b = b.frames();
    auto to_c = c.frames();
    EXPECT_TRUE(to_a.empty()) << "the sender never gets its own packet";
    EXPECT_TRUE(to_c.empty()) << "another room never gets it";
    if (expect == "forwarded") {
      ASSERT_EQ(to_b.size(), 1u);
      const std::string& copy = *to_b[0].bytes;
      ASSERT_EQ(copy.size(), packet.size());
      const auto* p = reinterpret_cast<const unsigned char*>(copy.data());
      // Layout checked from here on: bytes 0-3 magic and kind, 4-11 token, 12-19 sender id, 20-27
      // sequence and value, 28-39 nonce, and from 40 the ciphertext with its tag.
      EXPECT_EQ(copy.substr(0, 4), std::string("YV\x01\x01", 4));
      EXPECT_EQ(read_be64(p + 4), b.token) << "the recipient's token";
      EXPECT_EQ(read_be64(p + 12), 1u) << "the sender's participant id";
      EXPECT_EQ(copy.substr(20, 8), packet.substr(20, 8)) << "sequence and value as sent";
      EXPECT_NE(copy.substr(28, 12), packet.substr(28, 12)) << "a fresh nonce";
      // The first 40 bytes are the associated data. As the token and nonce in them differ for the
      // recipient, the relay cannot pass on the old ciphertext; it has to seal again with b's key.
      auto opened = platform::crypto::aes256gcm_open(b.key, platform::as_bytes(copy).subspan(28, 12),
                                                     platform::as_bytes(copy).subspan(0, 40),
                                                     platform::as_bytes(copy).subspan(40));
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(platform::hex_encode(*opened), cs["plaintext"].get<std::string>());
      copies_for_python.push_back({{"key", platform::hex_encode(b.key)},
                                   {"packet", platform::hex_encode(platform::as_bytes(copy))},
                                   {"plaintext", cs["plaintext"]}});
    } else {
      EXPECT_TRUE(to_b.empty());
      // An "accepted" packet gives no copy for b, and its log count is not checked.
      if (expect != "accepted") {
        EXPECT_EQ(test::log_count(expect), logged_before + 1);
      }
    }
  }

  // The copies open with an independent implementation too.
  test::Sandbox box(false);
  const auto file = box.write("copies.json", json(copies_for_python).dump());
  const std::string cmd =
      "python3 " + std::string(HOSTDESK_TEST_DATA_DIR) + "/voice/open_packets.py " + file.string();
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // pclose comes after reading to the end of the output, so the script is not cut off while
  // writing. Only its standard output is in the message.
  ASSERT_EQ(pclose(pipe), 0) << out;
  std::istringstream lines(out);
  std::string line;
  std::size_t i = 0;
  // The script prints one hex plaintext per copy, in the order written. The check inside the loop
  // stops on extra lines before the index runs out of range; the one after it catches missing
  // lines.
  while (std::getline(lines, line)) {
    ASSERT_LT(i, copies_for_python.size());
    EXPECT_EQ(line, copies_for_python[i]["plaintext"].get<std::string>()) << "copy " << i;
    ++i;
  }
  EXPECT_EQ(i, copies_for_python.size());
}

TEST_F(VoicePacketTest, PacketLimitIsCheckedFirstAndFollowsTheSetting) {
  // The fixture's first packet is 107 bytes; a limit of 100 refuses it even
  // though everything else about it is right, and leaves its sequence unused.
  const std::string first = unhex(data["cases"][0]["packet"].get<std::string>());
  ASSERT_EQ(first.size(), 107u);
  VoiceConfig c;
  c.max_packet_bytes = 100;
  relay->update_config(c);
  next_window();
  const auto before = test::log_count("voice relay dropped a frame: larger than the packet limit");
  relay->validate_and_forward(first, FrameSource::connection(1));
  EXPECT_TRUE(members.at(2)->frames().empty());
  EXPECT_EQ(test::log_count("voice relay dropped a frame: larger than the packet limit"), before + 1);
  c.max_packet_bytes = 1200;
  relay->update_config(c);
  // The same bytes go in again. Had the refusal marked the sequence as used, the replay check
  // would now drop them and b would receive nothing.
  relay->validate_and_forward(first, FrameSource::connection(1));
  EXPECT_EQ(members.at(2)->frames().size(), 1u);
}

TEST_F(VoicePacketTest, DropLinesAreOnePerSourcePerSecondWithTheCount) {
  // 60 bytes is above the 56-byte minimum, so the wrong magic is what refuses it, not the length.
  const std::string junk(60, 'x');  // not a yv1 packet
  const std::string text = "voice relay dropped a frame: not a yv1 packet";
  next_window();
  const auto before = test::log_count(text);
  // The clock stands still during the loop, so all 50 drops fall in one window: one is logged and
  // 49 are held as a count.
  for (int i = 0; i < 50; ++i) relay->validate_and_forward(junk, FrameSource::connection(7));
  EXPECT_EQ(test::log_count(text), before + 1) << "the first drop logs, the rest are counted";
  relay->validate_and_forward(junk, FrameSource::connection(8));
  EXPECT_EQ(test::log_count(text), before + 2) << "another connection has its own window";
  clock.advance(1s);
  relay->validate_and_forward(junk, FrameSource::connection(7));
  EXPECT_EQ(test::log_count(text), before + 3);
  bool found = false;
  for (const auto& e : logging::app_log().snapshot()) {
    if (e.message.find(text) != std::string::npos && e.message.find("dropped=50") != std::string::npos)
      found = true;
  }
  EXPECT_TRUE(found) << "the line after the window carries the 49 counted drops and itself";

  // With diagnostics off nothing is logged at all.
  VoiceConfig quiet;
  quiet.diagnostics = false;
  relay->update_config(quiet);
  clock.advance(1s);
  const auto quiet_before = test::log_count(text);
  // Connection 9 has dropped nothing yet, so with diagnostics on its first drop would log at once;
  // the silence can only come from the setting.
  relay->validate_and_forward(junk, FrameSource::connection(9));
  EXPECT_EQ(test::log_count(text), quiet_before);
}

TEST_F(VoicePacketTest, CopiesOnAConnectionAgeOutAfter300ms) {
  const std::string first = unhex(data["cases"][0]["packet"].get<std::string>());
  relay->validate_and_forward(first, FrameSource::connection(1));
  const std::string second = unhex(data["cases"][2]["packet"].get<std::string>());
  // Gives the two copies different stamps, T and T + 1 ms, so that one can expire without the
  // other.
  clock.advance(1ms);
  relay->validate_and_forward(second, FrameSource::connection(1));
  auto frames = members.at(2)->frames();
  ASSERT_EQ(frames.size(), 2u);
  // Read before the frames are moved into the outbox below.
  const auto stamped = frames[0].queued_at;
  EXPECT_EQ(stamped + 1ms, frames[1].queued_at);
  Outbox box;
  for (auto& f : frames) box.push(std::move(f));
  // At exactly 300 ms the older copy is still fresh; 1 ms later the younger
  // one is past its limit and dropped.
  EXPECT_TRUE(box.pop_batch(stamped + 300ms).has_value());
  // At T + 302 ms the second copy is 301 ms old, one past the limit. It was still waiting because
  // the first pop_batch took only the older copy.
  EXPECT_FALSE(box.pop_batch(stamped + 302ms).has_value());
  EXPECT_EQ(box.take_dropped_recent(), 1u);
}

TEST_F(VoicePacketTest, ClosedConnectionIsReportedOnce) {
  const std::string text = "voice relay failed to deliver a frame: the Syncplay connection is closed";
  const auto before = test::log_count(text);
  // The recipient's writer is gone: its receiver is dropped.
  { auto gone = std::move(members.at(2)->queue.receiver); }
  // Uses cases 0, 2 and 3, three different packets, because a repeated one would be refused as a
  // replay before any delivery was tried. The clock does not move between them.
  for (int seq = 0; seq < 3; ++seq)
    relay->validate_and_forward(unhex(data["cases"][seq == 0   ? 0
                                                    : seq == 1 ? 2
                                                               : 3]["packet"]
                                          .get<std::string>()),
                                FrameSource::connection(1));
  EXPECT_EQ(test::log_count(text), before + 1);
}

// The relay keeps each room's recipients apart from the seats map; every
// change of a seat (joining, leaving, moving, a new sink, voice closing) must
// show in the very next packet.
TEST(VoiceRecipients, FollowEverySeatChange) {
  platform::ManualClock clock;
  VoiceRelay relay(clock, 8999, VoiceConfig{});
  struct Seat {
    OutboundQueue queue = OutboundQueue::make("test");
    SeatOpened opened;
    // Takes every waiting frame but counts only voice frames, so the next call starts from zero.
    std::size_t received() {
      std::size_t n = 0;
      while (auto f = queue.receiver.try_pop()) n += f->kind == OutFrame::Kind::voice;
      return n;
    }
  };
  std::map<ConnId, Seat> seats;
  // Opening an id that already has a seat moves it and may change its secrets, so the stored
  // SeatOpened is replaced each time; packets are sealed from that copy.
  auto open = [&](ConnId id, const std::string& room, bool attach = true) {
    auto opened = relay.open_seat(id, room, "user" + std::to_string(id), 1);
    ASSERT_TRUE(opened.has_value());
    seats[id].opened = *opened;
    if (attach) relay.attach_connection(id, std::make_shared<ConnectionSink>(seats[id].queue.sender));
  };
  std::uint32_t seq = 0;
  // Alice (1) talks once; what seats 2, 3 and 4 received.
  auto talk = [&]() {
    // The sequence rises with each call. A reused number would be dropped as a replay and look
    // like a recipient gone missing.
    relay.validate_and_forward(test::audio_packet(seats[1].opened, ++seq, "hello"),
                               FrameSource::connection(1));
    std::vector<std::size_t> got;
    // Slot 0 is Alice herself and must stay 0. Indexing the map also creates an entry for seat 4
    // before it is opened, which simply reads as 0.
    for (ConnId id : {1, 2, 3, 4}) got.push_back(seats[id].received());
    return got;
  };
  using Got = std::vector<std::size_t>;

  open(1, "r");
  open(2, "r");
  open(3, "s");
  EXPECT_EQ(talk(), (Got{0, 1, 0, 0}));
  open(3, "r");  // carol moves into alice's room
  EXPECT_EQ(talk(), (Got{0, 1, 1, 0}));
  EXPECT_EQ(relay.members_of_room("r"), (std::vector<ConnId>{1, 2, 3}));
  EXPECT_TRUE(relay.remove_seat(2));
  EXPECT_EQ(talk(), (Got{0, 0, 1, 0}));
  open(4, "r", false);  // dave's seat has no sink yet
  EXPECT_EQ(talk(), (Got{0, 0, 1, 0}));
  relay.attach_connection(4, std::make_shared<ConnectionSink>(seats[4].queue.sender));
  // Dave receives 1 and not 2: the copy made while his seat had no sink was not kept for him.
  EXPECT_EQ(talk(), (Got{0, 0, 1, 1}));
  open(3, "s");  // carol moves away again; her new seat starts without a sink
  relay.attach_connection(3, std::make_shared<ConnectionSink>(seats[3].queue.sender));
  EXPECT_EQ(talk(), (Got{0, 0, 0, 1}));
  EXPECT_EQ(relay.seats_per_room(), (std::map<std::string, std::uint64_t>{{"r", 2}, {"s", 1}}));
  // Covers both rooms and returns the ids in ascending order; 2 is absent because that seat was
  // removed earlier.
  EXPECT_EQ(relay.close_all_seats(), (std::vector<ConnId>{1, 3, 4}));
  // Alice still seals with her old token, but without a seat it reaches nobody.
  EXPECT_EQ(talk(), (Got{0, 0, 0, 0}));
  EXPECT_TRUE(relay.members_of_room("r").empty());
  EXPECT_TRUE(relay.seats_per_room().empty());
}

TEST(VoiceReplayWindow, Sequences) {
  struct Step {
    std::uint32_t seq;
    bool accepted;
  };
  // The window spans 64 sequences ending at the newest. With 101 newest, 38 (63 behind) is
  // accepted once and 37 (64 behind) is refused. Distance is taken modulo 2^32, so 0 follows
  // 0xFFFFFFFF. In the third run the jump to 110 puts 10 out of reach, while 47 is still inside
  // and 46 is not.
  const std::vector<std::vector<Step>> runs = {
      {{100, true}, {100, false}, {101, true}, {101 - 63, true}, {101 - 63, false}, {101 - 64, false}},
      {{0xFFFFFFFFu, true}, {0, true}, {0xFFFFFFFFu, false}, {1, true}},
      {{10, true}, {110, true}, {10, false}, {109, true}, {46, false}, {47, true}},
      // Exactly 2^31 away counts as old.
      {{0, true}, {0x80000000u, false}, {0x7FFFFFFFu, true}},
  };
  for (std::size_t r = 0; r < runs.size(); ++r) {
    // Each run needs a new window, since the steps build on each other and the first sequence is
    // accepted whatever its value.
    ReplayWindow w;
    for (std::size_t i = 0; i < runs[r].size(); ++i)
      EXPECT_EQ(w.accept(runs[r][i].seq), runs[r][i].accepted) << "run " << r << " step " << i;
  }
}

TEST(VoiceHeader, ParseRules) {
  // Fills in only the magic and the token and leaves the rest zero, as the header parser needs no
  // valid seal. The length must be at least 12 to hold both.
  auto make = [](std::size_t len, std::string magic, std::uint64_t token) {
    std::string p(len, '\0');
    std::copy(magic.begin(), magic.end(), p.begin());
    write_be64(reinterpret_cast<unsigned char*>(p.data()) + 4, token);
    return p;
  };
  // 56 is the smallest packet: a 40-byte header and a 16-byte GCM tag around an empty plaintext.
  // The result is the token, here 9.
  EXPECT_EQ(parse_yv1_header(make(56, "YV\x01", 9)), std::optional<std::uint64_t>(9));
  EXPECT_EQ(parse_yv1_header(make(1200, std::string("YV\x01\x07", 4), 9)), std::optional<std::uint64_t>(9))
      << "the kind byte is not looked at";
  // Each refused packet breaks one rule only: one byte too short, one byte over 1200, a wrong
  // third byte, a wrong first byte, and a zero token.
  EXPECT_FALSE(parse_yv1_header(make(55, "YV\x01", 9)));
  EXPECT_FALSE(parse_yv1_header(make(1201, "YV\x01", 9)));
  EXPECT_FALSE(parse_yv1_header(make(56, "YV\x02", 9)));
  EXPECT_FALSE(parse_yv1_header(make(56, "ZV\x01", 9)));
  EXPECT_FALSE(parse_yv1_header(make(56, "YV\x01", 0)));
}

}  // namespace
}  // namespace hostdesk::syncplay

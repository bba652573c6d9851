// Voice in rooms over real sockets: a server started the way the
// application starts it, voice switched on by the apply step with limits
// from the settings, extension clients on loopback that join, talk, change
// rooms and leave, and limits changed while they are connected.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "logging/app_log.h"
#include "orchestrator/default_server.h"
#include "platform/crypto/aes_gcm.h"
#include "platform/crypto/random.h"
#include "platform/encoding.h"
#include "support/line_client.h"
#include "support/syncplay_test_server.h"
#include "support/wait_for.h"
#include "syncplay/room/room_server.h"
#include "syncplay/voice/voice_relay.h"

namespace hostdesk::syncplay {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// One frame read off the socket: a line (without CR LF) or a voice packet.
struct Frame {
  bool voice = false;
  std::string bytes;
};

// The watchdog's State line for a client that never sent one: no seek and
// no forced-update counters (a State the client's own actions caused has
// one or the other).
bool periodic_state(const json& j) {
  if (j.size() != 1 || !j.contains("State")) return false;
  const json& state = j["State"];
  return !state.contains("ignoringOnTheFly") && state.contains("playstate") &&
         state["playstate"].value("doSeek", true) == false;
}

class VoiceClient {
 public:
  VoiceClient(std::uint16_t port, std::string user, std::string room) : c_(port), user_(std::move(user)) {
    json hello = {{"username", user_},
                  {"room", {{"name", room}}},
                  {"version", "1.2.255"},
                  {"realversion", "1.7.3"},
                  {"features", {{"corvanith", {{"protocol", 1}}}}}};
    EXPECT_TRUE(c_.send_line(json{{"Hello", hello}}.dump()));
    EXPECT_TRUE(next_ext("hello_reply_never_matches", 2s, /*hello=*/true));
  }

  std::optional<Frame> next(std::chrono::milliseconds timeout = 5s) {
    auto first = c_.read_bytes(1, timeout);
    if (!first) return std::nullopt;
    if (static_cast<unsigned char>((*first)[0]) == 0x1E) {
      auto len = c_.read_bytes(2, timeout);
      if (!len) return std::nullopt;
      const std::size_t n =
          (static_cast<unsigned char>((*len)[0]) << 8) | static_cast<unsigned char>((*len)[1]);
      auto p = c_.read_bytes(n, timeout);
      if (!p) return std::nullopt;
      return Frame{true, *p};
    }
    auto rest = c_.read_line(timeout);
    if (!rest) return std::nullopt;
    std::string line = *first + *rest;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return Frame{false, line};
  }

  // The payload of the next {"Corvanith":{name:...}} line; other lines are
  // skipped (and kept in `seen`). With `hello`, waits for the Hello reply.
  std::optional<json> next_ext(std::string_view name, std::chrono::milliseconds timeout = 5s,
                               bool hello = false) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = next(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!f) return std::nullopt;
      if (f->voice) {
        voice.push_back(f->bytes);
        continue;
      }
      json j = json::parse(f->bytes);
      if (hello && j.contains("Hello")) return j;
      if (j.contains("Corvanith") && j["Corvanith"].contains(name)) return j["Corvanith"][name];
      seen.push_back(std::move(j));
    }
    return std::nullopt;
  }

  // The next voice packet (lines in between are kept in `seen`).
  std::optional<std::string> next_voice(std::chrono::milliseconds timeout = 5s) {
    if (!voice.empty()) {
      auto v = voice.front();
      voice.erase(voice.begin());
      return v;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = next(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!f) return std::nullopt;
      if (f->voice) return f->bytes;
      seen.push_back(json::parse(f->bytes));
    }
    return std::nullopt;
  }

  // The next line with this top-level key.
  std::optional<json> wait_line(std::string_view key, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = next(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!f) return std::nullopt;
      if (f->voice) {
        voice.push_back(f->bytes);
        continue;
      }
      json j = json::parse(f->bytes);
      if (j.contains(key)) return j;
    }
    return std::nullopt;
  }

  // The first frame within `wait` that is not the server's periodic State
  // line, as text; none when only those came. The watchdog sends that line
  // to every room member once a second on a real timer (its first tick at
  // start may also land after a login when the machine is busy), so any
  // quiet period can hold one; anything else is a fault.
  std::optional<std::string> unexpected_frame(std::chrono::milliseconds wait = 300ms) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto f = next(left);
      if (!f) return std::nullopt;
      if (f->voice) return "voice packet of " + std::to_string(f->bytes.size()) + " bytes";
      if (!periodic_state(json::parse(f->bytes))) return f->bytes;
    }
  }

  void ext(std::string_view name, const json& payload) {
    EXPECT_TRUE(c_.send_line(json{{"Corvanith", {{name, payload}}}}.dump()));
  }
  void line(const json& j) { EXPECT_TRUE(c_.send_line(j.dump())); }
  void send_voice(const std::string& packet) {
    std::string f;
    f.push_back(static_cast<char>(0x1E));
    f.push_back(static_cast<char>(packet.size() >> 8));
    f.push_back(static_cast<char>(packet.size() & 0xff));
    EXPECT_TRUE(c_.send(f + packet));
  }

  // Joins voice; the voiceJoined answer.
  json join(json payload = {{"version", 1}, {"mux", true}}) {
    ext("voiceJoin", payload);
    auto j = next_ext("voiceJoined");
    EXPECT_TRUE(j.has_value()) << user_;
    return j.value_or(json());
  }

  std::vector<json> seen;
  std::vector<std::string> voice;

 private:
  test::LineClient c_;
  std::string user_;
};

std::string seal(const json& joined, std::uint32_t seq, std::string_view plaintext, std::uint8_t kind = 1) {
  auto key = platform::base64_decode(joined["key"].get<std::string>());
  EXPECT_TRUE(key && key->size() == 32);
  std::string h(40, '\0');
  auto* p = reinterpret_cast<unsigned char*>(h.data());
  p[0] = 0x59;
  p[1] = 0x56;
  p[2] = 1;
  p[3] = kind;
  write_be64(p + 4, std::stoull(joined["token"].get<std::string>(), nullptr, 16));
  p[20] = static_cast<unsigned char>(seq >> 24);
  p[21] = static_cast<unsigned char>(seq >> 16);
  p[22] = static_cast<unsigned char>(seq >> 8);
  p[23] = static_cast<unsigned char>(seq);
  platform::crypto::random_fill(std::span(p + 28, 12));
  auto sealed = platform::crypto::aes256gcm_seal(*key, platform::as_bytes(h).subspan(28, 12),
                                                 platform::as_bytes(h), platform::as_bytes(plaintext));
  return h + std::string(sealed->begin(), sealed->end());
}

std::optional<std::string> open(const json& joined, const std::string& packet) {
  auto key = platform::base64_decode(joined["key"].get<std::string>());
  auto b = platform::as_bytes(packet);
  auto r = platform::crypto::aes256gcm_open(*key, b.subspan(28, 12), b.subspan(0, 40), b.subspan(40));
  if (!r) return std::nullopt;
  return std::string(r->begin(), r->end());
}

json notice(std::string_view reason, std::string_view message) {
  return {{"message", message}, {"reason", reason}};
}

class VoiceRooms : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto start = orchestrator::default_start_server(io_.get_executor(), clock_);
    auto r = start(0, RoomConfig::placeholder(), orchestrator::ServerStartContext{});
    ASSERT_TRUE(r.has_value()) << r.error();
    server_ = std::move(*r);
    limits.seats = 2;
    limits.activity_per_sec = 3;
    limits.app_id = "1234567890123456789";
    server_->apply_voice(true, limits);
  }
  void TearDown() override {
    if (server_) server_->stop();
    server_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::uint16_t port() const { return server_->port(); }
  RoomServer& rooms() { return *server_->room_server(); }

  platform::ManualClock clock_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<orchestrator::RunningServer> server_;
  orchestrator::VoiceLimits limits;
};

TEST_F(VoiceRooms, JoinTalkAndLeave) {
  VoiceClient alice(port(), "alice", "r");
  VoiceClient bob(port(), "bob", "r");

  const json a = alice.join();
  for (const char* key :
       {"appId", "channels", "clockRate", "codec", "key", "lobbyId", "lobbySecret", "mux", "participantId",
        "port", "provider", "ptime", "room", "token", "transport", "username", "version", "wsPath"})
    EXPECT_TRUE(a.contains(key)) << key;
  EXPECT_EQ(a.size(), 18u);
  EXPECT_EQ(a["appId"], "1234567890123456789");
  EXPECT_EQ(a["port"], port());
  EXPECT_EQ(a["room"], "r");
  EXPECT_EQ(a["username"], "alice");
  EXPECT_EQ(a["transport"], "yv1");
  EXPECT_EQ(a["wsPath"], "/corvanith/voice");
  EXPECT_EQ(a["key"].get<std::string>().size(), 44u);
  EXPECT_EQ(a["lobbySecret"].get<std::string>().size(), 32u);
  const std::string token = a["token"];
  EXPECT_EQ(token.size(), 16u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(a["participantId"].get<std::string>().starts_with("c"));

  auto peers = alice.next_ext("voicePeers");
  ASSERT_TRUE(peers);
  EXPECT_EQ((*peers)["self"], a["participantId"]);
  EXPECT_EQ((*peers)["peers"].size(), 1u);

  const json b = bob.join();
  EXPECT_EQ(b["lobbyId"], a["lobbyId"]) << "one lobby per room";
  EXPECT_EQ(b["lobbySecret"], a["lobbySecret"]);
  EXPECT_NE(b["token"], a["token"]);
  for (VoiceClient* c : {&alice, &bob}) {
    auto p = c->next_ext("voicePeers");
    ASSERT_TRUE(p);
    ASSERT_EQ((*p)["peers"].size(), 2u);
    EXPECT_LT((*p)["peers"][0]["participantId"].get<std::string>(),
              (*p)["peers"][1]["participantId"].get<std::string>());
    EXPECT_EQ((*p)["room"], "r");
  }

  // Audio from alice reaches bob, resealed for him; alice gets nothing back.
  alice.send_voice(seal(a, 1, "hello bob"));
  auto copy = bob.next_voice();
  ASSERT_TRUE(copy);
  EXPECT_EQ(read_be64(reinterpret_cast<const unsigned char*>(copy->data()) + 4),
            std::stoull(b["token"].get<std::string>(), nullptr, 16));
  EXPECT_EQ(open(b, *copy), "hello bob");
  EXPECT_FALSE(open(a, *copy)) << "sealed with bob's key only";

  // Speaking updates go to the other voice members.
  alice.ext("voiceActivity", {{"speaking", true}});
  auto act = bob.next_ext("voiceActivity");
  ASSERT_TRUE(act);
  EXPECT_EQ(*act, (json{{"participantId", a["participantId"]}, {"speaking", true}, {"username", "alice"}}));

  alice.ext("voiceLeave", nullptr);
  EXPECT_EQ(alice.next_ext("voiceClosed"), notice("left", "You left voice chat"));
  auto after = bob.next_ext("voicePeers");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["peers"].size(), 1u);

  // Her old token no longer counts: a frame with it is dropped.
  alice.send_voice(seal(a, 2, "gone"));
  alice.ext("voiceLeave", nullptr);  // not in voice: nothing comes back
  EXPECT_EQ(bob.unexpected_frame(), std::nullopt);
  EXPECT_EQ(alice.unexpected_frame(), std::nullopt);
}

TEST_F(VoiceRooms, SeatsFullRoomChangeVersionsAndReplacement) {
  VoiceClient alice(port(), "alice", "r");
  VoiceClient bob(port(), "bob", "r");
  VoiceClient carol(port(), "carol", "r");
  VoiceClient dave(port(), "dave", "s");
  alice.join();
  bob.join();
  carol.ext("voiceJoin", {{"version", 1}});
  EXPECT_EQ(carol.next_ext("voiceClosed"), notice("full", "This room's voice chat is full"));
  dave.join();  // another room has its own seats

  // Refused versions; the existing seat is untouched.
  for (const json& payload :
       {json{{"version", 2}}, json{{"version", "1"}}, json::object(), json{{"version", -1}}}) {
    carol.ext("voiceJoin", payload);
    EXPECT_EQ(carol.next_ext("voiceClosed"), notice("version", "This voice version is not supported"))
        << payload.dump();
  }

  // A second join replaces the seat without counting against the limit.
  bob.ext("voiceJoin", {{"version", 1}, {"mux", true}});
  EXPECT_EQ(bob.next_ext("voiceClosed"), notice("replaced", "Voice chat reconnected"));
  auto again = bob.next_ext("voiceJoined");
  ASSERT_TRUE(again);

  // Bob moves to room s: his seat closes and alice is told.
  bob.line({{"Set", {{"room", {{"name", "s"}}}}}});
  EXPECT_EQ(bob.next_ext("voiceClosed"), notice("room", "You changed rooms"));
  bool one_left = false;
  for (int i = 0; i < 3 && !one_left; ++i) {
    auto p = alice.next_ext("voicePeers");
    ASSERT_TRUE(p);
    one_left = (*p)["peers"].size() == 1;
  }
  EXPECT_TRUE(one_left);
  carol.join();  // a seat is free again
  EXPECT_EQ(rooms().voice_relay()->seats_per_room(),
            (std::map<std::string, std::uint64_t>{{"r", 2}, {"s", 1}}));
}

TEST_F(VoiceRooms, LimitsComeFromTheSettingsAndChangeLive) {
  VoiceClient alice(port(), "alice", "r");
  VoiceClient bob(port(), "bob", "r");
  const json a = alice.join();
  const json b = bob.join();

  // Speaking updates: 3 per second and seat; a repeat sends nothing but counts.
  alice.ext("voiceActivity", {{"speaking", true}});
  alice.ext("voiceActivity", {{"speaking", true}});
  alice.ext("voiceActivity", {{"speaking", false}});
  alice.ext("voiceActivity", {{"speaking", true}});  // the fourth within the second: dropped
  auto first = bob.next_ext("voiceActivity");
  auto second = bob.next_ext("voiceActivity");
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["speaking"], true);
  EXPECT_EQ((*second)["speaking"], false);
  EXPECT_FALSE(bob.next_ext("voiceActivity", 300ms));
  clock_.advance(1s);
  alice.ext("voiceActivity", {{"speaking", true}});
  auto third = bob.next_ext("voiceActivity");
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["speaking"], true);

  // A new bitrate reaches every client in a services line.
  limits.bitrate = 64000;
  server_->apply_voice(true, limits);
  for (VoiceClient* c : {&alice, &bob}) {
    auto voice = c->next_ext("voice");
    ASSERT_TRUE(voice);
    EXPECT_EQ((*voice)["maxBitrate"], 64000);
    EXPECT_EQ((*voice)["maxParticipants"], 2);
    EXPECT_EQ((*voice)["enabled"], true);
  }

  // A lower packet limit applies to the next packet; it is not published.
  limits.packet_bytes = 100;
  server_->apply_voice(true, limits);
  alice.send_voice(seal(a, 10, std::string(60, 'x')));  // 116 bytes
  alice.send_voice(seal(a, 11, "small"));               // 61 bytes
  auto copy = bob.next_voice();
  ASSERT_TRUE(copy);
  EXPECT_EQ(open(b, *copy), "small");
  EXPECT_FALSE(alice.next_ext("voice", 300ms)) << "the packet limit alone sends no services line";

  // More seats per room: a third member fits now.
  limits.seats = 3;
  server_->apply_voice(true, limits);
  VoiceClient carol(port(), "carol", "r");
  carol.join();
}

TEST_F(VoiceRooms, VoiceOffAndVanillaCloseEverySeat) {
  VoiceClient alice(port(), "alice", "r");
  VoiceClient bob(port(), "bob", "s");
  VoiceClient carol(port(), "carol", "s");
  alice.join();
  bob.join();
  carol.join();

  server_->apply_voice(false, limits);
  for (VoiceClient* c : {&alice, &bob, &carol})
    EXPECT_EQ(c->next_ext("voiceClosed"), notice("disabled", "voice disabled on this server"));
  auto voice = alice.next_ext("voice");
  ASSERT_TRUE(voice);
  EXPECT_EQ(*voice, (json{{"enabled", false}, {"message", "voice disabled on this server"}}));
  alice.ext("voiceJoin", {{"version", 1}});
  EXPECT_EQ(alice.next_ext("voiceClosed"), notice("disabled", "voice disabled on this server"));

  // Back on; then vanilla mode closes the seats with its own notice.
  server_->apply_voice(true, limits);
  alice.join();
  {
    auto lock = rooms().lock();
    RoomConfig c = rooms().config();
    c.vanilla_mode = true;
    rooms().apply_settings(c);
  }
  EXPECT_EQ(alice.next_ext("voiceClosed"), notice("vanilla", "Voice chat is off in vanilla Syncplay mode"));
  server_->apply_voice(false, limits);
  {
    auto lock = rooms().lock();
    EXPECT_EQ(rooms().voice_relay(), nullptr);
    EXPECT_EQ(rooms().voice_descriptor_json(),
              (json{{"enabled", false}, {"message", "voice disabled on this server"}}));
  }
}

TEST_F(VoiceRooms, AnyFrameOnTheConnectionClaimsTheSink) {
  VoiceClient alice(port(), "alice", "r");
  VoiceClient bob(port(), "bob", "r");
  const json a = alice.join();
  const json b = bob.join({{"version", 1}});  // no mux: no sink yet
  alice.send_voice(seal(a, 1, "lost"));
  EXPECT_FALSE(bob.next_voice(300ms)) << "no sink: the copy is discarded";
  // A frame carrying another member's token is dropped, yet it attaches
  // bob's own seat to his connection.
  bob.send_voice(seal(a, 5, "not bob's"));
  bob.line({{"List", nullptr}});
  ASSERT_TRUE(bob.wait_line("List"));
  alice.send_voice(seal(a, 2, "now"));
  auto copy = bob.next_voice();
  ASSERT_TRUE(copy);
  EXPECT_EQ(open(b, *copy), "now");
}

// A burst of tampered packets on one connection: the first drop is logged at
// once, and the count of the rest within the second, by the connection's own
// timer, without any later packet to carry it.
TEST_F(VoiceRooms, ADropBurstsLastCountIsLoggedWithinTheSecond) {
  VoiceClient alice(port(), "alice", "r");
  const json a = alice.join();
  const std::string text = "voice relay dropped a frame: authentication failed";
  const auto before = test::log_messages_starting(text).size();
  std::string tampered = seal(a, 1, "hello");
  tampered.back() = static_cast<char>(tampered.back() ^ 1);
  for (int i = 0; i < 300; ++i) alice.send_voice(tampered);
  alice.line({{"List", nullptr}});
  ASSERT_TRUE(alice.wait_line("List"));  // every frame before it has been handled
  auto lines = test::log_messages_starting(text);
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_TRUE(lines.back().ends_with(" dropped=1")) << lines.back();
  clock_.advance(1s);
  ASSERT_TRUE(test::wait_for([&] { return test::log_messages_starting(text).size() == before + 2; }));
  lines = test::log_messages_starting(text);
  EXPECT_TRUE(lines.back().ends_with(" dropped=299")) << lines.back();
  // Quiet from then on: no further line.
  clock_.advance(1s);
  alice.line({{"List", nullptr}});
  ASSERT_TRUE(alice.wait_line("List"));
  EXPECT_EQ(test::log_messages_starting(text).size(), before + 2);
}

}  // namespace
}  // namespace hostdesk::syncplay

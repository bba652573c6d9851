// The legacy voice WebSocket over loopback: the token checks, claiming the
// seat's sink, the message size limit, and the writer with its bounded queue.

#include "syncplay/voice/voice_socket.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "platform/crypto/aes_gcm.h"
#include "platform/crypto/random.h"
#include "platform/http/server.h"
#include "platform/ws/socket.h"
#include "support/line_client.h"
#include "support/syncplay_test_server.h"
#include "support/wait_for.h"
#include "syncplay/server/server.h"
#include "syncplay/voice/voice_relay.h"

namespace hostdesk::syncplay {
namespace {

namespace asio = boost::asio;
namespace ws = platform::ws;
using namespace std::chrono_literals;

// Drives the legacy voice route from both ends: clients connect over loopback, while the test
// thread also calls the relay behind the route directly. seal builds the packets that go in and
// open decrypts what comes out; audio sealed with one member's key comes back under the receiver's
// key. The fixture opens seats for alice and bob and runs the server on two threads, while the
// test thread blocks on futures. Socket traffic is handled on those threads, so tests poll the
// relay's sink, the log or the connection count before relying on an effect. The last test runs
// the queue alone on its own io_context.
std::string seal(std::uint64_t token, const VoiceKey& key, std::uint32_t seq, std::string_view plaintext,
                 std::uint8_t kind = 1) {
  // The header is 40 bytes and starts zeroed, so the bytes not written below stay zero.
  std::string h(40, '\0');
  auto* p = reinterpret_cast<unsigned char*>(h.data());
  p[0] = 0x59;
  p[1] = 0x56;
  p[2] = 1;
  p[3] = kind;
  write_be64(p + 4, token);
  // Only the low 16 bits of seq are stored, high byte first: 5000 is 0x1388, giving 0x13 at offset
  // 22 and 0x88 at 23. A value above 65535 would wrap.
  p[23] = static_cast<unsigned char>(seq);
  p[22] = static_cast<unsigned char>(seq >> 8);
  // The 12-byte nonce fills the header's tail, offsets 28 to 39. It must be written before
  // sealing, because the whole header, nonce included, is the additional authenticated data.
  platform::crypto::random_fill(std::span(p + 28, 12));
  auto sealed = platform::crypto::aes256gcm_seal(key, platform::as_bytes(h).subspan(28, 12),
                                                 platform::as_bytes(h), platform::as_bytes(plaintext));
  return h + std::string(sealed->begin(), sealed->end());
}

// Splits a packet as seal lays it out: nonce at 28, header of 40 bytes as authenticated data, then
// ciphertext with its tag. The packet must hold at least 40 bytes for these subspans to be valid.
// A wrong key or a changed header byte gives nullopt, so comparing the result with the expected
// text also checks who the packet was sealed for.
std::optional<std::string> open(const VoiceKey& key, const std::string& packet) {
  auto b = platform::as_bytes(packet);
  auto r = platform::crypto::aes256gcm_open(key, b.subspan(28, 12), b.subspan(0, 40), b.subspan(40));
  if (!r) return std::nullopt;
  return std::string(r->begin(), r->end());
}

// Parameters, not lambda captures: these tasks outlive the statement that starts them.
asio::awaitable<void> accept(std::shared_ptr<platform::http::Server> server,
                             asio::ip::tcp::acceptor& acceptor) {
  // The coroutine holds its own share of the server, but the acceptor is only a reference and must
  // outlive the loop.
  co_await server->accept_loop(acceptor);
}
asio::awaitable<void> stop(std::shared_ptr<platform::http::Server> server) { co_await server->stop(1s); }

class VoiceSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slot->relay = relay;
    platform::http::Router r;
    r.get("/corvanith/voice", voice_socket_route(slot));
    server = platform::http::Server::create(std::make_shared<const platform::http::Router>(std::move(r)));
    acceptor.open(asio::ip::tcp::v4());
    // Port 0 lets the system pick a free port; the real number is known only after the bind and is
    // read back below.
    acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, accept(server, acceptor), asio::detached);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    // Two members of room r: alice (participant 1) on a Syncplay-style
    // queue, bob (participant 2) who will use the legacy socket.
    auto a = relay->open_seat(1, "r", "alice", 1);
    auto b = relay->open_seat(2, "r", "bob", 1);
    // A fatal failure here skips the test body, but TearDown still runs and joins the threads
    // started above.
    ASSERT_TRUE(a && b);
    alice = *a;
    bob = *b;
  }
  void TearDown() override {
    // The server is stopped while the io threads still run, since they have to carry the stop
    // coroutine. Only then is the io_context stopped and the threads joined, so no handler touches
    // a fixture member during destruction.
    asio::co_spawn(io, stop(server), asio::use_future).wait_for(5s);
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  // An upgraded client socket with this query.
  std::optional<ws::Socket> connect(const std::string& query) {
    // The closure holds the captures, not the coroutine frame. It stays valid because get() blocks
    // until the coroutine has finished.
    auto go = [this, query]() -> asio::awaitable<std::optional<ws::Socket>> {
      asio::ip::tcp::socket s(io);
      co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
      auto r = co_await ws::connect(platform::http::make_tcp_stream(std::move(s)), "127.0.0.1",
                                    "/corvanith/voice" + query,
                                    ws::Limits{.max_message = 4096, .max_frame = 16384});
      if (!r) {
        // The ASSERT macros expand to a plain return, which a coroutine does not allow, so the
        // failure is recorded by hand.
        ADD_FAILURE() << r.error();
        co_return std::nullopt;
      }
      co_return std::move(*r);
    };
    return asio::co_spawn(io, go(), asio::use_future).get();
  }
  // Runs a coroutine lambda on the io threads and blocks until it ends, which also keeps f and its
  // captures alive. Call it from the test thread: an io thread would block itself while waiting.
  template <class F>
  auto run(F f) {
    return asio::co_spawn(io, f(), asio::use_future).get();
  }
  Result<ws::Message> read(ws::Socket& s) {
    auto go = [&s]() -> asio::awaitable<Result<ws::Message>> { co_return co_await s.read(); };
    return run(go);
  }
  // A failed ASSERT here marks the test as failed but returns only from this helper; the caller
  // goes on.
  void send(ws::Socket& s, std::string bytes) {
    auto go = [&s, bytes]() -> asio::awaitable<Result<void>> { co_return co_await s.send_binary(bytes); };
    ASSERT_TRUE(run(go));
  }

  // The status line and body of a plain GET upgrade request.
  std::string raw_status(const std::string& query, bool upgrade = true) {
    test::LineClient c(port);
    std::string req =
        "GET /corvanith/voice" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close, Upgrade\r\n";
    if (upgrade)
      req +=
          "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    req += "\r\n";
    c.send(req);
    std::string rest;
    c.wait_closed(3s, &rest);
    auto status = rest.substr(0, rest.find("\r\n"));
    // In "HTTP/1.1 401 ..." the code starts at offset 9, and the body follows the blank line, so a
    // refusal reads as "401 Voice token required".
    return status.substr(9, 3) + " " + rest.substr(rest.find("\r\n\r\n") + 4);
  }

  // Declared before the relay, which is constructed from it. Time moves only when a test advances
  // it.
  platform::ManualClock clock;
  std::shared_ptr<VoiceRelay> relay = std::make_shared<VoiceRelay>(clock, 8999, VoiceConfig{});
  std::shared_ptr<VoiceSlot> slot = std::make_shared<VoiceSlot>();
  asio::io_context io;
  // Keeps io.run() from returning when no handler is pending; TearDown releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  asio::ip::tcp::acceptor acceptor{io};
  std::shared_ptr<platform::http::Server> server;
  std::uint16_t port = 0;
  SeatOpened alice;
  SeatOpened bob;
};

TEST_F(VoiceSocketTest, TokenChecks) {
  const std::string bob_t = token_text(bob.token);
  std::string upper = bob_t;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // A token text made only of digits is unchanged by toupper and would still be valid, so the
  // uppercase case is added only when a letter is present.
  const bool has_letter = upper != bob_t;
  struct Case {
    std::string query;
    std::string want;
  };
  // Missing, empty, wrong-length, all-zero and non-hex tokens count as no token. A well-formed one
  // that names no seat, made by flipping the lowest bit of bob's, is rejected instead.
  std::vector<Case> cases = {
      {"", "401 Voice token required"},
      {"?t=", "401 Voice token required"},
      {"?t=" + bob_t.substr(1), "401 Voice token required"},
      {"?t=" + bob_t + "0", "401 Voice token required"},
      {"?t=0000000000000000", "401 Voice token required"},
      {"?t=00000000000000zz", "401 Voice token required"},
      {"?t=" + token_text(bob.token ^ 1), "401 Voice token rejected"},
  };
  if (has_letter) cases.push_back({"?t=" + upper, "401 Voice token required"});
  for (const auto& c : cases) EXPECT_EQ(raw_status(c.query), c.want) << c.query;

  // A closed seat's token is rejected; with voice off the route says so
  // before it looks at the token.
  relay->remove_seat(1);
  EXPECT_EQ(raw_status("?t=" + token_text(alice.token)), "401 Voice token rejected");
  // The fixture still owns the relay, so this empties only the slot. The changed answer shows that
  // the route consults the slot for each request.
  slot->relay.reset();
  EXPECT_EQ(raw_status("?t=" + bob_t), "404 voice disabled on this server");
  EXPECT_EQ(raw_status("?t=garbage"), "404 voice disabled on this server");
}

TEST_F(VoiceSocketTest, ClaimingTheSinkAndGivingItBack) {
  auto alice_q = OutboundQueue::make("alice");
  relay->attach_connection(1, std::make_shared<ConnectionSink>(alice_q.sender));
  auto s = connect("?t=" + token_text(bob.token));
  ASSERT_TRUE(s);

  // A text message and a frame with a foreign token change nothing.
  auto text = [&]() -> asio::awaitable<Result<void>> { co_return co_await s->send_text("hi"); };
  ASSERT_TRUE(run(text));
  send(*s, seal(alice.token, alice.key, 1, "not mine"));

  // Before bob's socket claims the seat, alice's audio is discarded for him.
  relay->validate_and_forward(seal(alice.token, alice.key, 10, "lost"), FrameSource::connection(1));
  // A kind-2 packet claims the seat.
  send(*s, seal(bob.token, bob.key, 1, std::string(1, '\0'), 2));
  // The claim is made on an io thread after send returns. Without this wait "probe" could be
  // forwarded before bob has a sink, and the read below would find nothing.
  ASSERT_TRUE(test::wait_for([&] { return relay->sink_of(2).first == 2; }));
  relay->validate_and_forward(seal(alice.token, alice.key, 11, "probe"), FrameSource::connection(1));
  auto m = read(*s);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->kind, ws::Kind::binary);
  // This is the first message on the socket, so "lost" was not kept for later delivery.
  EXPECT_EQ(open(bob.key, m->data), "probe");

  // Bob's audio over the socket reaches alice's connection.
  send(*s, seal(bob.token, bob.key, 2, "from the socket"));
  ASSERT_TRUE(test::wait_for([&] { return !alice_q.receiver.empty(); }));
  auto f = alice_q.receiver.try_pop();
  ASSERT_TRUE(f);
  EXPECT_EQ(open(alice.key, *f->bytes), "from the socket");

  // A frame on bob's Syncplay connection takes the sink back.
  auto bob_q = OutboundQueue::make("bob");
  // Bob sends nothing on this connection; attaching it is enough for alice's next packet to land
  // in bob_q. Delivery happens within validate_and_forward, so try_pop needs no wait.
  relay->attach_connection(2, std::make_shared<ConnectionSink>(bob_q.sender));
  relay->validate_and_forward(seal(alice.token, alice.key, 5000, "to the connection"),
                              FrameSource::connection(1));
  auto g = bob_q.receiver.try_pop();
  ASSERT_TRUE(g);
  EXPECT_EQ(open(bob.key, *g->bytes), "to the connection");

  // Closing the socket leaves the seat in voice.
  auto close = [&]() -> asio::awaitable<Result<void>> { co_return co_await s->close(); };
  run(close);
  EXPECT_TRUE(relay->seat_room(2).has_value());
  EXPECT_EQ(relay->sink_of(2).first, 1) << "the connection holds it; the socket's end leaves it";
}

TEST_F(VoiceSocketTest, TwoSocketsTheLastSenderWins) {
  auto s1 = connect("?t=" + token_text(bob.token));
  auto s2 = connect("?t=" + token_text(bob.token));
  ASSERT_TRUE(s1 && s2);
  send(*s1, seal(bob.token, bob.key, 1, std::string(1, '\0'), 2));
  ASSERT_TRUE(test::wait_for([&] { return relay->sink_of(2).first == 2; }));
  // Both sockets report kind 2, so only the second value tells one claim from the next.
  const auto first_claim = relay->sink_of(2).second;
  send(*s2, seal(bob.token, bob.key, 2, std::string(1, '\0'), 2));
  ASSERT_TRUE(test::wait_for([&] { return relay->sink_of(2).second != first_claim; }));
  std::uint32_t seq = 100;
  auto copies_on = [&](ws::Socket& s) {
    relay->validate_and_forward(seal(alice.token, alice.key, seq++, "x"), FrameSource::connection(1));
    return read(s);
  };
  auto m = copies_on(*s2);
  ASSERT_TRUE(m);
  EXPECT_EQ(open(bob.key, m->data), "x");
  // s1 closes; the sink stays with s2.
  auto close = [&]() -> asio::awaitable<Result<void>> { co_return co_await s1->close(); };
  run(close);
  const auto held = relay->sink_of(2);
  // Waits until the server has dropped one of its two connections, so the sink is compared after
  // s1 has ended there.
  ASSERT_TRUE(test::wait_for([&] { return server->open_connections() == 1; }));
  EXPECT_EQ(relay->sink_of(2), held) << "the other socket's close leaves the sink";
  auto n = copies_on(*s2);
  ASSERT_TRUE(n);
  EXPECT_EQ(open(bob.key, n->data), "x");
}

TEST_F(VoiceSocketTest, OversizedMessageEndsTheSession) {
  // The log is shared by tests in one process, so checks compare against a count taken beforehand.
  const auto before = test::log_count("voice relay legacy WebSocket failed");
  auto s = connect("?t=" + token_text(bob.token));
  ASSERT_TRUE(s);
  // One byte over the 1200-byte limit.
  send(*s, std::string(1201, 'x'));
  EXPECT_TRUE(
      test::wait_for([&] { return test::log_count("voice relay legacy WebSocket failed") == before + 1; }));
  EXPECT_TRUE(test::wait_for([&] { return server->open_connections() == 0; })) << "the server side is closed";
}

// The legacy socket's own drops: one line at once, the rest of the burst
// counted and logged when the second ends by the socket's own timer; a
// client that just goes (no Close frame) is a DEBUG line, not an ERROR.
TEST_F(VoiceSocketTest, DropBurstAndAPlainCloseAreLoggedInMeasure) {
  const std::string mismatch = "voice relay dropped a legacy WebSocket frame: token mismatch";
  const std::string failed = "voice relay legacy WebSocket failed";
  const std::string plain = "voice relay legacy WebSocket closed without a Close frame";
  const auto mismatches = test::log_messages_starting(mismatch).size();
  const auto failures = test::log_count(failed);
  const auto plains = test::log_count(plain);
  {
    test::LineClient c(port);
    ASSERT_TRUE(c.send("GET /corvanith/voice?t=" + token_text(bob.token) +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    ASSERT_TRUE(c.read_line_containing("HTTP/1.1 101"));
    // 300 masked binary frames, each a packet of alice's (not this socket's token).
    std::string frames;
    auto add_frame = [&frames](const std::string& packet) {
      // Lengths up to 125 fit the frame's second byte; 126 and 127 announce a longer length field.
      // The foreign packet is 40 + 9 + 16 = 65 bytes.
      ASSERT_LT(packet.size(), 126u);
      frames.push_back(static_cast<char>(0x82));
      frames.push_back(static_cast<char>(0x80 | packet.size()));
      frames.append(4, '\0');  // a zero mask leaves the payload as it is
      frames += packet;
    };
    const std::string foreign = seal(alice.token, alice.key, 1, "not bob's");
    for (int i = 0; i < 300; ++i) add_frame(foreign);
    // Then one of bob's own: once it has claimed the seat, all 300 are handled.
    add_frame(seal(bob.token, bob.key, 1, std::string(1, '\0'), 2));
    ASSERT_TRUE(c.send(frames));
    ASSERT_TRUE(test::wait_for([&] { return relay->sink_of(2).first == 2; }));
    // The clock has not moved, so the first drop is logged and the other 299 are only counted.
    EXPECT_EQ(test::log_messages_starting(mismatch).size(), mismatches + 1);
    clock.advance(1s);
    ASSERT_TRUE(test::wait_for([&] {
      const auto lines = test::log_messages_starting(mismatch);
      return lines.size() == mismatches + 2 && lines.back().ends_with(" dropped=299");
    })) << test::log_messages_starting(mismatch).back();
    c.close();  // a plain TCP close: no Close frame
  }
  ASSERT_TRUE(test::wait_for([&] { return test::log_count(plain) == plains + 1; }));
  EXPECT_EQ(test::log_count(failed), failures);
}

TEST(LegacyVoiceQueue, KeepsTheNewest128) {
  LegacyVoiceQueue q;
  // 130 pushes into a queue of 128 evict "0" and "1", yet each push still returns true.
  for (int i = 0; i < 130; ++i) ASSERT_TRUE(q.push(std::make_shared<const std::string>(std::to_string(i))));
  EXPECT_EQ(q.size(), kMaxLegacyVoiceBacklog);
  EXPECT_EQ(q.dropped(), 2u);
  asio::io_context io;
  auto first = asio::co_spawn(io, q.pop(), asio::use_future);
  io.run();
  auto p = first.get();
  ASSERT_TRUE(p);
  EXPECT_EQ(**p, "2") << "the two oldest went first";
  q.close();
  EXPECT_FALSE(q.push(std::make_shared<const std::string>("late")));
  // run() returned for lack of work and left the context stopped; without restart the next run()
  // would return at once.
  io.restart();
  auto end = asio::co_spawn(io, q.pop(), asio::use_future);
  io.run();
  // 127 packets were still queued at the close, so closing discards the backlog instead of
  // draining it.
  EXPECT_FALSE(end.get().has_value());
}

}  // namespace
}  // namespace hostdesk::syncplay

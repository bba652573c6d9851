// Syncplay over a WebSocket on the shared port, next to a plain TCP client
// in the same room.

#include "syncplay/mux/ws_bridge.h"

#include <fmt/format.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mux_fixture.h"
#include "platform/runtime/pipe.h"
#include "platform/ws/socket.h"
#include "support/line_client.h"
#include "support/syncplay_test_server.h"
#include "support/test_ca.h"

namespace hostdesk::syncplay::test_mux {
namespace {

using nlohmann::json;
namespace ws = platform::ws;

using test::hello;

class WsBridge : public MuxServer {
 protected:
  test::IoThreads client_io_{1};
};

TEST_F(WsBridge, ExchangesChatBothWays) {
  start();
  test::LineClient tcp(port());
  ASSERT_TRUE(tcp.send_line(hello("bob", "lobby")));
  ASSERT_TRUE(tcp.read_line_containing("\"Hello\""));
  std::atomic<bool> web_chatted{false};
  std::thread bob([&] {
    auto line = tcp.read_line_containing("hi from the web", 20s);
    web_chatted = line.has_value();
    tcp.send_line(json{{"Chat", "hi from tcp"}}.dump());
  });
  // JSON is built outside the coroutine (g++ 12 mishandles braced lists there).
  const std::string ann = hello("ann", "lobby");
  const std::string lines = json{{"Chat", "hi from the web"}}.dump() + "\n" +
                            json{{"State", {{"playstate", {{"position", 3.0}, {"paused", false}}}}}}.dump();
  auto outcome = client_io_.run([&]() -> asio::awaitable<std::string> {
    asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    co_await sock.async_connect({asio::ip::address_v4::loopback(), port()},
                                asio::redirect_error(asio::use_awaitable, ec));
    auto s = co_await ws::connect(platform::http::make_tcp_stream(std::move(sock)), host(), "/corvanith/ws");
    if (!s) co_return std::string("upgrade: ") + s.error();
    if (!co_await s->send_text(ann)) co_return std::string("send");
    if (!co_await s->send_text(lines)) co_return std::string("send");
    // bob's chat and the server's State lines come in no fixed order.
    bool state_seen = false;
    bool chat_seen = false;
    for (int i = 0; i < 100; ++i) {
      auto m = co_await s->read();
      if (!m) co_return std::string("read: ") + m.error();
      if (m->kind == ws::Kind::close) co_return std::string("closed");
      if (m->data.find("\"State\"") != std::string::npos) state_seen = true;
      if (m->data.find("hi from tcp") != std::string::npos) chat_seen = true;
      if (state_seen && chat_seen) {
        co_await s->close();
        co_return std::string("");
      }
    }
    co_return std::string(chat_seen ? "no State line" : "no chat from bob");
  }());
  bob.join();
  EXPECT_EQ(outcome, "");
  EXPECT_TRUE(web_chatted);
}

// The voice size check refuses the packet (its own ERROR line) and ends the
// client-to-server direction, which ends the connection.
constexpr const char* kVoiceSizeRefused =
    "voice relay refused to write a frame whose size is outside 56..=1200";

TEST_F(WsBridge, TooShortVoicePacketEndsTheConnection) {
  start();
  const std::string ann = hello("ann", "lobby");
  const std::uint64_t mark = test::last_log_seq();
  auto outcome = client_io_.run([&]() -> asio::awaitable<std::string> {
    asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
    co_await sock.async_connect({asio::ip::address_v4::loopback(), port()}, asio::use_awaitable);
    auto s = co_await ws::connect(platform::http::make_tcp_stream(std::move(sock)), host(), "/corvanith/ws");
    if (!s) co_return std::string("upgrade: ") + s.error();
    if (!co_await s->send_text(ann)) co_return std::string("send");
    if (!co_await s->send_binary(std::string(55, 'v'))) co_return std::string("send");
    for (int i = 0; i < 50; ++i) {
      auto m = co_await s->read();
      if (!m || m->kind == ws::Kind::close) co_return std::string("");
    }
    co_return std::string("still open");
  }());
  EXPECT_EQ(outcome, "");
  EXPECT_EQ(test::log_count_since(kVoiceSizeRefused, mark), 1u) << "the size check ended it";
}

// Messages past the route's bounds end the connection: a Text message over
// 256 KiB is refused by the WebSocket reader (close status 1009), a Binary
// one over the largest voice packet by the voice size check.
TEST_F(WsBridge, OversizedMessagesEndTheConnection) {
  start();
  const std::string ann = hello("ann", "lobby");
  struct Row {
    ws::Kind kind;
    std::size_t size;
    std::uint16_t close_code;   // what the client is told
    std::size_t size_refusals;  // ERROR lines of the voice size check
  } rows[] = {
      {ws::Kind::text, 256 * 1024 + 1, 1009, 0},
      {ws::Kind::binary, 1201, 0, 1},
  };
  for (const auto& row : rows) {
    const std::string payload(row.size, 'm');
    const std::uint64_t mark = test::last_log_seq();
    auto outcome = client_io_.run([&]() -> asio::awaitable<std::string> {
      asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
      co_await sock.async_connect({asio::ip::address_v4::loopback(), port()}, asio::use_awaitable);
      ws::Limits limits;
      limits.max_message = 1 << 20;
      auto s = co_await ws::connect(platform::http::make_tcp_stream(std::move(sock)), host(), "/corvanith/ws",
                                    limits);
      if (!s) co_return std::string("upgrade: ") + s.error();
      if (!co_await s->send(ws::Message(row.kind, payload))) co_return std::string("send");
      for (int i = 0; i < 50; ++i) {
        auto m = co_await s->read();
        if (!m) co_return std::string("read: ") + m.error();
        if (m->kind == ws::Kind::close) co_return "closed " + std::to_string(m->code);
      }
      co_return std::string("still open");
    }());
    EXPECT_EQ(outcome, "closed " + std::to_string(row.close_code)) << row.size;
    EXPECT_EQ(test::log_count_since(kVoiceSizeRefused, mark), row.size_refusals) << row.size;
  }
  // A Text message of several lines just under the bound is taken.
  std::string many;
  while (many.size() < 200 * 1024)
    many += R"({"List":null})"
            "\n";
  auto outcome = client_io_.run([&]() -> asio::awaitable<std::string> {
    asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
    co_await sock.async_connect({asio::ip::address_v4::loopback(), port()}, asio::use_awaitable);
    auto s = co_await ws::connect(platform::http::make_tcp_stream(std::move(sock)), host(), "/corvanith/ws");
    if (!s) co_return std::string("upgrade: ") + s.error();
    if (!co_await s->send_text(ann + "\n" + many)) co_return std::string("send");
    for (int i = 0; i < 100; ++i) {
      auto m = co_await s->read();
      if (!m) co_return std::string("read: ") + m.error();
      if (m->kind == ws::Kind::close) co_return std::string("closed");
      if (m->data.find("\"List\"") != std::string::npos) co_return std::string("");
    }
    co_return std::string("no List answer");
  }());
  EXPECT_EQ(outcome, "");
}

// The short window between the router's start and the server handing it its
// connection entry.
TEST_F(WsBridge, AnswersStartingUntilTheServerIsReady) {
  hold_slot_ = true;
  start();
  ASSERT_TRUE(release_slot_);
  const std::string upgrade =
      "GET /corvanith/ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  auto r = test::raw_request(port(), upgrade);
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, "The server is starting");
  EXPECT_FALSE(r.headers.has("Content-Type"));
  EXPECT_FALSE(r.headers.has("Upgrade"));
  release_slot_();
  test::RawConnection c(port());
  c.send(upgrade);
  EXPECT_NE(c.read_until("\r\n\r\n").find("HTTP/1.1 101 "), std::string::npos);
}

// A WebSocket client on a blocking socket, plain or inside TLS, that can
// make ordinary HTTP requests on its connection before it upgrades.
class RawWsClient {
 public:
  RawWsClient(std::uint16_t port, const std::string* ca_pem) : c_(port) {
    if (ca_pem) error_ = c_.start_tls(*ca_pem, "127.0.0.1", "http/1.1");
  }
  const std::string& error() const { return error_; }

  // GET /corvanith/info on the connection; its status line. Once answered,
  // the connection has been accepted.
  std::string info() {
    if (!c_.send("GET /corvanith/info HTTP/1.1\r\nHost: x\r\n\r\n")) return "send failed";
    auto status = c_.read_line();
    std::size_t length = 0;
    for (auto l = c_.read_line(); l && *l != "\r\n"; l = c_.read_line())
      if (l->starts_with("Content-Length: ")) length = std::stoul(l->substr(16));
    if (!status || !c_.read_bytes(length)) return "no answer";
    return *status;
  }
  std::string upgrade() {
    if (!c_.send("GET /corvanith/ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                 "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"))
      return "send failed";
    auto status = c_.read_line();
    for (auto l = c_.read_line(); l && *l != "\r\n"; l = c_.read_line()) {
    }
    return status.value_or("no answer");
  }
  // One masked Text message (under 64 KiB).
  bool send_text(const std::string& text) {
    std::string f = {'\x81'};
    if (text.size() < 126) {
      f += static_cast<char>(0x80 | text.size());
    } else {
      f += {'\xfe', static_cast<char>(text.size() >> 8), static_cast<char>(text.size() & 0xff)};
    }
    const char mask[4] = {'\x11', '\x22', '\x33', '\x44'};
    f.append(mask, 4);
    for (std::size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
    return c_.send(f);
  }
  struct Frame {
    unsigned opcode = 0;
    std::string payload;
  };
  // The server's next frame (never masked); none when the wait ends first.
  std::optional<Frame> read_frame(std::chrono::milliseconds limit = 5s) {
    auto head = c_.read_bytes(2, limit);
    if (!head) return std::nullopt;
    std::size_t n = static_cast<unsigned char>((*head)[1]) & 0x7f;
    if (n == 126) {
      auto ext = c_.read_bytes(2);
      if (!ext) return std::nullopt;
      n = static_cast<unsigned char>((*ext)[0]) << 8 | static_cast<unsigned char>((*ext)[1]);
    } else if (n == 127) {
      return std::nullopt;  // the server's lines here are far shorter
    }
    auto body = c_.read_bytes(n);
    if (!body) return std::nullopt;
    return Frame{static_cast<unsigned char>((*head)[0]) & 0x0fu, std::move(*body)};
  }
  // Reads until a Text message holds `needle`.
  bool read_text_containing(std::string_view needle) {
    for (int i = 0; i < 20; ++i) {
      auto f = read_frame();
      if (!f || f->opcode == 8) return false;
      if (f->payload.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  // Reads until the server's Close frame; the Text messages before it go to
  // `texts`. False when none came.
  bool read_to_close(std::string* texts) {
    for (int i = 0; i < 20; ++i) {
      auto f = read_frame();
      if (!f) return false;
      if (f->opcode == 8) return true;
      *texts += f->payload;
    }
    return false;
  }

 private:
  test::LineClient c_;
  std::string error_;
};

// The Hello limit runs from the accept of the connection the upgrade came on,
// over plain HTTP and HTTPS alike: the time spent on HTTP requests first
// counts, the upgrade does not restart it.
TEST_F(WsBridge, HelloLimitRunsFromTheAcceptOfTheConnection) {
  test::TestCa ca;
  const auto cert = ca.issue({"localhost"}, {"127.0.0.1"});
  tls::TlsState tls_state;
  tls::ParsedCertificate parsed;
  parsed.host = "localhost";
  parsed.names = {"localhost"};
  parsed.chain_pem = cert.chain_pem;
  parsed.key_pem = cert.key_pem;
  ASSERT_TRUE(tls::install_certificate(tls_state, parsed, false));
  certificates_ = tls_state.cell;
  start();
  const std::string ca_pem = ca.cert_pem();
  const std::string closed_line = "Syncplay connection closed: no Hello within the time limit";
  // Counted by sequence number: run after other cases in one process, the
  // ring is full and older lines of the same text leave it meanwhile.
  const auto log_from = test::last_log_seq();

  struct Clients {
    std::unique_ptr<RawWsClient> silent;   // upgrades at 10 s, never says Hello
    std::unique_ptr<RawWsClient> in_time;  // upgrades and says Hello at 29 s
    std::unique_ptr<RawWsClient> late;     // upgrades and says Hello at 31 s
  };
  std::vector<std::pair<std::string, Clients>> transports;
  for (bool tls : {false, true}) {
    Clients c;
    for (auto* slot : {&c.silent, &c.in_time, &c.late}) {
      *slot = std::make_unique<RawWsClient>(port(), tls ? &ca_pem : nullptr);
      ASSERT_EQ((*slot)->error(), "");
      ASSERT_EQ((*slot)->info(), "HTTP/1.1 200 OK\r\n");
    }
    transports.emplace_back(tls ? "https" : "http", std::move(c));
  }

  clock_.advance(10s);
  for (auto& [name, c] : transports)
    ASSERT_EQ(c.silent->upgrade(), "HTTP/1.1 101 Switching Protocols\r\n") << name;
  clock_.advance(19s);  // 29 s after the accept
  for (auto& [name, c] : transports) {
    EXPECT_FALSE(c.silent->read_frame(300ms)) << name << ": closed before its time";
    ASSERT_EQ(c.in_time->upgrade(), "HTTP/1.1 101 Switching Protocols\r\n") << name;
    ASSERT_TRUE(c.in_time->send_text(hello("in-time-" + name)));
    EXPECT_TRUE(c.in_time->read_text_containing("\"Hello\"")) << name;
  }
  clock_.advance(2s);  // 31 s after the accept
  for (auto& [name, c] : transports) {
    std::string texts;
    EXPECT_TRUE(c.silent->read_to_close(&texts)) << name;
    ASSERT_EQ(c.late->upgrade(), "HTTP/1.1 101 Switching Protocols\r\n") << name;
    c.late->send_text(hello("late-" + name));
    EXPECT_TRUE(c.late->read_to_close(&texts)) << name;
    EXPECT_EQ(texts.find("\"Hello\""), std::string::npos) << name << ": the late Hello was answered";
  }
  EXPECT_TRUE(test::wait_for([&] { return test::log_count_since(closed_line, log_from) == 4; }))
      << test::log_count_since(closed_line, log_from);
  auto rs = room();
  auto lock = rs->lock();
  EXPECT_EQ(rs->clients().size(), 2u);  // the two that said Hello in time
}

// The writer towards a WebSocket client, fed straight through its queue; the
// queue is filled before the client connects, so the writer finds it all
// waiting at once.
class WsClientWriter : public ::testing::Test {
 protected:
  struct Received {
    std::vector<std::string> texts;
    std::vector<std::string> voice;
    bool closed = false;
    bool voice_before_text = false;
  };

  // Serves one WebSocket whose writer drains `rx`, and reads it to the end.
  Received run(OutboundReceiver rx) {
    auto slot = std::make_shared<std::optional<OutboundReceiver>>(std::move(rx));
    platform::http::Router r;
    r.get("/w", [slot, this](platform::http::Request& req) -> asio::awaitable<platform::http::Response> {
      co_return ws::upgrade(req, {}, [slot, this](ws::Socket s) -> asio::awaitable<void> {
        co_await mux::ws_client_writer(s, std::move(**slot), clock_);
      });
    });
    test::LoopbackHttpServer server(io_, std::move(r));
    return io_.run([port = server.port()]() -> asio::awaitable<Received> {
      Received got;
      asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
      co_await sock.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
      auto s = co_await ws::connect(platform::http::make_tcp_stream(std::move(sock)),
                                    "127.0.0.1:" + std::to_string(port), "/w");
      if (!s) co_return got;
      for (;;) {
        auto m = co_await s->read();
        if (!m) break;
        if (m->kind == ws::Kind::close) {
          got.closed = true;
          break;
        }
        if (m->kind == ws::Kind::text) {
          if (!got.voice.empty()) got.voice_before_text = true;
          got.texts.push_back(m->data);
        } else if (m->kind == ws::Kind::binary) {
          got.voice.push_back(m->data);
        }
      }
      co_return got;
    }());
  }

  static std::string packet(int n) { return fmt::format("{:0>60}", n); }

  platform::ManualClock clock_;
  test::IoThreads io_{2};
};

// Lines and voice frames queued together: every line goes, in order and
// ahead of the voice; of the voice only the newest 128 are kept.
TEST_F(WsClientWriter, EveryLineGoesFirstAndVoiceIsCapped) {
  const auto dropped_logs = test::log_count("voice frames dropped for a WebSocket client");
  auto q = OutboundQueue::make("ws client");
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(q.sender.push(OutFrame::voice(packet(i), clock_.now_mono())));
    ASSERT_TRUE(q.sender.push(OutFrame::line(fmt::format("{{\"Chat\":\"line {}\"}}", i))));
  }
  q.sender = OutboundSender();  // the last sender gone: the writer drains, then ends
  auto got = run(std::move(q.receiver));
  ASSERT_EQ(got.texts.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(got.texts[i], fmt::format("{{\"Chat\":\"line {}\"}}", i));
  EXPECT_FALSE(got.voice_before_text);
  ASSERT_EQ(got.voice.size(), kMaxPendingVoiceFrames);
  EXPECT_EQ(got.voice.front(), packet(300 - static_cast<int>(kMaxPendingVoiceFrames)));
  EXPECT_EQ(got.voice.back(), packet(299));
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(test::log_count("voice frames dropped for a WebSocket client"), dropped_logs + 1);
}

TEST_F(WsClientWriter, VoicePastItsAgeIsDroppedWhenItsTurnComes) {
  auto q = OutboundQueue::make("ws client");
  ASSERT_TRUE(q.sender.push(OutFrame::voice(packet(1), clock_.now_mono())));
  ASSERT_TRUE(q.sender.push(OutFrame::voice(packet(2), clock_.now_mono())));
  clock_.advance(kMaxVoiceFrameAge);
  ASSERT_TRUE(q.sender.push(OutFrame::voice(packet(3), clock_.now_mono())));
  clock_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(q.sender.push(OutFrame::voice(packet(4), clock_.now_mono())));
  q.sender = OutboundSender();
  auto got = run(std::move(q.receiver));
  EXPECT_EQ(got.voice, (std::vector<std::string>{packet(3), packet(4)}));
  EXPECT_TRUE(got.closed);
}

// A close goes out after the lines before it; waiting voice and anything
// queued behind it never do.
TEST_F(WsClientWriter, CloseEndsAfterTheLinesBeforeIt) {
  auto q = OutboundQueue::make("ws client");
  ASSERT_TRUE(q.sender.push(OutFrame::voice(packet(1), clock_.now_mono())));
  ASSERT_TRUE(q.sender.push(OutFrame::line("before")));
  ASSERT_TRUE(q.sender.send_close());
  q.sender.push(OutFrame::line("after"));
  auto got = run(std::move(q.receiver));
  EXPECT_EQ(got.texts, (std::vector<std::string>{"before"}));
  EXPECT_TRUE(got.voice.empty());
  EXPECT_TRUE(got.closed);
}

TEST(Pipe, BoundedBothWaysAndEnds) {
  test::IoThreads io(2);
  auto result = io.run([]() -> asio::awaitable<std::string> {
    auto [a, b] = platform::make_pipe(16);
    auto ex = co_await asio::this_coro::executor;
    auto big = std::string(1000, 'p');
    auto writer = [&a, big]() -> asio::awaitable<void> {
      co_await a.write_all(big);
      a.shutdown_send();
    };
    asio::co_spawn(ex, writer(), asio::detached);
    std::string got;
    char buf[64];
    for (;;) {
      auto n = co_await b.read_some(buf, sizeof buf);
      if (n == 0) break;
      if (n > 16) co_return std::string("more than the bound at once");
      got.append(buf, n);
    }
    if (got != big) co_return std::string("lost bytes");
    b.close();
    if (co_await a.write_all("x")) co_return std::string("write after close");
    co_return std::string("");
  }());
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace hostdesk::syncplay::test_mux

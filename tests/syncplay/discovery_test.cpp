/*
 * Checks which UDP datagrams LAN discovery answers, how often, and with what reply. Some tests
 * call the address check, the rate window and build_reply directly; others run a responder on its
 * own thread and talk to it through loopback sockets. In exchange(), a request from a second
 * socket follows the datagrams under test, and its reply shows that the earlier ones have been
 * dealt with. The room server is shared with the responder thread, so tests lock it before
 * changing its settings.
 */
#include "syncplay/discovery/discovery.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "support/wait_for.h"
#include "syncplay/room/room_server.h"

namespace hostdesk::syncplay::discovery {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(LanDiscovery, SourceRule) {
  const struct {
    const char* address;
    bool lan;
  } cases[] = {
      {"192.168.1.20", true},
      {"10.255.0.1", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.15.0.1", false},
      {"172.32.0.1", false},
      {"169.254.10.1", true},
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"8.8.8.8", false},
      {"100.64.0.1", false},
      {"192.169.0.1", false},
      {"0.0.0.0", false},
      {"::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"fc00::1", true},
      {"fdff::1", true},
      {"fe00::1", false},
      {"2001:db8::1", false},
      {"::", false},
      {"::ffff:192.168.0.5", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:127.0.0.1", true},
      {"::192.168.0.5", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_lan_source(asio::ip::make_address(c.address)), c.lan) << c.address;
  }
}

TEST(LanDiscovery, RateWindow) {
  platform::ManualClock clock;
  RateWindow window(clock.now_mono());
  // Twelve requests within half a second: ten answered.
  int answered = 0;
  for (int i = 0; i < 12; ++i) {
    // The requests arrive at 40, 80, up to 480 ms after the window was made, so all twelve fall in
    // its first second.
    clock.advance(40ms);
    answered += window.allow(clock.now_mono()) ? 1 : 0;
  }
  EXPECT_EQ(answered, 10);
  // 1.2 s after the first of them a new window starts.
  clock.advance(1200ms - 12 * 40ms + 40ms);
  // The clock now stands at 480 + 760 = 1240 ms. This request opens the new window and counts
  // towards it, so nine more make ten and the eleventh is refused, all at the same instant.
  EXPECT_TRUE(window.allow(clock.now_mono()));
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(window.allow(clock.now_mono()));
  EXPECT_FALSE(window.allow(clock.now_mono()));
}

class UdpPeer {
 public:
  // The port is left at zero, so the system picks a free one. Each peer thus has its own port, and
  // replies to one never land in the other's socket.
  UdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~UdpPeer() { ::close(fd_); }
  void send(std::uint16_t port, std::string_view bytes) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Gives nullopt on a timeout or a socket error. With 0 ms it only looks at what has already
  // arrived, which lets a caller drain the socket without waiting.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = 10s) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buf[2048];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    // An empty datagram comes back as an empty string, not as nullopt; one longer than the buffer
    // would be cut to 2048 bytes.
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
};

// A responder on an ephemeral loopback port, run on a thread of its own.
class Responding {
 public:
  explicit Responding(const platform::Clock& clock) : server_(std::make_shared<RoomServer>(clock)) {
    // Port 0 asks for a free port, and the number really bound is read back from the responder.
    // The socket is bound by then, so datagrams sent before the thread gets going wait in it.
    auto responder = start(io_.get_executor(), 0, "00112233445566778899aabbccddeeff", server_, clock);
    if (!responder) throw std::runtime_error("no responder");
    port_ = responder->port;
    asio::co_spawn(io_, std::move(responder->task), asio::detached);
    // The task is spawned before the thread starts; otherwise run() could find no work and return
    // at once.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Responding() {
    // The task keeps waiting for datagrams, so run() would not return by itself: stop first, then
    // join. The thread must be joined before the members it uses are destroyed.
    io_.stop();
    thread_.join();
  }

  // Sends the datagrams from one peer, then a valid request from another,
  // and returns the first peer's replies once the second peer's reply is in:
  // the responder works in arrival order and loopback delivers at once, so
  // nothing for the first peer can still be on its way.
  std::vector<std::string> exchange(const std::vector<std::string>& datagrams) {
    for (const auto& d : datagrams) peer_.send(port_, d);
    // The marker is itself a valid request and uses up one reply of the current rate window. If
    // that window were already full, the wait below would time out.
    marker_.send(port_, R"({"corvanith":"discover"})");
    EXPECT_TRUE(marker_.receive()) << "no reply to the marker";
    std::vector<std::string> replies;
    while (auto r = peer_.receive(0ms)) replies.push_back(*r);
    return replies;
  }

  asio::io_context io_;
  std::shared_ptr<RoomServer> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  UdpPeer peer_;
  UdpPeer marker_;
};

class DiscoveryOnLoopback : public ::testing::Test {
 protected:
  // Must be declared before r_, whose responder thread keeps reading this clock: it is built first
  // and destroyed last. These tests never advance it, so all requests of one test share a single
  // window of ten replies.
  platform::ManualClock clock_;
  Responding r_{clock_};
  std::shared_ptr<RoomServer>& server_ = r_.server_;
  std::uint16_t& port_ = r_.port_;
  UdpPeer& peer_ = r_.peer_;
  asio::io_context& io_ = r_.io_;
  std::vector<std::string> exchange(const std::vector<std::string>& d) { return r_.exchange(d); }
};

TEST_F(DiscoveryOnLoopback, AnswersWithoutCertificate) {
  peer_.send(port_, R"({"corvanith":"discover"})");
  auto reply = peer_.receive();
  ASSERT_TRUE(reply);
  // Compared as text, so the order of the keys counts too. The port is the one the responder was
  // bound to, and tls is null as no LAN info has been set.
  EXPECT_EQ(*reply,
            fmt::format(R"({{"corvanith":"server","port":{},"server":"CorvanithHostdesk",)"
                        R"("serverId":"00112233445566778899aabbccddeeff","tls":null,"version":"2.1.3"}})",
                        port_));
}

TEST_F(DiscoveryOnLoopback, CertificateNamesInTls) {
  {
    // The lock is dropped at the end of the block, before the request is sent, because the
    // responder thread works with the same server.
    auto lock = server_->lock();
    server_->set_lan_info(LanInfo{"home.example.org", {"192.168.1.20:8999"}, "nas.local"});
  }
  peer_.send(port_, R"({"corvanith":"discover"})");
  auto reply = peer_.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(*reply)["tls"],
            json::parse(R"({"lan":["192.168.1.20:8999"],"lanName":"nas.local","name":"home.example.org"})"));
}

TEST_F(DiscoveryOnLoopback, OnlyExactRequestsAreAnswered) {
  // The request is 24 bytes long, so this pads it to 600, or 602 with the two leading spaces added
  // below. It is answered, while long_object, with 29 + 600 + 2 = 631 bytes of valid JSON, is not:
  // trailing blanks do no harm, a long value does.
  const std::string padded_ok = R"({"corvanith":"discover"})" + std::string(600 - 24, ' ');
  const std::string long_object = R"({"corvanith":"discover","x":")" + std::string(600, 'a') + "\"}";
  const std::vector<std::string> ignored = {
      R"({"Corvanith":"discover"})",
      R"({"corvanith":"Discover"})",
      R"({"corvanith":["discover"]})",
      R"("discover")",
      R"({"corvanith":"discover"} {"corvanith":"discover"})",
      "not json",
      long_object,
  };
  EXPECT_TRUE(exchange(ignored).empty());
  // An extra key and blanks around the object are accepted. With the two markers this test makes
  // four valid requests, well within the ten of one window.
  EXPECT_EQ(exchange({R"({"corvanith":"discover","x":1})", "  " + padded_ok}).size(), 2u);
}

// Stands still for the first `frozen_reads` monotonic reads, then jumps two
// seconds: the window moves exactly between two known datagrams.
class SteppingClock final : public platform::Clock {
 public:
  explicit SteppingClock(int frozen_reads) : frozen_reads_(frozen_reads) {}
  platform::MonoTime now_mono() const override {
    // fetch_add gives the count before this read. With frozen_reads of 14, reads 0 to 13 return
    // the base time and the fifteenth returns two seconds later. The counter is atomic as the
    // responder thread reads the clock too.
    return base_ + (reads_.fetch_add(1) < frozen_reads_ ? 0s : 2s);
  }
  platform::WallTime now_wall() const override { return platform::WallTime(1'750'000'000s); }

 private:
  const int frozen_reads_;
  const platform::MonoTime base_ = platform::MonoClock::now();
  mutable std::atomic<int> reads_{0};
};

TEST(LanDiscoveryOnLoopback, AtMostTenRepliesPerWindow) {
  // Reads: the window start, then one per valid request: 12 from the peer
  // and a 13th from the marker peer fall in the first window.
  SteppingClock clock(1 + 13);
  Responding r(clock);
  for (int i = 0; i < 12; ++i) r.peer_.send(r.port_, R"({"corvanith":"discover"})");
  // The thirteenth request finds the window's ten replies used up and gets none. It takes the last
  // frozen read, so the marker sent by exchange() is the first to see the later time.
  r.marker_.send(r.port_, R"({"corvanith":"discover"})");
  // The next request opens a new window and is answered.
  EXPECT_EQ(r.exchange({}).size(), 10u);
  // exchange() has already taken one reply from the marker socket. A second would mean that the
  // thirteenth request had been answered.
  EXPECT_FALSE(r.marker_.receive(0ms));
}

TEST_F(DiscoveryOnLoopback, VanillaModeSwitchedOffAnswersAgainWithoutRestart) {
  RoomConfig config = RoomConfig::placeholder();
  config.vanilla_mode = true;
  {
    auto lock = server_->lock();
    server_->apply_settings(config);
    config.vanilla_mode = false;
    // Both switches happen under one lock, so vanilla mode is off again before the request goes
    // out.
    server_->apply_settings(config);
  }
  EXPECT_EQ(exchange({R"({"corvanith":"discover"})"}).size(), 1u);
}

TEST(LanDiscoveryReply, DroppedWhileVanillaOrFromOutside) {
  platform::ManualClock clock;
  RoomServer server(clock);
  const auto lan = asio::ip::make_address("192.168.1.20");
  const std::string request = R"({"corvanith":"discover"})";
  auto lock = server.lock();
  // Calling build_reply directly lets the test choose the source address, which loopback sockets
  // could not do. This first call shows that the request itself is good, so the later refusals
  // come from the address or the mode.
  EXPECT_TRUE(build_reply(server, lan, request, "id", 8999));
  EXPECT_FALSE(build_reply(server, asio::ip::make_address("8.8.8.8"), request, "id", 8999));
  EXPECT_FALSE(build_reply(server, asio::ip::make_address("100.64.0.1"), request, "id", 8999));
  server.set_lan_info(LanInfo{"home.example.org", {}, std::nullopt});
  RoomConfig config = RoomConfig::placeholder();
  config.vanilla_mode = true;
  server.apply_settings(config);
  EXPECT_FALSE(build_reply(server, lan, request, "id", 8999));
}

TEST_F(DiscoveryOnLoopback, EndsWhenTheServerIsGone) {
  // server_ is a reference to the owning pointer inside r_, so this drops the responder's server
  // and not just a copy. The datagram that follows gives the waiting task something to wake on.
  server_.reset();
  peer_.send(port_, R"({"corvanith":"discover"})");
  // The task ended and released its socket: the port can be bound again.
  EXPECT_TRUE(test::wait_for([&] {
    // start() gives nothing while the port is in use, and the old task ends on another thread, so
    // the attempt is repeated until it succeeds.
    return start(io_.get_executor(), port_, "x", std::weak_ptr<RoomServer>(), clock_).has_value();
  }));
}

TEST(LanDiscoveryStart, PortTakenLogsAndGivesNothing) {
  asio::io_context io;
  auto first = start(io.get_executor(), 0, "x", std::weak_ptr<RoomServer>());
  ASSERT_TRUE(first);
  // first is still in scope and holds the port, which makes the second start fail. Neither task is
  // run, so an empty server pointer is enough.
  EXPECT_FALSE(start(io.get_executor(), first->port, "x", std::weak_ptr<RoomServer>()));
}

}  // namespace
}  // namespace hostdesk::syncplay::discovery

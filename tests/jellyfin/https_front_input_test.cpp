// The Jellyfin HTTPS front against clients that do not behave: ALPN
// choices, plain HTTP, silent and vanishing clients, no certificate, the
// bound on handshakes, a process out of descriptors, malformed requests and
// bodies of a gibibyte.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "https_front_fixture.h"
#include "support/as_nobody.h"
#include "support/memory.h"
#include "support/syncplay_test_server.h"
#include "support/wait_for.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;
using jellyfin::https::FrontOptions;

class FrontInput : public FrontTest {};

TEST_F(FrontInput, AlpnOffersOnlyHttp11) {
  start_front();
  struct Row {
    std::string offered;
    bool served;
    std::string chosen;
  } rows[] = {
      {"h2", false, ""},
      {"", true, ""},
      {"h2,http/1.1", true, "http/1.1"},
      {"http/1.1", true, "http/1.1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("ALPN " + row.offered);
    LineClient c(port());
    ASSERT_TRUE(c.connected());
    const std::string failure = c.start_tls(ca_.cert_pem(), "127.0.0.1", row.offered);
    EXPECT_EQ(failure.empty(), row.served) << failure;
    if (!row.served) continue;
    EXPECT_EQ(c.alpn_selected(), row.chosen);
    EXPECT_EQ(get_on(c, "/echo").status, 200u);
  }
}

TEST_F(FrontInput, PlainHttpIsClosedNotRedirected) {
  start_front();
  const auto seq = last_log_seq();
  LineClient c(port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: media.example:8920\r\n\r\n"));
  std::string rest;
  EXPECT_TRUE(c.wait_closed(5s, &rest));
  EXPECT_EQ(rest.find("HTTP/"), std::string::npos) << rest;
  EXPECT_TRUE(wait_for([&] { return log_count_since("Jellyfin HTTPS handshake failed", seq) == 1; }));
  EXPECT_EQ(echo_.requests(), 0u);
}

TEST_F(FrontInput, SilentClientIsClosedAtTheHandshakeLimit) {
  FrontOptions options;
  options.handshake_limit = 300ms;
  start_front(options);
  const auto seq = last_log_seq();
  const auto started = std::chrono::steady_clock::now();
  LineClient c(port());
  ASSERT_TRUE(c.connected());
  EXPECT_TRUE(c.wait_closed(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  EXPECT_TRUE(wait_for([&] { return log_count_since("Jellyfin HTTPS handshake timed out", seq) == 1; }));
}

TEST_F(FrontInput, WithoutACertificateTheConnectionIsClosedSilently) {
  auto cell = std::make_shared<tls::CertificateCell>();
  front_ = std::make_unique<jellyfin::https::HttpsFront>(io_.executor(), cell);
  front_->start(jellyfin::https::FrontPorts(std::in_place, 0, echo_.port()));
  const auto seq = last_log_seq();
  {
    LineClient c(port());
    std::string rest;
    EXPECT_TRUE(c.wait_closed(5s, &rest));
    EXPECT_EQ(rest, "") << "no TLS alert, no bytes at all";
  }
  {
    LineClient c(port());
    EXPECT_NE(c.start_tls(ca_.cert_pem(), "127.0.0.1"), "");
  }
  EXPECT_EQ(log_count_since("Jellyfin HTTPS", seq), 0u);
  // Once the certificate code installs one, the next connection is served.
  cell->replace(certs_.cell->current());
  EXPECT_EQ(get("/echo").status, 200u);
}

// Past the bound, a new connection is closed at once and counted in one
// debug line per second; handshakes that end free their places.
TEST_F(FrontInput, HandshakesAreBounded) {
  FrontOptions options;
  options.max_handshakes = 2;
  start_front(options);
  const auto seq = last_log_seq();
  LineClient silent1(port());
  LineClient silent2(port());
  ASSERT_TRUE(silent1.connected() && silent2.connected());
  std::vector<std::unique_ptr<LineClient>> refused;
  for (int i = 0; i < 3; ++i) {
    refused.push_back(std::make_unique<LineClient>(port()));
    std::string rest;
    EXPECT_TRUE(refused.back()->wait_closed(2s, &rest)) << i;
    EXPECT_EQ(rest, "");
  }
  // Every closed connection is counted, in a line per second at most.
  const auto reported = [&] {
    std::size_t closed = 0;
    for (const auto& e : log_entries_since("Jellyfin HTTPS handshake limit reached", seq)) {
      const auto at = e.message.find("closed=");
      if (at != std::string::npos) closed += std::stoul(e.message.substr(at + 7));
    }
    return closed;
  };
  EXPECT_TRUE(wait_for([&] { return reported() == 3; }, 5s)) << reported();
  const auto lines = log_count_since("Jellyfin HTTPS handshake limit reached", seq);
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 2u);
  silent1.close();
  silent2.close();
  ASSERT_TRUE(wait_for([&] { return log_count_since("Jellyfin HTTPS handshake failed", seq) == 2; }));
  EXPECT_EQ(get("/echo").status, 200u);
  EXPECT_EQ(log_count_since("Jellyfin HTTPS handshake limit reached", seq), lines);
}

// User and system time of this process so far.
std::chrono::microseconds process_cpu_time() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto us = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return us(u.ru_utime) + us(u.ru_stime);
}

int lowest_free_fd() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return fd;
}

// In a child of its own, so the lowered descriptor limit touches nothing
// else: the accept loop pauses with one warning and serves the waiting
// connection once descriptors are back.
TEST(FrontDescriptors, AcceptLoopPausesWhenOutOfDescriptors) {
  auto outcome = run_in_child([]() -> std::optional<std::string> {
    ::signal(SIGPIPE, SIG_IGN);
    IoThreads io(2);
    EchoUpstream echo(io);
    TestCa ca;
    tls::TlsState certs;
    const auto now = platform::system_clock().wall_unix();
    const auto leaf = ca.issue_leaf({"gen-0", {"localhost"}, {"127.0.0.1"}, now - 60, now + 86400});
    auto parsed = net::acme::parse_pem(leaf.chain_pem, leaf.key_pem, "localhost");
    if (!parsed || !tls::install_certificate(certs, *parsed, false)) return "certificate";
    jellyfin::https::HttpsFront front(io.executor(), certs.cell);
    front.start(jellyfin::https::FrontPorts(std::in_place, 0, echo.port()));
    const std::uint16_t port = front.port().value_or(0);
    // Every path is taken once while descriptors are plentiful.
    LineClient first(port);
    if (first.start_tls(ca.cert_pem(), "127.0.0.1") != "") return "first handshake";
    if (get_on(first, "/echo").status != 200) return "first request";

    const std::string warning = "Jellyfin HTTPS ran out of file descriptors";
    const auto seq = last_log_seq();
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free_fd() + 1);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    LineClient second(port);
    const bool connected = second.connected();
    const bool warned_now = wait_for([&] { return log_count_since(warning, seq) > 0; }, 5s);
    // A while out of descriptors: the loop pauses instead of spinning (a
    // spinning one keeps a thread busy the whole time), and warns once for
    // the whole episode.
    constexpr auto kStarved = 400ms;
    const auto cpu_before = process_cpu_time();
    wait_for([] { return false; }, kStarved);
    const auto cpu_starved = process_cpu_time() - cpu_before;
    ::setrlimit(RLIMIT_NOFILE, &old);
    if (!connected) return "second connect";
    if (!warned_now) return "no warning";
    if (cpu_starved > kStarved / 2)
      return "the accept loop spun: " + std::to_string(cpu_starved.count()) + " us of CPU";
    if (second.start_tls(ca.cert_pem(), "127.0.0.1") != "") return "second handshake";
    if (get_on(second, "/echo").status != 200) return "second request";
    if (get_on(first, "/echo").status != 200) return "first connection disturbed";
    if (const auto n = log_count_since(warning, seq); n != 1) return "warnings: " + std::to_string(n);
    return "";
  });
  ASSERT_TRUE(outcome) << "the child did not finish";
  EXPECT_EQ(*outcome, "");
}

// Each bad client ends only its own connection: a kept-alive connection and
// new ones are served after every row.
TEST_F(FrontInput, BadClientsEndOnlyTheirOwnConnection) {
  start_front();
  auto kept = connect();
  ASSERT_EQ(get_on(*kept, "/echo").status, 200u);
  struct Row {
    std::string label;
    std::function<void()> act;
  };
  std::vector<Row> rows = {
      {"garbage instead of a ClientHello",
       [&] {
         LineClient c(port());
         ASSERT_TRUE(c.send(std::string("\x00\xffgarbage that is no TLS record\r\n\r\n", 36)));
         EXPECT_TRUE(c.wait_closed(5s));
       }},
      {"stops in the middle of the handshake",
       [&] {
         LineClient c(port());
         ASSERT_TRUE(
             c.send(std::string("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11) + std::string(20, 'r')));
       }},
      {"stops in the middle of a body",
       [&] {
         auto c = connect();
         ASSERT_TRUE(c->send("POST /count HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" +
                             std::string(1000, 'b')));
       }},
      {"request head over the limit",
       [&] {
         auto c = connect();
         ASSERT_TRUE(
             c->send("GET /echo HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n"));
         EXPECT_EQ(read_reply(*c).status, 431u);
         EXPECT_TRUE(c->wait_closed(5s));
       }},
      {"closes while the answer streams",
       [&] {
         auto c = connect();
         ASSERT_TRUE(c->send("GET /bytes/1073741824 HTTP/1.1\r\nHost: h\r\n\r\n"));
         EXPECT_TRUE(c->read_line_containing("200"));
         EXPECT_TRUE(c->read_bytes(100000));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    row.act();
    EXPECT_EQ(get_on(*kept, "/echo").status, 200u);
    EXPECT_EQ(get("/echo").status, 200u);
  }
  EXPECT_TRUE(front_->running());
}

constexpr std::uint64_t kGiB = 1ull << 30;

// A gibibyte each way through TLS and the proxy (curl in a process of its
// own); this process's peak memory must not grow with the body.
TEST_F(FrontInput, GibibyteBodiesStreamBothWays) {
  if (!kMemoryFiguresMeanSomething) GTEST_SKIP() << "peak RSS is not meaningful under ASan";
  start_front();
  const long before = peak_rss_kib();
  const std::string up_cmd = "head -c " + std::to_string(kGiB) + " /dev/zero | ";
  const auto uploaded =
      command_output(up_cmd + "curl -sS --max-time 300 --resolve localhost:" + std::to_string(port()) +
                     ":127.0.0.1 --cacert " + ca_file_.string() +
                     " -X POST -T - https://localhost:" + std::to_string(port()) + "/count");
  EXPECT_EQ(uploaded, std::to_string(kGiB));
  const long after_up = peak_rss_kib();
  const auto downloaded =
      curl("/bytes/" + std::to_string(kGiB), "--max-time 300 -o /dev/null -w '%{size_download}'");
  EXPECT_EQ(downloaded, std::to_string(kGiB));
  const long after_down = peak_rss_kib();
  std::printf("peak RSS before %ld KiB, after 1 GiB up %ld KiB, after 1 GiB down %ld KiB\n", before, after_up,
              after_down);
  EXPECT_LT(after_down - before, 64 * 1024) << "memory grew with the body";
}

}  // namespace
}  // namespace hostdesk::test

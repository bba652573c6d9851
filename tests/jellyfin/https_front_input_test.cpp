// The Jellyfin HTTPS front against clients that do not behave: ALPN
// choices, plain HTTP, silent and vanishing clients, no certificate, the
// bound on handshakes, a process out of descriptors, malformed requests and
// bodies of a gibibyte.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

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

// Past the bound, a new connection ends the oldest handshake of the source
// address that holds the most, counted in one debug line per second: a
// client renewing silent connections ends its own, oldest first.
TEST_F(FrontInput, HandshakesAreBounded) {
  FrontOptions options;
  options.max_handshakes = 2;
  start_front(options);
  const auto seq = last_log_seq();
  std::vector<std::unique_ptr<LineClient>> silent;
  for (int i = 0; i < 5; ++i) {
    silent.push_back(std::make_unique<LineClient>(port()));
    ASSERT_TRUE(silent.back()->connected());
    // Each one past the bound ends the oldest still waiting.
    if (i >= 2) {
      std::string rest;
      EXPECT_TRUE(silent[static_cast<std::size_t>(i - 2)]->wait_closed(2s, &rest)) << i;
      EXPECT_EQ(rest, "");
    }
  }
  EXPECT_FALSE(silent[3]->wait_closed(200ms));
  EXPECT_FALSE(silent[4]->wait_closed(0ms));
  const auto reported = [&] {
    std::size_t closed = 0;
    for (const auto& e :
         log_entries_since("Jellyfin HTTPS handshake limit reached, oldest handshakes closed", seq)) {
      const auto at = e.message.find("closed=");
      if (at != std::string::npos) closed += std::stoul(e.message.substr(at + 7));
    }
    return closed;
  };
  EXPECT_TRUE(wait_for([&] { return reported() == 3; }, 5s)) << reported();
  const auto lines = log_count_since("Jellyfin HTTPS handshake limit reached", seq);
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 2u);
  // Handshakes that end free their places: no more are ended for the next.
  silent[3]->close();
  silent[4]->close();
  ASSERT_TRUE(wait_for([&] { return log_count_since("Jellyfin HTTPS handshake failed", seq) == 5; }));
  EXPECT_EQ(get("/echo").status, 200u);
  EXPECT_EQ(reported(), 3u);
}

// Silent connections from 127.0.0.1 fill the front's handshake places, and
// are renewed: a client from 127.0.0.2, and one from 127.0.0.1, each
// meeting a full front, are both served in the place of the oldest silent
// one, and the silent ones are ended oldest first.
TEST_F(FrontInput, SilentConnectionsCannotLockOthersOut) {
  constexpr std::size_t kBound = jellyfin::https::kMaxHandshakes;
  start_front();
  std::vector<std::unique_ptr<LineClient>> silent;
  std::size_t oldest = 0;  // the silent ones before it were ended
  const auto add_silent = [&] {
    silent.push_back(std::make_unique<LineClient>(port()));
    return silent.back()->connected();
  };
  // One more than the bound: the last ends the first, so the front is full.
  for (std::size_t i = 0; i <= kBound; ++i) ASSERT_TRUE(add_silent()) << i;
  ASSERT_TRUE(silent[oldest++]->wait_closed(5s));
  for (const char* from : {"127.0.0.2", "127.0.0.1"}) {
    SCOPED_TRACE(from);
    // Renewed up to the bound (the client before took a place, then left it).
    while (silent.size() - oldest < kBound) ASSERT_TRUE(add_silent());
    LineClient c(port(), from);
    ASSERT_TRUE(c.connected());
    ASSERT_EQ(c.start_tls(ca_.cert_pem(), "127.0.0.1"), "");
    EXPECT_TRUE(silent[oldest++]->wait_closed(5s));
    EXPECT_EQ(get_on(c, "/echo").status, 200u);
    const auto seen = echo_.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().headers.get("x-forwarded-for").value_or(""), "::ffff:" + std::string(from));
  }
  EXPECT_FALSE(silent[oldest]->wait_closed(100ms));
  EXPECT_FALSE(silent.back()->wait_closed(0ms));
}

// A request whose meaning is ambiguous is refused and its connection
// closed, reaching nothing upstream: two Host lines (400), a transfer
// coding other than one "chunked" (501). One chunked body, and a request
// without Host, are forwarded.
TEST_F(FrontInput, AmbiguousHostsAndTransferCodingsAreRefused) {
  start_front();
  const std::string chunks = "5\r\nhello\r\n0\r\n\r\n";
  const struct Row {
    std::string label;
    std::string request;
    unsigned status;
    std::string body;  // for a 200: what reached the upstream
  } rows[] = {
      {"two Host lines", "GET /echo HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n", 400, ""},
      {"gzip before chunked",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunks, 501, ""},
      {"gzip alone", "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n" + chunks, 501, ""},
      {"chunked", "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, 200,
       "hello"},
      {"no Host", "GET /echo HTTP/1.1\r\n\r\n", 200, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const auto before = echo_.requests();
    auto c = connect();
    ASSERT_TRUE(c->send(row.request));
    const auto reply = read_reply(*c);
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, row.status);
    if (row.status != 200) {
      EXPECT_EQ(reply.headers.get("Connection").value_or(""), "close");
      EXPECT_TRUE(c->wait_closed(5s));
      EXPECT_EQ(echo_.requests(), before);
      continue;
    }
    EXPECT_EQ(echo_.requests(), before + 1);
    const auto seen = echo_.seen().back();
    EXPECT_EQ(seen.headers.has("x-forwarded-host"), row.label != "no Host");
    const auto echoed = nlohmann::json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(echoed.is_object()) << reply.body;
    EXPECT_EQ(echoed["body"], row.body);
  }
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

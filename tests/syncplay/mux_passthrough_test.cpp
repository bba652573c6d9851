// The media pass-through and the reverse proxy below it, against a loopback
// stand-in of a media server.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "mux_fixture.h"
#include "platform/ws/socket.h"
#include "support/echo_upstream.h"
#include "support/memory.h"

namespace hostdesk::syncplay::test_mux {
namespace {

using nlohmann::json;
namespace ws = platform::ws;

// Sends requests through the shared port to a local echo server and checks what reaches it and
// what comes back. Each upstream reads its port from a shared atomic, so a test can redirect, add
// or remove a media server while the proxy is running; zero or less means there is none. The
// fixture fills in the services first and every test then calls start itself. Ordinary requests
// are judged by the JSON the echo returns, while the WebSocket and the 1 GiB tests watch open
// sockets and peak memory.
std::shared_ptr<net::proxy::Upstream> upstream(std::string name, std::shared_ptr<std::atomic<int>> port) {
  auto u = std::make_shared<net::proxy::Upstream>();
  u->name = std::move(name);
  // Captures the shared pointer by value, so the atomic lives as long as the upstream. The port is
  // loaded at each call and never cached here.
  u->port = [port]() -> std::optional<std::uint16_t> {
    const int p = port->load();
    if (p <= 0) return std::nullopt;
    return static_cast<std::uint16_t>(p);
  };
  return u;
}

class Passthrough : public MuxServer {
 protected:
  // Sets up the services but leaves start to the tests. Plex stays at port 0, so it is missing
  // until a test stores a port.
  void SetUp() override {
    services_.jellyfin = upstream("Jellyfin", jellyfin_port_);
    services_.plex = upstream("Plex", plex_port_);
    jellyfin_port_->store(echo_.port());
  }
  json echo(const std::string& request) {
    auto r = test::raw_request(port(), request);
    EXPECT_EQ(r.status, 200u) << r.head << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // The echo lists headers as name and value pairs in an array, so repeated names survive; an
  // object would keep one of them.
  static std::vector<std::pair<std::string, std::string>> headers_of(const json& j) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : j["headers"]) out.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    return out;
  }
  // Gives the first match, ignoring case, or nothing when the header did not arrive. Repeated
  // headers have to be counted through headers_of.
  static std::optional<std::string> header(const json& j, std::string_view name) {
    for (const auto& [k, v] : headers_of(j))
      if (platform::http::iequals(k, name)) return v;
    return std::nullopt;
  }

  // Comes before echo_, which runs on these threads and must be gone before they are.
  test::IoThreads io_threads_{2};
  test::EchoUpstream echo_{io_threads_};
  std::shared_ptr<std::atomic<int>> jellyfin_port_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> plex_port_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(Passthrough, EveryMethodWithItsBody) {
  start();
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "PROPFIND"}) {
    // GET goes out with a Content-Length of 0, the others with the 7 bytes of "payload".
    const std::string body = std::string(method) == "GET" ? "" : "payload";
    auto j = echo(fmt::format("{} /echo/a%20b?x=1&y=%2F HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n{}",
                              method, body.size(), body));
    EXPECT_EQ(j["method"], method);
    // Both escapes arrive as they were sent: the target is neither decoded nor encoded again.
    EXPECT_EQ(j["target"], "/echo/a%20b?x=1&y=%2F");
    EXPECT_EQ(j["body"], body) << method;
  }
  // A chunked body arrives whole.
  auto j = echo(
      "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(j["body"], "abcde");
  // HEAD answers carry the upstream's length but no body.
  test::RawConnection c(port());
  c.send("HEAD /bytes/100 HTTP/1.1\r\nHost: h\r\n\r\n");
  // The flag tells the reader that this answers a HEAD; otherwise it would wait for the 100 bytes
  // the header promises.
  auto head = c.read_response(true);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.headers.get("Content-Length").value_or(""), "100");
}

TEST_F(Passthrough, ForwardingHeadersDescribeTheRealClient) {
  start();
  // The client brings its own forwarding claims, hop-by-hop headers and a custom header named in
  // Connection, all of which the proxy has to replace or drop.
  auto j = echo(
      "GET /echo HTTP/1.1\r\nHost: 192.0.2.10:8920\r\nX-Forwarded-For: 192.0.2.1\r\nX-Real-IP: 192.0.2.2\r\n"
      "Forwarded: for=192.0.2.3\r\nX-Forwarded-Proto: https\r\nConnection: keep-alive, X-Custom\r\n"
      "X-Custom: drop me\r\nKeep-Alive: 5\r\nTE: trailers\r\nUpgrade: h2c\r\nX-Kept: yes\r\n\r\n");
  // The address of the actual connection takes the place of the claimed 192.0.2.1.
  EXPECT_EQ(header(j, "x-forwarded-for"), "127.0.0.1");
  EXPECT_EQ(header(j, "x-forwarded-proto"), "http");
  EXPECT_EQ(header(j, "x-forwarded-host"), "192.0.2.10:8920");
  // Host is rewritten to the upstream's own address; the client's value survives only as
  // x-forwarded-host.
  EXPECT_EQ(header(j, "Host"), fmt::format("127.0.0.1:{}", echo_.port()));
  EXPECT_EQ(header(j, "X-Kept"), "yes");
  // x-custom goes because Connection names it, which makes it hop-by-hop. The optional converts to
  // bool, so a found header fails the check whatever its value.
  for (const char* gone : {"x-real-ip", "forwarded", "x-custom", "keep-alive", "te", "upgrade"})
    EXPECT_FALSE(header(j, gone)) << gone;
  // The lookup above stops at the first match, so a second, client-made entry would go unnoticed
  // without this count.
  int xff = 0;
  for (const auto& [k, v] : headers_of(j)) xff += platform::http::iequals(k, "x-forwarded-for");
  EXPECT_EQ(xff, 1);
  // Without a Host header there is no forwarded host.
  auto no_host = echo("GET /echo HTTP/1.0\r\n\r\n");
  EXPECT_FALSE(header(no_host, "x-forwarded-host"));
}

TEST_F(Passthrough, AnswersPassUnchangedExceptHopByHop) {
  start();
  auto r = test::raw_request(port(), "GET /redirect HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r.status, 302u);
  EXPECT_EQ(r.headers.get("Location").value_or(""), "/elsewhere");
  r = test::raw_request(port(), "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_FALSE(r.headers.has("Keep-Alive"));
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin").value_or(""), "upstream");
  // An allowed web page gets the port's CORS headers instead of the upstream's.
  r = test::raw_request(port(),
                        fmt::format("GET /echo HTTP/1.1\r\nHost: h\r\nOrigin: {}\r\n\r\n", kAllowedOrigin));
  // Browsers reject an answer with two values for this header, so the upstream's must be replaced,
  // not joined by another.
  EXPECT_EQ(r.headers.get_all("Access-Control-Allow-Origin").size(), 1u);
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin").value_or(""), kAllowedOrigin);
}

TEST_F(Passthrough, ChoosesTheUpstreamAndReportsMissingOnes) {
  start();
  test::EchoUpstream plex(io_threads_);
  // Paths match by whole segment and by case: /library/sections goes to Plex, /libraryx and
  // /Library do not. In the query the parameter's name counts, in any case, but neither its value
  // nor an escaped spelling such as X%2DPlex-Token. A header starting with x-plex- is enough on
  // its own.
  struct Row {
    std::string request;
    bool plex;
  } rows[] = {
      {"GET /library HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"GET /library/sections HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"GET /:/prefs HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"GET /libraryx HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"GET /Library HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"GET /web?x-plex-token HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"GET /web?a=1&X-PLEX-TOKEN=t HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"GET /web?a=X-Plex-Token HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"GET /web?X%2DPlex-Token=1 HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"GET /web HTTP/1.1\r\nHost: h\r\nx-PLEX-product: p\r\n\r\n", true},
  };
  // Both servers are available from here on, so each row is a real choice and not a fallback.
  plex_port_->store(plex.port());
  for (const auto& row : rows) {
    auto j = echo(row.request);
    // The rewritten Host carries the upstream's port and so tells which of the two got the
    // request.
    EXPECT_EQ(header(j, "Host"), fmt::format("127.0.0.1:{}", row.plex ? plex.port() : echo_.port()))
        << row.request;
  }
  // Only Plex: everything goes there.
  jellyfin_port_->store(0);
  EXPECT_EQ(header(echo("GET /web HTTP/1.1\r\nHost: h\r\n\r\n"), "Host"),
            fmt::format("127.0.0.1:{}", plex.port()));
  // Neither: 404; a port with nothing behind it: 502 with the name.
  plex_port_->store(0);
  auto r = test::raw_request(port(), "GET /web HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "Not found");
  asio::io_context probe;
  // Port 0 lets the system pick a free port. Its number is read before closing, and afterwards
  // nothing listens there.
  asio::ip::tcp::acceptor held(probe, {asio::ip::address_v4::loopback(), 0});
  const int dead = held.local_endpoint().port();
  held.close();
  jellyfin_port_->store(dead);
  r = test::raw_request(port(), "GET /web HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(r.body, "Jellyfin is not reachable");
  EXPECT_FALSE(r.headers.has("Content-Type"));
}

// A WebSocket through the port to the upstream's echo, then a client that
// vanishes: the tunnel must close the upstream side as well.
TEST_F(Passthrough, WebSocketTunnelAndItsEnd) {
  start();
  // The coroutine uses the lambda's captures, so the lambda must outlive it; it does, because run
  // returns only with the result. Failures come back as text and an empty string means success, so
  // the message names the step that failed.
  auto outcome = io_threads_.run([&]() -> asio::awaitable<std::string> {
    asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    // The error goes into ec instead of being thrown, so it can be returned as text like the other
    // failures.
    co_await sock.async_connect({asio::ip::address_v4::loopback(), port()},
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return "connect: " + ec.message();
    auto stream = platform::http::make_tcp_stream(std::move(sock));
    auto s = co_await ws::connect(stream, host(), "/socket");
    if (!s) co_return "upgrade: " + s.error();
    if (!co_await s->send_text("hello through the port")) co_return "send failed";
    auto m = co_await s->read();
    if (!m) co_return "read: " + m.error();
    if (m->data != "hello through the port") co_return "echo: " + m->data;
    if (!co_await s->send_binary(std::string(50000, 'b'))) co_return "send failed";
    m = co_await s->read();
    if (!m || m->data.size() != 50000) co_return "big echo failed";
    stream->close();  // gone without a closing handshake
    co_return "";
  }());
  EXPECT_EQ(outcome, "");
  // The close has to travel through the proxy to the upstream, so the count is polled for up to 20
  // seconds.
  EXPECT_TRUE(test::wait_for([&] { return echo_.open_sockets() == 0; }, 20s))
      << "upstream socket still open: " << echo_.open_sockets();
}

using test::kMemoryFiguresMeanSomething;
using test::peak_rss_kib;

constexpr std::uint64_t kGiB = 1ull << 30;

// 1 GiB each way through the proxy; the process's peak memory must not grow
// with the body.
TEST_F(Passthrough, GibibyteUploadStreams) {
  if (!kMemoryFiguresMeanSomething) GTEST_SKIP() << "peak RSS is not meaningful under ASan";
  start();
  // Peak memory never falls, so the difference also catches a buffer that was freed again before
  // the second reading.
  const long before = peak_rss_kib();
  {
    test::RawConnection c(port(), 120s);
    c.send(fmt::format("PUT /count HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n", kGiB));
    const std::string chunk(1 << 20, 'u');
    // 1 GiB is exactly 1024 chunks of 1 MiB, so the loop sends precisely the declared length. One
    // chunk is reused, which keeps the client's own memory flat.
    for (std::uint64_t sent = 0; sent < kGiB; sent += chunk.size()) c.send(chunk);
    auto r = c.read_response();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, std::to_string(kGiB));
  }
  const long after = peak_rss_kib();
  std::printf("peak RSS before %ld KiB, after 1 GiB up through the proxy %ld KiB\n", before, after);
  // The figures are in KiB, so this allows 64 MiB of growth, a sixteenth of the body.
  EXPECT_LT(after - before, 64 * 1024) << "memory grew with the body";
}

TEST_F(Passthrough, GibibyteDownloadStreams) {
  if (!kMemoryFiguresMeanSomething) GTEST_SKIP() << "peak RSS is not meaningful under ASan";
  start();
  const long before = peak_rss_kib();
  {
    asio::io_context io;
    // A bare socket with one reused buffer: client, proxy and upstream share this process, so a
    // reader that kept the body would itself raise the peak being measured.
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), port()});
    // Connection: close makes the server end the stream, which is what ends the read loop below.
    const std::string req =
        fmt::format("GET /bytes/{} HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", kGiB);
    asio::write(s, asio::buffer(req));
    std::vector<char> buf(1 << 20);
    std::uint64_t total = 0;
    boost::system::error_code ec;
    for (;;) {
      auto n = s.read_some(asio::buffer(buf), ec);
      total += n;
      // The end of the stream arrives as an error too, so a normal finish and a broken transfer
      // both leave here; the total tells them apart.
      if (ec) break;
    }
    EXPECT_GT(total, kGiB);
    EXPECT_LT(total, kGiB + 4096);  // the head and nothing else
  }
  const long after = peak_rss_kib();
  std::printf("peak RSS before %ld KiB, after 1 GiB down through the proxy %ld KiB\n", before, after);
  EXPECT_LT(after - before, 64 * 1024) << "memory grew with the body";
}

}  // namespace
}  // namespace hostdesk::syncplay::test_mux

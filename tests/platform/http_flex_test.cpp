// One port that serves a line protocol, plain HTTP and HTTPS, chosen by the
// first byte of each connection, the way the shared port hands connections
// to the toolkit: sniffed bytes go back into the stream, TLS is accepted
// with them, and every request carries its connection's facts.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/http/server.h"
#include "platform/tls/stream.h"
#include "support/http_test_server.h"
#include "support/test_ca.h"

namespace hostdesk {
namespace {

namespace http = platform::http;
namespace tls = platform::tls;
namespace asio = boost::asio;
using asio::ip::tcp;
using test::IoThreads;
// Makes awaited socket calls return their error code as part of a tuple instead of throwing it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The line side: answers every line with "line: " and the line.
asio::awaitable<void> line_session(http::StreamPtr s) {
  // Holds bytes that do not yet form a whole line. One read may bring half a line or several, so
  // the inner loop answers the complete ones and leaves the rest for the next read.
  std::string pending;
  std::array<char, 512> buf;
  while (true) {
    auto n = co_await s->read_some(asio::buffer(buf));
    // An error and an end of stream both finish the session; an unfinished line still in pending
    // gets no answer.
    if (!n || *n == 0) co_return;
    pending.append(buf.data(), *n);
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      // The newline is kept in the reply, and so is a carriage return before it, since only "\n"
      // ends a line. The string is a local that outlives the awaited write, which reads from it.
      const std::string reply = "line: " + pending.substr(0, nl + 1);
      pending.erase(0, nl + 1);
      if (!co_await s->write_all(asio::buffer(reply))) co_return;
    }
  }
}

// Runs detached, so it takes the socket and the shared pointers by value and its frame keeps them
// alive for as long as the connection is served.
asio::awaitable<void> sniff_and_hand_over(tcp::socket socket, std::shared_ptr<http::Server> server,
                                          std::shared_ptr<tls::ServerContext> tls_ctx) {
  boost::system::error_code ec;
  // Read the peer address before the socket is moved into a stream. The error-code overload does
  // not throw if the peer has already gone.
  const auto peer = http::canonical_peer(socket.remote_endpoint(ec));
  char first = 0;
  auto [rec, n] = co_await socket.async_read_some(asio::buffer(&first, 1), use_tuple);
  if (rec || n != 1) co_return;
  // This byte has left the socket, so whichever handler is chosen must see it first. The view
  // points into this frame, which lives on while the handler is awaited.
  const std::string_view prefix(&first, 1);
  // A TLS connection opens with a handshake record, whose type byte is 0x16.
  if (static_cast<unsigned char>(first) == 0x16) {
    auto s = co_await tls::accept(std::move(socket), tls_ctx, prefix);
    const http::ConnMeta meta{peer, true, {}};
    // A failed handshake leaves nothing to serve, so the connection ends without an HTTP answer.
    if (s) co_await server->serve_connection(*s, meta);
  } else if (first >= 'A' && first <= 'Z') {
    // HTTP methods are written in capitals, so "GET" comes here, while "{" or a lower-case "get"
    // falls through to the line protocol.
    const http::ConnMeta meta{peer, false, {}};
    co_await server->serve_connection(http::make_tcp_stream(std::move(socket), prefix), meta);
  } else {
    co_await line_session(http::make_tcp_stream(std::move(socket), prefix));
  }
}

asio::awaitable<void> flex_accept(tcp::acceptor& acceptor, std::shared_ptr<http::Server> server,
                                  std::shared_ptr<tls::ServerContext> tls_ctx) {
  while (true) {
    // Gives the accepted socket a strand of its own, so handlers of one connection do not run at
    // the same time while separate connections can. Closing the acceptor completes this wait with
    // an error, which ends the loop.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), use_tuple);
    if (ec) co_return;
    // Fetched in its own statement because the next one moves the socket, and the order in which
    // call arguments are evaluated is not fixed.
    auto ex = socket.get_executor();
    asio::co_spawn(ex, sniff_and_hand_over(std::move(socket), server, tls_ctx), asio::detached);
  }
}

// Sets up the shared port with one router behind both plain HTTP and TLS. The accept loop holds a
// reference to acceptor_, so it must have ended before the members are destroyed; TearDown sees to
// that.
class FlexPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    leaf_ = ca_.issue_localhost();
    // Made with h2 and narrowed afterwards, so the ALPN test shows that with_alpn takes effect:
    // the client offers h2 first and still gets http/1.1.
    auto ctx = tls::ServerContext::from_pem(leaf_.chain_pem, leaf_.key_pem, {"h2", "http/1.1"});
    ASSERT_TRUE(ctx) << ctx.error();
    // The direct TLS path offers only HTTP/1.1.
    auto h1 = (*ctx)->with_alpn({"http/1.1"});
    ASSERT_TRUE(h1) << h1.error();
    http::Router r;
    r.get("/meta", [](http::Request& req) -> asio::awaitable<http::Response> {
      co_return http::text(200, fmt::format("{} tls={}", req.meta.peer.address().to_string(), req.meta.tls));
    });
    server_ = http::Server::create(std::make_shared<const http::Router>(std::move(r)));
    // Bound to the IPv4-mapped loopback on an IPv6 socket, so IPv4 clients
    // arrive with mapped addresses, as on a dual-stack listener.
    acceptor_.emplace(asio::make_strand(io_.context()),
                      tcp::endpoint(asio::ip::make_address("::ffff:127.0.0.1"), 0));
    // Port 0 lets the system choose a free port, so the real number has to be read back.
    port_ = acceptor_->local_endpoint().port();
    // The future gives TearDown something to wait on.
    loop_ =
        asio::co_spawn(acceptor_->get_executor(), flex_accept(*acceptor_, server_, *h1), asio::use_future);
  }
  void TearDown() override {
    // The order matters: stop the server, close the acceptor on the strand where its accept is
    // pending, then wait for the loop. Without the wait, the loop could touch an acceptor that is
    // already destroyed.
    io_.run(server_->stop(std::chrono::seconds(2)));
    asio::post(acceptor_->get_executor(), [this] { acceptor_->close(); });
    loop_.wait();
  }

  // An HTTPS request through the toolkit's own TLS client; returns the ALPN
  // protocol and the whole answer.
  std::pair<std::string, std::string> https_get(const std::string& ca_pem, const std::string& host) {
    // The lambda and its reference captures last until the end of this statement, and run()
    // returns only when the coroutine has its result.
    return io_.run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
      tls::ClientOptions o;
      o.ca_pem = ca_pem;
      o.alpn = {"h2", "http/1.1"};
      auto ctx = tls::ClientContext::create(o);
      if (!ctx) co_return std::pair{std::string(), ctx.error()};
      tcp::socket sock(co_await asio::this_coro::executor);
      co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port_}, use_tuple);
      auto s = co_await tls::connect(std::move(sock), *ctx, host);
      if (!s) co_return std::pair{std::string(), "handshake: " + s.error().error};
      // "Connection: close" makes the server end the stream after its answer. On a connection kept
      // open, the read loop below would go on waiting.
      const std::string req = "GET /meta HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
      co_await (*s)->write_all(asio::buffer(req));
      std::string all;
      std::array<char, 1024> buf;
      while (true) {
        auto n = co_await (*s)->read_some(asio::buffer(buf));
        if (!n || *n == 0) break;
        all.append(buf.data(), *n);
      }
      co_return std::pair{(*s)->alpn(), all};
    }());
  }

  IoThreads io_;
  test::TestCa ca_;
  test::IssuedCert leaf_;
  std::shared_ptr<http::Server> server_;
  std::optional<tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::future<void> loop_;
};

TEST_F(FlexPortTest, PlainHttpGetsItsConnectionFactsWithTheMappedAddressAsIpv4) {
  auto res = test::raw_request(port_, "GET /meta HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "127.0.0.1 tls=false");
}

TEST_F(FlexPortTest, LinesGoToTheLineProtocol) {
  test::RawConnection c(port_);
  // Two lines in one send check the splitting; the first answer must keep its "\r\n".
  c.send("{\"Hello\":{}}\r\nsecond\n");
  EXPECT_EQ(c.read_until("second\n"), "line: {\"Hello\":{}}\r\nline: second\n");
  // A lower-case method is not HTTP here.
  test::RawConnection lower(port_);
  lower.send("get /meta HTTP/1.1\n");
  EXPECT_EQ(lower.read_until("\n"), "line: get /meta HTTP/1.1\n");
}

TEST_F(FlexPortTest, TlsIsHttpWithTheTlsFlagAndOnlyHttp11ByAlpn) {
  auto [alpn, answer] = https_get(ca_.cert_pem(), "localhost");
  EXPECT_EQ(alpn, "http/1.1");
  EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("127.0.0.1 tls=true"), std::string::npos) << answer;
}

TEST_F(FlexPortTest, ClientRefusesAnotherCaOrAnotherName) {
  test::TestCa other("Other CA");
  auto [alpn1, wrong_ca] = https_get(other.cert_pem(), "localhost");
  EXPECT_NE(wrong_ca.find("handshake: certificate verify failed"), std::string::npos) << wrong_ca;
  // The CA is the right one here, so the refusal comes from the name, which the certificate does
  // not list.
  auto [alpn2, wrong_name] = https_get(ca_.cert_pem(), "example.invalid");
  EXPECT_NE(wrong_name.find("handshake: certificate verify failed"), std::string::npos) << wrong_name;
  // The certificate lists 127.0.0.1, so the address itself verifies.
  auto [alpn3, by_ip] = https_get(ca_.cert_pem(), "127.0.0.1");
  EXPECT_NE(by_ip.find("tls=true"), std::string::npos) << by_ip;
}

TEST(CanonicalPeer, MappedAddressesBecomeIpv4) {
  struct Case {
    std::string in, out;
  };
  // Only the ::ffff: form is rewritten. "::1" also starts with zeros but is a true IPv6 address
  // and stays as it is.
  const std::vector<Case> cases = {
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8::1", "2001:db8::1"},
      {"::1", "::1"},
  };
  for (const auto& c : cases) {
    auto ep = http::canonical_peer({asio::ip::make_address(c.in), 4242});
    EXPECT_EQ(ep.address().to_string(), c.out);
    EXPECT_EQ(ep.port(), 4242);
  }
}

}  // namespace
}  // namespace hostdesk

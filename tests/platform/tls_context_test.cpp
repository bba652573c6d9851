// TLS server contexts from PEM (errors, ALPN choice) and the client side's
// handshake over loopback.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/tls/stream.h"
#include "support/http_test_server.h"
#include "support/test_ca.h"

namespace hostdesk {
namespace {

namespace tls = platform::tls;
namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

TEST(TlsServerContext, RefusesBrokenOrMismatchedPem) {
  test::TestCa ca;
  auto a = ca.issue({"a.test"});
  auto b = ca.issue({"b.test"});
  struct Case {
    std::string name, chain, key, error_start;
  };
  const std::vector<Case> cases = {
      {"no certificate", "not a pem", a.key_pem, "The certificate chain could not be read"},
      {"no key", a.chain_pem, "not a key", "The private key could not be read"},
      {"key of another certificate", a.chain_pem, b.key_pem,
       "The private key does not match the certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = tls::ServerContext::from_pem(c.chain, c.key);
    ASSERT_FALSE(ctx);
    EXPECT_TRUE(ctx.error().starts_with(c.error_start)) << ctx.error();
  }
  EXPECT_TRUE(tls::ServerContext::from_pem(a.chain_pem, a.key_pem));
}

// Runs one handshake between a server with `server_alpn` and a client that
// offers `client_alpn`; returns what each side agreed on, or the failure.
std::string handshake(test::IoThreads& io, const test::TestCa& ca, const test::IssuedCert& leaf,
                      std::vector<std::string> server_alpn, std::vector<std::string> client_alpn,
                      const std::string& host = "localhost") {
  auto sctx = tls::ServerContext::from_pem(leaf.chain_pem, leaf.key_pem, std::move(server_alpn));
  if (!sctx) return "server context: " + sctx.error();
  tls::ClientOptions o;
  o.ca_pem = ca.cert_pem();
  o.alpn = std::move(client_alpn);
  auto cctx = tls::ClientContext::create(o);
  if (!cctx) return "client context: " + cctx.error();
  tcp::acceptor acceptor(io.context(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  auto server_side = asio::co_spawn(
      io.executor(),
      [&]() -> asio::awaitable<std::string> {
        auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
        if (ec) co_return "accept: " + ec.message();
        auto s = co_await tls::accept(std::move(sock), *sctx);
        co_return s ? "[" + (*s)->alpn() + "]" : "server: " + s.error().error;
      },
      asio::use_future);
  std::string client_side = io.run([&]() -> asio::awaitable<std::string> {
    tcp::socket sock(co_await asio::this_coro::executor);
    co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_tuple);
    auto s = co_await tls::connect(std::move(sock), *cctx, host);
    co_return s ? "[" + (*s)->alpn() + "]" : "client: " + s.error().error;
  }());
  std::string server_result = server_side.get();
  return client_side + " " + server_result;
}

TEST(TlsHandshake, AlpnFollowsTheServersPreferenceAmongTheClientsOffers) {
  test::IoThreads io;
  test::TestCa ca;
  auto leaf = ca.issue_localhost();
  struct Case {
    std::vector<std::string> server, client;
    std::string agreed;
  };
  const std::vector<Case> cases = {
      {{"http/1.1"}, {"h2", "http/1.1"}, "[http/1.1] [http/1.1]"},
      {{"h2", "http/1.1"}, {"http/1.1", "h2"}, "[h2] [h2]"},
      // A client that offers only other protocols is refused.
      {{"http/1.1"},
       {"h2"},
       "client: tlsv1 alert no application protocol (SSL routines) server: no application protocol (SSL "
       "routines)"},
      {{}, {"h2", "http/1.1"}, "[] []"},
      {{"http/1.1"}, {}, "[] []"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handshake(io, ca, leaf, c.server, c.client), c.agreed);
  }
}

TEST(TlsHandshake, TheCopyWithAnotherAlpnListKeepsTheCertificate) {
  test::TestCa ca;
  auto leaf = ca.issue_localhost();
  auto both = tls::ServerContext::from_pem(leaf.chain_pem, leaf.key_pem, {"h2", "http/1.1"});
  ASSERT_TRUE(both);
  auto h1 = (*both)->with_alpn({"http/1.1"});
  ASSERT_TRUE(h1);
  EXPECT_EQ((*h1)->alpn(), std::vector<std::string>{"http/1.1"});
  EXPECT_EQ((*h1)->chain_pem(), leaf.chain_pem);
  EXPECT_EQ((*both)->alpn().size(), 2u);
}

TEST(TlsHandshake, ClientChecksValidityAndName) {
  test::IoThreads io;
  test::TestCa ca;
  auto expired = ca.issue({"localhost"}, {}, std::chrono::hours(-48), std::chrono::hours(24));
  EXPECT_NE(handshake(io, ca, expired, {}, {}).find("client: certificate verify failed"), std::string::npos);
  auto named = ca.issue({"localhost"});
  EXPECT_EQ(handshake(io, ca, named, {}, {}, "localhost"), "[] []");
  EXPECT_NE(handshake(io, ca, named, {}, {}, "127.0.0.1").find("client: certificate verify failed"),
            std::string::npos);
  EXPECT_NE(handshake(io, ca, named, {}, {}, "sub.localhost").find("client: certificate verify failed"),
            std::string::npos);
}

}  // namespace
}  // namespace hostdesk

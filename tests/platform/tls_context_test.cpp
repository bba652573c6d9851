// TLS server contexts from PEM (errors, ALPN choice) and the client side's
// handshake over loopback.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ssl/context.hpp>
#include <thread>

#include "platform/tls/stream.h"
#include "support/http_test_server.h"
#include "support/chain_check.h"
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


// ---- Sessions and certificates of connections made from the shared context ----

// One loopback listener whose connections are served by blocking OpenSSL
// with the given server contexts, one per connection in order.
class BlockingTlsServer {
 public:
  BlockingTlsServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) != 0)
      ADD_FAILURE() << "no loopback listener";
    port_ = ntohs(at.sin_port);
  }
  ~BlockingTlsServer() { ::close(fd_); }

  std::uint16_t port() const { return port_; }

  // Serves one connection with `ctx` on a thread: the handshake, then an
  // orderly close. Returns the server's error text, empty on success.
  std::thread serve_one(std::shared_ptr<tls::ServerContext> ctx, std::string& error) {
    return std::thread([this, ctx, &error] {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        error = "accept failed";
        return;
      }
      timeval limit{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(ctx->native().native_handle());
      if (auto ok = ctx->attach(ssl); !ok) error = "attach: " + ok.error();
      SSL_set_fd(ssl, c);
      if (error.empty() && SSL_accept(ssl) != 1) error = "server handshake: " + tls::openssl_error_text();
      if (error.empty() && SSL_shutdown(ssl) < 0) error = "server close: " + tls::openssl_error_text();
      SSL_free(ssl);
      ::close(c);
    });
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct ClientVisit {
  bool handshake = false;
  bool reused = false;
  int tickets = 0;                     // session tickets received
  std::vector<std::string> chain_hex;  // what the server sent, leaf first
  SSL_SESSION* session = nullptr;      // to offer on the next visit (owned by the caller)
};

// After the handshake: read to the server's close, send `request` first, or
// send our close first.
struct VisitPlan {
  std::string_view request;
  bool close_first = false;
};

// A client that trusts `ca_pem`, offers `session` when given, finishes the
// handshake, follows `plan` and reads to the server's close (session tickets
// come ahead of any answer).
ClientVisit visit(std::uint16_t port, const std::string& ca_pem, SSL_SESSION* session, VisitPlan plan = {}) {
  ClientVisit v;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // No client cache: freeing the context would spoil the sessions in it.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
  X509_free(ca);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SSL* ssl = SSL_new(ctx);
  SSL_set_msg_callback(ssl, [](int sent, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
    if (!sent && content_type == SSL3_RT_HANDSHAKE && len > 0 &&
        static_cast<const unsigned char*>(buf)[0] == SSL3_MT_NEWSESSION_TICKET)
      ++*static_cast<int*>(arg);
  });
  SSL_set_msg_callback_arg(ssl, &v.tickets);
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_set1_host(ssl, "localhost");
  if (session != nullptr) SSL_set_session(ssl, session);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
    SSL_set_fd(ssl, fd);
    v.handshake = SSL_connect(ssl) == 1;
  }
  if (v.handshake) {
    v.reused = SSL_session_reused(ssl) == 1;
    if (!plan.request.empty()) SSL_write(ssl, plan.request.data(), static_cast<int>(plan.request.size()));
    if (plan.close_first) {
      SSL_shutdown(ssl);
      ::shutdown(fd, SHUT_WR);
    }
    char byte;
    while (SSL_read(ssl, &byte, 1) > 0) {
      // A copy, taken as the answer comes: a close without the closing
      // alert, later, would spoil the connection's own session.
      SSL_SESSION_free(v.session);
      v.session = SSL_SESSION_dup(SSL_get0_session(ssl));
    }
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        BIO* out = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(out, sk_X509_value(chain, i));
        char* data = nullptr;
        const long n = BIO_get_mem_data(out, &data);
        v.chain_hex.push_back(test::first_certificate_hex(std::string(data, static_cast<std::size_t>(n))));
        BIO_free(out);
      }
    }
    if (v.session == nullptr) v.session = SSL_get1_session(ssl);
    // Our close_notify too: a connection freed without it spoils its session.
    if (!plan.close_first) SSL_shutdown(ssl);
  }
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return v;
}

std::vector<std::string> chain_hex(const std::string& chain_pem) {
  std::vector<std::string> out;
  for (std::size_t at = 0; (at = chain_pem.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at)
    out.push_back(test::first_certificate_hex(chain_pem.substr(at)));
  return out;
}

// Contexts of one ALPN list share an OpenSSL context, so its session tickets
// would open in any of them: a session made with one certificate must not be
// resumed into a connection that serves another, or a client would keep the
// old certificate past a renewal.
TEST(TlsSessions, ResumeOnlyWithTheCertificateTheyWereMadeWith) {
  test::TestCa ca;
  const auto a = ca.issue_localhost();
  const auto b = ca.issue_localhost();
  auto ctx_a = tls::ServerContext::from_pem(a.chain_pem, a.key_pem);
  auto ctx_a_again = tls::ServerContext::from_pem(a.chain_pem, a.key_pem);
  auto ctx_b = tls::ServerContext::from_pem(b.chain_pem, b.key_pem);
  ASSERT_TRUE(ctx_a && ctx_a_again && ctx_b);
  struct Case {
    std::string name;
    std::shared_ptr<tls::ServerContext> second;
    bool reused;
    const test::IssuedCert* served;
  };
  const std::vector<Case> cases = {
      {"the same context", *ctx_a, true, &a},
      {"another context of the same certificate", *ctx_a_again, true, &a},
      {"a context of another certificate", *ctx_b, false, &b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockingTlsServer server;
    std::string first_error, second_error;
    auto first_side = server.serve_one(*ctx_a, first_error);
    auto first = visit(server.port(), ca.cert_pem(), nullptr);
    first_side.join();
    ASSERT_TRUE(first.handshake) << first_error;
    ASSERT_NE(first.session, nullptr);
    EXPECT_EQ(first.chain_hex, chain_hex(a.chain_pem));

    auto second_side = server.serve_one(c.second, second_error);
    auto second = visit(server.port(), ca.cert_pem(), first.session);
    second_side.join();
    SSL_SESSION_free(first.session);
    SSL_SESSION_free(second.session);
    ASSERT_TRUE(second.handshake) << second_error;
    EXPECT_EQ(second_error, "");
    EXPECT_EQ(second.reused, c.reused);
    // A resumed session sends no certificate; the client keeps the one it
    // was shown when the session was made.
    if (!c.reused) {
      EXPECT_EQ(second.chain_hex, chain_hex(c.served->chain_pem));
    }
  }
}

// The program's HTTPS servers send a connection's session tickets with its
// first answer rather than right after the handshake: a client that asked
// for something can resume, and only on the certificate the session was made
// with.
TEST(TlsSessions, TicketsComeWithTheFirstAnswerAndResumeOnTheirCertificate) {
  test::IoThreads io;
  test::TestCa ca;
  const auto a = ca.issue_localhost();
  const auto b = ca.issue_localhost();
  auto ctx_a = tls::ServerContext::from_pem(a.chain_pem, a.key_pem, {"http/1.1"});
  auto ctx_b = tls::ServerContext::from_pem(b.chain_pem, b.key_pem, {"http/1.1"});
  ASSERT_TRUE(ctx_a && ctx_b);
  auto routes = [] {
    platform::http::Router r;
    r.get("/", [](platform::http::Request&) -> asio::awaitable<platform::http::Response> {
      co_return platform::http::bare(204);
    });
    return r;
  };
  test::LoopbackHttpServer server_a(io, routes(), *ctx_a);
  test::LoopbackHttpServer server_b(io, routes(), *ctx_b);
  constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name;
    VisitPlan first;
    const test::LoopbackHttpServer* second;
    int tickets;
    bool reused;
  };
  const VisitPlan request{kRequest, false}, no_request{{}, true};
  const std::vector<Case> cases = {
      {"a request, then the same certificate", request, &server_a, 2, true},
      {"a request, then another certificate", request, &server_b, 2, false},
      {"no request: nothing to resume", no_request, &server_a, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = visit(server_a.port(), ca.cert_pem(), nullptr, c.first);
    ASSERT_TRUE(first.handshake);
    ASSERT_NE(first.session, nullptr);
    EXPECT_EQ(first.tickets, c.tickets);
    EXPECT_EQ(SSL_SESSION_is_resumable(first.session) == 1, c.tickets > 0);
    auto second = visit(c.second->port(), ca.cert_pem(), first.session, request);
    SSL_SESSION_free(first.session);
    SSL_SESSION_free(second.session);
    ASSERT_TRUE(second.handshake);
    EXPECT_EQ(second.reused, c.reused);
    // A resumed connection gets one new ticket.
    EXPECT_EQ(second.tickets, c.reused ? 1 : 2);
    if (!c.reused) {
      EXPECT_EQ(second.chain_hex, chain_hex(c.second == &server_a ? a.chain_pem : b.chain_pem));
    }
  }
}

}  // namespace
}  // namespace hostdesk

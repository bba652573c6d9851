// TLS on the Syncplay port over real sockets with a CA made at test time:
// the protocol's upgrade line (with and without a certificate, and with data
// after it), and direct TLS, which is always HTTP for the router.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "support/line_client.h"
#include "support/syncplay_test_server.h"
#include "support/test_ca.h"
#include "support/wait_for.h"
#include "syncplay/room/room_server.h"
#include "tls/certificate.h"

namespace hostdesk::syncplay {
namespace {

using namespace std::chrono_literals;
using test::LineClient;
using json = nlohmann::json;

const std::string kTlsLine = R"({"TLS":{"startTLS":"send"}})";

using test::hello;

// A server with a certificate for 127.0.0.1, and a router stand-in that
// records what it is handed.
class ServerTls : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = ca_.issue({"localhost"}, {"127.0.0.1"});
    tls::ParsedCertificate p;
    p.host = "localhost";
    p.names = {"localhost"};
    p.chain_pem = cert_.chain_pem;
    p.key_pem = cert_.key_pem;
    ASSERT_TRUE(tls::install_certificate(state_, p, false));
    server_ = std::make_unique<test::SyncplayTestServer>([this](ServerStartOptions& o) {
      o.certificates = state_.cell;
      o.make_router = [this](const RouterArgs&) {
        RouterParts parts;
        parts.handoff = [this](HttpConnection c) -> boost::asio::awaitable<bool> {
          record(std::move(c));
          co_return true;
        };
        return parts;
      };
    });
    ASSERT_TRUE(server_->started()) << server_->error();
  }

  void record(HttpConnection c) {
    std::lock_guard lock(mutex_);
    Handed h;
    h.tls = c.meta.tls;
    h.peer_port = c.meta.peer.port();
    EXPECT_EQ(c.stream->is_tls(), c.meta.tls);
    int v = 0;
    socklen_t n = sizeof v;
    ::getsockopt(c.stream->tcp_socket()->native_handle(), SOL_SOCKET, SO_SNDBUF, &v, &n);
    h.sndbuf = v;
    h.alpn = c.stream->alpn();
    handed_.push_back(h);
    keep_.push_back(std::move(c));  // keeps the connection open
  }

  struct Handed {
    bool tls = false;
    std::uint16_t peer_port = 0;
    int sndbuf = 0;
    std::string alpn;
  };
  std::vector<Handed> handed() {
    std::lock_guard lock(mutex_);
    return handed_;
  }

  test::TestCa ca_;
  test::IssuedCert cert_;
  tls::TlsState state_;
  std::unique_ptr<test::SyncplayTestServer> server_;
  std::mutex mutex_;
  std::vector<Handed> handed_;
  std::vector<HttpConnection> keep_;
};

TEST_F(ServerTls, UpgradeLineThenSyncplayOverTls) {
  LineClient c(server_->port());
  ASSERT_TRUE(c.send_line(kTlsLine));
  EXPECT_EQ(c.read_line(), "{\"TLS\":{\"startTLS\":\"true\"}}\r\n");
  ASSERT_EQ(c.start_tls(ca_.cert_pem()), "");
  ASSERT_TRUE(c.send_line(hello("alice")));
  EXPECT_TRUE(c.read_line_containing("\"Hello\""));
  // Inside TLS the upgrade is not offered again.
  ASSERT_TRUE(c.send_line(kTlsLine));
  EXPECT_TRUE(c.read_line_containing("{\"TLS\":{\"startTLS\":\"false\"}}"));
  EXPECT_TRUE(test::wait_for([&] { return test::log_count("Syncplay client logged in") > 0; }));
  EXPECT_FALSE(test::log_messages_starting("Syncplay client logged in").back().find("tls=true") ==
               std::string::npos);
}

TEST_F(ServerTls, DataBehindTheUpgradeLineIsDropped) {
  const auto warned = test::log_count("client sent data before the TLS handshake; dropping");
  LineClient c(server_->port());
  ASSERT_TRUE(c.send(kTlsLine + "\r\n" + hello("eager") + "\r\n"));
  std::string rest;
  ASSERT_TRUE(c.wait_closed(5s, &rest));
  EXPECT_EQ(rest, "{\"TLS\":{\"startTLS\":\"true\"}}\r\n");
  EXPECT_EQ(test::log_count("client sent data before the TLS handshake; dropping"), warned + 1);
  EXPECT_EQ(server_->client_count(), 0u);
}

TEST_F(ServerTls, AFailedUpgradeHandshakeClosesTheConnection) {
  LineClient c(server_->port());
  ASSERT_TRUE(c.send_line(kTlsLine));
  ASSERT_TRUE(c.read_line());
  test::TestCa stranger;  // the client trusts someone else
  EXPECT_NE(c.start_tls(stranger.cert_pem()), "");
  EXPECT_TRUE(c.wait_closed(5s));
  EXPECT_TRUE(test::wait_for([] { return test::log_count("Syncplay TLS handshake failed") > 0; }));
}

TEST_F(ServerTls, DirectTlsIsHttpWithAlpnAndPlainHttpKeepsItsBytes) {
  // Direct TLS: ALPN offers only http/1.1, and the router gets it decrypted,
  // even when it then carries Syncplay lines.
  LineClient https(server_->port());
  ASSERT_EQ(https.start_tls(ca_.cert_pem(), "127.0.0.1", "http/1.1"), "");
  EXPECT_EQ(https.alpn_selected(), "http/1.1");
  ASSERT_TRUE(test::wait_for([&] { return handed().size() == 1; }));
  EXPECT_TRUE(handed()[0].tls);
  EXPECT_EQ(handed()[0].alpn, "http/1.1");

  // Plain HTTP: the WebSocket path gets the small send buffer (the kernel
  // reports it doubled), other paths keep the default.
  LineClient ws(server_->port());
  ASSERT_TRUE(ws.send("GET /corvanith/ws HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(test::wait_for([&] { return handed().size() == 2; }));
  LineClient info(server_->port());
  ASSERT_TRUE(info.send("GET /corvanith/info HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(test::wait_for([&] { return handed().size() == 3; }));
  const auto h = handed();
  EXPECT_FALSE(h[1].tls);
  EXPECT_EQ(h[1].sndbuf, 2 * kSendBufferBytes);
  EXPECT_FALSE(h[2].tls);
  EXPECT_GT(h[2].sndbuf, 2 * kSendBufferBytes);
  // The bytes are still in the socket for the router to read.
  std::lock_guard lock(mutex_);
  char buf[64] = {};
  const auto n = ::recv(keep_[2].stream->tcp_socket()->native_handle(), buf, sizeof buf, MSG_PEEK);
  EXPECT_TRUE(std::string_view(buf, n > 0 ? n : 0).starts_with("GET /corvanith/info"));
}

TEST(ServerTlsNoCertificate, DirectTlsIsClosedSilently) {
  test::SyncplayTestServer server;
  test::TestCa ca;
  LineClient c(server.port());
  EXPECT_NE(c.start_tls(ca.cert_pem()), "");
  EXPECT_TRUE(c.wait_closed(5s));
}

}  // namespace
}  // namespace hostdesk::syncplay

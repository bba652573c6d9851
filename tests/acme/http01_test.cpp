// The HTTP-01 responder on port 80, in a network namespace of the test's own.
#include "net/acme/http01.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "acme_fixture.h"
#include "net/acme/issuance.h"
#include "support/as_nobody.h"
#include "support/netns.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;
using net::acme::Http01Responder;
namespace asio = boost::asio;

constexpr std::string_view k404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string answer_200(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Everything the server sends until it closes.
std::string exchange(const std::string& request, bool close_send = false,
                     const asio::ip::address& to = asio::ip::address_v4::loopback()) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({to, 80});
  asio::write(s, asio::buffer(request));
  if (close_send) s.shutdown(asio::ip::tcp::socket::shutdown_send);
  std::string got;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(got), ec);
  return got;
}

class Http01 : public ::testing::Test {
 protected:
  void start() {
    auto r = Http01Responder::start(io_.executor(), clock_);
    ASSERT_TRUE(r) << r.error();
    responder_ = std::move(*r);
    responder_->tokens()->insert("tok-1", "tok-1.thumb");
  }
  void stop() {
    auto task = [](Http01Responder* r) -> asio::awaitable<int> {
      co_await r->stop();
      co_return 0;
    };
    io_.run(task(responder_.get()));
  }
  // Outlives the I/O threads: a task they end last may still leave the clock.
  platform::ManualClock clock_;
  IoThreads io_;
  std::unique_ptr<Http01Responder> responder_;
};

TEST_F(Http01, AnswersByteForByte) {
  HOSTDESK_IN_TEST_NAMESPACES(false);
  logging::app_log().clear();
  start();
  EXPECT_EQ(responder_->listener_count(), 2u);
  const std::string prefix = "/.well-known/acme-challenge/";
  const struct {
    const char* name;
    std::string request;
    std::string answer;
  } cases[] = {
      {"known token", "GET " + prefix + "tok-1 HTTP/1.1\r\nHost: x\r\n\r\n", answer_200("tok-1.thumb")},
      {"HEAD gets the body too", "HEAD " + prefix + "tok-1 HTTP/1.1\r\n\r\n", answer_200("tok-1.thumb")},
      {"lower-case method", "get " + prefix + "tok-1 HTTP/1.1\r\n\r\n", std::string(k404)},
      {"POST", "POST " + prefix + "tok-1 HTTP/1.1\r\n\r\n", std::string(k404)},
      {"empty token", "GET " + prefix + " HTTP/1.1\r\n\r\n", std::string(k404)},
      {"query string", "GET " + prefix + "tok-1?x=1 HTTP/1.1\r\n\r\n", std::string(k404)},
      {"unknown token", "GET " + prefix + "tok-2 HTTP/1.1\r\n\r\n", std::string(k404)},
      {"other path", "GET /tok-1 HTTP/1.1\r\n\r\n", std::string(k404)},
      {"one word", "GET\r\n\r\n", std::string(k404)},
      {"no line", "\r\n\r\n", std::string(k404)},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(c.request), c.answer) << c.name;
  EXPECT_EQ(k404.size(), 64u);
  EXPECT_EQ(count_with(log_lines(), "answered Let's Encrypt's HTTP-01 request"), 2u);

  // No blank line: answered once the client closes its side, or once more
  // than 8191 bytes arrived.
  EXPECT_EQ(exchange("GET " + prefix + "tok-1 HTTP/1.1\r\nHost: x\r\n", true), answer_200("tok-1.thumb"));
  EXPECT_EQ(exchange("GET " + prefix + "tok-1 HTTP/1.1\r\nX: " + std::string(8200, 'a')),
            answer_200("tok-1.thumb"));

  // Over IPv6 too.
  EXPECT_EQ(exchange("GET " + prefix + "tok-1 HTTP/1.1\r\n\r\n", false, asio::ip::address_v6::loopback()),
            answer_200("tok-1.thumb"));
}

// At most 64 at once: past that, a new connection ends the oldest one that
// has sent no request line, never one that has (it is answered once its
// head is complete). What is left is dropped, unanswered, after 10 s.
TEST_F(Http01, SilentClientsDroppedAfterTenSecondsAndTheOldestMakeRoom) {
  HOSTDESK_IN_TEST_NAMESPACES(false);
  start();
  const std::string line = "GET /.well-known/acme-challenge/tok-1 HTTP/1.1\r\n";
  RawConnection spoke(80);
  spoke.send(line);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 1; i < net::acme::kHttp01MaxConnections; ++i) {
    idle.push_back(std::make_unique<RawConnection>(80));
    idle.back()->send("G");
  }
  ASSERT_TRUE(wait_for([&] { return clock_.listener_count() == 64u; }));
  // Two more: each ends the oldest silent one, unanswered.
  RawConnection extra1(80);
  EXPECT_TRUE(idle[0]->closed_by_peer());
  RawConnection extra2(80);
  EXPECT_TRUE(idle[1]->closed_by_peer());
  ASSERT_TRUE(wait_for([&] { return clock_.listener_count() == 64u; }));
  // The one that sent its request line is still there and answered.
  spoke.send("\r\n");
  EXPECT_EQ(spoke.read_until("tok-1.thumb"), answer_200("tok-1.thumb"));
  ASSERT_TRUE(wait_for([&] { return clock_.listener_count() == 63u; }));
  clock_.advance(9s);
  EXPECT_EQ(clock_.listener_count(), 63u);
  clock_.advance(1s);
  for (std::size_t i = 2; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->closed_by_peer()) << i;
  EXPECT_TRUE(extra1.closed_by_peer());
  ASSERT_TRUE(wait_for([&] { return clock_.listener_count() == 0u; }));
  EXPECT_EQ(exchange("GET /.well-known/acme-challenge/tok-1 HTTP/1.1\r\n\r\n"), answer_200("tok-1.thumb"));
}

TEST_F(Http01, StoppedResponderRefusesNewConnections) {
  HOSTDESK_IN_TEST_NAMESPACES(false);
  start();
  RawConnection early(80);
  ASSERT_TRUE(wait_for([&] { return clock_.listener_count() == 1u; }));
  stop();
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), 80}, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
  // The connection accepted before the stop is still answered.
  early.send("GET /.well-known/acme-challenge/tok-1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(early.read_until("tok-1.thumb"), answer_200("tok-1.thumb"));
}

TEST(Http01Listen, PortHeldOrNotAllowed) {
  HOSTDESK_IN_TEST_NAMESPACES(false);
  // Without the right to bind low ports: a child running as nobody.
  const auto text = run_as_nobody([] {
    asio::io_context io;
    platform::ManualClock clock;
    auto r = Http01Responder::start(io.get_executor(), clock);
    return r ? std::string("started") : r.error();
  });
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, net::acme::http01_permission_text(80));
  EXPECT_TRUE(
      text->starts_with("Couldn't listen on port 80 for Let's Encrypt: this system only lets privileged "
                        "programs use ports below 1024."))
      << *text;
  EXPECT_NE(text->find("sudo setcap cap_net_bind_service=+ep /"), std::string::npos) << *text;
  EXPECT_EQ(text->find("sysctl"), std::string::npos) << *text;

  // Port 80 held by another listener.
  asio::io_context io;
  asio::ip::tcp::acceptor other(io, {asio::ip::address_v4::any(), 80});
  platform::ManualClock clock;
  auto r = Http01Responder::start(io.get_executor(), clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Couldn't listen on port 80 for Let's Encrypt (Address already in use (os error 98)). Another "
            "program (a "
            "web server, IIS, Skype) may be using it: stop it, then renew");
}

TEST(Http01Order, OwnDomainIssuedByPebble) {
  HOSTDESK_IN_TEST_NAMESPACES(false);
  logging::app_log().clear();
  platform::ManualClock clock(platform::WallClock::now());
  IoThreads io;
  TestCa ca;
  Sandbox box(false);
  PebbleOptions options;
  options.http_port = 80;
  PebblePeer pebble(ca, options);
  ASSERT_TRUE(pebble.ok()) << pebble.error();
  config::Endpoints e = config::public_endpoints();
  e.acme_production = {pebble.directory_url(), pebble.ca_file().string()};
  e.duckdns = {"https://127.0.0.1:1", std::nullopt};
  e.doh_google = e.doh_cloudflare = e.duckdns;
  const auto env = net::acme::issuance_environment(e, clock);
  const auto job = own_job(box.path("acme"), "media.corvanith.test");
  auto [got, took] = run_stepped(io, clock, net::acme::obtain_certificate(job, false, env), 250ms, 10ms);
  ASSERT_TRUE(got) << got.error() << pebble.log();
  EXPECT_FALSE(got->failure);
  EXPECT_EQ(got->certificate.names, std::vector<std::string>{"media.corvanith.test"});
  const auto lines = log_lines();
  EXPECT_EQ(count_with(lines, "answering Let's Encrypt on port 80 name=media.corvanith.test"), 1u);
  EXPECT_GE(count_with(lines, "answered Let's Encrypt's HTTP-01 request"), 1u);
  // The responder is gone with the order.
  asio::io_context ctx;
  asio::ip::tcp::socket s(ctx);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), 80}, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

// Eighty connections that send nothing hold port 80 when pebble comes to
// validate: each past the bound ended the oldest, pebble's connection ends
// another, and the certificate is issued.
TEST(Http01Order, SilentConnectionsDoNotKeepTheValidationOut) {
  HOSTDESK_IN_TEST_NAMESPACES(false);
  logging::app_log().clear();
  // The responder's limit on a clock that stands still: the silent
  // connections stay as long as the order takes. It outlives the I/O
  // threads, whose last connection tasks leave it as they end.
  platform::ManualClock still;
  IoThreads io;
  TestCa ca;
  Sandbox box(false);
  PebbleOptions options;
  options.http_port = 80;
  PebblePeer pebble(ca, options);
  ASSERT_TRUE(pebble.ok()) << pebble.error();
  config::Endpoints e = config::public_endpoints();
  e.acme_production = {pebble.directory_url(), pebble.ca_file().string()};
  e.duckdns = {"https://127.0.0.1:1", std::nullopt};
  e.doh_google = e.doh_cloudflare = e.duckdns;
  const auto env = net::acme::issuance_environment(e, platform::system_clock());
  const auto job = own_job(box.path("acme"), "media.corvanith.test");
  const std::vector<std::string> names{"media.corvanith.test"};
  // (Results in an optional: the runner wants a value it can make empty.)
  auto open_order =
      [&]() -> asio::awaitable<std::optional<std::pair<net::acme::Account, net::acme::OrderHandle>>> {
    auto account = co_await net::acme::load_or_create_account(job, env.directories, platform::system_clock());
    if (!account) co_return std::nullopt;
    auto order = co_await account->new_order(names);
    if (!order) co_return std::nullopt;
    co_return std::make_pair(std::move(*account), std::move(*order));
  };
  auto opened = io.run(open_order());
  ASSERT_TRUE(opened) << pebble.log();
  auto& [account, order] = *opened;
  auto responder = Http01Responder::start(io.executor(), still);
  ASSERT_TRUE(responder) << responder.error();
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 80; ++i) silent.push_back(std::make_unique<RawConnection>(80));
  for (int i = 0; i < 80 - net::acme::kHttp01MaxConnections; ++i)
    EXPECT_TRUE(silent[i]->closed_by_peer()) << i;
  ASSERT_TRUE(wait_for([&] { return still.listener_count() == 64u; }));

  auto validate = [&]() -> asio::awaitable<std::string> {
    auto chain =
        co_await net::acme::run_order(account, order, job, names.front(), responder->get(), env.order);
    co_return chain ? std::string() : chain.error();
  };
  EXPECT_EQ(io.run(validate()), "") << pebble.log();
  EXPECT_GE(count_with(log_lines(), "answered Let's Encrypt's HTTP-01 request"), 1u);
  auto stop = [](Http01Responder* r) -> asio::awaitable<int> {
    co_await r->stop();
    co_return 0;
  };
  io.run(stop(responder->get()));
}

}  // namespace
}  // namespace hostdesk::test

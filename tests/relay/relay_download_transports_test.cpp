// A cached file read back over every transport of the shared port: plain
// HTTP/1.1 (sent from the page cache), HTTPS and HTTP/2 (read and written),
// each with ranges across the chunk boundary, byte for byte.

#include <gtest/gtest.h>

#include <future>

#include "platform/http/client.h"
#include "platform/tls/context.h"
#include "relay_endpoint_fixture.h"
#include "support/h2_client.h"
#include "support/test_ca.h"
#include "support/wait_for.h"

namespace hostdesk::relay::test {
namespace {

using hostdesk::test::wait_for;

// Three servers run over one relay and one room server: the inherited plain one, one with TLS and
// one speaking HTTP/2. What is uploaded through the plain server can therefore be read through the
// other two, and the same view_token and id work on each of them.
class Transports : public Endpoints {
 protected:
  // The base SetUp has to come first, since it logs the clients in and offers the file. Caching
  // comes last and goes through the plain server, so each test starts with the whole file stored.
  void SetUp() override {
    Endpoints::SetUp();
    auto leaf = ca.issue_localhost();
    auto ctx = platform::tls::ServerContext::from_pem(leaf.chain_pem, leaf.key_pem, {"http/1.1"});
    ASSERT_TRUE(ctx) << ctx.error();
    tls_srv = std::make_unique<hostdesk::test::LoopbackHttpServer>(io, router(), *ctx);
    platform::http::ServerOptions h2;
    h2.http2 = true;
    h2_srv = std::make_unique<hostdesk::test::LoopbackHttpServer>(io, router(), nullptr, h2);
    ca_file = ca.write_cert(f.sandbox.root()).string();
    cache_whole_file();
  }
  void TearDown() override {
    tls_srv->stop();
    h2_srv->stop();
    Endpoints::TearDown();
  }
  // Each server gets a router of its own, but the routes in it point at the same f.relay and
  // rooms.
  platform::http::Router router() {
    platform::http::Router r;
    http::mount_routes(r, f.relay, rooms, io.executor());
    return r;
  }
  // One download while the seeder uploads, so both chunks end up cached.
  void cache_whole_file() {
    // This GET cannot finish before the upload below supplies the bytes, so it runs on a thread of
    // its own. It must be registered as a reader before the pass, because the pass is what asks
    // the seeder for the data readers wait for.
    auto reading = std::async(std::launch::async,
                              [&] { return get("/corvanith/files/" + id + "?t=" + view_token, ""); });
    ASSERT_TRUE(wait_for([&] { return readers() == 1; }));
    f.pass();
    auto asks = f.asks();
    // One upload covers both chunks: 4,194,304 bytes and the remaining 805,696.
    ASSERT_EQ(asks.size(), 1u);
    ASSERT_EQ(put(asks[0].id, seed_token, data).status, 204u);
    auto first = reading.get();
    ASSERT_EQ(first.body, data);
    ASSERT_TRUE(wait_for([&] { return readers() == 0; }));
  }

  hostdesk::test::TestCa ca;
  std::string ca_file;
  std::unique_ptr<hostdesk::test::LoopbackHttpServer> tls_srv, h2_srv;
};

struct RangeCase {
  std::string range;  // "" = none
  unsigned status;
  std::uint64_t start, end;  // the bytes expected, end exclusive
};

// The last byte of a Range header is inclusive while `end` is not: "bytes=1000-4500000" ends at
// 4,500,001 and gives 4,499,001 bytes. "bytes=4194000-" starts 304 bytes before the second chunk,
// and "bytes=-300" is a suffix, here 4,999,700 up to 5,000,000.
std::vector<RangeCase> range_cases(std::uint64_t size) {
  return {
      {"", 200, 0, size},
      {"bytes=1000-4500000", 206, 1000, 4'500'001},  // across the chunk boundary
      {"bytes=4194000-", 206, 4'194'000, size},
      {"bytes=-300", 206, size - 300, size},
      {"bytes=4194304-4194304", 206, 4'194'304, 4'194'305},  // the second chunk's first byte
  };
}

TEST_F(Transports, PlainHttpSendsTheCachedBytesExactlyInTheHeaderOrder) {
  for (const auto& c : range_cases(data.size())) {
    SCOPED_TRACE(c.range);
    auto r = get("/corvanith/files/" + id + "?t=" + view_token,
                 c.range.empty() ? "" : "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status);
    std::vector<std::string> names;
    for (const auto& [k, v] : r.headers.fields()) names.push_back(k);
    std::vector<std::string> order = {"Accept-Ranges", "Content-Type", "Content-Length", "Cache-Control"};
    if (c.status == 206) order.push_back("Content-Range");
    // Comparing whole vectors makes a missing, additional or reordered header fail. Content-Range
    // is expected last, and on a 206 alone.
    EXPECT_EQ(names, order) << r.head;
    EXPECT_EQ(r.headers.get("Content-Length"), std::to_string(c.end - c.start));
    // Comparing inside EXPECT_TRUE prints the body's size on a mismatch instead of megabytes of
    // binary data.
    EXPECT_TRUE(r.body == data.substr(c.start, c.end - c.start)) << "body of " << r.body.size() << " bytes";
  }
  // Several ranges on one kept-alive connection: each body ends where its
  // length says, so the next answer's head is read in its place.
  hostdesk::test::RawConnection keep(srv->port());
  for (const auto& c : range_cases(data.size())) {
    keep.send("GET /corvanith/files/" + id + "?t=" + view_token + " HTTP/1.1\r\nHost: x\r\n" +
              (c.range.empty() ? "" : "Range: " + c.range + "\r\n") + "\r\n");
    auto r = keep.read_response();
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_TRUE(r.body == data.substr(c.start, c.end - c.start)) << c.range;
  }
  EXPECT_TRUE(wait_for([&] { return readers() == 0; }));
}

TEST_F(Transports, HttpsGetsTheSameBytes) {
  platform::http::ClientConfig cfg;
  cfg.base_url = tls_srv->url();
  // The server's certificate comes from the test's own CA, so the client needs that CA's file to
  // verify it.
  cfg.ca_file = ca_file;
  auto client = platform::http::Client::create(cfg);
  ASSERT_TRUE(client) << client.error();
  for (const auto& c : range_cases(data.size())) {
    SCOPED_TRACE(c.range);
    auto req = platform::http::ClientRequest::get("/corvanith/files/" + id + "?t=" + view_token);
    if (!c.range.empty()) req.header("Range", c.range);
    auto r = (*client)->perform(req);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, static_cast<long>(c.status));
    EXPECT_TRUE(r->body == data.substr(c.start, c.end - c.start)) << "body of " << r->body.size() << " bytes";
  }
  EXPECT_TRUE(wait_for([&] { return readers() == 0; }));
}

TEST_F(Transports, Http2GetsTheSameBytes) {
  hostdesk::test::H2Client c(h2_srv->port());
  std::vector<std::pair<RangeCase, std::int32_t>> streams;
  for (const auto& rc : range_cases(data.size())) {
    std::vector<std::pair<std::string, std::string>> headers;
    // HTTP/2 requires field names in lower case, hence "range" here.
    if (!rc.range.empty()) headers.emplace_back("range", rc.range);
    // All five requests are submitted on one connection before it is run, so their replies can
    // interleave. The stream number kept beside each case finds its reply again.
    streams.emplace_back(rc, c.submit("GET", "/corvanith/files/" + id + "?t=" + view_token, headers));
  }
  ASSERT_TRUE(c.run_until_done());
  for (const auto& [rc, stream] : streams) {
    SCOPED_TRACE(rc.range);
    const auto& r = c.reply(stream);
    EXPECT_EQ(r.status, rc.status);
    // Checked apart from the body: a stream with the right bytes that was never ended still fails.
    EXPECT_TRUE(r.ended);
    EXPECT_TRUE(r.body == data.substr(rc.start, rc.end - rc.start))
        << "body of " << r.body.size() << " bytes";
  }
  EXPECT_TRUE(wait_for([&] { return readers() == 0; }));
}

}  // namespace
}  // namespace hostdesk::relay::test

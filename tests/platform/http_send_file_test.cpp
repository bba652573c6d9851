// Response bodies sent from a file: on plain HTTP/1.1 with a declared length
// the writer hands the file to the socket; over TLS, HTTP/2 and chunked
// bodies it says it cannot, and the producer writes what it read. Either
// way the client gets the file's bytes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "platform/http/client.h"
#include "platform/tls/context.h"
#include "support/h2_client.h"
#include "support/http_test_server.h"
#include "support/line_client.h"
#include "support/sandbox.h"
#include "support/test_ca.h"

namespace hostdesk {
namespace {

namespace http = platform::http;
namespace asio = boost::asio;
using test::LoopbackHttpServer;

constexpr std::uint64_t kFileSize = 3'000'000;
constexpr std::uint64_t kPiece = 262'144;

std::string file_pattern(std::uint64_t n) {
  std::string s(n, '\0');
  for (std::uint64_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 17 + i / 1000) & 0xFF);
  return s;
}

// What the last body's producer saw of its writer.
struct Seen {
  std::atomic<int> sends_files{-1};
  std::atomic<std::int64_t> file_sent{-1};  // the count of the last send_file
  std::atomic<bool> refused{false};         // a send_file past the declared length failed
};

std::uint64_t query_number(const http::Request& req, std::string_view key, std::uint64_t fallback) {
  const std::string k = std::string(key) + "=";
  for (std::size_t at = 0; at < req.query.size();) {
    const std::size_t amp = std::min(req.query.find('&', at), req.query.size());
    const std::string_view part(req.query.data() + at, amp - at);
    if (part.starts_with(k)) return std::stoull(std::string(part.substr(k.size())));
    at = amp + 1;
  }
  return fallback;
}

// GET /file?from=A&len=N: N bytes of the file from A, by send_file where the
// writer offers it, else read and written. `chunked=1` declares no length;
// `over=1` asks send_file for one byte past the declared length at the end.
http::Router file_router(std::string path, std::shared_ptr<Seen> seen) {
  http::Router r;
  r.get("/file", [path, seen](http::Request& req) -> asio::awaitable<http::Response> {
    const std::uint64_t from = query_number(req, "from", 0), len = query_number(req, "len", kFileSize);
    const bool over = query_number(req, "over", 0) == 1;
    http::Response res = http::bare(200);
    if (query_number(req, "chunked", 0) != 1) res.content_length = len;
    res.stream = [path, seen, from, len, over](http::BodyWriter& out) -> asio::awaitable<Result<void>> {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) co_return fail("cannot open the file");
      seen->sends_files = out.sends_files() ? 1 : 0;
      Result<void> result;
      std::string buffer;
      for (std::uint64_t done = 0; done < len && result;) {
        const std::uint64_t n = std::min(kPiece, len - done);
        if (out.sends_files()) {
          auto sent = co_await out.send_file(fd, from + done, over && done + n == len ? n + 1 : n);
          if (!sent) {
            seen->refused = true;
            result = std::unexpected(sent.error());
            break;
          }
          seen->file_sent = static_cast<std::int64_t>(*sent);
          if (*sent == 0) break;  // the file ended
          done += *sent;
        } else {
          buffer.resize(n);
          const auto got = ::pread(fd, buffer.data(), n, static_cast<off_t>(from + done));
          if (got <= 0) break;
          result = co_await out.write(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
          done += static_cast<std::uint64_t>(got);
        }
      }
      ::close(fd);
      co_return result;
    };
    co_return res;
  });
  return r;
}

class SendFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path = (sandbox.root() / "body.bin").string();
    std::ofstream(path, std::ios::binary) << bytes;
    auto leaf = ca.issue_localhost();
    auto ctx = platform::tls::ServerContext::from_pem(leaf.chain_pem, leaf.key_pem, {"http/1.1"});
    ASSERT_TRUE(ctx) << ctx.error();
    plain.emplace(io, file_router(path, seen));
    tls.emplace(io, file_router(path, seen), *ctx);
    http::ServerOptions h2;
    h2.http2 = true;
    h2c.emplace(io, file_router(path, seen), nullptr, h2);
    ca_file = ca.write_cert(sandbox.root()).string();
  }

  std::string expected(std::uint64_t from, std::uint64_t len) const { return bytes.substr(from, len); }

  test::IoThreads io{2};
  test::Sandbox sandbox{false};
  test::TestCa ca;
  const std::string bytes = file_pattern(kFileSize);
  std::string path, ca_file;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::optional<LoopbackHttpServer> plain, tls, h2c;
};

TEST_F(SendFile, EveryTransportGetsTheFileBytes) {
  struct Case {
    std::string name, query;
    std::uint64_t from, len;
    bool chunked;
  };
  const std::vector<Case> cases = {
      {"whole file", "", 0, kFileSize, false},
      {"unaligned range", "?from=4097&len=1000001", 4097, 1'000'001, false},
      {"one byte at the end", "?from=2999999&len=1", kFileSize - 1, 1, false},
      {"chunked", "?from=10&len=500000&chunked=1", 10, 500'000, true},
  };
  auto client = http::Client::create({.base_url = tls->url(), .ca_file = ca_file});
  ASSERT_TRUE(client) << client.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = "/file" + c.query;
    {
      seen->sends_files = -1;
      auto r = test::raw_request(plain->port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(r.status, 200u);
      EXPECT_EQ(seen->sends_files, c.chunked ? 0 : 1) << "plain HTTP/1.1 sends from the file unless chunked";
      EXPECT_TRUE(r.body == expected(c.from, c.len)) << "plain: " << r.body.size() << " bytes";
    }
    {
      seen->sends_files = -1;
      auto r = (*client)->perform(http::ClientRequest::get(target));
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(seen->sends_files, 0) << "TLS reads and writes";
      EXPECT_TRUE(r->body == expected(c.from, c.len)) << "https: " << r->body.size() << " bytes";
    }
    {
      seen->sends_files = -1;
      test::H2Client h(h2c->port());
      auto stream = h.submit("GET", target);
      ASSERT_TRUE(h.run_until_done());
      EXPECT_EQ(seen->sends_files, 0) << "HTTP/2 reads and writes";
      EXPECT_TRUE(h.reply(stream).body == expected(c.from, c.len)) << "h2: " << h.reply(stream).body.size();
    }
  }
}

TEST_F(SendFile, ShortFileAndOverlongSendOnPlainHttp) {
  // Everything the server sends until it closes the connection.
  auto until_closed = [&](const std::string& target) {
    test::LineClient c(plain->port());
    c.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string all;
    EXPECT_TRUE(c.wait_closed(std::chrono::seconds(10), &all)) << target;
    return all;
  };
  // Past the file's end the send stops short and says how much went: the
  // body ends early and the connection closes.
  {
    const std::string all = until_closed("/file?from=2999000&len=5000");
    const auto body = all.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_NE(all.substr(0, body + 2).find("Content-Length: 5000\r\n"), std::string::npos)
        << all.substr(0, body);
    EXPECT_TRUE(all.substr(body + 4) == expected(2'999'000, 1000));
    EXPECT_EQ(seen->file_sent, 0) << "the send after the file's last byte";
    EXPECT_FALSE(seen->refused);
  }
  // Asking for more than the declared length is refused before a byte of
  // it goes, and the connection closes.
  seen->file_sent = -1;
  {
    const std::string all = until_closed("/file?len=1000&over=1");
    EXPECT_TRUE(all.ends_with("Content-Length: 1000\r\n\r\n")) << all;
    EXPECT_TRUE(seen->refused);
    EXPECT_EQ(seen->file_sent, -1) << "nothing was sent";
  }
}

// A client that goes away while the file is being sent makes the send fail
// with a closed pipe; that ends the body, not the process (SIGPIPE), and the
// server goes on answering.
TEST_F(SendFile, AClientGoneMidBodyEndsOnlyItsBody) {
  for (int i = 0; i < 20; ++i) {
    test::LineClient c(plain->port());
    int small = 4096;
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    c.send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c.read_line(std::chrono::seconds(10))) << "the answer started";
    linger reset{1, 0};  // close with a reset: the next sends fail at once
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  auto r = test::raw_request(plain->port(), "GET /file?len=10 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, expected(0, 10));
}

}  // namespace
}  // namespace hostdesk

// Downloads that outlive their data: a wait for a missing chunk on the
// stepped clock (ended after 60 quiet seconds, restarted by any change of
// the entry), the relay switched off under a download and an upload, and a
// viewer that goes away in the middle of the body.

#include <gtest/gtest.h>

#include "relay_endpoint_fixture.h"
#include "support/line_client.h"
#include "support/syncplay_test_server.h"
#include "support/wait_for.h"

namespace hostdesk::relay::test {
namespace {

using hostdesk::test::LineClient;
using hostdesk::test::wait_for;

// A GET on a connection of its own, read a step at a time.
class Download {
 public:
  Download(std::uint16_t port, const std::string& path) : c_(port) {
    c_.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // The response head, through its empty line.
  std::string head() {
    std::string h;
    while (auto line = c_.read_line(10s)) {
      h += *line;
      if (*line == "\r\n") break;
    }
    return h;
  }
  std::optional<std::string> body(std::size_t n) { return c_.read_bytes(n, 10s); }
  // What arrives until the server closes the connection; none when it
  // stays open.
  std::optional<std::string> rest_until_closed() {
    std::string rest;
    if (!c_.wait_closed(10s, &rest)) return std::nullopt;
    return rest;
  }
  void close() { c_.close(); }

 private:
  LineClient c_;
};

class Waits : public Endpoints {
 protected:
  // A streaming download of the whole file that has received chunk 0 (the
  // seeder's PUT stopped after it) and now waits for chunk 1.
  std::unique_ptr<Download> download_waiting_for_chunk_1() {
    auto d = std::make_unique<Download>(srv->port(), "/corvanith/files/" + id + "?t=" + view_token);
    EXPECT_NE(d->head().find("200 OK"), std::string::npos);
    f.pass();
    auto asks = f.asks();
    EXPECT_EQ(asks.size(), 1u);
    if (asks.empty()) return d;
    auto early = put(asks[0].id, seed_token, std::string_view(data).substr(0, kChunkSize));
    EXPECT_EQ(early.body, "upload ended early");
    auto first = d->body(kChunkSize);
    EXPECT_TRUE(first && *first == data.substr(0, kChunkSize));
    // With chunk 0 sent, the only sleeper on the clock is its wait for chunk 1.
    EXPECT_TRUE(wait_for([&] { return f.clock.listener_count() == 1; }));
    return d;
  }
  ChunkState state(std::uint64_t chunk) {
    return f.relay->inspect([&](auto& entries, auto&) { return entries.at(id).state(chunk); });
  }
  MonoTime last_use() {
    return f.relay->inspect([&](auto& entries, auto&) { return entries.at(id).last_use; });
  }
};

TEST_F(Waits, SixtyQuietSecondsEndTheBodyAfterWhatWasSent) {
  auto d = download_waiting_for_chunk_1();
  f.clock.advance(59s);
  EXPECT_EQ(readers(), 1u);
  f.clock.advance(1s);
  auto rest = d->rest_until_closed();
  ASSERT_TRUE(rest) << "the connection is closed short of its Content-Length";
  EXPECT_EQ(*rest, "") << "nothing after the 4 MiB of chunk 0";
  EXPECT_TRUE(wait_for([&] { return readers() == 0; }));
}

TEST_F(Waits, AChangeOfTheEntryRestartsTheWait) {
  auto d = download_waiting_for_chunk_1();
  f.clock.advance(59s);
  // The seeder offers the file again: the entry is signalled.
  f.relay->offer_files(1, "room", {syncplay::FileOffer{"film.MKV", data.size(), hash_of('a'), 0.0}});
  f.relay->take_notices();
  const MonoTime signalled = f.clock.now_mono();
  ASSERT_TRUE(wait_for([&] { return last_use() == signalled; })) << "the download looked again";
  f.clock.advance(59s);  // 118 s after the first wait began, 59 s after the change
  f.pass();
  auto asks = f.asks();
  ASSERT_EQ(asks.size(), 1u) << "the seeder's 30 s cool-down is over";
  EXPECT_EQ(asks[0].offset, kChunkSize);
  auto rest = put(asks[0].id, seed_token, std::string_view(data).substr(kChunkSize));
  EXPECT_EQ(rest.status, 204u) << rest.body;
  auto tail = d->body(data.size() - kChunkSize);
  ASSERT_TRUE(tail) << "the download was still there";
  EXPECT_TRUE(*tail == data.substr(kChunkSize));
}

TEST_F(Waits, SwitchingTheRelayOffEndsDownloadsAndUploads) {
  auto d = download_waiting_for_chunk_1();
  f.clock.advance(31s);  // past the seeder's cool-down, inside the 60 s wait
  f.pass();
  auto asks = f.asks();
  ASSERT_EQ(asks.size(), 1u);
  const std::uint64_t expected = data.size() - kChunkSize;
  LineClient up(srv->port());
  ASSERT_TRUE(up.send(
      "PUT /corvanith/upload/" + asks[0].id + " HTTP/1.1\r\nHost: x\r\nx-corvanith-session: " + seed_token +
      "\r\nContent-Length: " + std::to_string(expected) + "\r\n\r\n" + data.substr(kChunkSize, 1000)));
  auto part = d->body(1000);
  ASSERT_TRUE(part) << "the download serves the piece being uploaded";
  EXPECT_TRUE(*part == data.substr(kChunkSize, 1000));

  f.relay->set_enabled(false);
  auto rest = d->rest_until_closed();
  ASSERT_TRUE(rest) << "the download is ended";
  EXPECT_EQ(*rest, "");
  ASSERT_TRUE(up.send(data.substr(kChunkSize + 1000, 1000)));
  auto status = up.read_line(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, "HTTP/1.1 409 Conflict\r\n");
  while (auto line = up.read_line(10s))
    if (*line == "\r\n") break;
  EXPECT_EQ(up.read_bytes(20, 10s), "upload was cancelled");
  EXPECT_TRUE(std::filesystem::is_empty(f.relay->cache_dir())) << "the cache folder is emptied";
}

TEST_F(Waits, AViewerLeavingMidBodyIsNoLongerAReader) {
  // A file larger than what the loopback socket buffers can hold, all cached.
  const std::string big = file_bytes(6 * kChunkSize);
  const std::string big_id = f.offer(1, "room", "big.mp4", big.size(), 'b');
  f.relay->take_notices();
  Download d(srv->port(), "/corvanith/files/" + big_id + "?t=" + view_token);
  EXPECT_NE(d.head().find("200 OK"), std::string::npos);
  f.pass();
  auto asks = f.asks();
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(put(asks[0].id, seed_token, big).status, 204u);
  auto some = d.body(65536);
  ASSERT_TRUE(some);
  EXPECT_TRUE(*some == big.substr(0, 65536));
  d.close();
  EXPECT_TRUE(wait_for([&] { return readers_of(big_id) == 0; }));
  f.relay->inspect([&](auto& entries, auto&) {
    for (const auto& [i, c] : entries.at(big_id).chunks) EXPECT_EQ(c.reads, 0u) << "chunk " << i;
    return 0;
  });
}

// A chunk held as cached whose file cannot be read: the download backs off
// between tries (20 ms, 40 ms, 60 ms, 80 ms on the clock), gives the chunk up
// after the fifth ("fetching it again"), and sends it once the seeder has
// uploaded it again.
TEST_F(Waits, AnUnreadableCachedPieceIsFetchedAgain) {
  {
    Download first(srv->port(), "/corvanith/files/" + id + "?t=" + view_token);
    EXPECT_NE(first.head().find("200 OK"), std::string::npos);
    f.pass();
    auto asks = f.asks();
    ASSERT_EQ(asks.size(), 1u);
    ASSERT_EQ(put(asks[0].id, seed_token, data).status, 204u);
    auto all = first.body(data.size());
    ASSERT_TRUE(all && *all == data);
  }
  ASSERT_TRUE(wait_for([&] { return readers() == 0; }));
  ASSERT_TRUE(std::filesystem::remove(cache_file_path(f.relay->cache_dir(), id, 0)));
  const std::uint64_t mark = hostdesk::test::last_log_seq();

  Download d(srv->port(), "/corvanith/files/" + id + "?t=" + view_token);
  EXPECT_NE(d.head().find("200 OK"), std::string::npos);
  // Every try looks at the entry, which stamps it with the clock's time: a
  // try after a step of the clock shows as that time. (The count of sleepers
  // alone cannot tell a new pause from one that has just been woken.)
  for (int failures = 1; failures < 5; ++failures) {
    ASSERT_TRUE(wait_for([&] { return f.clock.listener_count() == 1; })) << "pause " << failures;
    EXPECT_EQ(state(0), ChunkState::Done) << "still held as cached after " << failures << " failures";
    const auto pause = std::chrono::milliseconds(20 * failures);
    f.clock.advance(pause - 1ms);
    const MonoTime early = f.clock.now_mono();
    EXPECT_FALSE(wait_for([&] { return last_use() == early; }, 50ms))
        << "tried again inside pause " << failures;
    f.clock.advance(1ms);
    const MonoTime due = f.clock.now_mono();
    ASSERT_TRUE(wait_for([&] { return last_use() == due; })) << "tried again after pause " << failures;
  }
  ASSERT_TRUE(wait_for([&] { return state(0) == ChunkState::Missing; }))
      << "given up after the fifth failure";
  EXPECT_EQ(hostdesk::test::log_count_since("cached piece unreadable; fetching it again", mark), 1u);
  EXPECT_EQ(state(1), ChunkState::Done) << "the readable chunk stays";

  f.pass();
  auto asks = f.asks();
  ASSERT_EQ(asks.size(), 1u) << "the lost chunk is asked for again";
  EXPECT_EQ(asks[0].offset, 0u);
  EXPECT_EQ(asks[0].length, kChunkSize);
  EXPECT_EQ(put(asks[0].id, seed_token, std::string_view(data).substr(0, kChunkSize)).status, 204u);
  auto body = d.body(data.size());
  ASSERT_TRUE(body) << "the download goes on";
  EXPECT_TRUE(*body == data);
}

}  // namespace
}  // namespace hostdesk::relay::test

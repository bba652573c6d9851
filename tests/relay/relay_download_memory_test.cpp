// What stalled downloads cost the server: viewers that open a download of a
// cached file and stop reading hold one body piece each, not a chunk.

#include <sys/socket.h>

#include "relay_endpoint_fixture.h"
#include "support/line_client.h"
#include "support/process_memory.h"
#include "support/wait_for.h"

namespace hostdesk::relay::test {
namespace {

using hostdesk::test::LineClient;
using hostdesk::test::resident_bytes;
using hostdesk::test::resident_growth_mib;
using hostdesk::test::wait_for;

constexpr std::size_t kStalled = 40;

class StalledDownloads : public Endpoints {
 protected:
  // A 24 MiB file, all of it cached.
  std::string cached_file() {
    const std::string big = file_bytes(6 * kChunkSize);
    const std::string big_id = f.offer(1, "room", "big.mp4", big.size(), 'b');
    f.relay->take_notices();
    {
      LineClient d(srv->port());
      d.send("GET /corvanith/files/" + big_id + "?t=" + view_token + " HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_TRUE(wait_for([&] { return readers_of(big_id) == 1; }));
      f.pass();
      auto asks = f.asks();
      EXPECT_EQ(asks.size(), 1u);
      if (asks.size() == 1) {
        EXPECT_EQ(put(asks[0].id, seed_token, big).status, 204u);
      }
    }
    EXPECT_TRUE(wait_for([&] { return readers_of(big_id) == 0; }));
    return big_id;
  }
};

TEST_F(StalledDownloads, HoldOnePieceEachNotAChunk) {
  if (!hostdesk::test::kResidentFiguresMeanSomething)
    GTEST_SKIP() << "resident memory means nothing under ASan";
  const std::string big_id = cached_file();
  const std::string request =
      "GET /corvanith/files/" + big_id + "?t=" + view_token + " HTTP/1.1\r\nHost: x\r\n\r\n";
  // One download read to its end first, so the pools and buffers that every
  // download shares are in place before the figure is taken.
  {
    LineClient warm(srv->port());
    warm.send(request);
    while (auto line = warm.read_line(10s))
      if (*line == "\r\n") break;
    ASSERT_TRUE(warm.read_bytes(6 * kChunkSize, 30s));
  }
  const std::uint64_t before = resident_bytes();

  std::vector<std::unique_ptr<LineClient>> viewers;
  for (std::size_t i = 0; i < kStalled; ++i) {
    auto v = std::make_unique<LineClient>(srv->port());
    ASSERT_TRUE(v->connected());
    int small = 4096;
    ::setsockopt(v->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(v->send(request));
    viewers.push_back(std::move(v));
  }
  // Every download has its reader and has sent something: its piece is
  // read. The viewers never read, so the bodies stall on full sockets.
  ASSERT_TRUE(wait_for([&] { return readers_of(big_id) == kStalled; }, 30s));
  for (auto& v : viewers) ASSERT_TRUE(v->read_line(10s)) << "the reply has started";
  ASSERT_TRUE(wait_for([&] {
    return f.relay->inspect([&](auto& entries, auto&) {
      for (const auto& [i, c] : entries.at(big_id).chunks)
        if (c.reads != 0) return false;
      return true;
    });
  }));
  const double grown_mib = resident_growth_mib(before);
  std::printf("[ figures  ] %zu stalled downloads: resident memory grew by %.1f MiB\n", kStalled, grown_mib);
  // 40 pieces of 256 KiB are 10 MiB; a 4 MiB chunk each would be 160 MiB.
  EXPECT_LT(grown_mib, 48.0);
  EXPECT_EQ(readers_of(big_id), kStalled) << "the stalled downloads are still running";
  viewers.clear();
  EXPECT_TRUE(wait_for([&] { return readers_of(big_id) == 0; }, 30s));
}

}  // namespace
}  // namespace hostdesk::relay::test

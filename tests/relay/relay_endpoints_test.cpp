/*
 * Drives the download and upload routes over loopback connections and checks the answers against
 * the relay's own record of each chunk. Downloads run on threads of their own, because they block
 * until the test, playing the seeder, uploads what they wait for. In between, the test runs a
 * coordinator pass and picks up the upload id it hands out. Covered are a shared upload, refused
 * requests, and uploads that are too long or too short.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "relay_endpoint_fixture.h"
#include "support/wait_for.h"

namespace hostdesk::relay::test {
namespace {

using hostdesk::test::RawConnection;

TEST_F(Endpoints, SeederUploadsWhileViewersRead) {
  constexpr int kViewers = 10;
  std::vector<std::future<hostdesk::test::RawResponse>> reads;
  for (int i = 0; i < kViewers; ++i)
    reads.push_back(std::async(std::launch::async, [&, i] {
      // Viewer 9 starts at 3,600,000, so all ten begin inside the first chunk and read on into the
      // second.
      std::string range = i == 0 ? "" : "Range: bytes=" + std::to_string(i * 400'000) + "-\r\n";
      return get("/corvanith/files/" + id, "Authorization: Bearer " + view_token + "\r\n" + range);
    }));
  // All ten must be registered before the pass; the single ask that follows shows that they share
  // one upload.
  ASSERT_TRUE(hostdesk::test::wait_for([&] { return readers() == kViewers; }));
  f.pass();
  auto asks = f.asks();
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].length, data.size());
  // The upload id belongs to the seeder's session. A PUT from another session is refused and
  // leaves the upload open, as the seeder's own PUT right after it shows.
  auto other = put(asks[0].id, view_token, "x");
  EXPECT_EQ(other.status, 404u);
  EXPECT_EQ(other.body, "No such upload for this session");
  auto done = put(asks[0].id, seed_token, data);
  EXPECT_EQ(done.status, 204u);
  for (int i = 0; i < kViewers; ++i) {
    auto r = reads[i].get();
    std::uint64_t start = i == 0 ? 0 : i * 400'000;
    EXPECT_EQ(r.status, i == 0 ? 200u : 206u);
    EXPECT_EQ(r.headers.get("Content-Type"), "video/x-matroska");
    EXPECT_EQ(r.body, data.substr(start)) << i;
  }
  EXPECT_TRUE(hostdesk::test::wait_for([&] { return readers() == 0; }));
  auto again = put(asks[0].id, seed_token, "x");
  EXPECT_EQ(again.status, 404u) << "a second PUT finds no session";

  auto head = get("/corvanith/files/" + id + "?t=" + view_token, "Range: bytes=0-99\r\n", true);
  EXPECT_EQ(head.status, 206u);
  EXPECT_EQ(head.headers.get("Content-Range"), "bytes 0-99/5000000");
  EXPECT_EQ(head.headers.get("Content-Length"), "100");
  // Read without waiting: a HEAD never leaves a reader behind, though it answers with the headers
  // of the GET.
  EXPECT_EQ(readers(), 0u);
  // Two ranges in one request are refused with 416, and Content-Range then carries just the full
  // size.
  auto bad = get("/corvanith/files/" + id + "?t=" + view_token, "Range: bytes=0-1,5-6\r\n");
  EXPECT_EQ(bad.status, 416u);
  EXPECT_EQ(bad.headers.get("Content-Range"), "bytes */5000000");
}

TEST_F(Endpoints, RefusalsAndUploadFailures) {
  struct Case {
    std::string path, extra;
    unsigned status;
    std::string body;
  };
  // In the second case a valid session header does not rescue a bad bearer token: Authorization
  // decides. A file of another room and an unknown id get the same answer.
  const std::vector<Case> gets = {
      {"/corvanith/files/" + id, "", 401, "Unknown session token"},
      {"/corvanith/files/" + id, "Authorization: Bearer nope\r\nx-corvanith-session: " + view_token + "\r\n",
       401, "Unknown session token"},
      {"/corvanith/files/" + id + "?t=" + other_token, "", 404, "No such file in your room"},
      {"/corvanith/files/unknown?t=" + view_token, "", 404, "No such file in your room"},
  };
  for (const auto& c : gets) {
    auto r = get(c.path, c.extra);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body);
    EXPECT_FALSE(r.headers.has("Content-Type"));
  }

  auto reader = std::async(std::launch::async, [&] {
    return get("/corvanith/files/" + id + "?t=" + view_token + "&mode=download", "");
  });
  ASSERT_TRUE(hostdesk::test::wait_for([&] { return readers() == 1; }));
  f.pass();
  auto asks = f.asks();
  ASSERT_EQ(asks.size(), 1u);
  // Five bytes too many turn the answer into a 400, but both chunks were complete by then and stay
  // Done, so the waiting reader still gets the whole file.
  auto longer = put(asks[0].id, seed_token, data + "extra");
  EXPECT_EQ(longer.status, 400u);
  EXPECT_EQ(longer.body, "more bytes than requested") << longer.head;
  EXPECT_EQ(reader.get().body, data) << "the stored bytes stay readable";
  f.relay->inspect([&](auto& entries, auto&) {
    EXPECT_EQ(entries.at(id).state(0), ChunkState::Done);
    EXPECT_EQ(entries.at(id).state(1), ChunkState::Done);
    return 0;
  });

  f.relay->set_enabled(false);
  auto off = get("/corvanith/files/" + id + "?t=" + view_token, "");
  EXPECT_EQ(off.status, 404u);
  EXPECT_EQ(off.body, "The file relay is off");
  // Even the made-up id "x" is answered with "off", not with "No such upload".
  auto off_put = put("x", seed_token, "abc");
  EXPECT_EQ(off_put.status, 404u);
  EXPECT_EQ(off_put.body, "The file relay is off");
}

TEST_F(Endpoints, ShortUploadKeepsFinishedChunks) {
  auto reader = std::async(std::launch::async, [&] {
    return get("/corvanith/files/" + id + "?t=" + view_token, "Range: bytes=0-99\r\n");
  });
  ASSERT_TRUE(hostdesk::test::wait_for([&] { return readers() == 1; }));
  f.pass();
  auto asks = f.asks();
  ASSERT_EQ(asks.size(), 1u);
  // Written by hand because put() always sends a Content-Length, while this upload is to leave its
  // size open.
  RawConnection c(srv->port());
  c.send("PUT /corvanith/upload/" + asks[0].id + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
         seed_token + "\r\nTransfer-Encoding: chunked\r\n\r\n");
  // One whole chunk and 10 bytes of the next: 4,194,314 bytes, written as 40000a in the size line.
  std::string part = data.substr(0, kChunkSize + 10);
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", part.size());
  // The zero-size chunk ends the body properly, so the relay sees a finished request with too few
  // bytes, not a lost connection.
  c.send(size_line + part + "\r\n0\r\n\r\n");
  auto r = c.read_response();
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "upload ended early");
  EXPECT_EQ(reader.get().body, data.substr(0, 100));
  f.relay->inspect([&](auto& entries, auto& uploads) {
    EXPECT_EQ(entries.at(id).state(0), ChunkState::Done);
    // The 10 bytes of the second chunk do not count: a chunk that was not completed goes back to
    // Missing, and the upload itself is gone.
    EXPECT_EQ(entries.at(id).state(1), ChunkState::Missing);
    EXPECT_TRUE(uploads.empty());
    return 0;
  });
}

}  // namespace
}  // namespace hostdesk::relay::test

// The checked download against an HTTPS stand-in: the partial file, the size
// and digest checks, reuse of a finished file, and each fault's text.
#include <gtest/gtest.h>

#include <thread>

#include "platform/crypto/digest.h"
#include "platform/encoding.h"
#include "platform/http/verified_download.h"
#include "support/download_stand_in.h"
#include "support/http_test_server.h"
#include "support/sandbox.h"

namespace hostdesk::platform::http {
namespace {

namespace fs = std::filesystem;

// Builds the same bytes on every run. The product alone would repeat every 256 bytes; adding i /
// 251 shifts the pattern, so byte 256 is 1 where byte 0 is 0, and misplaced blocks change the
// content.
std::string make_body(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
  return s;
}

std::string sha_hex(std::string_view s) { return hex_encode(crypto::sha256(s)); }

// Each test gets its own sandbox, certificate authority and HTTPS site. Members are initialised in
// declaration order, so ca must stay before site, and box before target.
class VerifiedDownloadTest : public ::testing::Test {
 protected:
  test::Sandbox box{false};
  test::TestCa ca;
  test::DownloadStandIn site{ca};
  std::string body = make_body(300'000);
  fs::path target = box.path("downloads/server.tar.xz");

  void SetUp() override { fs::create_directories(target.parent_path()); }

  std::shared_ptr<Client> client(std::chrono::milliseconds stall = std::chrono::milliseconds(0),
                                 bool follow_redirects = true) {
    ClientConfig cfg;
    // The client reads the test authority from a file, so the certificate is written into the
    // sandbox before the client is created.
    cfg.ca_file = ca.write_cert(box.root()).string();
    cfg.follow_redirects = follow_redirects;
    cfg.stall_timeout = stall;
    return *Client::create(cfg);
  }
  // The expected size and digest come from the intact body, whatever the site serves under the
  // path, so a faulty answer shows up as a mismatch.
  VerifiedFile file(const std::string& path) { return {site.url(path), target, body.size(), sha_hex(body)}; }
};

TEST_F(VerifiedDownloadTest, StreamsIntoThePartialFileAndRenamesAfterTheChecks) {
  site.serve("/a", body);
  std::vector<std::uint64_t> seen;
  VerifiedDownloadOptions opts;
  opts.progress = [&](std::uint64_t done) {
    EXPECT_FALSE(fs::exists(target));  // never before the checks
    EXPECT_TRUE(fs::exists(partial_path(target)));
    seen.push_back(done);
  };
  auto r = download_verified(*client(), file("/a"), opts);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, VerifiedOutcome::downloaded);
  EXPECT_EQ(test::Sandbox::read(target), body);
  // The partial name replaces the last extension: server.tar.xz is fetched as server.tar.part, and
  // the rename leaves nothing under that name.
  EXPECT_FALSE(fs::exists(box.path("downloads/server.tar.part")));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), body.size());
  // Equal neighbours pass this check; only a count that goes down would fail it.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST_F(VerifiedDownloadTest, AFinishedFileIsKeptWithoutARequestAndAChangedOneIsFetchedAgain) {
  site.serve("/a", body);
  box.write("downloads/server.tar.xz", body);
  auto r = download_verified(*client(), file("/a"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, VerifiedOutcome::reused);
  // Zero requests show that the file on disk was judged by its own size and digest, without asking
  // the site.
  EXPECT_EQ(site.requests("/a"), 0);

  std::string changed = body;
  // Flipping one bit keeps the length at 300,000 bytes, so only the digest can tell this file from
  // the finished one.
  changed[10] ^= 0x20;
  box.write("downloads/server.tar.xz", changed);
  r = download_verified(*client(), file("/a"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, VerifiedOutcome::downloaded);
  // The count covers both calls: the first made no request, the second made one.
  EXPECT_EQ(site.requests("/a"), 1);
  EXPECT_EQ(test::Sandbox::read(target), body);
}

TEST_F(VerifiedDownloadTest, AnEarlierPartialFileIsTruncatedNotResumed) {
  site.serve("/a", body);
  // The old file is 5,000 bytes longer than the body. Writing over it without truncation would
  // leave a tail of z, and resuming would keep z at the start; either would break the comparison
  // below.
  box.write("downloads/server.tar.part", std::string(body.size() + 5000, 'z'));
  auto r = download_verified(*client(), file("/a"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test::Sandbox::read(target), body);
}

TEST_F(VerifiedDownloadTest, FaultsGiveTheirTextsAndLeaveThePartialFileAsTheyShould) {
  struct Case {
    const char* name;
    test::DownloadFault fault;
    std::string text_start;
    // Whether the partial file still exists after the failed download.
    bool partial_left;
  };
  // Texts are compared by their start only, because what follows can hold the site's address. A
  // body one byte short is reported as a checksum mismatch, not as a size error. The two status
  // rows and the two mismatches leave no partial file, while the one that grows past the expected
  // size does.
  const std::vector<Case> cases = {
      {"status", {.status = 404}, "download failed: HTTP status 404 Not Found for url (", false},
      {"server error", {.status = 503}, "download failed: HTTP status 503 Service Unavailable", false},
      {"short", {.short_by_one = true}, "checksum mismatch for " + site.url("/f"), false},
      {"flipped", {.flip_byte = true}, "checksum mismatch for " + site.url("/f"), false},
      {"long", {.long_by_one = true}, "download is larger than expected", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier row may have left, so partial_left describes this row alone and the
    // order of rows does not matter.
    fs::remove(partial_path(target));
    site.serve("/f", body, c.fault);
    auto r = download_verified(*client(), file("/f"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.text_start)) << r.error();
    EXPECT_EQ(fs::exists(partial_path(target)), c.partial_left);
    EXPECT_FALSE(fs::exists(target));
  }
}

TEST_F(VerifiedDownloadTest, RedirectsAreFollowedToTheFile) {
  site.serve("/real", body);
  site.serve("/moved", "", {.redirect_to = "/real"});
  // The digest and size given for /moved are those of the body behind /real, so the checks apply
  // to the final answer and not to the redirect.
  auto r = download_verified(*client(), file("/moved"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test::Sandbox::read(target), body);
  EXPECT_EQ(site.requests("/real"), 1);
}

// A client that follows no redirect gets the redirect itself: named as the
// answer it is, not as a file with the wrong digest.
TEST_F(VerifiedDownloadTest, ARedirectNotFollowedNamesItsStatus) {
  site.serve("/real", body);
  site.serve("/moved", "", {.redirect_to = "/real"});
  // With following switched off the 302 is the final answer. The error names the address that was
  // asked for, and /real is never requested.
  auto r = download_verified(*client(std::chrono::milliseconds(0), false), file("/moved"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "download failed: HTTP status 302 Found for url (" + site.url("/moved") + ")");
  EXPECT_FALSE(fs::exists(partial_path(target)));
  EXPECT_EQ(site.requests("/real"), 0);
}

// What the watch says ends the transfer, also while no byte arrives.
TEST_F(VerifiedDownloadTest, TheWatchEndsATransferWithItsText) {
  site.serve("/stall", body, {.stall_after = 1000});
  VerifiedDownloadOptions opts;
  std::atomic<bool> stalled{false};
  opts.progress = [&](std::uint64_t) { stalled = true; };
  opts.watch = [&](std::uint64_t done) -> std::optional<std::string> {
    // Returning a text ends the transfer and becomes the end of the error; an empty optional lets
    // it go on. The condition waits for progress to have been reported and for the count to stand
    // at 1000, where the site stalls.
    if (stalled && done == 1000) return "too slow";
    return std::nullopt;
  };
  auto r = download_verified(*client(), file("/stall"), opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "download interrupted: too slow");
}

TEST_F(VerifiedDownloadTest, ABodyThatStopsIsInterruptedByTheStallLimit) {
  site.serve("/stall", body, {.stall_after = 100'000});
  // The site stops after 100,000 of 300,000 bytes, so the one-second limit has to end the
  // transfer. The bytes received so far stay in the partial file.
  auto r = download_verified(*client(std::chrono::seconds(1)), file("/stall"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("download interrupted: ")) << r.error();
  EXPECT_TRUE(fs::exists(partial_path(target)));
}

TEST_F(VerifiedDownloadTest, CancelStopsATransferThatWaitsForBytes) {
  site.serve("/stall", body, {.stall_after = 1000});
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  VerifiedDownloadOptions opts;
  opts.cancel = cancel;
  // The flag is raised from the first progress report, so the cancel arrives with the transfer
  // already under way and not before it starts.
  opts.progress = [&](std::uint64_t) { cancel->store(true); };
  auto r = download_verified(*client(), file("/stall"), opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "download interrupted: " + std::string(kDownloadCancelled));
}

TEST_F(VerifiedDownloadTest, TheAwaitableFormWritesOffTheCallersThread) {
  site.serve("/a", body);
  // A single thread runs the coroutine, so a different id seen in the progress callback means the
  // work was done elsewhere and did not block this thread.
  test::IoThreads io(1);
  std::thread::id writer;
  VerifiedDownloadOptions opts;
  opts.progress = [&](std::uint64_t) { writer = std::this_thread::get_id(); };
  auto c = client();
  // The coroutine uses the captures of a temporary lambda. They stay valid because run hands back
  // the finished result within the same full expression; starting the coroutine and waiting for it
  // in a later statement would leave them dangling.
  auto [r, caller] = io.run([&]() -> asio::awaitable<std::pair<Result<VerifiedOutcome>, std::thread::id>> {
    auto res = co_await download_verified_async(c, file("/a"), opts);
    co_return std::pair{std::move(res), std::this_thread::get_id()};
  }());
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(writer, caller);
  EXPECT_EQ(test::Sandbox::read(target), body);
}

}  // namespace
}  // namespace hostdesk::platform::http

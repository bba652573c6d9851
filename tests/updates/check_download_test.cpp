// One check with its download, against the loopback release site: the
// phases and progress the status shows, the texts of every failure, and a
// failure keeping nothing.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstring>
#include <future>

#include "update_fixture.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Adds the test for "nothing was kept" that the failure cases share.
class UpdateCheck : public UpdateFixture {
 protected:
  // A missing folder counts as empty. It has to be tested first, because is_empty throws on a path
  // that does not exist.
  bool staging_empty() const {
    const auto dir = sandbox_.path("app/data/updates");
    return !std::filesystem::exists(dir) || std::filesystem::is_empty(dir);
  }
};

TEST_F(UpdateCheck, AnOfferIsDownloadedPieceByPieceThenReady) {
  const std::string body(64 * 1024, 'u');
  site_.offer(UpdateOffer::slow, "2.2.0", body);
  std::vector<json> seen;
  std::mutex seen_mutex;
  // Changes can be reported from another thread while this one waits in call, hence the mutex. The
  // status is read before locking, so the lock covers only the list.
  on_change_ = [&] {
    auto part = update_part();
    std::lock_guard lock(seen_mutex);
    if (part["phase"] == "downloading") seen.push_back(part);
  };
  auto answer = call("check_for_update");
  ASSERT_TRUE(answer.ok) << answer.text;
  // A successful check returns no value; what it found is read from the status.
  EXPECT_EQ(answer.text, "null");
  // The hook refers to locals of this test, and seen is read without the mutex from here on, so it
  // is dropped first.
  on_change_ = nullptr;

  auto part = update_part();
  EXPECT_EQ(part["phase"], "ready");
  EXPECT_EQ(part["version"], "2.2.0");
  EXPECT_EQ(part["notes"], "Faster relay");
  EXPECT_EQ(part["downloaded"], body.size());
  EXPECT_EQ(part["total"], body.size());
  EXPECT_EQ(part["error"], nullptr);
  EXPECT_EQ(part["lastCheck"], clock_.wall_unix());
  // The first change starts the download at 0 with no total; then one per
  // piece, each adding its length.
  ASSERT_GE(seen.size(), 3u) << "progress is shown while the pieces arrive";
  EXPECT_EQ(seen.front()["downloaded"], 0);
  EXPECT_EQ(seen.front()["total"], nullptr);
  // Starts at 1 because the first entry has no total yet. Each later entry must be strictly larger
  // than the one before, so a change that repeats a count fails too.
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["total"], body.size());
    EXPECT_GT(seen[i]["downloaded"].get<std::uint64_t>(), seen[i - 1]["downloaded"].get<std::uint64_t>());
  }
  EXPECT_EQ(seen.back()["downloaded"], body.size());
  EXPECT_EQ(log_count("update available, downloading version=2.2.0"), 1u);
  EXPECT_EQ(log_count("update downloaded and verified version=2.2.0"), 1u);
  ASSERT_TRUE(app_->updates()->pending());
  EXPECT_EQ(Sandbox::read(app_->updates()->pending()->file), body);
  // The baseline for the second check below, which must leave both counts at 1.
  EXPECT_EQ(site_.feed_requests(), 1);
  EXPECT_EQ(site_.file_requests(), 1);

  // A check while a download is kept asks nobody.
  auto again = call("check_for_update");
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_EQ(site_.feed_requests(), 1);
  EXPECT_EQ(site_.file_requests(), 1);
  EXPECT_EQ(update_part()["phase"], "ready");
}

// An equal and an older version are both settled from the feed alone: no file is requested, and
// the version and notes of the offer are not shown.
TEST_F(UpdateCheck, NothingNewerIsUpToDate) {
  for (auto offer : {UpdateOffer::equal, UpdateOffer::older}) {
    site_.offer(offer);
    auto answer = call("check_for_update");
    ASSERT_TRUE(answer.ok) << answer.text;
    auto part = update_part();
    EXPECT_EQ(part["phase"], "upToDate");
    EXPECT_EQ(part["version"], nullptr);
    EXPECT_EQ(part["notes"], nullptr);
    EXPECT_EQ(part["lastCheck"], clock_.wall_unix());
    EXPECT_EQ(site_.file_requests(), 0);
    EXPECT_FALSE(app_->updates()->pending());
  }
}

TEST_F(UpdateCheck, DownloadFailuresKeepNothing) {
  struct Case {
    UpdateOffer offer;
    const char* error;
    // Requests for the file that the case may cause; 0 means the offer is refused on what the feed
    // says, before any download.
    int file_requests;
  };
  // The texts are searched for as parts of the answer, since some of them continue with a detail
  // that is not fixed here.
  const Case cases[] = {
      {UpdateOffer::bad_signature, "the signature of version 2.2.0 does not match this copy", 0},
      {UpdateOffer::over_cap, "the update is larger than 256 MiB", 0},
      {UpdateOffer::truncated, "checksum mismatch for ", 1},
      {UpdateOffer::longer, "download is larger than expected", 1},
      {UpdateOffer::missing_file, "download failed: HTTP status 404 Not Found", 1},
      {UpdateOffer::hang, "download interrupted: ", 1},
      // The client follows no redirect: the answer is named, not taken for a file.
      {UpdateOffer::redirected, "download failed: HTTP status 302 Found for url (", 1},
  };
  for (const auto& c : cases) {
    // A rebuild per case keeps the error of one from being taken for the next one's. The site
    // counts on across cases, so the requests are compared as a difference from here.
    rebuild();
    const int before = site_.file_requests();
    site_.offer(c.offer, "2.2.0", std::string(200 * 1024, 'x'));
    auto answer = call("check_for_update");
    ASSERT_FALSE(answer.ok) << c.error;
    EXPECT_NE(answer.text.find(c.error), std::string::npos) << answer.text;
    auto part = update_part();
    EXPECT_EQ(part["phase"], "error");
    // The status holds the command's own answer behind a fixed prefix, so the two can't drift
    // apart.
    EXPECT_EQ(part["error"], "Could not download the update: " + answer.text);
    EXPECT_EQ(part["version"], "2.2.0") << "the offer stays shown";
    EXPECT_EQ(site_.file_requests() - before, c.file_requests) << c.error;
    EXPECT_FALSE(app_->updates()->pending()) << c.error;
    EXPECT_TRUE(staging_empty()) << c.error;
    EXPECT_GE(log_count("update download failed error="), 1u);
  }
}

TEST_F(UpdateCheck, BadFeedsFailTheCheck) {
  // Has all the members, but its signature is made over "x". No case needs it to be accepted: the
  // one that serves it unchanged does so with a 404.
  json good = {{"version", "9.0.0"}, {"url", site_.file_url()}, {"size", 1}, {"sha256", std::string(64, 'a')},
               {"signature", site_.sign("x")}};
  // Works on a copy, so each case has exactly one wrong member.
  const auto with = [&](const char* key, json value) {
    auto f = good;
    f[key] = std::move(value);
    return f.dump();
  };
  auto no_size = good;
  no_size.erase("size");
  struct Case {
    std::string feed;
    int status;
    const char* error;
  };
  // Seventy nested arrays are well-formed JSON, yet get the answer for text that is not JSON, so
  // the nesting accepted ends below that. A size given as the string "1" is refused, not
  // converted.
  const Case cases[] = {
      {"not json", 200, "the release feed is not valid JSON"},
      {std::string(70, '[') + std::string(70, ']'), 200, "the release feed is not valid JSON"},
      {no_size.dump(), 200, "missing field `size`"},
      {with("size", "1"), 200, "invalid type"},
      {with("version", "nine"), 200, "unparsable version \"nine\""},
      {with("signature", "@@@"), 200, "not base64"},
      {good.dump(), 404, "the release feed answered HTTP status 404 Not Found"},
  };
  // The cases run one after another in the same app, so a failed check must not block the next
  // one.
  for (const auto& c : cases) {
    site_.serve_feed(c.feed, c.status);
    auto answer = call("check_for_update");
    ASSERT_FALSE(answer.ok) << c.feed;
    EXPECT_NE(answer.text.find(c.error), std::string::npos) << answer.text;
    auto part = update_part();
    EXPECT_EQ(part["phase"], "error");
    EXPECT_EQ(part["error"], "Could not check for updates: " + answer.text);
    // The time of the last check is set on failure as well.
    EXPECT_EQ(part["lastCheck"], clock_.wall_unix());
    EXPECT_FALSE(app_->updates()->pending());
  }
  EXPECT_EQ(site_.file_requests(), 0);
  // One log line for each of the seven cases above.
  EXPECT_GE(log_count("update check failed error="), 7u);
}

TEST_F(UpdateCheck, AFeedThatNeverAnswersTimesOut) {
  // Uses an updater of its own with a limit of one second, so the test need not sit out the
  // configured one.
  auto config = updater_config();
  config.feed_timeout = 1s;
  auto updater = updates::Updater::create(config);
  site_.serve_feed("{}", 200, true);
  auto offer = run_on_runtime(updater->check());
  ASSERT_FALSE(offer);
  EXPECT_NE(offer.error().find("Timeout"), std::string::npos) << offer.error();
}

TEST_F(UpdateCheck, AnInstallDuringACheckIsRefused) {
  site_.offer(UpdateOffer::hang, "2.2.0", std::string(100 * 1024, 'h'));
  // call returns only when the check is over, so it runs on another thread. Waiting for
  // "downloading" makes sure that the check is under way before the install is tried.
  auto check = std::async(std::launch::async, [&] { return call("check_for_update"); });
  ASSERT_TRUE(wait_for([&] { return update_part()["phase"] == "downloading"; }, 10s));
  auto install = call("install_update");
  EXPECT_FALSE(install.ok);
  EXPECT_EQ(install.text, "An update is already being checked or installed");
  auto second = call("check_for_update");
  EXPECT_EQ(second.text, "An update is already being checked or installed");
  // Collects the hanging check before the test ends, as its thread still uses the fixture.
  EXPECT_FALSE(check.get().ok);
}

}  // namespace
}  // namespace hostdesk::test

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;

// The pace rule on its own: five minutes from the start, or from the last
// time another MiB had arrived, with less than a MiB end the download.
TEST(DownloadPace, LessThanAMibInFiveMinutesEndsTheDownload) {
  constexpr std::uint64_t kMib = updates::kMinPaceBytes;
  // done is the total received since the start, not the amount since the step before.
  struct Step {
    std::chrono::seconds at;
    std::uint64_t done;
    bool ends;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the last case the full MiB at 200 s restarts the window. At 499 s only 299 s of it have
  // passed; at 500 s the 300 s are full with just 10 bytes more, so it ends. One byte less than a
  // MiB does not restart it, and the second case ends at 300 s.
  const Case cases[] = {
      {"nothing at all", {{0s, 0, false}, {299s, 0, false}, {300s, 0, true}}},
      {"a byte short of a MiB", {{120s, kMib - 1, false}, {299s, kMib - 1, false}, {300s, kMib - 1, true}}},
      {"a MiB moves the window", {{200s, kMib, false}, {499s, kMib + 10, false}, {500s, kMib + 10, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The time is passed to check, so any origin will do and nothing has to sleep.
    const platform::MonoTime start{};
    updates::DownloadPace pace(start);
    for (const auto& step : c.steps) {
      const auto verdict = pace.check(step.done, start + step.at);
      EXPECT_EQ(verdict.has_value(), step.ends) << step.at.count() << " s";
      if (verdict) {
        EXPECT_EQ(*verdict, updates::kTooSlow);
      }
    }
  }
  // 300 KiB a minute for an hour: slow, but never a whole window short.
  const platform::MonoTime start{};
  // Three minutes bring 900 KiB and four bring 1200, so a MiB (1024 KiB) is passed in the fourth
  // minute and the window restarts before its five are up.
  updates::DownloadPace slow(start);
  for (int minute = 1; minute <= 60; ++minute)
    EXPECT_FALSE(slow.check(minute * 300 * 1024ull, start + std::chrono::minutes(minute))) << minute;
}

// Holds a download open at a known point, for tests that end it from outside.
class UpdateDownloadEnd : public UpdateCheck {
 protected:
  // A download that stopped halfway (the stall limit off, so only what the
  // test does can end it); the check's future.
  std::future<Answer> hanging_download() {
    // Set before the rebuild, so that the app built there runs without the stall limit.
    stall_timeout_ = std::chrono::milliseconds(0);
    rebuild();
    site_.offer(UpdateOffer::hang, "2.2.0", std::string(200 * 1024, 'h'));
    auto check = std::async(std::launch::async, [&] { return call("check_for_update"); });
    // The site stops after 100 of the 200 KiB, and a test may move the clock only once those are
    // counted. This is EXPECT because ASSERT needs a function that returns void.
    EXPECT_TRUE(wait_for([&] { return update_part()["downloaded"] == 100 * 1024; }, 10s));
    return check;
  }
  // Waits in real time, not on the stepped clock, and leaves the answer in the future for get.
  static bool ends(std::future<Answer>& f) { return f.wait_for(20s) == std::future_status::ready; }
};

TEST_F(UpdateDownloadEnd, FiveMinutesWithLessThanAMibEndTheDownloadSayingSo) {
  auto check = hanging_download();
  // The 100 KiB received are less than a MiB, and one whole window is enough, since the limit
  // counts as reached at exactly five minutes.
  clock_.advance(updates::kMinPaceWindow);
  ASSERT_TRUE(ends(check));
  const auto answer = check.get();
  EXPECT_EQ(answer.text, "download interrupted: less than 1 MiB arrived in 5 minutes");
  EXPECT_EQ(update_part()["error"], "Could not download the update: " + answer.text);
  EXPECT_TRUE(staging_empty());
}

// Quitting during a download: the shutdown ends it at once, so the process
// (and its hold on the folders) does not wait for the transfer.
TEST_F(UpdateDownloadEnd, TheShutdownEndsADownloadUnderWay) {
  auto check = hanging_download();
  std::atomic<bool> finished{false};
  orchestrator::ShutdownHost host;
  host.finish = [&] { finished = true; };
  // Returns once the shutdown is through, so finished can be checked straight away; the check's
  // own thread may take a moment longer, hence the wait.
  run_on_runtime(app_->shutdown(std::move(host)));
  EXPECT_TRUE(finished);
  ASSERT_TRUE(ends(check));
  EXPECT_EQ(check.get().text, "download interrupted: The download was cancelled");
  EXPECT_TRUE(staging_empty());
}

// A full disk names the folder it could not write in.
TEST_F(UpdateCheck, AFullDiskNamesTheFolder) {
  const auto staging = sandbox_.path("app/data/updates");
  // The folder must exist before the mount, which needs a mount point.
  std::filesystem::create_directories(staging);
  // A file system of 64 KiB can't take the 200 KiB body, so the write fails partway. Mounting
  // needs the rights for it, and without them the test stops here.
  ASSERT_EQ(::mount("tmpfs", staging.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  // Unmounts when the test leaves its scope, also through a failed ASSERT. MNT_DETACH takes the
  // mount out of the tree even if a file on it is still open.
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{staging};
  site_.offer(UpdateOffer::newer, "2.2.0", std::string(200 * 1024, 'd'));
  auto answer = call("check_for_update");
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "cannot write in " + staging.string() + ": No space left on device (os error 28)");
  EXPECT_EQ(update_part()["error"], "Could not download the update: " + answer.text);
  EXPECT_FALSE(app_->updates()->pending());
  // Looked at while the small file system is still mounted, so this sees the folder in which the
  // partial file was written.
  EXPECT_TRUE(staging_empty());
}

}  // namespace
}  // namespace hostdesk::test

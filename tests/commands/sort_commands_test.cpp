// The episode sort commands and the auto-sort task on a real App, with the
// stand-in Jellyfin for the library refresh.

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>
#include <set>

#include "command_fixture.h"
#include "orchestrator/sorting.h"
#include "platform/runtime/timer.h"
#include "support/fake_jellyfin.h"
#include "support/syncplay_test_server.h"
#include "support/wait_for.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Passes sorts to the App's own sorting; after the folder `pause_after`
// it waits until released, between two folders of a pass.
class GatedSort final : public orchestrator::SortService {
 public:
  // Filled in after the App exists, because the App's options need this object while the inner
  // service needs the App. No sort may run before that.
  std::shared_ptr<orchestrator::SortService> inner;
  std::string pause_after;
  // Atomic because the pass runs on the runtime while the test body waits for `paused` and sets
  // `released` from its own thread.
  std::atomic<bool> paused{false};
  std::atomic<bool> released{false};

  platform::Task<Result<std::uint64_t>> sort_folder(std::string folder) override {
    // Compared before the folder name is moved into the inner call, which may leave the string
    // empty.
    const bool pause = folder == pause_after;
    // The inner sort has finished before `paused` is set, so a test that sees the flag can rely on
    // this folder's files having moved.
    auto moved = co_await inner->sort_folder(std::move(folder));
    if (pause) {
      paused = true;
      while (!released) co_await platform::sleep_for(2ms);
    }
    co_return moved;
  }
  platform::Task<Result<void>> rescan() override { return inner->rescan(); }
};

class SortCommands : public CommandFixture {
 protected:
  // Builds the App itself instead of calling the base SetUp, since the clock and the gated sort
  // have to be in the options when the App is created.
  void SetUp() override {
    auto o = options();
    o.clock = &clock_;
    if (gated_) o.sort = gated_;
    app_ = orchestrator::App::create(
        paths::app_dirs().value(), [this] { ++changes_; }, std::move(o));
    // Closes the circle: the App already holds the gate, and the gate now gets the App's own
    // sorting to pass calls on to.
    if (gated_) gated_->inner = orchestrator::app_sort_service(app_);
    dispatcher_ = std::make_unique<commands::Dispatcher>(
        [ex = runtime_.executor()](std::function<void()> t) { boost::asio::post(ex, std::move(t)); });
    commands::add_app_commands(*dispatcher_, app_, runtime_.executor(), shell_, hooks_);
    const auto port = free_port();
    // An administrator in its database: the App takes its key from there.
    jellyfin_.emplace(
        paths::app_dirs().value().data / "jellyfin", port,
        nlohmann::json{{"admin", {{"id", "6B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0"}, {"name", "root"}}}});
    ASSERT_TRUE(jellyfin_->ready());
    (void)app_->modify_settings([&](config::Settings& s) { s.jellyfin.http_port = port; });
    // With any other phase the commands answer "Jellyfin is not running yet" instead of asking for
    // a rescan.
    jellyfin_running(true);
  }

  void jellyfin_running(bool on) {
    app_->jellyfin()->update([on](orchestrator::JellyfinStatus& s) { s.phase = on ? "running" : "off"; });
  }
  int refreshes() const {
    int n = 0;
    for (const auto& r : jellyfin_->requests("/Library/Refresh")) n += r["method"] == "POST";
    return n;
  }

  // A loose episode, old enough to be sorted.
  fs::path put(const fs::path& folder, const std::string& name) {
    fs::create_directories(folder);
    const auto p = folder / name;
    std::ofstream(p) << name;
    // The age is taken from the App's manual clock, not from the system's. Tests move that clock
    // forward, and the two may be apart.
    const auto when = std::chrono::duration_cast<std::chrono::seconds>(
        (clock_.now_wall() - std::chrono::hours(1)).time_since_epoch());
    // The first entry is the access time, the second the modification time; both are set to the
    // same whole second.
    const timespec times[2] = {{when.count(), 0}, {when.count(), 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    return p;
  }
  fs::path library(const std::string& name, std::initializer_list<std::string> files) {
    const auto folder = sandbox_.path("media/" + name);
    fs::create_directories(folder);
    for (const auto& f : files) put(folder, f);
    return folder;
  }
  Answer call_path(const std::string& command, const fs::path& folder) {
    return call(command, {{"path", folder.string()}});
  }

  // The auto-sort task and the App outlive the test body on the runtime,
  // so the clock they read lives for the whole run.
  static platform::ManualClock& shared_clock() {
    // Being static, it keeps the time that earlier tests in the same process added, so tests
    // should rely on differences and not on a starting time.
    static platform::ManualClock clock(platform::WallClock::now());
    return clock;
  }
  void TearDown() override { runtime_.shutdown(); }

  platform::ManualClock& clock_ = shared_clock();
  // Null in the plain tests, which leaves the App its own sorting; GatedAutoSort sets it before
  // SetUp reads it.
  std::shared_ptr<GatedSort> gated_;
  std::optional<FakeJellyfinServer> jellyfin_;
};

TEST_F(SortCommands, PreviewSortUndoAndWhenJellyfinIsAskedToRescan) {
  EXPECT_EQ(call("jellyfin_sorted_folders").text, "[]");
  const auto tv =
      library("tv", {"Harbor.Lights.S01E01.mkv", "Harbor.Lights.S01E02.mkv", "Harbor.Lights.S01E02.srt"});

  const auto preview = call_path("jellyfin_sort_preview", tv);
  ASSERT_TRUE(preview.ok) << preview.text;
  // Three files make two moves: the subtitle is no move of its own but travels as an extra of
  // episode 2, which is also why the sort below reports 2 moved.
  EXPECT_EQ(preview.json()["moves"].size(), 2u);
  EXPECT_EQ(preview.json()["moves"][1]["extras"], nlohmann::json::array({"Harbor.Lights.S01E02.srt"}));
  EXPECT_TRUE(fs::exists(tv / "Harbor.Lights.S01E01.mkv"));

  const auto sorted = call_path("jellyfin_sort", tv);
  ASSERT_TRUE(sorted.ok) << sorted.text;
  EXPECT_EQ(sorted.text, R"({"moved":2,"shows":1,"skipped":[],"planned":2})");
  EXPECT_EQ(refreshes(), 1);
  EXPECT_EQ(call("jellyfin_sorted_folders").json(), nlohmann::json::array({tv.string()}));

  // Nothing more to move: no rescan.
  EXPECT_EQ(call_path("jellyfin_sort", tv).text, R"({"moved":0,"shows":0,"skipped":[],"planned":0})");
  EXPECT_EQ(refreshes(), 1);

  // An undo rescans, also when nothing could be put back.
  fs::remove_all(tv / "Harbor Lights");
  const auto undone = call_path("jellyfin_sort_undo", tv);
  ASSERT_TRUE(undone.ok) << undone.text;
  // The answer is the number of files put back. The record is dropped even at 0, so a second undo
  // finds nothing.
  EXPECT_EQ(undone.text, "0");
  EXPECT_EQ(refreshes(), 2);
  EXPECT_EQ(call("jellyfin_sorted_folders").text, "[]");

  // Without an entry: the text, and no rescan.
  const auto none = call_path("jellyfin_sort_undo", tv);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.text, "There's no sort of this folder to undo");
  EXPECT_EQ(refreshes(), 2);

  const auto missing = call_path("jellyfin_sort_preview", sandbox_.path("media/none"));
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "Couldn't open " + sandbox_.path("media/none").string() +
                              ": No such file or directory (os error 2)");
  EXPECT_FALSE(call("jellyfin_sort", nlohmann::json::object()).ok);
}

TEST_F(SortCommands, ThePathIsPassedOnAsWritten) {
  // The folder name ends in a space. Trimming it would lead to media/tv, which does not exist, and
  // the failing sort below shows that the two are kept apart.
  const auto spaced = library("tv ", {"Harbor Lights - 01.mkv"});
  const auto preview = call_path("jellyfin_sort_preview", spaced);
  ASSERT_TRUE(preview.ok) << preview.text;
  EXPECT_EQ(preview.json()["folder"], spaced.string());
  EXPECT_FALSE(call_path("jellyfin_sort", sandbox_.path("media/tv")).ok);
  const auto sorted = call_path("jellyfin_sort", spaced);
  ASSERT_TRUE(sorted.ok) << sorted.text;
  EXPECT_TRUE(fs::exists(spaced / "Harbor Lights" / "Harbor Lights - 01.mkv"));
  EXPECT_EQ(call("jellyfin_sorted_folders").json(), nlohmann::json::array({spaced.string()}));
}

TEST_F(SortCommands, WithoutJellyfinTheFilesStillMoveAndStayOnRecord) {
  const auto tv = library("tv", {"Harbor Lights - 01.mkv", "Harbor Lights - 02.mkv"});
  jellyfin_running(false);
  auto sorted = call_path("jellyfin_sort", tv);
  // The rescan comes last, so its failure becomes the answer although the files have moved and the
  // sort is on record; that record is what lets the undo below work.
  EXPECT_FALSE(sorted.ok);
  EXPECT_EQ(sorted.text, "Jellyfin is not running yet");
  EXPECT_TRUE(fs::exists(tv / "Harbor Lights" / "Harbor Lights - 01.mkv"));
  EXPECT_EQ(call("jellyfin_sorted_folders").json(), nlohmann::json::array({tv.string()}));

  const auto undone = call_path("jellyfin_sort_undo", tv);
  EXPECT_EQ(undone.text, "Jellyfin is not running yet");
  EXPECT_TRUE(fs::exists(tv / "Harbor Lights - 02.mkv"));  // the undo itself is done
  EXPECT_EQ(call("jellyfin_sorted_folders").text, "[]");
  EXPECT_EQ(refreshes(), 0);
}

TEST_F(SortCommands, SortsStartedTogetherRunOneAfterTheOther) {
  const auto tv = library("tv", {"Harbor Lights - 01.mkv", "Harbor Lights - 02.mkv", "Quiet Bay - 01.mkv"});
  // Holding the lock makes both sorts queue up. Without it the first could finish before the
  // second was even sent, and the test would show nothing about waiting.
  auto held = app_->sort_lock().try_lock();
  ASSERT_TRUE(held.owns_lock());
  std::vector<std::shared_ptr<std::promise<Answer>>> promises;
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < 2; ++i) {
    // Shared with the reply callback, which runs after this loop iteration has ended.
    auto p = std::make_shared<std::promise<Answer>>();
    answers.push_back(p->get_future());
    dispatcher_->invoke({"jellyfin_sort", {{"path", tv.string()}}},
                        commands::Reply([p](bool ok, std::string text) {
                          p->set_value({ok, std::move(text)});
                        }));
  }
  // A preview takes no lock: it answers while both sorts wait.
  const auto preview = call_path("jellyfin_sort_preview", tv);
  EXPECT_EQ(preview.json()["moves"].size(), 3u);
  EXPECT_TRUE(fs::exists(tv / "Quiet Bay - 01.mkv"));
  held.unlock();
  // A multiset, because either sort may get the lock first. The loser reports 0 planned, not 3, so
  // it must have made its plan after getting the lock, from the folder as the winner left it.
  std::multiset<std::string> texts;
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
    texts.insert(a.get().text);
  }
  EXPECT_EQ(texts, (std::multiset<std::string>{R"({"moved":0,"shows":0,"skipped":[],"planned":0})",
                                               R"({"moved":3,"shows":2,"skipped":[],"planned":3})"}));
  // Only the sort that moved something asked for a rescan.
  EXPECT_EQ(refreshes(), 1);
}

TEST_F(SortCommands, AutoSortLogsMovedFoldersRescansOnceAndWarnsPerPassForAMissingOne) {
  const auto a = library("a", {"Harbor Lights - 01.mkv", "Harbor Lights - 02.mkv"});
  // Nothing in here is an episode, so the pass stays silent about it: three folders, but two log
  // lines.
  const auto b = library("b", {"notes.txt"});
  const auto c = library("c", {"Quiet.Bay.S01E01.mkv"});
  const auto gone = sandbox_.path("media/gone");
  ASSERT_TRUE(app_->modify_settings([&](config::Settings& s) {
    s.jellyfin.keep_sorted = {a.string(), b.string(), c.string()};
  }));
  // Counts taken beforehand, so that lines already in the log do not matter.
  const auto infos = log_count("sorted new episodes into show folders");
  const auto warns = log_count("keeping a folder sorted");
  auto task = app_->auto_sort_task(300s);
  boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::detached);
  // The first pass comes without the clock being moved. Its rescan follows the last folder, so
  // once it is seen the log lines and moves of all three folders are there to check.
  ASSERT_TRUE(wait_for([&] { return refreshes() == 1; }));
  EXPECT_EQ(log_count("sorted new episodes into show folders"), infos + 2);
  EXPECT_EQ(log_count("keeping a folder sorted"), warns);
  EXPECT_TRUE(fs::exists(c / "Quiet Bay" / "Season 01" / "Quiet.Bay.S01E01.mkv"));

  ASSERT_TRUE(app_->modify_settings([&](config::Settings& s) { s.jellyfin.keep_sorted = {gone.string()}; }));
  for (std::size_t pass = 1; pass <= 2; ++pass) {
    ASSERT_TRUE(wait_for([&] {
      // Later passes wait on the manual clock, so each poll moves it on; thirty polls cover the
      // 300 s given to the task. Small steps keep it from running through two passes before the
      // exact count below is taken.
      clock_.advance(10s);
      return log_count("keeping a folder sorted") >= warns + pass;
    }));
    EXPECT_EQ(log_count("keeping a folder sorted"), warns + pass);
  }
  // The two passes over the missing folder moved nothing, so they add no rescan to the first one.
  EXPECT_EQ(refreshes(), 1);
  EXPECT_EQ(log_count("rescan after sorting"), 0u);
}

class GatedAutoSort : public SortCommands {
 protected:
  void SetUp() override {
    // Has to come before the base SetUp, which puts the gate into the App's options and connects
    // `inner`; set later, it would never see a sort.
    gated_ = std::make_shared<GatedSort>();
    SortCommands::SetUp();
  }
};

TEST_F(GatedAutoSort, AnInterfaceSortFitsBetweenTwoFoldersOfAPass) {
  const auto a = library("a", {"Harbor Lights - 01.mkv"});
  const auto b = library("b", {"Harbor Lights - 02.mkv"});
  const auto mine = library("mine", {"Quiet Bay - 01.mkv"});
  // Set before the task starts: this is a plain string that the pass reads on the runtime.
  gated_->pause_after = a.string();
  ASSERT_TRUE(app_->modify_settings([&](config::Settings& s) {
    s.jellyfin.keep_sorted = {a.string(), b.string()};
  }));
  auto task = app_->auto_sort_task(300s);
  boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::detached);
  ASSERT_TRUE(wait_for([&] { return gated_->paused.load(); }));
  EXPECT_TRUE(fs::exists(a / "Harbor Lights" / "Harbor Lights - 01.mkv"));

  // Can only finish if the pass does not hold the sort lock between folders; otherwise this call
  // would wait on a pass that is itself waiting for `released`.
  const auto sorted = call_path("jellyfin_sort", mine);
  EXPECT_EQ(sorted.text, R"({"moved":1,"shows":1,"skipped":[],"planned":1})");
  EXPECT_TRUE(fs::exists(b / "Harbor Lights - 02.mkv"));  // the pass has not gone on

  gated_->released = true;
  // One rescan from the interface's sort and one from the end of the pass. The second comes after
  // folder b is sorted, so its file can be checked without another wait.
  ASSERT_TRUE(wait_for([&] { return refreshes() == 2; }));
  EXPECT_TRUE(fs::exists(b / "Harbor Lights" / "Harbor Lights - 02.mkv"));
}

}  // namespace
}  // namespace hostdesk::test

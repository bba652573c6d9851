// Sorting a folder, putting a sort back, and the sort log on disk.

#include "jellyfin/sort_jobs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "jellyfin/sort_log.h"
#include "sort_fixture.h"
#include "support/as_nobody.h"

namespace hostdesk::jellyfin::sort {
namespace {

using SortJobs = SortFolder;

// A sort and its undo cancel out: the snapshot taken before the sort must equal the one after the
// undo, by name, bytes and nanosecond modification time. Folders are compared by name only,
// because moving entries in and out changes a folder's own time.
TEST_F(SortJobs, UndoRestoresTheTreeExactly) {
  // This show folder exists before the sort, so the log must not list it as created and the undo
  // must leave it standing.
  std::filesystem::create_directories(folder_ / "Quiet Bay");
  put("Quiet Bay/keep.txt");
  put("Harbor.Lights.S02E05.1080p.mkv", kOld, "video 205");
  put("Harbor.Lights.S02E05.1080p.en.srt", kOld, "subs 205");
  put("Harbor.Lights.S02E05.1080p.nfo", kOld, "meta 205");
  put("[Group] Harbor Lights - 05 (1080p).mkv", kOld, "video 5");
  put("Quiet.Bay.1x03.mp4", kOld, "bay 103");
  put("notes.txt");
  put("Random Clip.mkv");
  const auto before = snapshot(folder_);

  const auto sorted = run_job(log_, folder_, clock_);
  ASSERT_TRUE(sorted) << sorted.error();
  // Counts videos, not files. The .srt and .nfo beside S02E05 travel with it, so 3 videos make the
  // 5 logged moves checked below, and 5 is also what the undo returns.
  EXPECT_EQ(sorted->moved, 3u);
  EXPECT_EQ(sorted->shows, 2u);
  // The video without an episode number is reported, while notes.txt is no video and is passed
  // over without an entry.
  EXPECT_EQ(sorted->skipped, (std::vector<SkippedFile>{{"Random Clip.mkv", std::string(kNoEpisodeNumber)}}));
  EXPECT_EQ(test::Sandbox::read(folder_ / "Harbor Lights/Season 02/Harbor.Lights.S02E05.1080p.en.srt"),
            "subs 205");
  EXPECT_EQ(test::Sandbox::read(folder_ / "Quiet Bay/Season 01/Quiet.Bay.1x03.mp4"), "bay 103");
  const auto logged = read_sort_log(log_);
  ASSERT_EQ(logged.folders.count(folder_.string()), 1u);
  // Parents come before their children, and "Quiet Bay" is absent because the sort found it there.
  // Listing it would mark a folder of the user's as one the sort had made.
  EXPECT_EQ(logged.folders.at(folder_.string()).created,
            (std::vector<std::string>{(folder_ / "Harbor Lights").string(),
                                      (folder_ / "Harbor Lights/Season 02").string(),
                                      (folder_ / "Quiet Bay/Season 01").string()}));
  EXPECT_EQ(logged.folders.at(folder_.string()).moves.size(), 5u);

  const auto put_back = undo_job(log_, folder_, clock_);
  ASSERT_TRUE(put_back) << put_back.error();
  EXPECT_EQ(*put_back, 5u);
  EXPECT_EQ(snapshot(folder_), before);
  EXPECT_TRUE(read_sort_log(log_).folders.empty());
  // An undo that finishes leaves a log with no folders in it, written without a final newline, and
  // does not delete the file.
  EXPECT_EQ(test::Sandbox::read(log_), "{\n  \"folders\": {}\n}");

  // Nothing is left to undo, also under another spelling of the folder.
  const auto relative = std::filesystem::relative(folder_, std::filesystem::current_path());
  for (const auto& spelling : {folder_, std::filesystem::path(folder_.string() + "/"), relative})
    EXPECT_EQ(undo_job(log_, spelling, clock_).error(), kNothingToUndo) << spelling;
}

// The log holds one entry per folder. A sort that moves something replaces that entry, and one
// that moves nothing leaves it, so an idle run cannot cost the user the undo of the last real
// sort.
TEST_F(SortJobs, OnlyTheLastSortThatMovedSomethingIsKept) {
  put("Harbor Lights - 01.mkv");
  ASSERT_TRUE(run_job(log_, folder_, clock_));
  put("Harbor Lights - 02.mkv");
  ASSERT_TRUE(run_job(log_, folder_, clock_));
  const auto entry = read_sort_log(log_).folders.at(folder_.string());
  // The move of episode 01 is no longer on record, which is why the undo at the end returns 1 and
  // leaves that file in the show folder.
  ASSERT_EQ(entry.moves.size(), 1u);
  EXPECT_EQ(entry.moves[0].from, (folder_ / "Harbor Lights - 02.mkv").string());
  EXPECT_TRUE(entry.created.empty());  // the show folder was there already

  const auto again = run_job(log_, folder_, clock_);  // nothing to move
  ASSERT_TRUE(again);
  EXPECT_EQ(again->moved, 0u);
  EXPECT_EQ(read_sort_log(log_).folders.at(folder_.string()), entry);

  // A sort whose every move fails (a name the planner can only show with a
  // replacement character) moved nothing either: the earlier sort stays.
  put("Harbor\xFF.Lights.S01E03.mkv");
  // The byte 0xFF cannot occur in UTF-8, so the planned name carries a replacement character and
  // matches no file on disk. The move fails with "No such file", yet the job itself succeeds and
  // lists the failure under skipped.
  const auto failed = run_job(log_, folder_, clock_);
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->moved, 0u);
  EXPECT_EQ(failed->planned, 1u);
  ASSERT_EQ(failed->skipped.size(), 1u);
  EXPECT_EQ(failed->skipped[0].why,
            "couldn't move it (is it playing?): No such file or directory (os error 2)");
  EXPECT_EQ(read_sort_log(log_).folders.at(folder_.string()), entry);

  ASSERT_EQ(undo_job(log_, folder_, clock_), 1u);
  EXPECT_TRUE(std::filesystem::exists(folder_ / "Harbor Lights - 02.mkv"));
  EXPECT_TRUE(std::filesystem::exists(folder_ / "Harbor Lights/Harbor Lights - 01.mkv"));
}

// Of six sorted videos only episode 3 is as the sort left it, with its old name free, so it alone
// comes back. The other five cover a file that is gone, an old name that is taken, and something
// else standing in the video's place.
TEST_F(SortJobs, UndoLeavesWhatChangedSinceAlone) {
  for (int e = 1; e <= 6; ++e) put(fmt::format("Harbor.Lights.S01E0{}.mkv", e));
  ASSERT_TRUE(run_job(log_, folder_, clock_));
  const auto season = folder_ / "Harbor Lights" / "Season 01";
  // Moved on by hand, and an old name taken by a new file, by a dangling link.
  std::filesystem::rename(season / "Harbor.Lights.S01E01.mkv", box_.path("Harbor.Lights.S01E01.mkv"));
  put("Harbor.Lights.S01E02.mkv", kOld, "newer download");
  // A check that follows links would call this name free, since the target does not exist. The
  // undo has to look at the link itself, or it would replace it.
  std::filesystem::create_symlink(box_.path("gone.mkv"), folder_ / "Harbor.Lights.S01E04.mkv");
  // Where a sorted video was, the user's own folder and link: neither is
  // what the sort put there, so neither goes to the top.
  std::filesystem::remove(season / "Harbor.Lights.S01E05.mkv");
  put("Harbor Lights/Season 01/Harbor.Lights.S01E05.mkv/extras.txt");
  std::filesystem::remove(season / "Harbor.Lights.S01E06.mkv");
  // The link leads to a real video, the first one moved out above, so following it would make it
  // look like the sorted file.
  std::filesystem::create_symlink(box_.path("Harbor.Lights.S01E01.mkv"), season / "Harbor.Lights.S01E06.mkv");

  // What changed since the sort is left alone without being an error: the undo succeeds with 1
  // and, as the last check shows, drops the whole entry. A move that fails for lack of permission
  // is treated differently and stays on record.
  EXPECT_EQ(undo_job(log_, folder_, clock_), 1u);
  EXPECT_TRUE(std::filesystem::exists(folder_ / "Harbor.Lights.S01E03.mkv"));
  EXPECT_EQ(test::Sandbox::read(folder_ / "Harbor.Lights.S01E02.mkv"), "newer download");
  EXPECT_EQ(test::Sandbox::read(season / "Harbor.Lights.S01E02.mkv"), "Harbor.Lights.S01E02.mkv");
  EXPECT_TRUE(std::filesystem::is_symlink(folder_ / "Harbor.Lights.S01E04.mkv"));
  EXPECT_EQ(test::Sandbox::read(season / "Harbor.Lights.S01E04.mkv"), "Harbor.Lights.S01E04.mkv");
  EXPECT_TRUE(std::filesystem::exists(season));  // not empty, so it stays
  // The status is read without following links, so a link put back by mistake would also count as
  // present.
  for (const auto* gone :
       {"Harbor.Lights.S01E01.mkv", "Harbor.Lights.S01E05.mkv", "Harbor.Lights.S01E06.mkv"})
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder_ / gone))) << gone;
  // A file made without explicit content holds its own relative name, hence the long path expected
  // here.
  EXPECT_EQ(test::Sandbox::read(season / "Harbor.Lights.S01E05.mkv/extras.txt"),
            "Harbor Lights/Season 01/Harbor.Lights.S01E05.mkv/extras.txt");
  EXPECT_TRUE(std::filesystem::is_symlink(season / "Harbor.Lights.S01E06.mkv"));
  EXPECT_TRUE(read_sort_log(log_).folders.empty());
}

// A sort killed midway, by the same SIGKILL a crash or a power cut would
// give it, then a fresh start and an undo: every file the killed sort moved
// comes back, and the files of the folder's earlier sort stay in their show.
TEST_F(SortJobs, ASortKilledMidwayIsUndoneFileByFile) {
  // These nine go through a complete sort first, so the log already has an entry for the folder
  // when the second sort is killed. An undo that used the stale entry would return 9 instead of 13
  // and pull these files out of their show.
  for (int e = 1; e <= 9; ++e) put(fmt::format("Quiet Bay - 0{}.mkv", e));
  const auto earlier = run_job(log_, folder_, clock_);
  ASSERT_TRUE(earlier) << earlier.error();
  ASSERT_EQ(earlier->moved, 9u);
  for (int season = 1; season <= 2; ++season)
    for (int e = 1; e <= 20; ++e)
      put(fmt::format("Harbor.Lights.S{:02}E{:02}.mkv", season, e), kOld,
          fmt::format("video {}x{}", season, e));
  // The subtitle makes files and videos differ: 41 files wait at the top, but the plan has 40
  // moves because this one is an extra of S01E05.
  put("Harbor.Lights.S01E05.en.srt", kOld, "subs 1x5");
  const auto before = snapshot(folder_);

  const auto preview = plan(folder_, clock_);
  ASSERT_TRUE(preview);
  ASSERT_EQ(preview->moves.size(), 40u);
  constexpr std::size_t kKilledAfter = 13;  // 12 videos and the sidecar of the fifth
  // The sort runs in a child because SIGKILL cannot be caught: no destructor or cleanup runs, and
  // the undo has only what had reached the disk by then.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)carry_out(log_, folder_, *preview, clock_, [](std::size_t files_moved) {
      // The callback gets the running count of moved files, sidecars included, so the kill falls
      // between two files.
      if (files_moved == kKilledAfter) ::kill(::getpid(), SIGKILL);
    });
    ::_exit(1);  // not killed: the test below says so
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Proves that the child died of the signal. Had the sort run to its end, the child would have
  // exited with 1 and the undo below would be tested on the wrong state.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const auto season = folder_ / "Harbor Lights" / "Season 01";
  std::size_t moved = 0;
  // Looking in Season 01 is enough: episodes 1 to 12 and the subtitle of episode 5 make 13 files,
  // and the season has 20 episodes, so Season 02 was not reached.
  for (const auto& e : std::filesystem::directory_iterator(season)) moved += e.is_regular_file();
  ASSERT_EQ(moved, kKilledAfter);

  const auto put_back = undo_job(log_, folder_, clock_);
  ASSERT_TRUE(put_back) << put_back.error();
  // The other 28 of the 41 files never left the top. They are neither counted nor reported as
  // failures.
  EXPECT_EQ(*put_back, kKilledAfter);
  EXPECT_EQ(snapshot(folder_), before);  // every file by name, bytes and time
  for (int e = 1; e <= 9; ++e)
    EXPECT_TRUE(std::filesystem::exists(folder_ / "Quiet Bay" / fmt::format("Quiet Bay - 0{}.mkv", e))) << e;
  EXPECT_TRUE(read_sort_log(log_).folders.empty());
}

// Until the plan is on record nothing moves: a sort the log cannot follow
// could not be undone.
TEST_F(SortJobs, WhenTheLogCannotBeWrittenNothingMoves) {
  // A first sort leaves a good log, so each case below can also show that a failed write keeps the
  // previous log intact.
  put("Harbor Lights - 01.mkv");
  ASSERT_TRUE(run_job(log_, folder_, clock_));
  const std::string logged = test::Sandbox::read(log_);
  put("Harbor Lights - 02.mkv");
  // A second show with no folder yet: if the sort made folders before writing its log, "Quiet Bay"
  // would turn up in the snapshot.
  put("Quiet.Bay.1x03.mp4");
  const auto data = log_.parent_path();
  const struct {
    const char* name;
    std::function<bool()> mount;  // runs in the child's own mount namespace
    std::string error_end;
  } cases[] = {
      {"a read-only data folder",
       [&] {
         // The folder is first bound onto itself because a bind remount can only change the flags
         // of something that is already a mount point. The first call cannot set read-only, so it
         // takes a second one.
         return ::mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                ::mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
       },
       ": Read-only file system (os error 30)"},
      {"a full disk",
       [&] {
         // The new tmpfs hides the real data folder and starts empty, so the log is copied in. The
         // filler then tries 64 blocks of 4096 bytes, 256 KiB in all, on a disk of 64 KiB.
         // Flushing each block makes the stream fail as soon as the space is gone, which ends the
         // loop.
         if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=64k") != 0) return false;
         std::ofstream(log_) << logged;  // the same log, on the small disk
         std::ofstream filler(data / "filler");
         const std::string block(4096, 'x');
         for (int i = 0; i < 64 && filler; ++i) filler << block << std::flush;
         return true;
       },
       ": No space left on device (os error 28)"},
  };
  const auto tree = snapshot(folder_);
  for (const auto& c : cases) {
    const auto answer = test::run_in_child([&]() -> std::optional<std::string> {
      // The child gets its own mount namespace and makes every mount private. Without the second
      // step a mount on a shared tree would spread back to the host. An empty answer means the
      // setup failed, which must not pass for a failed sort.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          !c.mount())
        return std::nullopt;
      const auto sorted = run_job(log_, folder_, clock_);
      return sorted ? std::string("sorted") : sorted.error();
    });
    ASSERT_TRUE(answer) << c.name << ": the child could not set up its mount";
    // The log is written through a hidden file beside it, and the error names that file. Only the
    // start of its name is checked.
    EXPECT_TRUE(answer->starts_with("write " + (data / ".jellyfin-sort-log.json.").string()))
        << c.name << *answer;
    EXPECT_TRUE(answer->ends_with(c.error_end)) << c.name << *answer;
    EXPECT_EQ(snapshot(folder_), tree) << c.name;
    EXPECT_EQ(test::Sandbox::read(log_), logged) << c.name;
  }
}

// The undo of a folder a user cannot write in (here a season folder of
// another owner's, read-only) puts back what it can, keeps the rest on
// record and says which file stayed; once the folder is writable again, a
// second undo finishes the job.
TEST_F(SortJobs, AFailedUndoKeepsWhatItCouldNotPutBack) {
  // The log lists these in order: both files of S01E01, then S02E01, S02E02 and the Quiet Bay
  // video. The checks on moves[2] and moves[3] below rely on that order.
  put("Harbor.Lights.S01E01.mkv");
  put("Harbor.Lights.S01E01.en.srt");
  put("Harbor.Lights.S02E01.mkv");
  put("Harbor.Lights.S02E02.mkv");
  put("Quiet Bay - 04.mkv");
  const auto before = snapshot(folder_);
  ASSERT_TRUE(run_job(log_, folder_, clock_));
  const auto sorted = read_sort_log(log_).folders.at(folder_.string());
  const auto locked = folder_ / "Harbor Lights" / "Season 02";

  std::filesystem::permissions(box_.root(), std::filesystem::perms(0755));
  test::give_to_nobody(box_.root());
  // Taking a file out of a folder needs write permission on the folder, not on the file, so 0555
  // holds both Season 02 videos in place. The undo runs as nobody because root would pass over the
  // mode bits.
  std::filesystem::permissions(locked, std::filesystem::perms(0555));
  const auto first = test::run_as_nobody([&] {
    const auto put_back = undo_job(log_, folder_, clock_);
    return put_back ? std::to_string(*put_back) : put_back.error();
  });
  ASSERT_TRUE(first) << "the child could not become nobody";
  // The message names the first file that stayed and counts the rest: two are stuck, so "1 other
  // file".
  EXPECT_EQ(*first,
            "Couldn't put Harbor.Lights.S02E01.mkv and 1 other file back: Permission denied (os error 13)");
  for (const auto* back : {"Harbor.Lights.S01E01.mkv", "Harbor.Lights.S01E01.en.srt", "Quiet Bay - 04.mkv"})
    EXPECT_TRUE(std::filesystem::exists(folder_ / back)) << back;
  EXPECT_FALSE(std::filesystem::exists(folder_ / "Harbor Lights" / "Season 01"));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "Quiet Bay"));
  const auto kept = read_sort_log(log_).folders.at(folder_.string());
  // The entry shrinks to what is still to be done. The three moves already undone are gone, and so
  // are "Season 01" and "Quiet Bay", which were removed once empty. "Harbor Lights" stays because
  // it still holds the locked season.
  EXPECT_EQ(kept.moves, (std::vector<SortMove>{sorted.moves[2], sorted.moves[3]}));
  EXPECT_EQ(kept.created, (std::vector<std::string>{(folder_ / "Harbor Lights").string(), locked.string()}));

  std::filesystem::permissions(locked, std::filesystem::perms(0755));
  EXPECT_EQ(undo_job(log_, folder_, clock_), 2u);
  // The snapshot records no owner or mode, so the changes made above for the locked folder do not
  // disturb the comparison.
  EXPECT_EQ(snapshot(folder_), before);
  EXPECT_TRUE(read_sort_log(log_).folders.empty());
}

// A plan can be out of date by the time it is carried out. A destination that was free in the
// preview and is taken now costs that one video its move, and the rest go ahead.
TEST_F(SortJobs, AFileThatAppearsAfterThePlanIsNeverReplaced) {
  put("Harbor Lights - 01.mkv", kOld, "sorted one");
  put("Harbor Lights - 02.mkv", kOld, "second");
  const auto preview = plan(folder_, clock_);
  ASSERT_TRUE(preview);
  box_.write("tv/Harbor Lights/Harbor Lights - 01.mkv", "arrived meanwhile");
  const auto result = carry_out(log_, folder_, *preview, clock_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->moved, 1u);
  EXPECT_EQ(result->skipped,
            (std::vector<SkippedFile>{
                {"Harbor Lights - 01.mkv", "couldn't move it (is it playing?): File exists (os error 17)"}}));
  EXPECT_EQ(test::Sandbox::read(folder_ / "Harbor Lights - 01.mkv"), "sorted one");
  EXPECT_EQ(test::Sandbox::read(folder_ / "Harbor Lights/Harbor Lights - 01.mkv"), "arrived meanwhile");
}

// A plain rename silently replaces an existing target, so each way of moving has to keep the same
// promise: a taken destination is refused with the same error and both files keep their content.
// Naming the method runs every one of them here.
TEST(SortMoveFile, EveryMethodRefusesATakenDestination) {
  test::Sandbox box(false);
  for (const auto method :
       {MoveMethod::no_replace_rename, MoveMethod::link_then_unlink, MoveMethod::check_then_rename}) {
    const auto from = box.write("from", "moving");
    const auto to = box.write("to", "already here");
    const auto refused = move_file(from, to, method);
    ASSERT_FALSE(refused) << static_cast<int>(method);
    EXPECT_EQ(refused.error(), "File exists (os error 17)");
    EXPECT_EQ(test::Sandbox::read(from), "moving");
    EXPECT_EQ(test::Sandbox::read(to), "already here");

    std::filesystem::remove(to);
    ASSERT_TRUE(move_file(from, to, method)) << static_cast<int>(method);
    EXPECT_FALSE(std::filesystem::exists(from));
    EXPECT_EQ(test::Sandbox::read(to), "moving");
    // Linking first gives the file two names for a moment. A count of 1 shows that the old name
    // was dropped and not left as a second link.
    EXPECT_EQ(std::filesystem::hard_link_count(to), 1u);
    EXPECT_EQ(move_file(from, box.path("free"), method).error(), "No such file or directory (os error 2)");
    std::filesystem::remove(to);
  }
}

// Pins the log byte for byte: two-space indents, each move as a pair of old and new path, "moves"
// before "created", and no final newline.
TEST(SortLogFile, WritesTheFixedLayout) {
  test::Sandbox box(false);
  SortLog log;
  log.folders["/media/tv"] = {
      {{"/media/tv/Harbor.Lights.S02E05.mkv", "/media/tv/Harbor Lights/Season 02/Harbor.Lights.S02E05.mkv"}},
      {"/media/tv/Harbor Lights", "/media/tv/Harbor Lights/Season 02"}};
  const auto path = box.path("data/jellyfin-sort-log.json");
  ASSERT_TRUE(write_sort_log_json(log, path));
  EXPECT_EQ(test::Sandbox::read(path),
            "{\n"
            "  \"folders\": {\n"
            "    \"/media/tv\": {\n"
            "      \"moves\": [\n"
            "        [\n"
            "          \"/media/tv/Harbor.Lights.S02E05.mkv\",\n"
            "          \"/media/tv/Harbor Lights/Season 02/Harbor.Lights.S02E05.mkv\"\n"
            "        ]\n"
            "      ],\n"
            "      \"created\": [\n"
            "        \"/media/tv/Harbor Lights\",\n"
            "        \"/media/tv/Harbor Lights/Season 02\"\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(read_sort_log(path), log);

  // A quote and a newline are legal in a folder name. They must be escaped as JSON and read back
  // as the same key, and empty lists stay on one line.
  log.folders["/a \"quoted\"\n"] = {{}, {}};
  ASSERT_TRUE(write_sort_log_json(log, path));
  EXPECT_EQ(read_sort_log(path), log);
  EXPECT_NE(test::Sandbox::read(path).find(
                "\"/a \\\"quoted\\\"\\n\": {\n      \"moves\": [],\n      \"created\": []"),
            std::string::npos);

  log.folders["/b"] = {{{"/b/x\xFF", "/b/y"}}, {}};
  // One path that is not UTF-8 refuses the whole log, although the other entries are fine. The
  // file then still has its 2 folders, not 3.
  EXPECT_EQ(write_sort_log_json(log, path).error(), kInvalidUtf8Path);
  EXPECT_EQ(read_sort_log(path).folders.size(), 2u);  // the previous file stays
}

// Loading tells three cases apart: a good log, a malformed one, which loads as empty with a flag
// set, and a missing one, which is empty without the flag.
TEST(SortLogFile, AnythingButASortLogReadsAsEmpty) {
  test::Sandbox box(false);
  const auto path = box.path("log.json");
  // Some of these are broken JSON, such as the third, which is one closing brace short. Others
  // parse but have the wrong shape: no "folders", a repeated key, a move of three paths, or a
  // number for a path.
  const std::string_view malformed[] = {
      "[]",
      "{}",
      R"({"folders": {"/tv": {"moves": [], "created": []}})",
      R"({"folders": {}} x)",
      R"({"folders": {}, "folders": {}})",
      R"({"folders": {"/tv": {"moves": []}}})",
      R"({"folders": {"/tv": {"moves": [], "created": [], "moves": []}}})",
      R"({"folders": {"/tv": {"moves": [["a", "b", "c"]], "created": []}}})",
      R"({"folders": {"/tv": {"moves": [["a", 1]], "created": []}}})",
      R"({"folders": {"/tv": {"moves": [], "created": "x"}}})",
      R"({"folders": []})",
      "",
  };
  for (const auto text : malformed) {
    box.write("log.json", std::string(text));
    const auto loaded = load_sort_log(path);
    ASSERT_TRUE(loaded) << text;
    EXPECT_TRUE(loaded->malformed) << text;
    EXPECT_TRUE(loaded->log.folders.empty()) << text;
  }
  // Unknown keys are ignored at both levels and the order of keys is free: "created" comes before
  // "moves" here.
  box.write(
      "log.json",
      R"({"extra": 1, "folders": {"/tv": {"created": ["/tv/A"], "note": [], "moves": [["/tv/a", "/tv/A/a"]]}}})");
  const auto extra = load_sort_log(path);
  ASSERT_TRUE(extra);
  EXPECT_FALSE(extra->malformed);
  EXPECT_EQ(extra->log.folders.at("/tv"), (LoggedSort{{{"/tv/a", "/tv/A/a"}}, {"/tv/A"}}));

  const auto missing = load_sort_log(box.path("none.json"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->malformed);
}

// The two bad logs are handled in opposite ways. One that can be read but makes no sense is
// renamed and the sort goes on with a new log; one that cannot be read at all stops both sort and
// undo.
TEST_F(SortJobs, AMalformedLogIsKeptAsideAndAnUnreadableOneStopsTheJob) {
  box_.write("data/jellyfin-sort-log.json",
             R"({"folders": {"/elsewhere": {"moves": [[1, 2]], "created": []}}})");
  put("Harbor Lights - 01.mkv");
  ASSERT_TRUE(run_job(log_, folder_, clock_));
  EXPECT_EQ(read_sort_log(log_).folders.size(), 1u);
  // The kept copy is named after the clock's Unix time. The clock is stepped by hand and not moved
  // here, so the name is known in advance.
  const auto aside = box_.path("data/jellyfin-sort-log.json.corrupt-" + std::to_string(clock_.wall_unix()));
  EXPECT_EQ(test::Sandbox::read(aside), R"({"folders": {"/elsewhere": {"moves": [[1, 2]], "created": []}}})");

  // A log path that cannot be read as a file: nothing moves, nothing is written.
  std::filesystem::remove(log_);
  std::filesystem::create_directories(log_);
  put("Harbor Lights - 02.mkv");
  // Taken of the whole sandbox and not just the folder, so a stray temporary file or a second kept
  // copy beside the log would show up too.
  const auto before = snapshot(box_.root());
  const auto sorted = run_job(log_, folder_, clock_);
  ASSERT_FALSE(sorted);
  EXPECT_EQ(sorted.error(), "Couldn't read the sort log " + log_.string() + ": Is a directory (os error 21)");
  EXPECT_EQ(undo_job(log_, folder_, clock_).error(), sorted.error());
  EXPECT_EQ(snapshot(box_.root()), before);
  EXPECT_TRUE(read_sort_log(log_).folders.empty());
}

// The log is keyed by the folder's path, and a path with the byte 0xFF cannot be written as JSON
// text. The sort is refused before it makes a folder or a log.
TEST_F(SortJobs, AFolderPathTheLogCannotHoldIsNotSorted) {
  const auto odd = box_.path("tv\xFF");
  std::filesystem::create_directories(odd);
  box_.write("tv\xFF/Harbor Lights - 01.mkv", "x");
  // The file lies outside the fixture's usual folder, so its age has to be set by hand.
  set_age(odd / "Harbor Lights - 01.mkv", kOld);
  const auto sorted = run_job(log_, odd, clock_);
  ASSERT_FALSE(sorted);
  EXPECT_EQ(sorted.error(), kInvalidUtf8Path);
  EXPECT_TRUE(std::filesystem::exists(odd / "Harbor Lights - 01.mkv"));
  EXPECT_FALSE(std::filesystem::exists(odd / "Harbor Lights"));
  EXPECT_FALSE(std::filesystem::exists(log_));
}

}  // namespace
}  // namespace hostdesk::jellyfin::sort

// The sort preview: what would move where, and what stays and why.

#include <gtest/gtest.h>
#include <unistd.h>

#include "jellyfin/plan.h"
#include "jellyfin/sort_jobs.h"
#include "platform/json.h"
#include "sort_fixture.h"

namespace hostdesk::jellyfin::sort {
namespace {

using SortPlan = SortFolder;

TEST_F(SortPlan, MovesAVideoWithItsSidecarAndLeavesOtherFiles) {
  put("Harbor.Lights.S02E05.1080p.mkv");
  put("Harbor.Lights.S02E05.1080p.en.srt");
  put("notes.txt");
  auto preview = plan(folder_, clock_);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(platform::json::dump(to_json(*preview)),
            R"({"folder":")" + folder_.string() +
                R"(","moves":[{"file":"Harbor.Lights.S02E05.1080p.mkv","to":"Harbor Lights/Season 02/)"
                R"(Harbor.Lights.S02E05.1080p.mkv","show":"Harbor Lights","season":2,"episode":5,)"
                R"("extras":["Harbor.Lights.S02E05.1080p.en.srt"]}],"skipped":[]})");

  put("[Group] Harbor Lights - 05 (1080p).mkv");
  put("Harbor Lights - 09.mkv");
  put("Harbor Lights - 09.txt");
  preview = plan(folder_, clock_);
  ASSERT_TRUE(preview);
  ASSERT_EQ(preview->moves.size(), 3u);
  // The moves follow an order that fits names compared without case: "[" is 0x5B, which is above
  // "H" (0x48) but below "h" (0x68). With no season in the name, the video goes straight into the
  // show folder and its season is null in the JSON.
  EXPECT_EQ(preview->moves[0].to, "Harbor Lights/[Group] Harbor Lights - 05 (1080p).mkv");
  EXPECT_EQ(platform::json::dump(to_json(*preview)["moves"][0]["season"]), "null");
  EXPECT_TRUE(preview->moves[1].extras.empty());  // a .txt file is no sidecar
}

// Folders already there are matched loosely and keep their spelling: the show despite its case and
// the year, "SEASON 002" by its number 2. "season 1x" does not count as a season, so S01E01 gets a
// new "Season 01".
TEST_F(SortPlan, ExistingShowAndSeasonFoldersKeepTheirNames) {
  std::filesystem::create_directories(folder_ / "harbor lights (2019)" / "SEASON 002");
  std::filesystem::create_directories(folder_ / "harbor lights (2019)" / "season 1x");
  put("Harbor.Lights.S02E05.mkv");
  // The "II" at the end of the title is taken as season 2, so this file joins S02E05 in "SEASON
  // 002".
  put("[Group] Harbor Lights II - 06.mkv");
  put("Harbor.Lights.S01E01.mkv");
  put("Harbor Lights - 03.mkv");
  const auto preview = plan(folder_, clock_);
  ASSERT_TRUE(preview);
  std::vector<std::string> to;
  for (const auto& m : preview->moves) to.push_back(m.to);
  EXPECT_EQ(to, (std::vector<std::string>{
                    "harbor lights (2019)/SEASON 002/[Group] Harbor Lights II - 06.mkv",
                    "harbor lights (2019)/Harbor Lights - 03.mkv",
                    "harbor lights (2019)/Season 01/Harbor.Lights.S01E01.mkv",
                    "harbor lights (2019)/SEASON 002/Harbor.Lights.S02E05.mkv",
                }));
  for (const auto& m : preview->moves) EXPECT_EQ(m.show, "harbor lights (2019)");
}

// Spellings that differ only in case are one show. Three against one, the majority names the
// folder; at one each, the later file's spelling is expected. Characters a folder name may not
// hold become spaces and runs shrink to one, so "Harbor:<Lights>|Night" gives "Harbor Lights
// Night".
TEST_F(SortPlan, TheMostFrequentSpellingNamesANewShowFolder) {
  const struct {
    std::vector<std::string> files;
    std::string folder;
  } cases[] = {
      {{"Harbor Lights - 01.mkv", "Harbor Lights - 02.mkv", "Harbor Lights - 03.mkv",
        "Harbor lights - 04.mkv"},
       "Harbor Lights"},
      {{"Harbor Lights - 01.mkv", "Harbor lights - 02.mkv"}, "Harbor lights"},
      {{"???.S01E01.mkv"}, "Unknown"},
      {{"Harbor:<Lights>|Night.S01E01.mkv"}, "Harbor Lights Night"},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder, since files left from the last one would add to the
    // count of spellings.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    for (const auto& f : c.files) put(f);
    const auto preview = plan(folder_, clock_);
    ASSERT_TRUE(preview);
    ASSERT_EQ(preview->moves.size(), c.files.size()) << c.folder;
    for (const auto& m : preview->moves) EXPECT_EQ(m.show, c.folder) << m.file;
  }
}

TEST(SortShowFolderName, ReplacesCutsAndFallsBack) {
  // The limit is 200 characters: 150 + 1 + 49 in the second row. Control characters turn into
  // spaces, outer dots are dropped, and a name with nothing left becomes "Unknown". One literal is
  // split in pieces because "b" and "c" are hex digits and would be read as part of the escape
  // before them.
  const struct {
    std::string show;
    std::string folder;
  } rows[] = {
      {std::string(300, 'a'), std::string(200, 'a')},
      {std::string(150, 'a') + " " + std::string(100, 'e'),
       std::string(150, 'a') + " " + std::string(49, 'e')},
      {"..Harbor\tLights..", "Harbor Lights"},
      {"\"*/:<>?\\|", "Unknown"},
      {"a\x7F"
       "b\xC2\x85"
       "c",
       "a b c"},
      {"...", "Unknown"},
  };
  std::string accented;
  for (int i = 0; i < 300; ++i) accented += "\xC3\xA9";
  // The cut counts characters and not bytes, so no two-byte letter is split in half.
  EXPECT_EQ(show_folder_name(accented).size(), 400u);  // 200 characters of two bytes
  for (const auto& row : rows) EXPECT_EQ(show_folder_name(row.show), row.folder) << row.show;
}

// A file changed a moment ago may still be downloading, so ages of 0 and 30 seconds wait and 120
// moves. A time one hour ahead of the clock, age -3600, moves as well: a bare "younger than the
// limit" check would hold such a file back.
TEST_F(SortPlan, RecentFilesWaitAndFutureOnesMove) {
  using std::chrono::seconds;
  put("Harbor Lights - 01.mkv", seconds(30));
  put("Harbor Lights - 02.mkv", seconds(120));
  put("Harbor Lights - 03.mkv", seconds(-3600));
  put("Harbor Lights - 04.mkv", seconds(0));
  put("Harbor Lights.mkv");
  const auto preview = plan(folder_, clock_);
  ASSERT_TRUE(preview);
  ASSERT_EQ(preview->moves.size(), 2u);
  EXPECT_EQ(preview->moves[0].episode, 2u);
  EXPECT_EQ(preview->moves[1].episode, 3u);
  EXPECT_EQ(preview->skipped,
            (std::vector<SkippedFile>{{"Harbor Lights - 01.mkv", std::string(kMayBeDownloading)},
                                      {"Harbor Lights - 04.mkv", std::string(kMayBeDownloading)},
                                      {"Harbor Lights.mkv", std::string(kNoEpisodeNumber)}}));
}

// A video moves with all its sidecars or not at all, so one taken name holds back the whole group.
// Names count as taken when they are on disk or claimed by an earlier move of the same plan, which
// is how "03.mp4" loses to "03.mkv" over the shared subtitle.
TEST_F(SortPlan, TakenDestinationsHoldTheVideoBack) {
  put("Harbor Lights/Harbor Lights - 01.mkv");
  put("Harbor Lights/Harbor Lights - 02.en.srt");
  put("Harbor Lights - 01.mkv");  // its own name is taken
  put("Harbor Lights - 02.mkv");  // its subtitle's name is taken
  put("Harbor Lights - 02.en.srt");
  put("Harbor Lights - 03.mkv");  // claims the shared subtitle first
  put("Harbor Lights - 03.mp4");
  put("Harbor Lights - 03.srt");
  put("Harbor Lights - 04.mkv");
  const auto preview = plan(folder_, clock_);
  ASSERT_TRUE(preview);
  std::vector<std::string> moved;
  for (const auto& m : preview->moves) moved.push_back(m.file);
  EXPECT_EQ(moved, (std::vector<std::string>{"Harbor Lights - 03.mkv", "Harbor Lights - 04.mkv"}));
  EXPECT_EQ(preview->moves[0].extras, (std::vector<std::string>{"Harbor Lights - 03.srt"}));
  const std::string taken(kDestinationTaken);
  EXPECT_EQ(preview->skipped, (std::vector<SkippedFile>{{"Harbor Lights - 01.mkv", taken},
                                                        {"Harbor Lights - 02.mkv", taken},
                                                        {"Harbor Lights - 03.mp4", taken}}));
}

// Something that is no folder where the show or season folder would be
// cannot become that folder: the preview says so instead of planning a move
// that must fail, and the sort moves the others.
TEST_F(SortPlan, AFileWhereTheFolderWouldBeHoldsTheVideoBack) {
  put("Harbor Lights");  // a plain file under the show folder's name
  put("Harbor Lights - 01.mkv");
  // The link leads nowhere, so a check that follows it would see a free name, yet no folder can be
  // made there.
  std::filesystem::create_symlink(box_.path("gone"), folder_ / "Quiet Bay");  // dangling
  put("Quiet.Bay.S01E02.mkv");
  put("Blue Sky/Season 03");  // a plain file under the season folder's name
  put("Blue.Sky.S03E01.mkv");
  put("Blue.Sky.S02E01.mkv");
  const std::string blocked = std::string(kCouldNotMakeFolder) + "Not a directory (os error 20)";
  const std::vector<SkippedFile> skipped{{"Blue.Sky.S03E01.mkv", blocked},
                                         {"Harbor Lights - 01.mkv", blocked},
                                         {"Quiet.Bay.S01E02.mkv", blocked}};
  const auto preview = plan(folder_, clock_);
  ASSERT_TRUE(preview);
  ASSERT_EQ(preview->moves.size(), 1u);
  EXPECT_EQ(preview->moves[0].to, "Blue Sky/Season 02/Blue.Sky.S02E01.mkv");
  EXPECT_EQ(preview->skipped, skipped);
  // Nothing is claimed yet, so the answer comes from the disk alone: a plain file in the show
  // folder's place makes every name below it taken.
  std::set<std::string> claimed;
  EXPECT_TRUE(destination_taken(folder_, "Harbor Lights", "Harbor Lights - 01.mkv", claimed));

  const auto result = run_job(log_, folder_, clock_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->moved, 1u);
  // Videos held back by the preview are not part of planned, and the run repeats their skipped
  // entries unchanged.
  EXPECT_EQ(result->planned, 1u);
  EXPECT_EQ(result->skipped, skipped);
  for (const auto& s : skipped) EXPECT_TRUE(std::filesystem::exists(folder_ / s.file)) << s.file;
  EXPECT_EQ(test::Sandbox::read(folder_ / "Harbor Lights"), "Harbor Lights");
}

// The names shown in a plan are for display and can differ from those on disk. The move has to use
// the real name, or fail.
TEST_F(SortPlan, LinksAreIgnoredAndOddNamesNeverLeaveTheFolder) {
  put("elsewhere/Harbor Lights - 01.mkv");
  // The video is made through the fixture and then carried out of the folder with its parent,
  // which gives the link below a real target outside.
  std::filesystem::rename(folder_ / "elsewhere", box_.path("elsewhere"));
  std::filesystem::create_symlink(box_.path("elsewhere/Harbor Lights - 01.mkv"),
                                  folder_ / "Harbor Lights - 01.mkv");
  // On Linux a backslash is an ordinary character, so this is one file name and not a path.
  const std::string sneaky = "..\\..\\..\\..\\Harbor S01E02.mkv";
  put(sneaky);
  put("Harbor\xFF Lights - 03.mkv");
  auto preview = plan(folder_, clock_);
  ASSERT_TRUE(preview);
  ASSERT_EQ(preview->moves.size(), 2u);
  // Backslashes are shown as slashes, so read as a path this would climb out of the folder. The
  // sort below still puts the file under its literal name inside "Season 01".
  EXPECT_EQ(preview->moves[0].to, "Harbor/Season 01/../../../../Harbor S01E02.mkv");
  EXPECT_EQ(preview->moves[1].file, "Harbor\xEF\xBF\xBD Lights - 03.mkv");
  EXPECT_TRUE(preview->skipped.empty());

  const auto result = run_job(log_, folder_, clock_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->moved, 1u);
  EXPECT_EQ(result->planned, 2u);  // the last skipped entry is the run's own
  EXPECT_TRUE(std::filesystem::exists(folder_ / "Harbor" / "Season 01" / sneaky));
  EXPECT_FALSE(std::filesystem::exists(box_.path("Harbor S01E02.mkv")));
  EXPECT_TRUE(std::filesystem::is_symlink(folder_ / "Harbor Lights - 01.mkv"));
  EXPECT_TRUE(std::filesystem::exists(folder_ / "Harbor\xFF Lights - 03.mkv"));
  EXPECT_EQ(result->skipped,
            (std::vector<SkippedFile>{
                {"Harbor\xEF\xBF\xBD Lights - 03.mkv",
                 "couldn't move it (is it playing?): No such file or directory (os error 2)"}}));
}

// An empty folder is a success with nothing to do, and no log is created for it. A missing folder
// or a plain file is an error, and the sort passes on the preview's message unchanged.
TEST_F(SortPlan, EmptyAndMissingFolders) {
  auto preview = plan(folder_, clock_);
  ASSERT_TRUE(preview);
  EXPECT_TRUE(preview->moves.empty());
  EXPECT_TRUE(preview->skipped.empty());
  const auto result = run_job(log_, folder_, clock_);
  ASSERT_TRUE(result);
  EXPECT_EQ(platform::json::dump(to_json(*result)), R"({"moved":0,"shows":0,"skipped":[],"planned":0})");
  EXPECT_FALSE(std::filesystem::exists(log_));

  const auto gone = box_.path("gone");
  EXPECT_EQ(plan(gone, clock_).error(),
            "Couldn't open " + gone.string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(run_job(log_, gone, clock_).error(), plan(gone, clock_).error());
  const auto file = put("Harbor Lights - 01.mkv");
  EXPECT_EQ(plan(file, clock_).error(), "Couldn't open " + file.string() + ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace hostdesk::jellyfin::sort

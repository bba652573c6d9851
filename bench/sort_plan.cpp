// The sort preview of a library folder with 100, 1,000 and 5,000 loose files
// beside 50 show folders, against `ls -l` of the same folder in the same
// run: the median wall time of each and their ratio (goal: at most 3x at
// 5,000 files).
//
//   bench_sort_plan [repetitions]

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "jellyfin/plan.h"

// Builds folders of loose episode files under a temporary root and times the sort planner against
// ls on each. For each size, main fills a folder, runs both once unmeasured, then alternates
// measured runs and compares the medians. The planner is called inside this process, while the ls
// time includes starting the process and waiting for it to end. A failure in either ends the
// program, as a missing sample would spoil the comparison.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kShows = 50;
constexpr double kGoalRatio = 3.0;

// Loose episodes of 50 shows in both name families, every fourth with a
// subtitle; each show already has its folder with a season folder.
void fill(const fs::path& folder, int files) {
  // Writes exactly the requested number of files, counting subtitles. Four videos bring one
  // subtitle, so 100 files are 80 videos and 20 subtitles.
  fs::create_directories(folder);
  for (int s = 0; s < kShows; ++s)
    fs::create_directories(folder / fmt::format("Show {:02}", s) / "Season 01");
  const auto old = std::chrono::duration_cast<std::chrono::seconds>(
      (std::chrono::system_clock::now() - std::chrono::hours(1)).time_since_epoch());
  const timespec times[2] = {{old.count(), 0}, {old.count(), 0}};
  int made = 0;
  for (int i = 0; made < files; ++i) {
    // i = 53 gives show 3, episode 2. As kShows is even, a show keeps one name family throughout:
    // even shows use dots, odd ones the bracketed form.
    const int show = i % kShows;
    const int episode = i / kShows + 1;
    const std::string video =
        i % 2 == 0 ? fmt::format("Show.{:02}.S01E{:03}.1080p.WEB.mkv", show, episode)
                   : fmt::format("[Group] Show {:02} - {:03} (1080p) [A1B2C3D4].mkv", show, episode);
    std::vector<std::string> names{video};
    // The subtitle is added only if both files still fit; otherwise the last video would push the
    // total one past the request.
    if (i % 4 == 0 && made + 1 < files) names.push_back(video.substr(0, video.size() - 4) + ".en.srt");
    for (const auto& name : names) {
      const auto p = folder / name;
      // The temporary stream closes at the end of this statement, so the write is finished before
      // utimensat sets the times and cannot move them forward again.
      std::ofstream(p) << "x";
      utimensat(AT_FDCWD, p.c_str(), times, 0);
      ++made;
    }
  }
}

// Sorts its own copy, leaving the caller's order alone. The vector must not be empty; main ensures
// that by running at least once.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ls_once(const fs::path& folder) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The listing goes to /dev/null, so terminal or pipe speed stays out of the measurement.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string dir = folder.string();
  char arg0[] = "ls", arg1[] = "-l";
  char* argv[] = {arg0, arg1, const_cast<char*>(dir.c_str()), nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ls", &actions, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "could not start ls\n");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  return ms;
}

double plan_once(const fs::path& folder, std::size_t* moves) {
  const auto start = Clock::now();
  auto preview = hostdesk::jellyfin::sort::plan(folder);
  // The clock is read before the result is checked, so error handling and counting the moves are
  // not timed.
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!preview) {
    std::fprintf(stderr, "%s\n", preview.error().c_str());
    std::exit(1);
  }
  *moves = preview->moves.size();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for text that is not a number, which is raised to one run. The default of 11 is
  // odd, so its median is a true middle value.
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
  char tmpl[] = "/tmp/bench-sort-plan-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const fs::path root = tmpl;
  std::printf("sort preview vs ls -l (anchor), median of %d runs each, same folder, same run\n", reps);
  std::printf("%8s %8s %12s %12s %8s\n", "files", "moves", "plan ms", "ls -l ms", "ratio");
  double last_ratio = 0;
  for (const int files : {100, 1000, 5000}) {
    const fs::path folder = root / std::to_string(files);
    fill(folder, files);
    std::size_t moves = 0;
    plan_once(folder, &moves);  // warm the directory cache for both
    ls_once(folder);
    std::vector<double> plans, lss;
    // Alternating the two spreads a change in machine load over both sets of samples.
    for (int r = 0; r < reps; ++r) {
      plans.push_back(plan_once(folder, &moves));
      lss.push_back(ls_once(folder));
    }
    const double p = median(plans), l = median(lss);
    // Overwritten for each size, so the verdict below rests on the last one in the list, which has
    // to stay 5000.
    last_ratio = p / l;
    std::printf("%8d %8zu %12.2f %12.2f %7.2fx\n", files, moves, p, l, last_ratio);
  }
  std::printf("goal at 5000 files: at most %.1fx the ls -l time: %s\n", kGoalRatio,
              last_ratio <= kGoalRatio ? "met" : "NOT met");
  std::error_code ec;
  fs::remove_all(root, ec);
  // A missed goal is only printed; the exit status stays 0.
  return 0;
}

#pragma once
// The preview of a folder sort: which loose episode files at the top of a
// library folder would move into which show and season folders, with their
// subtitles and metadata files, and which stay and why. Looks only; moves
// nothing. Blocking file-system work: run it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"
#include "platform/result.h"

namespace hostdesk::jellyfin::sort {

// Skip reasons.
inline constexpr std::string_view kNoEpisodeNumber = "no episode number in its name";
inline constexpr std::string_view kMayBeDownloading =
    "changed in the last 2 minutes, so it may still be downloading";
inline constexpr std::string_view kDestinationTaken = "a file with that name is already in the show's folder";
// Followed by the system's text: the planner's when something that is no
// folder holds the show or season folder's name, the run's when making it fails.
inline constexpr std::string_view kCouldNotMakeFolder = "couldn't make its folder: ";

// A file changed this recently may still be downloading.
inline constexpr std::chrono::seconds kSettleTime{120};
// New show folder names are cut to this many characters.
inline constexpr std::size_t kMaxShowFolderChars = 200;
inline constexpr std::string_view kUnknownShow = "Unknown";

struct PlannedMove {
  std::string file;  // the video's name in the folder
  std::string to;    // show folder[/season folder]/file, with "/" between
  std::string show;  // the show folder's name (existing or new)
  std::optional<std::uint32_t> season;
  std::uint32_t episode = 0;
  std::vector<std::string> extras;  // sidecar names that travel along
  // Where the files go, relative to the folder: the show folder and, with a
  // season, the season folder. Joined as path elements, never re-read from
  // `to`, so no file name can lead a move out of the folder.
  std::string show_folder;
  std::optional<std::string> season_folder;
};

struct SkippedFile {
  std::string file;
  std::string why;
  bool operator==(const SkippedFile&) const = default;
};

struct SortPreview {
  std::string folder;  // display form of the path as given
  std::vector<PlannedMove> moves;
  std::vector<SkippedFile> skipped;
};

struct SortResult {
  std::uint64_t moved = 0;  // videos (sidecars are not counted)
  std::uint64_t shows = 0;  // distinct show folders among them
  // The plan's skipped files, then the run's own: the last `planned - moved`
  // are the videos whose folder or move failed.
  std::vector<SkippedFile> skipped;
  // Videos the run set out to move. With it the page tells a sort that found
  // nothing to do from one whose every move failed.
  std::uint64_t planned = 0;
};

// Looks at the folder at the clock's wall time. "Couldn't open {path}: {error}"
// when it cannot be listed.
Result<SortPreview> plan(const std::filesystem::path& folder,
                         const platform::Clock& clock = platform::system_clock());

// True when `name` is a sidecar of `video`: another name with a subtitle or
// metadata extension that starts with the video's name without extension and ".".
bool is_sidecar(std::string_view name, std::string_view video);
// True when folder/target/name exists (following links), cannot be looked at
// for another reason than its absence, or the relative destination was
// claimed earlier in the plan; a free one is claimed.
bool destination_taken(const std::filesystem::path& folder, std::string_view target, std::string_view name,
                       std::set<std::string>& claimed);

bool is_video_name(std::string_view name);
bool is_sidecar_name(std::string_view name);
// A show name made fit for a folder: the characters folder names cannot
// hold replaced, single spaces, no dots at the ends, at most 200
// characters, "Unknown" when nothing is left.
std::string show_folder_name(std::string_view show);

// The command replies, keys in declaration order.
platform::json::OrderedJson to_json(const SortPreview& preview);
platform::json::OrderedJson to_json(const SortResult& result);

}  // namespace hostdesk::jellyfin::sort

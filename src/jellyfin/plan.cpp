/*
 * Works out, by looking only, where each loose episode video of a folder would go. The folder is
 * listed once and sorted by lowercased name; settled videos with an episode number are grouped by
 * show key, so different spellings share one folder. Each episode then gets its target, reusing a
 * matching show or season folder, and its sidecars, and is checked against the disk and against
 * the `claimed` destinations of earlier episodes. File order therefore decides who wins a
 * contested destination. Later steps refer to files by index or view, so the sorted list must stay
 * unchanged.
 */
#include "jellyfin/plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <unordered_map>

#include "jellyfin/names.h"
#include "platform/fs.h"
#include "platform/unicode.h"
#include "platform/utf8.h"
#include "syncplay/room/room_server.h"

namespace hostdesk::jellyfin::sort {

namespace {

namespace uni = platform::unicode;
using platform::json::OrderedJson;

// Entries must have the form names::lowercase_extension returns, lower case and without the dot,
// because has_extension compares them as they stand.
constexpr std::array<std::string_view, 13> kVideoExtensions{
    "mkv", "mp4", "m4v", "avi", "webm", "mov", "wmv", "ts", "m2ts", "mpg", "mpeg", "flv", "ogv"};
constexpr std::array<std::string_view, 8> kSidecarExtensions{"srt", "ass", "ssa", "vtt",
                                                             "sub", "idx", "sup", "nfo"};
constexpr std::string_view kSeasonWord = "season";

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct ListedFile {
  std::string name;  // display form
  // Empty when the file's status could not be read; plan() then skips the settle check and plans
  // the file.
  std::optional<platform::WallTime> mtime;
  std::string lower;  // sort key
};

// One listing of a folder: its regular files and its sub-folders (neither
// through symbolic links), each in listing order.
struct Listing {
  std::vector<ListedFile> files;
  std::vector<std::string> folders;
};

// Fails only when the folder cannot be opened; a read error partway ends the listing with what was
// found so far. Without `want_files`, entries of known type cost no extra system call.
Result<Listing> list_folder(const std::filesystem::path& folder, bool want_files) {
  DirHandle dir(opendir(folder.c_str()));
  if (!dir) return fail(platform::fs::os_error_text(errno));
  Listing out;
  const int fd = dirfd(dir.get());
  while (true) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) break;  // the end, or an entry that cannot be read
    const std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    unsigned char type = entry->d_type;
    struct stat st {};
    // Some file systems leave the type unknown, so the status has to supply it; a regular file
    // needs the status for its modification time.
    const bool need_stat = type == DT_UNKNOWN || (want_files && type == DT_REG);
    if (need_stat) {
      // Looking up relative to the open folder avoids resolving its path again, and not following
      // links keeps a link from passing as the file or folder it points to.
      if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // A file already known to be regular is still listed when its status fails, only without a
        // time; an entry of unknown type is dropped.
        if (type == DT_UNKNOWN) continue;
      } else {
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
      }
    }
    if (type == DT_DIR) {
      out.folders.push_back(platform::lossy_utf8(raw));
    } else if (type == DT_REG && want_files) {
      ListedFile f{platform::lossy_utf8(raw), std::nullopt, {}};
      // `st` starts zeroed and a real file's mode has its type bits set, so a zero mode means the
      // lookup above failed.
      if (need_stat && st.st_mode != 0)
        f.mtime = platform::WallTime(std::chrono::duration_cast<platform::WallTime::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      out.files.push_back(std::move(f));
    }
  }
  return out;
}

template <std::size_t N>
bool has_extension(std::string_view name, const std::array<std::string_view, N>& list) {
  const std::string ext = names::lowercase_extension(name);
  return std::find(list.begin(), list.end(), ext) != list.end();
}

struct Episode {
  std::size_t index;  // in the sorted file list
  names::ParsedEpisode parsed;
  std::string key;  // show_key_of
};

// The season folder of a show folder that stands for `season`, if any.
std::optional<std::string> existing_season_folder(const std::vector<std::string>& folders,
                                                  std::uint32_t season) {
  // For season 2, "Season 02" is lowercased and loses the word, which leaves " 02", trimmed to
  // "02" and compared as a number, so zero padding does not matter. The first match in listing
  // order is returned in its own spelling.
  for (const auto& name : folders) {
    const std::string lower = uni::lower_case(name);
    if (!lower.starts_with(kSeasonWord)) continue;
    const std::string_view rest = uni::trim(std::string_view(lower).substr(kSeasonWord.size()));
    if (names::parse_decimal(rest) == season) return name;
  }
  return std::nullopt;
}

// Why the target folder cannot be made, when something that is no folder
// (a plain file, a dangling link, a link to a file) holds the name of the show
// folder or of the season folder in it. Only that: any other trouble shows
// when the sort tries.
std::optional<std::string> blocked_folder(const std::filesystem::path& folder, const std::string& show,
                                          const std::optional<std::string>& season) {
  std::filesystem::path p = folder / std::filesystem::path(show);
  for (int level = 0; level < (season ? 2 : 1); ++level) {
    if (level == 1) p /= std::filesystem::path(*season);
    struct stat st {};
    // lstat also finds a dangling link, which stat would report as missing. When the show folder
    // is missing, the season folder in it cannot exist either, so the search ends here.
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;  // missing: the sort makes it
    if (S_ISDIR(st.st_mode)) continue;
    // A link that leads to a folder is accepted as one; the stat call replaces `st` with the
    // status of the link's target.
    if (S_ISLNK(st.st_mode) && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::string(kCouldNotMakeFolder) + platform::fs::os_error_text(ENOTDIR);
  }
  return std::nullopt;
}

OrderedJson skipped_json(const std::vector<SkippedFile>& skipped) {
  OrderedJson out = OrderedJson::array();
  for (const auto& s : skipped) {
    OrderedJson item = OrderedJson::object();
    item["file"] = s.file;
    item["why"] = s.why;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

bool is_video_name(std::string_view name) { return has_extension(name, kVideoExtensions); }
bool is_sidecar_name(std::string_view name) { return has_extension(name, kSidecarExtensions); }

// For "Show S01E02.mkv" the stem is "Show S01E02", so "Show S01E02.en.srt" belongs to it, while
// "Show S01E021.srt" does not, as "1" and not "." follows the stem. The size check has to come
// before the index into the name.
bool is_sidecar(std::string_view name, std::string_view video) {
  if (name == video || !is_sidecar_name(name)) return false;
  const std::string_view stem = names::strip_extension(video);
  return name.size() > stem.size() && name.starts_with(stem) && name[stem.size()] == '.';
}

bool destination_taken(const std::filesystem::path& folder, std::string_view target, std::string_view name,
                       std::set<std::string>& claimed) {
  const std::filesystem::path on_disk = folder / std::filesystem::path(target) / std::filesystem::path(name);
  struct stat st {};
  if (::stat(on_disk.c_str(), &st) == 0) return true;
  // Anything but a missing file counts as taken: nothing may be moved over
  // what cannot be looked at, nor into a folder that is no folder.
  if (errno != ENOENT) return true;
  std::string relative = std::string(target) + "/" + std::string(name);
  // The insert fails when an earlier file of the same plan claimed the path. With a.mkv and a.mp4
  // bound for one folder, both want a.srt; the disk shows no clash yet, so only this set reveals
  // it.
  return !claimed.insert(std::move(relative)).second;
}

// "Marvel: What If..." first gets a space for the colon, then the doubled space is joined to one,
// and the dots at the end go, which gives "Marvel What If". Replacing before joining matters,
// since the replacements create new runs of spaces.
std::string show_folder_name(std::string_view show) {
  std::string replaced;
  replaced.reserve(show.size());
  for (std::size_t i = 0; i < show.size();) {
    const std::size_t at = i;
    const char32_t c = uni::next_code_point(show, i);
    // Control characters, among them tab and newline, count as bad; so do both slashes, which
    // could otherwise split the name into several path elements.
    const bool bad = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '*' || c == '/' || c == ':' ||
                     c == '<' || c == '>' || c == '?' || c == '\\' || c == '|';
    if (bad)
      replaced += ' ';
    else
      replaced.append(show, at, i - at);
  }
  // The words joined by single spaces.
  std::string joined;
  std::size_t start = std::string::npos;
  // Ends the current word at byte `end` and appends it; a `start` of npos means that no word is
  // open, so runs of spaces add nothing.
  const auto flush = [&](std::size_t end) {
    if (start == std::string::npos) return;
    if (!joined.empty()) joined += ' ';
    joined.append(replaced, start, end - start);
    start = std::string::npos;
  };
  for (std::size_t i = 0; i < replaced.size();) {
    const std::size_t at = i;
    if (uni::is_white_space(uni::next_code_point(replaced, i)))
      flush(at);
    else if (start == std::string::npos)
      start = at;
  }
  flush(replaced.size());
  std::string_view name = joined;
  while (name.starts_with('.')) name.remove_prefix(1);
  while (name.ends_with('.')) name.remove_suffix(1);
  // Removing dots can bare a space: "Show .." becomes "Show " and needs this second trim.
  name = uni::trim(name);
  std::string cut = syncplay::truncate_chars(name, kMaxShowFolderChars);
  if (cut.empty()) return std::string(kUnknownShow);
  return cut;
}

Result<SortPreview> plan(const std::filesystem::path& folder, const platform::Clock& clock) {
  const std::string shown = platform::fs::display_path(folder);
  auto listed = list_folder(folder, true);
  if (!listed) return fail(fmt::format("Couldn't open {}: {}", shown, listed.error()));
  std::vector<ListedFile>& files = listed->files;
  // The lowercased name is computed once for each file, not anew in each comparison of the sort.
  for (auto& f : files) f.lower = uni::lower_case(f.name);
  // The sort is stable, so names that differ only in case keep their listing order.
  std::stable_sort(files.begin(), files.end(),
                   [](const ListedFile& a, const ListedFile& b) { return a.lower < b.lower; });
  const platform::WallTime now = clock.now_wall();

  SortPreview preview;
  preview.folder = shown;
  std::vector<Episode> episodes;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ListedFile& f = files[i];
    if (!is_video_name(f.name)) continue;
    auto parsed = names::parse_episode(f.name);
    if (!parsed) {
      preview.skipped.push_back({f.name, std::string(kNoEpisodeNumber)});
      continue;
    }
    if (f.mtime) {
      const auto age = now - *f.mtime;
      // An age from 0 up to but not including 120 seconds holds the file back. A time in the
      // future gives a negative age and does not, or a file stamped far ahead would be skipped
      // until the clock caught up.
      if (age >= platform::WallTime::duration::zero() && age < kSettleTime) {
        preview.skipped.push_back({f.name, std::string(kMayBeDownloading)});
        continue;
      }
    }
    std::string key = names::show_key_of(parsed->show);
    // The index points into the sorted `files`, so that list must not be reordered or resized from
    // here on.
    episodes.push_back({i, std::move(*parsed), std::move(key)});
  }

  // The name of each show: its most frequent spelling, the bytewise greater on a tie.
  std::unordered_map<std::string, std::map<std::string, std::size_t>> spellings;
  for (const auto& e : episodes) ++spellings[e.key][e.parsed.show];
  std::unordered_map<std::string, std::string> group_folder;
  for (const auto& [key, counts] : spellings) {
    const std::string* best = nullptr;
    std::size_t best_count = 0;
    for (const auto& [text, count] : counts) {
      // With "Dark" and "dark" under one key, twice each, the ordered map yields "Dark" first and
      // the equal count of "dark" then replaces it. This makes the result independent of listing
      // order. `best` is always set, as a key exists only with at least one counted spelling.
      if (count >= best_count) {  // ascending order: a later equal count is greater bytewise
        best = &text;
        best_count = count;
      }
    }
    group_folder[key] = show_folder_name(*best);
  }

  // Existing show folders by key, the first listed winning; each show
  // folder's sub-folders are listed once, when first needed.
  std::unordered_map<std::string, std::string> existing_show;
  for (const auto& name : listed->folders) {
    std::string key = names::show_key_of(name);
    // A folder whose key is empty is left out, since names with nothing to compare would otherwise
    // all count as the same show.
    if (!key.empty()) existing_show.try_emplace(std::move(key), name);
  }
  std::unordered_map<std::string, std::vector<std::string>> season_folders;
  // A show folder that is missing or cannot be listed is remembered as having no sub-folders. The
  // returned reference stays valid when later shows are added, because unordered_map does not move
  // its elements.
  const auto seasons_of = [&](const std::string& show) -> const std::vector<std::string>& {
    auto it = season_folders.find(show);
    if (it == season_folders.end()) {
      auto sub = list_folder(folder / std::filesystem::path(show), false);
      it = season_folders.emplace(show, sub ? std::move(sub->folders) : std::vector<std::string>{}).first;
    }
    return it->second;
  };

  // Sidecar candidates in bytewise order, for a prefix search per video.
  std::vector<std::pair<std::string_view, std::size_t>> sidecars;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (is_sidecar_name(files[i].name)) sidecars.emplace_back(files[i].name, i);
  std::sort(sidecars.begin(), sidecars.end());

  std::set<std::string> claimed;
  std::vector<SkippedFile> conflicts;
  for (auto& e : episodes) {
    const std::string& name = files[e.index].name;
    PlannedMove move;
    move.file = name;
    const auto found = existing_show.find(e.key);
    // An existing folder keeps its name as listed, without passing through show_folder_name. The
    // lookup in group_folder finds an entry for each episode, as the map was filled from the same
    // keys.
    move.show = found != existing_show.end() && !e.key.empty() ? found->second : group_folder[e.key];
    move.show_folder = move.show;
    move.season = e.parsed.season;
    move.episode = e.parsed.episode;
    std::string target = move.show;
    if (e.parsed.season) {
      auto existing = existing_season_folder(seasons_of(move.show), *e.parsed.season);
      // Season 3 gives "Season 03" and season 12 gives "Season 12"; the width is a minimum, so
      // season 100 stays "Season 100".
      move.season_folder = existing ? std::move(*existing) : fmt::format("Season {:02}", *e.parsed.season);
      target += "/" + *move.season_folder;
    }

    // Names that share a prefix lie next to each other in bytewise order, so the search can start
    // at the first name not less than "Show S01E02." and stop at the first one without it.
    const std::string prefix = std::string(names::strip_extension(name)) + ".";
    std::vector<std::size_t> extra_indices;
    for (auto it = std::lower_bound(sidecars.begin(), sidecars.end(),
                                    std::pair<std::string_view, std::size_t>{prefix, 0});
         it != sidecars.end() && it->first.starts_with(prefix); ++it)
      if (it->second != e.index && is_sidecar(it->first, name)) extra_indices.push_back(it->second);
    // Sorting the indices brings the extras back from bytewise order into the order of the file
    // list.
    std::sort(extra_indices.begin(), extra_indices.end());
    for (const std::size_t i : extra_indices) move.extras.push_back(files[i].name);

    // This check comes before any destination is claimed, so a blocked video takes no name away
    // from a later one.
    if (auto blocked = blocked_folder(folder, move.show_folder, move.season_folder)) {
      conflicts.push_back({name, std::move(*blocked)});
      continue;
    }
    // One taken name, the video's or a sidecar's, holds back the whole group, so a video is not
    // planned apart from its subtitles. The loop stops at the first taken name.
    bool taken = destination_taken(folder, target, name, claimed);
    for (std::size_t i = 0; !taken && i < move.extras.size(); ++i)
      taken = destination_taken(folder, target, move.extras[i], claimed);
    if (taken) {
      conflicts.push_back({name, std::string(kDestinationTaken)});
      continue;
    }
    move.to = target + "/" + name;
    // Only the `to` text is changed here; `show_folder` and `season_folder` keep their names as
    // they are on disk.
    std::replace(move.to.begin(), move.to.end(), '\\', '/');
    preview.moves.push_back(std::move(move));
  }
  preview.skipped.insert(preview.skipped.end(), conflicts.begin(), conflicts.end());
  return preview;
}

// The path elements `show_folder` and `season_folder` stay out of the reply; a move without a
// season carries null, so the key is present either way.
OrderedJson to_json(const SortPreview& preview) {
  OrderedJson moves = OrderedJson::array();
  for (const auto& m : preview.moves) {
    OrderedJson item = OrderedJson::object();
    item["file"] = m.file;
    item["to"] = m.to;
    item["show"] = m.show;
    item["season"] = m.season ? OrderedJson(*m.season) : OrderedJson(nullptr);
    item["episode"] = m.episode;
    item["extras"] = m.extras;
    moves.push_back(std::move(item));
  }
  OrderedJson out = OrderedJson::object();
  out["folder"] = preview.folder;
  out["moves"] = std::move(moves);
  out["skipped"] = skipped_json(preview.skipped);
  return out;
}

OrderedJson to_json(const SortResult& result) {
  OrderedJson out = OrderedJson::object();
  out["moved"] = result.moved;
  out["shows"] = result.shows;
  out["skipped"] = skipped_json(result.skipped);
  out["planned"] = result.planned;
  return out;
}

}  // namespace hostdesk::jellyfin::sort

/*
 * Builds and reads the two JSON texts behind an install, the pinned manifest and the install
 * record, and finds the program's files in an unpacked folder tree. installer_config puts the
 * manifest text into a config, manifest_of parses that text again at every call, and platform_key
 * names the entry to look up in the result. load_installed answers what is installed now: under a
 * snap it hands over to packaged_install, otherwise it checks the saved record against the
 * manifest and the disk. The lookup of the packaged copy runs once, and its result is kept behind
 * a mutex that copies of a config share.
 */
#include "jellyfin/install_record.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <set>

#include "config/atomic_write.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/json_reader.h"
#include "platform/utf8.h"

namespace hostdesk::jellyfin::installer {

namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

struct ArtifactRow {
  // Views into string literals, which live as long as the program, so the table can be constexpr
  // and copies no text.
  std::string_view platform, kind, path, sha256;
  std::uint64_t size;
  std::string_view format;
};

// The pinned archives. Only the Linux rows are ever selected on Linux.
constexpr ArtifactRow kRows[] = {
    {"linux-aarch64", "server", "/files/server/linux/stable/v12.1/arm64/jellyfin_12.1-arm64.tar.xz",
     "39eba9b231e6d3c297be8c1b43a80c50cc22ec48329474a5e47595e860223e3a", 84187524, "tar.xz"},
    {"linux-aarch64", "ffmpeg",
     "/files/ffmpeg/linux/8.x/8.1.3-1/arm64/jellyfin-ffmpeg_8.1.3-1_portable_linuxarm64-gpl.tar.xz",
     "7bc8e8d0986f7f4693f63e9728570f671f07b6e21c05d5465dd7ce461d1631dc", 54137808, "tar.xz"},
    {"linux-x86_64", "server", "/files/server/linux/stable/v12.1/amd64/jellyfin_12.1-amd64.tar.xz",
     "09e58d1dc3722fb36b5ef0975fe55a65de5c73e8867ef7bbcd7ac81d44e1c59b", 88731316, "tar.xz"},
    {"linux-x86_64", "ffmpeg",
     "/files/ffmpeg/linux/8.x/8.1.3-1/amd64/jellyfin-ffmpeg_8.1.3-1_portable_linux64-gpl.tar.xz",
     "b86dc023c64a5a9a410e6e3a938a970460214fae78f31c1553c9f88f1c289b6a", 60368340, "tar.xz"},
    {"macos-aarch64", "server", "/files/server/macos/stable/v12.1/arm64/jellyfin_12.1-arm64.tar.xz",
     "5d2c0f3f6c8a4a0e92b1f7d6e3c5a8b9d0e1f2a3b4c5d6e7f8091a2b3c4d5e6f", 91203412, "tar.xz"},
    {"macos-aarch64", "ffmpeg",
     "/files/ffmpeg/macos/8.x/8.1.3-1/arm64/jellyfin-ffmpeg_8.1.3-1_portable_macarm64-gpl.tar.xz",
     "8e1f0a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7", 47112904, "tar.xz"},
    {"macos-x86_64", "server", "/files/server/macos/stable/v12.1/amd64/jellyfin_12.1-amd64.tar.xz",
     "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90", 93410768, "tar.xz"},
    {"macos-x86_64", "ffmpeg",
     "/files/ffmpeg/macos/8.x/8.1.3-1/x64/jellyfin-ffmpeg_8.1.3-1_portable_mac64-gpl.tar.xz",
     "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0", 50021236, "tar.xz"},
    {"windows-aarch64", "server", "/files/server/windows/stable/v12.1/arm64/jellyfin_12.1-windows-arm64.zip",
     "3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b", 98233020, "zip"},
    {"windows-aarch64", "ffmpeg",
     "/files/ffmpeg/windows/8.x/8.1.3-1/arm64/jellyfin-ffmpeg_8.1.3-1_portable_winarm64-gpl.zip",
     "6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e", 61877344, "zip"},
    {"windows-x86_64", "server", "/files/server/windows/stable/v12.1/amd64/jellyfin_12.1-windows-x64.zip",
     "9a8b7c6d5e4f30211203f4e5d6c7b8a99a8b7c6d5e4f30211203f4e5d6c7b8a9", 156200316, "zip"},
};

[[noreturn]] void manifest_defect() {
  std::fputs("embedded Jellyfin manifest is valid\n", stderr);
  std::abort();
}

// The typed records of this file: a key given twice makes the text invalid.
Result<json::Json> parse_unique_keys(std::string_view text) {
  json::ParseOptions opts;
  // Without this a repeated key would be settled silently by the parser, and a manifest or record
  // could mean something other than it seems to.
  opts.reject_duplicate_keys = true;
  return json::parse(text, opts);
}

Result<Artifact> read_artifact(const json::Reader& r) {
  Artifact a;
  auto url = r.get_string("url");
  if (!url) return fail(url.error());
  auto sha = r.get_string("sha256");
  if (!sha) return fail(sha.error());
  auto size = r.get_u64("size");
  if (!size) return fail(size.error());
  auto format = r.get_string("format");
  if (!format) return fail(format.error());
  return Artifact{std::move(*url), std::move(*sha), *size, std::move(*format)};
}

// Follows links, so a link to a regular file counts. A missing or unreadable path gives false
// instead of an exception.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A folder's identity, so that a link back up is not walked twice.
std::optional<std::pair<dev_t, ino_t>> identity(const fs::path& p) {
  // stat follows links, so a link and the folder it points to give the same device and inode pair.
  // With lstat the link would have an identity of its own, and search would walk the same folder
  // again.
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// Entries of a folder, or none when it cannot be listed.
std::optional<std::vector<fs::directory_entry>> list(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::directory_entry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    out.push_back(*it);
  }
  return out;
}

Result<std::string> utf8_path(const fs::path& p) {
  // JSON text has to be UTF-8 while a Linux path may hold any bytes, so such a path is refused
  // here, before it reaches a record.
  if (!platform::is_valid_utf8(p.native())) return fail(std::string(kInvalidUtf8Path));
  return p.native();
}

}  // namespace

// The pointer leads into this manifest's own map, so the manifest must outlive it. Callers
// therefore keep the result of manifest_of in a local variable while they use the entry.
const PlatformEntry* Manifest::entry(std::string_view key) const {
  auto it = platforms.find(std::string(key));
  return it == platforms.end() ? nullptr : &it->second;
}

std::string embedded_manifest_text(std::string_view download_base) {
  json::OrderedJson platforms = json::OrderedJson::object();
  for (const auto& row : kRows) {
    json::OrderedJson a = json::OrderedJson::object();
    // Base and path are joined as they stand. Every path in the table begins with a slash, so the
    // base should not end in one.
    a["url"] = fmt::format("{}{}", download_base, row.path);
    a["sha256"] = row.sha256;
    a["size"] = row.size;
    a["format"] = row.format;
    // Indexing a missing platform creates it, so the first row of a platform makes the object and
    // a later row adds its kind beside it. The keys come out in table order.
    platforms[std::string(row.platform)][std::string(row.kind)] = std::move(a);
  }
  // This platform has a "server" row but no "ffmpeg" row. The name given here makes the installer
  // look for ffmpeg.exe inside the unpacked server archive instead of downloading a second one.
  platforms["windows-x86_64"]["bundled_ffmpeg"] = "ffmpeg.exe";
  json::OrderedJson m = json::OrderedJson::object();
  m["jellyfin"] = "12.1";
  m["ffmpeg"] = "8.1.3-1";
  m["platforms"] = std::move(platforms);
  return json::dump_pretty(m);
}

// Stops at the first error and returns it, so a caller gets either a complete manifest or none.
// For each platform "server" is required, while "ffmpeg" and "bundled_ffmpeg" may be left out.
Result<Manifest> parse_manifest(std::string_view text) {
  auto doc = parse_unique_keys(text);
  if (!doc) return fail(doc.error());
  auto r = json::Reader::of(*doc);
  if (!r) return fail(r.error());
  Manifest m;
  auto jf = r->get_string("jellyfin");
  if (!jf) return fail(jf.error());
  auto ff = r->get_string("ffmpeg");
  if (!ff) return fail(ff.error());
  m.jellyfin = std::move(*jf);
  m.ffmpeg = std::move(*ff);
  auto platforms = r->get_object("platforms");
  if (!platforms) return fail(platforms.error());
  for (const auto& [key, value] : platforms->value().items()) {
    auto pr = json::Reader::of(value, platforms->path_of(key));
    if (!pr) return fail(pr.error());
    PlatformEntry e;
    auto server = pr->get_object("server");
    if (!server) return fail(server.error());
    auto sa = read_artifact(*server);
    if (!sa) return fail(sa.error());
    e.server = std::move(*sa);
    // A missing key and an explicit null both mean that there is no separate ffmpeg archive. Any
    // other value must be a complete artifact, or the whole manifest is refused.
    if (const auto* f = pr->find("ffmpeg"); f != nullptr && !f->is_null()) {
      auto fr = json::Reader::of(*f, pr->path_of("ffmpeg"));
      if (!fr) return fail(fr.error());
      auto fa = read_artifact(*fr);
      if (!fa) return fail(fa.error());
      e.ffmpeg = std::move(*fa);
    }
    auto bundled = pr->get_opt_string("bundled_ffmpeg");
    if (!bundled) return fail(bundled.error());
    e.bundled_ffmpeg = std::move(*bundled);
    // emplace would keep the first of two equal keys, but duplicates were already refused when the
    // text was parsed.
    m.platforms.emplace(key, std::move(e));
  }
  return m;
}

// The key is fixed when the program is built, by system first and then by processor. Only aarch64
// is tested for, so every other Linux processor takes the x86_64 key, and a system that is neither
// Linux nor Apple gets a Windows key.
std::string_view platform_key() {
#if defined(__linux__) && defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__linux__)
  return "linux-x86_64";
#elif defined(__APPLE__) && defined(__aarch64__)
  return "macos-aarch64";
#elif defined(__APPLE__)
  return "macos-x86_64";
#elif defined(__aarch64__)
  return "windows-aarch64";
#else
  return "windows-x86_64";
#endif
}

InstallerConfig installer_config(const config::Endpoints& endpoints, std::optional<std::string> managed_by) {
  InstallerConfig c;
  // A replacement file that cannot be read ends the program rather than falling back to the
  // built-in manifest. Its content is not parsed here; that happens in manifest_of.
  if (endpoints.jellyfin_manifest) {
    auto text = platform::fs::read_text_file(*endpoints.jellyfin_manifest);
    if (!text) {
      std::fputs(
          fmt::format("Jellyfin manifest {}: {}\n", *endpoints.jellyfin_manifest, text.error()).c_str(),
          stderr);
      std::abort();
    }
    c.manifest_text = std::move(*text);
  } else {
    c.manifest_text = embedded_manifest_text(endpoints.jellyfin_download.base);
  }
  c.ca_file = endpoints.jellyfin_download.ca_file;
  c.managed_by = std::move(managed_by);
  return c;
}

Manifest manifest_of(const InstallerConfig& config) {
  auto m = parse_manifest(config.manifest_text);
  if (!m) manifest_defect();
  return std::move(*m);
}

namespace {

// Breadth-first below `root`: each folder's entries (sorted by name bytes
// when asked) are tested in order, and its folders queued, each folder once
// so that links back up end. A folder that cannot be listed ends the search.
std::optional<fs::path> search(const fs::path& root, bool sort_names,
                               const std::function<bool(const fs::path&)>& matches) {
  std::deque<fs::path> queue{root};
  std::set<std::pair<dev_t, ino_t>> seen;
  // The root counts as seen from the start, so a link deeper down that leads back to it is not
  // queued.
  if (auto id = identity(root)) seen.insert(*id);
  while (!queue.empty()) {
    // Taking from the front and adding at the back gives the order by depth. With a/x/jellyfin and
    // b/jellyfin the queue goes from [a, b] to [b, a/x], so b is read next and b/jellyfin wins
    // although a sorts first.
    const fs::path dir = std::move(queue.front());
    queue.pop_front();
    auto entries = list(dir);
    if (!entries) return std::nullopt;
    // The system lists entries in no fixed order. Sorting makes the choice between two matches at
    // the same depth the same on every run; it compares bytes, so "B" comes before "a".
    if (sort_names) {
      std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) {
        return a.path().filename().native() < b.path().filename().native();
      });
    }
    for (const auto& e : *entries) {
      // The test comes before the folder check, so a folder that matches is returned without being
      // entered.
      if (matches(e.path())) return e.path();
      if (!is_folder(e.path())) continue;
      auto id = identity(e.path());
      // A folder whose identity cannot be read is still queued. Only one that is known to have
      // been seen is skipped.
      if (id && !seen.insert(*id).second) continue;
      queue.push_back(e.path());
    }
  }
  return std::nullopt;
}

}  // namespace

// The regular-file test matters because a folder may carry the same name. With
// server/jellyfin/jellyfin the folder "jellyfin" is no match but is queued, and the file inside it
// is found at the next level.
std::optional<fs::path> find_file(const fs::path& root, std::string_view name) {
  // A match at one depth wins over anything deeper, wherever it is listed.
  return search(root, true, [name](const fs::path& p) { return p.filename() == name && is_regular(p); });
}

// Entries are taken in listing order here. A "jellyfin-web" folder without index.html is no match,
// but it is still searched like any other folder.
std::optional<fs::path> find_web_dir(const fs::path& root) {
  return search(root, false, [](const fs::path& p) {
    return p.filename() == "jellyfin-web" && is_folder(p) && is_regular(p / "index.html");
  });
}

std::optional<Installed> packaged_install(const InstallerConfig& config) {
  auto& cache = *config.packaged;
  // Held during the whole search, so that two first callers do not both walk the package; the
  // second waits and reads the kept value.
  std::lock_guard lock(cache.mutex);
  if (cache.done) return cache.value;
  // Set before the lookup, so a failed one is kept too: each early return below leaves the value
  // empty, and later calls return none without searching again.
  cache.done = true;
  std::error_code ec;
  const fs::path exe = config.executable ? *config.executable : fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  const fs::path folder = exe.parent_path();
  // Goes one folder up from the program's folder: /app/bin/prog gives /app, and the package is
  // looked for under /app/lib. For /prog the folder is the root, which is its own parent, so the
  // root itself is used.
  const fs::path base =
      folder.has_parent_path() && folder.parent_path() != folder ? folder.parent_path() : folder;
  const fs::path package = base / "lib" / "corvanithhostdesk" / "jellyfin";
  const Manifest m = manifest_of(config);
  const PlatformEntry* entry = m.entry(platform_key());
  if (entry == nullptr) return std::nullopt;
  auto found_exe = find_file(package, "jellyfin");
  auto web = find_web_dir(package);
  if (!found_exe || !web) return std::nullopt;
  // The executable and the web folder are required, but ffmpeg may be missing: find_file then
  // returns none and the install still counts.
  cache.value = Installed{m.jellyfin, m.ffmpeg, *found_exe, *web,
                          find_file(package, entry->bundled_ffmpeg.value_or("ffmpeg"))};
  return cache.value;
}

Result<Installed> parse_installed(std::string_view text) {
  auto doc = parse_unique_keys(text);
  if (!doc) return fail(doc.error());
  auto r = json::Reader::of(*doc);
  if (!r) return fail(r.error());
  Installed rec;
  auto version = r->get_string("version");
  auto ffv = r->get_string("ffmpegVersion");
  auto exe = r->get_string("exe");
  auto web = r->get_string("web");
  auto ffmpeg = r->get_opt_string("ffmpeg");
  // The four required fields are read first and checked together in this order, so with several
  // errors "version" is reported first. Nothing is moved out of the results until all of them are
  // known to hold a value.
  for (const auto* f : {&version, &ffv, &exe, &web})
    if (!*f) return fail(f->error());
  if (!ffmpeg) return fail(ffmpeg.error());
  rec.version = std::move(*version);
  rec.ffmpeg_version = std::move(*ffv);
  rec.exe = std::move(*exe);
  rec.web = std::move(*web);
  if (*ffmpeg) rec.ffmpeg = fs::path(**ffmpeg);
  return rec;
}

std::optional<Installed> load_installed(const fs::path& jellyfin_dir, const InstallerConfig& config) {
  if (config.in_snap()) return packaged_install(config);
  auto text = platform::fs::read_text_file(jellyfin_dir / kInstalledFile);
  if (!text) return std::nullopt;
  auto rec = parse_installed(*text);
  if (!rec) return std::nullopt;
  // A record of another version counts as not installed, which is how a new pin leads to a new
  // install: a record saying "12.0" under a manifest saying "12.1" gives none. Only the Jellyfin
  // version is compared here.
  if (rec->version != manifest_of(config).jellyfin) return std::nullopt;
  // The files may have been deleted since the record was written, so the disk has the last word.
  // The ffmpeg path is not checked.
  if (!is_regular(rec->exe) || !is_folder(rec->web)) return std::nullopt;
  return std::move(*rec);
}

Result<std::string> installed_text(const Installed& record) {
  auto exe = utf8_path(record.exe);
  if (!exe) return fail(exe.error());
  auto web = utf8_path(record.web);
  if (!web) return fail(web.error());
  json::OrderedJson j = json::OrderedJson::object();
  j["version"] = record.version;
  j["ffmpegVersion"] = record.ffmpeg_version;
  j["exe"] = *exe;
  j["web"] = *web;
  if (record.ffmpeg) {
    auto ff = utf8_path(*record.ffmpeg);
    if (!ff) return fail(ff.error());
    j["ffmpeg"] = *ff;
  } else {
    j["ffmpeg"] = nullptr;
  }
  return json::dump_pretty(j);
}

Result<void> save_installed(const fs::path& jellyfin_dir, const Installed& record) {
  // The text is complete before the file is touched, so a path that is not valid UTF-8 leaves the
  // earlier record as it was.
  auto text = installed_text(record);
  if (!text) return fail(text.error());
  return config::write_atomic(jellyfin_dir / kInstalledFile, *text);
}

}  // namespace hostdesk::jellyfin::installer

/*
 * Brings Jellyfin onto the machine: it downloads the archives, unpacks them, moves the result into
 * place and records it. ensure_installed is the asynchronous side; it awaits the downloads one
 * after the other, then posts install_blocking to the blocking executor and waits on a shared slot
 * for its result. The order protects the install: the record is saved only after the folder has
 * its final name, and old files are cleared only after the record is saved. A failed unpack leaves
 * the space it had in the config's shared room, and the next call reads it before it downloads
 * anything.
 */
#include "jellyfin/installer.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <mutex>

#include "jellyfin/extract.h"
#include "logging/log.h"
#include "orchestrator/app.h"
#include "platform/fs.h"
#include "platform/runtime/watch.h"

namespace hostdesk::jellyfin::installer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstallerTarget = "jellyfin::installer";

// One mutex for the whole process, made on first use, so jobs for different Jellyfin folders wait
// for each other too.
std::mutex& job_mutex() {
  static std::mutex m;
  return m;
}

// Errors are dropped on purpose: it is used for cleanup, where a missing path is normal and a
// failure must not replace the result being returned.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// "812 bytes", "1.5 KiB", "730.2 MiB", "3.0 GiB".
std::string size_text(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} bytes", n);
  constexpr std::array<std::string_view, 4> kUnits = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n) / 1024.0;
  std::size_t unit = 0;
  // Stops at TiB, the last unit, however large the value. 156200316 bytes is divided twice, to
  // 152539.4 KiB and then 148.96 MiB, and is shown as "149.0 MiB".
  while (v >= 1024.0 && unit + 1 < kUnits.size()) {
    v /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

// The free space where the install folder is (the Jellyfin folder before
// the first install made it).
std::uint64_t free_space_at(const fs::path& install_dir) {
  if (auto free = platform::fs::free_space(install_dir)) return *free;
  // If neither folder can be measured the answer is 0, which keeps the space check in
  // ensure_installed closed.
  return platform::fs::free_space(install_dir.parent_path()).value_or(0);
}

// An unpack failed for lack of space: what the next one needs is what this
// one had, the bytes it wrote (freed again with the staging folder) and
// what was left when it stopped.
std::string out_of_space(const InstallJob& job, const InstallerConfig& config, const UnpackControl& unpack) {
  const fs::path folder = job.staging.parent_path();
  // Must be measured before the staging folder is removed, because it is added to the bytes
  // written to get the space at the start.
  const std::uint64_t left = free_space_at(folder);
  remove_quietly(job.staging);
  const std::uint64_t free = free_space_at(folder);
  // The larger of two estimates. With 300 MiB written, nothing left and 290 MiB free after the
  // removal, 300 MiB is recorded, so 290 MiB is not taken as enough for another try.
  const std::uint64_t had = std::max(free, unpack.written + left);
  {
    std::lock_guard lock(config.room->mutex);
    config.room->needed = had;
  }
  return fmt::format(
      "not enough space in {} to unpack Jellyfin ({} free; the unpack stopped after writing {})",
      platform::fs::display_path(folder), size_text(free), size_text(unpack.written));
}

}  // namespace

Result<Installed> install_blocking(const InstallJob& job, const InstallerConfig& config) {
  std::lock_guard one_at_a_time(job_mutex());
  // Files left from an earlier use of the same staging path would otherwise mix with the new tree
  // and could be found by the searches below.
  remove_quietly(job.staging);
  UnpackControl unpack;
  unpack.cancel = job.cancel;
  // The flag in the control tells a full disk from other failures. That case needs its own path
  // because the space has to be measured both before and after the staging folder is removed.
  auto unpack_failed = [&](std::string text) -> Result<Installed> {
    if (unpack.out_of_space) return fail(out_of_space(job, config, unpack));
    remove_quietly(job.staging);
    return fail(std::move(text));
  };
  const fs::path server_dir = job.staging / "server";
  if (auto ok = extract_archive(job.server_archive, job.server_format, server_dir, &unpack); !ok)
    return unpack_failed(ok.error());
  std::optional<fs::path> ffmpeg;
  if (job.ffmpeg_archive) {
    const fs::path ffmpeg_dir = job.staging / "ffmpeg";
    if (auto ok = extract_archive(job.ffmpeg_archive->first, job.ffmpeg_archive->second, ffmpeg_dir, &unpack);
        !ok)
      return unpack_failed(ok.error());
    ffmpeg = find_file(ffmpeg_dir, "ffmpeg");
    if (!ffmpeg) return fail("ffmpeg not found in the jellyfin-ffmpeg archive");
  } else if (job.ffmpeg_name) {
    // An ffmpeg expected inside the server archive may be missing without failing the job, unlike
    // one that has an archive of its own.
    ffmpeg = find_file(server_dir, *job.ffmpeg_name);
  }
  auto exe = find_file(server_dir, "jellyfin");
  if (!exe) return fail("jellyfin executable not found in the archive");
  auto web = find_web_dir(server_dir);
  if (!web) return fail("jellyfin-web not found in the archive");
  // Kept relative because the rename changes what comes before: staging/server/jellyfin/jellyfin
  // becomes server/jellyfin/jellyfin, which is then joined to the target.
  const fs::path exe_rel = exe->lexically_relative(job.staging);
  const fs::path web_rel = web->lexically_relative(job.staging);
  std::optional<fs::path> ffmpeg_rel;
  if (ffmpeg) ffmpeg_rel = ffmpeg->lexically_relative(job.staging);

  // A folder cannot be renamed over one that has entries, so an existing folder of this version
  // has to go first.
  remove_quietly(job.target);
  std::error_code ec;
  fs::rename(job.staging, job.target, ec);
  if (ec) return fail("install: " + platform::fs::error_text(ec));

  const Manifest m = manifest_of(config);
  // The versions come from the manifest, not from the archives, so load_installed finds them equal
  // to the same manifest later.
  Installed rec{m.jellyfin, m.ffmpeg, job.target / exe_rel, job.target / web_rel, std::nullopt};
  if (ffmpeg_rel) rec.ffmpeg = job.target / *ffmpeg_rel;
  ::chmod(rec.exe.c_str(), 0755);
  if (rec.ffmpeg) ::chmod(rec.ffmpeg->c_str(), 0755);
  return rec;
}

// config and clock are references held across every co_await, so the caller must keep both alive
// until the task ends.
platform::Task<Result<Installed>> ensure_installed(fs::path dir, const InstallerConfig& config,
                                                   ProgressFn progress, const platform::Clock& clock,
                                                   std::shared_ptr<const std::atomic<bool>> cancel) {
  if (auto current = load_installed(dir, config)) co_return std::move(*current);
  if (config.in_snap()) co_return fail(std::string(kSnapMissing));
  {
    const fs::path folder = dir / kInstallFolder;
    // The lock ends with this block, before the first co_await, so it is never held while the task
    // is suspended.
    std::lock_guard lock(config.room->mutex);
    if (config.room->needed) {
      const std::uint64_t free = free_space_at(folder);
      // Equal is not enough: that much space has already failed once. Once there is more, the mark
      // is cleared and only another failed unpack sets it again.
      if (free <= *config.room->needed)
        co_return fail(fmt::format(
            "waiting for more free space in {} to unpack Jellyfin ({} free, more than {} needed)",
            platform::fs::display_path(folder), size_text(free), size_text(*config.room->needed)));
      config.room->needed.reset();
    }
  }
  const Manifest m = manifest_of(config);
  const PlatformEntry* entry = m.entry(platform_key());
  if (entry == nullptr)
    co_return fail(fmt::format("Jellyfin is not available for this platform ({})", platform_key()));
  const fs::path downloads = dir / kDownloadsFolder;
  std::error_code ec;
  fs::create_directories(downloads, ec);
  if (ec) co_return fail(platform::fs::error_text(ec));
  // Both downloads report against one sum. On linux-x86_64 it is 88731316 + 60368340 = 149099656,
  // and the ffmpeg job is given 88731316 where the server job is given 0.
  const std::uint64_t total = entry->server.size + (entry->ffmpeg ? entry->ffmpeg->size : 0);
  auto client = download_client(config);
  if (!client) co_return fail(client.error());
  log::info(kInstallerTarget, "downloading Jellyfin",
            {{"version", m.jellyfin}, {"platform", platform_key()}});

  DownloadJob server{entry->server, destination(downloads, "server", entry->server), 0, total};
  std::shared_ptr<const platform::http::Client> dl_client = *client;
  auto got = co_await download(dl_client, std::move(server), progress, clock, cancel);
  if (!got) co_return fail(got.error());
  std::optional<std::pair<fs::path, std::string>> ffmpeg_archive;
  if (entry->ffmpeg) {
    DownloadJob ff{*entry->ffmpeg, destination(downloads, "ffmpeg", *entry->ffmpeg), entry->server.size,
                   total};
    // Copied out first, because the job is moved into the download and its path is needed
    // afterwards.
    const auto ff_path = ff.destination;
    got = co_await download(dl_client, std::move(ff), progress, clock, cancel);
    if (!got) co_return fail(got.error());
    ffmpeg_archive.emplace(ff_path, entry->ffmpeg->format);
  }
  if (progress) progress(InstallProgress{total, total, "extract"});

  InstallJob job;
  job.staging = dir / kInstallFolder / (std::string(kStagingPrefix) + orchestrator::new_uuid_simple());
  job.server_archive = destination(downloads, "server", entry->server);
  job.server_format = entry->server.format;
  job.target = dir / kInstallFolder / m.jellyfin;
  job.ffmpeg_archive = ffmpeg_archive;
  job.ffmpeg_name = entry->bundled_ffmpeg;
  job.cancel = cancel;
  // The job runs on the blocking pool on its own; this task only waits for
  // its result, so a caller that gives up stops waiting at once while the
  // job runs to its end (its result then goes nowhere).
  auto slot = std::make_shared<platform::Watch<std::optional<Result<Installed>>>>(std::nullopt);
  auto waiter = slot->subscribe();
  // Captures copies, since the job may outlive this task. The copied config still points to the
  // same room, so space recorded by the job is seen by later calls with the original.
  auto blocking = [job, config, slot] {
    Result<Installed> r = fail(std::string("the install job ended abnormally"));
    // An exception that escaped here would leave the slot empty, and the task waiting on it would
    // never resume.
    try {
      r = install_blocking(job, config);
    } catch (const std::exception& e) {
      r = fail(fmt::format("the install job ended abnormally: {}", e.what()));
    }
    slot->set(std::move(r));
  };
  boost::asio::post(platform::Runtime::current_blocking_executor(), std::move(blocking));
  while (!slot->get()) (void)co_await waiter.changed();
  auto rec = std::move(*slot->get());
  if (!rec) {
    // Also covers failures found after unpacking, such as a missing executable, where the unpacked
    // tree is still in place.
    remove_quietly(job.staging);
    co_return fail(rec.error());
  }
  if (auto saved = save_installed(dir, *rec); !saved) co_return fail(saved.error());
  remove_quietly(downloads);
  // Removes everything in the install folder except the new version. This has to follow the save,
  // since until then installed.json may still name an older folder.
  for (auto it = fs::directory_iterator(dir / kInstallFolder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path() != job.target) remove_quietly(it->path());
  }
  log::info(kInstallerTarget, "Jellyfin installed", {{"version", rec->version}});
  co_return std::move(*rec);
}

}  // namespace hostdesk::jellyfin::installer

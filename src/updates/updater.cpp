/*
 * Finds, fetches and installs a release for one UpdaterConfig. check() parses the feed and offers
 * a newer Release, download() proves its signature and fetches it into the staging folder, and
 * install() hands the kept file to replace_program. Nothing is remembered between these calls: the
 * caller carries the Release and the PendingDownload from one to the next. The HTTP client is
 * shared by check and download, and the stop flag reaches a transfer from any thread.
 */
#include "updates/updater.h"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <system_error>

#include "logging/log.h"
#include "platform/autostart.h"
#include "platform/crypto/ed25519.h"
#include "platform/encoding.h"
#include "platform/http/status_text.h"
#include "platform/fs.h"
#include "platform/http/verified_download.h"
#include "platform/version.h"
#include "updates/program_file.h"
#include "updates/restart_trial.h"

namespace hostdesk::updates {

namespace {

constexpr std::string_view kTarget = "updates";
constexpr std::string_view kDownloadName = "update.bin";

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

}  // namespace

std::optional<std::string> DownloadPace::check(std::uint64_t done, platform::MonoTime now) {
  // Bytes are tested before time, so a piece that completes the MiB late still counts. From a mark
  // at 0, 1,500,000 bytes move the mark there; 2,000,000 is only 500,000 more and leaves it, so
  // the five minutes keep running from the earlier moment.
  if (done - mark_bytes_ >= kMinPaceBytes) {
    mark_bytes_ = done;
    mark_time_ = now;
    return std::nullopt;
  }
  if (now - mark_time_ >= kMinPaceWindow) return std::string(kTooSlow);
  return std::nullopt;
}

std::string package_kind_name(PackageKind kind) {
  switch (kind) {
    case PackageKind::appimage:
      return "appimage";
    case PackageKind::nsis:
      return "nsis";
    case PackageKind::deb:
      return "deb";
    case PackageKind::rpm:
      return "rpm";
    case PackageKind::msi:
      return "msi";
    case PackageKind::unknown:
      break;
  }
  return "unknown";
}

PackageKind detect_package_kind() {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* v = std::getenv(std::string(kAppImageVariable).c_str());
  return v != nullptr && *v != '\0' ? PackageKind::appimage : PackageKind::unknown;
}

std::string machine_name() {
  struct utsname u {};
  if (::uname(&u) != 0 || u.machine[0] == '\0') return "unknown";
  return u.machine;
}

std::filesystem::path program_file() {
  const char* v = std::getenv(std::string(kAppImageVariable).c_str());
  // Inside an AppImage the running executable lies in a read-only mount, so the AppImage file
  // itself is what an install must replace.
  if (v != nullptr && *v != '\0') return std::filesystem::path(v);
  return platform::current_exe();
}

UpdaterConfig default_updater_config(const config::Endpoints& endpoints, PackageKind kind,
                                     const std::filesystem::path& data_dir) {
  UpdaterConfig c;
  c.feed = endpoints.release_feed;
  if (endpoints.release_key) {
    c.public_key = *endpoints.release_key;
    log::warn(kTarget, "update releases are checked against a test key");
  }
  c.kind = package_kind_name(kind);
  c.machine = machine_name();
  c.current_version = std::string(platform::kProgramVersion);
  c.staging = data_dir / kStagingFolder;
  c.program = program_file();
  return c;
}

std::shared_ptr<Updater> Updater::create(UpdaterConfig config) {
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<Updater>(new Updater(std::move(config)));
}

Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {
  platform::http::ClientConfig cc;
  cc.user_agent = std::string(platform::kProgramUserAgent);
  cc.ca_file = config_.feed.ca_file;
  cc.connect_timeout = config_.feed_timeout;
  cc.stall_timeout = config_.stall_timeout;
  auto client = platform::http::Client::create(cc);
  if (client) {
    client_ = std::move(*client);
  } else {
    // Construction does not fail over this; check() and download() return the stored reason
    // instead.
    client_error_ = client.error();
  }
  // A download kept by an earlier run is never installed by this one.
  std::error_code ec;
  // Creating a second updater on the same staging folder would therefore delete a download the
  // first one still has pending.
  std::filesystem::remove_all(config_.staging, ec);
}

platform::Task<Result<std::optional<Release>>> Updater::check() const {
  if (!client_) co_return fail(*client_error_);
  auto current = parse_version(config_.current_version);
  if (!current) co_return fail("this build's " + current.error());
  auto req = platform::http::ClientRequest::get(config_.feed.base);
  req.timeout = config_.feed_timeout;
  req.max_body = kMaxFeedBytes + 1;
  req.header("Accept", "application/json");
  auto res = co_await client_->send(std::move(req));
  if (!res) co_return fail(res.error());
  if (res->too_large) co_return fail(fmt::format("the release feed is larger than {} bytes", kMaxFeedBytes));
  if (res->status != 200)
    co_return fail(fmt::format("the release feed answered HTTP status {}", platform::http::status_text(res->status)));
  auto release = parse_feed(res->body);
  if (!release) co_return fail(release.error());
  auto offered = parse_version(release->version);
  if (!offered) co_return fail(offered.error());
  // An equal or older version in the feed counts as nothing newer, so a feed that goes back does
  // not cause a downgrade.
  if (!(*offered > *current)) co_return std::optional<Release>();
  co_return std::optional<Release>(std::move(*release));
}

platform::Task<Result<PendingDownload>> Updater::download(Release release, DownloadProgress progress) const {
  if (!client_) co_return fail(*client_error_);
  // The shift turns bytes into MiB for the text: 268435456 >> 20 is 256.
  if (release.size > config_.max_size)
    co_return fail(fmt::format("the update is larger than {} MiB", config_.max_size >> 20));
  auto key = platform::base64_decode(config_.public_key);
  if (!key || key->size() != platform::crypto::kEd25519PublicKeyBytes)
    co_return fail("the release key of this build is not an Ed25519 public key");
  // Checked with this copy's own kind and machine, so a release signed for another package or
  // processor ends here, before its file is requested.
  if (!verify_release(release, config_.kind, config_.machine, *key))
    co_return fail(fmt::format("the signature of version {} does not match this copy ({} on {})", release.version,
                               config_.kind, config_.machine));

  std::error_code ec;
  std::filesystem::create_directories(config_.staging, ec);
  if (ec) co_return fail(fmt::format("cannot create {}: {}", config_.staging.string(), platform::fs::error_text(ec)));
  std::filesystem::permissions(config_.staging, std::filesystem::perms::owner_all, ec);
  const auto target = config_.staging / kDownloadName;
  remove_quietly(target);

  platform::http::VerifiedFile file{release.url, target, release.size, release.sha256};
  platform::http::VerifiedDownloadOptions options;
  const std::uint64_t total = release.size;
  // Turns the running count into pieces: counts of 4096 and then 10000 report 4096 and 5904. A
  // count that did not rise reports nothing, which also keeps the unsigned difference from
  // wrapping.
  options.progress = [progress, seen = std::uint64_t{0}, total](std::uint64_t done) mutable {
    if (progress && done > seen) progress(done - seen, total);
    seen = done;
  };
  // The flag is shared, not copied, so stop() reaches a transfer already under way; it is not
  // cleared again, which ends later downloads too.
  options.cancel = stopped_;
  const platform::Clock* clock = config_.clock != nullptr ? config_.clock : &platform::system_clock();
  // The pace starts counting here, so time spent connecting belongs to the first window. The clock
  // is held by plain pointer and must outlive the transfer.
  options.watch = [clock, pace = DownloadPace(clock->now_mono())](std::uint64_t bytes) mutable {
    return pace.check(bytes, clock->now_mono());
  };
  auto done = co_await platform::http::download_verified_async(client_, std::move(file), std::move(options));
  if (!done) {
    remove_quietly(platform::http::partial_path(target));
    remove_quietly(target);
    co_return fail(done.error());
  }
  // The release is moved only now; the request above took copies of its address, size and digest.
  co_return PendingDownload{std::move(release), target};
}

Result<std::filesystem::path> Updater::install(const PendingDownload& pending) const {
  ReplaceRequest r;
  r.program = config_.program;
  r.source = pending.file;
  r.size = pending.release.size;
  r.sha256 = pending.release.sha256;
  r.start_limit = config_.start_limit;
  // Must be the path the trial holds as `previous`, since that is the file run_trial puts back.
  r.keep_previous = previous_path(config_.program);
  if (auto ok = replace_program(r); !ok) return fail(ok.error());
  // On success this is the path the restart is told to start.
  return config_.program;
}

}  // namespace hostdesk::updates

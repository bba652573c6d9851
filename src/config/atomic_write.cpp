/*
 * Replaces a file in one step and clears up what an interrupted write leaves behind. write_atomic
 * creates the parent folders, fills a temporary file beside the target, flushes and closes it,
 * renames it over the target and then flushes the folder; the order ensures that the content is
 * complete before it takes the target's name. The temporary names follow a fixed pattern, which
 * is_write_temporary_name must match for the sweep to find them.
 */
#include "config/atomic_write.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <random>

#include "logging/log.h"
#include "platform/fs.h"

namespace hostdesk::config {

namespace fs = std::filesystem;

namespace {

// Attempts at finding a free temporary name before giving up.
constexpr int kTempNameAttempts = 16;

constexpr std::string_view kTempSuffix = ".tmp";
// Hex digits of the random part of a temporary name.
constexpr std::size_t kTempRandomDigits = 12;

std::string temporary_name(std::string_view base, std::string_view unique) {
  return fmt::format(".{}.{}{}", base, unique, kTempSuffix);
}

bool all_hex(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string random_suffix() {
  // Process-wide counter plus randomness: unique within the process even when
  // two threads draw at once, and across processes sharing the folder.
  static std::atomic<std::uint64_t> counter{0};
  // A generator can't be drawn from by two threads at once, so each thread seeds its own.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The mask keeps 48 bits, which is 12 hex digits, and zero padding fixes the length that
  // is_write_temporary_name expects.
  return fmt::format("{:x}-{:x}-{:0{}x}", static_cast<unsigned>(getpid()), counter.fetch_add(1),
                     rng() & 0xFFFFFFFFFFFFULL, kTempRandomDigits);
}

// Owns one descriptor, with -1 for none. Copying is off because two owners would close the same
// number twice, and the second close could hit a file opened in between.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  // Closes now and reports close's errno (0 on success).
  int close() {
    const int rc = ::close(fd_);
    // Cleared even when close fails: Linux has released the number by then, and the destructor
    // must not close it again.
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// write() may take fewer bytes than offered, so each pass drops the n bytes taken and goes on with
// the rest. A call interrupted by a signal is repeated.
int write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Fills the temporary file; returns 0 or the errno of the failing step.
int fill(int fd, std::string_view content) {
  // The mode given to open() is filtered by the umask, which can only take
  // bits away; set it explicitly so the result never depends on the umask.
  if (::fchmod(fd, kOwnerOnlyFileMode) != 0) return errno;
  if (const int err = write_all(fd, content); err != 0) return err;
  // Without this flush, a power cut after the rename could leave the target's name on a file whose
  // data never reached the disk.
  if (::fsync(fd) != 0) return errno;
  return 0;
}

void sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename itself already happened
  ::close(fd);
}

}  // namespace

bool is_write_temporary_name(std::string_view name) {
  // ".<base>.<pid>-<counter>-<random>.tmp", the base not empty.
  if (!name.starts_with('.') || !name.ends_with(kTempSuffix)) return false;
  name.remove_prefix(1);
  name.remove_suffix(kTempSuffix.size());
  // The last dot is the divider, because the base may hold dots itself, as in "settings.json".
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view unique = name.substr(dot + 1);
  const auto first = unique.find('-');
  // A missing first hyphen is carried on as npos, so the next line covers both. A third hyphen
  // would end up in `random`, where all_hex refuses it.
  const auto second = first == std::string_view::npos ? first : unique.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view random = unique.substr(second + 1);
  return all_hex(unique.substr(0, first)) && all_hex(unique.substr(first + 1, second - first - 1)) &&
         all_hex(random) && random.size() == kTempRandomDigits;
}

std::size_t remove_leftover_temporaries(const fs::path& dir, std::string_view log_target) {
  return remove_leftover_files(dir, is_write_temporary_name, log_target);
}

std::size_t remove_leftover_files(const fs::path& dir, const std::function<bool(std::string_view)>& is_ours,
                                  std::string_view log_target) {
  std::size_t removed = 0;
  std::error_code ec;
  // The first error, such as a missing folder, ends the sweep without an exception, and the count
  // so far is returned.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (!is_ours(p.filename().native())) continue;
    struct stat st {};
    // lstat doesn't follow links, so a symbolic link with a matching name stays.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(p.c_str()) != 0) {
      log::warn(log_target, "could not remove a leftover temporary file",
                {{"path", platform::fs::display_path(p)}, {"error", platform::fs::os_error_text(errno)}});
      continue;
    }
    ++removed;
    log::info(log_target, "removed a leftover temporary file", {{"path", platform::fs::display_path(p)}});
  }
  return removed;
}

int create_folders(const fs::path& dir) {
  if (dir.empty()) return 0;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  const fs::path parent = dir.parent_path();
  // The root is its own parent, so the second test ends the recursion there.
  if (!parent.empty() && parent != dir) {
    if (const int err = create_folders(parent); err != 0) return err;
  }
  // Another thread or process may have made the folder since the stat, so EEXIST counts as
  // success.
  if (::mkdir(dir.c_str(), kOwnerOnlyFolderMode) != 0 && errno != EEXIST) return errno;
  return 0;
}

Result<void> write_atomic(const fs::path& target, std::string_view content) {
  const fs::path parent = target.parent_path();
  if (const int err = create_folders(parent); err != 0) {
    return fail(fmt::format("create {}: {}", platform::fs::display_path(parent), platform::fs::os_error_text(err)));
  }

  const std::string base = target.filename().native();
  fs::path tmp;
  Fd fd;
  // Starts as EEXIST to enter the loop, which draws a new name only while the last one was taken;
  // another error ends it at once.
  int open_err = EEXIST;
  for (int attempt = 0; attempt < kTempNameAttempts && open_err == EEXIST; ++attempt) {
    tmp = parent / temporary_name(base, random_suffix());
    const int raw =
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerOnlyFileMode);
    if (raw >= 0) {
      fd.reset(raw);
      open_err = 0;
    } else {
      open_err = errno;
    }
  }
  if (open_err != 0) return fail(fmt::format("write {}: {}", platform::fs::display_path(tmp), platform::fs::os_error_text(open_err)));

  int err = fill(fd.get(), content);
  // Checked before the rename, because some file systems report a failed write only at close. An
  // error from fill takes precedence.
  const int close_err = fd.close();
  if (err == 0) err = close_err;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return fail(fmt::format("write {}: {}", platform::fs::display_path(tmp), platform::fs::os_error_text(err)));
  }

  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int rename_err = errno;
    ::unlink(tmp.c_str());
    return fail(fmt::format("rename to {}: {}", platform::fs::display_path(target), platform::fs::os_error_text(rename_err)));
  }
  sync_folder(parent);
  return {};
}

}  // namespace hostdesk::config

/*
 * Keeps the device list file across restarts without losing data that could not be read. Loading
 * ends with an empty list, a parsed list, or an empty list plus a save_blocked text when the old
 * file still sits at the path and a save would destroy it. When only some entries were unreadable,
 * the raw bytes travel back in keep_before_save, and keep_corrupt_copy must store them before the
 * shorter list is written. Saving goes through a temporary file and a rename.
 */
#include "syncplay/devices_persist.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "logging/log.h"
#include "syncplay/devices_store.h"

namespace hostdesk::syncplay::devices {
namespace {

constexpr std::string_view kTarget = "syncplay::devices";

// A missing file is kept apart from a failed read because load_device_file treats them
// differently: missing means a plain empty list that may be saved, error means saving is blocked.
struct ReadResult {
  enum class Kind { ok, missing, error } kind = Kind::ok;
  std::string bytes;
  std::string error;
};

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

ReadResult read_whole_file(const std::filesystem::path& path) {
  ReadResult out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      out.kind = ReadResult::Kind::missing;
    } else {
      out.kind = ReadResult::Kind::error;
      out.error = errno_text(errno);
    }
    return out;
  }
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes from earlier passes stay in out.bytes, so the caller must look at kind before
      // parsing; otherwise a truncated list could be taken for the whole one.
      out.kind = ReadResult::Kind::error;
      out.error = errno_text(errno);
      break;
    }
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The first "<name>.corrupt-<secs>" (then "-2", "-3", ...) that does not exist
// yet, so an earlier copy is never overwritten.
std::filesystem::path free_corrupt_path(const std::filesystem::path& path, std::int64_t now_unix) {
  std::filesystem::path candidate = corrupt_copy_path(path, now_unix);
  std::error_code ec;
  for (int n = 2; std::filesystem::exists(candidate, ec) && n < 1000; ++n) {
    // The name is rebuilt from the original path on each pass, so suffixes do not pile up: "-2" is
    // followed by "-3", not by "-2-3". The highest suffix is "-999".
    candidate = corrupt_copy_path(path, now_unix);
    candidate += fmt::format("-{}", n);
  }
  return candidate;
}

}  // namespace

std::filesystem::path corrupt_copy_path(const std::filesystem::path& file, std::int64_t unix_secs) {
  std::filesystem::path out = file;
  // Appending with += adds to the file name, where /= would add a path component. The copy
  // therefore stays in the same directory, and the rename in load_device_file stays on one file
  // system.
  out += fmt::format(".corrupt-{}", unix_secs);
  return out;
}

LoadedDeviceFile load_device_file(const std::filesystem::path& path, std::int64_t now_unix) {
  LoadedDeviceFile out;
  ReadResult read = read_whole_file(path);
  if (read.kind == ReadResult::Kind::missing) return out;
  if (read.kind == ReadResult::Kind::error) {
    log::warn(
        kTarget,
        "Syncplay device list could not be read; running with an empty list and leaving the file as it is",
        {{"error", read.error}, {"path", path.string()}});
    // The unread file may still hold good devices, and the list in memory is empty, so a later
    // save would replace them with nothing.
    out.save_blocked =
        fmt::format("not saving the Syncplay device list: {} could not be read at start-up ({})",
                    path.string(), read.error);
    return out;
  }

  auto parsed = parse_device_file(read.bytes);
  if (!parsed) {
    const std::filesystem::path aside = free_corrupt_path(path, now_unix);
    std::error_code ec;
    // Renaming keeps the damaged bytes for inspection and frees the original name, so this outcome
    // needs no save block.
    std::filesystem::rename(path, aside, ec);
    if (ec) {
      log::warn(kTarget, "Syncplay device list unreadable and could not be moved aside; leaving it as it is",
                {{"error", parsed.error()}, {"move_error", ec.message()}, {"path", path.string()}});
      out.save_blocked =
          fmt::format("not saving the Syncplay device list: {} is damaged and could not be moved aside ({})",
                      path.string(), ec.message());
      return out;
    }
    ::chmod(aside.c_str(), 0600);
    log::warn(kTarget, "Syncplay device list unreadable, starting empty",
              {{"error", parsed.error()}, {"kept_as", aside.string()}});
    return out;
  }

  for (const SkippedDevice& s : parsed->skipped) {
    log::warn(kTarget, "skipped an unreadable entry of the Syncplay device list",
              {{"index", s.index}, {"fingerprint", s.fingerprint}, {"error", s.error}});
  }
  // The parsed list lacks the skipped entries, so the next save would drop them for good. The
  // bytes are moved out only here, after parsing and after the last other use of read.
  if (!parsed->skipped.empty()) out.keep_before_save = std::move(read.bytes);
  out.file = std::move(parsed->file);
  return out;
}

Result<void> write_device_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  // The error code is not checked here because a directory that could not be made shows up as a
  // failure of the open below.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // The temporary file lies beside the target, since a rename is atomic only within one file
  // system. O_TRUNC drops what an interrupted earlier save left behind.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("create {}: {}", tmp.string(), errno_text(errno)));
  ::fchmod(fd, 0600);  // an existing temporary file keeps its mode otherwise
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in to give the message a meaningful
      // cause. The value is saved before close and unlink can change errno.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(fmt::format("write {}: {}", tmp.string(), errno_text(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name pointing
  // at an empty or partial file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(fmt::format("write {}: {}", tmp.string(), errno_text(err)));
  }
  // The rename swaps the file in one step: a reader sees either the whole old list or the whole
  // new one, and a failure up to this point leaves the old list untouched.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(fmt::format("rename to {}: {}", path.string(), errno_text(err)));
  }
  return {};
}

Result<std::filesystem::path> keep_corrupt_copy(const std::filesystem::path& path, std::string_view bytes,
                                                std::int64_t now_unix) {
  const std::filesystem::path copy = free_corrupt_path(path, now_unix);
  // Going through write_device_file gives the copy the same 0600 mode and flush to disk as the
  // list itself.
  if (auto written = write_device_file(copy, bytes); !written) return std::unexpected(written.error());
  log::warn(kTarget, "kept the original Syncplay device list before dropping unreadable entries",
            {{"kept_as", copy.string()}});
  return copy;
}

}  // namespace hostdesk::syncplay::devices

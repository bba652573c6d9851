#include "jellyfin/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/fs.h"

namespace hostdesk::jellyfin::installer {

namespace fs = std::filesystem;

namespace {

// Bytes read from the archive file at a time.
constexpr std::size_t kReadBlock = 1 << 20;
// Bytes of unpacked tar data handed to the tar reader at a time (and so the
// largest write of a file's contents).
constexpr std::size_t kUnpackedBlock = 1 << 20;
// The zip reader seeks, dropping what it read ahead: smaller reads there.
constexpr std::size_t kZipReadBlock = 64 * 1024;
// Decoded blocks queued ahead of the tar reader (each kUnpackedBlock).
constexpr std::size_t kDecodedBlocksAhead = 4;
// libarchive's error number for failures that are not the system's.
constexpr int kArchiveMiscError = -1;

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

enum class Kind { tar, zip };

// The entry's path below the destination, or none to skip it.
std::optional<fs::path> safe_relative(std::string_view name, Kind kind) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (kind == Kind::zip && name.starts_with('/')) return std::nullopt;
  fs::path out;
  int depth = 0;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    const auto slash = name.find('/', pos);
    const auto part =
        name.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    pos = slash == std::string_view::npos ? name.size() + 1 : slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (kind == Kind::tar || depth == 0) return std::nullopt;
      --depth;
      out = out.parent_path();
      continue;
    }
    ++depth;
    out /= std::string(part);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

// Whether every symbolic link below `root` (a canonical path) resolves
// inside it, following each link its target passes through: "up -> .." is
// inside and so, taken word by word, is "esc -> up/../x", which really
// names x beside the root. A part of a target that does not exist is taken
// as written. A link that cannot be resolved (a loop) counts as leading out.
bool links_stay_inside(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code lec;
    if (!it->is_symlink(lec)) continue;
    const fs::path to = fs::read_symlink(it->path(), lec);
    if (lec || to.is_absolute()) return false;
    const fs::path resolved = fs::weakly_canonical(it->path().parent_path() / to, lec);
    if (lec || !inside(root, resolved)) return false;
  }
  return !ec;
}

class Extractor {
 public:
  Extractor(Kind kind, fs::path dest, UnpackControl* control)
      : kind_(kind), dest_(std::move(dest)), control_(control) {}

  Result<void> run(archive* a) {
    std::error_code ec;
    root_ = fs::canonical(dest_, ec);
    if (ec) return fail(platform::fs::error_text(ec));
    archive_entry* entry = nullptr;
    for (;;) {
      if (cancelled()) return fail(std::string(kUnpackCancelled));
      const int r = archive_read_next_header(a, &entry);
      if (r == ARCHIVE_EOF) break;
      // A warning here is the zip reader's CRC mismatch: the bytes are wrong.
      if (r != ARCHIVE_OK) return fail(reader_error(a));
      if (auto ok = write_entry(a, entry); !ok) return ok;
    }
    // Folder modes last, children before their parents.
    std::sort(modes_.begin(), modes_.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    for (const auto& [path, mode] : modes_) ::chmod(path.c_str(), mode & kModeMask);
    // Each link was checked alone when it was made; together they may still
    // lead out (and a hard link to a link moves where its target points).
    if (!links_stay_inside(root_)) return fail(outside());
    return {};
  }

 private:
  bool cancelled() const { return control_ && control_->cancel && control_->cancel->load(); }
  // The system's text for `err`, noting a lack of space for the caller.
  Result<void> os_failure(int err) {
    if (control_ && (err == ENOSPC || err == EDQUOT)) control_->out_of_space = true;
    return fail(prefix() + platform::fs::os_error_text(err));
  }

  std::string prefix() const { return kind_ == Kind::tar ? "tar: " : "zip: "; }
  std::string reader_error(archive* a) const {
    const char* s = archive_error_string(a);
    return prefix() + (s ? s : "unknown archive error");
  }
  std::string outside() const {
    return fmt::format("{}trying to unpack outside of destination path: {}", prefix(),
                       platform::fs::display_path(dest_));
  }

  // The folder an entry goes into, made one part at a time: a part that is a
  // link must resolve inside the destination, and nothing is created
  // before that is known.
  Result<fs::path> parent_for(const fs::path& rel) {
    fs::path at = root_;
    for (const auto& part : rel.parent_path()) {
      fs::path next = at / part;
      struct stat st {};
      if (::lstat(next.c_str(), &st) != 0) {
        if (::mkdir(next.c_str(), 0755) != 0 && errno != EEXIST) return fail(os_failure(errno).error());
      } else if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        next = fs::canonical(next, ec);
        if (ec || !inside(root_, next)) return fail(outside());
        if (!fs::is_directory(next, ec)) return fail(prefix() + platform::fs::os_error_text(ENOTDIR));
      } else if (!S_ISDIR(st.st_mode)) {
        return fail(prefix() + platform::fs::os_error_text(ENOTDIR));
      }
      at = std::move(next);
    }
    return at;
  }

  Result<void> write_entry(archive* a, archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) return {};
    auto rel = safe_relative(raw, kind_);
    if (!rel) return {};
    auto parent = parent_for(*rel);
    if (!parent) return fail(parent.error());
    const fs::path target = *parent / rel->filename();
    const mode_t mode = archive_entry_perm(entry);
    std::error_code ec;

    if (const char* hard = archive_entry_hardlink(entry)) {
      auto hrel = safe_relative(hard, kind_);
      if (!hrel) return fail(outside());
      const fs::path source = fs::weakly_canonical(root_ / *hrel, ec);
      if (ec || !inside(root_, source)) return fail(outside());
      fs::remove(target, ec);
      if (::link(source.c_str(), target.c_str()) != 0) return os_failure(errno);
      return {};
    }
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR: {
        if (fs::is_symlink(target, ec)) fs::remove(target, ec);
        fs::create_directories(target, ec);
        if (ec) {
          if (ec.value() == ENOSPC || ec.value() == EDQUOT) return os_failure(ec.value());
          return fail(prefix() + platform::fs::error_text(ec));
        }
        modes_.emplace_back(target, mode);
        return {};
      }
      case AE_IFLNK: {
        const char* to = archive_entry_symlink(entry);
        if (to == nullptr) return {};
        const fs::path link_to(to);
        if (link_to.is_absolute()) return fail(outside());
        const fs::path resolved = (target.parent_path() / link_to).lexically_normal();
        if (!inside(root_, resolved)) return fail(outside());
        fs::remove(target, ec);
        if (::symlink(to, target.c_str()) != 0) return os_failure(errno);
        return {};
      }
      case AE_IFREG:
        return write_file(a, entry, target, mode);
      default:
        return {};  // devices, fifos and sockets are not unpacked
    }
  }

  Result<void> write_file(archive* a, archive_entry* entry, const fs::path& target, mode_t mode) {
    std::error_code ec;
    if (fs::is_symlink(target, ec) || fs::is_directory(target, ec)) fs::remove_all(target, ec);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return os_failure(errno);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    const void* buf = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      if (cancelled()) return fail(std::string(kUnpackCancelled));
      const int r = archive_read_data_block(a, &buf, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      // A warning here is the zip reader's CRC mismatch: the bytes are wrong.
      if (r != ARCHIVE_OK) return fail(reader_error(a));
      const char* p = static_cast<const char*>(buf);
      std::size_t left = size;
      off_t at = static_cast<off_t>(offset);
      while (left > 0) {
        const ssize_t n = ::pwrite(fd, p, left, at);
        if (n < 0) {
          if (errno == EINTR) continue;
          return os_failure(errno);
        }
        if (n == 0) return fail(prefix() + "failed to write whole buffer");
        if (control_) control_->written += static_cast<std::uint64_t>(n);
        p += n;
        at += n;
        left -= static_cast<std::size_t>(n);
      }
    }
    // Sparse files end with a hole: keep the stated size.
    if (archive_entry_size_is_set(entry))
      (void)::ftruncate(fd, static_cast<off_t>(archive_entry_size(entry)));
    ::fchmod(fd, mode & kModeMask);
    if (kind_ == Kind::tar && archive_entry_mtime_is_set(entry)) {
      timespec times[2];
      times[0].tv_sec = 0;
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_sec = archive_entry_mtime(entry);
      times[1].tv_nsec = archive_entry_mtime_nsec(entry);
      ::futimens(fd, times);
    }
    return {};
  }

  Kind kind_;
  fs::path dest_;
  UnpackControl* control_;
  fs::path root_;
  std::vector<std::pair<fs::path, mode_t>> modes_;
};

// The archive file, xz-decoded on a thread of its own, as the tar reader's
// input: decoding one block runs while the unpacking thread writes the one
// before, as `xz -d | tar x` would. liblzma checks each block's integrity
// check as libarchive's own filter would.
class XzSource {
 public:
  XzSource() = default;
  XzSource(const XzSource&) = delete;
  XzSource& operator=(const XzSource&) = delete;
  ~XzSource() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (decoder_.joinable()) decoder_.join();
    lzma_end(&stream_);
    if (fd_ >= 0) ::close(fd_);
  }

  Result<void> open(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return fail(platform::fs::os_error_text(errno));
    (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (const lzma_ret r = lzma_stream_decoder(&stream_, UINT64_MAX, LZMA_CONCATENATED); r != LZMA_OK)
      return fail(text_of(r));
    decoder_ = std::thread([this] {
      try {
        decode();
      } catch (const std::exception& e) {
        finish(fmt::format("xz decompression failed: {}", e.what()));
      }
    });
    return {};
  }

  // Decodes what the tar reader left after its end marker, so that the
  // stream's last check is verified too; the decoder's failure, if any.
  Result<void> drain(const std::atomic<bool>* cancel) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (cancel && cancel->load()) return fail(std::string(kUnpackCancelled));
      while (!ready_.empty()) {
        spare_.push_back(std::move(ready_.front()));
        ready_.pop_front();
      }
      changed_.notify_all();
      if (finished_) break;
      changed_.wait(lock, [&] { return !ready_.empty() || finished_; });
    }
    if (!error_.empty()) return fail(error_);
    return {};
  }

  // libarchive's read callback: the next decoded block, 0 at the end.
  static la_ssize_t read(archive* a, void* self, const void** buffer) {
    return static_cast<XzSource*>(self)->next(a, buffer);
  }

 private:
  using Block = std::vector<std::uint8_t>;

  la_ssize_t next(archive* a, const void** buffer) {
    std::unique_lock lock(mutex_);
    // The block handed out last is done with: the decoder may fill it again.
    if (!current_.empty()) spare_.push_back(std::move(current_));
    current_.clear();
    changed_.notify_all();
    changed_.wait(lock, [&] { return !ready_.empty() || finished_; });
    if (ready_.empty()) {
      if (error_.empty()) return 0;
      archive_set_error(a, kArchiveMiscError, "%s", error_.c_str());
      return ARCHIVE_FATAL;
    }
    current_ = std::move(ready_.front());
    ready_.pop_front();
    changed_.notify_all();
    *buffer = current_.data();
    return static_cast<la_ssize_t>(current_.size());
  }

  void decode() {
    Block in(kReadBlock);
    bool input_done = false;
    std::string error;
    for (bool ended = false; !ended && error.empty();) {
      Block out;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || ready_.size() < kDecodedBlocksAhead; });
        if (stopping_) return;
        if (!spare_.empty()) {
          out = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      out.resize(kUnpackedBlock);
      stream_.next_out = out.data();
      stream_.avail_out = out.size();
      while (stream_.avail_out > 0) {
        if (stream_.avail_in == 0 && !input_done) {
          const ssize_t n = ::read(fd_, in.data(), in.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            error = platform::fs::os_error_text(errno);
            break;
          }
          stream_.next_in = in.data();
          stream_.avail_in = static_cast<std::size_t>(n);
          input_done = n == 0;
        }
        const lzma_ret r = lzma_code(&stream_, input_done ? LZMA_FINISH : LZMA_RUN);
        if (r == LZMA_STREAM_END) {
          ended = true;
          break;
        }
        if (r != LZMA_OK) {
          error = text_of(r);
          break;
        }
      }
      out.resize(out.size() - stream_.avail_out);
      if (out.empty()) continue;
      {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(out));
      }
      changed_.notify_all();
    }
    finish(std::move(error));
  }

  void finish(std::string error) {
    {
      std::lock_guard lock(mutex_);
      error_ = std::move(error);
      finished_ = true;
    }
    changed_.notify_all();
  }

  static std::string text_of(lzma_ret r) {
    switch (r) {
      case LZMA_MEM_ERROR:
        return "xz decompression: out of memory";
      case LZMA_FORMAT_ERROR:
        return "the archive is not xz compressed";
      case LZMA_OPTIONS_ERROR:
        return "xz data with unsupported options";
      case LZMA_DATA_ERROR:
        return "damaged xz data";
      case LZMA_BUF_ERROR:
        return "truncated xz data";
      default:
        return fmt::format("xz decompression failed ({})", static_cast<int>(r));
    }
  }

  int fd_ = -1;
  lzma_stream stream_ = LZMA_STREAM_INIT;  // the decoder thread's alone once it runs
  std::thread decoder_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block> ready_;   // decoded, in order
  std::vector<Block> spare_;  // given back by the reader, to be filled again
  Block current_;             // the block the tar reader is reading
  bool finished_ = false;
  bool stopping_ = false;
  std::string error_;
};

}  // namespace

Result<void> extract_archive(const fs::path& archive_path, std::string_view format,
                             const fs::path& destination, UnpackControl* control) {
  Kind kind;
  if (format == "tar.xz")
    kind = Kind::tar;
  else if (format == "zip")
    kind = Kind::zip;
  else
    return fail(fmt::format("unsupported archive format {}", format));
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return fail(platform::fs::error_text(ec));
  // Opened first so that a missing archive gives the system's text.
  const int probe = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (probe < 0) return fail(platform::fs::os_error_text(errno));
  ::close(probe);

  // Lives longer than the reader, which reads from it until it is freed.
  XzSource xz;
  std::unique_ptr<archive, ReadDeleter> a(archive_read_new());
  int opened = ARCHIVE_FATAL;
  if (kind == Kind::tar) {
    if (auto ok = xz.open(archive_path); !ok) return fail("tar: " + ok.error());
    archive_read_support_format_tar(a.get());
    opened = archive_read_open(a.get(), &xz, nullptr, &XzSource::read, nullptr);
  } else {
    archive_read_support_format_zip_seekable(a.get());
    opened = archive_read_open_filename(a.get(), archive_path.c_str(), kZipReadBlock);
  }
  const std::string prefix = kind == Kind::tar ? "tar: " : "zip: ";
  if (opened != ARCHIVE_OK) {
    const char* s = archive_error_string(a.get());
    return fail(prefix + (s ? s : "cannot open the archive"));
  }
  Extractor x(kind, destination, control);
  if (auto ok = x.run(a.get()); !ok) return ok;
  if (kind == Kind::tar) {
    const std::atomic<bool>* cancel = control && control->cancel ? control->cancel.get() : nullptr;
    if (auto ok = xz.drain(cancel); !ok)
      return ok.error() == kUnpackCancelled ? ok : fail(prefix + ok.error());
  }
  return {};
}

}  // namespace hostdesk::jellyfin::installer

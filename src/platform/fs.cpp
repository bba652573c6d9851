/*
 * Turns system errors into named kinds and texts, and wraps a few POSIX file calls whose failures
 * are reported through those texts. Kinds and texts both look at the error category first: only a
 * system or generic code is read as an errno. File reading is layered: read_file_errno does the
 * work and keeps the bare number, read_file turns that number into text, and read_text_file adds
 * the UTF-8 check.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstring>

#include "platform/utf8.h"

namespace hostdesk::platform::fs {

namespace {

// Indexed by the numeric value of ErrorKind, so the order must match the enum exactly. The size
// follows from Uncategorized, which therefore has to stay the last enumerator. A surplus name does
// not compile, but a forgotten one does: it shifts the later names and leaves an empty text at the
// end.
constexpr std::array<std::string_view, static_cast<std::size_t>(ErrorKind::Uncategorized) + 1> kNames = {
    "NotFound",
    "PermissionDenied",
    "ConnectionRefused",
    "ConnectionReset",
    "HostUnreachable",
    "NetworkUnreachable",
    "ConnectionAborted",
    "NotConnected",
    "AddrInUse",
    "AddrNotAvailable",
    "NetworkDown",
    "BrokenPipe",
    "AlreadyExists",
    "WouldBlock",
    "NotADirectory",
    "IsADirectory",
    "DirectoryNotEmpty",
    "ReadOnlyFilesystem",
    "FilesystemLoop",
    "StaleNetworkFileHandle",
    "InvalidInput",
    "InvalidData",
    "TimedOut",
    "WriteZero",
    "StorageFull",
    "NotSeekable",
    "QuotaExceeded",
    "FileTooLarge",
    "ResourceBusy",
    "ExecutableFileBusy",
    "Deadlock",
    "CrossesDevices",
    "TooManyLinks",
    "InvalidFilename",
    "ArgumentListTooLong",
    "Interrupted",
    "Unsupported",
    "UnexpectedEof",
    "OutOfMemory",
    "InProgress",
    "TooManyOpenFiles",
    "InputOutputError",
    "Other",
    "Uncategorized",
};

// On POSIX both categories carry errno values, so either may go through the errno table.
bool is_system(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() ||
         ec.category() == boost::system::generic_category();
}

}  // namespace

// There is no range check: a value cast from outside the enum would read past the table.
std::string_view kind_name(ErrorKind kind) { return kNames[static_cast<std::size_t>(kind)]; }

ErrorKind kind_of_errno(int err) {
  switch (err) {
    case E2BIG:
      return ErrorKind::ArgumentListTooLong;
    case EADDRINUSE:
      return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL:
      return ErrorKind::AddrNotAvailable;
    case EBUSY:
      return ErrorKind::ResourceBusy;
    case ECONNABORTED:
      return ErrorKind::ConnectionAborted;
    case ECONNREFUSED:
      return ErrorKind::ConnectionRefused;
    case ECONNRESET:
      return ErrorKind::ConnectionReset;
    case EDEADLK:
      return ErrorKind::Deadlock;
    case EDQUOT:
      return ErrorKind::QuotaExceeded;
    case EEXIST:
      return ErrorKind::AlreadyExists;
    case EFBIG:
      return ErrorKind::FileTooLarge;
    case EHOSTUNREACH:
      return ErrorKind::HostUnreachable;
    case EINTR:
      return ErrorKind::Interrupted;
    case EINVAL:
      return ErrorKind::InvalidInput;
    case EISDIR:
      return ErrorKind::IsADirectory;
    case ELOOP:
      return ErrorKind::FilesystemLoop;
    case ENOENT:
      return ErrorKind::NotFound;
    case ENOMEM:
      return ErrorKind::OutOfMemory;
    case ENOSPC:
      return ErrorKind::StorageFull;
    case ENOSYS:
    case EOPNOTSUPP:
      return ErrorKind::Unsupported;
    case EMLINK:
      return ErrorKind::TooManyLinks;
    case ENAMETOOLONG:
      return ErrorKind::InvalidFilename;
    case ENETDOWN:
      return ErrorKind::NetworkDown;
    case ENETUNREACH:
      return ErrorKind::NetworkUnreachable;
    case ENOTCONN:
      return ErrorKind::NotConnected;
    case ENOTDIR:
      return ErrorKind::NotADirectory;
    case ENOTEMPTY:
      return ErrorKind::DirectoryNotEmpty;
    case EPIPE:
      return ErrorKind::BrokenPipe;
    case EROFS:
      return ErrorKind::ReadOnlyFilesystem;
    case ESPIPE:
      return ErrorKind::NotSeekable;
    case ESTALE:
      return ErrorKind::StaleNetworkFileHandle;
    case ETIMEDOUT:
      return ErrorKind::TimedOut;
    case ETXTBSY:
      return ErrorKind::ExecutableFileBusy;
    case EXDEV:
      return ErrorKind::CrossesDevices;
    case EINPROGRESS:
      return ErrorKind::InProgress;
    case EMFILE:
    case ENFILE:
      return ErrorKind::TooManyOpenFiles;
    case EIO:
      return ErrorKind::InputOutputError;
    case EACCES:
    case EPERM:
      return ErrorKind::PermissionDenied;
    // On Linux EWOULDBLOCK is the same number, so a second case label for it would not compile.
    case EAGAIN:
      return ErrorKind::WouldBlock;
    default:
      return ErrorKind::Uncategorized;
  }
}

ErrorKind kind_of(const boost::system::error_code& ec) {
  // A code that holds no error has value 0 in the system category and so comes out as
  // Uncategorized.
  if (is_system(ec)) return kind_of_errno(ec.value());
  // Asio reports end of file in a category of its own, which the errno test above does not match.
  if (ec == boost::asio::error::eof) return ErrorKind::UnexpectedEof;
  return ErrorKind::Other;
}

ErrorKind kind_of(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return kind_of_errno(ec.value());
  return ErrorKind::Other;
}

std::string os_error_text(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, not always in `buf`.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

std::string error_text(const boost::system::error_code& ec) {
  return is_system(ec) ? os_error_text(ec.value()) : ec.message();
}

std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

// For showing only: bytes that are not UTF-8 are replaced, so the result may no longer open the
// file.
std::string display_path(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

// Reads until end of file without asking for the size first, so files that report size 0, such as
// those under /proc, are read too. An empty file gives an empty string. On Linux a directory opens
// but fails at the first read with EISDIR.
std::expected<std::string, int> read_file_errno(const std::filesystem::path& p) {
  // O_CLOEXEC keeps the descriptor from leaking into programs started by another thread meanwhile.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data was read; nothing is lost by trying again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> read_file(const std::filesystem::path& p) {
  auto bytes = read_file_errno(p);
  if (!bytes) return fail(os_error_text(bytes.error()));
  // Moved because returning the dereferenced value would copy the whole content.
  return std::move(*bytes);
}

Result<std::string> read_text_file(const std::filesystem::path& p) {
  auto bytes = read_file(p);
  if (!bytes) return bytes;
  // The entire file is loaded before this check, and one bad sequence rejects all of it.
  if (!is_valid_utf8(*bytes)) return fail(std::string(kInvalidUtf8Text));
  return bytes;
}

Result<std::uint64_t> free_space(const std::filesystem::path& p) {
  struct statvfs st {};
  if (::statvfs(p.c_str(), &st) != 0) return fail(os_error_text(errno));
  // f_bavail leaves out blocks reserved for root and counts in units of f_frsize, not f_bsize.
  // Both factors are widened before multiplying: 2,000,000 blocks of 4096 bytes are 8,192,000,000,
  // more than 32 bits hold.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

Result<mode_t> file_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return fail(os_error_text(errno));
  // st_mode also holds the file type; the mask drops it, so a regular file's 0100644 becomes 0644.
  // stat follows symbolic links, so the mode is the target's.
  return st.st_mode & 07777;
}

Result<void> set_file_mode(const std::filesystem::path& p, mode_t mode) {
  // chmod replaces all permission bits and ignores the umask. To change one bit, start from
  // file_mode's result. It follows symbolic links as well.
  if (::chmod(p.c_str(), mode) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace hostdesk::platform::fs

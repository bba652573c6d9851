#pragma once
// Operating-system error texts and kinds, UTF-8 checks for file contents and
// paths, free space and file modes. Everything here is stateless and
// thread-safe.
//
// Error texts follow one form throughout the program: the system's text for
// an errno value followed by its number, "Permission denied (os error 13)";
// kinds have the names of ErrorKind ("AddrInUse", "NotFound", ...).

#include <sys/types.h>

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/result.h"

namespace hostdesk::platform::fs {

enum class ErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  TooManyOpenFiles,
  InputOutputError,
  Other,
  Uncategorized,
};

// Stock texts of the stream readers.
inline constexpr std::string_view kEarlyEof = "early eof";                                  // UnexpectedEof
inline constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";  // InvalidData

std::string_view kind_name(ErrorKind kind);
// The kind of an errno value; Uncategorized for ones without a kind.
ErrorKind kind_of_errno(int err);
// System and generic categories by errno; asio's end of file is
// UnexpectedEof; anything else is Other.
ErrorKind kind_of(const boost::system::error_code& ec);
ErrorKind kind_of(const std::error_code& ec);

// "Permission denied (os error 13)".
std::string os_error_text(int err);
// os_error_text for system errors, the category's own message otherwise.
std::string error_text(const boost::system::error_code& ec);
std::string error_text(const std::error_code& ec);

// A path as a user reads it (lossy UTF-8 of its bytes).
std::string display_path(const std::filesystem::path& p);

// The whole file as UTF-8 text. Fails with error_text of the system error,
// or with kInvalidUtf8Text when the bytes are not UTF-8.
Result<std::string> read_text_file(const std::filesystem::path& p);
// The whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& p);
// The same, failing with the errno, for callers that treat a missing file
// (ENOENT) apart from one that cannot be read.
std::expected<std::string, int> read_file_errno(const std::filesystem::path& p);

// Bytes an unprivileged process may still write on the file system that
// holds `p`.
Result<std::uint64_t> free_space(const std::filesystem::path& p);

// Permission bits (07777) of a file, and setting them.
Result<mode_t> file_mode(const std::filesystem::path& p);
Result<void> set_file_mode(const std::filesystem::path& p, mode_t mode);

}  // namespace hostdesk::platform::fs
